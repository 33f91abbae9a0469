// The agent group and its cluster agent without a cluster: bindings, the newer-than passing of
// configurations, the refusals, security settings and Close.
#include "quillon/agent/agent_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/telemetry/telemetry_test_util.h"

namespace quillon {

struct agentGroupTestPeer {
  static std::size_t bound(AgentGroup& g) {
    std::lock_guard guard(g.agentsLock);
    return g.boundAgents.size();
  }
  // Until the background closes of the global agent have ended.
  static void awaitTasks(AgentGroup& g) { g.tasks.Wait(); }
};

namespace {

using namespace std::chrono_literals;

std::shared_ptr<AuthProvider> auth(const std::string& user) {
  return std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{user, "pw"}});
}

class recorder final : public routeConfigWatcher {
 public:
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override {
    std::lock_guard guard(mu);
    seen.emplace_back(cfg->revEpoch, cfg->revID);
  }
  std::vector<std::pair<int64_t, int64_t>> Seen() {
    std::lock_guard guard(mu);
    return seen;
  }

 private:
  std::mutex mu;  // guards seen
  std::vector<std::pair<int64_t, int64_t>> seen;
};

std::shared_ptr<const routeConfig> config(int64_t epoch, int64_t rev) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revEpoch = epoch;
  cfg->revID = rev;
  return cfg;
}

TEST(ClusterAgentTest, PassesOnOnlyNewerConfigurationsAndSeedsAlways) {
  auto created = createClusterAgent(clusterAgentConfig{});
  ASSERT_TRUE(created) << created.error().Message();
  clusterAgent& c = **created;
  recorder rec;
  c.AddConfigWatcher(&rec);
  struct step {
    int64_t epoch, rev;
    bool passed;
  };
  const std::vector<step> steps = {
      {0, 5, true},    // newer than the start (0, 0)
      {0, 5, false},   // the same pair
      {0, 4, false},   // older
      {1, 2, true},    // a greater epoch with a smaller revision
      {0, -1, true},   // a seed configuration always passes
      {0, -1, true},   // even twice
      {0, 0, true},    // newer than the seed's (0, -1) it recorded
  };
  std::vector<std::pair<int64_t, int64_t>> want;
  for (const step& s : steps) {
    c.OnNewRouteConfig(config(s.epoch, s.rev));
    if (s.passed) want.emplace_back(s.epoch, s.rev);
  }
  EXPECT_EQ(rec.Seen(), want);
  c.RemoveConfigWatcher(&rec);
  c.RemoveConfigWatcher(&rec);  // not in the list: nothing changes
  c.OnNewRouteConfig(config(2, 0));
  EXPECT_EQ(rec.Seen(), want);
}

TEST(ClusterAgentTest, TelemetryOnlyWithoutTheSeedNodeModeAndSecurityReachesTheMux) {
  for (bool noTLSSeedNode : {false, true}) {
    clusterAgentConfig cfg;
    cfg.SecurityConfig.NoTLSSeedNode = noTLSSeedNode;
    auto created = createClusterAgent(cfg);
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ((*created)->HasTelemetry(), !noTLSSeedNode);
    EXPECT_FALSE((*created)->ReconfigureSecurity({.Auth = auth("bob")}));
    const base::Error refused = (*created)->ReconfigureSecurity({.UseTLS = true});
    EXPECT_TRUE(base::Is(refused, errInvalidArgument));
    EXPECT_NE(refused.Message().find("must provide TLSRootCAProvider when UseTLS is true"), std::string::npos);
    // The lock was released on the way out.
    EXPECT_FALSE((*created)->ReconfigureSecurity({}));
  }
}

