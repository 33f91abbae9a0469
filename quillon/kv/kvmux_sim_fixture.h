// Test fixture: a key-value multiplexer over the real dialer against a three-node simulated
// cluster, fed configurations as the configuration manager feeds them, with a connection of the
// test's own for fetching configurations and helpers that read the simulator's record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/retry.h"
#include "quillon/kv/errmap.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/kv/kvmux.h"
#include "quillon/kv/memdclient_dialer.h"
#include "quillon/kv/memdclient_test_util.h"
#include "quillon/topology/config.h"
#include "quillon/topology/route_config.h"

namespace quillon::testutil {

// No credentials: the simulator authenticates nobody unless told to.
class noAuth final : public AuthProvider {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"", ""}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

// Applies each configuration newer than the last applied one to the multiplexer and then to
// `then` (the watcher an agent registers after it), as the configuration manager does; the dials'
// bootstrap configurations come here too. Registrations are ignored.
class applyingManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher*) override {}
  void RemoveConfigWatcher(routeConfigWatcher*) override {}
  bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) override {
    auto route = BuildRouteConfig(cfg, false, "default", false, std::nullopt);
    if (!route->IsValid()) return false;
    {
      std::lock_guard l(mu);
      if (last && !route->IsNewerThan(*last)) return false;
      last = route;
    }
    if (kvMux* m = mux.load()) m->OnNewRouteConfig(route);
    if (routeConfigWatcher* w = then.load()) w->OnNewRouteConfig(route);
    return true;
  }
  std::atomic<kvMux*> mux{nullptr};
  std::atomic<routeConfigWatcher*> then{nullptr};
  std::mutex mu;  // guards last
  std::shared_ptr<const routeConfig> last;
};

// One completion per request, awaited without polling.
class completions {
 public:
  memdQRequestCallback Callback() {
    return [this](const memdQResponse*, memdQRequest& req, const base::Error& err) {
      std::lock_guard l(mu_);
      got_[&req].push_back(err);
      cv_.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      std::size_t total = 0;
      for (const auto& [_, errs] : got_) total += errs.size();
      return total >= n;
    });
  }
  std::vector<base::Error> Of(const memdQRequest& req) {
    std::lock_guard l(mu_);
    auto it = got_.find(&req);
    return it == got_.end() ? std::vector<base::Error>{} : it->second;
  }

 private:
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::map<const memdQRequest*, std::vector<base::Error>> got_;
};

