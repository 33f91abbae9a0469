/*
 * Turns the SDK's error records into their text and JSON forms, and builds those records from core
 * client failures and from failed HTTP and management calls. Field functions list a record's keys
 * once for both forms; recordText and recordJSON run them and add the inner error in the way their
 * form needs. Core client errors enter through maybeEnhanceCoreErr, which picks a converter by
 * payload type; the converter copies the fields and hands the result to MakeError. No state is
 * kept between calls.
 */
#include "plover/error_records.h"

#include <algorithm>

#include "plover/logging.h"
#include "plover/retry.h"
#include "quillon/core/error_records.h"
#include "quillon/core/json_members.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

namespace {

// The text form of a record whose keys `fields` writes (given whether it writes the text form).
template <class F>
std::string recordText(const base::Error& inner, F fields) {
  // The prefix holds the separator too, so both vanish together when there is no inner error. A
  // GenericError around ErrTimeout with an empty context reads "operation has timed out | {}". A
  // writer failure ends in the last callback, where it is logged, since Error() returns a plain
  // string and cannot report it.
  return quillon::RecordObjectText(
      inner ? inner.Message() + " | " : std::string(),
      [&](quillon::jsonMembers& m, base::JsonWriter&) { fields(m, true); },
      [](const base::Error& err) { logExf(LogError, 0, "failed to serialize error to json: {}", err.Message()); });
}

// Passing false to fields keeps "error_text" out of the serialised query, analytics and view
// records; the callbacks of the other records ignore the flag.
template <class F>
void recordJSON(base::JsonWriter& w, const base::Error& inner, F fields) {
  quillon::WriteRecordJSON(w, inner, [&](quillon::jsonMembers& m, base::JsonWriter&) { fields(m, false); });
}

void genericFields(quillon::jsonMembers& m, const GenericError& e) { m.Map("context", e.Context); }

// The order of the calls is the order of the keys in both forms, so moving a call changes the
// output.
void httpFields(quillon::jsonMembers& m, const HTTPError& e) {
  m.Str("unique_id", e.UniqueID)
      .Str("endpoint", e.Endpoint)
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts)
      .Str("error_text", e.ErrorText)
      .Uint("status_code", e.StatusCode);
}

// The key list is shared with the core library. The document id is passed in as key and value
// because the core record holds it under another field name, DocumentKey.
void kvFields(quillon::jsonMembers& m, const KeyValueError& e) {
  quillon::KeyValueMembers(m, e, "document_id", e.DocumentID);
}

// R is QueryError or AnalyticsError; the two differ in the type of their error entries, which the
// shared member list writes.
template <class R>
void queryFields(quillon::jsonMembers& m, const R& e, bool text_form) {
  quillon::QueryMembers(m, e, text_form, "http_status_code", e.HTTPStatusCode);
}

void viewFields(quillon::jsonMembers& m, const ViewError& e, bool text_form) {
  quillon::ViewMembers(m, e, text_form, "http_status_code", e.HTTPStatusCode);
}

// AlwaysStr writes "error_text":"" for an empty text, where Str would leave the key out.
void searchFields(quillon::jsonMembers& m, const SearchError& e) {
  m.Str("index_name", e.IndexName)
      .Raw("query", e.Query)
      .AlwaysStr("error_text", e.ErrorText)
      .Str("endpoint", e.Endpoint)
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts)
      .Int("http_status_code", e.HTTPStatusCode);
}

void timeoutFields(quillon::jsonMembers& m, const TimeoutError& e) {
  // A steady clock never observes a negative time; should one come, it is written as none.
  int64_t micros = std::max<int64_t>(0, e.TimeObserved.count() / 1000);
  // TimeObserved counts nanoseconds, so 2500999 becomes 2500: the division truncates. The clamp
  // has to come before the unsigned cast, which would turn -1 into 18446744073709551615. A zero
  // time leaves the key out.
  m.Str("operation_id", e.OperationID)
      .Str("opaque", e.Opaque)
      .Uint("time_observed", static_cast<uint64_t>(micros))
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts)
      .Str("last_dispatched_to", e.LastDispatchedTo)
      .Str("last_dispatched_from", e.LastDispatchedFrom)
      .Str("last_connection_id", e.LastConnectionID);
}

// Becomes the Message of a wrappedError, so the full text goes on with ": " and the text of
// ErrFeatureNotAvailable.
const char kScopeQueryRequired[] =
    "this server requires that scope.Query() is used rather than cluster.Query(), if this is a transaction then "
    "pass a Scope within TransactionQueryOptions";

// The query service's code for a statement that must run at scope level.
constexpr uint32_t kScopeLevelQueryCode = 1197;

