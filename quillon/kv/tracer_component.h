// The agent's tracer component: one span per operation, per key-value command sent for it, per
// network write of that command and per HTTP dispatch, and the operation-duration metric.
//
// Naming conventions. An empty opt-in list names attributes and metrics under the legacy names
// only; each ObservabilitySemanticConventionDatabase (1) turns on the stable names and each
// ObservabilitySemanticConventionDatabaseDup (2) both; other values are ignored, so a list of
// only other values turns on neither, and then no attribute is set and no metric is recorded.
//
// Spans. An operation span is named by its caller ("Get"), a command span by the request's opcode
// ("CMD_GET"), a network span "dispatch_to_server"; without a tracer the NoopTracer serves, whose
// context still counts as a parent. With root spans switched off no operation span is opened and
// the caller's context is the parent of the command spans (none when the caller gives none).
//
// Metric. Each finished operation records its duration in whole microseconds (0 counts as 1000)
// in "db.orvelle.operations" (legacy) and "db.client.operation.duration" (stable; its "__unit"
// says "s" while the value is in microseconds). Its attribute maps are built once per convention,
// service and operation, with the cluster labels known at that moment, and never rebuilt.
//
// Cluster labels (UUID and name) come from each route configuration the configuration manager
// accepts: the component registers itself as a watcher when given a manager and a tracer or a
// meter, and removes itself when destroyed, so the manager must outlive it.
//
// Failure: nothing here fails an operation. A meter's recorder error and an address that cannot
// be split are logged at debug level; misordered starts and stops of a request's spans are logged
// at warn level and otherwise ignored.
//
// Thread safety: every method may be called from any thread at once. A request's spans change only
// under its processing lock: StartCmdTrace and StartNetTrace take it, the ...Locked functions
// expect the caller to hold it. Handlers and wrappers made here must not outlive the component.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/atomic_shared_ptr.h"
#include "base/duration.h"
#include "quillon/core/span_wrapper.h"
#include "quillon/core/tracing.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/topology/config_watcher.h"

namespace quillon {

struct ClusterLabels {
  std::string ClusterUUID;
  std::string ClusterName;
};

class tracerWrapper {
 public:
  tracerWrapper(std::shared_ptr<RequestTracer> tracer, bool includeLegacyConventions, bool includeStableConventions);
  spanWrapper StartSpan(const RequestSpanContext& parent, std::string_view name) const;

 private:
  std::shared_ptr<RequestTracer> tracer_;
  bool includeLegacyConventions_;
  bool includeStableConventions_;
};

class meterWrapper {
 public:
  meterWrapper(std::shared_ptr<Meter> meter, bool includeLegacyConventions, bool includeStableConventions,
               std::function<ClusterLabels()> getClusterLabelsFn);
  // Nothing without a meter.
  void RecordOperation(std::string_view service, std::string_view operation, uint64_t micros) const;

 private:
  using attributeMap = std::shared_ptr<const MeterTags>;
  using attributesMap = std::unordered_map<std::string, attributeMap>;

  attributeMap attributes(const std::string& key, const std::function<MeterTags()>& build) const;
  void recordValue(std::string_view name, const MeterTags& attributes, uint64_t value) const;

  std::shared_ptr<Meter> meter_;
  bool includeLegacyConventions_;
  bool includeStableConventions_;
  std::function<ClusterLabels()> getClusterLabelsFn_;
  // Replaced whole by each addition, so that lookups take no lock.
  mutable base::AtomicSharedPtr<const attributesMap> attributesCache_;
};

// An operation's span, or only its caller's context when root spans are off.
class opTracer {
 public:
  opTracer(RequestSpanContext parentContext, spanWrapper opSpan);
  void Finish() const;
  // The operation span's context, else the caller's.
  RequestSpanContext RootContext() const;

 private:
  RequestSpanContext parentContext_;
  spanWrapper opSpan_;
};

// An operation's span and its duration metric.
class opTelemetryHandler {
 public:
  using Clock = std::chrono::steady_clock;
  using completeFn = std::function<void(std::string_view service, std::string_view operation, Clock::time_point start)>;

  opTelemetryHandler(opTracer tracer, std::string service, std::string operation, Clock::time_point start,
                     completeFn metricsCompleteFn);
  RequestSpanContext RootContext() const { return tracer_.RootContext(); }
  Clock::time_point StartTime() const { return start_; }
  // Ends the operation span, then records the duration.
  void Finish() const;

