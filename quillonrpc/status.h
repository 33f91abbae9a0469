// The failure of a gRPC call as this package reports it: a base::Error carrying the call's status
// (code, message and the serialized "grpc-status-details-bin" trailer, a google.rpc.Status) as an
// RpcStatus record, found with base::As<RpcStatus>(err). The error's text reads
// "rpc error: code = Unavailable desc = routing client closed".
//
// Free of gRPC headers, so that the SDK's headers can name it. Pure values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillonrpc {

// The gRPC status codes, by their numbers on the wire.
enum class StatusCode : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Canceled", "DeadlineExceeded", ...; "Code(17)" for a number without a name.
std::string StatusCodeName(StatusCode code);

struct RpcStatus {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  // The serialized google.rpc.Status of the trailer; empty when the server sent none.
  std::string details;

  std::string Error() const;
};

// An error carrying the status; nil for OK.
base::Error StatusError(StatusCode code, std::string message, std::string details = {});

// The code of an error: OK for nil, the record's code when there is one, else Unknown.
StatusCode CodeOf(const base::Error& err);

// What a call fails with once its routing client is closed: Unavailable, "routing client closed".
base::Error ClosedError();

// In the chain of a call's Unavailable error when the server answered the TLS handshake with
// something else than TLS (a server without TLS): the connection always uses TLS, so no retry
// can succeed. The status message then opens with this text and keeps gRPC's own.
inline const base::Error ErrServerNotTLS =
    base::Error::New("the server does not speak TLS, and the gRPC connection always uses TLS");

}  // namespace quillonrpc
