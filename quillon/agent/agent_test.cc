// The agent without a cluster: its construction errors and defaults, the seed-node rules, Close
// and the accessors around it, the security operations and the SRV refresh over a fake agent.
#include "quillon/agent/agent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/agent/agent_test_util.h"
#include "quillon/core/corvane_root.h"
#include "quillon/core/errors.h"
#include "quillon/pollers/pollers.h"

namespace quillon {

// The components behind an agent, for the checks that only they can answer.
struct agentTestPeer {
  // Dereferences without a null check, so it is only for an agent that createAgent returned.
  static const kvMux& mux(const Agent& a) { return *a.kvMuxer; }
  static bool hasCCCPPoller(const Agent& a) { return a.cccpPoller != nullptr; }
  static bool hasHTTPPoller(const Agent& a) { return a.httpPoller != nullptr; }
  static bool hasSeedPoller(const Agent& a) {
    // A dynamic_cast of a null pointer gives null, so an agent with no controller at all reads as
    // having no seed poller, instead of crashing the check.
    return dynamic_cast<const seedConfigController*>(a.pollerController.get()) != nullptr;
  }
  static bool hasController(const Agent& a) { return a.pollerController != nullptr; }
  static bool hasTelemetry(const Agent& a) { return a.telemetry != nullptr; }
};

namespace {

using namespace std::chrono_literals;
using toolshed::orvelle::connstr::SrvRecord;
using toolshed::orvelle::connstr::SrvResolver;

// The port is dropped from each result. The plain IPv6 address keeps its brackets, while the
// mapped one comes back without them.
TEST(ParseSeedNodeTest, AcceptsOneLoopbackLiteral) {
  const struct {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"127.0.0.1:8091"}, "127.0.0.1"},
      {{"127.9.8.7:8091"}, "127.9.8.7"},
      {{"[::1]:8091"}, "[::1]"},
      {{"[::ffff:127.0.0.1]:8091"}, "::ffff:127.0.0.1"},  // IPv4-mapped: unchanged
  };
  for (const auto& c : cases) {
    auto got = parseSeedNode(c.in);
    ASSERT_TRUE(got) << c.in[0] << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSeedNodeTest, RefusesWithItsThreeErrors) {
  const struct {
    std::vector<std::string> in;
    std::string want;
    bool invalidArgument;
  } cases[] = {
      {{}, "must specify exactly one seed address: invalid argument", true},
      {{"127.0.0.1:8091", "127.0.0.2:8091"}, "must specify exactly one seed address: invalid argument", true},
      {{"127.0.0.1"}, "cannot split host port for seed address: address 127.0.0.1: missing port in address", false},
      {{"localhost:8091"}, "seed address must be loopback: invalid argument", true},
      {{"10.1.2.3:8091"}, "seed address must be loopback: invalid argument", true},
      {{"[::2]:8091"}, "seed address must be loopback: invalid argument", true},
  };
  for (const auto& c : cases) {
    auto got = parseSeedNode(c.in);
    ASSERT_FALSE(got) << c.want;
    // The whole text is compared, so the wording and the order of the wrapped parts are fixed here
    // too.
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(base::Is(got.error(), ErrInvalidArgument), c.invalidArgument) << c.want;
  }
}

// Zero and -3 both count as not set. The fields this test leaves alone show the defaults of an
// untouched configuration.
TEST(AgentSettingsTest, DefaultsForZeroAndNegativeValues) {
  AgentConfig cfg;
  cfg.KVConfig.MaxQueueSize = 0;
  cfg.KVConfig.PoolSize = -3;
  const agentSettings s = resolveAgentSettings(cfg);
  EXPECT_EQ(s.QueueSize, 2048);
  EXPECT_EQ(s.PoolSize, 1);
  EXPECT_EQ(s.KVConnectTimeout, 7s);
  EXPECT_EQ(s.ServerWaitBackoff, 5s);
  EXPECT_EQ(s.HTTPIdleConnTimeout, 1s);
  EXPECT_EQ(s.HTTPConnectTimeout, 30s);
  EXPECT_EQ(s.HTTPRetryDelay, 10s);
  EXPECT_EQ(s.HTTPRedialPeriod, 10s);
  EXPECT_EQ(s.HTTPMaxWait, 5s);
  EXPECT_EQ(s.CccpMaxWait, 3s);
  EXPECT_EQ(s.CccpPollPeriod, 2500ms);
  EXPECT_EQ(s.CompressionMinSize, 32);

  // 2^40 does not fit an int and must stop at its maximum. A plain narrowing would keep the low 32
  // bits, which are all zero here, and so give a queue size of 0.
  cfg.KVConfig.MaxQueueSize = int64_t{1} << 40;
  EXPECT_EQ(resolveAgentSettings(cfg).QueueSize, std::numeric_limits<int>::max());
  cfg.KVConfig.MaxQueueSize = 7;
  cfg.KVConfig.ConnectTimeout = 60s;
  // A positive value in range is taken as it is, even one far below the default of 2048.
  EXPECT_EQ(resolveAgentSettings(cfg).QueueSize, 7);
  EXPECT_EQ(resolveAgentSettings(cfg).KVConnectTimeout, 60s);
}

// Zero, negative and NaN ratios fall back to 0.83, and 1.5 is cut to 1. NaN needs its own row
// because every ordered comparison with it is false, so a test for "zero or less" alone would let
// it through.
TEST(AgentSettingsTest, CompressionRatioIsClamped) {
  const struct {
    double in, want;
  } cases[] = {
      {0, 0.83}, {-1, 0.83}, {std::numeric_limits<double>::quiet_NaN(), 0.83}, {0.5, 0.5}, {1, 1}, {1.5, 1},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.CompressionConfig.MinRatio = c.in;
    // Exact comparison of doubles works here because each value is passed on or replaced by a
    // constant, not computed.
    EXPECT_EQ(resolveAgentSettings(cfg).CompressionMinRatio, c.want) << c.in;
  }
}

// A cluster that refuses connections: nothing ever connects.
AgentConfig unreachableConfig() {
  AgentConfig cfg;
  cfg.BucketName = "b";
  // Two addresses, so that the tests can tell one server per seed from a single shared one.
  cfg.SeedConfig.MemdAddrs = {"127.0.0.1:1", "127.0.0.1:2"};
  return cfg;
}

// The two halves fail at different steps, the seed-node check and the TLS set-up. Both must come
// back as an error from createAgent, with no agent made.
TEST(AgentTest, CreateFailsOnABadSeedNodeOrTLSSetUp) {
  AgentConfig cfg;
  cfg.SecurityConfig.NoTLSSeedNode = true;
  cfg.SeedConfig.HTTPAddrs = {"localhost:8091"};
  cfg.OrphanReporterConfig.Enabled = true;  // made before the seed node is checked, never started
  auto got = createAgent(cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "seed address must be loopback: invalid argument");

  // The default trust needs the hosted service's root when its file is named.
  AgentConfig tls;
  tls.SecurityConfig.UseTLS = true;
  const std::string env(kCorvaneProdCertEnv);
  // The variable belongs to the whole process, so it is set just for this one call and removed
  // before the result is looked at. Left in place, it would reach the tests that run later.
  setenv(env.c_str(), "/nonexistent/ca.pem", 1);
  got = createAgent(tls);
  unsetenv(env.c_str());
  EXPECT_FALSE(got);
}

// Follows one agent through its life: the seed state before any server answers, the first Close,
// and then each accessor and operation once more on the closed agent.
TEST(AgentTest, SeedsFirstAndNothingAfterClose) {
  AgentConfig cfg = unreachableConfig();
  cfg.KVConfig.MaxQueueSize = 0;
  auto agent = createAgent(cfg);
  ASSERT_TRUE(agent) << agent.error().Message();
  Agent& a = **agent;
  EXPECT_EQ(a.ClientID().size(), 16u);
  EXPECT_EQ(a.BucketName(), "b");
  EXPECT_EQ(a.MemdEps(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  auto seen = a.HasSeenConfig();
  ASSERT_TRUE(seen);
  // The outer result says whether the agent could answer, the inner bool what it answered. Here it
  // could, and the answer is no.
  EXPECT_FALSE(*seen);  // the seed configuration has revision -1
  EXPECT_FALSE(a.IsSecure());
  EXPECT_FALSE(a.UsingGCCCP());
  EXPECT_FALSE(a.HasCollectionsSupport());
  EXPECT_EQ(a.Internal().BucketCapabilityStatus(BucketCapabilityDurableWrites), CapabilityStatusUnknown);
  auto snap = a.ConfigSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->RevID(), -1);
  EXPECT_EQ(snap->NumServers(), 2);

  // An Error tests true when it holds one, so EXPECT_FALSE here means that Close succeeded.
  EXPECT_FALSE(a.Close());
  EXPECT_TRUE(a.MemdEps().empty());
  auto after = a.ConfigSnapshot();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrShutdown));
  // This looks at the result itself and not at the bool inside: after Close the accessor fails,
  // whereas before it succeeded with false.
  EXPECT_FALSE(a.HasSeenConfig());
  EXPECT_FALSE(a.IsSecure());
  // Close is not silently repeatable: the second call reports the shutdown.
  EXPECT_EQ(a.Close(), errShutdown);
  // The security operations find no connections to change.
  EXPECT_FALSE(a.ReconfigureSecurity({.NoReconnect = false}));
  // Returns nothing to check; the point is that it comes back on a closed agent.
  a.ForceReconnect();
  EXPECT_FALSE(a.Reauthenticate({}));
  EXPECT_FALSE(a.IsSecure());

