// The core client's connection manager over a fake agent group: the configuration it builds,
// its getters before connect, for unopened buckets and after close, and the order of close.
#include "plover/std_connection_mgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/std_connection_mgr_test_util.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using testutil::countingTracer;
using testutil::fakeGroupFactory;

// A cluster as Connect builds it (options and connection-string keys), without a manager.
std::unique_ptr<Cluster> makeCluster(const std::string& connStr, const ClusterOptions& opts = {}) {
  auto c = clusterFromOptions(opts);
  // EXPECT rather than ASSERT: the ASSERT_ macros contain a plain return, which does not compile
  // in a function that returns a value.
  EXPECT_TRUE(c.has_value());
  auto connSpec = dialspec::Parse(connStr);
  EXPECT_TRUE(connSpec.has_value()) << connStr;
  (*c)->cSpec = *connSpec;
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE means success here and
  // on the buildConfig, connect, openBucket and close calls in the tests.
  EXPECT_FALSE(parseExtraConnStrOptions(**c, (*c)->cSpec));
  return std::move(*c);
}

// One manager over fakes, with the fakes kept at hand for the checks. The factory given to the
// manager holds the address of groups, so a fixture must stay where it was built; members are
// destroyed in reverse order, so the fixture lets go of the manager before the fakes. Nothing is
// connected yet: a test calls buildConfig, connect and openBucket, in that order, as far as it
// needs.
struct managerFixture {
  fakeGroupFactory groups;
  // Kept here by its own type as well as inside the manager's wrapper, so a test can still read
  // the counts once close has released the wrapper.
  std::shared_ptr<countingTracer> tracer = std::make_shared<countingTracer>();
  std::shared_ptr<LoggingMeter> meter = NewLoggingMeter();
  std::shared_ptr<stdConnectionMgr> mgr;

  // The retry strategy wrapper comes from the cluster instead of being made here, so that
  // BuildConfig can check that the configuration holds that very object.
  explicit managerFixture(const Cluster& c) {
    mgr = std::make_shared<stdConnectionMgr>(stdConnectionMgrParams{
        .retryStrategyWrapper = c.retryStrategyWrapper,
        .transcoder = c.transcoder,
        .timeouts = c.timeoutsConfig,
        .tracer = std::make_shared<tracerWrapper>(tracer),
        .meter = std::make_shared<meterWrapper>(meter),
        .preferredServerGroup = "group-a",
        .createAgentGroup = groups.factory(),
    });
  }
};