class kvMuxSimFixture : public kvSimSuite<3> {
 protected:
  static constexpr const char* kBucket = "default";
  static constexpr int kNodes = 3;

  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", kBucket}});
    Post("/_sim/kv/set", {{"not_my_vbucket", "config"}});
  }
  void TearDown() override {
    mgr_.then = nullptr;
    if (mux_) {
      EXPECT_FALSE(mux_->Close());
      mgr_.mux = nullptr;
      mux_.reset();
    }
    if (probe_) {
      EXPECT_FALSE(probe_->Close());
    }
  }

  // A multiplexer over the real dialer; no configuration yet. hello's other features are asked
  // for as given.
  void Start(bool collections = false, helloProps hello = {}) {
    bootstrapProps bprops;
    bprops.Bucket = kBucket;
    bprops.ErrMapManager = &errMap_;
    bprops.HelloProps = hello;
    bprops.HelloProps.CollectionsEnabled = collections;
    dialer_ = newMemdClientDialerComponent(
        {.KVConnectTimeout = std::chrono::seconds(7), .ServerWaitTimeout = std::chrono::seconds(5),
         .ClientID = "0123456789abcdef"},
        std::move(bprops), {}, nullptr, nullptr, nullptr, &mgr_);
    kvMux::Components comps;
    comps.cfgMgr = &mgr_;
    comps.errMapMgr = &errMap_;
    comps.dial = kvMuxDialerOf(*dialer_);
    mux_ = std::make_unique<kvMux>(kvMuxProps{.CollectionsEnabled = collections, .QueueSize = 64, .PoolSize = 1},
                                   std::move(comps), kvMux::InitialState(kBucket, nullptr, {}, auth_, 64), nullptr);
    mgr_.mux = mux_.get();
    // What the agent applies first: the seed node, revision -1, until a real configuration.
    auto seed = std::make_shared<routeConfig>();
    seed->revID = -1;
    seed->kvServerList.NonSSLEndpoints = {{.Address = "127.0.0.1:" + std::to_string(KvPort(0)), .IsSeedNode = true}};
    mux_->OnNewRouteConfig(seed);
  }

  // A connection of the test's own to node 0, whose bootstrap hands the first configuration on.
  void Bootstrap() {
    auto client = dialer_->SlowDialMemdClient(
        base::Context::Background(), {.Address = "127.0.0.1:" + std::to_string(KvPort(0))}, nullptr,
        [this]() -> base::Result<std::shared_ptr<AuthProvider>> { return auth_; }, {},
        [](const memdQResponse*, memdQRequest&, const base::Error& err) { return std::pair{false, err}; }, nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    probe_ = *client;
  }

  // Fetches the current configuration on the test's connection and hands it on.
  void Refresh() {
    auto got = base::Channel<std::string>::New(1);
    auto req = NewReq(memd::CmdGetClusterConfig, {}, {},
                      [got](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
                        std::string value = err || !resp ? std::string() : std::string(resp->packet->value.view());
                        EXPECT_FALSE(got.TrySend(std::move(value)));
                      });
    ASSERT_FALSE(probe_->SendRequest(req));
    auto value = got.Receive(base::Context::Background());
    ASSERT_TRUE(value && *value && !(*value)->empty());
    auto cfg = parseConfig(**value, "127.0.0.1");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    mgr_.onNewConfig(*cfg);
  }

  std::shared_ptr<memdQRequest> Dispatch(memd::CmdCode cmd, const std::string& key,
                                         std::shared_ptr<const RetryStrategy> strategy = nullptr) {
    auto req = NewReq(cmd, key, cmd == memd::CmdSet ? "v" : "", calls_.Callback());
    req->RetryStrategy = std::move(strategy);
    auto op = mux_->DispatchDirect(req);
    EXPECT_TRUE(op) << op.error().Message();
    keep_.push_back(req);
    return req;
  }

  // A key whose vBucket's active copy is on node (by the simulator's map).
  std::string KeyOn(int node, int skip = 0) {
    const nlohmann::json vbmap = sim_->Control("GET", "/_sim/kv/map")["vbmaps"][kBucket];
    for (int i = 0;; ++i) {
      const std::string key = "key-" + std::to_string(i);
      auto vb = mux_->KeyToVbucket(key);
      if (vb && vbmap[*vb][0] == node && skip-- == 0) return key;
    }
  }

  // The multiplexer's connections (the test's own left out): id -> {node, open}.
  // Those of a record still open. A loaded machine can time out a pipeline's first bootstrap,
  // whose connection is then closed and dialled again: a test's starting set is the open ones.
  static std::map<int, std::pair<int, bool>> OpenOnes(const std::map<int, std::pair<int, bool>>& all) {
    std::map<int, std::pair<int, bool>> out;
    for (const auto& [id, c] : all)
      if (c.second) out[id] = c;
    return out;
  }
  std::map<int, std::pair<int, bool>> Connections() const {
    std::map<int, std::pair<int, bool>> out;
    const std::string own = probe_ ? probe_->LocalAddress() : "";
    for (const nlohmann::json& c : sim_->Control("GET", "/_sim/kv/record"))
      if (c["peer"] != own) out[c["id"].get<int>()] = {c["node"].get<int>(), c["open"].get<bool>()};
    return out;
  }
  // The requests of one opcode each node read, in arrival order.
  static std::vector<std::vector<nlohmann::json>> Requests(int opcode) {
    std::vector<std::vector<nlohmann::json>> out;
    for (const nlohmann::json& node : sim_->Control("GET", "/_sim/kv/requests")) {
      out.emplace_back();
      for (const nlohmann::json& r : node)
        if (r["opcode"] == opcode) out.back().push_back(r);
    }
    return out;
  }
  // One GET completed on every node, so that each pipeline has its connection.
  void TouchEveryNode() {
    for (int n = 0; n < kNodes; ++n) Dispatch(memd::CmdGet, KeyOn(n));
    ASSERT_TRUE(calls_.WaitFor(keep_.size()));
  }

  std::shared_ptr<AuthProvider> auth_ = std::make_shared<noAuth>();
  errMapComponent errMap_{kBucket};
  applyingManager mgr_;
  std::unique_ptr<memdClientDialerComponent> dialer_;
  std::unique_ptr<kvMux> mux_;
  std::shared_ptr<memdClient> probe_;
  completions calls_;
  std::vector<std::shared_ptr<memdQRequest>> keep_;
};

}  // namespace quillon::testutil
