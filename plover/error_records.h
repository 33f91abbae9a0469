// The SDK's error records: the context of a failed operation (its document and keyspace, statement,
// endpoint, retry history, the server's own error entries) around the catalogue value that says
// what went wrong (errors.h). Also the two small kinds the SDK wraps values in, the constructors of
// HTTP and management failures, and the conversion of the core client's records into these.
//
// A record travels as the payload of a base::Error made by MakeError: the error's text is the
// record's Error(), its chain continues with the record's InnerError, so the failure matches the
// catalogue value inside (base::Is) and callers find the record with base::As<KeyValueError>(err).
//
// Both forms are written by base's Go-compatible JSON writer (so "<", ">" and "&" in texts become
// \u003c, \u003e and \u0026, and maps come out with sorted keys); keys in the order each record
// lists, every key left out when empty unless marked "always":
// - the text form, Error(): the inner error's text, " | ", then the object. A writer failure (a
//   context or query value that is no valid JSON) is logged and leaves the text ending in " | ".
//   A record without an inner error (only the gRPC mapping makes one, for an OK status) has the
//   object alone as its text.
// - the serialised form, MarshalJSON: "msg" (the inner error's text; absent without one) first,
//   then the same keys, except that QueryError, AnalyticsError and ViewError leave out
//   "error_text".
//
// Retry reasons are held as plain pointers: reasons live as long as the program.
// Thread safety: records are plain values; a record inside an Error is immutable. The functions
// keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "plover/errors.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"
#include "quillon/memd/status.h"

namespace quillon {
struct HTTPRequest;
struct HTTPResponse;
}  // namespace quillon

