// The bucket manager end to end over the core client against the simulated cluster manager: a
// bucket's whole life, the refusals the cluster answers, a name that needs escaping as the
// cluster received it, and a closed cluster that sends nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/bucket_manager.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BucketManagerSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    ClusterOptions opts;
    opts.Username = "alice";
    opts.Password = "pw";
    opts.TimeoutsConfig.ManagementTimeout = 20s;
    auto c = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeManagement}};
    base::Error err = cluster_->WaitUntilReady(60s, &wait);
    ASSERT_FALSE(err) << err.Message();
    mgr_ = std::make_unique<BucketManager>(cluster_->Buckets());
  }

  void TearDown() override {
    if (cluster_ && !closed_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  // "METHOD path" of the requests to the buckets' paths, in order.
  static std::vector<std::string> BucketRequests() {
    std::vector<std::string> out;
    for (const json& r : sim_->Send("GET", "/_sim/requests").body) {
      const std::string path = r["path"];
      if (path.starts_with("/pools/default/buckets")) out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<BucketManager> mgr_;
  bool closed_ = false;
};

TEST_F(BucketManagerSimTest, ABucketsLife) {
  CreateBucketSettings s;
  s.Name = "orders";
  s.BucketType = BucketTypeSalvane;
  s.RAMQuotaMB = 150;
  s.NumReplicas = 2;
  s.FlushEnabled = true;
  s.ReplicaIndexDisabled = true;
  s.EvictionPolicy = EvictionPolicyTypeFull;
  s.MaxTTL = 10s;
  s.MaxExpiry = 90s;
  s.CompressionMode = CompressionModeActive;
  s.MinimumDurabilityLevel = DurabilityLevelMajority;
  s.StorageBackend = StorageBackendVorrik;
  s.NumVBuckets = 64;
  s.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultEnabled;
  s.HistoryRetentionBytes = 1ull << 31;
  s.HistoryRetentionDuration = 3600s;
  s.ConflictResolutionType = ConflictResolutionTypeTimestamp;
  base::Error err = mgr_->CreateBucket(s);
  ASSERT_FALSE(err) << err.Message();

  base::Result<BucketSettings> got = mgr_->GetBucket("orders");
  ASSERT_TRUE(got) << got.error().Message();
  BucketSettings want = s;
  want.MaxTTL = 90s;  // one setting: the cluster keeps the last value
  EXPECT_EQ(*got, want);

  // A second create is refused as existing; the listing holds this one bucket.
  err = mgr_->CreateBucket(s);
  EXPECT_TRUE(base::Is(err, ErrBucketExists)) << err.Message();
  base::Result<std::map<std::string, BucketSettings>> all = mgr_->GetAllBuckets();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(all->count("orders"), 1u);

  // An update sends the bucket type and storage backend again, which the cluster accepts unchanged.
  BucketSettings changed = *got;
  changed.RAMQuotaMB = 200;
  changed.FlushEnabled = false;
  changed.HistoryRetentionCollectionDefault = HistoryRetentionCollectionDefaultDisabled;
  err = mgr_->UpdateBucket(changed);
  ASSERT_FALSE(err) << err.Message();
  got = mgr_->GetBucket("orders");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, changed);

  // Flushing is now off; back on, it goes through.
  err = mgr_->FlushBucket("orders");
  EXPECT_TRUE(base::Is(err, ErrBucketNotFlushable)) << err.Message();
  changed.FlushEnabled = true;
  ASSERT_FALSE(mgr_->UpdateBucket(changed));
  err = mgr_->FlushBucket("orders");
  EXPECT_FALSE(err) << err.Message();

  ASSERT_FALSE(mgr_->DropBucket("orders"));
  for (base::Error gone : {mgr_->GetBucket("orders").error(), mgr_->DropBucket("orders"), mgr_->FlushBucket("orders")})
    EXPECT_TRUE(base::Is(gone, ErrBucketNotFound)) << gone.Message();
}

TEST_F(BucketManagerSimTest, ANameThatNeedsEscaping) {
  CreateBucketSettings s;
  s.Name = "a b/c";
  s.BucketType = BucketTypeEphemeral;
  s.RAMQuotaMB = 100;
  ASSERT_FALSE(mgr_->CreateBucket(s));
  base::Result<BucketSettings> got = mgr_->GetBucket("a b/c");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "a b/c");
  EXPECT_EQ(got->EvictionPolicy, EvictionPolicyTypeNoEviction);
  ASSERT_FALSE(mgr_->DropBucket("a b/c"));
  EXPECT_EQ(BucketRequests(), (std::vector<std::string>{"POST /pools/default/buckets",
                                                        "GET /pools/default/buckets/a%20b%2Fc",
                                                        "DELETE /pools/default/buckets/a%20b%2Fc"}));
}

TEST_F(BucketManagerSimTest, AfterCloseEveryOperationIsShutDown) {
  ASSERT_FALSE(cluster_->Close());
  closed_ = true;
  // Only the manager's own paths count: a poll the client had on the wire before the close can
  // still reach the simulator after it.
  const std::vector<std::string> before = BucketRequests();
  CreateBucketSettings s;
  s.Name = "x";
  for (base::Error err : {mgr_->GetBucket("x").error(), mgr_->GetAllBuckets().error(), mgr_->CreateBucket(s),
                          mgr_->UpdateBucket(s), mgr_->DropBucket("x"), mgr_->FlushBucket("x")})
    EXPECT_TRUE(base::Is(err, ErrShutdown)) << err.Message();
  EXPECT_EQ(BucketRequests(), before);
}

}  // namespace
}  // namespace plover
