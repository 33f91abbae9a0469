#include "quillonrpc/stub_call.h"

#include <chrono>

#include "base/deadline.h"

namespace quillonrpc {

namespace {

base::Error ContextError(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded)) return StatusError(StatusCode::DeadlineExceeded, err.Message());
  return StatusError(StatusCode::Canceled, err.Message());
}

// gRPC reports a failed handshake in the status message only. OpenSSL's "wrong version number"
// and "packet length too long" mean the first bytes back were no TLS record (an HTTP/2 server
// without TLS answers with its plain settings frame); a refused certificate reads otherwise.
bool ServerNotTLS(const grpc::Status& status) {
  const std::string& m = status.error_message();
  if (m.find("andshake failed") == std::string::npos) return false;
  return m.find("wrong version number") != std::string::npos || m.find("packet length too long") != std::string::npos;
}

}  // namespace

base::Error CallError(const grpc::Status& status, const base::Context& ctx) {
  auto code = static_cast<StatusCode>(status.error_code());
  if (code == StatusCode::Canceled || code == StatusCode::DeadlineExceeded) {
    if (base::Error err = ctx.Err()) return ContextError(err);
  }
  if (code == StatusCode::Unavailable && ServerNotTLS(status)) {
    return base::Error::From(
        RpcStatus{code, ErrServerNotTLS.Message() + ": " + status.error_message(), status.error_details()},
        ErrServerNotTLS);
  }
  return StatusError(code, status.error_message(), status.error_details());
}

base::Error CallContext::Start(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return ContextError(err);
  client_ = std::make_shared<grpc::ClientContext>();
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline -
                                                                                 base::Context::Clock::now());
    client_->set_deadline(base::DueAfter(std::chrono::system_clock::now(), left));
  }
  stop_watch_ = ctx.AfterFunc([client = client_] { client->TryCancel(); });
  return {};
}

}  // namespace quillonrpc
