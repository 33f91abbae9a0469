// WaitUntilReady over the real multiplexer, dialer, HTTP mux and HTTP component against a
// two-node simulated cluster: the first configuration comes from a connection's bootstrap, the
// health paths answer as the test scripts them, and key-value nodes stop and start again.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/kvmux.h"
#include "quillon/kv/kvmux_sim_fixture.h"
#include "quillon/kv/memdclient_dialer.h"
#include "quillon/ops/diagnostics.h"
#include "quillon/topology/config.h"
#include "quillon/topology/route_config.h"
#include "toolshed/testutil/cluster_sim.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolshed::testutil::ClusterSim;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 2;

// Retries connection errors every 5 ms.
class retryingStrategy final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(5ms);
  }
};

// The components of one agent for one bucket, built as the agent builds them.
struct agentParts {
  agentParts(const ClusterSim& sim, int kvPort, const std::string& bucket) : errMap(bucket) {
    bootstrapProps bprops;
    bprops.Bucket = bucket;
    bprops.ErrMapManager = &errMap;
    dialer = newMemdClientDialerComponent(
        {.KVConnectTimeout = 7s, .ServerWaitTimeout = 50ms, .ClientID = "0123456789abcdef"}, std::move(bprops), {},
        nullptr, nullptr, nullptr, &mgr);
    kvMux::Components comps;
    comps.cfgMgr = &mgr;
    comps.errMapMgr = &errMap;
    comps.dial = kvMuxDialerOf(*dialer);
    mux = std::make_unique<kvMux>(kvMuxProps{.CollectionsEnabled = false, .QueueSize = 64, .PoolSize = 1},
                                  std::move(comps), kvMux::InitialState(bucket, nullptr, {}, auth, 64), nullptr);
    routing = std::make_shared<httpMux>(httpMux::InitialState(nullptr, auth), CircuitBreakerConfig{}, nullptr, false);
    http = newHTTPComponent({.UserAgent = "tester"}, httpClientProps{}, routing, nullptr, nullptr);
    disp = dispatcherOf(*mux);
    diag = std::make_unique<diagnosticsComponent>(disp.get(), routing.get(), http.get(), bucket,
                                                  std::make_shared<failFastRetryStrategy>(), nullptr);
    dialer->AddBootstrapFailHandler(diag.get());
    mgr.mux = mux.get();
    mgr.then = routing.get();
    // The seed configuration the agent applies first: revision -1, the seed node only.
    auto seed = std::make_shared<routeConfig>();
    seed->revID = -1;
    seed->kvServerList.NonSSLEndpoints = {{.Address = "127.0.0.1:" + std::to_string(kvPort), .IsSeedNode = true}};
    seed->mgmtEpList.NonSSLEndpoints = {{.Address = sim.Base(0), .IsSeedNode = true}};
    routing->OnNewRouteConfig(seed);
    mux->OnNewRouteConfig(seed);
  }
  ~agentParts() {
    dialer->RemoveBootstrapFailHandler(diag.get());
    diag.reset();
    mgr.mux = nullptr;
    mgr.then = nullptr;
    EXPECT_FALSE(http->Close());
    EXPECT_FALSE(mux->Close());
  }

  // Waits for the services and returns the callback's error.
  base::Error Wait(std::vector<ServiceType> services, ClusterState desired, base::Duration within,
                   std::shared_ptr<const RetryStrategy> strategy = nullptr) {
    auto done = std::make_shared<std::promise<base::Error>>();
    WaitUntilReadyOptions opts;
    opts.DesiredState = desired;
    opts.ServiceTypes = std::move(services);
    opts.RetryStrategy = std::move(strategy);
    auto op = diag->WaitUntilReady(Clock::now() + within, true, std::move(opts),
                                   [done](const WaitUntilReadyResult*, const base::Error& err) { done->set_value(err); });
    EXPECT_TRUE(op.has_value());
    auto f = done->get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  std::shared_ptr<AuthProvider> auth = std::make_shared<testutil::noAuth>();
  errMapComponent errMap;
  testutil::applyingManager mgr;
  std::unique_ptr<memdClientDialerComponent> dialer;
  std::unique_ptr<kvMux> mux;
  std::unique_ptr<dispatcher> disp;
  std::shared_ptr<httpMux> routing;
  std::unique_ptr<httpComponent> http;
  std::unique_ptr<diagnosticsComponent> diag;
};

class WaitUntilReadySimTest : public testutil::kvSimSuite<kNodes> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", "default"}});
  }
};