namespace plover {

using quillon::MakeError;

// Any JSON value, kept as its text (Go's interface{} values of a record).
using AnyValue = base::RawMessage;
// A text or number as an AnyValue.
AnyValue MakeAnyValue(std::string_view text);
AnyValue MakeAnyValue(int64_t number);

// The SDK's retry reasons are the core client's records.
using RetryReasonList = std::vector<const quillon::RetryReason*>;

// "<Message>: <inner text>".
struct wrappedError {
  std::string Message;
  base::Error InnerError;
  std::string Error() const;
};

// "invalid arguments: <message>"; unwraps to ErrInvalidArgument.
struct invalidArgumentsError {
  std::string message;
  std::string Error() const { return "invalid arguments: " + message; }
};

// The error of an invalidArgumentsError: it matches ErrInvalidArgument.
base::Error makeInvalidArgumentsError(std::string message);

// {"context"}.
struct GenericError {
  base::Error InnerError;
  std::map<std::string, AnyValue> Context;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// {"unique_id", "endpoint", "retry_reasons", "retry_attempts", "error_text", "status_code"}.
struct HTTPError {
  base::Error InnerError;
  std::string UniqueID;
  std::string Endpoint;
  RetryReasonList RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;  // the body of a failed management call
  uint32_t StatusCode = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// {"status_code", "document_id", "bucket", "scope", "collection", "collection_id", "error_name",
//  "error_description", "opaque", "context", "ref", "retry_reasons", "retry_attempts",
//  "last_dispatched_to", "last_dispatched_from", "last_connection_id"}.
struct KeyValueError {
  base::Error InnerError;
  quillon::memd::StatusCode StatusCode = quillon::memd::StatusSuccess;
  std::string DocumentID;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  uint32_t CollectionID = 0;
  std::string ErrorName;
  std::string ErrorDescription;
  uint32_t Opaque = 0;
  std::string Context;
  std::string Ref;
  RetryReasonList RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// The error entries are the core client's: {"code" (always), "message" (always), "retry",
// "reason"}; {"Code", "Message"}, both always.
using QueryErrorDesc = quillon::QERVAErrorDesc;
using AnalyticsErrorDesc = quillon::AnalyticsErrorDesc;

// {"statement", "client_context_id", "errors", "endpoint", "retry_reasons", "retry_attempts",
//  "error_text" (text form only), "http_status_code"}. QueryError and AnalyticsError are one record
// told apart by the kind of their error entries.
template <class Desc>
struct QueryServiceError {
  base::Error InnerError;
  std::string Statement;
  std::string ClientContextID;
  std::vector<Desc> Errors;
  std::string Endpoint;
  RetryReasonList RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  int HTTPStatusCode = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

using QueryError = QueryServiceError<QueryErrorDesc>;
using AnalyticsError = QueryServiceError<AnalyticsErrorDesc>;
extern template struct QueryServiceError<QueryErrorDesc>;
extern template struct QueryServiceError<AnalyticsErrorDesc>;

// {"SourceNode", "Message"}, both always.
using ViewErrorDesc = quillon::ViewQueryErrorDesc;

// {"design_document_name", "view_name", "errors", "endpoint", "retry_reasons", "retry_attempts",
//  "error_text" (text form only), "http_status_code"}.
struct ViewError {
  base::Error InnerError;
  std::string DesignDocumentName;
  std::string ViewName;
  std::vector<ViewErrorDesc> Errors;
  std::string Endpoint;
  RetryReasonList RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  int HTTPStatusCode = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// {"index_name", "query", "error_text" (always), "endpoint", "retry_reasons", "retry_attempts",
//  "http_status_code"}: the keys do not follow the fields' order.
struct SearchError {
  base::Error InnerError;
  AnyValue Query;  // the search query sent
  std::string Endpoint;
  RetryReasonList RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;
  std::string IndexName;
  int HTTPStatusCode = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// {"operation_id", "opaque", "time_observed" (whole microseconds, truncated), "retry_reasons",
//  "retry_attempts", "last_dispatched_to", "last_dispatched_from", "last_connection_id"}.
struct TimeoutError {
  base::Error InnerError;
  std::string OperationID;
  std::string Opaque;
  base::Duration TimeObserved{};
  RetryReasonList RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// An HTTPError around base (an empty one is logged and becomes "unknown error") with the request's
// unique id and the response's endpoint and status; either may be null.
base::Error makeGenericHTTPError(base::Error base, const quillon::HTTPRequest* req, const quillon::HTTPResponse* resp);

// The management forms take the management call's request and response (any records with the
// fields UniqueID; Endpoint, StatusCode and Body, a pointer-like base::Reader), either null.
namespace mgmt_detail {
base::Error makeMgmtError(base::Error base, std::string unique_id, std::string endpoint, uint32_t status,
                          std::string error_text);
// The whole body, or empty text (logged) when it cannot be read.
std::string readErrorText(base::Reader& body);
}  // namespace mgmt_detail

// As makeGenericHTTPError, with the given error text.
template <class Req, class Resp>
base::Error makeGenericMgmtError(base::Error base, const Req* req, const Resp* resp, std::string error_text) {
  return mgmt_detail::makeMgmtError(std::move(base), req ? req->UniqueID : std::string(),
                                    resp ? resp->Endpoint : std::string(),
                                    resp ? static_cast<uint32_t>(resp->StatusCode) : 0u, std::move(error_text));
}

// A failure of a management call whose status the caller did not expect: the response body is the
// error text, the message the inner error's text.
template <class Req, class Resp>
base::Error makeMgmtBadStatusError(std::string message, const Req* req, const Resp* resp) {
  std::string text;
  if (resp && resp->Body) text = mgmt_detail::readErrorText(*resp->Body);
  return makeGenericMgmtError(base::Error::New(std::move(message)), req, resp, std::move(text));
}

// The SDK's record of the same kind when err itself (not its chain) is one of the core client's
// seven records, with the retry reasons translated and the inner error kept; any other error, and
// nil, unchanged.
base::Error maybeEnhanceCoreErr(const base::Error& err);

// The entry the key-value operations use; the collection and key are not used.
base::Error maybeEnhanceCollKVErr(const base::Error& err, std::string_view collection, std::string_view key);

}  // namespace plover
