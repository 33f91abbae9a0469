/*
 * Turns a failed gRPC call into a GenericError that callers can match against the catalogue
 * values. An error is first searched for a status, in either of two forms, and both end in the
 * same status mapping. That mapping fills the context, asks the first rich detail for a catalogue
 * value and falls back to the status code when it gets an empty error. An empty base::Error
 * therefore means "no rule matched" between the helpers.
 */
#include "plover/grpc_errors.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "farlightdefs/genproto/google/rpc/error_details.pb.h"
#include "farlightdefs/genproto/google/rpc/status.pb.h"
#include "plover/error_records.h"

// The routing client's failures carry their status as its own record, free of gRPC headers.
#include "quillonrpc/status.h"

namespace plover {

namespace {

using Context = std::map<std::string, AnyValue>;

// The names gRPC gives its codes in error texts, by number.
std::string codeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow gRPC's numbering from 0 to 16. A number
  // outside the table, such as 20, is written as "Code(20)".
  static constexpr std::array<std::string_view, 17> names = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto n = static_cast<int>(code);
  if (n >= 0 && static_cast<std::size_t>(n) < names.size()) return std::string(names[static_cast<std::size_t>(n)]);
  return fmt::format("Code({})", n);
}

// The status travels as the payload, so base::As can still find it when no catalogue value fits.
base::Error statusAsError(const grpc::Status& status) {
  return base::Error::Typed(
      status, fmt::format("rpc error: code = {} desc = {}", codeName(status.error_code()), status.error_message()));
}

// The same type means different things under different codes: "bucket" gives ErrBucketNotFound
// under NOT_FOUND and ErrBucketExists under ALREADY_EXISTS. Under another code, or for an unlisted
// type, the result is empty and the status code decides.
base::Error resourceRule(grpc::StatusCode code, std::string_view type) {
  static const std::map<std::string_view, base::Error> not_found = {
      {"path", ErrPathNotFound},         {"scope", ErrScopeNotFound},           {"bucket", ErrBucketNotFound},
      {"document", ErrDocumentNotFound}, {"collection", ErrCollectionNotFound}, {"queryindex", ErrIndexNotFound},
      {"searchindex", ErrIndexNotFound},
  };
  static const std::map<std::string_view, base::Error> exists = {
      {"path", ErrPathExists},         {"scope", ErrScopeExists},           {"bucket", ErrBucketExists},
      {"document", ErrDocumentExists}, {"collection", ErrCollectionExists}, {"queryindex", ErrIndexExists},
      {"searchindex", ErrIndexExists},
  };
  const std::map<std::string_view, base::Error>* rules = code == grpc::StatusCode::NOT_FOUND        ? &not_found
                                                         : code == grpc::StatusCode::ALREADY_EXISTS ? &exists
                                                                                                    : nullptr;
  if (!rules) return {};
  auto it = rules->find(type);
  return it == rules->end() ? base::Error() : it->second;
}

// Unlike resourceRule this does not look at the code: a "LOCKED" violation gives ErrDocumentLocked
// whatever status carried it.
base::Error preconditionRule(std::string_view type) {
  static const std::map<std::string_view, base::Error> rules = {
      {"LOCKED", ErrDocumentLocked},
      {"DOC_NOT_JSON", ErrDocumentNotJSON},
      {"DOC_TOO_DEEP", ErrDocumentTooDeep},
      {"PATH_MISMATCH", ErrPathMismatch},
      {"VALUE_TOO_LARGE", ErrValueTooLarge},
      {"VALUE_OUT_OF_RANGE", ErrValueInvalid},
      {"PATH_VALUE_OUT_OF_RANGE", ErrNumberTooBig},
  };
  auto it = rules.find(type);
  return it == rules.end() ? base::Error() : it->second;
}

// What the first detail says: its keys go into ctx; the catalogue value it names, if any.
base::Error readDetail(const google::protobuf::Any& detail, grpc::StatusCode code, Context& ctx) {
  // Each branch unpacks before it writes to ctx, so a detail that fails to unpack leaves no keys.
  // One that unpacks leaves its keys even when no rule matches.
  if (detail.Is<google::rpc::ErrorInfo>()) {
    google::rpc::ErrorInfo info;
    if (!detail.UnpackTo(&info)) return {};
    ctx["reason"] = MakeAnyValue(info.reason());
    return info.reason() == "CAS_MISMATCH" ? ErrCasMismatch : base::Error();
  }
  if (detail.Is<google::rpc::ResourceInfo>()) {
    google::rpc::ResourceInfo info;
    if (!detail.UnpackTo(&info)) return {};
    // The name is left out when the server sent none, while the type is written even if empty.
    if (!info.resource_name().empty()) ctx["resource_name"] = MakeAnyValue(info.resource_name());
    ctx["resource_type"] = MakeAnyValue(info.resource_type());
    return resourceRule(code, info.resource_type());
  }
  if (detail.Is<google::rpc::PreconditionFailure>()) {
    google::rpc::PreconditionFailure failure;
    // The size check must come before violations(0), which needs at least one entry.
    if (!detail.UnpackTo(&failure) || failure.violations_size() == 0) return {};
    const std::string& type = failure.violations(0).type();
    ctx["precondition_violation"] = MakeAnyValue(type);
    return preconditionRule(type);
  }
  return {};
}

// Reached only when the first detail gave no value. NOT_FOUND, ALREADY_EXISTS, ABORTED and
// FAILED_PRECONDITION have no case here, since their meaning depends on the detail; without one
// they keep the raw status text.
base::Error codeRule(const grpc::Status& status, bool read_only) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return {};
    case grpc::StatusCode::CANCELLED:
      return ErrRequestCanceled;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return ErrInvalidArgument;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      // A write that timed out may still have been applied, so only a read gets the unambiguous
      // value.
      return read_only ? ErrUnambiguousTimeout : ErrAmbiguousTimeout;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return MakeError(
          wrappedError{"server reported that permission to the resource was denied", ErrAuthenticationFailure});
    case grpc::StatusCode::UNIMPLEMENTED:
      return MakeError(wrappedError{status.error_message(), ErrFeatureNotAvailable});
    case grpc::StatusCode::INTERNAL:
      return ErrInternalServerFailure;
    case grpc::StatusCode::UNAVAILABLE:
      return ErrServiceNotAvailable;
    default:
      return statusAsError(status);
  }
}

}  // namespace