// What the query, analytics, view and search records take over from their core twins alike.
template <class R, class C>
R serviceRecord(const C& core) {
  R e;
  e.InnerError = core.InnerError;
  e.Endpoint = core.Endpoint;
  // The result can be shorter than the core list, because the translation drops entries that are
  // no reason, such as a null pointer.
  e.RetryReasons = translateCoreRetryReasons(core.RetryReasons);
  e.RetryAttempts = core.RetryAttempts;
  e.ErrorText = core.ErrorText;
  e.HTTPStatusCode = core.HTTPResponseCode;
  // Both checks look at the core type at compile time, and a discarded branch is not instantiated.
  // That is why the search record, which has no Errors field, can use this template. A core type
  // with such a field needs an SDK record that has it as well, or the assignment does not compile.
  if constexpr (requires { core.Errors; }) {
    e.Errors = core.Errors;
  }
  // Holds for the query and analytics records; view and search failures carry no statement.
  if constexpr (requires { core.Statement; }) {
    e.Statement = core.Statement;
    e.ClientContextID = core.ClientContextID;
  }
  return e;
}

// Converts a query failure and swaps in a more helpful inner error when the server demands scope
// level. With ErrFeatureNotAvailable inside and 1197 as the first entry's code, the inner error
// becomes a wrappedError that still unwraps to ErrFeatureNotAvailable, so callers matching with
// base::Is notice no difference. With codes 4000 and then 1197 the inner error stays as it was.
base::Error enhanceQuery(const quillon::QERVAError& core) {
  QueryError e = serviceRecord<QueryError>(core);
  // The empty check must stay ahead of front(), which is undefined on an empty vector.
  if (base::Is(core.InnerError, ErrFeatureNotAvailable) && !core.Errors.empty() &&
      core.Errors.front().Code == kScopeLevelQueryCode)
    e.InnerError = MakeError(wrappedError{kScopeQueryRequired, ErrFeatureNotAvailable});
  return MakeError(std::move(e));
}

base::Error enhanceView(const quillon::ViewError& core) {
  ViewError e = serviceRecord<ViewError>(core);
  e.DesignDocumentName = core.DesignDocumentName;
  e.ViewName = core.ViewName;
  return MakeError(std::move(e));
}

base::Error enhanceSearch(const quillon::SearchError& core) {
  SearchError e = serviceRecord<SearchError>(core);
  // The query is raw JSON text and is not checked here; invalid text shows up when the record is
  // written.
  e.Query = core.Query;
  e.IndexName = core.IndexName;
  return MakeError(std::move(e));
}

// What the key-value and timeout records take over from their core twins alike; the core
// records' resource units are dropped.
template <class R, class C>
R dispatchRecord(const C& core) {
  R e;
  e.InnerError = core.InnerError;
  e.RetryReasons = translateCoreRetryReasons(core.RetryReasons);
  e.RetryAttempts = core.RetryAttempts;
  e.LastDispatchedTo = core.LastDispatchedTo;
  e.LastDispatchedFrom = core.LastDispatchedFrom;
  e.LastConnectionID = core.LastConnectionID;
  return e;
}

base::Error enhanceKeyValue(const quillon::KeyValueError& core) {
  KeyValueError e = dispatchRecord<KeyValueError>(core);
  e.StatusCode = core.StatusCode;
  // The one field here whose name differs between the two records.
  e.DocumentID = core.DocumentKey;
  e.BucketName = core.BucketName;
  e.ScopeName = core.ScopeName;
  e.CollectionName = core.CollectionName;
  e.CollectionID = core.CollectionID;
  e.ErrorName = core.ErrorName;
  e.ErrorDescription = core.ErrorDescription;
  e.Opaque = core.Opaque;
  e.Context = core.Context;
  e.Ref = core.Ref;
  return MakeError(std::move(e));
}

base::Error enhanceTimeout(const quillon::TimeoutError& core) {
  TimeoutError e = dispatchRecord<TimeoutError>(core);
  e.OperationID = core.OperationID;
  e.Opaque = core.Opaque;
  e.TimeObserved = core.TimeObserved;
  return MakeError(std::move(e));
}

// Copies by hand because this record has StatusCode where serviceRecord sets HTTPStatusCode.
// ErrorText and StatusCode keep their defaults, so neither key appears in the output of a
// converted record.
base::Error enhanceHTTP(const quillon::HTTPError& core) {
  HTTPError e;
  e.InnerError = core.InnerError;
  e.UniqueID = core.UniqueID;
  e.Endpoint = core.Endpoint;
  e.RetryReasons = translateCoreRetryReasons(core.RetryReasons);
  e.RetryAttempts = core.RetryAttempts;
  return MakeError(std::move(e));
}

// The base error of an HTTP or management failure; an empty one is logged under the
// constructor's name.
base::Error baseOrUnknown(base::Error base, std::string_view constructor) {
  // The fallback guarantees that records built by the two constructors below have an inner error,
  // and so a message before the separator.
  if (base) return base;
  logExf(LogError, 0, "{} got an empty error", constructor);
  return base::Error::New("unknown error");
}

}  // namespace