// Table-driven: every row makes its own cluster and manager, calls buildConfig and looks at the
// resulting AgentConfig. No row connects, so the agent group plays no part.
TEST(StdConnectionMgrTest, BuildConfig) {
  // Two pools that differ only in identity. The TLS rows compare pointers, which shows whose pool
  // the provider returns.
  auto pool = std::shared_ptr<const CertPool>(CertPool::New(false));
  auto otherPool = std::shared_ptr<const CertPool>(CertPool::New(false));
  struct Case {
    std::string name;
    std::string connStr;
    // Null leaves the options as they are by default.
    std::function<void(ClusterOptions&)> opts;
    std::function<void(const quillon::AgentConfig&, const stdConnectionMgr&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", "orvelle://127.0.0.1", nullptr,
       [](const quillon::AgentConfig& c, const stdConnectionMgr& m) {
         EXPECT_EQ(c.UserAgent, "plover/v2.10.0");
         EXPECT_TRUE(c.IoConfig.UseMutationTokens);
         EXPECT_TRUE(c.IoConfig.UseDurations);
         EXPECT_TRUE(c.IoConfig.UseOutOfOrderResponses);
         EXPECT_TRUE(c.IoConfig.UseCollections);
         EXPECT_TRUE(c.IoConfig.UseClusterMapNotifications);
         // No timeout is given in this row, so this is the default; the rows below replace it with
         // 3s through the options and with 2s through the connection string.
         EXPECT_EQ(c.KVConfig.ConnectTimeout, 10s);
         EXPECT_TRUE(c.CircuitBreakerConfig.enabled);
         EXPECT_FALSE(c.CircuitBreakerConfig.completion_callback);
         EXPECT_TRUE(c.OrphanReporterConfig.Enabled);
         EXPECT_NE(c.TracerConfig.Tracer, nullptr);
         EXPECT_TRUE(c.TracerConfig.NoRootTraceSpans);
         // The fixture does give the manager a meter, yet none is handed on to the core client.
         EXPECT_EQ(c.MeterConfig.Meter, nullptr);
         EXPECT_TRUE(c.CompressionConfig.Enabled);
         EXPECT_NE(c.SecurityConfig.Auth, nullptr);
         EXPECT_NE(c.DefaultRetryStrategy, nullptr);
         EXPECT_FALSE(c.SecurityConfig.UseTLS);
         EXPECT_FALSE(c.SecurityConfig.TLSRootCAProvider);
         // The string names a host without a port, and 11210 is filled in.
         EXPECT_EQ(c.SeedConfig.MemdAddrs, std::vector<std::string>{"127.0.0.1:11210"});
         // The reporter is held twice, by the configuration and by the manager, which needs it
         // later to close it. The two telemetry rows at the end check that both are absent
         // together.
         EXPECT_NE(c.TelemetryConfig.TelemetryReporter, nullptr);
         EXPECT_TRUE(m.hasAppTelemetryReporter());
       }},
      {"options copied", "orvelle://127.0.0.1",
       [](ClusterOptions& o) {
         // The options are phrased as what to disable and the core client's configuration as what
         // to use, so a true here has to arrive as a false there. The same holds for Disabled of
         // the circuit breaker and of compression.
         o.IoConfig.DisableServerDurations = true;
         o.CircuitBreakerConfig = {
             .Disabled = true, .VolumeThreshold = 7, .CompletionCallback = [](const base::Error&) { return false; }};
         o.CompressionConfig = {.Disabled = true, .MinSize = 64, .MinRatio = 0.5};
         o.SecurityConfig.AllowedSaslMechanisms = {"PLAIN", "SCRAM-SHA512"};
         o.InternalConfig.ConnectionBufferSize = 4096;
         o.TimeoutsConfig.ConnectTimeout = 3s;
       },
       [](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         EXPECT_FALSE(c.IoConfig.UseDurations);
         EXPECT_FALSE(c.CircuitBreakerConfig.enabled);
         EXPECT_EQ(c.CircuitBreakerConfig.volume_threshold, 7);
         // ASSERT, because calling an empty std::function throws; the next line calls it to see
         // that the given callback's own answer, false, comes through.
         ASSERT_TRUE(c.CircuitBreakerConfig.completion_callback);
         EXPECT_FALSE(c.CircuitBreakerConfig.completion_callback(base::Error::New("x")));
         EXPECT_FALSE(c.CompressionConfig.Enabled);
         EXPECT_EQ(c.CompressionConfig.MinSize, 64);
         EXPECT_EQ(c.CompressionConfig.MinRatio, 0.5);
         EXPECT_EQ(c.SecurityConfig.AuthMechanisms, (std::vector<std::string>{"PLAIN", "SCRAM-SHA512"}));
         EXPECT_EQ(c.KVConfig.ConnectionBufferSize, 4096u);
         EXPECT_EQ(c.KVConfig.ConnectTimeout, 3s);
       }},
      {"the string's own keys override", "orvelle://127.0.0.1?enable_mutation_tokens=false&kv_connect_timeout=2s",
       nullptr,
       [](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         // Mutation tokens are on by default and the connect timeout is 10s, so both values can
         // only come from the string, which is applied after the options.
         EXPECT_FALSE(c.IoConfig.UseMutationTokens);
         EXPECT_EQ(c.KVConfig.ConnectTimeout, 2s);
       }},
      {"TLS skipping verification", "orvelles://127.0.0.1",
       [](ClusterOptions& o) { o.SecurityConfig.TLSSkipVerify = true; },
       [](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         EXPECT_TRUE(c.SecurityConfig.UseTLS);
         // A provider that is present but returns no pool means skip verification; a missing
         // provider means the core client's own roots. Both halves are checked, since the two
         // cases must not be confused.
         ASSERT_TRUE(c.SecurityConfig.TLSRootCAProvider);
         EXPECT_EQ(c.SecurityConfig.TLSRootCAProvider(), nullptr);
       }},
      {"TLS with a root pool", "orvelles://127.0.0.1", [&](ClusterOptions& o) { o.SecurityConfig.TLSRootCAs = pool; },
       [&](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         ASSERT_TRUE(c.SecurityConfig.TLSRootCAProvider);
         EXPECT_EQ(c.SecurityConfig.TLSRootCAProvider(), pool);
       }},
      {"TLS with neither: the core client's roots", "orvelles://127.0.0.1", nullptr,
       [](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         EXPECT_TRUE(c.SecurityConfig.UseTLS);
         EXPECT_FALSE(c.SecurityConfig.TLSRootCAProvider);
       }},
      {"TLS with the internal provider first", "orvelles://127.0.0.1",
       [&](ClusterOptions& o) {
         // Set together with the internal provider on purpose: if skip-verify were looked at
         // first, the provider would return null instead of otherPool.
         o.SecurityConfig.TLSSkipVerify = true;
         o.InternalConfig.TLSRootCAProvider = [&] { return otherPool; };
       },
       [&](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         ASSERT_TRUE(c.SecurityConfig.TLSRootCAProvider);
         EXPECT_EQ(c.SecurityConfig.TLSRootCAProvider(), otherPool);
       }},
      {"no TLS: trust roots ignored", "orvelle://127.0.0.1",
       [](ClusterOptions& o) { o.SecurityConfig.TLSSkipVerify = true; },
       [](const quillon::AgentConfig& c, const stdConnectionMgr&) {
         // The option is the same as in the skip-verify row; only the scheme differs, so it is the
         // scheme that decides whether trust roots are looked at.
         EXPECT_FALSE(c.SecurityConfig.TLSRootCAProvider);
       }},
      {"app telemetry off by option", "orvelle://127.0.0.1",
       [](ClusterOptions& o) { o.AppTelemetryConfig.Disabled = true; },
       [](const quillon::AgentConfig& c, const stdConnectionMgr& m) {
         EXPECT_EQ(c.TelemetryConfig.TelemetryReporter, nullptr);
         EXPECT_FALSE(m.hasAppTelemetryReporter());
       }},
      {"app telemetry off by the string", "orvelle://127.0.0.1?disable_app_telemetry=true", nullptr,
       [](const quillon::AgentConfig& c, const stdConnectionMgr& m) {
         EXPECT_EQ(c.TelemetryConfig.TelemetryReporter, nullptr);
         EXPECT_FALSE(m.hasAppTelemetryReporter());
       }},
  };
  for (const Case& tc : cases) {
    // Puts the row's name into every failure message below, including those raised inside its
    // check.
    SCOPED_TRACE(tc.name);
    ClusterOptions opts;
    // Rows without an opts function hold an empty std::function, which must not be called.
    if (tc.opts) tc.opts(opts);
    auto cluster = makeCluster(tc.connStr, opts);
    managerFixture f(*cluster);
    ASSERT_FALSE(f.mgr->buildConfig(*cluster));
    ASSERT_NE(f.mgr->config(), nullptr);
    tc.check(f.mgr->config()->AgentConfig, *f.mgr);
    // The check functions do not receive the cluster, so this comparison with the cluster's own
    // wrapper is made here, for one row.
    if (tc.name == "defaults") {
      EXPECT_EQ(f.mgr->config()->AgentConfig.DefaultRetryStrategy, cluster->retryStrategyWrapper);
    }
  }
}

