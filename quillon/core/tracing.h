// The tracing and metrics interfaces of the core client. The caller supplies a RequestTracer and a
// Meter (the agent's TracerConfig and MeterConfig); the core client only opens spans and records
// operation durations through them, and brings NoopTracer for callers that give none.
//
// Nothing here fails an operation: what a tracer or meter returns is not inspected beyond a
// recorder's error, which the core client logs at debug level and otherwise ignores.
//
// Thread safety: the core client calls a tracer, its spans and a meter from many threads at once
// (one operation's spans from the threads its requests pass through), so implementations must
// allow concurrent calls of every method. NoopTracer does.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace quillon {

// A span's identity as its tracer knows it, handed back as the parent of child spans. Empty means
// "no parent"; any value held, whatever its type, is a parent.
using RequestSpanContext = std::any;

// The value types the core client sets: texts, integers (ports), counts (retries) and durations.
using SpanAttributeValue = std::variant<std::string, int64_t, uint32_t, base::Duration>;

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
  virtual std::shared_ptr<quillon::RequestSpan> RequestSpan(const RequestSpanContext& parent,
                                                            std::string_view name) = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void IncrementBy(uint64_t n) = 0;
};

class ValueRecorder {
 public:
  virtual ~ValueRecorder() = default;
  virtual void RecordValue(uint64_t value) = 0;
};

// Tags name one series of a metric. A successful call returns a non-null instrument.
using MeterTags = std::map<std::string, std::string>;

class Meter {
 public:
  virtual ~Meter() = default;
  virtual base::Result<std::shared_ptr<quillon::Counter>> Counter(std::string_view name, const MeterTags& tags) = 0;
  virtual base::Result<std::shared_ptr<quillon::ValueRecorder>> ValueRecorder(std::string_view name,
                                                                              const MeterTags& tags) = 0;
};

// The context of a NoopSpan: a value, so it counts as a parent.
struct NoopSpanContext {};

// Ignores every call.
class NoopSpan final : public RequestSpan {
 public:
  void AddEvent(std::string_view, base::Time) override {}
  RequestSpanContext Context() override { return NoopSpanContext{}; }
  void End() override {}
  void SetAttribute(std::string_view, SpanAttributeValue) override {}
};

// The tracer of callers that supply none: every span is one shared NoopSpan.
class NoopTracer final : public RequestTracer {
 public:
  std::shared_ptr<quillon::RequestSpan> RequestSpan(const RequestSpanContext&, std::string_view) override;
};

// The attribute naming conventions a caller may opt in to; other values are ignored.
enum ObservabilitySemanticConvention : uint8_t {
  ObservabilitySemanticConventionDatabase = 1,     // the stable names only
  ObservabilitySemanticConventionDatabaseDup = 2,  // the stable and the legacy names
};

// Copied unchanged from the caller's configuration into the agent's.
struct TracerConfig {
  std::shared_ptr<RequestTracer> Tracer;  // none: NoopTracer
  bool NoRootTraceSpans = false;
};

struct MeterConfig {
  std::shared_ptr<quillon::Meter> Meter;  // none: no operation metric
};

struct ObservabilityConfig {
  // Empty: the legacy names only.
  std::vector<ObservabilitySemanticConvention> SemanticConventionOptIn;
};

}  // namespace quillon
