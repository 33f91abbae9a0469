/*
 * Turns the progress of operations, requests and HTTP attempts into spans and duration metrics.
 * Spans are opened through tracerWrapper and durations recorded through meterWrapper, both built
 * with the same convention switches. Cluster labels arrive by the configuration watcher callback
 * and are published as one immutable snapshot, which span and metric code load without a lock. A
 * memdQRequest carries its own command and network spans, and an empty wrapper there means "not
 * open". The command span has to be opened before the network span and closed after it, because
 * the network steps do nothing once the command span is empty.
 */
#include "quillon/kv/tracer_component.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/net.h"
#include "quillon/core/log.h"
#include "quillon/memd/cmd.h"

namespace quillon {

namespace {

// A span that is no span: what the no-op tracer hands out, one for all.
const std::shared_ptr<NoopSpan> kNoopSpan = std::make_shared<NoopSpan>();

}  // namespace

// Each caller gets another reference to the one shared span, so running without a tracer allocates
// no spans.
std::shared_ptr<RequestSpan> NoopTracer::RequestSpan(const RequestSpanContext&, std::string_view) { return kNoopSpan; }

// ---------------------------------------------------------------------------------------------

tracerWrapper::tracerWrapper(std::shared_ptr<RequestTracer> tracer, bool includeLegacyConventions,
                             bool includeStableConventions)
    : tracer_(tracer ? std::move(tracer) : std::make_shared<NoopTracer>()),
      includeLegacyConventions_(includeLegacyConventions),
      includeStableConventions_(includeStableConventions) {}

// The result always wraps a span, even a no-op one. An empty spanWrapper can therefore stand for
// "nothing started", which opTracer and the request methods test for.
spanWrapper tracerWrapper::StartSpan(const RequestSpanContext& parent, std::string_view name) const {
  std::shared_ptr<RequestSpan> span = tracer_->RequestSpan(parent, name);
  // A tracer that breaks its promise of a span gets a span that ignores everything.
  return spanWrapper(span ? std::move(span) : kNoopSpan, includeLegacyConventions_, includeStableConventions_);
}

// ---------------------------------------------------------------------------------------------

meterWrapper::meterWrapper(std::shared_ptr<Meter> meter, bool includeLegacyConventions, bool includeStableConventions,
                           std::function<ClusterLabels()> getClusterLabelsFn)
    : meter_(std::move(meter)),
      includeLegacyConventions_(includeLegacyConventions),
      includeStableConventions_(includeStableConventions),
      getClusterLabelsFn_(std::move(getClusterLabelsFn)),
      attributesCache_(std::make_shared<const attributesMap>()) {}

// Looks the key up in an immutable snapshot; on a miss it builds the map and publishes a copy of
// the whole cache with the entry added. The builder runs under no lock and may run more than once
// for a key when threads race. Entries are not removed, so each new service and operation pair
// costs a lasting entry and one copy of the map.
meterWrapper::attributeMap meterWrapper::attributes(const std::string& key,
                                                    const std::function<MeterTags()>& build) const {
  // This reference keeps the snapshot, and the iterator into it, valid while another thread
  // replaces the cache.
  std::shared_ptr<const attributesMap> cache = attributesCache_.load();
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto built = std::make_shared<const MeterTags>(build());
  // Copy on write. Two threads that build one key at once both record with their own map; the
  // later store wins, as with any concurrent builder.
  for (;;) {
    // The loop relies on a failed exchange writing the current map back into cache, as std::atomic
    // does. The retry then copies the newer map and keeps the keys other threads added; copying
    // the old one again would lose them.
    auto next = std::make_shared<attributesMap>(*cache);
    (*next)[key] = built;
    if (attributesCache_.compare_exchange(cache, std::shared_ptr<const attributesMap>(std::move(next)))) break;
  }
  return built;
}

// Asks the meter for a recorder on each call and keeps none, so a meter that fails now may still
// take the next value. An error is logged, while a null recorder drops the value silently.
void meterWrapper::recordValue(std::string_view name, const MeterTags& attrs, uint64_t value) const {
  base::Result<std::shared_ptr<ValueRecorder>> recorder = meter_->ValueRecorder(name, attrs);
  if (!recorder) {
    LogDebugf("Failed to get value recorder: {}", recorder.error());
    return;
  }
  if (*recorder) (*recorder)->RecordValue(value);
}

// With both conventions on, one operation is recorded twice, once under each metric name, with the
// same value.
void meterWrapper::RecordOperation(std::string_view service, std::string_view operation, uint64_t micros) const {
  if (!meter_) return;
  // The version prefix put before this suffix keeps the two conventions apart in the one cache:
  // "kv" and "Get" give the keys "v0.kv.Get" and "v1.kv.Get".
  const std::string suffix = fmt::format("{}.{}", service, operation);
  if (includeLegacyConventions_) {
    // The builder captures locals by reference; that holds because attributes runs it before
    // returning and does not keep it.
    attributeMap attrs = attributes("v0." + suffix, [&] {
      MeterTags m{{"db.orvelle.service", std::string(service)}};
      if (!operation.empty()) m["db.operation"] = operation;
      const ClusterLabels labels = getClusterLabelsFn_();
      // An unknown label is left out, not recorded as empty text.
      if (!labels.ClusterUUID.empty()) m["db.orvelle.cluster_uuid"] = labels.ClusterUUID;
      if (!labels.ClusterName.empty()) m["db.orvelle.cluster_name"] = labels.ClusterName;
      return m;
    });
    recordValue("db.orvelle.operations", *attrs, micros);
  }
  if (includeStableConventions_) {
    attributeMap attrs = attributes("v1." + suffix, [&] {
      MeterTags m{{"db.system.name", std::string(spanWrapper::kSystemName)},
                  {"__unit", "s"},
                  {"orvelle.service", std::string(service)}};
      if (!operation.empty()) m["db.operation.name"] = operation;
      const ClusterLabels labels = getClusterLabelsFn_();
      if (!labels.ClusterUUID.empty()) m["orvelle.cluster.uuid"] = labels.ClusterUUID;
      if (!labels.ClusterName.empty()) m["orvelle.cluster.name"] = labels.ClusterName;
      return m;
    });
    recordValue("db.client.operation.duration", *attrs, micros);
  }
}

// ---------------------------------------------------------------------------------------------

opTracer::opTracer(RequestSpanContext parentContext, spanWrapper opSpan)
    : parentContext_(std::move(parentContext)), opSpan_(std::move(opSpan)) {}

// With root spans off the wrapper is empty, so this relies on spanWrapper::End accepting that.
void opTracer::Finish() const { opSpan_.End(); }

// When both the span and the caller's context are absent the result holds no value, and a request
// given it as its root context gets no command span.
RequestSpanContext opTracer::RootContext() const { return opSpan_ ? opSpan_.Context() : parentContext_; }

opTelemetryHandler::opTelemetryHandler(opTracer tracer, std::string service, std::string operation,
                                       Clock::time_point start, completeFn metricsCompleteFn)
    : tracer_(std::move(tracer)),
      service_(std::move(service)),
      operation_(std::move(operation)),
      start_(start),
      metricsCompleteFn_(std::move(metricsCompleteFn)) {}

// Keeps no mark of having run: a second call would end the span and record the duration again, so
// call it once per operation. The callback gets the start time, not a duration, and the clock is
// read only after the span has ended.
void opTelemetryHandler::Finish() const {
  tracer_.Finish();
  if (metricsCompleteFn_) metricsCompleteFn_(service_, operation_, start_);
}

// ---------------------------------------------------------------------------------------------

tracerComponent::conventionSwitches tracerComponent::conventionsFrom(
    const std::vector<ObservabilitySemanticConvention>& optIn) {
  if (optIn.empty()) return {.legacy = true, .stable = false};
  // Switches are only turned on in this loop, so order and repeats in the list do not matter: {1,
  // 2} gives both conventions, as {2} alone does.
  conventionSwitches c;
  for (ObservabilitySemanticConvention v : optIn) {
    if (v == ObservabilitySemanticConventionDatabase) c.stable = true;
    if (v == ObservabilitySemanticConventionDatabaseDup) c.legacy = c.stable = true;
  }
  return c;
}

// Reads the list once and delegates, so that spans and metrics cannot end up under different
// conventions.
tracerComponent::tracerComponent(std::shared_ptr<RequestTracer> tracer,
                                 const std::vector<ObservabilitySemanticConvention>& conventions, bool noRootTraceSpans,
                                 std::shared_ptr<Meter> meter, configManager* cfgMgr,
                                 std::function<Clock::time_point()> now)
    : tracerComponent(std::move(tracer), conventionsFrom(conventions), noRootTraceSpans, std::move(meter), cfgMgr,
                      std::move(now)) {}

// tracer and meter are copied into the wrappers, not moved, because the initialiser of cfgMgr_
// still tests them. Had they been moved from, both would look null there and the component would
// never register for labels.
tracerComponent::tracerComponent(std::shared_ptr<RequestTracer> tracer, conventionSwitches on, bool noRootTraceSpans,
                                 std::shared_ptr<Meter> meter, configManager* cfgMgr,
                                 std::function<Clock::time_point()> now)
    : tracer_(tracer, on.legacy, on.stable),
      noRootTraceSpans_(noRootTraceSpans),
      meter_(meter, on.legacy, on.stable, [this] { return ClusterLabels(); }),
      // The no-op tracer does not count: without a tracer or a meter nobody reads the labels.
      cfgMgr_(cfgMgr != nullptr && (tracer || meter) ? cfgMgr : nullptr),
      now_(std::move(now)) {
  // Comes last because the manager holds the pointer from here on and may deliver a configuration,
  // which needs the members to be initialised.
  if (cfgMgr_ != nullptr) cfgMgr_->AddConfigWatcher(this);
}

tracerComponent::~tracerComponent() {
  // Unregisters while the members still exist; a configuration delivered later would be stored
  // into a destroyed object.
  if (cfgMgr_ != nullptr) cfgMgr_->RemoveConfigWatcher(this);
}

// Both labels are replaced by one store, so a reader never sees the UUID of one configuration with
// the name of another. A null configuration keeps the last labels, while one with empty texts
// clears them.
void tracerComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (!cfg) return;
  // The quillon:: qualifier is needed because inside this class ClusterLabels names the method.
  clusterLabels_.store(std::make_shared<const quillon::ClusterLabels>(
      quillon::ClusterLabels{.ClusterUUID = cfg->clusterUUID, .ClusterName = cfg->clusterName}));
}

