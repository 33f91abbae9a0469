#include "quillon/agent/agent.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/net.h"
#include "quillon/core/client_info.h"
#include "quillon/core/errors.h"
#include "quillon/core/ovuid.h"
#include "quillon/http/http_client.h"
#include "quillon/pollers/poller_controller.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

template <class D>
D orDefault(D configured, D fallback) {
  return configured <= D{} ? fallback : configured;
}

// Held at the largest int, so that a very large setting stays a large bound instead of wrapping.
int clampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int intOrDefault(int64_t configured, int fallback) { return configured <= 0 ? fallback : clampToInt(configured); }

// A placeholder configuration of revision -1 over the given endpoints, so that connections to
// them start before any configuration was received.
std::shared_ptr<const routeConfig> seedRouteConfig(routeEndpoints kv, routeEndpoints mgmt) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = -1;
  cfg->kvServerList = std::move(kv);
  cfg->mgmtEpList = std::move(mgmt);
  return cfg;
}

// Whether host is an IP literal on the loopback network, and whether it is an IPv4 (or
// IPv4-mapped) address.
struct loopbackCheck {
  bool loopback = false;
  bool v4 = false;
};
loopbackCheck checkLoopback(const std::string& host) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return {.loopback = b[0] == 127, .v4 = true};
  if (inet_pton(AF_INET6, host.c_str(), b) != 1) return {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) return {.loopback = b[12] == 127, .v4 = true};
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return {.loopback = std::memcmp(b, kLoopback6, sizeof kLoopback6) == 0, .v4 = false};
}

std::string srvTarget(const toolshed::orvelle::connstr::SrvRecord& rec) {
  std::string_view target = rec.target;
  if (!target.empty() && target.back() == '.') target.remove_suffix(1);
  return fmt::format("{}:{}", target, rec.port);
}

}  // namespace

agentSettings resolveAgentSettings(const AgentConfig& c) {
  agentSettings s;
  s.HTTPIdleConnTimeout = orDefault(c.HTTPConfig.IdleConnectionTimeout, base::Duration(1s));
  s.HTTPConnectTimeout = orDefault(c.HTTPConfig.ConnectTimeout, base::Duration(30s));
  s.KVConnectTimeout = orDefault(c.KVConfig.ConnectTimeout, base::Duration(7s));
  s.ServerWaitBackoff = orDefault(c.KVConfig.ServerWaitBackoff, base::Duration(5s));
  s.PoolSize = intOrDefault(c.KVConfig.PoolSize, 1);
  s.QueueSize = intOrDefault(c.KVConfig.MaxQueueSize, 2048);
  s.HTTPRetryDelay = orDefault(c.ConfigPollerConfig.HTTPRetryDelay, base::Duration(10s));
  s.HTTPRedialPeriod = orDefault(c.ConfigPollerConfig.HTTPRedialPeriod, base::Duration(10s));
  s.HTTPMaxWait = orDefault(c.ConfigPollerConfig.HTTPMaxWait, base::Duration(5s));
  s.CccpMaxWait = orDefault(c.ConfigPollerConfig.CccpMaxWait, base::Duration(3s));
  s.CccpPollPeriod = orDefault(c.ConfigPollerConfig.CccpPollPeriod, base::Duration(2500ms));
  s.CompressionMinSize = intOrDefault(c.CompressionConfig.MinSize, 32);
  const double ratio = c.CompressionConfig.MinRatio;
  s.CompressionMinRatio = std::isnan(ratio) || ratio <= 0 ? 0.83 : ratio >= 1 ? 1.0 : ratio;
  return s;
}

httpClientProps httpClientPropsFor(const HTTPConfig& c, bool limitPerHost) {
  return httpClientProps{.connectTimeout = orDefault(c.ConnectTimeout, base::Duration(30s)),
                         .maxIdleConns = clampToInt(c.MaxIdleConns),
                         .maxIdleConnsPerHost = clampToInt(c.MaxIdleConnsPerHost),
                         .maxConnsPerHost = limitPerHost ? clampToInt(c.MaxConnsPerHost) : 0,
                         .idleTimeout = orDefault(c.IdleConnectionTimeout, base::Duration(1s))};
}