TEST(ClusterAgentTest, WaitUntilReadyAndPingRefuseKeyValueAndViewsAndDefaultsWithoutForcing) {
  auto created = createClusterAgent(clusterAgentConfig{});
  ASSERT_TRUE(created) << created.error().Message();
  clusterAgent& c = **created;
  struct refusal {
    std::vector<ServiceType> services;
    std::string text;
  };
  const std::vector<refusal> refusals = {
      {{CapiService, MemdService}, "capi service is not valid for use with clusterAgent"},
      {{QervaService, MemdService, CapiService}, "memd service is not valid for use with clusterAgent"},
  };
  for (const refusal& r : refusals) {
    bool called = false;
    auto op = c.WaitUntilReady(std::chrono::steady_clock::now() + 10s, {.ServiceTypes = r.services},
                               [&](const WaitUntilReadyResult*, const base::Error&) { called = true; });
    auto ping = c.Ping({.ServiceTypes = r.services}, [&](const PingResult&, const base::Error&) { called = true; });
    for (const auto& got : {op, ping}) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), errInvalidArgument));
      EXPECT_NE(got.error().Message().find(r.text), std::string::npos) << got.error().Message();
    }
    EXPECT_FALSE(called);
  }

  // No service types: once a configuration came, none of the four has an endpoint, and without
  // forcing that counts as ready.
  c.OnNewRouteConfig(config(0, 1));
  std::promise<base::Error> defaults;
  auto op = c.WaitUntilReady(std::chrono::steady_clock::now() + 10s, {},
                             [&](const WaitUntilReadyResult*, const base::Error& err) { defaults.set_value(err); });
  ASSERT_TRUE(op) << op.error().Message();
  const base::Error err = defaults.get_future().get();
  EXPECT_FALSE(err) << err.Message();

  // Named, the same service is waited for until the deadline.
  std::promise<base::Error> named;
  op = c.WaitUntilReady(std::chrono::steady_clock::now() + 200ms, {.ServiceTypes = {QervaService}},
                        [&](const WaitUntilReadyResult*, const base::Error& e) { named.set_value(e); });
  ASSERT_TRUE(op) << op.error().Message();
  EXPECT_TRUE(named.get_future().get());
  EXPECT_TRUE(c.ClusterLabels().ClusterUUID.empty());

  // The ping's defaults leave out the four services without endpoints; one named gets its entry.
  auto ping = [&](std::vector<ServiceType> services) {
    std::promise<PingResult> done;
    auto pop = c.Ping({.ServiceTypes = std::move(services)},
                      [&](const PingResult& res, const base::Error&) { done.set_value(res); });
    EXPECT_TRUE(pop) << pop.error().Message();
    return done.get_future().get();
  };
  const PingResult all = ping({});
  EXPECT_EQ(all.ConfigRev, 1);
  EXPECT_TRUE(all.Services.empty());
  const PingResult query = ping({QervaService});
  ASSERT_EQ(query.Services.size(), 1u);
  ASSERT_EQ(query.Services.at(QervaService).size(), 1u);
  const EndpointPingResult& entry = query.Services.at(QervaService)[0];
  EXPECT_TRUE(base::Is(entry.Error, errServiceNotAvailable)) << entry.Error.Message();
  EXPECT_EQ(entry.State, 0);
}

std::shared_ptr<const routeConfig> withSearch(int64_t rev, std::vector<std::string> caps) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = rev;
  cfg->clusterCapabilitiesVer = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{1});
  cfg->clusterCapabilities = std::make_shared<const std::map<std::string, std::vector<std::string>>>(
      std::map<std::string, std::vector<std::string>>{{"search", std::move(caps)}});
  return cfg;
}

// The search component sees what the cluster agent passes on, and nothing it holds back.
TEST(ClusterAgentTest, SearchFollowsTheConfigurationsPassedOn) {
  auto created = createClusterAgent(clusterAgentConfig{});
  ASSERT_TRUE(created) << created.error().Message();
  clusterAgent& c = **created;
  EXPECT_EQ(c.SearchCapabilityStatus(SearchCapabilityVectorSearch), CapabilityStatusUnknown);
  EXPECT_EQ(c.SearchCapabilityStatus(SearchCapabilityScopedIndexes), CapabilityStatusUnknown);

  c.OnNewRouteConfig(withSearch(3, {"vectorSearch"}));
  c.OnNewRouteConfig(withSearch(2, {"vectorSearch", "scopedSearchIndex"}));  // older: held back
  EXPECT_EQ(c.SearchCapabilityStatus(SearchCapabilityVectorSearch), CapabilityStatusSupported);
  EXPECT_EQ(c.SearchCapabilityStatus(SearchCapabilityScopedIndexes), CapabilityStatusUnsupported);

  bool called = false;
  auto op = c.SearchQuery({.BucketName = "b", .ScopeName = "s", .IndexName = "i", .Payload = "{}"},
                          [&](std::unique_ptr<SearchRowReader>, const base::Error&) { called = true; });
  ASSERT_FALSE(op);
  EXPECT_TRUE(base::Is(op.error(), errFeatureNotAvailable)) << op.error().Message();
  EXPECT_FALSE(called);
}

