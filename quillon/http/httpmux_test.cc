/*
 * Exercises the mux without a network: Config and SeedConfig make route configurations with known
 * addresses, and the tests feed them straight into OnNewRouteConfig and UpdateTLS, then compare
 * the getters' lists, order included. The first tests cover list building, the life cycle, the
 * swap rules and security changes on one thread. The later ones force a lost swap through a logger
 * hook, race two writers, and check each way WaitForFirstConfig can end.
 */
#include "quillon/http/httpmux.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {
namespace {

routeEndpoint Ep(std::string address, bool seed = false) { return routeEndpoint{.Address = std::move(address), .IsSeedNode = seed}; }

std::vector<std::string> Addresses(const std::vector<routeEndpoint>& eps) {
  std::vector<std::string> out;
  for (const routeEndpoint& ep : eps) out.push_back(ep.Address);
  return out;
}

// Three nodes; node a is the seed. The seed runs no search service.
std::shared_ptr<const routeConfig> Config(int64_t rev, std::string bucket = "default") {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = rev;
  cfg->name = std::move(bucket);
  cfg->uuid = "uuid-1";
  cfg->prod = "prod-1";
  auto service = [](int plain, int tls, bool onSeed) {
    routeEndpoints eps;
    for (const char* host : {"a", "b", "c"}) {
      const bool seed = std::string(host) == "a";
      if (seed && !onSeed) continue;
      eps.SSLEndpoints.push_back(Ep(fmt::format("https://{}:{}", host, tls), seed));
      eps.NonSSLEndpoints.push_back(Ep(fmt::format("http://{}:{}", host, plain), seed));
    }
    return eps;
  };
  cfg->capiEpList = service(8092, 18092, true);
  cfg->mgmtEpList = service(8091, 18091, true);
  cfg->qervaEpList = service(8093, 18093, true);
  cfg->ftsEpList = service(8094, 18094, false);
  cfg->wrenqEpList = service(8095, 18095, true);
  cfg->eventingEpList = service(8096, 18096, true);
  cfg->gsiEpList = service(9102, 19102, true);
  cfg->backupEpList = service(8097, 18097, true);
  return cfg;
}

// The seed configuration an agent applies at construction.
std::shared_ptr<const routeConfig> SeedConfig() {
  auto cfg = std::make_shared<routeConfig>();
  // The same value a fresh state has, so publishing this configuration does not count as the first
  // one for WaitForFirstConfig.
  cfg->revID = -1;
  // Two endpoints are flagged as seed in each list, which lets BuildEndpoints check that only the
  // first plain one is taken.
  cfg->mgmtEpList.NonSSLEndpoints = {Ep("http://seed1:8091", true), Ep("http://seed2:8091", true)};
  cfg->mgmtEpList.SSLEndpoints = {Ep("https://seed1:18091", true), Ep("https://seed2:18091", true)};
  return cfg;
}

// Only records who is registered and never calls a watcher; the tests deliver configurations
// themselves. Removing a watcher that is not in the list does nothing.
class FakeConfigManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(routeConfigWatcher* w) override { std::erase(watchers, w); }
  std::vector<routeConfigWatcher*> watchers;
};

