// Bucket settings: from the cluster manager's bucket JSON to the record, to the create and edit
// forms, and the comparison a restore uses to decide on an edit.
#include "backup/internal/value/bucket_settings.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace backup::value {
namespace {

// A bucket as the cluster manager lists it, with keys the decoder does not read among them.
constexpr std::string_view kVorrikBucket = R"({
  "name": "orders", "nodeLocator": "vbucket", "bucketType": "persistent", "storageBackend": "vorrik",
  "uuid": "0b5d1c6e7e3a4b0fa1f2", "replicaNumber": 1, "threadsNumber": 3, "replicaIndex": false, "priority": 0,
  "evictionPolicy": "valueOnly", "durabilityMinLevel": "none", "conflictResolutionType": "seqno", "maxTTL": 0,
  "compressionMode": "passive", "enableCrossClusterVersioning": true, "historyRetentionCollectionDefault": true,
  "historyRetentionBytes": 0, "historyRetentionSeconds": 86400, "numVBuckets": 128, "purgeInterval": 3,
  "autoCompactionSettings": {
    "parallelDBAndViewCompaction": false,
    "databaseFragmentationThreshold": {"percentage": 30, "size": "undefined"},
    "viewFragmentationThreshold": {"percentage": 30, "size": "undefined"},
    "allowedTimePeriod": {"fromHour": 1, "toHour": 5, "fromMinute": 0, "toMinute": 30, "abortOutside": true}
  },
  "controllers": {"compactAll": "/pools/default/buckets/orders/controller/compactBucket",
                  "flush": "/pools/default/buckets/orders/controller/doFlush"},
  "quota": {"ram": 209715200, "rawRAM": 209715200},
  "continuousBackupEnabled": true, "continuousBackupInterval": 10, "continuousBackupLocation": "/mnt/cb data/travel",
  "proxyPort": 0
})";

// An ephemeral bucket carries continuous-backup keys (incomplete here) and an auto-compaction
// object that must both be ignored.
constexpr std::string_view kEphemeralBucket = R"({
  "name": "cache%1", "bucketType": "ephemeral", "uuid": "e1", "replicaNumber": 0, "evictionPolicy": "noEviction",
  "conflictResolutionType": "lww", "purgeInterval": 0.25, "quota": {"rawRAM": 1048575}, "controllers": {},
  "autoCompactionSettings": {"parallelDBAndViewCompaction": true}, "continuousBackupEnabled": true,
  "proxyPort": 11212, "threadsNumber": 0, "maxTTL": 3600
})";

// A decode error is reported but does not stop the test: value_or then hands back default
// settings, so the checks after it run on an empty record. The error is read only when the
// expectation fails, since gtest evaluates the streamed message just then.
BucketSettings Decode(std::string_view json) {
  base::Result<BucketSettings> s = UnmarshalBucketSettingsFromREST(json);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(BucketSettings{});
}

// A couchstore bucket with the given extra members.
std::string Bucket(std::string_view members) {
  // The members are pasted straight after 2.5, so a non-empty argument must start with a comma.
  // Without an "autoCompactionSettings" member the result does not decode, because a bucket that
  // is not ephemeral needs that key; callers that don't care about it pass false.
  return std::string(R"({"name":"b","bucketType":"persistent","purgeInterval":2.5)") + std::string(members) + "}";
}