base::Result<std::string> parseSeedNode(const std::vector<std::string>& addrs) {
  if (addrs.size() != 1) return std::unexpected(wrapError(errInvalidArgument, "must specify exactly one seed address"));
  auto hp = base::SplitHostPort(addrs.front());
  if (!hp) return std::unexpected(base::Wrap("cannot split host port for seed address", hp.error()));
  const std::string host(hp->host);
  const loopbackCheck ip = checkLoopback(host);
  if (!ip.loopback) return std::unexpected(wrapError(errInvalidArgument, "seed address must be loopback"));
  if (ip.v4) return host;
  return "[" + host + "]";
}

void refreshSRVRecord(srvAgent& agent, const toolshed::orvelle::connstr::SrvResolver& resolver,
                      base::Duration retryEvery) {
  const auto details = agent.srv();
  if (!details) return;
  const SRVRecord& record = details->Record;
  std::vector<toolshed::orvelle::connstr::SrvRecord> answer;
  for (;;) {
    auto got = resolver.LookupSRV(record.Scheme, record.Proto, record.Host);
    if (!got) return;
    if (!got->empty()) {
      answer = std::move(*got);
      break;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), retryEvery);
    auto closed = agent.stopped().Receive(ctx);
    cancel();
    if (closed) return;  // the agent closed
  }

  const bool secure = agent.IsSecure();
  const auto& known = secure ? details->Addrs.SSLEndpoints : details->Addrs.NonSSLEndpoints;
  std::vector<routeEndpoint> seeds;
  seeds.reserve(answer.size());
  for (const auto& rec : answer) {
    std::string addr = srvTarget(rec);
    for (const auto& ep : known) {
      if (ep.Address == addr) return;  // a node we know is still there: nothing to reseed
    }
    seeds.push_back({.Address = std::move(addr), .IsSeedNode = true});
  }

  agent.resetConfig();
  routeEndpoints addrs;
  (secure ? addrs.SSLEndpoints : addrs.NonSSLEndpoints) = std::move(seeds);
  const auto cfg = seedRouteConfig(addrs, {});
  for (routeConfigWatcher* w : agent.routeConfigWatchers()) w->OnNewRouteConfig(cfg);
  agent.setSRVAddrs(std::move(addrs));
}

// ---- Construction

base::Result<std::unique_ptr<Agent>> createAgent(const AgentConfig& config) {
  return createAgent(config, toolshed::orvelle::connstr::SystemSrvResolver());
}

