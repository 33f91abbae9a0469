// The agent group over the simulated cluster (cluster manager and key-value service): two
// buckets, a query through the cluster agent, Close; and a cluster agent that registers with an
// agent which already has its configuration.
#include "quillon/agent_group.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "quillon/config_manager.h"
#include "quillon/kv_sim_fixture.h"
#include "quillon/telemetry_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kNodes = 2;

// Computed anew at each call, so every wait gets its full 30 seconds however long the earlier
// steps took.
std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + 30s; }

class AgentGroupSimTest : public testutil::kvSimSuite<kNodes> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the posts
    // below would go to a simulator that may not be running.
    if (HasFatalFailure()) return;
    for (const char* b : {"b", "c"}) Post("/_sim/buckets/add", {{"name", b}});
    // The user must match the pair that ClusterConfig hands to FixedAuth, or the agents could not
    // authenticate.
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN"}});
  }

  // The cluster, without a bucket.
  static AgentConfig ClusterConfig() {
    AgentConfig cfg;
    cfg.UserAgent = "tidewatch-test";
    cfg.SecurityConfig.Auth = std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"alice", "pw"}});
    std::string connStr = "orvelle://";
    for (std::size_t n = 0; n < kNodes; ++n) connStr += (n ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(KvPort(n));
    EXPECT_FALSE(cfg.FromConnStr(connStr));
    return cfg;
  }

  // Turns the callback into a blocking call, for an agent as well as for the group. The callback
  // refers to the local promise, so this frame must stay alive until it has run; waiting on the
  // future ensures that.
  template <class Waitable>
  static base::Error AwaitReady(Waitable& w, std::vector<ServiceType> services) {
    std::promise<base::Error> done;
    auto op = w.WaitUntilReady(deadline(), WaitUntilReadyOptions{.ServiceTypes = std::move(services)},
                               [&](const WaitUntilReadyResult*, const base::Error& err) { done.set_value(err); });
    // If the wait could not be started, its error is returned at once instead of waiting for a
    // promise nobody may fulfil.
    if (!op) return op.error();
    return done.get_future().get();
  }
};

TEST_F(AgentGroupSimTest, TwoBucketsAndAQueryThroughTheClusterAgent) {
  // The scripted reply has to be in place before the query is sent; its single result 1 comes back
  // as the row text "1".
  Post("/_sim/query/script", {{"service", "query"}, {"statement", "SELECT 1"}, {"replies", {{{"results", {1}}}}}});
  AgentGroupConfig cfg{.AgentConfig = ClusterConfig()};
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;

  for (const char* b : {"b", "c"}) {
    ASSERT_FALSE(g.OpenBucket(b)) << b;
    Agent* a = g.GetAgent(b);
    ASSERT_NE(a, nullptr) << b;
    const base::Error err = AwaitReady(*a, {MemdService});
    EXPECT_FALSE(err) << b << ": " << err.Message();
  }
  // The bucket agents' configurations reached the cluster agent, so its query endpoint is known.
  base::Error err = AwaitReady(g, {QervaService});
  ASSERT_FALSE(err) << err.Message();

  // Rows and error travel in one value, so the test's thread sees them together once the callback
  // has finished.
  std::promise<std::pair<std::vector<std::string>, base::Error>> q;
  auto op = g.QERVAQuery(QERVAQueryOptions{.Payload = R"({"statement":"SELECT 1"})", .Deadline = deadline()},
                         [&](std::unique_ptr<QERVARowReader> r, const base::Error& e) {
                           std::vector<std::string> rows;
                           if (e) return q.set_value({rows, e});
                           while (auto row = r->NextRow()) rows.push_back(*row);
                           // Err is read after the last row because a stream that breaks off also
                           // ends the loop; the rows alone would look complete.
                           q.set_value({rows, r->Err()});
                         });
  // Must come before the wait below, which would otherwise block on a query that never started.
  ASSERT_TRUE(op) << op.error().Message();
  auto [rows, qerr] = q.get_future().get();
  EXPECT_FALSE(qerr) << qerr.Message();
  EXPECT_EQ(rows, std::vector<std::string>{"1"});

  EXPECT_FALSE(g.Close());
  // The second call checks that closing a closed group reports no error.
  EXPECT_FALSE(g.Close());
}

// Passes revision numbers to the test's thread through a channel, so that the test can wait for
// one with a time limit.
class recorder final : public routeConfigWatcher {
 public:
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override { revs.TrySend(cfg->revID); }
  base::Channel<int64_t> revs = base::Channel<int64_t>::New(16);
};

// A configuration the agent accepted before the cluster agent registered is handed over at
// registration.
TEST_F(AgentGroupSimTest, RegistrationHandsOverTheCurrentConfiguration) {
  AgentConfig cfg = ClusterConfig();
  cfg.BucketName = "b";
  auto agent = createAgent(cfg);
  ASSERT_TRUE(agent) << agent.error().Message();
  // Readiness comes first so that the agent already holds a configuration, which the revision
  // check below confirms. Otherwise a later update could satisfy the test without any handover.
  ASSERT_FALSE(AwaitReady(**agent, {MemdService}));
  AgentInternal in = (*agent)->Internal();
  ASSERT_GE(in.ConfigManager()->CurrentRev().revID, 0);

  auto cluster = createClusterAgent(clusterAgentConfig::From(cfg));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  // Added as a watcher before RegisterWith, or the configuration handed over there would be
  // missed. The cluster agent gets its bare address, so it is removed again before this object
  // goes out of scope.
  recorder rec;
  (*cluster)->AddConfigWatcher(&rec);
  (*cluster)->RegisterWith(*in.ConfigManager(), *in.KVDialer());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto got = rec.revs.Receive(ctx);
  cancel();
  ASSERT_TRUE(got && *got);
  EXPECT_GE(**got, 0);
  (*cluster)->UnregisterWith(*in.ConfigManager(), *in.KVDialer());
  (*cluster)->RemoveConfigWatcher(&rec);
  // Closed last, since the unregistering above still uses the agent's configuration manager and
  // dialer.
  EXPECT_FALSE((*agent)->Close());
}

}  // namespace
}  // namespace quillon
