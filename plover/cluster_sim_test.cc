// Connect over the real core client against the simulated cluster's key-value service: connect,
// open a bucket, reach its agent, close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/std_connection_mgr.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// Takes one cluster through its whole life against a simulated node. SetUp makes the bucket and
// the user on the simulator, since both must exist before the test logs in and opens the bucket.
// The test then connects, shows that a key-value provider is refused until openBucket has
// succeeded, waits for the bucket's agent to report ready, and closes twice.
class ClusterSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone, so without this
    // check the posts would still be tried on a fixture that did not start.
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", "b"}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
  }
};

TEST_F(ClusterSimTest, ConnectOpenBucketAndClose) {
  ClusterOptions opts;
  opts.Username = "alice";
  opts.Password = "pw";
  auto cluster = Connect("orvelle://127.0.0.1:" + std::to_string(KvPort()), opts);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  connectionManager& mgr = *(*cluster)->connectionMgr;
  ASSERT_NE(dynamic_cast<stdConnectionMgr*>(&mgr), nullptr);

  EXPECT_EQ(mgr.getKvProvider("b").error().Message(), "bucket not yet connected");
  ASSERT_FALSE(mgr.openBucket("b"));
  auto provider = mgr.getKvProvider("b");
  ASSERT_TRUE(provider.has_value()) << provider.error().Message();
  auto* kv = dynamic_cast<kvProviderCore*>(provider->get());
  ASSERT_NE(kv, nullptr);
  auto* agent = dynamic_cast<bucketAgentKvProvider*>(kv->agent.get());
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(agent->bucket()->agent(), nullptr);

  // The bucket's agent really is connected and authenticated.
  std::promise<base::Error> ready;
  // The callback holds a reference to the local promise, so the test blocks on its future before
  // going on.
  auto op = agent->bucket()->WaitUntilReady(
      std::chrono::steady_clock::now() + 30s,
      quillon::WaitUntilReadyOptions{.ServiceTypes = {quillon::MemdService}},
      [&](const quillon::WaitUntilReadyResult*, const base::Error& err) { ready.set_value(err); });
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  base::Error readyErr = ready.get_future().get();
  EXPECT_FALSE(readyErr) << readyErr.Message();

  EXPECT_FALSE((*cluster)->Close());
  EXPECT_TRUE(base::Is((*cluster)->Close(), ErrShutdown));
  // The reference mgr is still valid here because the Cluster keeps its manager after Close.
  EXPECT_TRUE(base::Is(mgr.getKvProvider("b").error(), ErrShutdown));
}

}  // namespace
}  // namespace plover