 private:
  opTracer tracer_;
  std::string service_;
  std::string operation_;
  Clock::time_point start_;
  completeFn metricsCompleteFn_;
};

class tracerComponent final : public routeConfigWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Use newTracerComponent.
  tracerComponent(std::shared_ptr<RequestTracer> tracer,
                  const std::vector<ObservabilitySemanticConvention>& conventions, bool noRootTraceSpans,
                  std::shared_ptr<Meter> meter, configManager* cfgMgr, std::function<Clock::time_point()> now);
  ~tracerComponent() override;
  tracerComponent(const tracerComponent&) = delete;
  tracerComponent& operator=(const tracerComponent&) = delete;

  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;
  // Empty texts until a configuration arrived.
  quillon::ClusterLabels ClusterLabels() const;

  opTracer CreateOpTrace(std::string_view operationName, const RequestSpanContext& parentContext) const;
  // `service`: "kv", "qerva", "fts", "wrenq", "capi" or "http".
  opTelemetryHandler StartTelemeteryHandler(std::string_view service, std::string_view operationName,
                                            const RequestSpanContext& traceContext) const;

  // When a request is dispatched or re-dispatched: a command span named by its opcode under its
  // root trace context, when it has one. Takes the request's processing lock.
  void StartCmdTrace(memdQRequest& req) const;
  // StartCmdTrace for a request that may be traced already or completed meanwhile (a retry meets a
  // cancel on another thread): both are checked under the processing lock, and either starts
  // nothing, without a warning.
  void StartCmdTraceUnlessTraced(memdQRequest& req) const;
  // When a connection writes the request: a "dispatch_to_server" span under its command span,
  // when it has one. Takes the request's processing lock.
  void StartNetTrace(memdQRequest& req) const;

  // Around one attempt of an HTTP request: the span under the request's root trace context, and
  // its closing with the host ("host:port") the attempt was sent to.
  spanWrapper StartHTTPDispatchSpan(const RequestSpanContext& rootTraceContext, std::string_view name) const;
  void StopHTTPDispatchSpan(const spanWrapper& span, std::string_view host, std::string_view uniqueID,
                            uint32_t retries) const;

  // Records the time since `start`.
  void ResponseValueRecord(std::string_view service, std::string_view operation, Clock::time_point start) const;

 private:
  struct conventionSwitches {
    bool legacy = false;
    bool stable = false;
  };
  static conventionSwitches conventionsFrom(const std::vector<ObservabilitySemanticConvention>& optIn);
  tracerComponent(std::shared_ptr<RequestTracer> tracer, conventionSwitches on, bool noRootTraceSpans,
                  std::shared_ptr<Meter> meter, configManager* cfgMgr, std::function<Clock::time_point()> now);

  // System name, then the cluster name and UUID when known.
  void setCommonAttributes(const spanWrapper& span) const;
  // The request's command span, when it has a root trace context; under its processing lock.
  void startCmdSpanLocked(memdQRequest& req) const;

  tracerWrapper tracer_;
  bool noRootTraceSpans_;
  meterWrapper meter_;
  configManager* cfgMgr_;  // registered with when not null
  std::function<Clock::time_point()> now_;
  base::AtomicSharedPtr<const quillon::ClusterLabels> clusterLabels_;  // null until the first configuration
};

// The closing of a request's spans; the caller holds the request's processing lock.
//
// When its response is resolved: the network span gets the addresses (`local` is the connection's
// own, `canonicalRemote` the node's address in the cluster map) and, from the response when there
// is one (none: null), the opaque, the connection id and the server duration; then it ends. The
// command span gets the retry count and ends.
void stopNetTraceLocked(memdQRequest& req, const memdQResponse* resp, std::string_view local, std::string_view remote,
                        std::string_view canonicalRemote);
void stopCmdTraceLocked(memdQRequest& req);
// When the request is cancelled: both spans, as far as they are open.
void cancelReqTraceLocked(memdQRequest& req, std::string_view local, std::string_view remote,
                          std::string_view canonicalRemote);

// `bucketName` is the agent's (empty for the cluster-level agent); nothing reads it yet. `now` is
// the clock of the operation durations.
std::unique_ptr<tracerComponent> newTracerComponent(
    std::shared_ptr<RequestTracer> tracer, const std::vector<ObservabilitySemanticConvention>& conventions,
    std::string_view bucketName, bool noRootTraceSpans, std::shared_ptr<Meter> meter, configManager* cfgMgr,
    std::function<tracerComponent::Clock::time_point()> now = tracerComponent::Clock::now);

}  // namespace quillon