// makeCluster accepts this string, so parsing does not judge the scheme: the refusal comes from
// buildConfig.
TEST(StdConnectionMgrTest, BuildConfigRefusesAnUnknownScheme) {
  auto cluster = makeCluster("nosuch://127.0.0.1");
  managerFixture f(*cluster);
  base::Error err = f.mgr->buildConfig(*cluster);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bad scheme");
}

// Every getter, with a bucket name where it takes one.
std::vector<std::pair<std::string, std::function<base::Error(connectionManager&, const std::string&)>>> allGetters() {
  // Turns a result of whatever type into its error, or into an empty error on success, so that
  // getters with different return types fit one signature. The table's lambdas copy it with [=],
  // since they outlive this function's locals.
  auto e = [](auto r) { return r ? base::Error{} : r.error(); };
  // The transactions getter is left out because it also needs initTransactions; the test below
  // checks it by itself. openBucket is no getter but is refused in the same states. A new getter
  // belongs in this list, and in bucketLevel further down if it fails for an unopened bucket.
  return {
      {"connection", [=](connectionManager& m, const std::string& b) { return e(m.connection(b)); }},
      {"analyticsIndex", [=](connectionManager& m, const std::string&) { return e(m.getAnalyticsIndexProvider()); }},
      {"analytics", [=](connectionManager& m, const std::string&) { return e(m.getAnalyticsProvider()); }},
      {"bucketMgmt", [=](connectionManager& m, const std::string&) { return e(m.getBucketManagementProvider()); }},
      {"collectionsMgmt",
       [=](connectionManager& m, const std::string& b) { return e(m.getCollectionsManagementProvider(b)); }},
      {"diagnostics", [=](connectionManager& m, const std::string& b) { return e(m.getDiagnosticsProvider(b)); }},
      {"eventing", [=](connectionManager& m, const std::string&) { return e(m.getEventingManagementProvider()); }},
      {"http", [=](connectionManager& m, const std::string& b) { return e(m.getHTTPProvider(b)); }},
      {"internal", [=](connectionManager& m, const std::string&) { return e(m.getInternalProvider()); }},
      {"kvBulk", [=](connectionManager& m, const std::string& b) { return e(m.getKvBulkProvider(b)); }},
      {"kvCapabilities", [=](connectionManager& m, const std::string& b) { return e(m.getKvCapabilitiesProvider(b)); }},
      {"kv", [=](connectionManager& m, const std::string& b) { return e(m.getKvProvider(b)); }},
      {"queryIndex", [=](connectionManager& m, const std::string&) { return e(m.getQueryIndexProvider()); }},
      {"query", [=](connectionManager& m, const std::string&) { return e(m.getQueryProvider()); }},
      {"searchCapabilities",
       [=](connectionManager& m, const std::string&) { return e(m.getSearchCapabilitiesProvider()); }},
      {"searchIndex", [=](connectionManager& m, const std::string&) { return e(m.getSearchIndexProvider()); }},
      {"search", [=](connectionManager& m, const std::string&) { return e(m.getSearchProvider()); }},
      {"users", [=](connectionManager& m, const std::string&) { return e(m.getUserManagerProvider()); }},
      {"viewIndex", [=](connectionManager& m, const std::string& b) { return e(m.getViewIndexProvider(b)); }},
      {"view", [=](connectionManager& m, const std::string& b) { return e(m.getViewProvider(b)); }},
      {"waitUntilReady", [=](connectionManager& m, const std::string& b) { return e(m.getWaitUntilReadyProvider(b)); }},
      {"openBucket", [=](connectionManager& m, const std::string& b) { return m.openBucket(b); }},
  };
}