  // Operations now get the multiplexer's shut-down answer.
  SetOptions set;
  set.Key = memd::Bytes::Copy("k");
  set.Value = memd::Bytes::Copy("v");
  // The refusal is the return value. The callback must not run as well, or a caller would handle
  // the same failure twice.
  auto op = a.Set(set, [](const StoreResult*, const base::Error&) { ADD_FAILURE() << "called back"; });
  ASSERT_FALSE(op);
  EXPECT_TRUE(base::Is(op.error(), ErrShutdown));
}

// Follows the limit from the configuration to the queues: 0 is resolved to 2048, and each of the
// two pipelines, one for each seed address, must carry that number and not the raw 0.
TEST(AgentTest, PipelineQueuesTakeTheDefaultBound) {
  AgentConfig cfg = unreachableConfig();
  cfg.KVConfig.MaxQueueSize = 0;
  auto agent = createAgent(cfg);
  ASSERT_TRUE(agent);
  const auto st = agentTestPeer::mux(**agent).State();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->NumPipelines(), 2);
  for (const auto& p : st->pipelines) EXPECT_EQ(p->MaxItems(), 2048);
}

// Each row is a mix of bucket name and seeds with the parts it must produce. With neither a bucket
// nor key-value seeds there is nothing to poll and no controller. The HTTP poller appears only in
// the row with a bucket and no seed node. A seed node replaces both ordinary pollers with its own.
TEST(AgentTest, MakesThePollersItsSeedsAndBucketCallFor) {
  const struct {
    const char* name;
    std::string bucket;
    std::vector<std::string> memd, http;
    bool seedNode;
    bool controller, cccp, httpStream, seed;
  } cases[] = {
      {"no bucket, HTTP seeds only", "", {}, {"127.0.0.1:1"}, false, false, false, false, false},
      {"bucket", "b", {"127.0.0.1:1"}, {"127.0.0.1:2"}, false, true, true, true, false},
      {"no bucket, key-value seeds", "", {"127.0.0.1:1"}, {}, false, true, true, false, false},
      {"seed node", "b", {}, {"127.0.0.1:2"}, true, true, false, false, true},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.BucketName = c.bucket;
    cfg.SeedConfig.MemdAddrs = c.memd;
    cfg.SeedConfig.HTTPAddrs = c.http;
    cfg.SecurityConfig.NoTLSSeedNode = c.seedNode;
    auto agent = createAgent(cfg);
    ASSERT_TRUE(agent) << c.name << ": " << agent.error().Message();
    const Agent& a = **agent;
    EXPECT_EQ(agentTestPeer::hasController(a), c.controller) << c.name;
    EXPECT_EQ(agentTestPeer::hasCCCPPoller(a), c.cccp) << c.name;
    EXPECT_EQ(agentTestPeer::hasHTTPPoller(a), c.httpStream) << c.name;
    EXPECT_EQ(agentTestPeer::hasSeedPoller(a), c.seed) << c.name;
    // Telemetry has no column of its own because it depends on the seed-node flag alone.
    EXPECT_EQ(agentTestPeer::hasTelemetry(a), !c.seedNode) << c.name;
  }
}

