// JSON forms and Go value texts of the document, failover, snapshot, storage-type and filter values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/failover.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/transfer.h"
#include "backup/internal/value/vbucket.h"

namespace backup::value {
namespace {

// Marshals v, expects want, and reads want back into a fresh T equal to v.
template <class T>
void ExpectRoundTrip(const T& v, const std::string& want) {
  auto text = base::Marshal(v);
  // ASSERT_TRUE returns from this helper only, so the calling test goes on to its next statement
  // after a failure here.
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, want);
  T back{};
  // The expected literal is decoded rather than *text, so the reader is checked against the
  // documented form even when the writer has already failed.
  auto r = base::Unmarshal(want, back);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(back, v) << want;
}

TEST(MetaDataJSON, KeysAndExactIntegers) {
  // A CAS above 2^53 would lose its low bits through a double.
  const MetaData meta{0x02000006, 1700000000, 15, 0x17a5c3e1d2b40001, 42, DataTypeJSON | DataTypeXATTRS};
  // The CAS is odd and far above 2^53, so a trip through a double would change its last digit. The
  // flags 0x02000006 are 33554438 in decimal.
  ExpectRoundTrip(meta, R"({"flags":33554438,"expiry":1700000000,"locktime":15,"cas":1703983408699670529,)"
                        R"("revseqno":42,"datatype":5})");
  EXPECT_EQ(base::PlusV(meta), "{Flags:33554438 Expiry:1700000000 LockTime:15 Cas:1703983408699670529 RevSeqno:42 "
                               "DataType:5 (json,xattrs)}");

  MetaData kept = meta;
  // 256 is one more than a uint8 holds. Only data_type is compared afterwards, so the test leaves
  // open what happens to flags, which is read before the failure.
  auto r = base::Unmarshal(R"({"flags":1,"datatype":256})", kept);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number 256 into Go value of type uint8");
  EXPECT_EQ(kept.data_type, meta.data_type);
}

TEST(FailoverLogJSON, ArrayAndOlderObjectForm) {
  // The second uuid is 2^64 - 2, above the signed 64-bit range, so a reader going through int64
  // would fail here.
  const FailoverLog log = {{0, 0xaaaa}, {100, 0xfffffffffffffffe}};
  const std::string entries = R"([{"seqno":0,"uuid":43690},{"seqno":100,"uuid":18446744073709551614}])";
  ExpectRoundTrip(log, entries);
  ExpectRoundTrip(FailoverLog{}, "[]");
  // The object form wraps the same array under "log". An empty log drops the key altogether
  // instead of writing an empty array.
  ExpectRoundTrip(FailoverLogBC(log), R"({"log":)" + entries + "}");
  ExpectRoundTrip(FailoverLogBC{}, "{}");

  // Every empty spelling reads as an empty log, replacing what the receiver held.
  for (const char* empty : {"{}", R"({"log":null})", R"({"log":[]})", "null"}) {
    // Each pass starts from a filled log, so an empty result can only come from the decode.
    FailoverLogBC bc(log);
    ASSERT_TRUE(base::Unmarshal(empty, bc).has_value()) << empty;
    EXPECT_TRUE(bc.empty()) << empty;
  }
  FailoverLog kept = log;
  // The quoted seqno fails inside an element. The receiver survives because the list is decoded
  // into a separate vector and assigned only on success.
  EXPECT_FALSE(base::Unmarshal(R"([{"seqno":"1"}])", kept).has_value());
  EXPECT_EQ(kept, log);
}

TEST(SnapshotJSON, PurgeOnlyWhenPresent) {
  ExpectRoundTrip(Snapshot{5, 60, std::nullopt}, R"({"start":5,"end":60})");
  // A purge of 0 is written while an unset one drops the key, so the two stay distinct after a
  // round trip.
  ExpectRoundTrip(Snapshot{5, 60, 0}, R"({"start":5,"end":60,"purge":0})");
  ExpectRoundTrip(Snapshots{{1, 4, std::nullopt}, {5, 60, 3}},
                  R"([{"start":1,"end":4},{"start":5,"end":60,"purge":3}])");
  ExpectRoundTrip(Snapshots{}, "[]");

  EXPECT_EQ(base::PlusV(Snapshot{5, 60, std::nullopt}), "{Start:5 End:60 Purge:<nil>}");
  EXPECT_EQ(base::PlusV(Snapshot{5, 60, 7}), "{Start:5 End:60 Purge:7}");
  EXPECT_EQ(base::V(Snapshot{5, 60, std::nullopt}), "{5 60 <nil>}");
}

TEST(StorageTypeJSON, WrittenAsExtensionReadThroughParse) {
  struct Case {
    StorageType type;
    const char* json;
  };
  // Values 0 and 9 name no listed type and are written as "threnn". That cannot be read back to
  // the same value, so ExpectRoundTrip does not fit and only the text is compared.
  for (const Case& c : {Case{StorageTypeSQLite, R"("sqlite")"}, Case{StorageTypeThrenn, R"("threnn")"},
                        Case{StorageType{0}, R"("threnn")"}, Case{StorageType{9}, R"("threnn")"}}) {
    auto text = base::Marshal(c.type);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.json) << int(c.type.value);
  }
  StorageType t;
  // The reader accepts a mixed-case spelling that the writer does not produce.
  ASSERT_TRUE(base::Unmarshal(R"("SQLite")", t).has_value());
  EXPECT_EQ(t, StorageTypeSQLite);

