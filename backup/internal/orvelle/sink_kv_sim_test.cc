// The sink's document callbacks against the simulated cluster, REST and key-value sides together:
// the writers reach the cluster through the connection string the REST client builds, and write
// with the options word of the bucket's conflict resolution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/orvelle/sink.h"
#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/value/stats.h"
#include "plumelog/plumelog.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace backup::orvelle {
namespace {

using nlohmann::json;

// Drives a Sink, built over a real REST client, against a simulated cluster. SetUp silences the
// log, registers one user with the simulator and makes the credentials; MakeSink connects a new
// client with them for each sink. The tests add buckets through the simulator's control endpoints
// before asking for callbacks. One then sends documents through the callbacks and reads back what
// the simulator recorded, and the other checks the exact messages of callbacks that cannot be
// made.
class SinkKvSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so it must be checked here
    // before the simulator is used.
    if (HasFatalFailure()) return;
    plumelog::ResetForTesting();
    plumelog::SetOutput([](std::string_view) {});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 PLAIN"}});
    base::Result<std::shared_ptr<auth::BaseProvider>> provider = auth::NewBaseProvider("alice", "pw", "", nullptr);
    ASSERT_TRUE(provider) << provider.error().Message();
    provider_ = *provider;
  }

  void TearDown() override { plumelog::ResetForTesting(); }

  // Returns a value, so ASSERT cannot be used here; a failed connection is recorded by EXPECT and
  // answered with null.
  std::unique_ptr<Sink> MakeSink(SinkOptions options) {
    base::Result<std::unique_ptr<rest::Client>> client = rest::NewClient(sim_->ConnStr(), provider_, std::nullopt);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return nullptr;
    options.Rest = std::move(*client);
    options.BaseProvider = provider_;
    return NewSink(std::move(options));
  }

  // The numbers follow from seqno, so documents stay distinct: seqno 3 gives CAS 1003 and revision
  // 3.
  static value::Document Doc(const std::string& key, uint64_t seqno) {
    value::Document d;
    d.type = value::DocumentTypeMutation;
    d.seq_no = seqno;
    d.key.assign(key.begin(), key.end());
    d.value = {'{', '}'};
    d.meta.cas = 1000 + seqno;
    d.meta.rev_seqno = seqno;
    d.meta.data_type = value::DataTypeJSON;
    return d;
  }

  std::shared_ptr<auth::BaseProvider> provider_;
};

TEST_F(SinkKvSimTest, CallbacksWriteWithTheBucketsOptionsWord) {
  Post("/_sim/buckets/add", {{"name", "lww"}, {"conflictResolutionType", "lww"}});
  // The type is set on both sides: the sink derives its options word from the REST settings, while
  // the key-value side is told separately.
  Post("/_sim/kv/conflict", {{"bucket", "lww"}, {"type", "lww"}});
  SinkOptions options;
  options.NumThreads = 2;
  options.WorkerAllocator = "modulo";
  std::unique_ptr<Sink> sink = MakeSink(std::move(options));
  ASSERT_TRUE(sink);

  base::Result<plan::services::data::CallbacksPtr> callbacks = sink->GetDataCallbacks("lww", "u1");
  ASSERT_TRUE(callbacks) << callbacks.error().Message();
  plan::services::data::Callbacks& cb = **callbacks;
  const std::shared_ptr<value::BucketStats> stats = value::NewBucketStats("lww", "lww", {});
  cb.SetBucketStats(stats);
  ASSERT_FALSE(cb.OpenVBuckets({0, 1}));
  for (uint64_t i = 1; i <= 4; ++i) {
    // k1 and k3 go to vBucket 1, k2 and k4 to vBucket 0, so both opened vBuckets get documents.
    value::Document d = Doc("k" + std::to_string(i), i);
    ASSERT_FALSE(cb.Document(static_cast<uint16_t>(i % 2), d));
  }
  ASSERT_FALSE(cb.CloseVBuckets({0, 1}));
  base::Error err = cb.Close();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(stats->complete.Load());

  std::vector<std::pair<std::string, uint32_t>> writes;
  for (const json& w : sim_->Control("GET", "/_sim/kv/writes"))
    writes.emplace_back(w["key"].get<std::string>(), w["options"].get<uint32_t>());
  // An lww bucket without skipped conflict resolution gives 2 with no bits added. Two workers
  // write, so the order is not fixed.
  EXPECT_THAT(writes, ::testing::UnorderedElementsAre(std::pair<std::string, uint32_t>{"k1", 2},
                                                     std::pair<std::string, uint32_t>{"k2", 2},
                                                     std::pair<std::string, uint32_t>{"k3", 2},
                                                     std::pair<std::string, uint32_t>{"k4", 2}));
}

TEST_F(SinkKvSimTest, CallbacksThatCannotBeMadeStartNothing) {
  Post("/_sim/buckets/add", {{"name", "b"}});
  SinkOptions options;
  // The bucket exists, so the allocator name is the reason for the failure.
  options.WorkerAllocator = "round-robin";
  std::unique_ptr<Sink> sink = MakeSink(std::move(options));
  ASSERT_TRUE(sink);
  base::Result<plan::services::data::CallbacksPtr> callbacks = sink->GetDataCallbacks("b", "");
  ASSERT_FALSE(callbacks);
  EXPECT_EQ(callbacks.error().Message(), "unknown worker allocator \"round-robin\"");

  // Default options name no allocator, so here the absent bucket is what fails, and its message
  // arrives without added context.
  callbacks = MakeSink({})->GetDataCallbacks("missing", "");
  ASSERT_FALSE(callbacks);
  EXPECT_EQ(callbacks.error().Message(), "bucket 'missing' not found");
}

}  // namespace
}  // namespace backup::orvelle
