// The cluster agent: the agent group's agent without key-value connections, serving every
// cluster-level HTTP request (query, analytics, search, views, generic HTTP, ping,
// wait-until-ready). It has no poller: it watches the configuration manager of every agent of its
// group (RegisterWith) and passes on to its own components only configurations newer than the last
// it passed on; a revision below 0 (a seed configuration) is always passed on. Ping and
// WaitUntilReady refuse the key-value and views services, which belong to the bucket agents.
//
// Thread safety: every method may be called from any thread. revLock makes the newer-than test
// and the recording one step; the watchers are called on a copy of the list with no lock held, so
// two configurations accepted at nearly the same time may reach them in either order (each watcher
// compares revisions itself). Lock order: none of revLock, configWatchLock and
// connectionSettingsLock is held while another is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/agent/agent.h"
#include "quillon/agent/agent_config.h"
#include "quillon/http/analytics.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/http/query.h"
#include "quillon/http/search.h"
#include "quillon/http/views.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/diagnostics.h"
#include "quillon/telemetry/telemetry_component.h"
#include "quillon/topology/config_watcher.h"

namespace quillon {

class configManagementComponent;
class memdClientDialerComponent;

// Taken field for field from the group's configuration.
struct clusterAgentConfig {
  std::string UserAgent{};
  quillon::SeedConfig SeedConfig{};
  quillon::SecurityConfig SecurityConfig{};
  quillon::HTTPConfig HTTPConfig{};
  quillon::TracerConfig TracerConfig{};
  quillon::MeterConfig MeterConfig{};
  quillon::ObservabilityConfig ObservabilityConfig{};
  quillon::TelemetryConfig TelemetryConfig{};
  std::shared_ptr<RetryStrategy> DefaultRetryStrategy{};
  quillon::CircuitBreakerConfig CircuitBreakerConfig{};
  quillon::InternalConfig InternalConfig{};

  static clusterAgentConfig From(const AgentConfig& config);
};

class clusterAgent final : public configManager, public routeConfigWatcher {
 public:
  ~clusterAgent() override;
  clusterAgent(const clusterAgent&) = delete;
  clusterAgent& operator=(const clusterAgent&) = delete;

  // Watches the manager and handles the dialer's bootstrap failures (so that they reach the
  // wait-until-ready), then takes the manager's current configuration once when it has one: a
  // configuration the agent accepted before this call is not lost.
  void RegisterWith(configManagementComponent& mgr, memdClientDialerComponent& dialer);
  void UnregisterWith(configManagementComponent& mgr, memdClientDialerComponent& dialer);

  // ---- configManager, toward its own components.
  void AddConfigWatcher(routeConfigWatcher* watcher) override;
  void RemoveConfigWatcher(routeConfigWatcher* watcher) override;

  // ---- routeConfigWatcher, toward the agents of the group.
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  OpResult QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const;
  OpResult PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const;
  OpResult AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb) const;
  OpResult SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb) const;
  OpResult ViewQuery(ViewQueryOptions opts, ViewQueryCallback cb) const;
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) const;
  // Both refuse MemdService and CapiService (whichever comes first) at once, without a callback.
  // No service types: analytics, search, query and management; the wait is then not forced, and
  // the ping gives a service without endpoints no entry.
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(WaitUntilReadyDeadline deadline, WaitUntilReadyOptions opts,
                                                          WaitUntilReadyCallback cb) const;
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb) const;
  // Unknown until the first configuration has reached the search component.
  CapabilityStatus SearchCapabilityStatus(SearchCapability cap) const { return search->capabilityStatus(cap); }

  // Closes the HTTP component (and with it the mux); always no error.
  base::Error Close();
  // Fails only for TLS without a root-CA function, and then changes nothing.
  base::Error ReconfigureSecurity(const ReconfigureSecurityOptions& opts);

  quillon::ClusterLabels ClusterLabels() const { return tracer->ClusterLabels(); }
  bool HasTelemetry() const { return telemetry != nullptr; }

 private:
  friend base::Result<std::unique_ptr<clusterAgent>> createClusterAgent(const clusterAgentConfig& config);
  clusterAgent() = default;

  std::shared_ptr<const RetryStrategy> defaultRetryStrategy;

  mutable std::mutex connectionSettingsLock;  // guards auth and tlsConfig
  std::shared_ptr<AuthProvider> auth;
  std::shared_ptr<const dynTLSConfig> tlsConfig;  // none when TLS is off

  // Before the components, which remove themselves from the list as they go.
  mutable std::mutex revLock;  // guards revID and revEpoch
  int64_t revID = 0;
  int64_t revEpoch = 0;

  mutable std::mutex configWatchLock;  // guards configWatchers
  std::vector<routeConfigWatcher*> configWatchers;

  std::atomic<bool> closed{false};  // the HTTP component is closed once

  // Declared so that each is destroyed before what it borrows.
  std::unique_ptr<tracerComponent> tracer;
  std::unique_ptr<telemetryComponent> telemetry;  // none with NoTLSSeedNode
  std::shared_ptr<httpMux> httpMuxer;
  std::unique_ptr<httpComponent> http;
  std::unique_ptr<diagnosticsComponent> diagnostics;
  std::unique_ptr<qervaQueryComponent> qerva;
  std::unique_ptr<analyticsQueryComponent> analytics;
  std::unique_ptr<searchQueryComponent> search;
  std::shared_ptr<viewQueryComponent> views;
};

// Fails only when TLS cannot be set up; no cluster agent exists then.
base::Result<std::unique_ptr<clusterAgent>> createClusterAgent(const clusterAgentConfig& config);

}  // namespace quillon