TEST(AgentTest, HTTPSeedsTakeTheSchemeOfTheirConnection) {
  // Returns a null pool, which is enough here: the function has to be present for the agent to be
  // created, and no row checks a server's certificate.
  const auto anyRoots = [] { return std::shared_ptr<const toolshed::http::tls::CertPool>(); };
  const struct {
    const char* name;
    bool tls, seedNode;
    std::string addr, want;
  } cases[] = {
      {"plain", false, false, "h:8091", "http://h:8091"},
      {"TLS", true, false, "h:18091", "https://h:18091"},
      {"TLS with a plain seed node", true, true, "127.0.0.1:18091", "http://127.0.0.1:18091"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.SeedConfig.HTTPAddrs = {c.addr};
    cfg.SecurityConfig.UseTLS = c.tls;
    cfg.SecurityConfig.TLSRootCAProvider = anyRoots;
    cfg.SecurityConfig.NoTLSSeedNode = c.seedNode;
    auto agent = createAgent(cfg);
    ASSERT_TRUE(agent) << c.name << ": " << agent.error().Message();
    EXPECT_EQ((*agent)->MgmtEps(), (std::vector<std::string>{c.want})) << c.name;
    EXPECT_EQ((*agent)->IsSecure(), c.tls) << c.name;
  }
}

TEST(AgentTest, ReconfigureSecurityNeedsARootCAFunctionForTLS) {
  auto agent = createAgent(unreachableConfig());
  ASSERT_TRUE(agent);
  Agent& a = **agent;
  // TLS is asked for without a root-CA function, so the call must fail before it changes anything.
  const base::Error err = a.ReconfigureSecurity({.UseTLS = true});
  EXPECT_EQ(err.Message(), "must provide TLSRootCAProvider when UseTLS is true: invalid argument");
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_FALSE(a.IsSecure());

  // The failed call left the lock and the settings as they were.
  a.ForceReconnect();
  EXPECT_FALSE(a.ReconfigureSecurity(
      {.UseTLS = true, .TLSRootCAProvider = [] { return std::shared_ptr<const toolshed::http::tls::CertPool>(); }}));
  EXPECT_TRUE(a.IsSecure());
  // NoReconnect does not hold back the setting itself: IsSecure follows at once.
  EXPECT_FALSE(a.ReconfigureSecurity({.UseTLS = false, .NoReconnect = true}));
  EXPECT_FALSE(a.IsSecure());
  EXPECT_FALSE(a.Close());
}

// Runs with and without a token. The provider is asked once in both cases, and Reauthenticate
// reports no error in either.
TEST(AgentTest, ReauthenticateAsksOnlyAProviderWithAToken) {
  for (bool hasToken : {false, true}) {
    auto provider = std::make_shared<testutil::TokenAuth>(hasToken);
    AgentConfig cfg = unreachableConfig();
    cfg.SecurityConfig.Auth = provider;
    auto agent = createAgent(cfg);
    ASSERT_TRUE(agent);
    // No connection is up: the multiplexer has nobody to send the token to.
    EXPECT_FALSE((*agent)->Reauthenticate({}));
    // The counter starts with the provider, before the agent exists, so a count of 1 also shows
    // that creating the agent did not ask.
    EXPECT_EQ(provider->asked.load(), 1);
  }
}

// ---- The SRV refresh over a fake agent

class fakeResolver final : public SrvResolver {
 public:
  // Hands out the prepared answers in order and repeats the last one for as long as it is asked:
  // with A and B it gives A, B, B and so on. With no answers prepared each lookup fails, which
  // differs from an answer that is an empty list.
  base::Result<std::vector<SrvRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                 std::string_view name) const override {
    std::lock_guard l(mu);
    // Recorded before the outcome is decided, so failed lookups are counted too.
    asked.push_back(fmt::format("{} {} {}", service, proto, name));
    if (answers.empty()) return std::unexpected(base::Error::New("no such host"));
    auto a = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return a;
  }
  mutable std::mutex mu;  // guards both
  mutable std::vector<std::vector<SrvRecord>> answers;
  mutable std::vector<std::string> asked;
};

