/*
 * Opens spans for SDK operations and lets the core client open its own on the same tracer.
 * createSpan turns an optional parent into a context, asks the tracer for the span and stamps the
 * standard attributes on it. The core wrappers forward each call to the SDK span or tracer they
 * hold, converting attribute values on the way.
 */
#include "plover/tracing.h"

#include <utility>

namespace plover {

std::shared_ptr<RequestSpan> tracerWrapper::createSpan(const std::shared_ptr<RequestSpan>& parent,
                                                       std::string_view operationName,
                                                       std::string_view service) const {
  const RequestSpanContext parentContext = parent ? parent->Context() : RequestSpanContext();
  std::shared_ptr<RequestSpan> span = tracer_->RequestSpan(parentContext, operationName);
  span->SetAttribute("db.system", std::string("orvelle"));
  if (!service.empty()) span->SetAttribute("db.orvelle.service", std::string(service));
  if (clusterLabels_) {
    // Asked anew for each span, so labels that arrive after the first operations still reach later
    // spans.
    const quillon::ClusterLabels labels = clusterLabels_();
    if (!labels.ClusterName.empty()) span->SetAttribute("db.orvelle.cluster_name", labels.ClusterName);
    if (!labels.ClusterUUID.empty()) span->SetAttribute("db.orvelle.cluster_uuid", labels.ClusterUUID);
  }
  return span;
}

void coreRequestSpanWrapper::AddEvent(std::string_view name, base::Time at) { span_->SetAttribute(name, std::move(at)); }

void coreRequestSpanWrapper::SetAttribute(std::string_view key, quillon::SpanAttributeValue value) {
  // The two variants are distinct types, so the held alternative is moved out and rewrapped as the
  // SDK's.
  span_->SetAttribute(key, std::visit([](auto&& v) { return SpanAttributeValue(std::move(v)); }, std::move(value)));
}

std::shared_ptr<quillon::RequestSpan> coreRequestTracerWrapper::RequestSpan(const quillon::RequestSpanContext& parent,
                                                                            std::string_view name) {
  return std::make_shared<coreRequestSpanWrapper>(tracer_->RequestSpan(parent, name));
}

}  // namespace plover