// The shape of the diagnostics component's report that the merge reads.
struct report {
  std::vector<std::string> MemdConns;
  int64_t ConfigRev = 0;
  ClusterState State = ClusterStateOffline;
};

TEST(AgentGroupTest, DiagnosticsMergesTheReportsThatCameAndOtherwiseTheFirstError) {
  const base::Error first = base::Error::New("first agent");
  const base::Error second = base::Error::New("second agent");
  using R = base::Result<report>;
  const report online{{"a1", "a2"}, 7, ClusterStateOnline};
  const report offline{{"b1"}, -1, ClusterStateOffline};
  const report degraded{{"c1", "c2"}, 3, ClusterStateDegraded};
  const report earlyOnline{{}, -1, ClusterStateOnline};
  struct row {
    std::string name;
    std::vector<R> reports;
    ClusterState state;
    int64_t rev;
    std::vector<std::string> conns;
  };
  const std::vector<row> rows = {
      {"online and offline", {online, offline}, ClusterStateDegraded, 7, {"a1", "a2", "b1"}},
      {"a failure skipped", {std::unexpected(first), online}, ClusterStateOnline, 7, {"a1", "a2"}},
      {"all below 0", {earlyOnline, offline}, ClusterStateDegraded, 0, {"b1"}},
      {"none online", {offline}, ClusterStateOffline, 0, {"b1"}},
      // Agents that each have a connection up are no offline group.
      {"degraded only", {degraded, degraded}, ClusterStateDegraded, 3, {"c1", "c2", "c1", "c2"}},
      {"degraded and offline", {offline, degraded}, ClusterStateDegraded, 3, {"b1", "c1", "c2"}},
  };
  for (const row& r : rows) {
    auto got = mergeDiagnostics(r.reports);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->State, r.state) << r.name;
    EXPECT_EQ(got->ConfigRev, r.rev) << r.name;
    EXPECT_EQ(got->MemdConns, r.conns) << r.name;
  }
  auto failed = mergeDiagnostics(std::vector<R>{std::unexpected(first), std::unexpected(second)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), first);
  auto none = mergeDiagnostics(std::vector<R>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no agents available");
}

