// The agent group over the simulated cluster (cluster manager and key-value service): two
// buckets, a query, a search and a ping through the cluster agent, the merged diagnostics, Close;
// an online and an offline agent in one group; and a cluster agent that registers with an agent
// which already has its configuration.
#include "quillon/agent/agent_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "quillon/core/errors.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/telemetry/telemetry_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The ping test expects this many entries for each service, and the diagnostics test at least this
// many connections for each agent.
constexpr std::size_t kGroupNodes = 2;

// Computed anew at each call, so every request gets its own 30 seconds instead of a share of one
// budget for the whole test.
std::chrono::steady_clock::time_point groupDeadline() { return std::chrono::steady_clock::now() + 30s; }

class AgentGroupSimTest : public testutil::kvSimSuite<kGroupNodes> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the posts below would run against a cluster that may not be up.
    if (HasFatalFailure()) return;
    // Only these two buckets are added here; the degraded-group test relies on its bucket "gone"
    // not being among them.
    for (const char* b : {"b", "c"}) Post("/_sim/buckets/add", {{"name", b}});
    // The user and password must match the pair that ClusterConfig gives to FixedAuth.
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 PLAIN"}});
  }

  // The cluster, without a bucket.
  static AgentConfig ClusterConfig() {
    AgentConfig cfg;
    cfg.UserAgent = "tidewatch-test";
    cfg.SecurityConfig.Auth = std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"alice", "pw"}});
    std::string connStr = "orvelle://";
    for (std::size_t n = 0; n < kGroupNodes; ++n) connStr += (n ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(KvPort(n));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_FALSE(cfg.FromConnStr(connStr));
    return cfg;
  }

  // Turns the asynchronous wait into a blocking one, for a single agent as well as for the group.
  // The callback writes to a promise on this stack frame, and the final get keeps the frame alive
  // until it has done so. A request refused at once returns its error without waiting, since no
  // callback would fulfil the promise.
  template <class Waitable>
  static base::Error AwaitReady(Waitable& w, std::vector<ServiceType> services) {
    std::promise<base::Error> done;
    auto op = w.WaitUntilReady(groupDeadline(), WaitUntilReadyOptions{.ServiceTypes = std::move(services)},
                               [&](const WaitUntilReadyResult*, const base::Error& err) { done.set_value(err); });
    if (!op) return op.error();
    return done.get_future().get();
  }
};

// The rows of a query-like request, read to the end, with the first error.
class collected {
 public:
  using rows = std::pair<std::vector<std::string>, base::Error>;
  // Reader appears in no parameter, so the caller has to name it. The callback captures this
  // object, which must therefore outlive the request, and it fulfils a promise that can be set
  // only once, so each request needs its own object.
  template <class Reader>
  std::function<void(std::unique_ptr<Reader>, const base::Error&)> Callback() {
    return [this](std::unique_ptr<Reader> r, const base::Error& e) {
      std::vector<std::string> got;
      // With an error the reader is left untouched and the row list stays empty.
      if (e) return done.set_value({got, e});
      while (auto row = r->NextRow()) got.push_back(*row);
      // The reader's error is asked for only after the last row, so a stream that breaks off
      // midway yields the rows read so far together with its error.
      done.set_value({got, r->Err()});
    };
  }
  // Blocks until the callback has run; may be called once, as a promise gives out its future only
  // once.
  rows Get() { return done.get_future().get(); }

 private:
  std::promise<rows> done;
};

