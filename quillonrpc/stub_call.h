// How a service client over a generated stub makes one call: the base::Context becomes the call's
// grpc::ClientContext (deadline, and cancellation through TryCancel from whatever thread cancels),
// the CallOptions reach the telemetry interceptor, and a failure status becomes an RpcStatus error.
//
// Each call and each stream owns its ClientContext. The context's cancel watch holds the
// ClientContext too, so a cancellation racing with the end of the call never touches a freed one.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "quillonrpc/call.h"
#include "quillonrpc/status.h"
#include "quillonrpc/telemetry_interceptor.h"

namespace quillonrpc {

// The error of a failed status. A call whose context ended reports the context's end
// (DEADLINE_EXCEEDED or CANCELLED with the context's text) rather than whichever of the two the
// transport noticed first. A server that does not speak TLS fails the call with ErrServerNotTLS in
// the chain.
base::Error CallError(const grpc::Status& status, const base::Context& ctx);

class CallContext {
 public:
  CallContext() = default;
  CallContext(CallContext&& other) noexcept
      : client_(std::move(other.client_)), stop_watch_(std::exchange(other.stop_watch_, nullptr)) {}
  CallContext& operator=(CallContext&&) = delete;
  ~CallContext() {
    if (stop_watch_) stop_watch_();
  }

  // Ties a fresh ClientContext to ctx; the context's error (as a status) when it is done already.
  base::Error Start(const base::Context& ctx);
  grpc::ClientContext* client() const { return client_.get(); }

 private:
  std::shared_ptr<grpc::ClientContext> client_;
  std::function<bool()> stop_watch_;
};

template <class Response, class Invoke>
base::Result<Response> UnaryCall(const base::Context& ctx, const CallOptions& opts, Invoke&& invoke) {
  CallContext call;
  if (base::Error err = call.Start(ctx)) return std::unexpected(std::move(err));
  Response response;
  grpc::Status status;
  {
    CallOptionsScope scope(opts);
    status = invoke(call.client(), &response);
  }
  if (!status.ok()) return std::unexpected(CallError(status, ctx));
  return response;
}

template <class Response>
class StubStreamReader final : public StreamReader<Response> {
 public:
  StubStreamReader(std::shared_ptr<grpc::Channel> channel, base::Context ctx, CallContext call,
                   std::unique_ptr<grpc::ClientReader<Response>> reader)
      : channel_(std::move(channel)), ctx_(std::move(ctx)), call_(std::move(call)), reader_(std::move(reader)) {}
  StubStreamReader(const StubStreamReader&) = delete;
  StubStreamReader& operator=(const StubStreamReader&) = delete;

  ~StubStreamReader() override {
    if (!finished_) {
      call_.client()->TryCancel();
      reader_->Finish();
    }
  }

  base::Result<Response> Recv() override {
    if (!finished_) {
      Response message;
      if (reader_->Read(&message)) return message;
      grpc::Status status = reader_->Finish();
      finished_ = true;
      end_ = status.ok() ? base::ErrEOF : CallError(status, ctx_);
    }
    return std::unexpected(end_);
  }

  base::Error CloseSend() override { return {}; }
  void Cancel() override { call_.client()->TryCancel(); }

 private:
  // Declared first, so it goes last: the call runs on the channel.
  const std::shared_ptr<grpc::Channel> channel_;
  const base::Context ctx_;
  CallContext call_;
  std::unique_ptr<grpc::ClientReader<Response>> reader_;
  bool finished_ = false;
  base::Error end_;
};

template <class Response, class Invoke>
StreamResult<Response> OpenStream(const std::shared_ptr<grpc::Channel>& channel, const base::Context& ctx,
                                  const CallOptions& opts, Invoke&& invoke) {
  CallContext call;
  if (base::Error err = call.Start(ctx)) return std::unexpected(std::move(err));
  std::unique_ptr<grpc::ClientReader<Response>> reader;
  {
    CallOptionsScope scope(opts);
    reader = invoke(call.client());
  }
  return std::make_unique<StubStreamReader<Response>>(channel, ctx, std::move(call), std::move(reader));
}

}  // namespace quillonrpc
