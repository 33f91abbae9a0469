/*
 * Builds a cluster handle from options and a connection string, connects it, and offers
 * cluster-level queries, searches and managers. connectWith parses the string, fills the cluster
 * from the options, lets the string's options override them, and only then has a factory chosen by
 * scheme create the connection manager, which reads that finished configuration. Operations get
 * their provider through a controller that shares ownership of the manager. Close, or else the
 * destructor, closes the manager.
 */
#include "plover/cluster.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "plover/analytics.h"
#include "plover/analytics_index_manager.h"
#include "plover/auth.h"
#include "plover/bucket_manager.h"
#include "plover/eventing_manager.h"
#include "plover/user_manager.h"
#include "plover/query_index_manager.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/search_options.h"
#include "plover/search_result.h"
#include "plover/std_connection_mgr.h"
#include "plover/threshold_tracer.h"

namespace plover {

namespace {

using namespace std::chrono_literals;

// Zero and negative both count as "not set": a KVTimeout of 0 becomes 2500ms, while 1ms is kept.
base::Duration orDefault(base::Duration d, base::Duration def) { return d > base::Duration::zero() ? d : def; }

// The connection string's last value of the key, if it has one.
std::optional<std::string> lastValue(const dialspec::ConnSpec& connSpec, std::string_view key) {
  // A key may be repeated, and the last one wins: for "kv_timeout=1000&kv_timeout=3000" the answer
  // is "3000". No value at all gives nullopt, which callers treat as "leave the setting alone".
  std::vector<std::string> values = connSpec.GetOption(key);
  if (values.empty()) return std::nullopt;
  return std::move(values.back());
}

// strconv.ParseBool's texts.
base::Result<bool> parseBool(std::string_view s) {
  // Only these exact spellings count, so "yes" or "tRUE" is an error, not false. The caller
  // replaces the error text with one that names the option.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::unexpected(base::Error::New("invalid boolean"));
}

// Closes a manager that will not be handed out; its error is only logged.
void discardManager(connectionManager& mgr) {
  // The caller already has the error that made the connect fail and returns that one, so a second
  // failure from closing must not replace it.
  if (base::Error err = mgr.close()) logDebugf("Failed to close connectionManager of a failed connect: {}", err);
}

// Controllers keep a pointer to the keyspace, so it has to outlive them all; a function-local
// static does, and one empty object serves every cluster-level operation.
const keyspace& clusterKeyspace() {
  static const keyspace empty;
  return empty;
}

// The controller of a cluster-level operation: the manager's getter, the manager as operation
// controller, its meter and the cluster's (empty) keyspace.
template <class P>
providerController<std::shared_ptr<P>> clusterController(std::shared_ptr<connectionManager> mgr,
                                                         base::Result<std::shared_ptr<P>> (connectionManager::*getter)(),
                                                         std::string service) {
  // opController is a raw pointer. What keeps it valid is the shared pointer captured in get, so
  // the manager lives at least as long as the controller's getter.
  providerController<std::shared_ptr<P>> controller;
  controller.opController = mgr.get();
  controller.meter = mgr->getMeter();
  controller.keyspace = &clusterKeyspace();
  controller.service = std::move(service);
  // The move must come last: the lines above still use mgr. The provider is looked up each time
  // get is called, not when the controller is made.
  controller.get = [mgr = std::move(mgr), getter]() { return (mgr.get()->*getter)(); };
  return controller;
}

}  // namespace

// Applies defaults only; nothing here connects. connectionMgr and transactions stay unset until
// connectWith fills them in.
base::Result<std::unique_ptr<Cluster>> clusterFromOptions(const ClusterOptions& opts) {
  std::unique_ptr<Cluster> c(new Cluster());
  // An explicit Authenticator takes precedence, and Username and Password are then ignored.
  c->auth =
      opts.Authenticator ? opts.Authenticator : std::make_shared<PasswordAuthenticator>(opts.Username, opts.Password);

  const TimeoutsConfig& t = opts.TimeoutsConfig;
  // These defaults are settled before the connection string is read, so an option there replaces
  // either the caller's value or the default.
  c->timeoutsConfig = TimeoutsConfig{
      .ConnectTimeout = orDefault(t.ConnectTimeout, 10s),
      .KVTimeout = orDefault(t.KVTimeout, 2500ms),
      .KVDurableTimeout = orDefault(t.KVDurableTimeout, 10s),
      .KVScanTimeout = orDefault(t.KVScanTimeout, 10s),
      .ViewTimeout = orDefault(t.ViewTimeout, 75s),
      .QueryTimeout = orDefault(t.QueryTimeout, 75s),
      .AnalyticsTimeout = orDefault(t.AnalyticsTimeout, 75s),
      .SearchTimeout = orDefault(t.SearchTimeout, 75s),
      .ManagementTimeout = orDefault(t.ManagementTimeout, 75s),
  };

  c->transcoder = opts.Transcoder ? opts.Transcoder : std::make_shared<JSONTranscoder>();
  // The wrapper is made from c->retryStrategy after the default is chosen, so both fields stand
  // for the same strategy. The core factory takes the wrapper and the orvelle2 one the plain
  // strategy, so replacing one later without the other would split them.
  c->retryStrategy =
      opts.RetryStrategy ? opts.RetryStrategy : NewBestEffortRetryStrategy(quillon::ExponentialBackoff(1ms, 500ms, 2));
  c->retryStrategyWrapper = newCoreRetryStrategyWrapper(c->retryStrategy);

  // The options say "disable" and the cluster says "use" or "enabled", so these flags are negated;
  // an untouched false in the options leaves the feature on.
  c->useServerDurations = !opts.IoConfig.DisableServerDurations;
  c->useMutationTokens = !opts.IoConfig.DisableMutationTokens;
  c->orphanLoggerEnabled = !opts.OrphanReporterConfig.Disabled;
  c->orphanLoggerInterval = opts.OrphanReporterConfig.ReportInterval;
  c->orphanLoggerSampleSize = opts.OrphanReporterConfig.SampleSize;
  c->circuitBreakerConfig = opts.CircuitBreakerConfig;
  c->securityConfig = opts.SecurityConfig;
  c->internalConfig = opts.InternalConfig;
  c->transactionsConfig = opts.TransactionsConfig;
  c->compressionConfig = opts.CompressionConfig;
  c->appTelemetryConfig = opts.AppTelemetryConfig;
  c->compressor.CompressionEnabled = !opts.CompressionConfig.Disabled;
  c->compressor.CompressionMinSize = opts.CompressionConfig.MinSize;
  c->compressor.CompressionMinRatio = opts.CompressionConfig.MinRatio;
  c->preferredServerGroup = opts.PreferredServerGroup;
  return c;
}

// Runs after clusterFromOptions and before the factory, which reads the results. Errors name the
// option. Timeouts stored before a failing one stay written, which does no harm because
// connectWith then drops the cluster.
base::Error parseExtraConnStrOptions(Cluster& cluster, const dialspec::ConnSpec& connSpec) {
  TimeoutsConfig& t = cluster.timeoutsConfig;
  // Pairs each key with the field it overwrites; the pointers refer into the cluster passed in.
  // ConnectTimeout has no key here.
  const std::array<std::pair<std::string_view, base::Duration*>, 8> timeouts{{
      {"kv_timeout", &t.KVTimeout},
      {"kv_durable_timeout", &t.KVDurableTimeout},
      {"kv_scan_timeout", &t.KVScanTimeout},
      {"query_timeout", &t.QueryTimeout},
      {"analytics_timeout", &t.AnalyticsTimeout},
      {"search_timeout", &t.SearchTimeout},
      {"view_timeout", &t.ViewTimeout},
      {"management_timeout", &t.ManagementTimeout},
  }};
  // Goes in table order, not the string's: with both query_timeout and kv_timeout malformed, the
  // error names kv_timeout.
  for (const auto& [key, field] : timeouts) {
    std::optional<std::string> v = lastValue(connSpec, key);
    if (!v) continue;
    // Plain decimal milliseconds: "2500" means 2.5 seconds, and "10s" is refused as not a number.
    auto ms = base::ParseInt(*v, 10, 64);
    if (!ms) return base::Errorf("{} option must be a number", key);
    *field = std::chrono::duration_cast<base::Duration>(std::chrono::milliseconds(*ms));
  }
  // Overrides the value from the options in both directions: "false" turns telemetry back on even
  // if the options disabled it.
  if (std::optional<std::string> v = lastValue(connSpec, "disable_app_telemetry")) {
    auto b = parseBool(*v);
    if (!b) return base::Error::New("disable_app_telemetry option must be a boolean");
    cluster.appTelemetryConfig.Disabled = *b;
  }
  return {};
}

// The returned factory can be called more than once, so it copies createAgentGroup into each
// manager's parameters instead of moving it.
connectionMgrFactory stdConnectionMgrFactory(coreAgentGroupFactory createAgentGroup) {
  return [createAgentGroup = std::move(createAgentGroup)](const Cluster& c, std::shared_ptr<tracerWrapper> tracer,
                                                          std::shared_ptr<meterWrapper> meter) {
    return std::make_shared<stdConnectionMgr>(stdConnectionMgrParams{
        .retryStrategyWrapper = c.retryStrategyWrapper,
        .transcoder = c.transcoder,
        .timeouts = c.timeoutsConfig,
        .tracer = std::move(tracer),
        .meter = std::move(meter),
        .preferredServerGroup = c.preferredServerGroup,
        .createAgentGroup = createAgentGroup,
    });
  };
}

// core serves every accepted scheme but orvelle2, which gets fl. connectWith takes the pair as a
// parameter, so other managers can be put in their place.
connectionMgrFactories defaultConnectionMgrFactories() {
  connectionMgrFactories f;
  f.core = stdConnectionMgrFactory();
  f.fl = [](const Cluster& c, std::shared_ptr<tracerWrapper> tracer, std::shared_ptr<meterWrapper> meter) {
    return newFlConnectionMgr(c.timeoutsConfig, std::move(tracer), std::move(meter), c.retryStrategy);
  };
  return f;
}

base::Result<std::unique_ptr<Cluster>> Connect(std::string_view connStr, const ClusterOptions& opts) {
  return connectWith(connStr, opts, defaultConnectionMgrFactories());
}

// Order matters throughout: everything that can be refused without a manager comes first, then the
// manager is made and connected, then transactions. Each failure after that point has to undo what
// was set up before it.
base::Result<std::unique_ptr<Cluster>> connectWith(std::string_view connStr, const ClusterOptions& opts,
                                                   const connectionMgrFactories& factories) {
  auto connSpec = dialspec::Parse(connStr);
  if (!connSpec) return std::unexpected(std::move(connSpec).error());
  if (connSpec->Scheme == "http") return std::unexpected(base::Error::New("http scheme is not supported"));
  // Settled before connSpec is moved into the cluster below; its scheme must not be read from
  // there afterwards.
  const bool fl = connSpec->Scheme == "orvelle2";
  const connectionMgrFactory& factory = fl ? factories.fl : factories.core;
  // An empty factory would throw when called, so it is turned into an error here, before any
  // object is built.
  if (!factory) return std::unexpected(base::Errorf("no connection manager for the scheme {:?}", connSpec->Scheme));

  auto made = clusterFromOptions(opts);
  if (!made) return std::unexpected(std::move(made).error());
  std::unique_ptr<Cluster> c = std::move(*made);
  // connSpec is moved from here on, which is why the next line reads the options from c->cSpec.
  c->cSpec = std::move(*connSpec);
  if (base::Error err = parseExtraConnStrOptions(*c, c->cSpec)) return std::unexpected(err);

  std::shared_ptr<RequestTracer> tracer = opts.Tracer ? opts.Tracer : NewThresholdLoggingTracer();
  // Takes a reference for this cluster on tracers that count their users; the cast gives null for
  // others, which are left alone. It must precede the move of tracer into its wrapper.
  if (auto* counted = dynamic_cast<refCountedRequestTracer*>(tracer.get())) counted->AddRef();
  std::shared_ptr<Meter> meter = opts.Meter ? opts.Meter : NewLoggingMeter();
  auto tracerW = std::make_shared<tracerWrapper>(std::move(tracer));
  auto meterW = std::make_shared<meterWrapper>(std::move(meter));

  // The wrappers are passed as copies, so this function still holds them to release if connecting
  // fails.
  std::shared_ptr<connectionManager> mgr = factory(*c, tracerW, meterW);
  base::Error err = mgr->buildConfig(*c);
  // connect runs only if buildConfig succeeded; either error leads to the same cleanup.
  if (!err) err = mgr->connect();
  if (err) {
    // Nothing connected: the manager's close would not release these.
    releaseTracer(tracerW);
    releaseMeter(meterW);
    return std::unexpected(err);
  }
  // Set only after a successful connect, so a cluster dropped by an earlier return has no manager
  // and its destructor closes nothing.
  c->connectionMgr = mgr;

  // The manager is connected by now, so the way out is to close it, not to release the tracer and
  // meter directly as above.
  if (base::Error txErr = mgr->initTransactions(c->transactionsConfig, *c)) {
    c->connectionMgr.reset();  // so the handle does not close it again
    // Still valid after the reset above, because the local mgr holds its own reference.
    discardManager(*mgr);
    return std::unexpected(txErr);
  }
  // Filled by hand rather than by clusterController: only the getter and the operation controller
  // are set, with no meter, keyspace or service.
  providerController<std::shared_ptr<transactionsProvider>> txController;
  txController.get = [mgr]() { return mgr->getTransactionsProvider(); };
  txController.opController = mgr.get();
  c->transactions = std::make_shared<plover::Transactions>(mgr, std::move(txController));
  return c;
}

Cluster::~Cluster() {
  // Close logs its own failure, and a destructor has nobody to hand it to.
  if (connectionMgr && !closeCalled_.load()) (void)Close();
}

base::Error Cluster::Close(const ClusterCloseOptions*) {
  if (!connectionMgr) return {};
  // Set before closing, so the destructor does not repeat the close whatever its result. The
  // manager pointer is kept, as the facades and transactions share it.
  closeCalled_.store(true);
  base::Error err = connectionMgr->close();
  if (err) logWarnf("Failed to close cluster connectionManager in cluster close: {}", err);
  return err;
}

// Gives the facade the manager and a controller with the service name "management". The getter is
// not called here, so making a facade reports no provider error; that is left to the controller's
// get.
template <class Facade, class P>
Facade Cluster::makeFacade(base::Result<std::shared_ptr<P>> (connectionManager::*getter)()) const {
  return Facade(connectionMgr, clusterController(connectionMgr, getter, "management"));
}

// A query with AsTransaction set is run by the transactions object instead of the provider. The
// provider has been obtained by then all the same, as autoOpControl hands it to the callback.
base::Result<QueryResult> Cluster::Query(const std::string& statement, const QueryOptions* opts) const {
  auto controller = clusterController(connectionMgr, &connectionManager::getQueryProvider, "query");
  return autoOpControl<QueryResult>(controller, "query", [&](std::shared_ptr<queryProvider>& provider) {
    const QueryOptions none;
    const QueryOptions& o = opts ? *opts : none;
    if (o.AsTransaction) return transactions->singleQuery(statement, nullptr, o);
    return provider->Query(statement, nullptr, o);
  });
}

base::Result<AnalyticsResult> Cluster::AnalyticsQuery(const std::string& statement,
                                                      const AnalyticsOptions* opts) const {
  auto controller = clusterController(connectionMgr, &connectionManager::getAnalyticsProvider, "analytics");
  return autoOpControl<AnalyticsResult>(controller, "analytics", [&](std::shared_ptr<analyticsProvider>& provider) {
    // Passed on by address, so it is valid only until the provider's call returns; null options
    // become default ones.
    const AnalyticsOptions none;
    return provider->AnalyticsQuery(statement, nullptr, opts ? opts : &none);
  });
}

UserManager Cluster::Users() const { return makeFacade<UserManager>(&connectionManager::getUserManagerProvider); }
BucketManager Cluster::Buckets() const {
  return makeFacade<BucketManager>(&connectionManager::getBucketManagementProvider);
}
// Takes a bare query, while Search takes a SearchRequest that is checked first. Both use the same
// provider and report under the same "search" names.
base::Result<SearchResult> Cluster::SearchQuery(const std::string& indexName, const search::Query& query,
                                                const SearchOptions* opts) const {
  auto controller = clusterController(connectionMgr, &connectionManager::getSearchProvider, "search");
  return autoOpControl<SearchResult>(controller, "search", [&](std::shared_ptr<searchProvider>& provider) {
    const SearchOptions none;
    return provider->SearchQuery(indexName, query, opts ? *opts : none);
  });
}

base::Result<SearchResult> Cluster::Search(const std::string& indexName, const SearchRequest& request,
                                           const SearchOptions* opts) const {
  // Checked before the controller is made, so an invalid request is answered without looking up a
  // provider or starting an operation.
  if (base::Error err = checkSearchRequest(request)) return std::unexpected(err);
  auto controller = clusterController(connectionMgr, &connectionManager::getSearchProvider, "search");
  return autoOpControl<SearchResult>(controller, "search", [&](std::shared_ptr<searchProvider>& provider) {
    const SearchOptions none;
    return provider->Search(nullptr, indexName, request, opts ? *opts : none);
  });
}

AnalyticsIndexManager Cluster::AnalyticsIndexes() const {
  return makeFacade<AnalyticsIndexManager>(&connectionManager::getAnalyticsIndexProvider);
}
QueryIndexManager Cluster::QueryIndexes() const {
  return makeFacade<QueryIndexManager>(&connectionManager::getQueryIndexProvider);
}
SearchIndexManager Cluster::SearchIndexes() const {
  return makeFacade<SearchIndexManager>(&connectionManager::getSearchIndexProvider);
}
EventingFunctionManager Cluster::EventingFunctions() const {
  return makeFacade<EventingFunctionManager>(&connectionManager::getEventingManagementProvider);
}

}  // namespace plover