// Polls every millisecond for up to 30 seconds. The fatal assertion leaves only this function, so
// a caller carries on after a timeout and its own checks must still cover the condition.
template <class F>
void eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never held";
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(AgentGroupSimTest, TwoBucketsAndAQuerySearchAndPingThroughTheClusterAgent) {
  Post("/_sim/query/script", {{"service", "query"}, {"statement", "SELECT 1"}, {"replies", {{{"results", {1}}}}}});
  // Only vector search is announced, which is why scoped indexes are expected to be unsupported
  // further down.
  Post("/_sim/search/set", {{"capabilities", {"vectorSearch"}}, {"notify", false}});
  Post("/_sim/search/script", {{"index", "idx"}, {"replies", {{{"hits", {{{"id", "d1"}}}}}}}});
  // Declared before the group, which keeps a pointer to it: locals are destroyed in reverse order,
  // so the configuration outlives the group.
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

  collected q;
  auto op = g.QERVAQuery(QERVAQueryOptions{.Payload = R"({"statement":"SELECT 1"})", .Deadline = groupDeadline()},
                         q.Callback<QERVARowReader>());
  ASSERT_TRUE(op) << op.error().Message();
  auto [rows, qerr] = q.Get();
  EXPECT_FALSE(qerr) << qerr.Message();
  EXPECT_EQ(rows, std::vector<std::string>{"1"});

  // The search component learns the capabilities just after the mux learns the endpoints.
  eventually([&] { return g.Internal().SearchCapabilityStatus(SearchCapabilityVectorSearch) != CapabilityStatusUnknown; });
  EXPECT_EQ(g.Internal().SearchCapabilityStatus(SearchCapabilityVectorSearch), CapabilityStatusSupported);
  EXPECT_EQ(g.Internal().SearchCapabilityStatus(SearchCapabilityScopedIndexes), CapabilityStatusUnsupported);
  auto scoped = g.SearchQuery({.BucketName = "b", .ScopeName = "s", .IndexName = "idx", .Payload = "{}"},
                              [](std::unique_ptr<SearchRowReader>, const base::Error&) { ADD_FAILURE(); });
  // The refusal comes back from the call itself, and the callback must not run as well.
  ASSERT_FALSE(scoped);
  EXPECT_TRUE(base::Is(scoped.error(), errFeatureNotAvailable)) << scoped.error().Message();

  collected found;
  op = g.SearchQuery({.IndexName = "idx", .Payload = R"({"query":{"match":"x"},"knn":[]})", .Deadline = groupDeadline()},
                     found.Callback<SearchRowReader>());
  ASSERT_TRUE(op) << op.error().Message();
  auto [hits, serr] = found.Get();
  EXPECT_FALSE(serr) << serr.Message();
  EXPECT_EQ(hits, std::vector<std::string>{R"({"id":"d1"})"});
  json searches = sim_->Control("GET", "/_sim/search/requests");
  // Exactly one request is recorded, the unscoped one, so the scoped search was refused before it
  // reached the service.
  ASSERT_EQ(searches.size(), 1u) << searches.dump();
  EXPECT_EQ(searches[0]["path"], "/api/index/idx/query");
  EXPECT_TRUE(searches[0]["timeout"].is_number_integer()) << searches[0].dump();

  // The ping's defaults: analytics, search, query and management on every node, nothing else.
  PingOptions popts;
  popts.WrenqDeadline = popts.FtsDeadline = popts.QERVADeadline = popts.MgmtDeadline = groupDeadline();
  std::promise<PingResult> pinged;
  auto pop = g.Ping(popts, [&](const PingResult& res, const base::Error&) { pinged.set_value(res); });
  ASSERT_TRUE(pop) << pop.error().Message();
  const PingResult pr = pinged.get_future().get();
  EXPECT_GE(pr.ConfigRev, 0);
  std::vector<ServiceType> services;
  // The comparison after the loop depends on order, so the expected list follows the iteration
  // order of Services.
  for (const auto& [service, entries] : pr.Services) {
    services.push_back(service);
    EXPECT_EQ(entries.size(), kGroupNodes) << service;
    for (const auto& e : entries) {
      EXPECT_EQ(e.State, PingStateOK) << service << " " << e.Endpoint << ": " << e.Error.Message();
      EXPECT_EQ(e.Scope, "");
    }
  }
  EXPECT_EQ(services, (std::vector<ServiceType>{MgmtService, QervaService, FtsService, WrenqService}));

  // The merged report holds the connections of both agents.
  auto db = g.GetAgent("b")->Diagnostics({});
  auto dc = g.GetAgent("c")->Diagnostics({});
  auto merged = g.Diagnostics({});
  ASSERT_TRUE(db && dc && merged);
  EXPECT_EQ(merged->State, ClusterStateOnline);
  EXPECT_EQ(merged->MemdConns.size(), db->MemdConns.size() + dc->MemdConns.size());
  // Two agents with at least one connection to each of the two nodes make at least 4.
  EXPECT_GE(merged->MemdConns.size(), 2 * kGroupNodes);
  EXPECT_EQ(merged->ConfigRev, std::max(db->ConfigRev, dc->ConfigRev));

  EXPECT_FALSE(g.Close());
  EXPECT_FALSE(g.Close());
}