base::Result<std::unique_ptr<Agent>> createAgent(const AgentConfig& config,
                                                 const toolshed::orvelle::connstr::SrvResolver& resolver) {
  const SecurityConfig& sec = config.SecurityConfig;
  const bool useTLS = sec.UseTLS;
  const bool noTLSSeedNode = sec.NoTLSSeedNode;

  // 1-2.
  std::unique_ptr<Agent> a(new Agent());
  a->clientID = formatOvUID(randomOvUID());
  a->bucketName = config.BucketName;
  a->errMap = std::make_unique<errMapComponent>(config.BucketName);
  a->auth = sec.Auth;
  a->srvResolver = &resolver;
  a->useCollections = config.IoConfig.UseCollections;

  // 3.
  auto tls = setupTLSConfig(sec);
  if (!tls) return std::unexpected(tls.error());
  if (*tls) a->tlsConfig = std::make_shared<const dynTLSConfig>(std::move(**tls));

  // 4-6.
  const agentSettings s = resolveAgentSettings(config);
  if (config.DefaultRetryStrategy) {
    a->defaultRetryStrategy = config.DefaultRetryStrategy;
  } else {
    a->defaultRetryStrategy = std::make_shared<failFastRetryStrategy>();
  }
  a->authMechanisms = authMechanismsFromConfig(sec.Auth, sec.AuthMechanisms, useTLS);
  const bool plainSeeds = !useTLS || noTLSSeedNode;

  // 7.
  routeEndpoints httpSeeds;
  std::vector<routeEndpoint> httpSrcs;
  for (const auto& addr : config.SeedConfig.HTTPAddrs) {
    routeEndpoint ep{.Address = fmt::format("{}://{}", plainSeeds ? "http" : "https", addr), .IsSeedNode = true};
    (plainSeeds ? httpSeeds.NonSSLEndpoints : httpSeeds.SSLEndpoints).push_back(ep);
    httpSrcs.push_back(std::move(ep));
  }

  // 8. Started last, once nothing can fail any more, so that a failed creation leaves no task.
  if (config.OrphanReporterConfig.Enabled) {
    a->zombieLogger = std::make_unique<zombieLoggerComponent>(config.OrphanReporterConfig.ReportInterval,
                                                              intOrDefault(config.OrphanReporterConfig.SampleSize, 10));
  }

  // 9-10.
  routeEndpoints kvSeeds;
  std::vector<routeEndpoint> kvSrcs;
  for (const auto& addr : config.SeedConfig.MemdAddrs) {
    routeEndpoint ep{.Address = addr, .IsSeedNode = true};
    (plainSeeds ? kvSeeds.NonSSLEndpoints : kvSeeds.SSLEndpoints).push_back(ep);
    kvSrcs.push_back(std::move(ep));
  }
  if (config.SeedConfig.SRVRecord) {
    a->srvDetails_ = srvDetails{.Addrs = kvSeeds, .Record = *config.SeedConfig.SRVRecord};
  }

  // 11.
  std::string seedNodeAddr;
  if (noTLSSeedNode) {
    auto seed = parseSeedNode(config.SeedConfig.HTTPAddrs);
    if (!seed) return std::unexpected(seed.error());
    seedNodeAddr = std::move(*seed);
  }

  // 12.
  a->cfgManager = std::make_unique<configManagementComponent>(configManagerProperties{
      .UseTLS = useTLS,
      .SeedNodeAddr = seedNodeAddr,
      .NetworkType = config.IoConfig.NetworkType,
      .SrcMemdAddrs = kvSrcs,
      .SrcHTTPAddrs = httpSrcs,
  });
  configManagementComponent* mgr = a->cfgManager.get();

  // 13.
  a->tracer = newTracerComponent(config.TracerConfig.Tracer, config.ObservabilityConfig.SemanticConventionOptIn,
                                 config.BucketName, config.TracerConfig.NoRootTraceSpans, config.MeterConfig.Meter,
                                 mgr);

  // 14.
  if (!noTLSSeedNode) {
    std::string agentName(kClientName);
    if (!config.UserAgent.empty()) agentName += " " + config.UserAgent;
    a->telemetry = newTelemetryComponent(config.TelemetryConfig.TelemetryReporter, std::move(agentName),
                                         config.BucketName, mgr, sec.Auth, a->tlsConfig);
  }

  // 15.
  const IoConfig& io = config.IoConfig;
  bootstrapProps bprops;
  bprops.Bucket = config.BucketName;
  bprops.UserAgent = config.UserAgent;
  bprops.ErrMapManager = a->errMap.get();
  bprops.HelloProps = helloProps{
      .MutationTokensEnabled = io.UseMutationTokens,
      .CollectionsEnabled = io.UseCollections,
      .CompressionEnabled = config.CompressionConfig.Enabled,
      .DurationsEnabled = io.UseDurations,
      .OutOfOrderEnabled = io.UseOutOfOrderResponses,
      .JSONFeatureEnabled = !io.DisableJSONHello,
      .XErrorFeatureEnabled = !io.DisableXErrorHello,
      .SyncReplicationEnabled = !io.DisableSyncReplicationHello,
      .PITRFeatureEnabled = io.EnablePITRHello,
      .ResourceUnitsEnabled = config.InternalConfig.EnableResourceUnitsTrackingHello,
      .ClusterMapNotificationsEnabled = io.UseClusterMapNotifications,
  };
  a->dialer = newMemdClientDialerComponent(
      memdClientDialerProps{
          .KVConnectTimeout = s.KVConnectTimeout,
          .ServerWaitTimeout = s.ServerWaitBackoff,
          .ClientID = a->clientID,
          .CompressionMinSize = s.CompressionMinSize,
          .CompressionMinRatio = s.CompressionMinRatio,
          .DisableDecompression = config.CompressionConfig.DisableDecompression,
          .NoTLSSeedNode = noTLSSeedNode,
          .ConnBufSize = static_cast<std::size_t>(config.KVConfig.ConnectionBufferSize),
      },
      std::move(bprops), config.CircuitBreakerConfig, a->zombieLogger.get(), a->tracer.get(), a->telemetry.get(),
      mgr);

  // 16.
  a->muxFetcher = kvMuxFetcherOf(*mgr);
  kvMux::Components comps;
  comps.cfgMgr = mgr;
  comps.fetcher = a->muxFetcher.get();
  comps.errMapMgr = a->errMap.get();
  comps.tracer = a->tracer.get();
  comps.dial = kvMuxDialerOf(*a->dialer);
  Agent* self = a.get();
  a->kvMuxer = std::make_unique<kvMux>(
      kvMuxProps{.CollectionsEnabled = io.UseCollections,
                 .QueueSize = s.QueueSize,
                 .PoolSize = s.PoolSize,
                 .NoTLSSeedNode = noTLSSeedNode},
      std::move(comps),
      kvMux::InitialState(config.BucketName, a->tlsConfig, a->authMechanisms, a->auth, s.QueueSize),
      [self] { self->maybeRefreshSRVRecord(); });

  // 17.
  a->muxDispatcher = dispatcherOf(*a->kvMuxer);
  a->collections = std::make_unique<collectionsComponent>(
      collectionIDProps{.MaxQueueSize = clampToInt(config.KVConfig.MaxQueueSize),
                        .DefaultRetryStrategy = a->defaultRetryStrategy},
      a->muxDispatcher.get(), a->tracer.get(), mgr);

  // 18.
  a->httpMuxer = std::make_shared<httpMux>(httpMux::InitialState(a->tlsConfig, a->auth), config.CircuitBreakerConfig,
                                           mgr, noTLSSeedNode);

  // 19.
  a->http = newHTTPComponent(
      httpComponentProps{.UserAgent = config.UserAgent,
                         .DefaultRetryStrategy = a->defaultRetryStrategy,
                         .AllowBrennic = config.InternalConfig.AllowBrennic},
      httpClientPropsFor(config.HTTPConfig, true),
      a->httpMuxer, a->tracer.get(), a->telemetry.get());

  // 20.
  if (!config.SeedConfig.MemdAddrs.empty() || !config.BucketName.empty()) {
    ConfigPollerConfig pollerCfg;
    pollerCfg.HTTPRedialPeriod = s.HTTPRedialPeriod;
    pollerCfg.HTTPRetryDelay = s.HTTPRetryDelay;
    pollerCfg.HTTPMaxWait = s.HTTPMaxWait;
    pollerCfg.CccpMaxWait = s.CccpMaxWait;
    pollerCfg.CccpPollPeriod = s.CccpPollPeriod;
    auto opener = configStreamOpenerOf(*a->http);
    if (noTLSSeedNode) {
      // parseSeedNode made sure there is exactly one HTTP seed.
      const std::string& seed = (plainSeeds ? httpSeeds.NonSSLEndpoints : httpSeeds.SSLEndpoints).front().Address;
      a->pollerController =
          std::make_unique<seedConfigController>(seed, config.BucketName, pollerCfg, std::move(opener), mgr);
    } else {
      auto fallback = [bucket = config.BucketName](const base::Error& err) {
        return isPollingFallbackError(err, bucket);
      };
      if (!config.BucketName.empty()) {
        a->httpPoller = std::make_shared<httpConfigController>(config.BucketName, pollerCfg, opener, mgr,
                                                               mgmtEndpointSourceOf(*a->httpMuxer));
      }
      a->cccpFetcher = newCccpConfigFetcher(s.CccpMaxWait);
      a->cccpPoller = std::make_shared<cccpConfigController>(a->muxDispatcher.get(), mgr, s.CccpPollPeriod,
                                                             a->cccpFetcher, fallback);
      a->pollerController = newPollerController(a->cccpPoller, a->httpPoller, mgr, fallback, s.CccpPollPeriod);
      mgr->SetConfigFetcher(a->cccpFetcher.get());
    }
  }

  // 21.
  std::function<base::Error()> pollerError;
  if (a->pollerController) pollerError = [c = a->pollerController.get()] { return c->PollerError(); };
  a->diagnostics = std::make_unique<diagnosticsComponent>(a->muxDispatcher.get(), a->httpMuxer.get(), a->http.get(),
                                                          config.BucketName, a->defaultRetryStrategy,
                                                          std::move(pollerError));

  // 22.
  a->dialer->AddBootstrapFailHandler(a->diagnostics.get());
  a->dialer->AddCCCPUnsupportedHandler(a.get());
  mgr->AddConfigWatcher(a->dialer.get());

  // 23. observe and statistics join crud here.
  a->crudDispatch = std::make_unique<collectionsDispatch>(a->collections.get());
  a->capabilityVerifier = capabilityVerifierOf(*a->kvMuxer);
  a->snapshotProvider = snapshotProviderOf(*a->kvMuxer);
  a->connProvider = clientProviderOf(*a->kvMuxer);
  a->crud = std::make_unique<crudComponent>(a->crudDispatch.get(), a->defaultRetryStrategy, a->tracer.get(),
                                            a->capabilityVerifier.get(),
                                            crudProviders{.errMapManager = a->errMap.get(),
                                                          .clients = a->connProvider.get(),
                                                          .disableDecompression =
                                                              config.CompressionConfig.DisableDecompression,
                                                          .snapshots = a->snapshotProvider.get()});

  a->bucketUtils = bucketUtilsOf(*a->kvMuxer);
  a->observe = std::make_shared<observeComponent>(a->crudDispatch.get(), a->defaultRetryStrategy, a->tracer.get(),
                                                  a->bucketUtils.get(), io.UseCollections);
  a->stats = std::make_shared<statsComponent>(a->muxDispatcher.get(), a->tracer.get(), a->defaultRetryStrategy);

  // 24: query, analytics, search and views (views joins with its component).
  a->qerva = newQERVAQueryComponent(*a->http, *mgr, a->tracer.get());
  a->analytics = newAnalyticsQueryComponent(*a->http, a->tracer.get());
  a->search = newSearchQueryComponent(*a->http, *mgr, a->tracer.get());
  a->views = newViewQueryComponent(*a->http, a->tracer.get());

  // 25.
  const auto seedCfg = seedRouteConfig(kvSeeds, httpSeeds);
  a->httpMuxer->OnNewRouteConfig(seedCfg);
  a->kvMuxer->OnNewRouteConfig(seedCfg);

  // 26, and the orphan reporter of step 8.
  if (a->pollerController) a->tasks.Go([c = a->pollerController.get()] { c->Run(); });
  if (a->zombieLogger) a->tasks.Go([z = a->zombieLogger.get()] { z->Start(); });

  // 27.
  return a;
}