TEST(BucketSettingsREST, DecodesAListedBucketAndEncodesItsForms) {
  const BucketSettings s = Decode(kVorrikBucket);
  EXPECT_EQ(s.name, "orders");
  EXPECT_EQ(s.uuid, "0b5d1c6e7e3a4b0fa1f2");
  // 209715200 bytes / 1048576 = 200 MiB.
  EXPECT_EQ(s.ram_quota, 200);
  // Derived from the non-empty "flush" path under "controllers"; the listing has no flag of its
  // own for it.
  EXPECT_TRUE(s.flush_enabled);
  EXPECT_EQ(s.storage_backend, "vorrik");
  EXPECT_EQ(s.history_retention_seconds, 86400u);
  // A limit of 0 that is present stays distinct from an absent one: an empty optional would not
  // compare equal to 0, and the forms below do send historyRetentionBytes=0.
  EXPECT_EQ(s.history_retention_bytes, 0u);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run
  // when it is null. The same holds for the other pointer checks in these tests.
  ASSERT_TRUE(s.history_retention_collection_default);
  EXPECT_TRUE(*s.history_retention_collection_default);
  EXPECT_EQ(s.num_vbuckets, 128);
  ASSERT_TRUE(s.continuous_backup_settings);
  // The parentheses keep the commas inside the braces from being read as separate macro arguments.
  EXPECT_EQ(*s.continuous_backup_settings, (ContinuousBackupSettings{true, 10, "/mnt/cb data/travel"}));
  ASSERT_TRUE(s.ac_settings);
  // The 3 stands beside "autoCompactionSettings" in the JSON, not inside it; the decoder copies it
  // into the record.
  EXPECT_EQ(s.ac_settings->purge_interval, 3);
  EXPECT_EQ(s.ac_settings->db_frag_threshold.percentage, 30);
  // The size arrives as the string "undefined", which counts as 0, and a 0 size then has no key in
  // either form.
  EXPECT_EQ(s.ac_settings->db_frag_threshold.size, 0);
  ASSERT_TRUE(s.ac_settings->allowed_time_period);
  EXPECT_EQ(*s.ac_settings->allowed_time_period, (AllowedTimePeriodSettings{1, 5, 0, 30, true}));
  // The bucket's "purgeInterval" goes to one place only: the auto-compaction record here, this
  // field for an ephemeral bucket.
  EXPECT_EQ(s.ephemeral_purge_interval, 0);

  // Both forms begin alike because keys are sorted by byte and these come before "bucketType" and
  // "compressionMode". %5B and %5D are the escaped square brackets of the nested keys.
  const std::string shared =
      "allowedTimePeriod%5BabortOutside%5D=true&allowedTimePeriod%5BfromHour%5D=1&"
      "allowedTimePeriod%5BfromMinute%5D=0&allowedTimePeriod%5BtoHour%5D=5&allowedTimePeriod%5BtoMinute%5D=30&"
      "autoCompactionDefined=true&";
  // bucketType, conflictResolutionType, numVBuckets and storageBackend appear only at creation.
  // The zero maxTTL and proxyPort are left out, and cross-cluster versioning is not sent although
  // the record has it on. In values a space becomes "+" and a slash "%2F".
  EXPECT_EQ(s.FormEncoded(false),
            shared +
                "bucketType=persistent&compressionMode=passive&conflictResolutionType=seqno&"
                "continuousBackupEnabled=true&continuousBackupInterval=10&"
                "continuousBackupLocation=%2Fmnt%2Fcb+data%2Ftravel&databaseFragmentationThreshold%5Bpercentage%5D=30&"
                "durabilityMinLevel=none&evictionPolicy=valueOnly&flushEnabled=1&historyRetentionBytes=0&"
                "historyRetentionCollectionDefault=true&historyRetentionSeconds=86400&name=orders&"
                "numVBuckets=128&parallelDBAndViewCompaction=false&purgeInterval=3&ramQuotaMB=200&replicaIndex=0&"
                "replicaNumber=1&storageBackend=vorrik&threadsNumber=3&viewFragmentationThreshold%5Bpercentage%5D=30");
  // The edit form drops the creation-only keys and may turn cross-cluster versioning on.
  EXPECT_EQ(s.FormEncoded(true),
            shared +
                "compressionMode=passive&continuousBackupEnabled=true&continuousBackupInterval=10&"
                "continuousBackupLocation=%2Fmnt%2Fcb+data%2Ftravel&databaseFragmentationThreshold%5Bpercentage%5D=30&"
                "durabilityMinLevel=none&enableCrossClusterVersioning=true&evictionPolicy=valueOnly&flushEnabled=1&"
                "historyRetentionBytes=0&historyRetentionCollectionDefault=true&historyRetentionSeconds=86400&"
                "name=orders&parallelDBAndViewCompaction=false&purgeInterval=3&ramQuotaMB=200&"
                "replicaIndex=0&replicaNumber=1&threadsNumber=3&viewFragmentationThreshold%5Bpercentage%5D=30");
}

