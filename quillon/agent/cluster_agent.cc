/*
 * Builds an agent that serves HTTP requests only, and keeps its endpoints in step with the
 * configurations other agents accept. Creation wires the components together and gives the HTTP
 * mux the seed addresses. After RegisterWith, each configuration arrives in OnNewRouteConfig,
 * which drops what is not newer and passes the rest to the mux and the other watchers. Requests go
 * straight to the component for their service, except that Ping and WaitUntilReady first check and
 * fill in the service list. UnregisterWith must come before the agent is destroyed if the manager
 * or dialer lives on, since both hold plain pointers into it.
 */
#include "quillon/agent/cluster_agent.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillon/core/client_info.h"
#include "quillon/core/errors.h"
#include "quillon/http/http_client.h"
#include "quillon/kv/config_manager.h"
#include "quillon/kv/memdclient_dialer.h"

namespace quillon {

// Copies by name, so a field added to clusterAgentConfig keeps its default until it is listed here
// too. The bucket name and the key-value settings have no place in it.
clusterAgentConfig clusterAgentConfig::From(const AgentConfig& c) {
  return clusterAgentConfig{
      .UserAgent = c.UserAgent,
      .SeedConfig = c.SeedConfig,
      .SecurityConfig = c.SecurityConfig,
      .HTTPConfig = c.HTTPConfig,
      .TracerConfig = c.TracerConfig,
      .MeterConfig = c.MeterConfig,
      .ObservabilityConfig = c.ObservabilityConfig,
      .TelemetryConfig = c.TelemetryConfig,
      .DefaultRetryStrategy = c.DefaultRetryStrategy,
      .CircuitBreakerConfig = c.CircuitBreakerConfig,
      .InternalConfig = c.InternalConfig,
  };
}

base::Result<std::unique_ptr<clusterAgent>> createClusterAgent(const clusterAgentConfig& config) {
  const SecurityConfig& sec = config.SecurityConfig;
  // On the heap from the start, because components are given its address while it is still being
  // built. The constructor is private, so make_unique could not call it.
  std::unique_ptr<clusterAgent> a(new clusterAgent());
  a->auth = sec.Auth;

  a->tracer = newTracerComponent(config.TracerConfig.Tracer, config.ObservabilityConfig.SemanticConventionOptIn, "",
                                 config.TracerConfig.NoRootTraceSpans, config.MeterConfig.Meter, a.get());

  auto tls = setupTLSConfig(sec);
  // The half-built agent is destroyed on this return, before it has an HTTP component; Close,
  // called by the destructor, tests for that.
  if (!tls) return std::unexpected(tls.error());
  // No value means TLS is off, and tlsConfig then stays null.
  if (*tls) a->tlsConfig = std::make_shared<const dynTLSConfig>(std::move(**tls));

  // With a plain seed node telemetry stays null, so every later use has to allow for that.
  if (!sec.NoTLSSeedNode) {
    std::string agentName(kClientName);
    if (!config.UserAgent.empty()) agentName += " " + config.UserAgent;
    a->telemetry = newTelemetryComponent(config.TelemetryConfig.TelemetryReporter, std::move(agentName), "", a.get(),
                                         sec.Auth, a->tlsConfig);
  }

  if (config.DefaultRetryStrategy) {
    a->defaultRetryStrategy = config.DefaultRetryStrategy;
  } else {
    a->defaultRetryStrategy = std::make_shared<failFastRetryStrategy>();
  }

  const bool tlsSeeds = sec.UseTLS && !sec.NoTLSSeedNode;
  routeEndpoints mgmtSeeds;
  for (const auto& addr : config.SeedConfig.HTTPAddrs) {
    routeEndpoint ep{.Address = fmt::format("{}://{}", tlsSeeds ? "https" : "http", addr), .IsSeedNode = true};
    (tlsSeeds ? mgmtSeeds.SSLEndpoints : mgmtSeeds.NonSSLEndpoints).push_back(std::move(ep));
  }

  // The mux registers itself as a watcher.
  a->httpMuxer = std::make_shared<httpMux>(httpMux::InitialState(a->tlsConfig, a->auth), config.CircuitBreakerConfig,
                                           a.get(), sec.NoTLSSeedNode);

  // Unlike a bucket agent's, the cluster agent's client has no per-host connection limit.
  a->http = newHTTPComponent(
      httpComponentProps{.UserAgent = config.UserAgent,
                         .DefaultRetryStrategy = a->defaultRetryStrategy,
                         .AllowBrennic = config.InternalConfig.AllowBrennic},
      httpClientPropsFor(config.HTTPConfig, false),
      a->httpMuxer, a->tracer.get(), a->telemetry.get());

  // Query and search register themselves as watchers, after the mux.
  a->qerva = newQERVAQueryComponent(*a->http, *a, a->tracer.get());
  // Analytics and views are not given the agent as configuration manager, unlike query and search.
  a->analytics = newAnalyticsQueryComponent(*a->http, a->tracer.get());
  a->search = newSearchQueryComponent(*a->http, *a, a->tracer.get());
  a->views = newViewQueryComponent(*a->http, a->tracer.get());
  a->diagnostics = std::make_unique<diagnosticsComponent>(nullptr, a->httpMuxer.get(), a->http.get(), "",
                                                          a->defaultRetryStrategy, std::function<base::Error()>());

  // Revision -1: the HTTP component holds requests until a real configuration arrives, instead of
  // failing them for want of endpoints.
  auto seed = std::make_shared<routeConfig>();
  seed->revID = -1;
  seed->mgmtEpList = std::move(mgmtSeeds);
  // Given to the mux directly and not through the agent's own OnNewRouteConfig, so the other
  // watchers do not see the seed and no revision is recorded for it.
  a->httpMuxer->OnNewRouteConfig(seed);
  return a;
}

// Harmless after an explicit Close, since only the first call has an effect.
clusterAgent::~clusterAgent() { (void)Close(); }

void clusterAgent::RegisterWith(configManagementComponent& mgr, memdClientDialerComponent& dialer) {
  // Watching comes before reading the current configuration. The other way round, one accepted
  // between the two steps would be missed.
  mgr.AddConfigWatcher(this);
  dialer.AddBootstrapFailHandler(diagnostics.get());
  // The manager passes on only what it accepts from now on; the newer-than test makes a repeat of
  // a configuration that also arrives that way harmless.
  if (auto current = mgr.CurrentConfig(); current && current->revID >= 0) OnNewRouteConfig(current);
}

void clusterAgent::UnregisterWith(configManagementComponent& mgr, memdClientDialerComponent& dialer) {
  mgr.RemoveConfigWatcher(this);
  dialer.RemoveBootstrapFailHandler(diagnostics.get());
}

// Duplicates are not filtered: a watcher added twice is called twice, and each removal takes out
// one entry.
void clusterAgent::AddConfigWatcher(routeConfigWatcher* watcher) {
  std::lock_guard guard(configWatchLock);
  configWatchers.push_back(watcher);
}

void clusterAgent::RemoveConfigWatcher(routeConfigWatcher* watcher) {
  std::lock_guard guard(configWatchLock);
  // A watcher that is not in the list is ignored.
  auto it = std::find(configWatchers.begin(), configWatchers.end(), watcher);
  if (it != configWatchers.end()) configWatchers.erase(it);
}

void clusterAgent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  {
    std::lock_guard guard(revLock);
    if (cfg->revID >= 0) {
      // The epoch counts before the revision: after epoch 1, revision 40, epoch 2, revision 3 is
      // newer, while epoch 1, revision 40 again is not.
      const bool newer = cfg->revEpoch > revEpoch || (cfg->revEpoch == revEpoch && cfg->revID > revID);
      if (!newer) return;
    }
    revID = cfg->revID;
    revEpoch = cfg->revEpoch;
  }
  std::vector<routeConfigWatcher*> watchers;
  {
    std::lock_guard guard(configWatchLock);
    // Copied so that a watcher can add or remove entries from inside its call without blocking on
    // this lock; the change counts from the next configuration.
    watchers = configWatchers;
  }
  for (routeConfigWatcher* w : watchers) w->OnNewRouteConfig(cfg);
}