// A bucket the cluster does not have leaves its agent without a connection: beside an online
// agent the group is degraded, and both agents' connections are listed.
TEST_F(AgentGroupSimTest, AnOnlineAndAnOfflineAgentMakeADegradedGroup) {
  AgentGroupConfig cfg{.AgentConfig = ClusterConfig()};
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;
  ASSERT_FALSE(g.OpenBucket("b"));
  ASSERT_FALSE(AwaitReady(*g.GetAgent("b"), {MemdService}));
  // Opening succeeds even though the cluster lacks this bucket; the failure shows only in the
  // agent's state, so there is no wait for readiness here.
  ASSERT_FALSE(g.OpenBucket("gone"));

  auto db = g.GetAgent("b")->Diagnostics({});
  auto dgone = g.GetAgent("gone")->Diagnostics({});
  auto merged = g.Diagnostics({});
  ASSERT_TRUE(db && dgone && merged);
  EXPECT_EQ(db->State, ClusterStateOnline);
  EXPECT_EQ(dgone->State, ClusterStateOffline);
  EXPECT_FALSE(dgone->MemdConns.empty());
  // Of the two reports one is online and one offline; neither count reaches 2, so the merge falls
  // through to degraded.
  EXPECT_EQ(merged->State, ClusterStateDegraded);
  EXPECT_EQ(merged->MemdConns.size(), db->MemdConns.size() + dgone->MemdConns.size());
  // The merge keeps the greatest revision, so the agent without a bucket must not report a higher
  // one than the online agent.
  EXPECT_EQ(merged->ConfigRev, db->ConfigRev);
  EXPECT_FALSE(g.Close());
}

class groupRecorder final : public routeConfigWatcher {
 public:
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override {
    // TrySend does not wait for a receiver, so the watcher never holds up whoever delivers the
    // configuration; a send that fails is reported as a test failure.
    EXPECT_FALSE(revs.TrySend(cfg->revID));
  }
  base::Channel<int64_t> revs = base::Channel<int64_t>::New(16);
};

// A configuration the agent accepted before the cluster agent registered is handed over at
// registration.
TEST_F(AgentGroupSimTest, RegistrationHandsOverTheCurrentConfiguration) {
  AgentConfig cfg = ClusterConfig();
  cfg.BucketName = "b";
  auto agent = createAgent(cfg);
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_FALSE(AwaitReady(**agent, {MemdService}));
  AgentInternal in = (*agent)->Internal();
  // Shows that the agent holds a configuration before the cluster agent even exists, which is the
  // situation under test.
  ASSERT_GE(in.ConfigManager()->CurrentRev().revID, 0);

  auto cluster = createClusterAgent(clusterAgentConfig::From(cfg));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  // Added as a watcher before the registration, so that a configuration handed over during it is
  // not missed.
  groupRecorder rec;
  (*cluster)->AddConfigWatcher(&rec);
  (*cluster)->RegisterWith(*in.ConfigManager(), *in.KVDialer());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto got = rec.revs.Receive(ctx);
  cancel();
  // The outer check covers the receive itself, the inner one whether it brought a value; both must
  // pass before the revision is read.
  ASSERT_TRUE(got && *got);
  EXPECT_GE(**got, 0);
  (*cluster)->UnregisterWith(*in.ConfigManager(), *in.KVDialer());
  (*cluster)->RemoveConfigWatcher(&rec);
  // Closed only after the cluster agent has unregistered from this agent's configuration manager
  // and dialer.
  EXPECT_FALSE((*agent)->Close());
}

}  // namespace
}  // namespace quillon
