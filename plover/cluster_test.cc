// Connect over the core client's manager on a fake agent group: options and their defaults, the
// connection string's own keys, the schemes, what a failed Connect releases, and Close.
#include "plover/cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plover/analytics.h"
#include "plover/bucket.h"
#include "plover/auth.h"
#include "plover/errors.h"
#include "plover/eventing_manager.h"
#include "plover/meter_test_util.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/std_connection_mgr.h"
#include "plover/std_connection_mgr_test_util.h"
#include "plover/user_manager.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

// Stands in for the gRPC manager: connects to nothing, serves nothing.
class stubConnectionMgr : public connectionManager {
 public:
  // T has to be named by each caller, since nothing in the arguments lets it be deduced. The
  // getters below share this one error, so a test that meets ErrFeatureNotAvailable knows that the
  // call got as far as asking the manager for a provider.
  template <class T>
  static base::Result<T> no() {
    return std::unexpected(ErrFeatureNotAvailable);
  }
  void MarkOpBeginning() override {}
  void MarkOpCompleted() override {}
  base::Error buildConfig(const clusterSettings&) override { return {}; }
  // exchange returns the old flag while setting it: the first call sees false and succeeds, and
  // later ones see true and give ErrShutdown.
  base::Error close() override { return std::exchange(closed_, true) ? ErrShutdown : base::Error{}; }
  base::Error connect() override { return {}; }
  base::Result<std::shared_ptr<coreBucketAgent>> connection(const std::string&) override {
    return no<std::shared_ptr<coreBucketAgent>>();
  }
  base::Result<std::shared_ptr<analyticsIndexProvider>> getAnalyticsIndexProvider() override {
    return no<std::shared_ptr<analyticsIndexProvider>>();
  }
  base::Result<std::shared_ptr<analyticsProvider>> getAnalyticsProvider() override {
    return no<std::shared_ptr<analyticsProvider>>();
  }
  base::Result<std::shared_ptr<bucketManagementProvider>> getBucketManagementProvider() override {
    return no<std::shared_ptr<bucketManagementProvider>>();
  }
  base::Result<std::shared_ptr<collectionsManagementProvider>> getCollectionsManagementProvider(
      const std::string&) override {
    return no<std::shared_ptr<collectionsManagementProvider>>();
  }
  base::Result<std::shared_ptr<diagnosticsProvider>> getDiagnosticsProvider(const std::string&) override {
    return no<std::shared_ptr<diagnosticsProvider>>();
  }
  base::Result<std::shared_ptr<eventingManagementProvider>> getEventingManagementProvider() override {
    return no<std::shared_ptr<eventingManagementProvider>>();
  }
  base::Result<std::shared_ptr<httpProvider>> getHTTPProvider(const std::string&) override {
    return no<std::shared_ptr<httpProvider>>();
  }
  base::Result<std::shared_ptr<internalProvider>> getInternalProvider() override {
    return no<std::shared_ptr<internalProvider>>();
  }
  base::Result<std::shared_ptr<kvBulkProvider>> getKvBulkProvider(const std::string&) override {
    return no<std::shared_ptr<kvBulkProvider>>();
  }
  base::Result<std::shared_ptr<kvCapabilityVerifier>> getKvCapabilitiesProvider(const std::string&) override {
    return no<std::shared_ptr<kvCapabilityVerifier>>();
  }
  base::Result<std::shared_ptr<kvProvider>> getKvProvider(const std::string&) override {
    return no<std::shared_ptr<kvProvider>>();
  }
  // No meter here; queryingMgr overrides this for the tests that check what is metered.
  std::shared_ptr<meterWrapper> getMeter() override { return nullptr; }
  base::Result<std::shared_ptr<queryIndexProvider>> getQueryIndexProvider() override {
    return no<std::shared_ptr<queryIndexProvider>>();
  }
  base::Result<std::shared_ptr<queryProvider>> getQueryProvider() override {
    return no<std::shared_ptr<queryProvider>>();
  }
  base::Result<std::shared_ptr<searchCapabilityVerifier>> getSearchCapabilitiesProvider() override {
    return no<std::shared_ptr<searchCapabilityVerifier>>();
  }
  base::Result<std::shared_ptr<searchIndexProvider>> getSearchIndexProvider() override {
    return no<std::shared_ptr<searchIndexProvider>>();
  }
  base::Result<std::shared_ptr<searchProvider>> getSearchProvider() override {
    return no<std::shared_ptr<searchProvider>>();
  }
  base::Result<std::shared_ptr<transactionsProvider>> getTransactionsProvider() override {
    return no<std::shared_ptr<transactionsProvider>>();
  }
  base::Result<std::shared_ptr<userManagerProvider>> getUserManagerProvider() override {
    return no<std::shared_ptr<userManagerProvider>>();
  }
  base::Result<std::shared_ptr<viewIndexProvider>> getViewIndexProvider(const std::string&) override {
    return no<std::shared_ptr<viewIndexProvider>>();
  }
  base::Result<std::shared_ptr<viewProvider>> getViewProvider(const std::string&) override {
    return no<std::shared_ptr<viewProvider>>();
  }
  base::Result<std::shared_ptr<waitUntilReadyProvider>> getWaitUntilReadyProvider(const std::string&) override {
    return no<std::shared_ptr<waitUntilReadyProvider>>();
  }
  // Succeeds without setting anything up, so that Connect can finish. A transaction fails later
  // instead, when getTransactionsProvider is asked.
  base::Error initTransactions(const TransactionsConfig&, Cluster&) override { return {}; }
  base::Error openBucket(const std::string&) override { return {}; }

