/*
 * Puts spans and duration metrics on operations, naming attributes by the legacy convention, the
 * stable one or both. A tracerComponent settles those switches once, from the opt-in list, and
 * hands them to its tracer and meter wrappers. Starting a handler opens the operation's span and
 * notes the time; finishing it ends the span and calls back into the component, which records the
 * elapsed time. HTTP dispatch spans get their attributes when they stop. Cluster labels arrive
 * through the config watcher callback and are kept as an immutable snapshot that spans and metric
 * tags read.
 */
#include "quillon/tracer_component.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/net.h"
#include "base/strconv.h"
#include "quillon/log.h"

namespace quillon {

namespace {

// Used for the span attribute and for the stable metric tag, so traces and metrics name the same
// system.
constexpr std::string_view kSystemName = "orvelle";

// A span that is no span: what the no-op tracer hands out, one for all.
const std::shared_ptr<NoopSpan> kNoopSpan = std::make_shared<NoopSpan>();

}  // namespace

// Parent and name are ignored; callers get a non-null span and can use it like a real one.
std::shared_ptr<RequestSpan> NoopTracer::RequestSpan(const RequestSpanContext&, std::string_view) { return kNoopSpan; }

// ---------------------------------------------------------------------------------------------

spanWrapper::spanWrapper(std::shared_ptr<RequestSpan> span, bool includeLegacyConventions,
                         bool includeStableConventions)
    : span_(std::move(span)),
      includeLegacyConventions_(includeLegacyConventions),
      includeStableConventions_(includeStableConventions) {}

// Ending keeps span_, so the wrapper does not remember that it has ended; calling End once is up
// to the caller.
void spanWrapper::End() const {
  if (span_) span_->End();
}

RequestSpanContext spanWrapper::Context() const { return span_ ? span_->Context() : RequestSpanContext(); }

// An empty name: no attribute under that convention.
void spanWrapper::Set(std::string_view legacy, std::string_view stable, const SpanAttributeValue& v) const {
  // A wrapper without a span drops the attribute, so the setters below need no check of their own.
  // With both switches on, one call writes the same value twice, once under each name.
  if (!span_) return;
  if (includeLegacyConventions_ && !legacy.empty()) span_->SetAttribute(legacy, v);
  if (includeStableConventions_ && !stable.empty()) span_->SetAttribute(stable, v);
}

void spanWrapper::SetSystemName() const { Set("db.system", "db.system.name", std::string(kSystemName)); }

void spanWrapper::SetClusterName(std::string_view name) const {
  Set("db.orvelle.cluster_name", "orvelle.cluster.name", std::string(name));
}

void spanWrapper::SetClusterUUID(std::string_view uuid) const {
  Set("db.orvelle.cluster_uuid", "orvelle.cluster.uuid", std::string(uuid));
}

void spanWrapper::SetNetworkTransportTCP() const {
  // Two calls, because the conventions differ in the value as well as in the name; a single Set
  // can only give both names the same value.
  Set("net.transport", "", std::string("IP.TCP"));
  Set("", "network.transport", std::string("tcp"));
}

void spanWrapper::SetOperationID(std::string_view id) const {
  Set("db.orvelle.operation_id", "orvelle.operation_id", std::string(id));
}

void spanWrapper::SetLocalID(std::string_view id) const {
  Set("db.orvelle.local_id", "orvelle.local_id", std::string(id));
}

namespace {

// A decimal port as the stable names carry it, or none.
std::optional<int64_t> numericPort(std::string_view port) {
  base::Result<int64_t> n = base::Atoi(port);
  // Callers leave the numeric attribute out in this case instead of reporting a made-up port.
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

void spanWrapper::SetHostAddress(std::string_view host, std::string_view port) const {
  // The stable name is empty in both calls, so with only the stable convention on this method sets
  // nothing.
  Set("net.host.name", "", std::string(host));
  Set("net.host.port", "", std::string(port));
}

void spanWrapper::SetPeerAddress(std::string_view host, std::string_view port) const {
  Set("net.peer.name", "network.peer.address", std::string(host));
  // The port differs by type: for "1234" the legacy attribute is the string "1234" and the stable
  // one the integer 1234. A port that does not parse still appears under the legacy name but not
  // under the stable one.
  Set("net.peer.port", "", std::string(port));
  if (std::optional<int64_t> p = numericPort(port)) Set("", "network.peer.port", *p);
}

void spanWrapper::SetServerAddress(std::string_view host, std::string_view port) const {
  Set("", "server.address", std::string(host));
  if (std::optional<int64_t> p = numericPort(port)) Set("", "server.port", *p);
}

void spanWrapper::SetServerDuration(base::Duration d) const {
  Set("db.orvelle.server_duration", "orvelle.server_duration", d);
}

void spanWrapper::SetNumRetries(uint32_t n) const { Set("db.orvelle.retries", "orvelle.retries", n); }

// ---------------------------------------------------------------------------------------------

tracerWrapper::tracerWrapper(std::shared_ptr<RequestTracer> tracer, bool includeLegacyConventions,
                             bool includeStableConventions)
    : tracer_(tracer ? std::move(tracer) : std::make_shared<NoopTracer>()),
      includeLegacyConventions_(includeLegacyConventions),
      includeStableConventions_(includeStableConventions) {}

// The switches are copied into the span's wrapper, so its setters work without coming back to the
// tracer.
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

meterWrapper::attributeMap meterWrapper::attributes(const std::string& key,
                                                    const std::function<MeterTags()>& build) const {
  // The loaded pointer keeps this snapshot alive while it is searched, even if another thread
  // stores a newer map meanwhile. Published maps are const, so lookups need no lock.
  std::shared_ptr<const attributesMap> cache = attributesCache_.load();
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  // Built once, before the loop: a failed exchange repeats only the copying of the map, not the
  // call to build.
  auto built = std::make_shared<const MeterTags>(build());
  // Copy on write. Two threads that build one key at once both record with their own map; the
  // later store wins, as with any concurrent builder.
  for (;;) {
    // A failed exchange loads the current map into cache, so the next round copies that one and
    // keeps the keys other threads have just added.
    auto next = std::make_shared<attributesMap>(*cache);
    (*next)[key] = built;
    if (attributesCache_.compare_exchange(cache, std::shared_ptr<const attributesMap>(std::move(next)))) break;
  }
  return built;
}

// Needs a non-null meter_, which RecordOperation checks first. A failure to get a recorder is
// logged and the value dropped, so the operation being measured does not see it.
void meterWrapper::recordValue(std::string_view name, const MeterTags& attrs, uint64_t value) const {
  base::Result<std::shared_ptr<ValueRecorder>> recorder = meter_->ValueRecorder(name, attrs);
  if (!recorder) {
    LogDebugf("Failed to get value recorder: {}", recorder.error());
    return;
  }
  if (*recorder) (*recorder)->RecordValue(value);
}

void meterWrapper::RecordOperation(std::string_view service, std::string_view operation, uint64_t micros) const {
  if (!meter_) return;
  const std::string suffix = fmt::format("{}.{}", service, operation);
  if (includeLegacyConventions_) {
    // The prefix keeps the tag maps of the two conventions apart in the one cache: service "kv"
    // with operation "get" gives "v0.kv.get" here and "v1.kv.get" below. The lambda runs only when
    // the key is not cached yet, so the usual call builds no tags and reads no labels.
    attributeMap attrs = attributes("v0." + suffix, [&] {
      MeterTags m{{"db.orvelle.service", std::string(service)}};
      if (!operation.empty()) m["db.operation"] = operation;
      const ClusterLabels labels = getClusterLabelsFn_();
      // An unknown label is left out instead of being sent as an empty tag.
      if (!labels.ClusterUUID.empty()) m["db.orvelle.cluster_uuid"] = labels.ClusterUUID;
      if (!labels.ClusterName.empty()) m["db.orvelle.cluster_name"] = labels.ClusterName;
      return m;
    });
    recordValue("db.orvelle.operations", *attrs, micros);
  }
  if (includeStableConventions_) {
    attributeMap attrs = attributes("v1." + suffix, [&] {
      MeterTags m{
          {"db.system.name", std::string(kSystemName)}, {"__unit", "s"}, {"orvelle.service", std::string(service)}};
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

void opTracer::Finish() const { opSpan_.End(); }

// Without an operation span, children hang directly under the caller's context, so the trace stays
// connected.
RequestSpanContext opTracer::RootContext() const { return opSpan_ ? opSpan_.Context() : parentContext_; }

opTelemetryHandler::opTelemetryHandler(opTracer tracer, std::string service, std::string operation,
                                       Clock::time_point start, completeFn metricsCompleteFn)
    : tracer_(std::move(tracer)),
      service_(std::move(service)),
      operation_(std::move(operation)),
      start_(start),
      metricsCompleteFn_(std::move(metricsCompleteFn)) {}

// The handler keeps no record of having finished: a second call would end the span and report the
// metric again, so call it once per operation. The callback gets the start time, not a duration,
// and reads the clock itself.
void opTelemetryHandler::Finish() const {
  tracer_.Finish();
  if (metricsCompleteFn_) metricsCompleteFn_(service_, operation_, start_);
}

// ---------------------------------------------------------------------------------------------

tracerComponent::conventionSwitches tracerComponent::conventionsFrom(
    const std::vector<ObservabilitySemanticConvention>& optIn) {
  // Without an opt-in only the legacy names are sent.
  if (optIn.empty()) return {.legacy = true, .stable = false};
  conventionSwitches c;
  // Flags are only ever switched on here, so order and duplicates in the list do not matter:
  // Database followed by DatabaseDup gives both conventions, as does the reverse.
  for (ObservabilitySemanticConvention v : optIn) {
    if (v == ObservabilitySemanticConventionDatabase) c.stable = true;
    if (v == ObservabilitySemanticConventionDatabaseDup) c.legacy = c.stable = true;
  }
  return c;
}

// Delegates so that the list is evaluated once and the tracer and meter wrappers get the same
// switches.
tracerComponent::tracerComponent(std::shared_ptr<RequestTracer> tracer,
                                 const std::vector<ObservabilitySemanticConvention>& conventions, bool noRootTraceSpans,
                                 std::shared_ptr<Meter> meter, configManager* cfgMgr,
                                 std::function<Clock::time_point()> now)
    : tracerComponent(std::move(tracer), conventionsFrom(conventions), noRootTraceSpans, std::move(meter), cfgMgr,
                      std::move(now)) {}

// Tracer and meter are passed on by copy, since the initializer of cfgMgr_ tests the same
// parameters; moving from them could make that test see null. The label callback holds a raw this,
// so the component must stay at its address.
tracerComponent::tracerComponent(std::shared_ptr<RequestTracer> tracer, conventionSwitches on, bool noRootTraceSpans,
                                 std::shared_ptr<Meter> meter, configManager* cfgMgr,
                                 std::function<Clock::time_point()> now)
    : tracer_(tracer, on.legacy, on.stable),
      noRootTraceSpans_(noRootTraceSpans),
      meter_(meter, on.legacy, on.stable, [this] { return ClusterLabels(); }),
      // The no-op tracer does not count: without a tracer or a meter nobody reads the labels.
      cfgMgr_(cfgMgr != nullptr && (tracer || meter) ? cfgMgr : nullptr),
      now_(std::move(now)) {
  // Registered in the body, when the members are built, so a config delivered from here on finds
  // clusterLabels_ ready.
  if (cfgMgr_ != nullptr) cfgMgr_->AddConfigWatcher(this);
}

tracerComponent::~tracerComponent() {
  // cfgMgr_ is null unless the constructor registered this object, so the two calls pair up. The
  // manager must outlive the component.
  if (cfgMgr_ != nullptr) cfgMgr_->RemoveConfigWatcher(this);
}

void tracerComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  // A null config keeps the labels of the last one.
  if (!cfg) return;
  // UUID and name are replaced together in one new object, so a reader cannot pair the UUID of one
  // config with the name of another.
  clusterLabels_.store(std::make_shared<const quillon::ClusterLabels>(
      quillon::ClusterLabels{.ClusterUUID = cfg->clusterUUID, .ClusterName = cfg->clusterName}));
}

// Returns a copy, which later configs do not change. Before the first config both strings are
// empty, and the users of the labels here skip empty ones.
ClusterLabels tracerComponent::ClusterLabels() const {
  std::shared_ptr<const quillon::ClusterLabels> labels = clusterLabels_.load();
  return labels ? *labels : quillon::ClusterLabels{};
}

void tracerComponent::setCommonAttributes(const spanWrapper& span) const {
  span.SetSystemName();
  // Read once, so both attributes come from the same snapshot. Operation spans call this at their
  // start and dispatch spans at their end, so the two can carry different labels if a config
  // arrives in between.
  const quillon::ClusterLabels labels = ClusterLabels();
  if (!labels.ClusterName.empty()) span.SetClusterName(labels.ClusterName);
  if (!labels.ClusterUUID.empty()) span.SetClusterUUID(labels.ClusterUUID);
}

opTracer tracerComponent::CreateOpTrace(std::string_view operationName, const RequestSpanContext& parentContext) const {
  // The empty wrapper makes RootContext fall back to the parent and turns Finish into a no-op for
  // the span; the metric of a telemetry handler is still recorded.
  if (noRootTraceSpans_) return opTracer(parentContext, spanWrapper());
  spanWrapper span = tracer_.StartSpan(parentContext, operationName);
  setCommonAttributes(span);
  return opTracer(parentContext, std::move(span));
}

// The callback holds a raw this, so a handler must be finished before the component is destroyed.
// The clock is read after the span has been started, so the metric leaves out the time that took.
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
  // Division drops the rest: 2500 ns gives 2, while 999 ns gives 0 and is therefore recorded as
  // 1000. A clock that went backwards yields a negative difference, which is treated as 0 before
  // the cast to unsigned could turn it into a huge value.
  uint64_t micros = elapsed <= 0 ? 0 : static_cast<uint64_t>(elapsed / 1000);
  // An operation too short to measure counts as a millisecond.
  if (micros == 0) micros = 1000;
  meter_.RecordOperation(service, operation, micros);
}

spanWrapper tracerComponent::StartHTTPDispatchSpan(const RequestSpanContext& rootTraceContext,
                                                   std::string_view name) const {
  return tracer_.StartSpan(rootTraceContext, name);
}

namespace {

// Host and port of an address, both empty when it cannot be split.
base::HostPort splitOrEmpty(std::string_view address) {
  base::Result<base::HostPort> hp = base::SplitHostPort(address);
  if (!hp) {
    // A bad address costs only the peer attributes their values; the span is still completed and
    // ended.
    LogDebugf("Failed to split host port: {}", hp.error());
    return {};
  }
  return *hp;
}

}  // namespace

// Takes a span from StartHTTPDispatchSpan and ends it, so call it once per dispatch. End comes
// last because the attributes have to be on the span before it is closed.
void tracerComponent::StopHTTPDispatchSpan(const spanWrapper& span, std::string_view host, std::string_view uniqueID,
                                           uint32_t retries) const {
  setCommonAttributes(span);
  span.SetNetworkTransportTCP();
  if (!uniqueID.empty()) span.SetOperationID(uniqueID);
  const base::HostPort hp = splitOrEmpty(host);
  // After a failed split the legacy peer attributes are still set, with empty strings: Set skips
  // empty names, not empty values.
  span.SetPeerAddress(hp.host, hp.port);
  span.SetNumRetries(retries);
  span.End();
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
