// Telemetry of gRPC calls: the W3C trace context a call carries to the server and the tracer and
// meter providers a routing client may be given.
//
// Every pooled connection runs each call through a small client interceptor of ours. When the
// call's CallOptions carry a span, the call sends it as the "traceparent" header; when the client
// was dialled with a tracer provider, the interceptor asks it for a client span per call (under
// the caller's span) and sends that span's context instead, ending the span with the call's
// status; a meter provider is told every call's path, status and duration. Without a span and
// without providers (as in this system) the interceptor adds nothing.
//
// Thread safety: providers are called from any thread, for many calls at once; a CallSpan is
// used by one call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "quillonrpc/status.h"

namespace quillonrpc {

// A span's identity as W3C Trace Context carries it.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled

  // Both identifiers non-zero, as the format requires.
  bool IsValid() const;
  // "00-<32 hex>-<16 hex>-<2 hex>", lower case.
  std::string TraceParent() const;
};

class CallSpan {
 public:
  virtual ~CallSpan() = default;
  virtual SpanContext Context() const = 0;
  // Once, when the call has its status.
  virtual void End(StatusCode code, std::string_view message) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // A client span for the call on this path ("/orvelle.kv.v1.KvService/Get") under parent (none:
  // a root span); null for none.
  virtual std::unique_ptr<CallSpan> StartCallSpan(std::string_view path, const std::optional<SpanContext>& parent) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual void RecordCall(std::string_view path, StatusCode code, base::Duration elapsed) = 0;
};

}  // namespace quillonrpc
