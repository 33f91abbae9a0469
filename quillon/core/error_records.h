// The core client's error records: the context of a failed key-value operation (KeyValueError), of
// a timed-out operation (TimeoutError) and of a failed request to the query, analytics, search or
// views services or over HTTP.
//
// A record travels as the payload of a base::Error made by MakeError (errors.h): the error's text
// is the record's Error(), its chain continues with the record's InnerError, and callers find the
// record with base::As<KeyValueError>(err).
//
// Each record has two JSON forms, both written by base's Go-compatible writer (so "<", ">" and "&"
// in texts become \u003c, \u003e and \u0026):
// - the text form inside Error(): the inner error's text, " | ", then an object whose keys are
//   left out when empty (SearchError's "error_text" is always there). TimeoutError instead writes
//   every field under its field name, the inner error rendered as its kind's fields.
// - the serialised form of MarshalJSON, for callers that write records as JSON: the same object
//   with the inner error's text as "msg" first (TimeoutError: short keys, microseconds).
// A writer failure (say a Query that is no valid JSON) is logged and leaves the text ending in
// " | "; it never fails the operation that reports the error.
//
// Retry reasons are held as plain pointers: reasons live as long as the program (retry_reason.h).
// Thread safety: records are plain values; a record inside an Error is immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "quillon/core/resource_units.h"
#include "quillon/core/retry_reason.h"
#include "quillon/memd/status.h"

namespace quillon {

// What the server charged an operation, when it said so.
struct ErrorInternal {
  std::optional<ResourceUnitResult> ResourceUnits;
};

struct KeyValueError {
  base::Error InnerError;
  memd::StatusCode StatusCode = memd::StatusSuccess;
  std::string DocumentKey;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  uint32_t CollectionID = 0;
  std::string ErrorName;
  std::string ErrorDescription;
  uint32_t Opaque = 0;
  std::string Context;
  std::string Ref;
  std::vector<const RetryReason*> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;
  ErrorInternal Internal;  // written in neither JSON form

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

struct TimeoutError {
  base::Error InnerError;
  std::string OperationID;
  std::string Opaque;
  base::Duration TimeObserved{};
  std::vector<const RetryReason*> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;
  ErrorInternal Internal;

  std::string Error() const;
  // {"-": inner, "s", "i", "t" (microseconds, truncated), "rr", "ra", "r", "l", "c"}, empty ones
  // left out; resource units are not written.
  void MarshalJSON(base::JsonWriter& w) const;
  // Reads the serialised form back ("t" times 1000), leaving Internal as it is. An inner error or
  // retry reasons cannot be made from JSON: a non-null "-" or a non-empty "rr" fails with the
  // reader's type error. On any failure the record is unchanged.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

struct QERVAErrorDesc {
  uint32_t Code = 0;
  std::string Message;
  bool Retry = false;
  std::map<std::string, base::RawMessage> Reason;  // any JSON values
};

struct AnalyticsErrorDesc {
  uint32_t Code = 0;
  std::string Message;
};

// QERVAError and AnalyticsError: one record, told apart by the kind of their error entries.
template <class Desc>
struct QueryServiceError {
  base::Error InnerError;
  std::string Statement;
  std::string ClientContextID;
  std::vector<Desc> Errors;
  std::string Endpoint;
  std::vector<const RetryReason*> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;  // in the text form only
  int HTTPResponseCode = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

using QERVAError = QueryServiceError<QERVAErrorDesc>;
using AnalyticsError = QueryServiceError<AnalyticsErrorDesc>;
extern template struct QueryServiceError<QERVAErrorDesc>;
extern template struct QueryServiceError<AnalyticsErrorDesc>;

struct ViewQueryErrorDesc {
  std::string SourceNode;
  std::string Message;
};

// The error entries as the records write them: {"code", "message", "retry" when set, "reason"
// when not empty}; {"Code", "Message"}; {"SourceNode", "Message"}.
void writeErrorDesc(base::JsonWriter& w, const QERVAErrorDesc& d);
void writeErrorDesc(base::JsonWriter& w, const AnalyticsErrorDesc& d);
void writeErrorDesc(base::JsonWriter& w, const ViewQueryErrorDesc& d);
// A list of retry reasons, a null entry as null.
void writeRetryReasons(base::JsonWriter& w, const std::vector<const RetryReason*>& reasons);

struct ViewError {
  base::Error InnerError;
  std::string DesignDocumentName;
  std::string ViewName;
  std::vector<ViewQueryErrorDesc> Errors;
  std::string Endpoint;
  std::vector<const RetryReason*> RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string ErrorText;  // in the text form only
  int HTTPResponseCode = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

struct SearchError {
  base::Error InnerError;
  std::string IndexName;
  base::RawMessage Query;  // any JSON value; left out when empty
  std::string ErrorText;   // always written, also when empty
  int HTTPResponseCode = 0;
  std::string Endpoint;
  std::vector<const RetryReason*> RetryReasons;
  uint32_t RetryAttempts = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

struct HTTPError {
  base::Error InnerError;
  std::string UniqueID;
  std::string Endpoint;
  std::vector<const RetryReason*> RetryReasons;
  uint32_t RetryAttempts = 0;

  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

// Writes an error value as JSON: a record as its serialised form; the kinds of errors.h as their
// fields ({"InnerError": ...}, {"InnerError": ..., "Message": ...}, {"Message": ..., "InnerError": ...},
// {"InnerError": ..., "Index": n}); any other error as {} (its fields are its own); nil as null.
void WriteErrorJSON(base::JsonWriter& w, const base::Error& err);

// The JSON of an error value as WriteErrorJSON writes it; empty text when the writer fails (logged).
std::string serializeError(const base::Error& err);

}  // namespace quillon
