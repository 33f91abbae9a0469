// Application telemetry as the agents see it: the reporter, one per cluster connection and shared
// by its agents, holds the metrics store and the websocket client over which the cluster pulls
// them; the component, one per agent, stamps the agent's name and bucket on what its connections
// and HTTP requests record, and keeps the client's endpoints in step with the cluster map.
//
// Nothing is recorded until the websocket client has begun connecting, and nothing here fails or
// blocks a recorder: a record is a few map lookups and atomic additions (telemetry_metrics.h).
//
// Lock order: a component's mutableDataLock, then the client's own lock (it is called under the
// former). Thread safety: every method may be called from any thread. A component registers with
// the configuration manager only when it has a reporter, and unregisters when it goes; the
// manager must outlive it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "quillon/core/auth_provider.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/telemetry/telemetry_metrics.h"
#include "quillon/telemetry/telemetry_ws_client.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

struct TelemetryReporterConfig {
  std::string ExternalEndpoint{};  // a fixed endpoint; empty for none
  base::Duration Backoff{};        // the longest reconnect backoff; 0: 1 h
  base::Duration PingInterval{};   // 0: 30 s
  base::Duration PingTimeout{};    // 0: 5 s
};

class TelemetryReporter {
 public:
  // The parts as they are; the client may be null. CreateTelemetryReporter is the usual way in.
  TelemetryReporter(std::shared_ptr<telemetryClient> client, std::shared_ptr<telemetryStore> metrics)
      : client_(std::move(client)), metrics_(std::move(metrics)) {}

  // Closes the client, once.
  void Close();
  void updateEndpoints(telemetryEndpoints endpoints);
  void recordOperationCompletion(telemetryOutcome outcome, const telemetryOperationAttributes& attrs) {
    metrics_->recordOperationCompletion(outcome, attrs);
  }
  void recordOrphanedResponse(const telemetryOperationAttributes& attrs) { metrics_->recordOrphanedResponse(attrs); }

  telemetryClient* client() const { return client_.get(); }

 private:
  std::shared_ptr<telemetryClient> client_;
  std::shared_ptr<telemetryStore> metrics_;
  std::atomic<bool> closed_{false};
};

// A reporter with fresh metrics and a websocket client that reports them; with an external
// endpoint the client is fixed to it and starts connecting at once.
std::shared_ptr<TelemetryReporter> CreateTelemetryReporter(const TelemetryReporterConfig& config);

class telemetryComponent final : public routeConfigWatcher {
 public:
  telemetryComponent(std::shared_ptr<TelemetryReporter> reporter, std::string agent, std::string bucketName,
                     configManager* cfgMgr, std::shared_ptr<AuthProvider> auth,
                     std::shared_ptr<const dynTLSConfig> tlsConfig);
  ~telemetryComponent() override;
  telemetryComponent(const telemetryComponent&) = delete;
  telemetryComponent& operator=(const telemetryComponent&) = delete;

  bool TelemetryEnabled() const { return reporter != nullptr; }
  // Security reconfigured: the endpoints of the last map, chosen again by the new TLS setting.
  void UpdateTLS(std::shared_ptr<const dynTLSConfig> tlsConfig, std::shared_ptr<AuthProvider> auth);
  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;

  // The agent name, and for the key-value service the bucket, are the component's own.
  void RecordOp(telemetryOutcome outcome, telemetryOperationAttributes attrs);
  void RecordOrphanedResponse(telemetryOperationAttributes attrs);

 private:
  // Whether to record (the client has begun connecting); if so, stamps the agent and bucket.
  bool stamp(telemetryOperationAttributes& attrs) const;
  // Under mutableDataLock.
  void handEndpointsLocked(bool connect);

  const std::shared_ptr<TelemetryReporter> reporter;
  configManager* const cfgMgr;
  const std::string agent;
  const std::string bucketName;

  std::mutex mutableDataLock;  // guards mutableData
  struct {
    std::shared_ptr<AuthProvider> auth;
    std::shared_ptr<const dynTLSConfig> tlsConfig;
    std::shared_ptr<const routeConfig> srcConfig;
  } mutableData;
};

// A component for one agent; it watches cluster maps only when given a reporter.
std::unique_ptr<telemetryComponent> newTelemetryComponent(std::shared_ptr<TelemetryReporter> reporter,
                                                          std::string agent, std::string bucketName,
                                                          configManager* cfgMgr, std::shared_ptr<AuthProvider> auth,
                                                          std::shared_ptr<const dynTLSConfig> tlsConfig);

}  // namespace quillon