TEST(AgentGroupTest, BindingsTheGlobalAgentAndClose) {
  AgentGroupConfig cfg;
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;
  EXPECT_EQ(g.GetAgent(""), nullptr);  // the global agent is bound under "" but never handed out
  EXPECT_EQ(agentGroupTestPeer::bound(g), 1u);
  const ClusterLabels labels = g.Internal().ClusterLabels();
  EXPECT_EQ(labels.ClusterUUID, "");
  EXPECT_EQ(labels.ClusterName, "");

  const base::Error empty = g.OpenBucket("");
  EXPECT_TRUE(base::Is(empty, errInvalidArgument));
  EXPECT_NE(empty.Message().find("bucket name cannot be empty"), std::string::npos) << empty.Message();

  ASSERT_FALSE(g.OpenBucket("a"));
  Agent* a = g.GetAgent("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->BucketName(), "a");
  EXPECT_EQ(agentGroupTestPeer::bound(g), 1u);  // the global agent was unbound at once
  agentGroupTestPeer::awaitTasks(g);            // and its close ended on its own task
  ASSERT_FALSE(g.OpenBucket("a"));
  EXPECT_EQ(g.GetAgent("a"), a);
  ASSERT_FALSE(g.OpenBucket("c"));
  EXPECT_EQ(agentGroupTestPeer::bound(g), 2u);
  EXPECT_EQ(g.GetAgent("nope"), nullptr);

  // Without seeds no agent has a connection: each report is online and empty.
  auto diag = g.Diagnostics({});
  ASSERT_TRUE(diag) << diag.error().Message();
  EXPECT_EQ(diag->State, ClusterStateOnline);
  EXPECT_TRUE(diag->MemdConns.empty());
  EXPECT_EQ(diag->ConfigRev, 0);

  EXPECT_FALSE(g.Close());
  // Closed agents stay bound; a second Close closes nothing twice (an agent would say errShutdown).
  EXPECT_EQ(g.GetAgent("a"), a);
  EXPECT_TRUE(base::Is(a->Close(), errShutdown));
  EXPECT_FALSE(g.Close());
  // Every report now fails; the group says why.
  diag = g.Diagnostics({});
  ASSERT_FALSE(diag);
  EXPECT_TRUE(base::Is(diag.error(), errShutdown)) << diag.error().Message();
}

TEST(AgentGroupTest, AGroupWithABucketNameKeepsItsFirstAgent) {
  AgentGroupConfig cfg;
  cfg.AgentConfig.BucketName = "first";
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;
  Agent* first = g.GetAgent("first");
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(g.OpenBucket("second"));
  EXPECT_EQ(g.GetAgent("first"), first);
  EXPECT_EQ(agentGroupTestPeer::bound(g), 2u);
}

TEST(AgentGroupTest, AFailedReconfigureSecurityKeepsTheCredentialsItStored) {
  AgentGroupConfig cfg;
  cfg.AgentConfig.SecurityConfig.Auth = auth("alice");
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;
  ASSERT_FALSE(g.OpenBucket("a"));

  const auto bob = auth("bob");
  const base::Error err = g.ReconfigureSecurity({.UseTLS = true, .Auth = bob, .AuthMechanisms = {"PLAIN"}});
  EXPECT_TRUE(base::Is(err, errInvalidArgument));
  EXPECT_NE(err.Message().find("must provide TLSRootCAProvider when UseTLS is true"), std::string::npos);
  EXPECT_EQ(cfg.AgentConfig.SecurityConfig.Auth, bob);
  EXPECT_EQ(cfg.AgentConfig.SecurityConfig.AuthMechanisms, std::vector<AuthMechanism>{"PLAIN"});
  EXPECT_FALSE(cfg.AgentConfig.SecurityConfig.UseTLS);

  // Neither lock stayed held: the next calls go through, and a later bucket gets the new credentials.
  ASSERT_FALSE(g.OpenBucket("b"));
  EXPECT_FALSE(g.ReconfigureSecurity({.Auth = auth("carol")}));
  EXPECT_FALSE(g.Reauthenticate({}));
  EXPECT_FALSE(g.Close());
}

// Several OpenBucket calls of one name at once: one agent bound, every caller told success, and
// the agents built in vain closed (the sanitizers see any that leaks or races).
TEST(AgentGroupTest, ConcurrentOpenBucketOfOneNameBindsOneAgent) {
  AgentGroupConfig cfg;
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  std::vector<base::Error> errs(kCallers);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.wait();
      errs[static_cast<std::size_t>(i)] = g.OpenBucket("same");
    });
  }
  go.set_value();
  for (auto& t : callers) t.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(agentGroupTestPeer::bound(g), 1u);
  Agent* bound = g.GetAgent("same");
  ASSERT_NE(bound, nullptr);
  auto seen = bound->HasSeenConfig();
  EXPECT_TRUE(seen) << "the bound agent was closed";
  EXPECT_FALSE(g.Close());
}

// The group's calls into its agents run outside agentsLock: one that took the global agent just
// before the first OpenBucket unbound it must still find it alive while it closes in the background.
TEST(AgentGroupTest, DiagnosticsWhileTheGlobalAgentClosesInTheBackground) {
  AgentGroupConfig cfg;
  auto created = CreateAgentGroup(&cfg);
  ASSERT_TRUE(created) << created.error().Message();
  AgentGroup& g = **created;
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto d = g.Diagnostics({});
      if (d) ++reports;
      (void)g.Reauthenticate({});
    }
  });
  while (reports.load() == 0) std::this_thread::yield();
  ASSERT_FALSE(g.OpenBucket("a"));
  agentGroupTestPeer::awaitTasks(g);
  stop = true;
  reader.join();
  EXPECT_TRUE(g.Diagnostics({}));
  EXPECT_FALSE(g.Close());
}

}  // namespace
}  // namespace quillon
