// The bucket manager over gRPC: the eviction table, and against testing/farlight_sim with scripted
// replies the requests' field presence as the server received them, the refusals that send
// nothing, the listed buckets read back, and the server's statuses as the catalogue's values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "plover/bucket_manager.h"
#include "plover/bucket_mgmt_provider_fl.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_sim_test_util.h"
#include "plover/provider_test_util.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace pb = ::orvelle::admin::bucket::v1;

// Exercises bucket management over gRPC at two levels: the settings mappers are called directly,
// and whole manager operations run through a connected cluster against the simulator. A fixture
// test calls the manager, with replies scripted on sim_ where it needs them, then decodes the
// recorded requests or inspects the returned error and the operation's span. Recorded calls pile
// up over a test, so counts and at(0) depend on what ran earlier in it. These full method paths
// are the keys both for scripting a reply and for reading calls back.
constexpr std::string_view kList = "/orvelle.admin.bucket.v1.BucketAdminService/ListBuckets";
constexpr std::string_view kCreate = "/orvelle.admin.bucket.v1.BucketAdminService/CreateBucket";
constexpr std::string_view kUpdate = "/orvelle.admin.bucket.v1.BucketAdminService/UpdateBucket";
constexpr std::string_view kDelete = "/orvelle.admin.bucket.v1.BucketAdminService/DeleteBucket";
constexpr std::string_view kFlush = "/orvelle.admin.bucket.v1.BucketAdminService/FlushBucket";

// Columns are the policies and rows the bucket types, so want[i] answers policies[i]. A new policy
// needs a new entry in each row, or the loop reads past the end of want.
TEST(BucketManagerFlConversions, EvictionPolicyTable) {
  const char* policies[] = {"fullEviction", "valueOnly", "nruEviction", "noEviction", "lru"};
  const std::string A = "eviction policy is not valid for orvelle buckets";
  const std::string B = "eviction policy is not valid for ephemeral buckets";
  const std::string C = "eviction policy is not valid for memcached buckets";
  const std::string D = "unrecognized eviction policy lru";
  const std::string full = "EVICTION_MODE_FULL";
  struct Row {
    const char* type;
    std::vector<std::string> want;  // a mode's name, or a refusal's message
  };
  // The type is judged before the policy: memcached refuses even the unknown lru with its own
  // message, while an empty or differently cased type yields full eviction for all five policies
  // without an error.
  const Row rows[] = {
      {"salvane", {full, "EVICTION_MODE_VALUE_ONLY", A, A, D}},
      {"ephemeral", {B, B, "EVICTION_MODE_NOT_RECENTLY_USED", "EVICTION_MODE_NONE", D}},
      {"memcached", {C, C, C, C, C}},
      {"", {full, full, full, full, full}},
      {"Salvane", {full, full, full, full, full}},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < std::size(policies); ++i) {
      SCOPED_TRACE(std::string(row.type) + " / " + policies[i]);
      base::Result<flEvictionMode> got = evictionPolicyToFL(policies[i], row.type);
      // The branch follows the result and not the row, yet a wrong outcome still fails: an
      // unexpected success compares a mode's name with a refusal's text, and an unexpected refusal
      // the reverse.
      if (got) {
        EXPECT_EQ(pb::EvictionMode_Name(*got), row.want[i]);
      } else {
        EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
        EXPECT_EQ(got.error().Message(), "invalid arguments: " + row.want[i]);
      }
    }
  }
}

