// The SDK's reading of a failed call on the gRPC connection: the gRPC status becomes a catalogue
// value (errors.h) inside a GenericError whose context holds what the server said.
//
// The context: "server" (the status message), "details" (how many rich error details the status
// carries), and what the first detail names ("reason", "resource_name", "resource_type",
// "precondition_violation"). Only the first detail is read, and only the standard rich error
// model's ErrorInfo, ResourceInfo and PreconditionFailure, recognised by their type URLs. When the
// detail gives no catalogue value (its type is unknown, it does not parse, or its value matches no
// rule) the status code decides; a code without a rule becomes the error
// "rpc error: code = <name> desc = <message>", which carries the status as its payload.
//
// An error from the gRPC client carries its status somewhere in its chain: the routing client's
// quillonrpc::RpcStatus record, or a grpc::Status payload. A server that does not speak TLS
// (quillonrpc::ErrServerNotTLS in the chain) gives a GenericError around err itself, which no
// retry strategy retries.
// The read-only flag decides the kind of timeout: a read that timed out changed nothing.
// Thread safety: the functions keep no state.
#pragma once

#include "base/error.h"

namespace grpc {
class Status;
}

namespace plover {

// A GenericError around the catalogue value for err's gRPC status; without a status, around err
// itself with no context. Nil reads as the OK status.
base::Error mapFlErrorToPloverError(const base::Error& err, bool read_only);

// The same for a status already at hand.
base::Error mapFlErrorStatusToPloverError(const grpc::Status& status, bool read_only);

}  // namespace plover