// Every service of both nodes answers; the views check asks "/" below the bucket's path.
TEST_F(WaitUntilReadySimTest, EveryServiceOnlineFromTheSeedOn) {
  agentParts a(*sim_, KvPort(0), "default");
  const base::Error err = a.Wait({MemdService, MgmtService, CapiService, QervaService, FtsService, WrenqService},
                                 ClusterStateOnline, 20 * base::kSecond);
  ASSERT_FALSE(err) << err.Message();
  const json hits = sim_->Control("GET", "/_sim/health/hits");
  for (const char* service : {"mgmt", "views", "query", "search", "analytics"}) {
    ASSERT_TRUE(hits.contains(service)) << hits.dump();
    for (std::size_t n = 0; n < kNodes; ++n) EXPECT_GE(hits[service][n].get<int>(), 1) << service << " node " << n;
  }
}

// One node's query service fails: online waits until the deadline, degraded is met.
TEST_F(WaitUntilReadySimTest, AFailingHealthPathHoldsOnlineBackButNotDegraded) {
  Post("/_sim/health/set", {{"node", 1}, {"service", "query"}, {"status", 503}, {"body", "warming up"}});
  agentParts a(*sim_, KvPort(0), "default");
  const base::Error err = a.Wait({QervaService}, ClusterStateOnline, 300 * base::kMillisecond);
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
  const base::Error degraded = a.Wait({QervaService}, ClusterStateDegraded, 20 * base::kSecond);
  EXPECT_FALSE(degraded) << degraded.Message();
}

// A stopped node: online fails fast with its connection error, degraded is met, and a retrying
// strategy waits until the node is back.
TEST_F(WaitUntilReadySimTest, AStoppedNodeFailsOnlineFastUntilItComesBack) {
  agentParts a(*sim_, KvPort(0), "default");
  ASSERT_FALSE(a.Wait({MemdService}, ClusterStateOnline, 20 * base::kSecond));
  Post("/_sim/kv/stop", {{"node", 1}});
  // The cut connection is noticed on the client's own time.
  const auto until = Clock::now() + 10s;
  while (a.mux->PipelinesConnected() == kNodes && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_LT(a.mux->PipelinesConnected(), static_cast<uint32_t>(kNodes));
  const base::Error err = a.Wait({MemdService}, ClusterStateOnline, 20 * base::kSecond);
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrTimeout)) << "the fail-fast strategy ends at the connection error: " << err.Message();
  EXPECT_FALSE(a.Wait({MemdService}, ClusterStateDegraded, 20 * base::kSecond));

  auto done = std::async(std::launch::async, [&] {
    return a.Wait({MemdService}, ClusterStateOnline, 20 * base::kSecond, std::make_shared<retryingStrategy>());
  });
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "node 1 is still stopped";
  Post("/_sim/kv/start", {{"node", 1}});
  const base::Error back = done.get();
  EXPECT_FALSE(back) << back.Message();
}

// A bucket the cluster lacks: the bootstrap's error reaches the strategy as a missing bucket; once
// the bucket is created a retrying wait is met.
TEST_F(WaitUntilReadySimTest, AMissingBucketIsOfferedAsBucketNotFound) {
  Post("/_sim/buckets/add", {{"name", "later"}, {"missing", true}});
  agentParts a(*sim_, KvPort(0), "later");
  const base::Error err = a.Wait({MemdService}, ClusterStateDegraded, 20 * base::kSecond);
  EXPECT_TRUE(base::Is(err, ErrBucketNotFound)) << err.Message();

  auto done = std::async(std::launch::async, [&] {
    return a.Wait({MemdService}, ClusterStateDegraded, 20 * base::kSecond, std::make_shared<retryingStrategy>());
  });
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the bucket is still missing";
  Post("/_sim/buckets/set", {{"name", "later"}, {"missing", false}});
  const base::Error ready = done.get();
  EXPECT_FALSE(ready) << ready.Message();
}

}  // namespace
}  // namespace quillon