  struct Bad {
    const char* json;
    const char* message;
    bool unknown;  // the parse error stays reachable
  };
  // null reads as an empty string and fails in the parse step, so it carries
  // ErrUnknownStorageType. The number 2 fails earlier, as JSON, and does not.
  const std::vector<Bad> bad = {
      {R"(".sqlite")", "failed to parse storage type '.sqlite': unknown storage type", true},
      {"null", "failed to parse storage type '': unknown storage type", true},
      {"2", "failed to unmarshal storage type: json: cannot unmarshal number into Go value of type string", false},
  };
  for (const Bad& b : bad) {
    StorageType kept = StorageTypeSQLite;
    auto r = base::Unmarshal(b.json, kept);
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error().Message(), b.message);
    EXPECT_EQ(base::Is(r.error(), ErrUnknownStorageType), b.unknown) << b.json;
    EXPECT_EQ(kept, StorageTypeSQLite);
  }
}

TEST(VBucketFilterJSON, EnabledDecidesTheSet) {
  ExpectRoundTrip(VBucketFilter{}, R"({"enabled":false,"list":[]})");
  // The ids are given out of order and written in ascending order.
  ExpectRoundTrip(VBucketFilter{1023, 0, 7}, R"({"enabled":true,"list":[0,7,1023]})");

  // The filter starts as {9} and the JSON lists 1 and 2, yet 700 is contained: with enabled false
  // the list is ignored and the old set is dropped.
  VBucketFilter f{9};
  ASSERT_TRUE(base::Unmarshal(R"({"enabled": false, "list": [1, 2]})", f).has_value());
  EXPECT_FALSE(f.Enabled());
  EXPECT_TRUE(f.Contains(700));

  // The same filter is enabled again by the read, and the repeated 5 collapses into one entry.
  ASSERT_TRUE(base::Unmarshal(R"({"enabled": true, "list": [5, 3, 5]})", f).has_value());
  EXPECT_EQ(f, (VBucketFilter{3, 5}));
  EXPECT_EQ(*base::Marshal(f), R"({"enabled":true,"list":[3,5]})");

  // 70000 does not fit in 16 bits. The failed read must leave the {3, 5} of the previous step.
  EXPECT_FALSE(base::Unmarshal(R"({"enabled": true, "list": [70000]})", f).has_value());
  EXPECT_EQ(f, (VBucketFilter{3, 5}));
}

}  // namespace
}  // namespace backup::value