// The decoded type steers both directions: it decides which keys the decoder reads and which keys
// the forms carry.
TEST(BucketSettingsREST, EphemeralBucketIgnoresBackupAndCompactionKeys) {
  const BucketSettings s = Decode(kEphemeralBucket);
  EXPECT_EQ(s.ephemeral_purge_interval, 0.25);
  // The JSON enables continuous backup without interval or location, which fails for other bucket
  // types. That decoding succeeds at all shows that the bucket type is checked first.
  EXPECT_FALSE(s.continuous_backup_settings);
  EXPECT_FALSE(s.ac_settings);
  // 1048575 / 1048576 rounds down to 0; the remainder is dropped.
  EXPECT_EQ(s.ram_quota, 0);  // one byte short of 1 MiB
  // "controllers" is present but has no "flush" entry, which means disabled, not an error.
  EXPECT_FALSE(s.flush_enabled);

  // No replicaIndex for an ephemeral bucket, its own purge interval, a proxy port with its
  // authentication type, no threadsNumber for 0, and the name escaped.
  const std::string edit =
      "authType=none&evictionPolicy=noEviction&flushEnabled=0&maxTTL=3600&name=cache%251&proxyPort=11212&"
      "purgeInterval=0.25&ramQuotaMB=0&replicaNumber=0";
  // "purgeInterval" is the same form key that auto-compaction uses, but here it comes from
  // ephemeral_purge_interval and no autoCompactionDefined goes with it.
  EXPECT_EQ(s.FormEncoded(true), edit);
  // Creation adds just bucketType and conflictResolutionType, since this bucket has no storage
  // backend or vBucket count. They are sorted into place among the other keys, not appended.
  EXPECT_EQ(s.FormEncoded(false),
            "authType=none&bucketType=ephemeral&conflictResolutionType=lww&evictionPolicy=noEviction&flushEnabled=0&"
            "maxTTL=3600&name=cache%251&proxyPort=11212&purgeInterval=0.25&ramQuotaMB=0&replicaNumber=0");
}

TEST(BucketSettingsREST, CreationFormDefaults) {
  // Built by hand, so the type is empty. Empty is not "ephemeral", which is why the forms below
  // carry replicaIndex=0.
  BucketSettings s;
  s.name = "b";
  s.enable_cross_cluster_versioning = true;  // only ever edited in
  // Empty bucket type still sent; conflict resolution defaults to seqno.
  EXPECT_EQ(s.FormEncoded(false),
            "bucketType=&conflictResolutionType=seqno&flushEnabled=0&name=b&ramQuotaMB=0&replicaIndex=0&"
            "replicaNumber=0");
  // Empty strings such as the eviction policy, compression mode and durability level send no key,
  // while a zero quota and replica number are still sent.
  EXPECT_EQ(s.FormEncoded(true), "enableCrossClusterVersioning=true&flushEnabled=0&name=b&ramQuotaMB=0&replicaIndex=0&"
                                 "replicaNumber=0");

  // Continuous backup without a location sends no location key.
  s.continuous_backup_settings = std::make_shared<ContinuousBackupSettings>(ContinuousBackupSettings{false, 0, ""});
  // Switching it off removes the key from the edit form instead of sending false, so this form can
  // turn the feature on but not off.
  s.enable_cross_cluster_versioning = false;
  // A record that exists is sent even when disabled and all zero; only a null record leaves out
  // the enabled and interval keys.
  EXPECT_EQ(s.FormEncoded(true), "continuousBackupEnabled=false&continuousBackupInterval=0&flushEnabled=0&name=b&"
                                 "ramQuotaMB=0&replicaIndex=0&replicaNumber=0");
}