// Takes one manager through its whole life and calls the full list in three states: configured but
// not connected, connected with the bucket open, and closed.
TEST(StdConnectionMgrTest, GettersBeforeConnectAndAfterClose) {
  auto cluster = makeCluster("orvelle://127.0.0.1");
  managerFixture f(*cluster);
  ASSERT_FALSE(f.mgr->buildConfig(*cluster));
  // Bucket "b" is not open either, yet the message is about the cluster: the connection is checked
  // before the bucket is looked up.
  for (const auto& [name, getter] : allGetters()) {
    base::Error err = getter(*f.mgr, "b");
    EXPECT_EQ(err.Message(), "cluster not yet connected") << name;
  }

  ASSERT_FALSE(f.mgr->connect());
  ASSERT_FALSE(f.mgr->openBucket("b"));
  ASSERT_FALSE(f.mgr->initTransactions(cluster->transactionsConfig, *cluster));
  // The list includes openBucket, which opens "b" a second time here; that has to succeed as well.
  for (const auto& [name, getter] : allGetters()) EXPECT_FALSE(getter(*f.mgr, "b")) << name;
  EXPECT_TRUE(f.mgr->getTransactionsProvider().has_value());

  ASSERT_FALSE(f.mgr->close());
  // The bucket was open before the close, so an agent for it did exist: the closed state has to
  // win over it.
  for (const auto& [name, getter] : allGetters()) {
    base::Error err = getter(*f.mgr, "b");
    EXPECT_TRUE(base::Is(err, ErrShutdown)) << name << ": " << err.Message();
  }
  EXPECT_TRUE(base::Is(f.mgr->getTransactionsProvider().error(), ErrShutdown));
}