// ---- Lifecycle

Agent::~Agent() { (void)Close(); }

base::Error Agent::Close() {
  {
    std::lock_guard guard(taskStartLock);
    if (isShutdown.exchange(true)) return errShutdown;
  }
  // A creation that failed part-way closes only what it built (it never gets to the poller).
  if (pollerController) pollerController->Stop();
  base::Error err = kvMuxer ? kvMuxer->Close() : base::Error();
  // Collection-unknown retries still waiting would otherwise reach the closed, later freed,
  // multiplexer.
  if (collections) collections->Close();
  if (cfgManager) cfgManager->Close();
  // A configuration still being handed on from a bootstrap would otherwise reach components that
  // are destroyed with the agent.
  if (dialer) dialer->waitConfigTasks();
  if (zombieLogger) zombieLogger->Stop();
  if (http) (void)http->Close();
  shutdownSig.Close();
  tasks.Wait();
  return err;
}

// ---- Accessors

namespace {

std::vector<std::string> addressesOf(const std::vector<routeEndpoint>& eps) {
  std::vector<std::string> out;
  out.reserve(eps.size());
  for (const auto& ep : eps) out.push_back(ep.Address);
  return out;
}

}  // namespace

std::vector<std::string> Agent::CapiEps() const { return addressesOf(httpMuxer->CapiEps()); }
std::vector<std::string> Agent::MgmtEps() const { return addressesOf(httpMuxer->MgmtEps()); }
std::vector<std::string> Agent::QervaEps() const { return addressesOf(httpMuxer->QervaEps()); }
std::vector<std::string> Agent::FtsEps() const { return addressesOf(httpMuxer->FtsEps()); }
std::vector<std::string> Agent::WrenqEps() const { return addressesOf(httpMuxer->WrenqEps()); }
std::vector<std::string> Agent::EventingEps() const { return addressesOf(httpMuxer->EventingEps()); }
std::vector<std::string> Agent::GSIEps() const { return addressesOf(httpMuxer->GSIEps()); }
std::vector<std::string> Agent::BackupEps() const { return addressesOf(httpMuxer->BackupEps()); }

