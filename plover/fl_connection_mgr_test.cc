/*
 * Exercises the gRPC connection manager at two levels. The lighter tests call buildConfig on a
 * hand-made cluster and read back the resolved host and dial options, with nothing dialled. The
 * others go through Connect, mostly against a simulator process, and compare what the getters
 * return with the calls the simulator recorded. Small fakes for the authenticator, tracer and
 * meter keep what they were asked or handed, so a test can compare pointers and counts after the
 * fact. The shutdown test runs close on a second thread and steers it by marking an operation as
 * begun and completed.
 */
#include "plover/fl_connection_mgr.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/context.h"
#include "dialspec/dialspec.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/fl_sim_test_util.h"
#include "plover/query_result.h"
#include "quillonrpc/services.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/library_sanitizers.h"

namespace plover {
namespace {

using plover::testing::FarlightSimProcess;

// Gives the pairs it holds, or its error, and keeps the request it was asked with.
class PairsAuthenticator final : public Authenticator {
 public:
  // The defaulted err is the empty error, meaning success. Empty pairs with no error is therefore
  // a distinct case: the authenticator answers normally but has nothing to give.
  explicit PairsAuthenticator(std::vector<UserPassPair> pairs, base::Error err = {})
      : pairs_(std::move(pairs)), err_(std::move(err)) {}

  // A null certificate is returned as a success value, not an error, so these tests authenticate
  // by user and password alone.
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  // The request is recorded before the error is checked, so a refused request is counted in asked
  // as well.
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    asked.push_back(req);
    if (err_) return std::unexpected(err_);
    return pairs_;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  std::vector<AuthCredsRequest> asked;

 private:
  std::vector<UserPassPair> pairs_;
  base::Error err_;
};

// A span that does nothing but is not null. That matters because
// flOpManagerDefault::CheckReadyForOp fails an operation whose span is null.
class NoSpan final : public RequestSpan {
 public:
  void AddEvent(std::string_view, base::Time) override {}
  RequestSpanContext Context() override { return {}; }
  void End() override {}
  void SetAttribute(std::string_view, SpanAttributeValue) override {}
};

// A tracer that counts its users and is backed by a tracing library's provider.
class CountingTracer final : public RequestTracer, public refCountedRequestTracer, public OtelAwareRequestTracer {
 public:
  // The return type is qualified because inside this class the plain name RequestSpan means this
  // method, which hides the type.
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext&, std::string_view) override {
    return std::make_shared<NoSpan>();
  }
  uint32_t AddRef() override { return ++refs; }
  // Releases are counted apart from the balance in refs, so a test can tell exactly how many
  // happened: an AddRef followed by a DecRef leaves refs where it was, but decRefs has gone up by
  // one.
  uint32_t DecRef() override {
    ++decRefs;
    return --refs;
  }
  std::shared_ptr<quillonrpc::TracerProvider> Provider() override { return provider; }
  std::shared_ptr<void> Wrapped() override { return nullptr; }

  // Both counters are atomic because the shutdown test closes the cluster on another thread while
  // the test thread still uses the manager.
  std::atomic<uint32_t> refs{0};
  std::atomic<int> decRefs{0};
  // Null unless a test sets it. The tracer is then still telemetry aware, but contributes no
  // provider to the dial options.
  std::shared_ptr<quillonrpc::TracerProvider> provider;
};

// Its instruments are the no-op ones; what the tests look at is the provider pointer it hands out.
class OtelMeter final : public Meter, public OtelAwareMeter {
 public:
  base::Result<std::shared_ptr<::plover::Counter>> Counter(const std::string&, const MeterTags&) override {
    return defaultNoopCounter();
  }
  base::Result<std::shared_ptr<::plover::ValueRecorder>> ValueRecorder(const std::string&, const MeterTags&) override {
    return defaultNoopValueRecorder();
  }
  std::shared_ptr<quillonrpc::MeterProvider> Provider() override { return provider; }
  std::shared_ptr<void> Wrapped() override { return nullptr; }

