// The client interceptor of telemetry.h, and how a call hands it its CallOptions.
//
// The gRPC library makes a call's interceptors on the thread that starts the call, while the
// stub's call runs; CallOptionsScope names the options for that time, so the interceptor reads
// them without anything being added to the call's context.
#pragma once

#include <memory>

#include <grpcpp/support/client_interceptor.h>

#include "quillonrpc/call.h"
#include "quillonrpc/telemetry.h"

namespace quillonrpc {

class CallOptionsScope {
 public:
  explicit CallOptionsScope(const CallOptions& opts);
  ~CallOptionsScope();
  CallOptionsScope(const CallOptionsScope&) = delete;
  CallOptionsScope& operator=(const CallOptionsScope&) = delete;

 private:
  const CallOptions* saved_;
};

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewTelemetryInterceptorFactory(
    std::shared_ptr<TracerProvider> tracer, std::shared_ptr<MeterProvider> meter);

}  // namespace quillonrpc
