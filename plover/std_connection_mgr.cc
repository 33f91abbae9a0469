#include "plover/std_connection_mgr.h"

#include <utility>

#include "plover/auth.h"
#include "plover/diagnostics.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/view_index.h"
#include "plover/views.h"

namespace plover {
namespace {

template <class T>
base::Result<T> fail(const char* text) {
  return std::unexpected(base::Error::New(text));
}

template <class T>
base::Result<T> fail(const base::Error& err) {
  return std::unexpected(err);
}

constexpr const char* kClusterNotConnected = "cluster not yet connected";
constexpr const char* kBucketNotConnected = "bucket not yet connected";
constexpr const char* kProviderNotConnected = "provider not yet connected";

}  // namespace

stdConnectionMgr::stdConnectionMgr(stdConnectionMgrParams params)
    : retryStrategyWrapper_(std::move(params.retryStrategyWrapper)),
      transcoder_(std::move(params.transcoder)),
      timeouts_(params.timeouts),
      tracer_(std::move(params.tracer)),
      meter_(std::move(params.meter)),
      preferredServerGroup_(std::move(params.preferredServerGroup)),
      createAgentGroup_(params.createAgentGroup ? std::move(params.createAgentGroup)
                                                : coreAgentGroupFactory(createCoreAgentGroup)) {}

stdConnectionMgr::~stdConnectionMgr() {
  // A reporter made by buildConfig for a connection that never came up.
  if (appTelemetryReporter_) appTelemetryReporter_->Close();
}

base::Error stdConnectionMgr::buildConfig(const clusterSettings& cluster) {
  std::lock_guard guard(lock_);

  quillon::CircuitBreakerCallback completion;
  if (cluster.circuitBreakerConfig.CompletionCallback) {
    completion = [cb = cluster.circuitBreakerConfig.CompletionCallback](const base::Error& err) {
      return cb(maybeEnhanceCoreErr(err));
    };
  }

  std::vector<quillon::AuthMechanism> mechanisms(cluster.securityConfig.AllowedSaslMechanisms.begin(),
                                                 cluster.securityConfig.AllowedSaslMechanisms.end());

  std::shared_ptr<quillon::TelemetryReporter> reporter;
  if (!cluster.appTelemetryConfig.Disabled) {
    reporter = quillon::CreateTelemetryReporter(quillon::TelemetryReporterConfig{
        .ExternalEndpoint = cluster.appTelemetryConfig.ExternalEndpoint,
        .Backoff = cluster.appTelemetryConfig.Backoff,
        .PingInterval = cluster.appTelemetryConfig.PingInterval,
        .PingTimeout = cluster.appTelemetryConfig.PingTimeout,
    });
  }

  std::shared_ptr<tracerWrapper> tracer = tracer_.load();
  auto coreTracer = std::make_shared<coreRequestTracerWrapper>(tracer ? tracer->tracer() : nullptr);

  auto config = std::make_shared<quillon::AgentGroupConfig>();
  quillon::AgentConfig& c = config->AgentConfig;
  c.UserAgent = "plover/v2.10.0";
  c.SecurityConfig.AuthMechanisms = std::move(mechanisms);
  c.IoConfig.UseMutationTokens = cluster.useMutationTokens;
  c.IoConfig.UseDurations = cluster.useServerDurations;
  c.IoConfig.UseOutOfOrderResponses = true;
  c.IoConfig.UseCollections = true;
  c.IoConfig.UseClusterMapNotifications = true;
  c.KVConfig.ConnectTimeout = cluster.timeoutsConfig.ConnectTimeout;
  c.KVConfig.ConnectionBufferSize = cluster.internalConfig.ConnectionBufferSize;
  c.DefaultRetryStrategy = cluster.retryStrategyWrapper;
  c.CircuitBreakerConfig.enabled = !cluster.circuitBreakerConfig.Disabled;
  c.CircuitBreakerConfig.volume_threshold = cluster.circuitBreakerConfig.VolumeThreshold;
  c.CircuitBreakerConfig.error_threshold_percentage = cluster.circuitBreakerConfig.ErrorThresholdPercentage;
  c.CircuitBreakerConfig.sleep_window = cluster.circuitBreakerConfig.SleepWindow;
  c.CircuitBreakerConfig.rolling_window = cluster.circuitBreakerConfig.RollingWindow;
  c.CircuitBreakerConfig.canary_timeout = cluster.circuitBreakerConfig.CanaryTimeout;
  c.CircuitBreakerConfig.completion_callback = std::move(completion);
  c.OrphanReporterConfig.Enabled = cluster.orphanLoggerEnabled;
  c.OrphanReporterConfig.ReportInterval = cluster.orphanLoggerInterval;
  c.OrphanReporterConfig.SampleSize = cluster.orphanLoggerSampleSize;
  c.TracerConfig.Tracer = std::move(coreTracer);
  c.TracerConfig.NoRootTraceSpans = true;
  c.MeterConfig.Meter = nullptr;
  c.CompressionConfig.Enabled = !cluster.compressionConfig.Disabled;
  c.CompressionConfig.MinSize = cluster.compressionConfig.MinSize;
  c.CompressionConfig.MinRatio = cluster.compressionConfig.MinRatio;
  c.TelemetryConfig.TelemetryReporter = reporter;

  if (base::Error err = config->FromConnStr(cluster.cSpec.String())) {
    if (reporter) reporter->Close();
    return err;
  }

  c.SecurityConfig.Auth = std::make_shared<coreAuthWrapper>(cluster.auth);

  if (c.SecurityConfig.UseTLS) {
    if (cluster.internalConfig.TLSRootCAProvider) {
      c.SecurityConfig.TLSRootCAProvider = cluster.internalConfig.TLSRootCAProvider;
    } else if (cluster.securityConfig.TLSRootCAs || cluster.securityConfig.TLSSkipVerify) {
      // No pool is the core client's way of skipping verification.
      c.SecurityConfig.TLSRootCAProvider =
          [skip = cluster.securityConfig.TLSSkipVerify,
           pool = cluster.securityConfig.TLSRootCAs]() -> std::shared_ptr<const CertPool> {
        return skip ? nullptr : pool;
      };
    }
  }

  if (appTelemetryReporter_) appTelemetryReporter_->Close();
  appTelemetryReporter_ = std::move(reporter);
  config_ = std::move(config);
  return {};
}

base::Error stdConnectionMgr::connect() {
  std::lock_guard guard(lock_);
  if (!config_) return base::Error::New("connection not configured");
  auto group = createAgentGroup_(config_);
  if (!group) return maybeEnhanceCoreErr(group.error());
  std::shared_ptr<coreAgentGroup> g = std::move(*group);

  // The labels source must not keep a group that the manager has dropped alive.
  std::weak_ptr<coreAgentGroup> weak = g;
  auto labels = [weak]() -> quillon::ClusterLabels {
    auto live = weak.lock();
    return live ? live->ClusterLabels() : quillon::ClusterLabels{};
  };
  if (auto meter = meter_.load()) meter->setClusterLabelsProvider(labels);
  if (auto tracer = tracer_.load()) tracer->setClusterLabelsProvider(labels);
  agentGroup_.store(std::move(g));
  return {};
}

base::Result<std::shared_ptr<coreAgentGroup>> stdConnectionMgr::group() const {
  if (closed_.load(std::memory_order_acquire)) return fail<std::shared_ptr<coreAgentGroup>>(ErrShutdown);
  auto g = agentGroup_.load();
  if (!g) return fail<std::shared_ptr<coreAgentGroup>>(kClusterNotConnected);
  return g;
}

base::Result<std::shared_ptr<coreBucketAgent>> stdConnectionMgr::bucketAgent(const std::string& bucketName,
                                                                             const char* notConnected) const {
  auto g = group();
  if (!g) return fail<std::shared_ptr<coreBucketAgent>>(g.error());
  auto agent = (*g)->GetAgent(bucketName);
  if (!agent) return fail<std::shared_ptr<coreBucketAgent>>(notConnected);
  return agent;
}

base::Result<coreProviderBase> stdConnectionMgr::providerBase() const {
  auto tracer = tracer_.load();
  // Cleared only by a close, after the closed flag.
  if (!tracer) return fail<coreProviderBase>(ErrShutdown);
  return coreProviderBase{retryStrategyWrapper_, transcoder_, timeouts_, std::move(tracer)};
}

base::Result<std::shared_ptr<coreBucketAgent>> stdConnectionMgr::connection(const std::string& bucketName) {
  return bucketAgent(bucketName, kBucketNotConnected);
}

base::Result<std::shared_ptr<httpProvider>> stdConnectionMgr::getHTTPProvider(const std::string& bucketName) {
  std::shared_ptr<quillonHTTPProvider> core;
  if (bucketName.empty()) {
    auto g = group();
    if (!g) return fail<std::shared_ptr<httpProvider>>(g.error());
    core = std::move(*g);
  } else {
    auto agent = bucketAgent(bucketName, kBucketNotConnected);
    if (!agent) return fail<std::shared_ptr<httpProvider>>(agent.error());
    core = std::move(*agent);
  }
  return std::make_shared<sharedHTTPProvider>(std::move(core));
}

base::Result<std::shared_ptr<mgmtProvider>> stdConnectionMgr::mgmtProviderFor(const std::string& bucketName) {
  auto http = getHTTPProvider(bucketName);
  if (!http) return fail<std::shared_ptr<mgmtProvider>>(http.error());
  return std::make_shared<mgmtProviderCore>(std::move(*http), timeouts_.ManagementTimeout, retryStrategyWrapper_);
}

base::Result<std::shared_ptr<kvProvider>> stdConnectionMgr::getKvProvider(const std::string& bucketName) {
  auto agent = bucketAgent(bucketName, kBucketNotConnected);
  if (!agent) return fail<std::shared_ptr<kvProvider>>(agent.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<kvProvider>>(common.error());
  auto p = std::make_shared<kvProviderCore>();
  p->agent = std::make_shared<bucketAgentKvProvider>(*agent);
  p->snapshotProvider = std::make_shared<stdCoreConfigSnapshotProvider>(p->agent);
  p->tracer = common->tracer;
  p->preferredServerGroup = preferredServerGroup_;
  return p;
}

base::Result<std::shared_ptr<kvBulkProvider>> stdConnectionMgr::getKvBulkProvider(const std::string& bucketName) {
  auto agent = bucketAgent(bucketName, kBucketNotConnected);
  if (!agent) return fail<std::shared_ptr<kvBulkProvider>>(agent.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<kvBulkProvider>>(common.error());
  auto p = std::make_shared<kvBulkProviderCore>();
  p->agent = std::make_shared<bucketAgentKvProvider>(*agent);
  p->tracer = common->tracer;
  p->meter = meter_.load();
  return p;
}

base::Result<std::shared_ptr<kvCapabilityVerifier>> stdConnectionMgr::getKvCapabilitiesProvider(
    const std::string& bucketName) {
  auto agent = bucketAgent(bucketName, kBucketNotConnected);
  if (!agent) return fail<std::shared_ptr<kvCapabilityVerifier>>(agent.error());
  return std::make_shared<bucketCapabilityVerifierCore>(std::move(*agent));
}

base::Result<std::shared_ptr<viewProvider>> stdConnectionMgr::getViewProvider(const std::string& bucketName) {
  auto agent = bucketAgent(bucketName, kBucketNotConnected);
  if (!agent) return fail<std::shared_ptr<viewProvider>>(agent.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<viewProvider>>(common.error());
  auto p = std::make_shared<viewProviderCore>();
  static_cast<coreProviderBase&>(*p) = std::move(*common);
  p->agent = std::move(*agent);
  p->bucketName = bucketName;
  return p;
}

base::Result<std::shared_ptr<viewIndexProvider>> stdConnectionMgr::getViewIndexProvider(const std::string& bucketName) {
  auto mgmt = mgmtProviderFor(bucketName);
  if (!mgmt) return fail<std::shared_ptr<viewIndexProvider>>(mgmt.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<viewIndexProvider>>(common.error());
  auto p = std::make_shared<viewIndexProviderCore>();
  p->mgmt = std::move(*mgmt);
  p->bucketName = bucketName;
  p->tracer = common->tracer;
  return p;
}

base::Result<std::shared_ptr<queryProviderCore>> stdConnectionMgr::makeQueryProvider() {
  auto g = group();
  if (!g) return fail<std::shared_ptr<queryProviderCore>>(g.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<queryProviderCore>>(common.error());
  auto p = std::make_shared<queryProviderCore>();
  static_cast<coreProviderBase&>(*p) = std::move(*common);
  p->group = std::move(*g);
  return p;
}

base::Result<std::shared_ptr<queryProvider>> stdConnectionMgr::getQueryProvider() {
  auto p = makeQueryProvider();
  if (!p) return fail<std::shared_ptr<queryProvider>>(p.error());
  return std::shared_ptr<queryProvider>(std::move(*p));
}

base::Result<std::shared_ptr<queryIndexProvider>> stdConnectionMgr::getQueryIndexProvider() {
  auto p = makeQueryProvider();
  if (!p) return fail<std::shared_ptr<queryIndexProvider>>(p.error());
  return std::shared_ptr<queryIndexProvider>(std::move(*p));
}

base::Result<std::shared_ptr<analyticsProviderCore>> stdConnectionMgr::makeAnalyticsProvider() {
  auto g = group();
  if (!g) return fail<std::shared_ptr<analyticsProviderCore>>(g.error());
  auto mgmt = mgmtProviderFor("");
  if (!mgmt) return fail<std::shared_ptr<analyticsProviderCore>>(mgmt.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<analyticsProviderCore>>(common.error());
  auto p = std::make_shared<analyticsProviderCore>();
  static_cast<coreProviderBase&>(*p) = std::move(*common);
  p->group = std::move(*g);
  p->mgmt = std::move(*mgmt);
  p->analyticsTimeout = timeouts_.AnalyticsTimeout;
  return p;
}

base::Result<std::shared_ptr<analyticsProvider>> stdConnectionMgr::getAnalyticsProvider() {
  auto p = makeAnalyticsProvider();
  if (!p) return fail<std::shared_ptr<analyticsProvider>>(p.error());
  return std::shared_ptr<analyticsProvider>(std::move(*p));
}

base::Result<std::shared_ptr<analyticsIndexProvider>> stdConnectionMgr::getAnalyticsIndexProvider() {
  auto p = makeAnalyticsProvider();
  if (!p) return fail<std::shared_ptr<analyticsIndexProvider>>(p.error());
  return std::shared_ptr<analyticsIndexProvider>(std::move(*p));
}

base::Result<std::shared_ptr<searchProvider>> stdConnectionMgr::getSearchProvider() {
  auto g = group();
  if (!g) return fail<std::shared_ptr<searchProvider>>(g.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<searchProvider>>(common.error());
  auto p = std::make_shared<searchProviderCore>();
  static_cast<coreProviderBase&>(*p) = std::move(*common);
  p->group = std::move(*g);
  return p;
}

base::Result<std::shared_ptr<searchIndexProvider>> stdConnectionMgr::getSearchIndexProvider() {
  auto mgmt = mgmtProviderFor("");
  if (!mgmt) return fail<std::shared_ptr<searchIndexProvider>>(mgmt.error());
  auto verifier = getSearchCapabilitiesProvider();
  if (!verifier) return fail<std::shared_ptr<searchIndexProvider>>(verifier.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<searchIndexProvider>>(common.error());
  auto p = std::make_shared<searchIndexProviderCore>();
  p->mgmt = std::move(*mgmt);
  p->searchCapVerifier = std::move(*verifier);
  p->tracer = common->tracer;
  return p;
}

base::Result<std::shared_ptr<searchCapabilityVerifier>> stdConnectionMgr::getSearchCapabilitiesProvider() {
  auto g = group();
  if (!g) return fail<std::shared_ptr<searchCapabilityVerifier>>(g.error());
  return std::make_shared<searchCapabilityVerifierCore>(std::move(*g));
}

base::Result<std::shared_ptr<diagnosticsProvider>> stdConnectionMgr::getDiagnosticsProvider(
    const std::string& bucketName) {
  std::shared_ptr<quillonDiagnosticsProvider> core;
  if (bucketName.empty()) {
    auto g = group();
    if (!g) return fail<std::shared_ptr<diagnosticsProvider>>(g.error());
    core = std::move(*g);
  } else {
    auto agent = bucketAgent(bucketName, kBucketNotConnected);
    if (!agent) return fail<std::shared_ptr<diagnosticsProvider>>(agent.error());
    core = std::move(*agent);
  }
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<diagnosticsProvider>>(common.error());
  auto p = std::make_shared<diagnosticsProviderCore>();
  p->core = std::move(core);
  p->tracer = common->tracer;
  p->timeouts = timeouts_;
  return p;
}

base::Result<std::shared_ptr<waitUntilReadyProvider>> stdConnectionMgr::getWaitUntilReadyProvider(
    const std::string& bucketName) {
  auto p = std::make_shared<waitUntilReadyProviderCore>();
  p->retryStrategyWrapper = retryStrategyWrapper_;
  if (bucketName.empty()) {
    auto g = group();
    if (!g) return fail<std::shared_ptr<waitUntilReadyProvider>>(g.error());
    p->group = std::move(*g);
  } else {
    auto agent = bucketAgent(bucketName, kProviderNotConnected);
    if (!agent) return fail<std::shared_ptr<waitUntilReadyProvider>>(agent.error());
    p->agent = std::move(*agent);
  }
  return p;
}

base::Result<std::shared_ptr<collectionsManagementProvider>> stdConnectionMgr::getCollectionsManagementProvider(
    const std::string& bucketName) {
  auto mgmt = mgmtProviderFor(bucketName);
  if (!mgmt) return fail<std::shared_ptr<collectionsManagementProvider>>(mgmt.error());
  auto verifier = getKvCapabilitiesProvider(bucketName);
  if (!verifier) return fail<std::shared_ptr<collectionsManagementProvider>>(verifier.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<collectionsManagementProvider>>(common.error());
  auto p = std::make_shared<collectionsManagementProviderCore>();
  p->mgmt = std::move(*mgmt);
  p->featureVerifier = std::move(*verifier);
  p->bucketName = bucketName;
  p->tracer = common->tracer;
  return p;
}

template <class Provider, class Interface>
base::Result<std::shared_ptr<Interface>> stdConnectionMgr::makeMgmtProvider() {
  auto mgmt = mgmtProviderFor("");
  if (!mgmt) return fail<std::shared_ptr<Interface>>(mgmt.error());
  auto common = providerBase();
  if (!common) return fail<std::shared_ptr<Interface>>(common.error());
  auto p = std::make_shared<Provider>();
  p->mgmt = std::move(*mgmt);
  p->tracer = common->tracer;
  return p;
}

base::Result<std::shared_ptr<bucketManagementProvider>> stdConnectionMgr::getBucketManagementProvider() {
  return makeMgmtProvider<bucketManagementProviderCore, bucketManagementProvider>();
}

base::Result<std::shared_ptr<eventingManagementProvider>> stdConnectionMgr::getEventingManagementProvider() {
  return makeMgmtProvider<eventingManagementProviderCore, eventingManagementProvider>();
}

base::Result<std::shared_ptr<userManagerProvider>> stdConnectionMgr::getUserManagerProvider() {
  return makeMgmtProvider<userManagerProviderCore, userManagerProvider>();
}

base::Result<std::shared_ptr<internalProvider>> stdConnectionMgr::getInternalProvider() {
  auto p = makeMgmtProvider<internalProviderCore, internalProviderCore>();
  if (!p) return fail<std::shared_ptr<internalProvider>>(p.error());
  (*p)->meter = meter_.load();
  return std::shared_ptr<internalProvider>(std::move(*p));
}

base::Result<std::shared_ptr<transactionsProvider>> stdConnectionMgr::getTransactionsProvider() {
  if (closed_.load(std::memory_order_acquire)) return fail<std::shared_ptr<transactionsProvider>>(ErrShutdown);
  auto txns = txns_.load();
  // Before initTransactions: an error rather than no provider.
  if (!txns) return fail<std::shared_ptr<transactionsProvider>>(kProviderNotConnected);
  return std::shared_ptr<transactionsProvider>(std::move(txns));
}

base::Error stdConnectionMgr::initTransactions(const TransactionsConfig& config, Cluster& cluster) {
  std::lock_guard guard(lock_);
  auto txns = std::make_shared<transactionsProviderCore>(agentGroup_.load());
  if (base::Error err = txns->Init(config, cluster)) return err;
  txns_.store(std::move(txns));
  return {};
}

base::Error stdConnectionMgr::openBucket(const std::string& bucketName) {
  auto g = group();
  if (!g) return g.error();
  return (*g)->OpenBucket(bucketName);
}

base::Error stdConnectionMgr::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return ErrShutdown;

  if (auto txns = txns_.load()) {
    if (base::Error err = txns->Close()) logWarnf("Failed to close transactions in cluster close: {}", err);
    txns_.store(nullptr);
  }

  base::Error err;
  {
    std::lock_guard guard(lock_);
    auto g = agentGroup_.load();
    if (!g) return base::Error::New(kClusterNotConnected);
    err = g->Close();
  }

  // Not under the lock: an operation in flight may need it to finish.
  logDebugf("Waiting for any active requests to complete");
  activeOps_.waitUntilZero();

  releaseTracer(tracer_.load());
  tracer_.store(nullptr);
  releaseMeter(meter_.load());
  meter_.store(nullptr);

  std::lock_guard guard(lock_);
  if (appTelemetryReporter_) {
    appTelemetryReporter_->Close();
    appTelemetryReporter_.reset();
  }
  return err;
}

std::shared_ptr<const quillon::AgentGroupConfig> stdConnectionMgr::config() const {
  std::lock_guard guard(lock_);
  return config_;
}

bool stdConnectionMgr::hasAppTelemetryReporter() const {
  std::lock_guard guard(lock_);
  return appTelemetryReporter_ != nullptr;
}

}  // namespace plover
