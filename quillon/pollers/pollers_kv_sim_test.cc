// The pollers against a two-node simulated cluster. CCCP: the GET_CLUSTER_CONFIG fetch and the
// poller over the real multiplexer, dialer and configuration manager (the known-version extras,
// the answers a node gives to them, a time-out and a cancel of a request the node never answers,
// a pass in which one node refuses the request). HTTP: the streaming and the seed poller over the
// real HTTP component and mux, from the cluster manager's configuration streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/kv/kvmux.h"
#include "quillon/kv/memdclient_dialer.h"
#include "quillon/ops/collections.h"
#include "quillon/pollers/pollers.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "quillon/topology/config.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBucket = "default";
constexpr int kNodes = 2;
constexpr int kGetClusterConfig = 0xb5;

template <class F>
bool eventuallySim(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class PollersKvSimTest : public testutil::kvSimSuite<kNodes> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", kBucket}});
    Post("/_sim/cluster", {{"rev", 10}});
  }
  void TearDown() override {
    if (httpPoller_) {
      httpPoller_->Stop();
      if (httpLoop_.joinable()) httpLoop_.join();
    }
    if (comp_) {
      EXPECT_FALSE(comp_->Close());
    }
    if (poller_) {
      poller_->Stop();
      if (loop_.joinable()) loop_.join();
    }
    if (mux_) {
      EXPECT_FALSE(mux_->Close());
    }
  }

  // A multiplexer over the real dialer, its first configuration from its own bootstrap; returns
  // once there is a connected pipeline per node.
  void Start() {
    bootstrapProps bprops;
    bprops.Bucket = kBucket;
    bprops.ErrMapManager = &errMap_;
    dialer_ =
        newMemdClientDialerComponent({.KVConnectTimeout = 7s, .ServerWaitTimeout = 5s, .ClientID = "0123456789abcdef"},
                                     std::move(bprops), {}, nullptr, nullptr, nullptr, &mgr_);
    kvMux::Components comps;
    comps.cfgMgr = &mgr_;
    comps.errMapMgr = &errMap_;
    comps.dial = kvMuxDialerOf(*dialer_);
    mux_ = std::make_unique<kvMux>(kvMuxProps{.QueueSize = 64, .PoolSize = 1}, std::move(comps),
                                   kvMux::InitialState(kBucket, nullptr, {}, auth_, 64), nullptr);
    disp_ = dispatcherOf(*mux_);
    auto seed = std::make_shared<routeConfig>();
    seed->revID = -1;
    seed->kvServerList.NonSSLEndpoints = {{.Address = Addr(0), .IsSeedNode = true}};
    mux_->OnNewRouteConfig(seed);
    ASSERT_TRUE(eventuallySim([&] {
      auto snap = mux_->PipelineSnapshot();
      if (!snap || snap->NumPipelines() != kNodes) return false;
      // (A taken-over slot reports its connection to its first pipeline's count.)
      for (int i = 0; i < kNodes; ++i) {
        const auto clients = snap->PipelineAt(i)->Clients();
        if (clients.size() != 1 || clients[0]->State() != EndpointStateConnected) return false;
      }
      return true;
    })) << "no connected pipeline per node: " << mux_->NumPipelines() << " pipelines, revision "
         << mgr_.CurrentRev().revID << ", " << sim_->Control("GET", "/_sim/kv/record").dump().substr(0, 3000);
  }

  // The HTTP poller over the real component, its mux seeded with node 0 and following the
  // configuration manager.
  void StartHTTP(ConfigPollerConfig props, std::string bucket = kBucket) {
    StartComponent(0, &mgr_);
    httpPoller_ =
        std::make_unique<httpConfigController>(std::move(bucket), configPollerConfigWithDefaults(props),
                                               configStreamOpenerOf(*comp_), &mgr_, mgmtEndpointSourceOf(*httpMux_));
    httpPoller_->Reset();
    httpLoop_ = std::thread([this] { httpPoller_->DoLoop(); });
  }
  // The HTTP component, over a mux whose seed is that node's management address; the mux follows
  // cfgMgr's configurations unless it is null.
  void StartComponent(int node, configManager* cfgMgr) {
    Post("/_sim/cluster", {{"auth", {"Administrator", "password"}}});
    auto first = std::make_shared<httpClientMux>(*httpMux::InitialState(
        nullptr, std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"Administrator", "password"}})));
    first->eps.mgmtEpList = {{.Address = sim_->Base(static_cast<std::size_t>(node)), .IsSeedNode = true}};
    httpMux_ = std::make_shared<httpMux>(std::move(first), CircuitBreakerConfig{}, cfgMgr, false);
    comp_ = newHTTPComponent({.UserAgent = "pollers-test"}, httpClientProps{}, httpMux_, nullptr, nullptr);
  }
  // The configuration streams open now.
  static json Streams() { return sim_->Control("GET", "/_sim/configstream/streams"); }
  static std::size_t StreamRequests(const std::string& path) { return sim_->Requests(path).size(); }

  static std::string Port(int node) { return std::to_string(KvPort(static_cast<std::size_t>(node))); }
  static std::string Addr(int node) { return "127.0.0.1:" + Port(node); }
  // The pipeline of that node.
  std::shared_ptr<memdPipeline> Pipe(int node) {
    auto snap = mux_->PipelineSnapshot();
    for (int i = 0; i < snap->NumPipelines(); ++i) {
      const std::string& a = snap->PipelineAt(i)->Address();
      if (a.ends_with(":" + Port(node))) return snap->PipelineAt(i);
    }
    ADD_FAILURE() << "no pipeline for node " << node;
    return nullptr;
  }

  // The GET_CLUSTER_CONFIG packets a node read, oldest first.
  static std::vector<json> ConfigRequests(int node) {
    std::vector<json> out;
    for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
      if (c["node"] == node)
        for (const json& p : c["packets"])
          if (p["opcode"] == kGetClusterConfig) out.push_back(p);
    return out;
  }

  std::shared_ptr<AuthProvider> auth_ = std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"", ""}});
  errMapComponent errMap_{kBucket};
  configManagementComponent mgr_{{.NetworkType = "default"}};
  std::unique_ptr<memdClientDialerComponent> dialer_;
  std::unique_ptr<kvMux> mux_;
  std::unique_ptr<dispatcher> disp_;
  std::unique_ptr<cccpConfigController> poller_;
  std::thread loop_;
  std::shared_ptr<httpMux> httpMux_;
  std::unique_ptr<httpComponent> comp_;
  std::unique_ptr<httpConfigController> httpPoller_;
  std::thread httpLoop_;
  base::Error loopErr_;
  std::atomic<bool> ended_{false};
};