class recordingWatcher final : public routeConfigWatcher {
 public:
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override { got.push_back(cfg); }
  // Shares ownership, so the configurations can still be examined after the refresh has returned.
  std::vector<std::shared_ptr<const routeConfig>> got;
};

// Stands in for the agent in refreshSRVRecord: counts the resets, records what each watcher is
// given, and keeps the addresses the refresh stores.
class fakeSrvAgent final : public srvAgent {
 public:
  bool IsSecure() const override { return secure; }
  void resetConfig() override { ++resets; }
  // A const method that hands out non-const pointers, which is why the two watchers are mutable.
  std::vector<routeConfigWatcher*> routeConfigWatchers() const override { return {&w1, &w2}; }
  // Writes through the optional, so details must hold a value when this is called.
  void setSRVAddrs(routeEndpoints a) override { details->Addrs = std::move(a); }
  std::optional<srvDetails> srv() const override { return details; }
  const base::Channel<std::monostate>& stopped() const override { return stop; }

  bool secure = false;
  int resets = 0;
  mutable recordingWatcher w1, w2;
  // One plain address is known at the start, node1:11210, the one the first test finds again in
  // its answer.
  std::optional<srvDetails> details =
      srvDetails{.Addrs = {.NonSSLEndpoints = {{.Address = "node1:11210", .IsSeedNode = true}}},
                 .Record = {.Proto = "tcp", .Scheme = "orvelle", .Host = "c.example"}};
  // Nothing is ever sent on it; closing it is the signal that the agent has stopped.
  base::Channel<std::monostate> stop = base::Channel<std::monostate>::New();
};