// Returns a copy, so the caller's texts do not change when the next configuration arrives.
ClusterLabels tracerComponent::ClusterLabels() const {
  std::shared_ptr<const quillon::ClusterLabels> labels = clusterLabels_.load();
  return labels ? *labels : quillon::ClusterLabels{};
}

// Operation, command and network spans get these at their start, so labels that arrive later do
// not reach a span already open. An HTTP dispatch span gets them when it is stopped.
void tracerComponent::setCommonAttributes(const spanWrapper& span) const {
  if (!span.Recording()) return;  // the labels are copies
  span.SetSystemName();
  const quillon::ClusterLabels labels = ClusterLabels();
  if (!labels.ClusterName.empty()) span.SetClusterName(labels.ClusterName);
  if (!labels.ClusterUUID.empty()) span.SetClusterUUID(labels.ClusterUUID);
}

opTracer tracerComponent::CreateOpTrace(std::string_view operationName, const RequestSpanContext& parentContext) const {
  // The empty wrapper makes RootContext fall back to the caller's context.
  if (noRootTraceSpans_) return opTracer(parentContext, spanWrapper());
  spanWrapper span = tracer_.StartSpan(parentContext, operationName);
  setCommonAttributes(span);
  return opTracer(parentContext, std::move(span));
}

// The clock is read after the operation span is opened, so the tracer's own work at the start is
// not part of the measured duration.
opTelemetryHandler tracerComponent::StartTelemeteryHandler(std::string_view service, std::string_view operationName,
                                                           const RequestSpanContext& traceContext) const {
  opTracer tracer = CreateOpTrace(operationName, traceContext);
  return opTelemetryHandler(std::move(tracer), std::string(service), std::string(operationName), now_(),
                            [this](std::string_view svc, std::string_view op, Clock::time_point start) {
                              ResponseValueRecord(svc, op, start);
                            });
}