AnyValue MakeAnyValue(std::string_view text) {
  base::JsonWriter w;
  w.String(text);
  return AnyValue{std::string(w.Output())};
}

AnyValue MakeAnyValue(int64_t number) { return AnyValue{std::to_string(number)}; }

std::string wrappedError::Error() const { return Message + ": " + InnerError.Message(); }

// The payload struct has no InnerError field, so the value it unwraps to is given to From
// separately.
base::Error makeInvalidArgumentsError(std::string message) {
  return base::Error::From(invalidArgumentsError{std::move(message)}, ErrInvalidArgument);
}

std::string GenericError::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool) { genericFields(m, *this); });
}

void GenericError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool) { genericFields(m, *this); });
}

std::string HTTPError::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool) { httpFields(m, *this); });
}

void HTTPError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool) { httpFields(m, *this); });
}

std::string KeyValueError::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool) { kvFields(m, *this); });
}

void KeyValueError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool) { kvFields(m, *this); });
}

// Defined here and not in the header, which declares the instantiations extern. Another entry type
// needs its own instantiation below.
template <class Desc>
std::string QueryServiceError<Desc>::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool text) { queryFields(m, *this, text); });
}

template <class Desc>
void QueryServiceError<Desc>::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool text) { queryFields(m, *this, text); });
}

// These must follow the member definitions above, as an explicit instantiation covers the members
// defined by that point.
template struct QueryServiceError<QueryErrorDesc>;
template struct QueryServiceError<AnalyticsErrorDesc>;

std::string ViewError::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool text) { viewFields(m, *this, text); });
}

void ViewError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool text) { viewFields(m, *this, text); });
}

std::string SearchError::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool) { searchFields(m, *this); });
}

void SearchError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool) { searchFields(m, *this); });
}

std::string TimeoutError::Error() const {
  return recordText(InnerError, [&](quillon::jsonMembers& m, bool) { timeoutFields(m, *this); });
}

void TimeoutError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](quillon::jsonMembers& m, bool) { timeoutFields(m, *this); });
}

// A null request or response leaves its fields at their defaults, and their keys drop out: with
// both null and an empty base the text is "unknown error | {}".
base::Error makeGenericHTTPError(base::Error base, const quillon::HTTPRequest* req, const quillon::HTTPResponse* resp) {
  HTTPError e;
  e.InnerError = baseOrUnknown(std::move(base), "makeGenericHTTPError");
  if (req) e.UniqueID = req->UniqueID;
  if (resp) {
    e.Endpoint = resp->Endpoint;
    e.StatusCode = static_cast<uint32_t>(resp->StatusCode);
  }
  return MakeError(std::move(e));
}

namespace mgmt_detail {

base::Error makeMgmtError(base::Error base, std::string unique_id, std::string endpoint, uint32_t status,
                          std::string error_text) {
  HTTPError e;
  // Logged under the name of the header's template, which is the function callers use.
  e.InnerError = baseOrUnknown(std::move(base), "makeGenericMgmtError");
  e.UniqueID = std::move(unique_id);
  e.Endpoint = std::move(endpoint);
  e.ErrorText = std::move(error_text);
  e.StatusCode = status;
  return MakeError(std::move(e));
}

// A failed read yields empty text instead of an error, so the caller still reports the bad status,
// just without "error_text".
std::string readErrorText(base::Reader& body) {
  base::Result<std::string> text = quillon::ReadAllHTTPBody(body);
  if (!text) {
    logExf(LogDebug, 0, "failed to read http body: {}", text.error().Message());
    return "";
  }
  return std::move(*text);
}

}  // namespace mgmt_detail

// Payload looks at err itself, not at its chain. The quillon qualifiers matter, since most of
// these names also exist in plover. An SDK record matches none of the checks, so converting a
// second time returns it unchanged.
base::Error maybeEnhanceCoreErr(const base::Error& err) {
  if (!err) return err;
  if (const auto* p = err.Payload<quillon::KeyValueError>()) return enhanceKeyValue(*p);
  if (const auto* p = err.Payload<quillon::ViewError>()) return enhanceView(*p);
  if (const auto* p = err.Payload<quillon::QERVAError>()) return enhanceQuery(*p);
  // Analytics needs nothing beyond the shared fields, so it has no converter of its own.
  if (const auto* p = err.Payload<quillon::AnalyticsError>()) return MakeError(serviceRecord<AnalyticsError>(*p));
  if (const auto* p = err.Payload<quillon::SearchError>()) return enhanceSearch(*p);
  if (const auto* p = err.Payload<quillon::HTTPError>()) return enhanceHTTP(*p);
  if (const auto* p = err.Payload<quillon::TimeoutError>()) return enhanceTimeout(*p);
  return err;
}

base::Error maybeEnhanceCollKVErr(const base::Error& err, std::string_view, std::string_view) {
  return maybeEnhanceCoreErr(err);
}

}  // namespace plover