// Connects without opening a bucket, then separates the getters that need one from those that work
// at cluster level.
TEST(StdConnectionMgrTest, GettersForABucketNotOpened) {
  auto cluster = makeCluster("orvelle://127.0.0.1");
  managerFixture f(*cluster);
  ASSERT_FALSE(f.mgr->buildConfig(*cluster));
  ASSERT_FALSE(f.mgr->connect());

  // The names must match those in allGetters. waitUntilReady is left out because its message
  // differs, and openBucket because it would open "nope" instead of failing.
  const std::set<std::string> bucketLevel = {
      "connection", "collectionsMgmt", "diagnostics", "http", "kvBulk", "kvCapabilities", "kv", "viewIndex", "view"};
  for (const auto& [name, getter] : allGetters()) {
    if (!bucketLevel.contains(name)) continue;
    EXPECT_EQ(getter(*f.mgr, "nope").Message(), "bucket not yet connected") << name;
  }
  EXPECT_EQ(f.mgr->getWaitUntilReadyProvider("nope").error().Message(), "provider not yet connected");

  // Cluster level needs no bucket.
  EXPECT_TRUE(f.mgr->getHTTPProvider("").has_value());
  // An empty bucket name selects the cluster level in these getters, whereas openBucket refuses
  // it, with the text fakeAgentGroup gives.
  EXPECT_TRUE(f.mgr->getDiagnosticsProvider("").has_value());
  EXPECT_TRUE(f.mgr->getWaitUntilReadyProvider("").has_value());
  EXPECT_EQ(f.mgr->openBucket("").Message(), "bucket name cannot be empty");
}

// First checks that each call makes a new provider over the shared agents, then that such a
// provider keeps what it needs when the manager has gone.
TEST(StdConnectionMgrTest, ProvidersAreNewAndShareWhatTheyUse) {
  auto cluster = makeCluster("orvelle://127.0.0.1");
  managerFixture f(*cluster);
  ASSERT_FALSE(f.mgr->buildConfig(*cluster));
  ASSERT_FALSE(f.mgr->connect());
  ASSERT_FALSE(f.mgr->openBucket("b"));

  auto kv1 = f.mgr->getKvProvider("b");
  auto kv2 = f.mgr->getKvProvider("b");
  ASSERT_TRUE(kv1 && kv2);
  // Compares the pointers: two calls for the same bucket give two objects.
  EXPECT_NE(*kv1, *kv2);
  auto* kv = dynamic_cast<kvProviderCore*>(kv1->get());
  ASSERT_NE(kv, nullptr);
  // Looks through the interface to the concrete adapter, to reach the bucket agent it wraps. kv
  // and agent are borrowed pointers, valid only while kv1 holds the provider.
  auto* agent = dynamic_cast<bucketAgentKvProvider*>(kv->agent.get());
  ASSERT_NE(agent, nullptr);
  // The very agent that the fake group made in openBucket, not a second one.
  EXPECT_EQ(agent->bucket(), f.groups.group->buckets.at("b"));
  EXPECT_EQ(kv->preferredServerGroup, "group-a");

  auto query = f.mgr->getQueryProvider();
  auto queryIndex = f.mgr->getQueryIndexProvider();
  ASSERT_TRUE(query && queryIndex);
  // The query and the index getter both hand out a queryProviderCore, as two interfaces of one
  // class.
  EXPECT_NE(dynamic_cast<queryProviderCore*>(query->get()), nullptr);
  EXPECT_NE(dynamic_cast<queryProviderCore*>(queryIndex->get()), nullptr);
  auto analytics = f.mgr->getAnalyticsProvider();
  ASSERT_TRUE(analytics);
  // The options set no analytics timeout, so 75s is the cluster's default.
  EXPECT_EQ(dynamic_cast<analyticsProviderCore*>(analytics->get())->analyticsTimeout, 75s);

  // An operation's provider outlives a close and the manager.
  std::weak_ptr<testutil::fakeAgentGroup> group = f.groups.group;
  // Drops the test's own reference. From here only the manager and the providers can keep the
  // group alive, so the weak pointer tells whether they do.
  f.groups.group.reset();
  ASSERT_FALSE(f.mgr->close());
  f.mgr.reset();
  EXPECT_FALSE(group.expired());
  // close released the manager's tracer, but the provider holds a reference of its own.
  EXPECT_NE(kv->tracer, nullptr);
  // The resets empty the shared pointer inside each result. After the last one the group must be
  // gone, which shows that no provider is part of a reference cycle.
  kv1->reset();
  kv2->reset();
  query->reset();
  queryIndex->reset();
  analytics->reset();
  EXPECT_TRUE(group.expired());
}