void tracerComponent::ResponseValueRecord(std::string_view service, std::string_view operation,
                                          Clock::time_point start) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - start).count();
  // The sign is tested before the cast, since a start later than now would otherwise become a huge
  // unsigned number. Division truncates: 1,999 ns gives 1, while 400 ns gives 0 and is raised to
  // 1000 below.
  uint64_t micros = elapsed <= 0 ? 0 : static_cast<uint64_t>(elapsed / 1000);
  // An operation too short to measure counts as a millisecond.
  if (micros == 0) micros = 1000;
  meter_.RecordOperation(service, operation, micros);
}

// Sets no attributes; they all come from the caller or from StopHTTPDispatchSpan.
spanWrapper tracerComponent::StartHTTPDispatchSpan(const RequestSpanContext& rootTraceContext,
                                                   std::string_view name) const {
  return tracer_.StartSpan(rootTraceContext, name);
}

namespace {

// Host and port of an address, both empty when it cannot be split.
base::HostPort splitOrEmpty(std::string_view address) {
  base::Result<base::HostPort> hp = base::SplitHostPort(address);
  if (!hp) {
    LogDebugf("Failed to split host port: {}", hp.error());
    return {};
  }
  return *hp;
}

// resp is null for a cancelled request, and a response may come without a packet. The connection
// id therefore needs only the response, the opaque and the server duration need the packet too.
// Each address is split on its own, so one that cannot be split leaves just its own pair empty:
// "[::1]:11210" gives "::1" and "11210".
void setNetAttributes(const spanWrapper& span, const memdQResponse* resp, std::string_view local,
                      std::string_view remote, std::string_view canonicalRemote) {
  span.SetNetworkTransportTCP();
  const memd::Packet* pkt = resp != nullptr ? resp->packet.get() : nullptr;
  if (resp != nullptr) {
    if (pkt != nullptr) span.SetOperationID(std::to_string(pkt->opaque));
    span.SetLocalID(resp->sourceConnID);
  }
  const base::HostPort host = splitOrEmpty(local);
  const base::HostPort peer = splitOrEmpty(remote);
  const base::HostPort server = splitOrEmpty(canonicalRemote);
  span.SetHostAddress(host.host, host.port);
  span.SetPeerAddress(peer.host, peer.port);
  span.SetServerAddress(server.host, server.port);
  if (pkt != nullptr && pkt->server_duration_frame) span.SetServerDuration(pkt->server_duration_frame->server_duration);
}

}  // namespace