base::Result<std::shared_ptr<PendingOp>> Agent::WaitUntilReady(WaitUntilReadyDeadline deadline,
                                                               WaitUntilReadyOptions opts, WaitUntilReadyCallback cb) {
  const bool forceWait = !opts.ServiceTypes.empty();
  if (!forceWait) opts.ServiceTypes = {MemdService};
  return diagnostics->WaitUntilReady(deadline, forceWait, std::move(opts), std::move(cb));
}

std::vector<std::string> Agent::MemdEps() const {
  const auto st = kvMuxer->State();
  return st ? st->KVEps() : std::vector<std::string>{};
}

bool Agent::HasCollectionsSupport() const {
  const auto st = kvMuxer->State();
  return useCollections && st && st->collectionsSupported;
}

bool Agent::IsSecure() const { return kvMuxer->IsSecure(); }

bool Agent::UsingGCCCP() const { return kvMuxer->SupportsGCCCP(); }

base::Result<bool> Agent::HasSeenConfig() const {
  auto rev = kvMuxer->ConfigRev();
  if (!rev) return std::unexpected(rev.error());
  return *rev >= 0;
}

base::Result<quillon::ConfigSnapshot> Agent::ConfigSnapshot() const { return kvMuxer->ConfigSnapshot(); }

base::Result<std::shared_ptr<PendingOp>> Agent::WaitForConfigSnapshot(
    base::Timer::Clock::time_point deadline, WaitForConfigSnapshotOptions,
    std::function<void(std::optional<kvMux::WaitForConfigSnapshotResult> result, base::Error err)> cb) {
  return kvMuxer->WaitForConfigSnapshot(deadline, std::move(cb));
}