// Serves as a distinct pointer to compare with Auth(); the mux stores and hands out the provider
// without calling it.
class NoAuth final : public AuthProvider {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override { return std::vector<UserPassPair>{}; }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

// For the lists only non-null against null matters, since buildEndpoints is given just that
// comparison.
std::shared_ptr<const dynTLSConfig> TLS() { return std::make_shared<const dynTLSConfig>(createTLSConfig(nullptr, {}, {})); }

TEST(BuildEndpoints, ListsByTLSSetting) {
  auto cfg = Config(1);
  struct Case {
    bool useTLS, noSeedNodeTLS;
    std::vector<std::string> mgmt, fts;
  };
  for (const Case& c : {
           // The first two rows expect equal lists: noSeedNodeTLS has no effect while useTLS is
           // false.
           Case{false, false, {"http://a:8091", "http://b:8091", "http://c:8091"}, {"http://b:8094", "http://c:8094"}},
           Case{false, true, {"http://a:8091", "http://b:8091", "http://c:8091"}, {"http://b:8094", "http://c:8094"}},
           Case{true, false, {"https://a:18091", "https://b:18091", "https://c:18091"}, {"https://b:18094", "https://c:18094"}},
           // The seed node over plain HTTP after the other nodes over TLS; a service the seed
           // does not run has TLS endpoints only.
           Case{true, true, {"https://b:18091", "https://c:18091", "http://a:8091"}, {"https://b:18094", "https://c:18094"}},
       }) {
    httpClientMuxEndpoints eps = buildEndpoints(cfg.get(), c.useTLS, c.noSeedNodeTLS);
    EXPECT_EQ(Addresses(eps.mgmtEpList), c.mgmt) << c.useTLS << c.noSeedNodeTLS;
    EXPECT_EQ(Addresses(eps.ftsEpList), c.fts) << c.useTLS << c.noSeedNodeTLS;
    // Backup runs on all three nodes, so the size is 3 in every row; in the last one it is two TLS
    // endpoints plus the plain seed.
    EXPECT_EQ(eps.backupEpList.size(), 3u);
  }
  // At most one plain seed endpoint, even when a list holds more.
  httpClientMuxEndpoints seeds = buildEndpoints(SeedConfig().get(), true, true);
  // Both nodes are seeds, so the TLS pass adds nothing and the plain pass stops after seed1.
  EXPECT_EQ(Addresses(seeds.mgmtEpList), std::vector<std::string>{"http://seed1:8091"});
  EXPECT_TRUE(buildEndpoints(nullptr, true, false).mgmtEpList.empty());
}

TEST(HTTPMux, LifecycleAndGetters) {
  FakeConfigManager mgr;
  auto auth = std::make_shared<NoAuth>();
  httpMux mux(httpMux::InitialState(nullptr, auth), CircuitBreakerConfig{.enabled = true}, &mgr, false);
  ASSERT_EQ(mgr.watchers, std::vector<routeConfigWatcher*>{&mux});

  // Before the first configuration: revision -1 and the seeds.
  mux.OnNewRouteConfig(SeedConfig());
  // A configuration with revision -1 is published like any other, so its endpoints are served
  // while the revision still says that none came from the cluster.
  EXPECT_EQ(mux.ConfigRev().value(), -1);
  EXPECT_EQ(Addresses(mux.MgmtEps()), (std::vector<std::string>{"http://seed1:8091", "http://seed2:8091"}));
  EXPECT_TRUE(mux.QervaEps().empty());

  mux.OnNewRouteConfig(Config(7, "my bucket"));
  EXPECT_EQ(mux.ConfigRev().value(), 7);
  std::shared_ptr<const httpClientMux> state = mux.Get();
  EXPECT_EQ(state->bucket, "my bucket");
  EXPECT_EQ(state->prod, "prod-1");
  EXPECT_EQ(state->uuid, "uuid-1");
  EXPECT_TRUE(state->breakerCfg.enabled);
  EXPECT_EQ(mux.Auth(), auth);
  // The bucket is escaped as one path segment.
  EXPECT_EQ(Addresses(mux.CapiEps()),
            (std::vector<std::string>{"http://a:8092/my%20bucket", "http://b:8092/my%20bucket", "http://c:8092/my%20bucket"}));
  // CapiEps appends the bucket to its own copy; had it changed the shared list, a second call
  // would add the suffix twice.
  EXPECT_EQ(state->eps.capiEpList[0].Address, "http://a:8092") << "the state's own list is left alone";
  mux.OnNewRouteConfig(Config(8, "a/b"));
  // An unescaped slash would split the bucket name into two path segments.
  EXPECT_EQ(mux.CapiEps()[0].Address, "http://a:8092/a%2Fb");
  // FtsEps is left out here because the seed does not run that service; its two endpoints are
  // checked below.
  for (auto getter : {&httpMux::MgmtEps, &httpMux::QervaEps, &httpMux::WrenqEps, &httpMux::EventingEps, &httpMux::GSIEps,
                      &httpMux::BackupEps})
    EXPECT_EQ((mux.*getter)().size(), 3u);
  EXPECT_EQ(Addresses(mux.FtsEps()), (std::vector<std::string>{"http://b:8094", "http://c:8094"}));

  // After Close: no state, no watcher, and later configurations and TLS updates are ignored.
  EXPECT_FALSE(mux.Close());
  EXPECT_TRUE(mgr.watchers.empty());
  base::Result<int64_t> rev = mux.ConfigRev();
  ASSERT_FALSE(rev);
  EXPECT_TRUE(base::Is(rev.error(), ErrShutdown));
  EXPECT_EQ(mux.Auth(), nullptr);
  mux.OnNewRouteConfig(Config(9));
  mux.UpdateTLS(TLS(), auth);
  EXPECT_EQ(mux.Get(), nullptr);
  for (auto getter : {&httpMux::CapiEps, &httpMux::MgmtEps, &httpMux::QervaEps, &httpMux::FtsEps, &httpMux::WrenqEps,
                      &httpMux::EventingEps, &httpMux::GSIEps, &httpMux::BackupEps})
    EXPECT_TRUE((mux.*getter)().empty());
  // By now cfgMgr is null, so nothing is unregistered again, and Clear swaps null for null.
  EXPECT_FALSE(mux.Close()) << "a second Close";
}

TEST(HTTPMux, UpdateAndClear) {
  httpMux mux(httpMux::InitialState(nullptr, nullptr), {}, nullptr, false);
  std::shared_ptr<const httpClientMux> first = mux.Get();
  auto next = std::make_shared<httpClientMux>();
  EXPECT_FALSE(mux.Update(first, nullptr));
  EXPECT_TRUE(mux.Update(first, next));
  // The state is next by now, so first no longer matches and the swap is refused.
  EXPECT_FALSE(mux.Update(first, std::make_shared<httpClientMux>())) << "a stale expected state";
  EXPECT_EQ(mux.Get(), next);
  EXPECT_EQ(mux.Clear(), next);
  EXPECT_EQ(mux.Get(), nullptr);
}

TEST(HTTPMux, UpdateTLSRebuildsTheListsOfTheSameConfiguration) {
  auto auth = std::make_shared<NoAuth>();
  httpMux mux(httpMux::InitialState(TLS(), nullptr), {}, nullptr, true);
  mux.OnNewRouteConfig(Config(4));
  // With noSeedNodeTLS set, seed a moves from the front of the list to the end and uses its plain
  // port.
  EXPECT_EQ(Addresses(mux.MgmtEps()), (std::vector<std::string>{"https://b:18091", "https://c:18091", "http://a:8091"}));

  mux.UpdateTLS(nullptr, auth);
  // The revision stays 4 because UpdateTLS copies the old state and rebuilds the lists from its
  // srcConfig.
  EXPECT_EQ(mux.ConfigRev().value(), 4);
  EXPECT_EQ(Addresses(mux.MgmtEps()), (std::vector<std::string>{"http://a:8091", "http://b:8091", "http://c:8091"}));
  EXPECT_EQ(mux.Get()->tlsConfig, nullptr);
  EXPECT_EQ(mux.Auth(), auth);

  // Later configurations keep the new security settings.
  mux.OnNewRouteConfig(Config(5));
  EXPECT_EQ(mux.ConfigRev().value(), 5);
  // The initial state had TLS; a plain address here shows that the new configuration took its
  // setting from the state UpdateTLS left.
  EXPECT_EQ(mux.MgmtEps()[0].Address, "http://a:8091");
  mux.UpdateTLS(TLS(), auth);
  EXPECT_EQ(mux.MgmtEps()[0].Address, "https://b:18091");
}

// Runs a hook when the mux logs that it is applying a configuration: another writer that gets in
// between the mux's load and its compare-and-swap.
class HookLogger final : public Logger {
 public:
  explicit HookLogger(std::function<void()> hook) : hook_(std::move(hook)) {}
  base::Error Log(LogLevel, int, fmt::string_view format, fmt::format_args) override {
    std::string_view f(format.data(), format.size());
    // Matches the unformatted text, so the wording in the mux and here must change together. The
    // exchange empties hook_ before the call, so the hook runs at most once, even if it logs
    // itself.
    if (f.find("applying endpoints") != std::string_view::npos && hook_) std::exchange(hook_, nullptr)();
    if (f == "Failed to update HTTP muxer") ++lost;
    return {};
  }
  std::function<void()> hook_;
  int lost = 0;
};

TEST(HTTPMux, ConfigurationThatLosesTheSwapIsDropped) {
  httpMux mux(httpMux::InitialState(nullptr, nullptr), {}, nullptr, false);
  mux.OnNewRouteConfig(Config(1));
  auto auth = std::make_shared<NoAuth>();
  // Runs in the middle of the second OnNewRouteConfig: UpdateTLS loads the revision 1 state and
  // publishes a copy with auth, so the outer call's old is stale when it tries to swap.
  auto logger = std::make_shared<HookLogger>([&] { mux.UpdateTLS(nullptr, auth); });
  SetLogger(logger);
  mux.OnNewRouteConfig(Config(2));
  // The hook refers to local variables of this test, so the logger is taken out before they go.
  SetLogger(nullptr);
  EXPECT_EQ(logger->lost, 1);
  EXPECT_EQ(mux.ConfigRev().value(), 1) << "the configuration was dropped";
  EXPECT_EQ(mux.Auth(), auth) << "the writer that got in first stays";
}

TEST(HTTPMux, ConcurrentTLSUpdateLandsOnTheNewestConfiguration) {
  httpMux mux(httpMux::InitialState(TLS(), nullptr), {}, nullptr, false);
  // Gives every later state a srcConfig, which the checks at the end dereference.
  mux.OnNewRouteConfig(Config(0));
  std::atomic<bool> stop{false};
  std::thread configs([&] {
    // Some of these configurations may lose the swap and be dropped, so the test does not expect a
    // particular final revision.
    for (int64_t rev = 1; !stop.load(); ++rev) mux.OnNewRouteConfig(Config(rev));
  });
  // The last index is 199, which is odd and so passes null. Configurations that land later copy
  // that null from the state they replace.
  for (int i = 0; i < 200; ++i) mux.UpdateTLS(i % 2 ? nullptr : TLS(), nullptr);  // the last one: plain
  stop = true;
  configs.join();
  // The last update is in force, with the lists of the configuration it landed on.
  std::shared_ptr<const httpClientMux> state = mux.Get();
  EXPECT_EQ(state->tlsConfig, nullptr);
  // Both values must come from the same configuration; a mix would mean that a TLS update
  // overwrote a newer state with older parts.
  EXPECT_EQ(state->revID, state->srcConfig->revID);
  EXPECT_EQ(Addresses(state->eps.mgmtEpList), Addresses(buildEndpoints(state->srcConfig.get(), false, false).mgmtEpList));
}

TEST(HTTPMux, WaitForFirstConfig) {
  httpMux mux(httpMux::InitialState(nullptr, nullptr), {}, nullptr, false);
  mux.OnNewRouteConfig(SeedConfig());
  {
    // The seed configuration left the revision at -1, so only the deadline can end this wait.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
    base::Error err = mux.WaitForFirstConfig(ctx);
    EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
    cancel();
  }
  // Starts as an error, so the check below passes only if the waiter stored a success.
  base::Error woken = base::Error::New("not woken");
  std::thread waiter([&] { woken = mux.WaitForFirstConfig(base::Context::Background()); });
  // The waiter may start before or after this call: it is either woken by the publication or finds
  // revision 0 at once, and both must succeed.
  mux.OnNewRouteConfig(Config(0));
  waiter.join();
  EXPECT_FALSE(woken) << woken.Message();
  EXPECT_FALSE(mux.WaitForFirstConfig(base::Context::Background()));

  httpMux closing(httpMux::InitialState(nullptr, nullptr), {}, nullptr, false);
  std::thread closed([&] { woken = closing.WaitForFirstConfig(base::Context::Background()); });
  // Close swaps in null and wakes the waiter, which then returns ErrShutdown; a waiter that starts
  // later finds the null state directly.
  EXPECT_FALSE(closing.Close());
  closed.join();
  EXPECT_TRUE(base::Is(woken, ErrShutdown)) << woken.Message();
}

}  // namespace
}  // namespace quillon
