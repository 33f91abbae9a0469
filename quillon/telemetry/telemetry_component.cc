#include "quillon/telemetry/telemetry_component.h"

#include "quillon/core/log.h"

namespace quillon {

void TelemetryReporter::Close() {
  if (!client_ || closed_.exchange(true)) return;
  LogExf(LogDebug, 0, "Closing telemetry reporter");
  client_->Close();
}

void TelemetryReporter::updateEndpoints(telemetryEndpoints endpoints) {
  if (client_) client_->updateEndpoints(std::move(endpoints));
}

std::shared_ptr<TelemetryReporter> CreateTelemetryReporter(const TelemetryReporterConfig& config) {
  auto metrics = std::make_shared<telemetryMetrics>();
  // A negative ping interval or timeout would ping without pause: the default too.
  auto positiveOr = [](base::Duration d, base::Duration def) { return d > base::Duration::zero() ? d : def; };
  auto client = std::make_shared<telemetryWebsocketClient>(telemetryWebsocketClientOptions{
      .fixedEndpoint = config.ExternalEndpoint,
      .maxBackoff = config.Backoff == base::Duration::zero() ? base::kHour : config.Backoff,
      .pingInterval = positiveOr(config.PingInterval, base::kSecond * 30),
      .pingTimeout = positiveOr(config.PingTimeout, base::kSecond * 5),
      .getMetricsFn = [metrics] { return metrics->serialize(); },
      .backoffWait = {}});
  if (!config.ExternalEndpoint.empty()) client->connectIfNotStarted();
  return std::make_shared<TelemetryReporter>(std::move(client), std::move(metrics));
}

telemetryComponent::telemetryComponent(std::shared_ptr<TelemetryReporter> reporter_, std::string agent_,
                                       std::string bucketName_, configManager* cfgMgr_,
                                       std::shared_ptr<AuthProvider> auth, std::shared_ptr<const dynTLSConfig> tlsConfig)
    : reporter(std::move(reporter_)), cfgMgr(cfgMgr_), agent(std::move(agent_)), bucketName(std::move(bucketName_)) {
  mutableData.auth = std::move(auth);
  mutableData.tlsConfig = std::move(tlsConfig);
  if (reporter && cfgMgr) cfgMgr->AddConfigWatcher(this);
}

telemetryComponent::~telemetryComponent() {
  if (reporter && cfgMgr) cfgMgr->RemoveConfigWatcher(this);
}

void telemetryComponent::handEndpointsLocked(bool connect) {
  const routeEndpoints& eps = mutableData.srcConfig->appTelemetryEpList;
  telemetryEndpoints handed{.epList = mutableData.tlsConfig ? eps.SSLEndpoints : eps.NonSSLEndpoints,
                            .tlsConfig = mutableData.tlsConfig,
                            .auth = mutableData.auth};
  const bool any = !handed.epList.empty();
  reporter->updateEndpoints(std::move(handed));
  if (connect && any && reporter->client()) reporter->client()->connectIfNotStarted();
}

void telemetryComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (!reporter || !cfg) return;
  std::lock_guard lock(mutableDataLock);
  mutableData.srcConfig = cfg;
  handEndpointsLocked(true);
}

void telemetryComponent::UpdateTLS(std::shared_ptr<const dynTLSConfig> tlsConfig, std::shared_ptr<AuthProvider> auth) {
  std::lock_guard lock(mutableDataLock);
  mutableData.tlsConfig = std::move(tlsConfig);
  mutableData.auth = std::move(auth);
  if (reporter && mutableData.srcConfig) handEndpointsLocked(false);
}

bool telemetryComponent::stamp(telemetryOperationAttributes& attrs) const {
  if (!reporter || !reporter->client() || !reporter->client()->connectionInitiated()) return false;
  attrs.agent = agent;
  if (attrs.service == MemdService) attrs.bucket = bucketName;
  return true;
}

void telemetryComponent::RecordOp(telemetryOutcome outcome, telemetryOperationAttributes attrs) {
  if (stamp(attrs)) reporter->recordOperationCompletion(outcome, attrs);
}

void telemetryComponent::RecordOrphanedResponse(telemetryOperationAttributes attrs) {
  if (stamp(attrs)) reporter->recordOrphanedResponse(attrs);
}

std::unique_ptr<telemetryComponent> newTelemetryComponent(std::shared_ptr<TelemetryReporter> reporter,
                                                          std::string agent, std::string bucketName,
                                                          configManager* cfgMgr, std::shared_ptr<AuthProvider> auth,
                                                          std::shared_ptr<const dynTLSConfig> tlsConfig) {
  return std::make_unique<telemetryComponent>(std::move(reporter), std::move(agent), std::move(bucketName), cfgMgr,
                                              std::move(auth), std::move(tlsConfig));
}

}  // namespace quillon