CapabilityStatus AgentInternal::BucketCapabilityStatus(BucketCapability cap) const {
  return agent_.kvMuxer->BucketCapabilityStatus(cap);
}

base::Result<std::shared_ptr<PendingOp>> AgentInternal::BlockUntilFirstConfig(
    base::Timer::Clock::time_point deadline, std::string operationID, blockUntilFirstConfigCallback cb) const {
  return agent_.kvMuxer->BlockUntilFirstConfig(deadline, std::move(operationID), std::move(cb));
}

OpResult AgentInternal::LookupInAnyReplica(std::string serverGroup, LookupInOptions opts, LookupInCallback cb) const {
  return agent_.crud->LookupInAnyReplica(std::move(serverGroup), std::move(opts), std::move(cb));
}

configManagementComponent* AgentInternal::ConfigManager() const { return agent_.cfgManager.get(); }

memdClientDialerComponent* AgentInternal::KVDialer() const { return agent_.dialer.get(); }

RetryDecision Agent::MaybeRetryRequest(RetryRequest& req, const RetryReason& reason) const {
  return retryOrchMaybeRetry(req, reason);
}

// ---- Security

base::Error Agent::ReconfigureSecurity(ReconfigureSecurityOptions opts) {
  std::shared_ptr<AuthProvider> newAuth;
  std::vector<AuthMechanism> newMechs;
  std::shared_ptr<const dynTLSConfig> newTLS;
  {
    std::lock_guard guard(connectionSettingsLock);
    newAuth = opts.Auth ? opts.Auth : auth;
    newMechs = !opts.AuthMechanisms.empty() ? opts.AuthMechanisms : authMechanisms;
    if (opts.UseTLS) {
      if (!opts.TLSRootCAProvider) {
        return wrapError(errInvalidArgument, "must provide TLSRootCAProvider when UseTLS is true");
      }
      newTLS = std::make_shared<const dynTLSConfig>(createTLSConfig(newAuth, {}, opts.TLSRootCAProvider));
    }
    auth = newAuth;
    authMechanisms = newMechs;
    tlsConfig = newTLS;
  }
  cfgManager->UseTLS(opts.UseTLS);
  kvMuxer->ReconfigureSecurity(newTLS, std::move(newMechs), newAuth, !opts.NoReconnect, opts.Auth != nullptr);
  httpMuxer->UpdateTLS(newTLS, newAuth);
  if (telemetry) telemetry->UpdateTLS(newTLS, newAuth);
  return {};
}