base::Error mapFlErrorToPloverError(const base::Error& err, bool read_only) {
  // No error at all reads as the OK status, as the gRPC client reports a call that succeeded.
  if (!err) return mapFlErrorStatusToPloverError(grpc::Status::OK, read_only);
  // Not "service not available": no retry reaches a server that does not speak TLS.
  if (base::Is(err, quillonrpc::ErrServerNotTLS)) return MakeError(GenericError{err, {}});
  // The record is rebuilt as a grpc::Status, details included, so both clients' failures go
  // through the same rules.
  if (const auto* rpc = base::As<quillonrpc::RpcStatus>(err)) {
    // gRPC's enumeration holds the numbers up to 31; a larger one reads as Unknown.
    auto code = static_cast<uint32_t>(rpc->code);
    // Code 20 passes through unchanged and can show up as "Code(20)", while 40 becomes UNKNOWN.
    grpc::Status status(code <= 31 ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::UNKNOWN, rpc->message,
                        rpc->details);
    return mapFlErrorStatusToPloverError(status, read_only);
  }
  if (const grpc::Status* status = base::As<grpc::Status>(err))
    return mapFlErrorStatusToPloverError(*status, read_only);
  // No status in the chain: err itself becomes the inner error, so matching against it still
  // works.
  return MakeError(GenericError{err, {}});
}

base::Error mapFlErrorStatusToPloverError(const grpc::Status& status, bool read_only) {
  // Details that do not parse count as none.
  google::rpc::Status rich;
  // A failed parse can leave fields half filled, so they are cleared to keep the count at 0 and
  // the first detail unread.
  if (!status.error_details().empty() && !rich.ParseFromString(status.error_details())) rich.Clear();

  Context ctx;
  ctx["server"] = MakeAnyValue(status.error_message());
  ctx["details"] = MakeAnyValue(int64_t{rich.details_size()});
  if (rich.details_size() > 0) {
    // ctx is moved only when a value was found; otherwise it goes on to the code rule with the
    // detail's keys in it.
    if (base::Error inner = readDetail(rich.details(0), status.error_code(), ctx))
      return MakeError(GenericError{std::move(inner), std::move(ctx)});
  }
  // For an OK status codeRule gives an empty error, so the record has a context but no inner
  // error.
  return MakeError(GenericError{codeRule(status, read_only), std::move(ctx)});
}

}  // namespace plover
