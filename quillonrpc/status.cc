/*
 * Converts between a status code with its texts and a base::Error: StatusError wraps an RpcStatus
 * record, CodeOf finds it again, and OK and the nil error stand for each other both ways.
 */
#include "quillonrpc/status.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quillonrpc {

std::string StatusCodeName(StatusCode code) {
  // Indexed by the code's number, so the order must follow StatusCode from 0 to 16: code 14 gives
  // "Unavailable".
  static constexpr std::array<std::string_view, 17> names = {
      "OK",         "Canceled",           "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",      "Internal", "Unavailable",     "DataLoss",         "Unauthenticated"};
  auto n = static_cast<uint32_t>(code);
  if (n < names.size()) return std::string(names[n]);
  return fmt::format("Code({})", n);
}

std::string RpcStatus::Error() const {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code), message);
}

base::Error StatusError(StatusCode code, std::string message, std::string details) {
  // Returns before a record is built, so message and details are dropped for OK.
  if (code == StatusCode::OK) return {};
  return base::Error::From(RpcStatus{code, std::move(message), std::move(details)});
}

StatusCode CodeOf(const base::Error& err) {
  if (!err) return StatusCode::OK;
  if (const auto* status = base::As<RpcStatus>(err)) return status->code;
  return StatusCode::Unknown;
}

base::Error ClosedError() { return StatusError(StatusCode::Unavailable, "routing client closed"); }

}  // namespace quillonrpc