TEST(BucketSettingsREST, AutoCompactionForms) {
  // false means none of its own.
  EXPECT_FALSE(Decode(Bucket(R"(,"autoCompactionSettings":false)")).ac_settings);

  // null is an object of zeros that still takes the bucket's purge interval.
  BucketSettings s = Decode(Bucket(R"(,"autoCompactionSettings":null)"));
  ASSERT_TRUE(s.ac_settings);
  EXPECT_EQ(s.ac_settings->purge_interval, 2.5);
  EXPECT_FALSE(s.ac_settings->allowed_time_period);
  // The record's existence alone yields autoCompactionDefined=true. Its zero thresholds send no
  // keys, and without a time period there are no allowedTimePeriod keys.
  EXPECT_EQ(s.FormEncoded(true),
            "autoCompactionDefined=true&flushEnabled=0&name=b&parallelDBAndViewCompaction=false&purgeInterval=2.5&"
            "ramQuotaMB=0&replicaIndex=0&replicaNumber=0");

  // Numbers lose their fraction; anything that is not a number is 0; a null period is a period of
  // zeros.
  s = Decode(Bucket(R"(,"autoCompactionSettings":{"parallelDBAndViewCompaction":true,)"
                    R"("databaseFragmentationThreshold":{"percentage":30.9,"size":"undefined"},)"
                    R"("viewFragmentationThreshold":{"percentage":null,"size":-2.5},"allowedTimePeriod":null})"));
  ASSERT_TRUE(s.ac_settings);
  EXPECT_TRUE(s.ac_settings->parallel_db_and_view_compaction);
  // 30.9 becomes 30.
  EXPECT_EQ(s.ac_settings->db_frag_threshold.percentage, 30);
  EXPECT_EQ(s.ac_settings->db_frag_threshold.size, 0);
  EXPECT_EQ(s.ac_settings->view_frag_threshold.percentage, 0);
  // Truncation goes toward zero: -2.5 gives -2, where rounding down would give -3.
  EXPECT_EQ(s.ac_settings->view_frag_threshold.size, -2);
  // A "allowedTimePeriod" key holding null still creates a record, unlike the case above, where
  // the whole settings value was null and the period pointer stayed null.
  ASSERT_TRUE(s.ac_settings->allowed_time_period);
  EXPECT_EQ(*s.ac_settings->allowed_time_period, AllowedTimePeriodSettings{});

  // A threshold far outside 64 bits saturates instead of wrapping.
  s = Decode(Bucket(R"(,"autoCompactionSettings":{"databaseFragmentationThreshold":{"size":1e30}})"));
  ASSERT_TRUE(s.ac_settings);
  // 1e30 lies far above the int64_t maximum of about 9.22e18. Casting such a double directly is
  // undefined behaviour in C++, so the limit has to be applied before the conversion.
  EXPECT_EQ(s.ac_settings->db_frag_threshold.size, std::numeric_limits<int64_t>::max());
}

TEST(BucketSettingsREST, ContinuousBackupForms) {
  // The presence of "continuousBackupEnabled" creates the record, not its value: false still keeps
  // the interval and location.
  BucketSettings s = Decode(Bucket(
      R"(,"autoCompactionSettings":false,"continuousBackupEnabled":false,"continuousBackupInterval":5,)"
      R"("continuousBackupLocation":"/b")"));
  ASSERT_TRUE(s.continuous_backup_settings);
  EXPECT_EQ(*s.continuous_backup_settings, (ContinuousBackupSettings{false, 5, "/b"}));

  // Without the key there is no record at all, which is different from a disabled one.
  EXPECT_FALSE(Decode(Bucket(R"(,"autoCompactionSettings":false)")).continuous_backup_settings);
}