  std::shared_ptr<quillonrpc::MeterProvider> provider;
};

// Serves only as an object with an address to compare. The test that uses it stops after
// buildConfig, so no call span is ever requested from it.
class NoTracerProvider final : public quillonrpc::TracerProvider {
 public:
  std::unique_ptr<quillonrpc::CallSpan> StartCallSpan(std::string_view,
                                                      const std::optional<quillonrpc::SpanContext>&) override {
    return nullptr;
  }
};

class NoMeterProvider final : public quillonrpc::MeterProvider {
 public:
  void RecordCall(std::string_view, quillonrpc::StatusCode, base::Duration) override {}
};

// Wraps the bare tracer and meter as the manager's constructor expects them, and leaves the
// manager unconfigured: the caller still has to run buildConfig before host or dialOptions mean
// anything.
std::shared_ptr<flConnectionMgr> newManager(const TimeoutsConfig& timeouts, std::shared_ptr<RequestTracer> tracer,
                                            std::shared_ptr<Meter> meter) {
  return std::make_shared<flConnectionMgr>(timeouts, std::make_shared<tracerWrapper>(std::move(tracer)),
                                           std::make_shared<meterWrapper>(std::move(meter)),
                                           NewBestEffortRetryStrategy());
}

// Each row builds a cluster from options, puts the parsed connection string into it by hand and
// runs buildConfig alone, so the host names need not resolve and no server is needed.
TEST(FlConnectionMgrTest, BuildConfigResolvesTheHostAndTakesTheFirstPairAndTheTLSSettings) {
  auto pool = toolshed::http::tls::CertPool::New(false);
  struct Case {
    const char* name;
    const char* connStr;
    std::vector<UserPassPair> pairs;
    base::Error authErr;
    bool skipVerify;
    std::shared_ptr<const CertPool> roots;
    const char* wantHost;  // null: buildConfig fails
    const base::Error* wantErr;
  };
  // Rows point at this error through wantErr, so it has to be declared before the table and
  // outlive the loop.
  const base::Error refused = base::Error::New("no credentials today");
  const std::vector<Case> cases = {
      {"default port, first of two pairs", "orvelle2://h1", {{"first", "pw1"}, {"second", "pw2"}}, {}, false, nullptr,
       "h1:18098", nullptr},
      {"own port, roots and skip-verify passed as given", "orvelle2://10.0.0.7:4000", {{"u", "p"}}, {}, true, pool,
       "10.0.0.7:4000", nullptr},
      {"IPv6 literal", "orvelle2://[::1]", {{"u", "p"}}, {}, false, nullptr, "[::1]:18098", nullptr},
      {"two hosts", "orvelle2://h1,h2", {{"u", "p"}}, {}, false, nullptr, nullptr, &dialspec::ErrOrvelle2Hosts},
      {"authenticator fails", "orvelle2://h1", {}, refused, false, nullptr, nullptr, &refused},
      {"authenticator gives no pair", "orvelle2://h1", {}, {}, false, nullptr, nullptr, &ErrNoGrpcCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterOptions opts;
    auto auth = std::make_shared<PairsAuthenticator>(c.pairs, c.authErr);
    opts.Authenticator = auth;
    opts.SecurityConfig.TLSSkipVerify = c.skipVerify;
    opts.SecurityConfig.TLSRootCAs = c.roots;
    auto cluster = clusterFromOptions(opts);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    auto parsed = dialspec::Parse(c.connStr);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    (*cluster)->cSpec = *parsed;

    auto mgr = newManager({}, std::make_shared<CountingTracer>(), std::make_shared<NoopMeter>());
    base::Error err = mgr->buildConfig(**cluster);
    // The failing rows end here. The checks below index pairs[0], which only rows with at least
    // one pair may reach.
    if (!c.wantHost) {
      EXPECT_TRUE(base::Is(err, *c.wantErr)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(mgr->host(), c.wantHost);
    const quillonrpc::DialOptions& dial = mgr->dialOptions();
    EXPECT_EQ(dial.Username, c.pairs[0].username);
    EXPECT_EQ(dial.Password, c.pairs[0].password);
    EXPECT_EQ(dial.InsecureSkipVerify, c.skipVerify);
    // Despite the field's name, this carries the root pool the server is verified against. The
    // comparison is between pointers, so the very pool given in the options must arrive, or null
    // where none was given.
    EXPECT_EQ(dial.ClientCertificate, c.roots);
    EXPECT_TRUE(dial.Logger.has_value()) << "the SDK's gRPC logger";
    EXPECT_EQ(dial.PoolSize, 0u);
    // The tracer here is telemetry aware with an unset provider, so this also covers a null
    // provider passing through unchanged.
    EXPECT_EQ(dial.TracerProvider, nullptr);
    EXPECT_EQ(dial.MeterProvider, nullptr);
    // The authenticator is asked exactly once, with a default service and an empty endpoint. One
    // pair serves the whole connection, so an authenticator cannot vary its answer by service
    // here.
    ASSERT_EQ(auth->asked.size(), 1u);
    EXPECT_EQ(auth->asked[0].service, ServiceType{});
    EXPECT_EQ(auth->asked[0].endpoint, "");
  }
}

// Checks by pointer that the providers themselves end up in the dial options. They are set before
// the manager is built, because buildConfig's result is all this test looks at.
TEST(FlConnectionMgrTest, TelemetryAwareTracerAndMeterHandTheirProvidersToTheDial) {
  auto tracer = std::make_shared<CountingTracer>();
  tracer->provider = std::make_shared<NoTracerProvider>();
  auto meter = std::make_shared<OtelMeter>();
  meter->provider = std::make_shared<NoMeterProvider>();
  ClusterOptions opts;
  opts.Authenticator = std::make_shared<PairsAuthenticator>(std::vector<UserPassPair>{{"u", "p"}});
  auto cluster = clusterFromOptions(opts);
  ASSERT_TRUE(cluster);
  (*cluster)->cSpec = *dialspec::Parse("orvelle2://h1");

  auto mgr = newManager({}, tracer, meter);
  ASSERT_FALSE(mgr->buildConfig(**cluster));
  EXPECT_EQ(mgr->dialOptions().TracerProvider, tracer->provider);
  EXPECT_EQ(mgr->dialOptions().MeterProvider, meter->provider);
}

// A context that ends after d, cancelled when the object goes.
class Within {
 public:
  explicit Within(base::Duration d) : ctx_(base::WithTimeout(base::Context::Background(), d)) {}
  // Cancelling here ends the context even when the time has not run out, for instance when an
  // ASSERT leaves the test early.
  ~Within() { ctx_.second(); }
  // The reference is valid only while this object lives, so keep the Within in a named variable
  // for as long as its calls run.
  const base::Context& ctx() const { return ctx_.first; }

 private:
  // The context first, then the function that cancels it.
  std::pair<base::Context, base::CancelFunc> ctx_;
};

// Connect against the simulator, which wants the first pair of the authenticator as basic
// credentials and is verified against the test authority.
class FlConnectionMgrSimTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the simulator needs the certificates, and the options need the
  // authority made from them. A fatal failure in SetUp keeps the test body from running, so tests
  // may use cluster_ and mgr_ without checking them.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    // The password contains a colon on purpose. Basic credentials are split at the first colon, so
    // "tw-user:se:cret" must still read as user "tw-user" with password "se:cret".
    sim_.emplace(certs_, std::vector<std::string>{"--user", "tw-user", "--password", "se:cret"});
    ASSERT_TRUE(sim_->ok());

    ClusterOptions opts;
    opts.Authenticator = std::make_shared<PairsAuthenticator>(
        std::vector<UserPassPair>{{"tw-user", "se:cret"}, {"other", "wrong"}});
    opts.SecurityConfig.TLSRootCAs = plover::testing::testAuthority(certs_);
    ASSERT_TRUE(opts.SecurityConfig.TLSRootCAs);
    // The two timeouts differ so that a test can tell which one a provider was given: 75 seconds
    // can only be the query timeout, 10 seconds only the management one.
    opts.TimeoutsConfig.QueryTimeout = 75 * base::kSecond;
    opts.TimeoutsConfig.ManagementTimeout = 10 * base::kSecond;
    opts.Tracer = tracer_;
    auto cluster = Connect(sim_->connStr(), opts);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    cluster_ = std::move(*cluster);
    mgr_ = std::dynamic_pointer_cast<flConnectionMgr>(cluster_->connectionMgr);
    ASSERT_TRUE(mgr_) << "orvelle2 connects over gRPC";
  }

  // Members are destroyed in reverse order: the manager and cluster go before the simulator they
  // talk to, and the certificates go last because the simulator was started with them.
  toolshed::testutil::TestCerts certs_;
  std::optional<FarlightSimProcess> sim_;
  // The fixture holds its own reference, so the counts can still be read after the cluster has let
  // the tracer go.
  std::shared_ptr<CountingTracer> tracer_ = std::make_shared<CountingTracer>();
  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<flConnectionMgr> mgr_;
};

// Fl is named by the caller and P is deduced from the getter's result. Failures are recorded
// without stopping the test, and null is returned for both an error and a provider of another
// kind, so callers must ASSERT the pointer before using it.
template <class Fl, class P>
std::shared_ptr<Fl> kindOf(const base::Result<std::shared_ptr<P>>& got) {
  EXPECT_TRUE(got) << got.error().Message();
  if (!got) return nullptr;
  auto fl = std::dynamic_pointer_cast<Fl>(*got);
  EXPECT_TRUE(fl) << typeid(Fl).name();
  return fl;
}

// The calls of a path reached the simulator with the first pair as basic credentials.
void expectCallsWithFirstPair(const FarlightSimProcess& sim, std::string_view path) {
  // The server writes how the call ended after the client has its answer.
  EXPECT_TRUE(sim.await(path, {{"ended", 1}})) << path;
  nlohmann::json calls = sim.calls(path);
  // Exactly one call is expected, so a test can use this helper once per path and must make a
  // single call to that path beforehand. The ASSERT leaves only this helper; the calling test
  // carries on.
  ASSERT_EQ(calls.size(), 1u) << path;
  EXPECT_EQ(FarlightSimProcess::authorizationOf(calls[0]),
            std::vector<std::string>{"Basic " + base::Base64Encode(std::string_view("tw-user:se:cret"))})
      << path;
  EXPECT_EQ(calls[0]["status"], "OK") << path;
}

// Reads the stream to its end, which must be the normal one.
template <class Response>
void drain(quillonrpc::StreamResult<Response> stream) {
  ASSERT_TRUE(stream) << stream.error().Message();
  // The loop stops at the first error, and only ErrEOF counts as a proper end. A stream without
  // any response passes too, since its first Recv already gives ErrEOF. What bounds the wait is
  // the context the stream was opened with.
  base::Result<Response> next = (*stream)->Recv();
  while (next) next = (*stream)->Recv();
  EXPECT_TRUE(base::Is(next.error(), base::ErrEOF)) << next.error().Message();
}

TEST_F(FlConnectionMgrSimTest, EachGetterGivesItsKindOverTheDialledConnection) {
  // One 20 second budget covers all the calls below together, not each of them.
  Within call(20 * base::kSecond);

  auto kv = kindOf<kvProviderFl>(mgr_->getKvProvider("travel"));
  ASSERT_TRUE(kv);
  ASSERT_TRUE(kv->tracer);
  EXPECT_EQ(kv->tracer->tracer(), tracer_);
  ASSERT_TRUE(kv->client->Get(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.kv.v1.KvService/Get");

  auto bulk = kindOf<kvBulkProviderFl>(mgr_->getKvBulkProvider("travel"));
  ASSERT_TRUE(bulk);
  // The same wrapper object is expected, not merely an equal one, so the pointers are compared.
  EXPECT_EQ(bulk->meter, mgr_->getMeter());

  // Every gRPC provider but key-value runs with the query timeout, whatever its service.
  auto expectManager = [](const flProviderBase& p, const char* service) {
    EXPECT_EQ(p.managerProvider->service(), service);
    EXPECT_EQ(p.managerProvider->defaultTimeout(), 75 * base::kSecond) << service;
    // No timeout is set on the new manager, so Timeout falls back to the provider's default.
    // CheckReadyForOp then passes because that default is not zero and the fixture's tracer gives
    // a span.
    auto op = p.managerProvider->NewManager(nullptr, "op", {});
    EXPECT_EQ(op->Timeout(), 75 * base::kSecond) << service;
    EXPECT_FALSE(op->CheckReadyForOp());
  };

  auto query = kindOf<queryProviderFl>(mgr_->getQueryProvider());
  ASSERT_TRUE(query);
  expectManager(*query, "query");
  drain(query->provider->Query(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.query.v1.QueryService/Query");

  auto queryIndex = kindOf<queryIndexProviderFl>(mgr_->getQueryIndexProvider());
  ASSERT_TRUE(queryIndex);
  // The index and admin providers name their service "management" yet are expected to carry 75
  // seconds, not the 10 that SetUp gives ManagementTimeout.
  expectManager(*queryIndex, "management");
  ASSERT_TRUE(queryIndex->provider->GetAllIndexes(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.admin.query.v1.QueryAdminService/GetAllIndexes");

  auto search = kindOf<searchProviderFl>(mgr_->getSearchProvider());
  ASSERT_TRUE(search);
  expectManager(*search, "search");
  drain(search->provider->SearchQuery(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.search.v1.SearchService/SearchQuery");

  auto searchIndex = kindOf<searchIndexProviderFl>(mgr_->getSearchIndexProvider());
  ASSERT_TRUE(searchIndex);
  expectManager(*searchIndex, "management");
  ASSERT_TRUE(searchIndex->provider->ListIndexes(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.admin.search.v1.SearchAdminService/ListIndexes");

  auto collections = kindOf<collectionsManagementProviderFl>(mgr_->getCollectionsManagementProvider("travel"));
  ASSERT_TRUE(collections);
  expectManager(*collections, "management");
  EXPECT_EQ(collections->bucketName, "travel");
  ASSERT_TRUE(collections->provider->ListCollections(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.admin.collection.v1.CollectionAdminService/ListCollections");

  auto buckets = kindOf<bucketManagementProviderFl>(mgr_->getBucketManagementProvider());
  ASSERT_TRUE(buckets);
  expectManager(*buckets, "management");
  ASSERT_TRUE(buckets->provider->ListBuckets(call.ctx(), {}));
  expectCallsWithFirstPair(*sim_, "/orvelle.admin.bucket.v1.BucketAdminService/ListBuckets");

  // The bucket name is arbitrary: the getter succeeds without the bucket being known.
  auto ready = kindOf<waitUntilReadyProviderFl>(mgr_->getWaitUntilReadyProvider("any bucket"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->defaultRetryStrategy, cluster_->retryStrategy);
  // Polled rather than read once, because the connection state changes in the background.
  EXPECT_TRUE(toolshed::testutil::Eventually(
      [&] { return ready->client->ConnectionState() == quillonrpc::ConnStateOnline; }));

  // The getter succeeds and the refusal comes from Run. The flag proves that Run turns the call
  // down before the caller's logic is entered, so no half of a transaction can have run.
  auto txns = mgr_->getTransactionsProvider();
  ASSERT_TRUE(txns);
  bool logicRan = false;
  auto run = (*txns)->Run(
      [&](TransactionAttemptContext&) {
        logicRan = true;
        return base::Error{};
      },
      nullptr, false);
  ASSERT_FALSE(run);
  EXPECT_FALSE(logicRan);
  EXPECT_TRUE(base::Is(run.error(), ErrFeatureNotAvailable));
  ASSERT_NE(base::As<wrappedError>(run.error()), nullptr);
  EXPECT_EQ(base::As<wrappedError>(run.error())->Message,
            "transactions are not currently supported against the orvelle2 protocol");

  EXPECT_FALSE(mgr_->openBucket("travel")) << "buckets need no opening";
}

// The getters that do not work over gRPC, each called once.
std::vector<std::pair<const char*, base::Error>> unsupportedGetters(connectionManager& m) {
  // Generic because each getter's result holds a different provider type. Success maps to the
  // empty error, so a getter that unexpectedly works fails the caller's error comparison instead
  // of being skipped.
  auto errOf = [](const auto& r) { return r ? base::Error{} : r.error(); };
  return {
      {"connection", errOf(m.connection("travel"))},
      {"getKvCapabilitiesProvider", errOf(m.getKvCapabilitiesProvider("travel"))},
      {"getViewProvider", errOf(m.getViewProvider("travel"))},
      {"getViewIndexProvider", errOf(m.getViewIndexProvider("travel"))},
      {"getAnalyticsProvider", errOf(m.getAnalyticsProvider())},
      {"getAnalyticsIndexProvider", errOf(m.getAnalyticsIndexProvider())},
      {"getDiagnosticsProvider", errOf(m.getDiagnosticsProvider(""))},
      {"getEventingManagementProvider", errOf(m.getEventingManagementProvider())},
      {"getUserManagerProvider", errOf(m.getUserManagerProvider())},
      {"getInternalProvider", errOf(m.getInternalProvider())},
      {"getHTTPProvider", errOf(m.getHTTPProvider(""))},
      {"getSearchCapabilitiesProvider", errOf(m.getSearchCapabilitiesProvider())},
  };
}

// The counterpart of unsupportedGetters. Both lists are kept by hand, so a new getter has to be
// added to one of them to be covered by the shutdown test.
std::vector<std::pair<const char*, base::Error>> workingGetters(connectionManager& m) {
  auto errOf = [](const auto& r) { return r ? base::Error{} : r.error(); };
  return {
      {"getKvProvider", errOf(m.getKvProvider("travel"))},
      {"getKvBulkProvider", errOf(m.getKvBulkProvider("travel"))},
      {"getQueryProvider", errOf(m.getQueryProvider())},
      {"getQueryIndexProvider", errOf(m.getQueryIndexProvider())},
      {"getSearchProvider", errOf(m.getSearchProvider())},
      {"getSearchIndexProvider", errOf(m.getSearchIndexProvider())},
      {"getCollectionsManagementProvider", errOf(m.getCollectionsManagementProvider("travel"))},
      {"getBucketManagementProvider", errOf(m.getBucketManagementProvider())},
      {"getWaitUntilReadyProvider", errOf(m.getWaitUntilReadyProvider(""))},
      {"getTransactionsProvider", errOf(m.getTransactionsProvider())},
  };
}

// The order is the point: check the refusing getters, hold an operation open, start close, see
// that it shuts the getters yet does not return, let the operation finish, and only then look at
// the final state.
TEST_F(FlConnectionMgrSimTest, CloseWaitsForOperationsThenShutsTheWorkingGettersOnly) {
  for (const auto& [name, err] : unsupportedGetters(*mgr_))
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << name << " before close: " << err.Message();
  auto heldAcrossClose = mgr_->getKvProvider("travel");
  ASSERT_TRUE(heldAcrossClose);

  mgr_->MarkOpBeginning();
  // std::launch::async is required. A deferred task would not start until get, and the getters
  // would never be seen to shut.
  auto closing = std::async(std::launch::async, [&] { return cluster_->Close(); });
  // Waiting for a getter to fail proves that close has begun. Without this step the check below
  // could pass merely because the other thread had not started.
  ASSERT_TRUE(toolshed::testutil::Eventually([&] { return !mgr_->getQueryProvider(); }));
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "close returned with an operation in flight";
  // Must come before closing.get(), which would otherwise wait forever for a close that is itself
  // waiting for this operation.
  mgr_->MarkOpCompleted();
  base::Error closeErr = closing.get();
  EXPECT_FALSE(closeErr) << closeErr.Message();

  for (const auto& [name, err] : workingGetters(*mgr_))
    EXPECT_TRUE(base::Is(err, ErrShutdown)) << name << " after close: " << err.Message();
  for (const auto& [name, err] : unsupportedGetters(*mgr_))
    EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable)) << name << " after close: " << err.Message();
  EXPECT_EQ(mgr_->getMeter(), nullptr);
  EXPECT_EQ(tracer_->decRefs.load(), 1);

  // The manager is closed directly this time, since the cluster has already closed it once.
  EXPECT_TRUE(base::Is(mgr_->close(), ErrShutdown));
  EXPECT_EQ(tracer_->decRefs.load(), 1) << "a second close releases nothing";

  // A provider taken before the close stays safe to use: its calls fail, nothing is freed.
  Within call(5 * base::kSecond);
  auto got = std::dynamic_pointer_cast<kvProviderFl>(*heldAcrossClose)->client->Get(call.ctx(), {});
  EXPECT_FALSE(got);
}

// The error comes from buildConfig, which precedes dialling, so nothing has to listen at the
// address.
TEST(FlConnectionMgrConnectTest, AnAuthenticatorWithoutAPairFailsConnectClearly) {
  ClusterOptions opts;
  opts.Authenticator = std::make_shared<PairsAuthenticator>(std::vector<UserPassPair>{});
  auto cluster = Connect("orvelle2://127.0.0.1:1", opts);
  ASSERT_FALSE(cluster);
  EXPECT_TRUE(base::Is(cluster.error(), ErrNoGrpcCredentials)) << cluster.error().Message();
}

// The connection always uses TLS; a server without it fails each operation at once with an error
// that says so, where retrying "service not available" would have run out the operation's time.
TEST(FlConnectionMgrConnectTest, AServerWithoutTLSFailsEachOperationAtOnceNamingTLS) {
  toolshed::testutil::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  FarlightSimProcess sim(certs, {"--plaintext"});
  ASSERT_TRUE(sim.ok());
  ClusterOptions opts = plover::testing::simClusterOptions(certs);
  // A long limit makes the difference visible: an operation that retried until its time ran out
  // would end in ErrTimeout, which is excluded below.
  opts.TimeoutsConfig.KVTimeout = 60 * base::kSecond;
  auto cluster = Connect(sim.connStr(), opts);
  // Connect succeeds even here, because the pool connects in the background; the failure shows up
  // in the operations instead.
  ASSERT_TRUE(cluster) << cluster.error().Message();
  Collection coll = (*cluster)->Bucket("b")->Scope("s").Collection("c");

  auto got = coll.Get("k");
  ASSERT_FALSE(got);
  auto queried = (*cluster)->Query("SELECT 1", nullptr);
  ASSERT_FALSE(queried);
  for (const base::Error& err : {got.error(), queried.error()}) {
    EXPECT_TRUE(base::Is(err, quillonrpc::ErrServerNotTLS)) << err.Message();
    EXPECT_NE(err.Message().find("does not speak TLS"), std::string::npos) << err.Message();
    // ErrServiceNotAvailable is the error flOpManagerDefault::RetryReasonFor gives a retry reason
    // for, so an error that matched it would be eligible for retrying.
    EXPECT_FALSE(base::Is(err, ErrServiceNotAvailable)) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrTimeout)) << err.Message();
  }
  // The handshake fails before any request is sent, so the simulator has no call on record.
  EXPECT_TRUE(sim.calls("/orvelle.kv.v1.KvService/Get").empty());
  EXPECT_FALSE((*cluster)->Close());
}

}  // namespace
}  // namespace plover