TEST_F(PollersKvSimTest, KnownVersionExtrasOnlyAboveRevisionZeroAndWithTheFeature) {
  // Node 1 does not grant the known-version feature.
  json features = json::array();
  for (int f = 1; f <= 0x1f; ++f)
    if (f != 0x02 && f != 0x05 && f != 0x1d) features.push_back(f);
  Post("/_sim/kv/set", {{"node", 1}, {"features", features}});
  Start();
  auto fetcher = newCccpConfigFetcher(5s);
  const memdClientSignal never = memdClientSignal::New();
  struct testCase {
    const char* name;
    int node;
    int64_t rev, epoch;
    std::string extras;  // as the node recorded them
    bool empty;          // the node had nothing newer
  };
  const std::vector<testCase> cases = {
      {"revision 0", 0, 0, 3, "", false},
      {"older revision", 0, 5, 0, "00000000000000000000000000000005", false},
      {"the current revision", 0, 10, 0, "0000000000000000000000000000000a", true},
      {"a later epoch", 0, 2, 1, "00000000000000010000000000000002", true},
      {"without the feature", 1, 10, 0, "", false},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = fetcher->GetClusterConfig(Pipe(c.node), c.rev, c.epoch, never);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->empty(), c.empty);
    if (!got->empty()) {
      auto cfg = parseConfig(*got, "127.0.0.1");
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ((*cfg)->Rev, 10);
    }
    const auto sent = ConfigRequests(c.node);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["extras_hex"], c.extras);
  }
}

TEST_F(PollersKvSimTest, ATimedOutOrCancelledFetchLeavesTheConnectionUsable) {
  Start();
  auto fetcher = newCccpConfigFetcher(50ms);
  const memdClientSignal never = memdClientSignal::New();
  Post("/_sim/kv/fault", {{"opcode", kGetClusterConfig}, {"node", 0}, {"no_reply", true}, {"count", 2}});

  base::Result<std::string> timedOut = fetcher->GetClusterConfig(Pipe(0), 0, 0, never);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), ErrUnambiguousTimeout)) << timedOut.error().Message();

  const std::size_t before = ConfigRequests(0).size();
  const memdClientSignal cancel = memdClientSignal::New();
  std::thread canceller([&] {
    eventuallySim([&] { return ConfigRequests(0).size() > before; });
    cancel.Close();
  });
  base::Result<std::string> cancelled = newCccpConfigFetcher(10s)->GetClusterConfig(Pipe(0), 0, 0, cancel);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), ErrRequestCanceled)) << cancelled.error().Message();

  base::Result<std::string> ok = fetcher->GetClusterConfig(Pipe(0), 0, 0, never);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_FALSE(ok->empty());
}

TEST_F(PollersKvSimTest, APassGoesOnPastANodeThatRefusesTheRequest) {
  Start();
  Post("/_sim/kv/set", {{"node", 0}, {"no_config", true}});
  Post("/_sim/cluster", {{"rev", 11}});
  poller_ =
      std::make_unique<cccpConfigController>(disp_.get(), &mgr_, 1ms, newCccpConfigFetcher(5s),
                                             [](const base::Error& err) { return base::Is(err, ErrMemdKeyNotFound); });
  poller_->Reset();
  loop_ = std::thread([this] {
    loopErr_ = poller_->DoLoop();
    ended_ = true;
  });
  ASSERT_TRUE(eventuallySim([&] { return mgr_.CurrentRev().revID == 11; }));
  // Node 0 is asked in later passes and refuses each time; node 1's answer (nothing newer) ends
  // each of those passes without the loop giving up.
  ASSERT_TRUE(eventuallySim([&] { return ConfigRequests(0).size() >= 3; }));
  EXPECT_FALSE(ended_.load());
  for (const json& p : ConfigRequests(0)) {
    if (p["extras_hex"] == "") continue;  // the bootstrap's
    EXPECT_EQ(p["statuses"], json::array({1}));
  }
  poller_->Stop();
  loop_.join();
  EXPECT_FALSE(loopErr_);
}