// Starts with eight unacceptable settings and mends them one by one, so each message shows which
// field is checked next. Reordering the checks in settingsToCreateReq breaks this test even if
// each check still works.
TEST(BucketManagerFlConversions, TheFirstFailingMapperInFieldOrder) {
  CreateBucketSettings s;
  s.Name = "b";
  s.RAMQuotaMB = 100;
  s.BucketType = BucketTypeSalvane;
  s.EvictionPolicy = EvictionPolicyTypeNoEviction;
  s.MaxExpiry = std::chrono::seconds(1ll << 33);
  s.CompressionMode = "none";
  s.MinimumDurabilityLevel = static_cast<DurabilityLevel>(9);
  s.StorageBackend = "disk";
  s.ConflictResolutionType = "Custom";
  s.HistoryRetentionCollectionDefault = static_cast<HistoryRetentionCollectionDefault>(4);
  s.HistoryRetentionDuration = std::chrono::seconds(1ll << 33);
  struct Step {
    std::function<void()> mend;  // mends the field that failed last
    const char* message;         // empty: converts
  };
  // The lambdas capture s by reference, so the mends add up and the order of the rows matters. The
  // first row changes nothing and shows the first refusal.
  const Step steps[] = {
      {[] {}, "eviction policy is not valid for orvelle buckets"},
      {[&] { s.EvictionPolicy.clear(); }, "maxExpiry invalid, must be at most 4294967295 seconds"},
      {[&] { s.MaxExpiry = 1s; }, "unrecognized compression mode none"},
      {[&] { s.CompressionMode = CompressionModeOff; }, "unrecognized durability level 9"},
      {[&] { s.MinimumDurabilityLevel = DurabilityLevelNone; }, "unrecognized storage backend disk"},
      {[&] { s.StorageBackend.clear(); }, "unrecognized conflict resolution type Custom"},
      {[&] { s.ConflictResolutionType.clear(); }, "unrecognized history retention collection default value"},
      {[&] { s.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultUnset; },
       "historyRetentionDuration invalid, must be at most 4294967295 seconds"},
      {[&] { s.HistoryRetentionDuration = {}; }, ""},
  };
  for (const Step& step : steps) {
    step.mend();
    SCOPED_TRACE(step.message);
    base::Result<flCreateBucketRequest> req = settingsToCreateReq(s);
    // By the row that converts, compression is off, which is still sent, whereas durability none
    // leaves its field absent.
    if (*step.message == 0) {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_TRUE(req->has_compression_mode() && req->compression_mode() == pb::COMPRESSION_MODE_OFF);
      EXPECT_FALSE(req->has_minimum_durability_level());
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), std::string("invalid arguments: ") + step.message);
    }
  }
}

// Adds a BucketManager to the simulator fixture, taken from the cluster that the base SetUp
// connected.
class BucketManagerFlTest : public testing::mgmtFlSimTest {
 protected:
  void SetUp() override {
    mgmtFlSimTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the next line could use a cluster that was not set up.
    if (HasFatalFailure()) return;
    mgr_ = std::make_unique<BucketManager>(cluster_->Buckets());
  }

  // Gives nullopt both when the attribute is missing and when it holds a type other than uint32_t,
  // so comparing the result with 0u also proves that the count was recorded.
  static std::optional<uint32_t> Retries(const testutil::recordedSpan& s) {
    for (const auto& [k, v] : s.attrs)
      if (k == "db.orvelle.retries" && std::holds_alternative<uint32_t>(v)) return std::get<uint32_t>(v);
    return std::nullopt;
  }

  // Scripts ListBuckets to answer these buckets, as exact bytes (numbers outside the enums too).
  bool ScriptList(const std::vector<flListedBucket>& buckets) {
    // Serializing the message keeps enum numbers that have no name, such as 7 or 9. One call
    // queues one reply, so a test needs as many calls as the listings it will trigger.
    flListBucketsResponse resp;
    for (const auto& b : buckets) *resp.add_buckets() = b;
    return sim_.script(kList, {{{"messages", {{{"_b64", base::Base64Encode(resp.SerializeAsString())}}}}}});
  }

  std::unique_ptr<BucketManager> mgr_;
};

// Baseline settings that a create accepts, with the quota at its lowest allowed value: 100 passes
// and 99 is refused.
CreateBucketSettings Salvane(std::string name = "b") {
  CreateBucketSettings s;
  s.Name = std::move(name);
  s.RAMQuotaMB = 100;
  s.BucketType = BucketTypeSalvane;
  return s;
}

// Looks at the message's own unknown fields and not at those of nested messages.
bool NoUnknownFields(const google::protobuf::Message& m) { return m.GetReflection()->GetUnknownFields(m).empty(); }