namespace {

// The key-value and views services belong to the bucket agents.
base::Error refuseBucketServices(const std::vector<ServiceType>& services) {
  for (ServiceType s : services) {
    if (s == MemdService) return wrapError(errInvalidArgument, "memd service is not valid for use with clusterAgent");
    if (s == CapiService) return wrapError(errInvalidArgument, "capi service is not valid for use with clusterAgent");
  }
  return {};
}

const std::vector<ServiceType>& clusterDefaultServices() {
  static const std::vector<ServiceType> services = {WrenqService, FtsService, QervaService, MgmtService};
  return services;
}

}  // namespace

// Like the request methods below it, this does not look at closed: what happens after Close is up
// to the component.
OpResult clusterAgent::QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const {
  return qerva->QERVAQuery(std::move(opts), std::move(cb));
}

OpResult clusterAgent::PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const {
  return qerva->PreparedQERVAQuery(std::move(opts), std::move(cb));
}

OpResult clusterAgent::AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb) const {
  return analytics->AnalyticsQuery(std::move(opts), std::move(cb));
}

OpResult clusterAgent::SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb) const {
  return search->SearchQuery(std::move(opts), std::move(cb));
}

OpResult clusterAgent::ViewQuery(ViewQueryOptions opts, ViewQueryCallback cb) const {
  return views->ViewQuery(std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> clusterAgent::DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) const {
  return http->DoHTTPRequest(std::move(req), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> clusterAgent::WaitUntilReady(WaitUntilReadyDeadline deadline,
                                                                       WaitUntilReadyOptions opts,
                                                                       WaitUntilReadyCallback cb) const {
  if (auto err = refuseBucketServices(opts.ServiceTypes)) return std::unexpected(err);
  // Read before the defaults are filled in; afterwards the list is never empty and every wait
  // would be forced.
  const bool forceWait = !opts.ServiceTypes.empty();
  if (!forceWait) opts.ServiceTypes = clusterDefaultServices();
  return diagnostics->WaitUntilReady(deadline, forceWait, std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> clusterAgent::Ping(PingOptions opts, PingCallback cb) const {
  if (auto err = refuseBucketServices(opts.ServiceTypes)) return std::unexpected(err);
  if (opts.ServiceTypes.empty()) {
    opts.ServiceTypes = clusterDefaultServices();
    // Set only with the default list; for services the caller named, the flag stays as it was
    // passed.
    opts.ignoreMissingServices = true;
  }
  return diagnostics->Ping(std::move(opts), std::move(cb));
}

base::Error clusterAgent::Close() {
  // The exchange lets just one of several concurrent callers close the component, and any error
  // from that is dropped.
  if (!closed.exchange(true) && http) (void)http->Close();
  return {};
}

base::Error clusterAgent::ReconfigureSecurity(const ReconfigureSecurityOptions& opts) {
  std::shared_ptr<AuthProvider> creds;
  std::shared_ptr<const dynTLSConfig> tls;
  {
    std::lock_guard guard(connectionSettingsLock);
    // Without a new provider the current one stays, and it also goes into the new TLS
    // configuration.
    creds = opts.Auth ? opts.Auth : auth;
    if (opts.UseTLS) {
      if (!opts.TLSRootCAProvider) {
        return wrapError(errInvalidArgument, "must provide TLSRootCAProvider when UseTLS is true");
      }
      tls = std::make_shared<const dynTLSConfig>(createTLSConfig(creds, {}, opts.TLSRootCAProvider));
    }
    auth = creds;
    // Null when UseTLS is false, which is how TLS is switched off.
    tlsConfig = tls;
  }
  // Runs after the lock is released, on the local copies, so the components are not called with it
  // held.
  httpMuxer->UpdateTLS(tls, creds);
  if (telemetry) telemetry->UpdateTLS(tls, creds);
  return {};
}

}  // namespace quillon
