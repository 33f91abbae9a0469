#include "quillonrpc/stub_call.h"

#include <chrono>

#include "base/deadline.h"

namespace quillonrpc {

namespace {

base::Error ContextError(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded)) return StatusError(StatusCode::DeadlineExceeded, err.Message());
  return StatusError(StatusCode::Canceled, err.Message());
}

}  // namespace

base::Error CallError(const grpc::Status& status, const base::Context& ctx) {
  auto code = static_cast<StatusCode>(status.error_code());
  if (code == StatusCode::Canceled || code == StatusCode::DeadlineExceeded) {
    if (base::Error err = ctx.Err()) return ContextError(err);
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