TEST_F(PollersKvSimTest, TheHTTPPollerFollowsTheStreamFromTheSeedAndThenTheConfiguredNodes) {
  // The first response must come within the time-out for obtaining it, which a loaded machine can
  // miss: the poller then fails the open (its retry is an hour away) and the run is repeated with
  // a longer time-out.
  base::Duration maxWait = 200ms;
  std::size_t earlierRequests = 0;
  for (;;) {
    StartHTTP({.HTTPRetryDelay = 1h, .HTTPMaxWait = maxWait});
    ASSERT_TRUE(eventuallySim([&] { return mgr_.CurrentRev().revID == 10 || httpPoller_->Error(); }));
    if (mgr_.CurrentRev().revID == 10) break;
    ASSERT_LT(maxWait, 5s) << "no first response in time: " << httpPoller_->Error().Message();
    httpPoller_->Stop();
    httpLoop_.join();
    httpPoller_.reset();  // before the component it opens streams through
    ASSERT_FALSE(comp_->Close());
    ASSERT_TRUE(eventuallySim([&] { return Streams().empty(); }));
    earlierRequests = StreamRequests("/pools/default/bs/default");
    maxWait *= 5;
  }
  // The watchers hear of it after the manager stored it.
  EXPECT_TRUE(eventuallySim([&] { return httpMux_->MgmtEps().size() == static_cast<std::size_t>(kNodes); }))
      << "the mux took the configuration";
  // Past the time-out for obtaining the response, the same stream still brings the next revision.
  std::this_thread::sleep_for(maxWait + 100ms);
  Post("/_sim/cluster", {{"rev", 12}});
  ASSERT_TRUE(eventuallySim([&] { return mgr_.CurrentRev().revID == 12; }));
  EXPECT_EQ(StreamRequests("/pools/default/bs/default"), earlierRequests + 1);
  const json streams = Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["path"], "bs");
  EXPECT_FALSE(httpPoller_->Error());

  httpPoller_->Stop();  // during the stream
  httpLoop_.join();
  EXPECT_TRUE(eventuallySim([&] { return Streams().empty(); }));
}

TEST_F(PollersKvSimTest, AnOlderClusterManagerIsStreamedFromBucketsStreamingWithTheNameAsOneSegment) {
  const std::string bucket = "a b/c";
  Post("/_sim/buckets/add", {{"name", bucket}});
  Post("/_sim/configstream/set", {{"bs", false}});
  StartHTTP({.HTTPRetryDelay = 1h}, bucket);
  ASSERT_TRUE(eventuallySim([&] { return mgr_.CurrentConfig()->name == bucket; }));
  EXPECT_EQ(StreamRequests("/pools/default/bs/a%20b%2Fc"), 1u);
  EXPECT_EQ(StreamRequests("/pools/default/bucketsStreaming/a%20b%2Fc"), 1u);
  const json streams = Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["path"], "bucketsStreaming");
}

TEST_F(PollersKvSimTest, A401IsAnAuthenticationFailureAndEveryNodeIsTriedOncePerIteration) {
  Post("/_sim/configstream/set", {{"unauthorized", true}});
  StartHTTP({.HTTPRetryDelay = 1h});
  ASSERT_TRUE(eventuallySim([&] { return static_cast<bool>(httpPoller_->Error()); }));
  EXPECT_TRUE(base::Is(httpPoller_->Error(), ErrAuthenticationFailure)) << httpPoller_->Error().Message();
  EXPECT_EQ(StreamRequests("/pools/default/bs/default"), 1u) << "the seed once, then the retry delay";
}

TEST_F(PollersKvSimTest, TheRedialReopensTheStreamWithoutWaiting) {
  StartHTTP({.HTTPRedialPeriod = 100ms, .HTTPRetryDelay = 1h});
  ASSERT_TRUE(eventuallySim([&] { return StreamRequests("/pools/default/bs/default") >= 3; }));
  EXPECT_EQ(mgr_.CurrentRev().revID, 10);
}

TEST_F(PollersKvSimTest, TheSeedPollerStreamsFromTheSeedAlone) {
  StartComponent(1, nullptr);
  seedConfigController seed(sim_->Base(1), kBucket, configPollerConfigWithDefaults({}), configStreamOpenerOf(*comp_),
                            &mgr_);
  std::thread run([&] { seed.Run(); });
  const bool got = eventuallySim([&] { return mgr_.CurrentRev().revID == 10; });
  seed.Stop();
  run.join();
  ASSERT_TRUE(got);
  const json streams = sim_->Requests("/pools/default/bs/default");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["port"], sim_->port(1));
  EXPECT_FALSE(seed.PollerError());
}

}  // namespace
}  // namespace quillon