// Three creates cover a bare request, a disabled replica index with MaxTTL alone, and a wide set
// of settings at once; an update, a drop and a flush follow. Presence is checked apart from value,
// because a has_ accessor tells a field sent as zero or false from one left out.
TEST_F(BucketManagerFlTest, RequestsAsTheServerReceivedThem) {
  ASSERT_FALSE(mgr_->CreateBucket(Salvane("least")));
  CreateBucketSettings replicas = Salvane("replicas");
  replicas.ReplicaIndexDisabled = true;
  replicas.MaxTTL = 10s;
  ASSERT_FALSE(mgr_->CreateBucket(replicas));
  CreateBucketSettings all = Salvane("all");
  all.FlushEnabled = true;
  all.NumReplicas = 2;
  // 2^40 needs more than 32 bits; a quota narrowed to 32 on the way would arrive as 0.
  all.RAMQuotaMB = 1ull << 40;
  all.EvictionPolicy = EvictionPolicyTypeValueOnly;
  // With both expiries set the request takes MaxExpiry: 20.9 seconds win over 10 and are cut to
  // 20. The second create shows MaxTTL used when it stands alone.
  all.MaxTTL = 10s;
  all.MaxExpiry = 20s + 900ms;
  all.CompressionMode = CompressionModePassive;
  all.MinimumDurabilityLevel = DurabilityLevelPersistToMajority;
  all.StorageBackend = StorageBackendVorrik;
  // The create still succeeds with this count set, although the gRPC request has no field for it.
  all.NumVBuckets = 64;
  all.ConflictResolutionType = ConflictResolutionTypeSequenceNumber;
  all.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultDisabled;
  // The largest duration accepted; one second more, 1 << 32, is refused in RefusalsSendNothing.
  all.HistoryRetentionDuration = std::chrono::seconds(UINT32_MAX);
  all.HistoryRetentionBytes = 1ull << 35;
  ASSERT_FALSE(mgr_->CreateBucket(all));

  std::vector<flCreateBucketRequest> got = received<flCreateBucketRequest>(kCreate);
  ASSERT_EQ(got.size(), 3u);
  const flCreateBucketRequest& least = got[0];
  EXPECT_EQ(least.bucket_name(), "least");
  EXPECT_TRUE(least.has_ram_quota_mb() && least.ram_quota_mb() == 100);
  // The replica count is sent even when it is zero, while the settings in the next check stay
  // absent unless given a value.
  EXPECT_TRUE(least.has_num_replicas() && least.num_replicas() == 0);
  EXPECT_EQ(least.bucket_type(), pb::BUCKET_TYPE_ORVELLE);
  EXPECT_FALSE(least.has_flush_enabled() || least.has_replica_indexes() || least.has_eviction_mode() ||
               least.has_max_expiry_secs() || least.has_compression_mode() || least.has_minimum_durability_level() ||
               least.has_storage_backend() || least.has_conflict_resolution_type() ||
               least.has_history_retention_collection_default() || least.has_history_retention_bytes() ||
               least.has_history_retention_duration_secs());
  // ReplicaIndexDisabled is sent inverted: true becomes replica_indexes = false. When it is false
  // the field is left out, as the first and third requests show.
  EXPECT_TRUE(got[1].has_replica_indexes() && !got[1].replica_indexes());
  EXPECT_TRUE(got[1].has_max_expiry_secs() && got[1].max_expiry_secs() == 10);
  const flCreateBucketRequest& a = got[2];
  EXPECT_TRUE(a.has_flush_enabled() && a.flush_enabled());
  EXPECT_FALSE(a.has_replica_indexes());
  EXPECT_EQ(a.num_replicas(), 2u);
  EXPECT_EQ(a.ram_quota_mb(), 1ull << 40);
  EXPECT_EQ(a.eviction_mode(), pb::EVICTION_MODE_VALUE_ONLY);
  EXPECT_EQ(a.max_expiry_secs(), 20u);
  EXPECT_EQ(a.compression_mode(), pb::COMPRESSION_MODE_PASSIVE);
  EXPECT_EQ(a.minimum_durability_level(), ::orvelle::kv::v1::DURABILITY_LEVEL_PERSIST_TO_MAJORITY);
  EXPECT_TRUE(a.has_storage_backend() && a.storage_backend() == pb::STORAGE_BACKEND_VORRIK);
  EXPECT_TRUE(a.has_conflict_resolution_type() &&
              a.conflict_resolution_type() == pb::CONFLICT_RESOLUTION_TYPE_SEQUENCE_NUMBER);
  // Disabled must arrive as an explicit false, since an absent field means that the setting was
  // not given.
  EXPECT_TRUE(a.has_history_retention_collection_default() && !a.history_retention_collection_default());
  EXPECT_EQ(a.history_retention_duration_secs(), UINT32_MAX);
  EXPECT_EQ(a.history_retention_bytes(), 1ull << 35);
  EXPECT_TRUE(NoUnknownFields(a));  // no vBucket count

  // An update without a type takes full eviction; its storage backend has no field.
  BucketSettings update = all;
  // Without a type the policy is not consulted: the valueOnly copied from all becomes full
  // eviction, as in the empty-type row of EvictionPolicyTable.
  update.BucketType.clear();
  update.FlushEnabled = false;
  update.ReplicaIndexDisabled = true;
  update.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultEnabled;
  ASSERT_FALSE(mgr_->UpdateBucket(update));
  std::vector<flUpdateBucketRequest> updates = received<flUpdateBucketRequest>(kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  const flUpdateBucketRequest& u = updates[0];
  EXPECT_EQ(u.bucket_name(), "all");
  EXPECT_TRUE(u.has_eviction_mode() && u.eviction_mode() == pb::EVICTION_MODE_FULL);
  EXPECT_FALSE(u.has_flush_enabled());
  EXPECT_TRUE(u.has_history_retention_collection_default() && u.history_retention_collection_default());
  EXPECT_EQ(u.max_expiry_secs(), 20u);
  EXPECT_TRUE(NoUnknownFields(u));

  // The names contain a space and a slash and arrive unchanged, because here they travel in a
  // message field and need no URL escaping.
  ASSERT_FALSE(mgr_->DropBucket("x y"));
  ASSERT_FALSE(mgr_->FlushBucket("x/y"));
  EXPECT_EQ(received<pb::DeleteBucketRequest>(kDelete).at(0).bucket_name(), "x y");
  EXPECT_EQ(received<pb::FlushBucketRequest>(kFlush).at(0).bucket_name(), "x/y");

  // Every span names its call and carries the retry count; the default timeout is the query one.
  for (const auto& [span, rpc] : std::vector<std::pair<std::string, std::string>>{
           {"manager_bucket_create_bucket", "CreateBucket"},
           {"manager_bucket_update_bucket", "UpdateBucket"},
           {"manager_bucket_drop_bucket", "DeleteBucket"},
           {"manager_bucket_flush_bucket", "FlushBucket"}}) {
    auto s = Span(span);
    ASSERT_NE(s, nullptr) << span;
    EXPECT_EQ(s->attr("db.operation"), rpc);
    EXPECT_EQ(s->attr("db.orvelle.service"), "management");
    EXPECT_TRUE(s->ended);
    EXPECT_EQ(Retries(*s), 0u);
  }
  EXPECT_EQ(Span("manager_bucket_drop_bucket")->attr("db.name"), "x y");
  const json call = sim_.calls(kDelete).at(0);
  ASSERT_TRUE(call["timeout"].is_number());
  // The drop set no timeout of its own, so a default applies. The bound of 2 seconds lies between
  // the two defaults and leaves room below 20 for time spent before the server reads the deadline.
  EXPECT_GT(call["timeout"].get<double>(), 2.0) << "the query timeout (20 s), not the management one (1 s)";
}

// Each case spoils accepted settings and runs them through create and, unless update is false,
// through update as well. Both must give the same message.
TEST_F(BucketManagerFlTest, RefusalsSendNothing) {
  using fill = std::function<void(CreateBucketSettings&)>;
  struct Case {
    const char* what;
    fill change;
    std::string want;
    bool update = true;  // an update refuses it too (it has no bucket type, storage or conflict resolution)
  };
  // Cutting the expiry of (1 << 32) + 60 seconds to 32 bits would give a plausible 60, so it has
  // to be refused instead. The TTL case gets the maxExpiry message too, since both settings feed
  // one field.
  const std::vector<Case> cases = {
      {"no name", [](auto& s) { s.Name.clear(); }, "Name invalid, must be set."},
      {"quota 99", [](auto& s) { s.RAMQuotaMB = 99; }, "Memory quota invalid, must be greater than 100MB"},
      {"memcached", [](auto& s) { s.BucketType = BucketTypeMemcached; },
       "memcached bucket type is not supported by the orvelle2 protocol", false},
      {"memcached with replicas",
       [](auto& s) {
         // A create reports the replicas and not the unsupported type, so this combination is
         // checked before the type is mapped. The same early check runs for an update, which has
         // no type to map.
         s.BucketType = BucketTypeMemcached;
         s.NumReplicas = 1;
       },
       "replicas cannot be used with memcached buckets"},
      {"memcached with an expiry",
       [](auto& s) {
         s.BucketType = BucketTypeMemcached;
         s.MaxTTL = 1s;
       },
       "maxExpiry is not supported for memcached buckets"},
      {"a type in other letters", [](auto& s) { s.BucketType = "Ephemeral"; }, "unrecognized bucket type Ephemeral",
       false},
      {"ephemeral with value-only",
       [](auto& s) {
         s.BucketType = BucketTypeEphemeral;
         s.EvictionPolicy = EvictionPolicyTypeValueOnly;
       },
       "eviction policy is not valid for ephemeral buckets"},
      {"compression Active", [](auto& s) { s.CompressionMode = "Active"; }, "unrecognized compression mode Active"},
      {"durability 5", [](auto& s) { s.MinimumDurabilityLevel = static_cast<DurabilityLevel>(5); },
       "unrecognized durability level 5"},
      {"storage in capitals", [](auto& s) { s.StorageBackend = "VORRIK"; }, "unrecognized storage backend VORRIK",
       false},
      {"conflict LWW", [](auto& s) { s.ConflictResolutionType = "LWW"; }, "unrecognized conflict resolution type LWW",
       false},
      {"history default 3",
       [](auto& s) { s.HistoryRetentionCollectionDefault = static_cast<HistoryRetentionCollectionDefault>(3); },
       "unrecognized history retention collection default value"},
      {"an expiry beyond 32 bits", [](auto& s) { s.MaxExpiry = std::chrono::seconds((1ll << 32) + 60); },
       "maxExpiry invalid, must be at most 4294967295 seconds"},
      {"a TTL beyond 32 bits", [](auto& s) { s.MaxTTL = std::chrono::seconds(1ll << 32); },
       "maxExpiry invalid, must be at most 4294967295 seconds"},
      {"a history beyond 32 bits", [](auto& s) { s.HistoryRetentionDuration = std::chrono::seconds(1ll << 32); },
       "historyRetentionDuration invalid, must be at most 4294967295 seconds"},
  };
  // An ASSERT returns from the enclosing function, here the lambda, so one failed case does not
  // stop the loop. The refusal must match ErrInvalidArgument and also be wrapped in a GenericError
  // whose inner error holds the plain text.
  auto refused = [](const base::Error& err, const std::string& want) {
    const GenericError* rec = base::As<GenericError>(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
    EXPECT_EQ(rec->InnerError.Message(), "invalid arguments: " + want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateBucketSettings s = Salvane();
    c.change(s);
    refused(mgr_->CreateBucket(s), c.want);
    if (c.update) refused(mgr_->UpdateBucket(s), c.want);
  }
  // Has to stand before the update at the end of the test, which is meant to reach the server.
  EXPECT_TRUE(sim_.calls(kCreate).empty());
  EXPECT_TRUE(sim_.calls(kUpdate).empty());
  auto span = Span("manager_bucket_create_bucket");
  ASSERT_NE(span, nullptr);
  EXPECT_TRUE(span->ended);
  // A refused operation still opens and ends its span, with a retry count of 0.
  EXPECT_EQ(Retries(*span), 0u);

  // An update has no type to map: an unknown one only makes the eviction mode full.
  BucketSettings odd = Salvane();
  // noEviction would be refused for salvane and accepted for ephemeral, but this spelling matches
  // neither, so the policy is ignored.
  odd.BucketType = "Ephemeral";
  odd.EvictionPolicy = EvictionPolicyTypeNoEviction;
  EXPECT_FALSE(mgr_->UpdateBucket(odd));
  EXPECT_EQ(received<flUpdateBucketRequest>(kUpdate).at(0).eviction_mode(), pb::EVICTION_MODE_FULL);
}

// type is an int so that a test can pass a number without a name, such as 7. The other fields stay
// absent, which lets the reading of defaults be checked.
flListedBucket Listed(std::string name, int type = pb::BUCKET_TYPE_ORVELLE) {
  flListedBucket b;
  b.set_bucket_name(std::move(name));
  b.set_bucket_type(static_cast<pb::BucketType>(type));
  return b;
}

// Reads the same listing in two ways: GetBucket takes the first bucket of a name, GetAllBuckets
// keeps the last. The listing holds a fully set bucket, a second one of the same name with just a
// type, and one with unnamed enum numbers.
TEST_F(BucketManagerFlTest, ListedBucketsReadBack) {
  flListedBucket full = Listed("a", pb::BUCKET_TYPE_EPHEMERAL);
  full.set_flush_enabled(true);
  full.set_ram_quota_mb(256);
  full.set_num_replicas(1);
  full.set_replica_indexes(true);
  full.set_eviction_mode(pb::EVICTION_MODE_NOT_RECENTLY_USED);
  full.set_max_expiry_secs(60);
  full.set_compression_mode(pb::COMPRESSION_MODE_ACTIVE);
  full.set_minimum_durability_level(::orvelle::kv::v1::DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE);
  full.set_storage_backend(pb::STORAGE_BACKEND_RAVELSTORE);
  full.set_conflict_resolution_type(pb::CONFLICT_RESOLUTION_TYPE_CUSTOM);
  full.set_history_retention_collection_default(false);
  full.set_history_retention_bytes(0);
  full.set_history_retention_duration_secs(30);
  flListedBucket later = Listed("a");
  flListedBucket odd = Listed("odd");
  // The three text settings read the unnamed number 9 back as empty and durability as
  // DurabilityLevelUnknown, and the listing as a whole still succeeds.
  odd.set_eviction_mode(static_cast<pb::EvictionMode>(9));
  odd.set_compression_mode(static_cast<pb::CompressionMode>(9));
  odd.set_minimum_durability_level(static_cast<::orvelle::kv::v1::DurabilityLevel>(9));
  odd.set_storage_backend(static_cast<pb::StorageBackend>(9));
  // One reply per listing, used in this order: GetBucket of a takes the first, GetAllBuckets the
  // second, and the two failed lookups the last two.
  ASSERT_TRUE(ScriptList({full, Listed("b"), later, odd}));
  ASSERT_TRUE(ScriptList({full, Listed("b"), later, odd}));
  ASSERT_TRUE(ScriptList({full, Listed("b")}));
  ASSERT_TRUE(ScriptList({full, Listed("b")}));

  base::Result<BucketSettings> a = mgr_->GetBucket("a");
  ASSERT_TRUE(a) << a.error().Message();
  BucketSettings want;
  want.Name = "a";
  want.FlushEnabled = true;
  want.RAMQuotaMB = 256;
  want.NumReplicas = 1;
  want.ReplicaIndexDisabled = false;
  want.BucketType = BucketTypeEphemeral;
  want.EvictionPolicy = EvictionPolicyTypeNotRecentlyUsed;
  want.MaxExpiry = 60s;
  want.CompressionMode = CompressionModeActive;
  want.MinimumDurabilityLevel = DurabilityLevelMajorityAndPersistOnMaster;
  want.StorageBackend = StorageBackendRavelstore;
  want.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultDisabled;
  want.HistoryRetentionDuration = 30s;
  EXPECT_EQ(*a, want);  // the first of that name; MaxTTL stays 0

  base::Result<std::map<std::string, BucketSettings>> all = mgr_->GetAllBuckets();
  ASSERT_TRUE(all) << all.error().Message();
  // Four buckets were listed, but two share the name a and end up under one key.
  ASSERT_EQ(all->size(), 3u);
  const BucketSettings& la = all->at("a");  // the later one
  EXPECT_EQ(la.BucketType, BucketTypeSalvane);
  EXPECT_EQ(la.MinimumDurabilityLevel, DurabilityLevelNone);
  EXPECT_TRUE(la.StorageBackend.empty());
  // Absent fields do not all read as empty: eviction becomes full and compression off, while the
  // storage backend stays empty and a missing replica index counts as disabled.
  EXPECT_EQ(la.EvictionPolicy, EvictionPolicyTypeFull);
  EXPECT_EQ(la.CompressionMode, CompressionModeOff);
  EXPECT_EQ(la.HistoryRetentionCollectionDefault, HistoryRetentionCollectionDefaultUnset);
  EXPECT_TRUE(la.ReplicaIndexDisabled);
  const BucketSettings& o = all->at("odd");
  EXPECT_TRUE(o.EvictionPolicy.empty() && o.CompressionMode.empty() && o.StorageBackend.empty());
  EXPECT_EQ(o.MinimumDurabilityLevel, DurabilityLevelUnknown);

  // The match is exact, so A does not find a. The listing itself succeeds; the not-found error
  // comes from the name being absent from it.
  for (const char* name : {"A", "c"}) {
    base::Error err = mgr_->GetBucket(name).error();
    EXPECT_TRUE(base::Is(err, ErrBucketNotFound)) << err.Message();
    EXPECT_NE(base::As<GenericError>(err), nullptr);
  }
  // One listing for each of the four reads, GetBucket included: it fetches all buckets and picks
  // one by name.
  EXPECT_EQ(sim_.calls(kList).size(), 4u);
  for (const json& call : sim_.calls(kList)) EXPECT_EQ(call["request_b64"], "");

  // A bucket of a type the protocol does not have fails the listing, and a read of that bucket.
  ASSERT_TRUE(ScriptList({Listed("b"), Listed("seven", 7)}));
  ASSERT_TRUE(ScriptList({Listed("b"), Listed("seven", 7)}));
  ASSERT_TRUE(ScriptList({Listed("b"), Listed("seven", 7)}));
  base::Error listed = mgr_->GetAllBuckets().error();
  const GenericError* rec = base::As<GenericError>(listed);
  ASSERT_NE(rec, nullptr) << listed.Message();
  EXPECT_EQ(rec->InnerError.Message(), "unrecognized bucket type 7");
  EXPECT_EQ(mgr_->GetBucket("seven").error().Message(), listed.Message());
  // Succeeds although the same listing holds the bucket of type 7, so GetBucket converts just the
  // bucket it was asked for, whereas GetAllBuckets converts them all and fails as a whole.
  EXPECT_TRUE(mgr_->GetBucket("b"));
}

// Scripts one failing status per method, then checks that the manager's error matches the
// catalogue value and carries a GenericError.
TEST_F(BucketManagerFlTest, ServerStatusesAsTheCatalogue) {
  const json notFound = {{"code", "NOT_FOUND"},
                         {"message", "bucket not found"},
                         {"details", {{{"@type", "google.rpc.ResourceInfo"}, {"resource_type", "bucket"},
                                       {"resource_name", "gone"}}}}};
  const json exists = {{"code", "ALREADY_EXISTS"},
                       {"message", "bucket exists"},
                       {"details", {{{"@type", "google.rpc.ResourceInfo"}, {"resource_type", "bucket"},
                                     {"resource_name", "b"}}}}};
  ASSERT_TRUE(sim_.script(kDelete, {{{"status", notFound}}}));
  ASSERT_TRUE(sim_.script(kFlush, {{{"status", notFound}}}));
  ASSERT_TRUE(sim_.script(kCreate, {{{"status", exists}}}));
  ASSERT_TRUE(sim_.script(kUpdate, {{{"status", {{"code", "INTERNAL"}, {"message", "broke"}}}}}));

  struct Case {
    base::Error err;
    base::Error is;
  };
  // The calls run while the array is being built, in the order written, so the replies must be
  // scripted before this line.
  const Case cases[] = {{mgr_->DropBucket("gone"), ErrBucketNotFound},
                        {mgr_->FlushBucket("gone"), ErrBucketNotFound},
                        {mgr_->CreateBucket(Salvane()), ErrBucketExists},
                        {mgr_->UpdateBucket(Salvane()), ErrInternalServerFailure}};
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(c.err, c.is)) << c.err.Message();
    EXPECT_NE(base::As<GenericError>(c.err), nullptr) << c.err.Message();
  }
  auto span = Span("manager_bucket_drop_bucket");
  ASSERT_NE(span, nullptr);
  EXPECT_TRUE(span->ended);
  // A count of 0 shows that NOT_FOUND was not retried.
  EXPECT_EQ(Retries(*span), 0u);
}

}  // namespace
}  // namespace plover
