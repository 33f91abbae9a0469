// The SDK's tracing interfaces and the adapters around them.
//
// - RequestTracer and RequestSpan: what the SDK opens its spans on; the default tracer or one the
//   caller supplies implements them.
// - tracerWrapper::createSpan: how every SDK operation opens its span, with the standard
//   attributes and nothing else.
// - coreRequestTracerWrapper: the SDK's tracer as the core client's (quillon/core/tracing.h). The core
//   client passes as parent the SDK span context it was given with the operation, so its spans
//   become children of the SDK's; an event it adds reaches the SDK span as an attribute named
//   after the event, holding the event's time.
//
// Thread safety: the wrappers are immutable once the connection has set the cluster-labels
// provider, which it does once, before operations run. Tracers and spans are called from many
// threads at once and must allow it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "base/time.h"
#include "quillon/core/tracing.h"
#include "quillon/kv/tracer_component.h"

namespace plover {

// A span's identity as its tracer knows it; only that tracer interprets it. Empty: no parent.
using RequestSpanContext = quillon::RequestSpanContext;

// The values spans are given: texts, integers, counts, durations, and the times of the core
// client's events.
using SpanAttributeValue = std::variant<std::string, int64_t, uint32_t, base::Duration, base::Time>;

class RequestSpan {
 public:
  virtual ~RequestSpan() = default;
  virtual void AddEvent(std::string_view name, base::Time at) = 0;
  virtual RequestSpanContext Context() = 0;
  virtual void End() = 0;
  virtual void SetAttribute(std::string_view key, SpanAttributeValue value) = 0;
};

class RequestTracer {
 public:
  virtual ~RequestTracer() = default;
  // A new span named `name` under `parent` (no parent when empty); never null.
  virtual std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext& parent, std::string_view name) = 0;
};

// The labels of the connected cluster, both empty until the core client has seen them.
using clusterLabelsProvider = std::function<quillon::ClusterLabels()>;

class tracerWrapper {
 public:
  explicit tracerWrapper(std::shared_ptr<RequestTracer> tracer) : tracer_(std::move(tracer)) {}

  // A span under `parent` (none when null) with, in this order: "db.system" = "orvelle";
  // "db.orvelle.service" = service when it is not empty; with a labels provider,
  // "db.orvelle.cluster_name" and then "db.orvelle.cluster_uuid", each when not empty.
  std::shared_ptr<RequestSpan> createSpan(const std::shared_ptr<RequestSpan>& parent, std::string_view operationName,
                                          std::string_view service) const;

  // Set once by the core connection, before operations run.
  void setClusterLabelsProvider(clusterLabelsProvider provider) { clusterLabels_ = std::move(provider); }

  const std::shared_ptr<RequestTracer>& tracer() const { return tracer_; }

 private:
  std::shared_ptr<RequestTracer> tracer_;
  clusterLabelsProvider clusterLabels_;  // empty: none
};

// Ends its span on every way out of the scope that opened it.
class scopedSpan {
 public:
  explicit scopedSpan(std::shared_ptr<RequestSpan> span) : span_(std::move(span)) {}
  ~scopedSpan() { span_->End(); }
  scopedSpan(const scopedSpan&) = delete;
  scopedSpan& operator=(const scopedSpan&) = delete;
  RequestSpan* operator->() const { return span_.get(); }
  const std::shared_ptr<RequestSpan>& get() const { return span_; }

 private:
  std::shared_ptr<RequestSpan> span_;
};

class coreRequestSpanWrapper final : public quillon::RequestSpan {
 public:
  explicit coreRequestSpanWrapper(std::shared_ptr<plover::RequestSpan> span) : span_(std::move(span)) {}

  // The SDK span gets the attribute `name` = at.
  void AddEvent(std::string_view name, base::Time at) override;
  quillon::RequestSpanContext Context() override { return span_->Context(); }
  void End() override { span_->End(); }
  void SetAttribute(std::string_view key, quillon::SpanAttributeValue value) override;

 private:
  std::shared_ptr<plover::RequestSpan> span_;
};

class coreRequestTracerWrapper final : public quillon::RequestTracer {
 public:
  explicit coreRequestTracerWrapper(std::shared_ptr<plover::RequestTracer> tracer) : tracer_(std::move(tracer)) {}

  // The SDK tracer's span under the same parent context, passed unchanged.
  std::shared_ptr<quillon::RequestSpan> RequestSpan(const quillon::RequestSpanContext& parent,
                                                    std::string_view name) override;

 private:
  std::shared_ptr<plover::RequestTracer> tracer_;
};

}  // namespace plover