// End comes after the attributes, since tracers commonly ignore what is set on an ended span. An
// empty uniqueID sets no operation id, but a host that cannot be split still sets an empty peer
// address.
void tracerComponent::StopHTTPDispatchSpan(const spanWrapper& span, std::string_view host, std::string_view uniqueID,
                                           uint32_t retries) const {
  setCommonAttributes(span);
  span.SetNetworkTransportTCP();
  if (!uniqueID.empty()) span.SetOperationID(uniqueID);
  const base::HostPort hp = splitOrEmpty(host);
  span.SetPeerAddress(hp.host, hp.port);
  span.SetNumRetries(retries);
  span.End();
}

// For dispatches where an open command span means a wrong order of calls: the open span is kept
// and a warning logged.
void tracerComponent::StartCmdTrace(memdQRequest& req) const {
  std::unique_lock lock(req.processingLock);
  if (req.cmdTraceSpan) {
    // Released before logging, so that a slow logger does not hold up other threads that need this
    // request.
    lock.unlock();
    LogExf(LogWarn, 0, "Attempted to start tracing on traced request OP=0x{:x}, Opaque={}",
           static_cast<unsigned>(req.command), req.Identifier());
    return;
  }
  startCmdSpanLocked(req);
}

// The check and the start share one hold of the lock. If it were released between them, a
// cancellation could close the request's spans first and the new span would stay open.
void tracerComponent::StartCmdTraceUnlessTraced(memdQRequest& req) const {
  std::lock_guard lock(req.processingLock);
  // A completed request's spans were closed; one started now would never end.
  if (req.cmdTraceSpan || req.Completed()) return;
  startCmdSpanLocked(req);
}