TEST(SRVRefreshTest, AKnownAddressChangesNothing) {
  fakeSrvAgent agent;
  fakeResolver resolver;
  // The record node1. with port 11210 matches the stored node1:11210 once its trailing dot is
  // gone. That one match is enough to leave everything alone, although node9 is new.
  resolver.answers = {{{.target = "node9.", .port = 11210}, {.target = "node1.", .port = 11210}}};
  refreshSRVRecord(agent, resolver, 10s);
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"orvelle tcp c.example"}));
  EXPECT_EQ(agent.resets, 0);
  EXPECT_TRUE(agent.w1.got.empty());
  EXPECT_EQ(agent.details->Addrs.NonSSLEndpoints.size(), 1u);
}

// With no known address in the answer, the agent is reset once and both watchers get a seed
// configuration built from the records. It runs once plain and once secure, because the security
// decides which endpoint list is filled.
TEST(SRVRefreshTest, OnlyNewAddressesReseedEveryWatcher) {
  for (bool secure : {false, true}) {
    fakeSrvAgent agent;
    agent.secure = secure;
    fakeResolver resolver;
    // The first answer is an empty list and the second has two unknown hosts, one with the
    // trailing dot of a full DNS name and one without.
    resolver.answers = {{}, {{.target = "node2.", .port = 11207}, {.target = "node3", .port = 11207}}};
    refreshSRVRecord(agent, resolver, 1ms);  // the empty answer is asked again
    EXPECT_EQ(resolver.asked.size(), 2u);
    EXPECT_EQ(agent.resets, 1);
    for (auto* w : {&agent.w1, &agent.w2}) {
      ASSERT_EQ(w->got.size(), 1u);
      const routeConfig& cfg = *w->got[0];
      EXPECT_EQ(cfg.revID, -1);
      const auto& eps = secure ? cfg.kvServerList.SSLEndpoints : cfg.kvServerList.NonSSLEndpoints;
      ASSERT_EQ(eps.size(), 2u);
      EXPECT_EQ(eps[0].Address, "node2:11207");
      EXPECT_EQ(eps[1].Address, "node3:11207");
      EXPECT_TRUE(eps[0].IsSeedNode);
      // The list for the other kind of connection must stay empty, or plain addresses could be
      // taken for TLS ones.
      EXPECT_TRUE((secure ? cfg.kvServerList.NonSSLEndpoints : cfg.kvServerList.SSLEndpoints).empty());
      EXPECT_TRUE(cfg.mgmtEpList.NonSSLEndpoints.empty());
    }
    const auto& kept = secure ? agent.details->Addrs.SSLEndpoints : agent.details->Addrs.NonSSLEndpoints;
    // Two and not three in the plain case: the new addresses replace node1 instead of joining it.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].Address, "node2:11207");
  }
}

// Two ways to end without touching the agent: a lookup that fails, and an empty answer when the
// agent is already closed.
TEST(SRVRefreshTest, ALookupErrorOrAClosedAgentEndsIt) {
  fakeSrvAgent agent;
  fakeResolver failing;
  refreshSRVRecord(agent, failing, 10s);
  EXPECT_EQ(agent.resets, 0);

  fakeResolver empty;
  // One prepared answer that is an empty list, so the lookup succeeds and the refresh would
  // normally wait and ask again.
  empty.answers = {{}};
  // Closed before the refresh starts, so the wait of an hour ends at once. The single lookup comes
  // before that wait and is still made.
  agent.stop.Close();
  refreshSRVRecord(agent, empty, 1h);  // returns at once: the agent is closed
  EXPECT_EQ(empty.asked.size(), 1u);
  EXPECT_EQ(agent.resets, 0);
  EXPECT_TRUE(agent.w1.got.empty());
}

}  // namespace
}  // namespace quillon