void Agent::ForceReconnect() {
  std::shared_ptr<const dynTLSConfig> tls;
  std::vector<AuthMechanism> mechs;
  std::shared_ptr<AuthProvider> provider;
  {
    std::lock_guard guard(connectionSettingsLock);
    tls = tlsConfig;
    mechs = authMechanisms;
    provider = auth;
  }
  kvMuxer->ReconfigureSecurity(std::move(tls), std::move(mechs), std::move(provider), true, true);
}

base::Error Agent::Reauthenticate(ReauthenticateOptions opts) {
  std::shared_ptr<AuthProvider> provider;
  {
    std::lock_guard guard(connectionSettingsLock);
    provider = auth;
  }
  auto* jwt = dynamic_cast<AuthProviderJWT*>(provider.get());
  if (jwt == nullptr || !jwt->ContainsJWT()) return {};
  return kvMuxer->ReauthenticateAuthBearer(jwt, opts.Deadline);
}

// ---- Hooks

void Agent::maybeRefreshSRVRecord() {
  if (isShutdown.load()) return;
  {
    std::lock_guard guard(srvLock);
    if (!srvDetails_) return;
  }
  if (srvRefreshRunning.exchange(true)) return;  // the running refresh will reseed
  std::lock_guard guard(taskStartLock);
  if (isShutdown.load()) {
    srvRefreshRunning.store(false);
    return;
  }
  tasks.Go([this] {
    refreshSRVRecord(*this, *srvResolver, srvRetryEvery);
    srvRefreshRunning.store(false);
  });
}

void Agent::onCCCPUnsupported(const base::Error& err) {
  if (pollerController && isPollingFallbackError(err, bucketName)) pollerController->ForceHTTPPoller();
}

// ---- srvAgent

void Agent::resetConfig() {
  cfgManager->ResetConfig();
  dialer->ResetConfig();
}

std::vector<routeConfigWatcher*> Agent::routeConfigWatchers() const { return cfgManager->Watchers(); }

void Agent::setSRVAddrs(routeEndpoints addrs) {
  std::lock_guard guard(srvLock);
  if (srvDetails_) srvDetails_->Addrs = std::move(addrs);
}

std::optional<srvDetails> Agent::srv() const {
  std::lock_guard guard(srvLock);
  return srvDetails_;
}

}  // namespace quillon