TEST(StdConnectionMgrTest, CloseReleasesInOrderAndOnce) {
  auto cluster = makeCluster("orvelle://127.0.0.1");
  managerFixture f(*cluster);
  // This manager never connected, so there is no agent group to close and the getters' message
  // comes back. The full close is checked on a second manager.
  EXPECT_EQ(f.mgr->close().Message(), "cluster not yet connected");

  auto cluster2 = makeCluster("orvelle://127.0.0.1");
  managerFixture g(*cluster2);
  // A failing group close is the harder case: the error has to be returned, and the steps after it
  // still have to run. The tracer, meter and reporter checks below cover those steps.
  g.groups.group->closeErr = base::Error::New("agent close failed");
  ASSERT_FALSE(g.mgr->buildConfig(*cluster2));
  ASSERT_FALSE(g.mgr->connect());
  ASSERT_TRUE(g.mgr->hasAppTelemetryReporter());
  ASSERT_NE(g.mgr->getMeter(), nullptr);

  // The counts are 0 before this call, so a 1 means that this close ran the step once.
  EXPECT_EQ(g.mgr->close().Message(), "agent close failed");
  EXPECT_EQ(g.groups.group->closes.load(), 1);
  EXPECT_EQ(g.tracer->decs.load(), 1);
  EXPECT_EQ(g.mgr->getMeter(), nullptr);
  EXPECT_FALSE(g.mgr->hasAppTelemetryReporter());

  // The second close stops at the closed flag: it returns ErrShutdown instead of the group's
  // error, and both counts stay at 1.
  EXPECT_TRUE(base::Is(g.mgr->close(), ErrShutdown));
  EXPECT_EQ(g.groups.group->closes.load(), 1);
  EXPECT_EQ(g.tracer->decs.load(), 1);
}

// Holds one operation open while another thread closes the manager, and checks what works in the
// meantime. Between MarkOpBeginning and MarkOpCompleted use EXPECT, not ASSERT: an early return
// would leave the operation open, and the destructor of the future from std::async would wait for
// that close without end.
TEST(StdConnectionMgrTest, CloseWaitsForTheOperationInFlight) {
  auto cluster = makeCluster("orvelle://127.0.0.1");
  managerFixture f(*cluster);
  ASSERT_FALSE(f.mgr->buildConfig(*cluster));
  ASSERT_FALSE(f.mgr->connect());
  std::promise<void> reached;
  // The fake's Close fulfils this promise. It has to be set before the closing thread starts,
  // since the field itself has no lock.
  f.groups.group->closeReached = &reached;

  f.mgr->MarkOpBeginning();
  // std::launch::async forces a thread of its own; a deferred call would not start before
  // closed.get().
  std::future<base::Error> closed = std::async(std::launch::async, [&] { return f.mgr->close(); });
  // Returns once close has reached the agent group, which comes after the closed flag and before
  // the wait for operations.
  reached.get_future().wait();
  // Close has set the closed flag before it waits: a new operation fails in its getter.
  EXPECT_TRUE(base::Is(f.mgr->getQueryProvider().error(), ErrShutdown));
  // The wait does not hold the manager's lock: an operation in flight that takes it still ends
  // (a close that held it would wait for this operation for ever).
  EXPECT_NE(f.mgr->config(), nullptr);
  // Nothing to await for "still waiting": a close that did not wait returns well within this.
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  // Ends the only operation in flight, so close can finish. closeErr was left empty, hence the
  // success on the next line.
  f.mgr->MarkOpCompleted();
  EXPECT_FALSE(closed.get());
}

}  // namespace
}  // namespace plover