// Without a root context cmdTraceSpan stays empty, and the later start and stop steps take that as
// an untraced request and return silently.
void tracerComponent::startCmdSpanLocked(memdQRequest& req) const {
  if (!req.RootTraceContext.has_value()) return;
  req.cmdTraceSpan = tracer_.StartSpan(req.RootTraceContext, memd::Name(req.command));
  setCommonAttributes(req.cmdTraceSpan);
}

void tracerComponent::StartNetTrace(memdQRequest& req) const {
  std::unique_lock lock(req.processingLock);
  // Not a mistake: the request has no root context, or a cancellation closed the command span
  // before the write.
  if (!req.cmdTraceSpan) return;
  if (req.netTraceSpan) {
    lock.unlock();
    LogExf(LogWarn, 0, "Attempted to start net tracing on traced request");
    return;
  }
  req.netTraceSpan = tracer_.StartSpan(req.cmdTraceSpan.Context(), "dispatch_to_server");
  setCommonAttributes(req.netTraceSpan);
}

// Call it before stopCmdTraceLocked. That one empties cmdTraceSpan, after which this function
// returns at its first check and the network span stays open.
void stopNetTraceLocked(memdQRequest& req, const memdQResponse* resp, std::string_view local, std::string_view remote,
                        std::string_view canonicalRemote) {
  if (!req.cmdTraceSpan) return;
  if (!req.netTraceSpan) {
    LogExf(LogWarn, 0, "Attempted to stop net tracing on an untraced request");
    return;
  }
  const spanWrapper& span = req.netTraceSpan;
  // The addresses are split and the opaque written out only for a span that keeps them.
  if (span.Recording()) setNetAttributes(span, resp, local, remote, canonicalRemote);
  // span refers to req.netTraceSpan itself, so End has to precede the reset. The emptied wrapper
  // lets StartNetTrace open a new span when the request is written again.
  span.End();
  req.netTraceSpan = spanWrapper();
}

// The root context is tested first, so a request that was never meant to be traced passes without
// the warning. An open network span is not looked at here.
void stopCmdTraceLocked(memdQRequest& req) {
  if (!req.RootTraceContext.has_value()) return;
  if (!req.cmdTraceSpan) {
    LogExf(LogWarn, 0, "Attempted to stop tracing on untraced request");
    return;
  }
  // Read at closing time, so retries recorded while the span was open are counted.
  req.cmdTraceSpan.SetNumRetries(req.RetryAttempts());
  req.cmdTraceSpan.End();
  req.cmdTraceSpan = spanWrapper();
}

// A request can be cancelled before it was written or traced, so both spans are tested first; the
// stop functions alone would warn about the missing ones. No response exists here, hence the null.
void cancelReqTraceLocked(memdQRequest& req, std::string_view local, std::string_view remote,
                          std::string_view canonicalRemote) {
  if (!req.cmdTraceSpan) return;
  if (req.netTraceSpan) stopNetTraceLocked(req, nullptr, local, remote, canonicalRemote);
  stopCmdTraceLocked(req);
}

std::unique_ptr<tracerComponent> newTracerComponent(std::shared_ptr<RequestTracer> tracer,
                                                    const std::vector<ObservabilitySemanticConvention>& conventions,
                                                    std::string_view /*bucketName*/, bool noRootTraceSpans,
                                                    std::shared_ptr<Meter> meter, configManager* cfgMgr,
                                                    std::function<tracerComponent::Clock::time_point()> now) {
  return std::make_unique<tracerComponent>(std::move(tracer), conventions, noRootTraceSpans, std::move(meter), cfgMgr,
                                           std::move(now));
}

}  // namespace quillon