TEST(BucketSettingsREST, Failures) {
  // The JSON is an owning string because Bucket returns a temporary; a string_view member would
  // dangle once the array is built.
  struct Case {
    std::string json;
    std::string error;
  };
  // Most inputs set auto-compaction to false so that its own missing-key error cannot hide the one
  // under test. The first entry must stay an incomplete continuous backup, as it is used again by
  // index after the loop.
  const Case cases[] = {
      {Bucket(R"(,"autoCompactionSettings":false,"continuousBackupEnabled":true,"continuousBackupInterval":5)"),
       "continuous backup enabled set but interval or location not set"},
      {Bucket(R"(,"autoCompactionSettings":false,"continuousBackupEnabled":true,"continuousBackupLocation":"/b")"),
       "continuous backup enabled set but interval or location not set"},
      // Checked before the auto-compaction value, which is missing here.
      {Bucket(R"(,"continuousBackupEnabled":true)"), "continuous backup enabled set but interval or location not set"},
      {Bucket(""), "unexpected end of JSON input"},
      {Bucket(R"(,"autoCompactionSettings":true)"),
       "json: cannot unmarshal bool into Go value of type value.autoCompactionREST"},
      {Bucket(R"(,"autoCompactionSettings":{"allowedTimePeriod":"always"})"),
       "json: cannot unmarshal string into Go value of type value.AllowedTimePeriodSettings"},
      {Bucket(R"(,"autoCompactionSettings":{"viewFragmentationThreshold":{"size":1e400}})"),
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {Bucket(R"(,"autoCompactionSettings":false,"continuousBackupInterval":-1)"),
       "json: cannot unmarshal number -1 into Go struct field bucketSettingsREST.continuousBackupInterval of type "
       "uint32"},
      {R"({"name":"b",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    base::Result<BucketSettings> s = UnmarshalBucketSettingsFromREST(c.json);
    // Stops here on an unexpected success, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(s.has_value()) << c.json;
    EXPECT_EQ(s.error().Message(), c.error) << c.json;
  }
  // Equal text alone would also pass for an unrelated error with the same wording; this ties the
  // failure to the exported error value that callers can test for.
  EXPECT_TRUE(base::Is(UnmarshalBucketSettingsFromREST(cases[0].json).error(), ErrContinuousBackupIncomplete));
}

TEST(BucketSettings, Equal) {
  const std::string with_backup = std::string(kVorrikBucket);
  // Two decodings of the same JSON carry distinct continuous-backup and collection-default
  // records, which compare by identity.
  EXPECT_FALSE(Decode(with_backup).Equal(Decode(with_backup)));
  // The copy shares the pointers of the original, so the comparisons by identity pass for it.
  const BucketSettings a = Decode(with_backup);
  BucketSettings copy = a;
  EXPECT_TRUE(a.Equal(copy));
  copy.ram_quota = 1;
  copy.uuid = "other";
  copy.compression_mode = "active";
  copy.num_vbuckets = 1024;
  copy.enable_cross_cluster_versioning = false;
  EXPECT_TRUE(a.Equal(copy)) << "not compared";
  // Goes from a set 0 to unset, which counts as a difference. The changes made before it were just
  // shown to be ignored, so this one alone turns the result.
  copy.history_retention_bytes.reset();
  EXPECT_FALSE(a.Equal(copy));

  // Leaves out continuous backup and the collection default, so both pointers are null on either
  // side and two separate decodings can be equal. The empty period object gives the cases below a
  // record to change.
  const std::string plain = Bucket(R"(,"quota":{"rawRAM":0},"autoCompactionSettings":{"allowedTimePeriod":{}})");
  const BucketSettings base = Decode(plain);
  EXPECT_TRUE(base.Equal(Decode(plain))) << "auto-compaction compares by value";

  using Change = std::function<void(BucketSettings&)>;
  // Each row makes one change to a fresh decoding. Dropping a whole optional record on one side
  // still counts as equal, whereas history seconds of 0 against unset, or a new flag object
  // against null, does not.
  const struct {
    const char* name;
    Change change;
    bool equal;
  } cases[] = {
      {"name", [](BucketSettings& s) { s.name = "c"; }, false},
      {"max TTL", [](BucketSettings& s) { s.max_ttl = 1; }, false},
      {"history seconds set", [](BucketSettings& s) { s.history_retention_seconds = 0; }, false},
      {"no auto-compaction", [](BucketSettings& s) { s.ac_settings.reset(); }, true},
      {"purge interval", [](BucketSettings& s) { s.ac_settings->purge_interval = 3; }, false},
      {"threshold", [](BucketSettings& s) { s.ac_settings->view_frag_threshold.size = 1; }, false},
      {"no period", [](BucketSettings& s) { s.ac_settings->allowed_time_period.reset(); }, true},
      {"period", [](BucketSettings& s) { s.ac_settings->allowed_time_period->to_hour = 1; }, false},
      {"collection default", [](BucketSettings& s) { s.history_retention_collection_default = std::make_shared<bool>(); },
       false},
  };
  for (const auto& c : cases) {
    // Decoded anew rather than copied from base: a copy would share the auto-compaction record, so
    // a change through the pointer would alter both sides and the difference would vanish.
    BucketSettings other = Decode(plain);
    c.change(other);
    EXPECT_EQ(base.Equal(other), c.equal) << c.name;
    // Checked in both directions, since a null record may stand on either side and the result must
    // not depend on the order.
    EXPECT_EQ(other.Equal(base), c.equal) << c.name;
  }

  // A NaN purge interval never equals, not even its own value in a distinct record.
  BucketSettings nan1 = Decode(plain), nan2 = Decode(plain);
  nan1.ac_settings->purge_interval = nan2.ac_settings->purge_interval = std::nan("");
  EXPECT_FALSE(nan1.Equal(nan2));
  EXPECT_TRUE(nan1.Equal(nan1)) << "the same record needs no comparison";
}

TEST(BucketSettings, OwnJSONRoundTrip) {
  const BucketSettings s = Decode(kVorrikBucket);
  const std::string json = base::Marshal(s).value();
  // Keys follow the order of kFields, not the sorted order of the forms. The layout also differs
  // from the cluster manager's: quota in MiB, continuous backup as a nested object, the purge
  // interval inside auto-compaction. The history limit of 0 is written because it is set;
  // omitempty drops only an unset optional.
  EXPECT_EQ(json,
            R"({"name":"orders","bucketType":"persistent","proxyPort":0,"replicaIndex":false,)"
            R"("uuid":"0b5d1c6e7e3a4b0fa1f2","replicaNumber":1,"threadsNumber":3,"evictionPolicy":"valueOnly",)"
            R"("conflictResolutionType":"seqno","ramQuota":200,"flushEnabled":true,"ephemeral_purge_interval":0,)"
            R"("autoCompactionSettings":{"parallelDBAndViewCompaction":false,"allowedTimePeriod":{"fromHour":1,)"
            R"("toHour":5,"fromMinute":0,"toMinute":30,"abortOutside":true},)"
            R"("databaseFragmentationThreshold":{"percentage":30,"size":0},)"
            R"("viewFragmentationThreshold":{"percentage":30,"size":0},"purgeInterval":3},"maxTTL":0,)"
            R"("compressionMode":"passive","storageBackend":"vorrik","durabilityMinLevel":"none",)"
            R"("historyRetentionSeconds":86400,"historyRetentionBytes":0,"historyRetentionCollectionDefault":true,)"
            R"("enableCrossClusterVersioning":true,)"
            R"("continuousBackup":{"enabled":true,"interval":10,"location":"/mnt/cb data/travel"},"numVBuckets":128})");
  BucketSettings back;
  ASSERT_TRUE(base::Unmarshal(json, back).has_value());
  // Compares the encoded text because Equal would be false here: the decoded record has its own
  // continuous-backup and collection-default objects, which are compared by identity.
  EXPECT_EQ(base::Marshal(back).value(), json);
  // For a default record the two limits, the flag and the vBucket count disappear, while zero
  // numbers and empty strings are still written.
  EXPECT_EQ(base::Marshal(BucketSettings{}).value(),
            R"({"name":"","bucketType":"","proxyPort":0,"replicaIndex":false,"uuid":"","replicaNumber":0,)"
            R"("threadsNumber":0,"evictionPolicy":"","conflictResolutionType":"","ramQuota":0,"flushEnabled":false,)"
            R"("ephemeral_purge_interval":0,"autoCompactionSettings":null,"maxTTL":0,"compressionMode":"",)"
            R"("storageBackend":"","durabilityMinLevel":"","enableCrossClusterVersioning":false,)"
            R"("continuousBackup":null})");
}

TEST(EvictionPolicy, Valid) {
  EXPECT_TRUE(ValidEvictionPolicy("valueOnly"));
  EXPECT_TRUE(ValidEvictionPolicy("fullEviction"));
  // "noEviction" is rejected here although the decoder accepts it for the ephemeral bucket above;
  // decoding does not apply this check.
  for (const char* bad : {"valueonly", "noEviction", ""}) EXPECT_FALSE(ValidEvictionPolicy(bad)) << bad;
}

}  // namespace
}  // namespace backup::value