 private:
  bool closed_ = false;
};

// The core manager over a fake group, and the stand-in for the other; records which kind Connect
// asked for.
struct recordingFactories {
  // Holds the fake agent group and the error to fail its creation with; tests reach it after
  // Connect to count closes.
  testutil::fakeGroupFactory groups;
  std::vector<std::string> made;

  // The returned factory captures this, so the recordingFactories object must stay in place for as
  // long as the factory may be called. The core factory is built once, here, and reused by each
  // call.
  connectionMgrFactory kind(std::string name) {
    return [this, name, core = stdConnectionMgrFactory(groups.factory())](
               const Cluster& c, std::shared_ptr<tracerWrapper> tracer, std::shared_ptr<meterWrapper> meter) {
      // Recorded before the real factory runs, so the name says which kind was asked for, even
      // when the manager later fails to configure or connect.
      made.push_back(name);
      return core(c, std::move(tracer), std::move(meter));
    };
  }
  connectionMgrFactories factories() {
    return {.core = kind("core"),
            .fl = [this](const Cluster&, std::shared_ptr<tracerWrapper>, std::shared_ptr<meterWrapper>) {
              made.push_back("fl");
              return std::make_shared<stubConnectionMgr>();
            }};
  }
};

// Table of option and connection-string combinations. Each row edits a set of options that starts
// with an authenticator, connects, and then expects either an error text or a manager kind, with
// an optional look at the resulting Cluster.
TEST(ConnectTest, Cases) {
  struct Case {
    std::string name;
    std::string connStr;
    std::function<void(ClusterOptions&)> opts;
    std::string wantErr;   // empty: Connect succeeds
    std::string wantKind;  // the manager made, when it succeeds
    std::function<void(const Cluster&)> check;
  };
  const std::vector<Case> cases = {
      {"only an authenticator: every default", "orvelle://127.0.0.1", nullptr, "", "core",
       [](const Cluster& c) {
         const TimeoutsConfig& t = c.timeoutsConfig;
         EXPECT_EQ(t.ConnectTimeout, 10s);
         EXPECT_EQ(t.KVTimeout, 2500ms);
         EXPECT_EQ(t.KVDurableTimeout, 10s);
         EXPECT_EQ(t.KVScanTimeout, 10s);
         for (base::Duration d :
              {t.ViewTimeout, t.QueryTimeout, t.AnalyticsTimeout, t.SearchTimeout, t.ManagementTimeout})
           EXPECT_EQ(d, 75s);
         // dynamic_cast gives null for any other class, so these checks pin the concrete default
         // and not just that something was filled in.
         EXPECT_NE(dynamic_cast<const JSONTranscoder*>(c.transcoder.get()), nullptr);
         EXPECT_NE(dynamic_cast<const BestEffortRetryStrategy*>(c.retryStrategy.get()), nullptr);
         EXPECT_NE(c.retryStrategyWrapper, nullptr);
         auto meter = c.connectionMgr->getMeter();
         ASSERT_NE(meter, nullptr);
         EXPECT_NE(dynamic_cast<LoggingMeter*>(meter->meter().get()), nullptr);
         EXPECT_TRUE(c.useMutationTokens);
         EXPECT_TRUE(c.useServerDurations);
         EXPECT_NE(c.Transactions(), nullptr);
       }},
      {"user and password: a password authenticator", "orvelle://127.0.0.1",
       [](ClusterOptions& o) {
         // The loop puts an authenticator in before the row's edit, and the user name and password
         // are used when there is none, so it has to be cleared first.
         o.Authenticator = nullptr;
         o.Username = "alice";
         o.Password = "pw";
       },
       "", "core",
       [](const Cluster& c) {
         auto* pa = dynamic_cast<const PasswordAuthenticator*>(c.auth.get());
         ASSERT_NE(pa, nullptr);
         EXPECT_EQ(pa->Username, "alice");
         EXPECT_EQ(pa->Password, "pw");
       }},
      {"a negative option takes the default, a zero key is kept", "orvelle://127.0.0.1?kv_timeout=0",
       [](ClusterOptions& o) {
         // Shows the order of the two steps. Defaults are filled first, turning -1 s into 2.5 s,
         // and the key then overwrites that with 0. Were the keys applied first, the 0 would count
         // as unset and come out as 2.5 s.
         o.TimeoutsConfig.KVTimeout = -1s;
         o.TimeoutsConfig.QueryTimeout = -1s;
       },
       "", "core",
       [](const Cluster& c) {
         EXPECT_EQ(c.timeoutsConfig.KVTimeout, 0s);
         EXPECT_EQ(c.timeoutsConfig.QueryTimeout, 75s);
       }},
      {"the last value wins, negatives kept, every key",
       "orvelle://127.0.0.1?kv_timeout=100&kv_timeout=200&kv_durable_timeout=-5&kv_scan_timeout=1&query_timeout=2"
       "&analytics_timeout=3&search_timeout=4&view_timeout=5&management_timeout=6",
       [](ClusterOptions& o) { o.TimeoutsConfig.ManagementTimeout = 9s; }, "", "core",
       [](const Cluster& c) {
         const TimeoutsConfig& t = c.timeoutsConfig;
         // The key appears twice, as 100 and then 200, and the later one stands.
         EXPECT_EQ(t.KVTimeout, 200ms);
         // Keys have no lower bound, unlike the options, where a negative value would have become
         // 10 s.
         EXPECT_EQ(t.KVDurableTimeout, -5ms);
         EXPECT_EQ(t.KVScanTimeout, 1ms);
         EXPECT_EQ(t.QueryTimeout, 2ms);
         EXPECT_EQ(t.AnalyticsTimeout, 3ms);
         EXPECT_EQ(t.SearchTimeout, 4ms);
         EXPECT_EQ(t.ViewTimeout, 5ms);
         // The key's 6 ms replaces the 9 s set in the options.
         EXPECT_EQ(t.ManagementTimeout, 6ms);
       }},
      {"a duration text is no number", "orvelle://127.0.0.1?query_timeout=5s", nullptr,
       "query_timeout option must be a number", "", nullptr},
      {"keys are read in their order, not as written", "orvelle://127.0.0.1?view_timeout=x&kv_scan_timeout=y", nullptr,
       "kv_scan_timeout option must be a number", "", nullptr},
      {"a bad boolean", "orvelle://127.0.0.1?disable_app_telemetry=yes", nullptr,
       "disable_app_telemetry option must be a boolean", "", nullptr},
      {"the string disables telemetry over the options", "orvelle://127.0.0.1?disable_app_telemetry=T",
       [](ClusterOptions& o) { o.AppTelemetryConfig.Disabled = false; }, "", "core",
       [](const Cluster& c) {
         EXPECT_TRUE(c.appTelemetryConfig.Disabled);
         // Casting to a reference throws if the manager is of another class, so this also requires
         // the core manager. The check reaches past the stored flag to its effect: no reporter was
         // created.
         EXPECT_FALSE(dynamic_cast<stdConnectionMgr&>(*c.connectionMgr).hasAppTelemetryReporter());
       }},
      {"the string enables telemetry over the options", "orvelle://127.0.0.1?disable_app_telemetry=False",
       [](ClusterOptions& o) { o.AppTelemetryConfig.Disabled = true; }, "", "core",
       [](const Cluster& c) { EXPECT_FALSE(c.appTelemetryConfig.Disabled); }},
      {"flags negated", "orvelle://127.0.0.1",
       [](ClusterOptions& o) {
         // The options say what is disabled while the cluster's fields say what is enabled, so
         // each true here must arrive as false. The interval and the sizes pass through unchanged.
         o.IoConfig = {.DisableMutationTokens = true, .DisableServerDurations = true};
         o.OrphanReporterConfig = {.Disabled = true, .ReportInterval = 3s, .SampleSize = 4};
         o.CompressionConfig = {.Disabled = true, .MinSize = 10, .MinRatio = 0.5};
       },
       "", "core",
       [](const Cluster& c) {
         EXPECT_FALSE(c.useMutationTokens);
         EXPECT_FALSE(c.useServerDurations);
         EXPECT_FALSE(c.orphanLoggerEnabled);
         EXPECT_EQ(c.orphanLoggerInterval, 3s);
         EXPECT_EQ(c.orphanLoggerSampleSize, 4u);
         EXPECT_FALSE(c.compressor.CompressionEnabled);
         EXPECT_EQ(c.compressor.CompressionMinSize, 10u);
       }},
      {"http is refused", "http://127.0.0.1", nullptr, "http scheme is not supported", "", nullptr},
      {"a parse error comes back as it is", "orvelle://127.0.0.1?a=%zz", nullptr, "", "", nullptr},
      {"no scheme: the core client", "127.0.0.1", nullptr, "", "core", nullptr},
      {"TLS scheme: the core client", "orvelles://127.0.0.1", nullptr, "", "core", nullptr},
      {"orvelle2: the gRPC manager", "orvelle2://127.0.0.1", nullptr, "", "fl", nullptr},
      {"an unknown scheme is the core client's to refuse", "nosuch://127.0.0.1", nullptr, "bad scheme", "", nullptr},
  };
  // Every row gets its own factories and options, so a manager recorded by one row cannot satisfy
  // the next.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    recordingFactories rf;
    ClusterOptions opts;
    // Set before the row's edit runs, so that a row can replace or clear it.
    opts.Authenticator = std::make_shared<PasswordAuthenticator>("u", "p");
    if (tc.opts) tc.opts(opts);
    auto cluster = connectWith(tc.connStr, opts, rf.factories());
    // Parses the same string apart from Connect. If the parser refuses it, Connect must give the
    // very same message, so the table need not spell out the parser's wording. This has to come
    // before the wantErr check, because the row with the malformed escape leaves wantErr empty
    // although it must fail.
    auto parseErr = dialspec::Parse(tc.connStr);
    if (!parseErr) {
      ASSERT_FALSE(cluster.has_value());
      EXPECT_EQ(cluster.error().Message(), parseErr.error().Message());
      continue;
    }
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(cluster.has_value());
      EXPECT_EQ(cluster.error().Message(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
    // Comparing the whole vector requires exactly one manager as well as the right kind: for
    // "orvelle2" it must be {"fl"}, with no core manager tried first.
    EXPECT_EQ(rf.made, std::vector<std::string>{tc.wantKind});
    // Runs while the cluster is open, since some checks ask its manager for live parts such as the
    // meter.
    if (tc.check) tc.check(**cluster);
    EXPECT_FALSE((*cluster)->Close());
  }
}

// Checks the default retry delays number by number. clusterFromOptions is enough for this, as the
// strategy is settled before any manager exists.
TEST(ConnectTest, DefaultBackoff) {
  auto cluster = clusterFromOptions({});
  ASSERT_TRUE(cluster.has_value());
  auto* s = dynamic_cast<const BestEffortRetryStrategy*>((*cluster)->retryStrategy.get());
  ASSERT_NE(s, nullptr);
  std::vector<base::Duration> got;
  // Attempts count from 0 and the delay doubles from 1 ms: attempt 8 gives 256 ms. Attempt 9 would
  // give 512 ms and attempt 10 would give 1024 ms, so both are cut to the 500 ms ceiling. Eleven
  // values cover the step onto the ceiling and one stay on it.
  for (uint32_t n = 0; n < 11; ++n) got.push_back(s->backoffCalculator()(n));
  const std::vector<base::Duration> want = {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 256ms, 500ms, 500ms};
  EXPECT_EQ(got, want);
}

// Follows the reference Connect takes on the tracer through each stage at which it can stop. The
// rows go in the order of the stages: reading the keys, buildConfig, connect, and success.
TEST(ConnectTest, TracerReferenceAndReleases) {
  struct Case {
    std::string name;
    std::string connStr;
    std::optional<std::string> groupErr;  // the agent group's creation fails with it
    // References taken on the tracer. The same number is expected for releases at the end, so a
    // row fails on a leak and on a double release alike.
    int wantAdds;
    bool wantConnected;
  };
  const std::vector<Case> cases = {
      {"a bad key: nothing made", "orvelle://127.0.0.1?kv_timeout=x", std::nullopt, 0, false},
      {"buildConfig fails: released", "nosuch://127.0.0.1", std::nullopt, 1, false},
      {"connect fails: released", "orvelle://127.0.0.1", "no route", 1, false},
      {"connected: released at close", "orvelle://127.0.0.1", std::nullopt, 1, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    recordingFactories rf;
    // Must be set before Connect runs, because the fake fails at the moment the group is created.
    if (tc.groupErr) rf.groups.err = base::Error::New(*tc.groupErr);
    // The test and the options both hold this pointer throughout, so its lifetime says nothing
    // about releases; the adds and decs counters do.
    auto tracer = std::make_shared<testutil::countingTracer>();
    auto meter = NewLoggingMeter();
    ClusterOptions opts;
    opts.Tracer = tracer;
    opts.Meter = meter;
    auto cluster = connectWith(tc.connStr, opts, rf.factories());
    // Fatal on a mismatch, since the code below reads either the error or the value and would
    // touch the wrong one.
    ASSERT_EQ(cluster.has_value(), tc.wantConnected);
    EXPECT_EQ(tracer->adds.load(), tc.wantAdds);
    if (tc.groupErr) {
      EXPECT_EQ(cluster.error().Message(), *tc.groupErr);
    }
    if (tc.wantConnected) {
      // An open cluster must still hold its reference; a release here would leave the tracer
      // unowned while operations can use it.
      EXPECT_EQ(tracer->decs.load(), 0);
      EXPECT_FALSE((*cluster)->Close());
    }
    // For the failed rows the release must have happened before connectWith returned. For the
    // connected row it must come from Close, as the Cluster is still in scope and its destructor
    // has not run.
    EXPECT_EQ(tracer->decs.load(), tc.wantAdds);
  }
}

// Covers the three ways a cluster ends: closed once, closed again, and dropped while open. The
// fake group's counter tells whether the manager beneath was really closed, and how often.
TEST(ConnectTest, CloseTwiceAndCloseOnDestruction) {
  recordingFactories rf;
  {
    auto cluster = connectWith("orvelle://127.0.0.1", {}, rf.factories());
    ASSERT_TRUE(cluster.has_value());
    auto users = (*cluster)->Users();
    EXPECT_EQ(users.controller().service, "management");
    // Succeeds before the close, so that the failure of the same controller further down can be
    // put down to the close.
    EXPECT_TRUE(users.controller().get().has_value());

    EXPECT_FALSE((*cluster)->Close());
    EXPECT_TRUE(base::Is((*cluster)->Close(), ErrShutdown));
    // Still one after two calls: the second was refused without reaching the group.
    EXPECT_EQ(rf.groups.group->closes.load(), 1);
    // A facade made before the close outlives it and fails.
    EXPECT_TRUE(base::Is(users.controller().get().error(), ErrShutdown));
  }
  // The Cluster has now been destroyed as well, and its destructor must not close a second time.
  EXPECT_EQ(rf.groups.group->closes.load(), 1);

  // A fresh recorder, because the count of the first is already one and could hide a missing
  // close.
  recordingFactories dropped;
  {
    auto cluster = connectWith("orvelle://127.0.0.1", {}, dropped.factories());
    ASSERT_TRUE(cluster.has_value());
  }
  // Nothing called Close in that block, so this one close comes from the destructor.
  EXPECT_EQ(dropped.groups.group->closes.load(), 1);
}

// What the operations hand their providers.
struct recordingProviders final : queryProvider, analyticsProvider {
  base::Result<QueryResult> Query(const std::string& statement, const keyspace* scope,
                                  const QueryOptions& opts) override {
    // Keeps the scope as a bare pointer, while the strings are copied. The keyspace it points to
    // must therefore outlive the checks that read it.
    calls.push_back({statement, scope, opts.ClientContextID});
    return QueryResult{};
  }
  base::Result<AnalyticsResult> AnalyticsQuery(const std::string& statement, const keyspace* scope,
                                               const AnalyticsOptions* opts) override {
    // The marker makes a null options pointer distinguishable from options with an empty id. The
    // test expects "" for a call made without options, so a null would show up as a mismatch.
    calls.push_back({statement, scope, opts ? opts->ClientContextID : "<no options>"});
    return AnalyticsResult{};
  }
  struct call {
    std::string statement;
    const keyspace* scope;
    std::string clientContextID;
  };
  std::vector<call> calls;
};

// A manager that hands out the recording providers, meters and counts operations.
class queryingMgr final : public stubConnectionMgr {
 public:
  void MarkOpBeginning() override { ++begun; }
  void MarkOpCompleted() override { ++completed; }
  std::shared_ptr<meterWrapper> getMeter() override { return meterW; }
  // Both getters hand out the same object, so query and analytics statements land in one list in
  // the order they were made.
  base::Result<std::shared_ptr<queryProvider>> getQueryProvider() override { return providers; }
  base::Result<std::shared_ptr<analyticsProvider>> getAnalyticsProvider() override { return providers; }

  std::shared_ptr<recordingProviders> providers = std::make_shared<recordingProviders>();
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  // Members are initialised in declaration order, so this must stay below meter; placed above it,
  // the wrapper would be built from a pointer that does not exist yet.
  std::shared_ptr<meterWrapper> meterW = std::make_shared<meterWrapper>(meter);
  // Plain integers are enough, as the tests issue their operations one after another from a single
  // thread.
  int begun = 0;
  int completed = 0;
};

// Sends plain statements and one transaction through the Cluster and then compares three records
// of them: what the providers received, how many operations the manager counted, and what was
// metered.
TEST(ClusterQueryTest, OperationsReachTheirProvidersThroughTheRunner) {
  auto mgr = std::make_shared<queryingMgr>();
  // The factory ignores its arguments and returns the manager made above, so the test can go on
  // inspecting it. The other factory may stay empty because this scheme does not select it.
  auto cluster = connectWith("orvelle://127.0.0.1", {},
                             {.core = [mgr](const Cluster&, auto, auto) { return mgr; }, .fl = nullptr});
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  Cluster& c = **cluster;

  QueryOptions qopts;
  qopts.ClientContextID = "q-id";
  AnalyticsOptions aopts;
  aopts.ClientContextID = "a-id";
  EXPECT_TRUE(c.Query("SELECT 1"));
  EXPECT_TRUE(c.Query("SELECT 2", &qopts));
  EXPECT_TRUE(c.AnalyticsQuery("SELECT 3"));  // the provider still gets options, all zero
  EXPECT_TRUE(c.AnalyticsQuery("SELECT 4", &aopts));

  // As a transaction the statement never reaches the query provider.
  qopts.AsTransaction = std::make_shared<SingleQueryTransactionOptions>();
  auto tx = c.Query("UPDATE t SET x = 1", &qopts);
  ASSERT_FALSE(tx);
  // The error comes from the stub's missing transactions provider, which proves the statement took
  // the transactions path: the query provider here would have succeeded.
  EXPECT_TRUE(base::Is(tx.error(), ErrFeatureNotAvailable)) << tx.error().Message();

  const auto& calls = mgr->providers->calls;
  // Four of the five statements. The size is asserted first so that the indexing below stays in
  // range.
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SELECT 1", ""}, {"SELECT 2", "q-id"}, {"SELECT 3", ""}, {"SELECT 4", "a-id"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].statement, want[i].first);
    EXPECT_EQ(calls[i].clientContextID, want[i].second);
    EXPECT_EQ(calls[i].scope, nullptr);
  }
  // Four plain statements and the transaction's own Query make five, and the inner run makes six.
  EXPECT_EQ(mgr->begun, 6);  // the transaction counts once more, in the transactions' runner
  // Equal to the number begun although one statement failed. An operation left uncounted here
  // would keep a later Close waiting.
  EXPECT_EQ(mgr->completed, 6);

  std::vector<RecordingMeter::Call> metered = mgr->meter->Calls();
  // One fewer than the operations counted: the transaction passes through two runs but leaves a
  // single record.
  ASSERT_EQ(metered.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> wantMetered = {
      {"query", "query"}, {"query", "query"}, {"analytics", "analytics"}, {"analytics", "analytics"},
      {"query", "query"}};
  for (std::size_t i = 0; i < wantMetered.size(); ++i) {
    EXPECT_EQ(metered[i].tags.at("db.orvelle.service"), wantMetered[i].first);
    EXPECT_EQ(metered[i].tags.at("db.operation"), wantMetered[i].second);
  }
  // The failed transaction is metered too, with its error's name as the outcome.
  EXPECT_EQ(metered[4].tags.at("outcome"), "FeatureNotAvailable");
  EXPECT_FALSE(c.Close());
}

// The scope names itself to the provider, meters under its keyspace and keeps transactions off
// the provider; its handles are built without a call.
TEST(ScopeTest, StatementsCarryTheScopeAndAreMeteredUnderItsKeyspace) {
  auto mgr = std::make_shared<queryingMgr>();
  auto cluster = connectWith("orvelle://127.0.0.1", {},
                             {.core = [mgr](const Cluster&, auto, auto) { return mgr; }, .fl = nullptr});
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  // The handle comes back directly and not as a result, so a problem with the bucket would show at
  // the first operation.
  std::shared_ptr<Bucket> bucket = (*cluster)->Bucket("travel");
  const Scope scope = bucket->Scope("inventory");
  EXPECT_EQ(scope.Name(), "inventory");
  EXPECT_EQ(scope.BucketName(), "travel");

  EXPECT_TRUE(scope.Query("SELECT 1"));
  EXPECT_TRUE(scope.AnalyticsQuery("SELECT 2"));
  QueryOptions tx;
  tx.AsTransaction = std::make_shared<SingleQueryTransactionOptions>();
  auto txr = scope.Query("UPDATE t SET x = 1", &tx);
  ASSERT_FALSE(txr);
  EXPECT_TRUE(base::Is(txr.error(), ErrFeatureNotAvailable)) << txr.error().Message();

  const auto& calls = mgr->providers->calls;
  ASSERT_EQ(calls.size(), 2u);  // the transaction never reached the provider
  for (const auto& call : calls) {
    ASSERT_NE(call.scope, nullptr);
    EXPECT_EQ(call.scope->bucketName, "travel");
    EXPECT_EQ(call.scope->scopeName, "inventory");
    // A statement addresses a scope as a whole, so the collection stays empty.
    EXPECT_EQ(call.scope->collectionName, "");
  }
  std::vector<RecordingMeter::Call> metered = mgr->meter->Calls();
  // Query, analytics and the transaction, in that order; the failed one carries the same keyspace
  // tags.
  ASSERT_EQ(metered.size(), 3u);
  for (const auto& m : metered) {
    EXPECT_EQ(m.tags.at("db.name"), "travel");
    EXPECT_EQ(m.tags.at("db.orvelle.scope"), "inventory");
    // With no collection the tag is left out altogether and not sent as an empty text.
    EXPECT_EQ(m.tags.count("db.orvelle.collection"), 0u);
  }
  EXPECT_EQ(metered[1].tags.at("db.orvelle.service"), "analytics");
  // Compares the two counts with each other, so the check holds however many runs a transaction
  // takes.
  EXPECT_EQ(mgr->begun, mgr->completed);

  Collection a = scope.Collection("hotels");
  Collection b = scope.Collection("hotels");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.keyspace.collectionName, b.keyspace.collectionName);
  EXPECT_EQ(a.keyspace.scopeName, "inventory");
  // Separate collection handles still share the one bucket they were opened from.
  EXPECT_EQ(a.bucket, b.bucket);
  EXPECT_EQ(a.useMutationTokens, scope.useMutationTokens);

  // The facades hold a controller of service "management" under the scope's keyspace, even as copies.
  ScopeSearchIndexManager indexes = scope.SearchIndexes();
  const ScopeSearchIndexManager copy = indexes;
  EXPECT_EQ(copy.controller().service, "management");
  // The controller holds a pointer to a keyspace stored in the facade itself. A plain memberwise
  // copy would leave it pointing into the original, and dangling once that was gone, so the copy
  // must point at its own.
  EXPECT_EQ(copy.controller().keyspace, &copy.scope().keyspace);
  EXPECT_EQ(copy.controller().keyspace->scopeName, "inventory");
  EXPECT_EQ(scope.EventingFunctions().scope().Name(), "inventory");
  EXPECT_FALSE((*cluster)->Close());
}

// Uses the core manager over the fake group and not the stub, whose getters ignore the closed flag
// and would not give ErrShutdown.
TEST(ClusterQueryTest, AClosedClusterRefusesBeforeAnythingIsSent) {
  recordingFactories rf;
  auto cluster = connectWith("orvelle://127.0.0.1", {}, rf.factories());
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  // Fatal, because the two refusals below mean nothing unless this close succeeded.
  ASSERT_FALSE((*cluster)->Close());
  auto q = (*cluster)->Query("SELECT 1");
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), ErrShutdown)) << q.error().Message();
  auto a = (*cluster)->AnalyticsQuery("SELECT 1");
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrShutdown)) << a.error().Message();
}

}  // namespace
}  // namespace plover
