/*
 * Gives a gRPC call its trace header, client span and metrics. CallOptionsScope puts the call's
 * options in a thread-local pointer, which the factory reads when gRPC creates the call's
 * interceptor on that same thread. The interceptor then works without the options: it starts the
 * span and the clock before the initial metadata is sent, and closes both when the status arrives.
 */
#include "quillonrpc/telemetry.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "quillonrpc/telemetry_interceptor.h"

namespace quillonrpc {

namespace {

// Borrowed from the innermost CallOptionsScope on this thread; null outside a scope.
thread_local const CallOptions* current_options = nullptr;

bool AllZero(const auto& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

class TelemetryInterceptor final : public grpc::experimental::Interceptor {
 public:
  TelemetryInterceptor(std::string path, std::optional<SpanContext> parent, TracerProvider* tracer, MeterProvider* meter)
      : path_(std::move(path)), parent_(std::move(parent)), tracer_(tracer), meter_(meter) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    // One batch can carry several hook points, so each is tested on its own.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      start_ = std::chrono::steady_clock::now();
      if (tracer_) span_ = tracer_->StartCallSpan(path_, parent_);
      // The provider may return no span; the caller's context then goes out unchanged. With a
      // span, its own context is sent, so the server's work hangs below this call.
      std::optional<SpanContext> sent = span_ ? std::optional<SpanContext>(span_->Context()) : parent_;
      if (sent && sent->IsValid()) methods->GetSendInitialMetadata()->emplace("traceparent", sent->TraceParent());
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* status = methods->GetRecvStatus();
      auto code = static_cast<StatusCode>(status->error_code());
      if (span_) span_->End(code, status->error_message());
      if (meter_)
        meter_->RecordCall(path_, code, base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           std::chrono::steady_clock::now() - start_)
                                                           .count()));
    }
    // Needed at whatever hook point ran, or the call would not go on.
    methods->Proceed();
  }

 private:
  const std::string path_;
  const std::optional<SpanContext> parent_;
  TracerProvider* const tracer_;  // owned by the factory, which outlives its channel's calls
  MeterProvider* const meter_;
  std::unique_ptr<CallSpan> span_;
  std::chrono::steady_clock::time_point start_;
};

class TelemetryInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  TelemetryInterceptorFactory(std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter)
      : tracer_(std::move(tracer)), meter_(std::move(meter)) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    std::optional<SpanContext> parent;
    // The span is copied because the scope may end while a stream, and with it the interceptor,
    // lives on.
    if (current_options != nullptr && current_options->span && current_options->span->IsValid())
      parent = current_options->span;
    // Nothing to add: no interceptor for this call at all.
    if (!parent && !tracer_ && !meter_) return nullptr;
    // gRPC takes ownership of the raw pointer.
    return new TelemetryInterceptor(info->method(), std::move(parent), tracer_.get(), meter_.get());
  }

 private:
  const std::shared_ptr<TracerProvider> tracer_;
  const std::shared_ptr<MeterProvider> meter_;
};

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }

std::string SpanContext::TraceParent() const {
  // The width applies to each joined byte, so 0x0a becomes "0a" and the lengths stay fixed; flags
  // of 1 end the text in "-01".
  return fmt::format("00-{:02x}-{:02x}-{:02x}", fmt::join(trace_id, ""), fmt::join(span_id, ""), flags);
}

// Keeping the previous pointer lets scopes nest, provided they end in reverse order on the thread
// that made them.
CallOptionsScope::CallOptionsScope(const CallOptions& opts) : saved_(current_options) { current_options = &opts; }
CallOptionsScope::~CallOptionsScope() { current_options = saved_; }

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewTelemetryInterceptorFactory(
    std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter) {
  return std::make_unique<TelemetryInterceptorFactory>(std::move(tracer), std::move(meter));
}

}  // namespace quillonrpc
