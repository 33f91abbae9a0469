/*
 * Writes the core client's error records as text and as JSON, and reads a TimeoutError back. The
 * other records each have one field function, which recordText and recordJSON call for the two
 * forms, while TimeoutError spells out each form itself because names and units differ.
 * WriteErrorJSON picks the writer by the error's payload and calls itself for wrapped errors, so
 * nested errors become nested objects. The text forms and serializeError pass logWriteFailure as
 * their handler for a writer that fails.
 */
#include "quillon/core/error_records.h"

#include <tuple>
#include <utility>

#include "base/fields.h"
#include "base/json_value.h"
#include "quillon/core/errors.h"
#include "quillon/core/json_members.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

void logWriteFailure(const base::Error& err) {
  LogExf(LogError, 0, "failed to serialize error to json: {}", err.Message());
}

// The text form: the inner error's text, " | " and the value `write` writes.
template <class F>
std::string textForm(const base::Error& inner, F write) {
  return RecordText(inner.Message() + " | ", write, logWriteFailure);
}

// Both forms of a record: the text form without "msg", the serialised form with it first.
template <class F>
std::string recordText(const base::Error& inner, F fields) {
  return RecordObjectText(
      inner.Message() + " | ", [&](jsonMembers& m, base::JsonWriter& w) { fields(m, w, true); }, logWriteFailure);
}

// The last argument of `fields`, false here and true in recordText, is how a field function learns
// which form it is writing; those whose members are the same in both ignore it.
template <class F>
void recordJSON(base::JsonWriter& w, const base::Error& inner, F fields) {
  WriteRecordJSON(w, inner, [&](jsonMembers& m, base::JsonWriter& jw) { fields(m, jw, false); });
}

void kvFields(jsonMembers& m, const KeyValueError& e) { KeyValueMembers(m, e, "document_key", e.DocumentKey); }

template <class R>
void queryFields(jsonMembers& m, const R& e, bool text_form) {
  QueryMembers(m, e, text_form, "status_code", e.HTTPResponseCode);
}

void viewFields(jsonMembers& m, const ViewError& e, bool text_form) {
  ViewMembers(m, e, text_form, "status_code", e.HTTPResponseCode);
}

// `m` and `w` must belong to the same object: error_text goes straight to the writer between two
// runs of m's members, so moving that line changes the member order.
void searchFields(jsonMembers& m, const SearchError& e, base::JsonWriter& w) {
  m.Str("index_name", e.IndexName).Raw("query", e.Query);
  w.Key("error_text").String(e.ErrorText);
  m.Int("status_code", e.HTTPResponseCode)
      .Str("endpoint", e.Endpoint)
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts);
}

void httpFields(jsonMembers& m, const HTTPError& e) {
  m.Str("unique_id", e.UniqueID)
      .Str("endpoint", e.Endpoint)
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts);
}

// Go's kind name of a JSON value, for type errors.
std::string_view valueKind(std::string_view raw) {
  // The first byte settles the kind of a JSON value, so `raw` must not start with blanks. Whatever
  // matches no case counts as a number: "-5", but also an empty text.
  switch (raw.empty() ? '\0' : raw.front()) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The struct name is fixed because only the slots of jsonTimeoutError raise these errors.
base::Error typeError(std::string_view value, std::string type, std::string field) {
  return base::Error::From(
      base::JsonUnmarshalTypeError{std::string(value), std::move(type), 0, "jsonTimeoutError", std::move(field)});
}

// "-" of the serialised TimeoutError: an error cannot be made from JSON, so only null reads.
struct innerErrorSlot {
  // Keeps nothing of what it reads; the slot exists so that a value other than null fails the
  // decode. Given {} it reports an "object" where an "error" was expected.
  base::Result<void> UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return base::Ok();
    return std::unexpected(typeError(valueKind(raw), "error", "-"));
  }
};

// "rr": reasons cannot be made from JSON either; null and an empty list read.
struct retryReasonsSlot {
  base::Result<void> UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return base::Ok();
    if (valueKind(raw) != "array") return std::unexpected(typeError(valueKind(raw), "[]quillon.RetryReason", "rr"));
    base::Result<nlohmann::json> list = base::ParseJson(raw);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) return base::Ok();
    // The error names the kind of the first element: ["a"] reports "string" against
    // quillon.RetryReason, whereas a plain "a" reports it against the list type. dump() writes no
    // leading blanks, as valueKind needs.
    std::string first = list->front().dump();
    return std::unexpected(typeError(valueKind(first), "quillon.RetryReason", "rr"));
  }
};

// The decoding target of TimeoutError::UnmarshalJSON, kept apart from the record so that a failed
// decode leaves the record as it was.
struct jsonTimeoutError {
  static constexpr std::string_view kGoName = "quillon.jsonTimeoutError";
  innerErrorSlot InnerError;
  std::string OperationID;
  std::string Opaque;
  // A thousandth of the Duration's count, as MarshalJSON writes it.
  int64_t TimeObserved = 0;
  retryReasonsSlot RetryReasons;
  uint32_t RetryAttempts = 0;
  std::string LastDispatchedTo;
  std::string LastDispatchedFrom;
  std::string LastConnectionID;

  // The names must stay those TimeoutError::MarshalJSON writes, or a written record no longer
  // reads back. The comma in "-," matters: in Go's tag syntax it names the member "-", while a
  // bare "-" leaves the field out.
  static constexpr auto kFields = std::make_tuple(
      base::F("InnerError", &jsonTimeoutError::InnerError, "-,"),
      base::F("OperationID", &jsonTimeoutError::OperationID, "s"), base::F("Opaque", &jsonTimeoutError::Opaque, "i"),
      base::F("TimeObserved", &jsonTimeoutError::TimeObserved, "t"),
      base::F("RetryReasons", &jsonTimeoutError::RetryReasons, "rr"),
      base::F("RetryAttempts", &jsonTimeoutError::RetryAttempts, "ra"),
      base::F("LastDispatchedTo", &jsonTimeoutError::LastDispatchedTo, "r"),
      base::F("LastDispatchedFrom", &jsonTimeoutError::LastDispatchedFrom, "l"),
      base::F("LastConnectionID", &jsonTimeoutError::LastConnectionID, "c"));
};

void writeResourceUnits(base::JsonWriter& w, const std::optional<ResourceUnitResult>& units) {
  if (!units) {
    w.Null();
    return;
  }
  w.BeginObject().Key("ReadUnits").Uint(units->ReadUnits).Key("WriteUnits").Uint(units->WriteUnits).EndObject();
}

}  // namespace

std::string KeyValueError::Error() const {
  return recordText(InnerError, [&](jsonMembers& m, base::JsonWriter&, bool) { kvFields(m, *this); });
}

void KeyValueError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](jsonMembers& m, base::JsonWriter&, bool) { kvFields(m, *this); });
}

// Uses the full member names and the undivided time: a count of 2500000 stands here as 2500000 and
// in the serialised form as 2500.
std::string TimeoutError::Error() const {
  return textForm(InnerError, [&](base::JsonWriter& w) {
    w.BeginObject().Key("InnerError");
    WriteErrorJSON(w, InnerError);
    w.Key("OperationID").String(OperationID).Key("Opaque").String(Opaque);
    w.Key("TimeObserved").Int(TimeObserved.count()).Key("RetryReasons");
    // No reasons are written as null here; writeRetryReasons would give [] for an empty list.
    if (RetryReasons.empty())
      w.Null();
    else
      writeRetryReasons(w, RetryReasons);
    w.Key("RetryAttempts").Uint(RetryAttempts);
    w.Key("LastDispatchedTo").String(LastDispatchedTo).Key("LastDispatchedFrom").String(LastDispatchedFrom);
    w.Key("LastConnectionID").String(LastConnectionID);
    w.Key("Internal").BeginObject().Key("ResourceUnits");
    writeResourceUnits(w, Internal.ResourceUnits);
    w.EndObject().EndObject();
  });
}

void TimeoutError::MarshalJSON(base::JsonWriter& w) const {
  jsonMembers m(w);
  // Written straight to `w` before m's first member, so "-" leads the object; without an inner
  // error it is left out rather than null. UnmarshalJSON refuses a record that carries it, since
  // its slot reads only null.
  if (InnerError) WriteErrorJSON(w.Key("-"), InnerError);
  // The division drops the remainder of the time: a count of 2500999 is written as 2500 and reads
  // back as 2500000.
  m.Str("s", OperationID)
      .Str("i", Opaque)
      .Int("t", TimeObserved.count() / 1000)
      .Reasons("rr", RetryReasons)
      .Uint("ra", RetryAttempts)
      .Str("r", LastDispatchedTo)
      .Str("l", LastDispatchedFrom)
      .Str("c", LastConnectionID);
  m.End();
}

base::Result<void> TimeoutError::UnmarshalJSON(std::string_view raw) {
  jsonTimeoutError t;
  // Returns before any member is assigned, so the caller's record is unchanged on failure.
  if (base::Result<void> r = base::Unmarshal(raw, t); !r) return r;
  InnerError = base::Error();
  OperationID = std::move(t.OperationID);
  Opaque = std::move(t.Opaque);
  // As Go's duration arithmetic: an out-of-range count wraps rather than being undefined.
  TimeObserved = base::Duration(static_cast<int64_t>(static_cast<uint64_t>(t.TimeObserved) * 1000u));
  // A successful decode can only have seen null, an empty list or no list at all, so clearing
  // loses nothing that was read; the same holds for InnerError above.
  RetryReasons.clear();
  RetryAttempts = t.RetryAttempts;
  LastDispatchedTo = std::move(t.LastDispatchedTo);
  LastDispatchedFrom = std::move(t.LastDispatchedFrom);
  LastConnectionID = std::move(t.LastConnectionID);
  return base::Ok();
}

template <class Desc>
std::string QueryServiceError<Desc>::Error() const {
  return recordText(InnerError, [&](jsonMembers& m, base::JsonWriter&, bool text) { queryFields(m, *this, text); });
}

template <class Desc>
void QueryServiceError<Desc>::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](jsonMembers& m, base::JsonWriter&, bool text) { queryFields(m, *this, text); });
}

// Another Desc needs its own line here, since the member definitions are not in the header and
// other files would fail to link. The lines must stay below both definitions, because an
// instantiation covers only members already defined.
template struct QueryServiceError<QERVAErrorDesc>;
template struct QueryServiceError<AnalyticsErrorDesc>;

std::string ViewError::Error() const {
  return recordText(InnerError, [&](jsonMembers& m, base::JsonWriter&, bool text) { viewFields(m, *this, text); });
}

void ViewError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](jsonMembers& m, base::JsonWriter&, bool text) { viewFields(m, *this, text); });
}

std::string SearchError::Error() const {
  return recordText(InnerError, [&](jsonMembers& m, base::JsonWriter& w, bool) { searchFields(m, *this, w); });
}

void SearchError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](jsonMembers& m, base::JsonWriter& jw, bool) { searchFields(m, *this, jw); });
}

std::string HTTPError::Error() const {
  return recordText(InnerError, [&](jsonMembers& m, base::JsonWriter&, bool) { httpFields(m, *this); });
}

void HTTPError::MarshalJSON(base::JsonWriter& w) const {
  recordJSON(w, InnerError, [&](jsonMembers& m, base::JsonWriter&, bool) { httpFields(m, *this); });
}

// These records write their own complete object, so they must return before BeginObject below
// opens another one.
void WriteErrorJSON(base::JsonWriter& w, const base::Error& err) {
  if (!err) {
    w.Null();
    return;
  }
  if (const auto* p = err.Payload<KeyValueError>()) return p->MarshalJSON(w);
  if (const auto* p = err.Payload<TimeoutError>()) return p->MarshalJSON(w);
  if (const auto* p = err.Payload<QERVAError>()) return p->MarshalJSON(w);
  if (const auto* p = err.Payload<AnalyticsError>()) return p->MarshalJSON(w);
  if (const auto* p = err.Payload<ViewError>()) return p->MarshalJSON(w);
  if (const auto* p = err.Payload<SearchError>()) return p->MarshalJSON(w);
  if (const auto* p = err.Payload<HTTPError>()) return p->MarshalJSON(w);
  // What is left is the wrapper kinds, unfolded one level per call; an error of no kind listed
  // comes out as {}. For example, an ncError around a dwError with no inner error and Message "m"
  // gives {"InnerError":{"InnerError":null,"Message":"m"}}.
  w.BeginObject();
  if (const auto* nc = err.Payload<ncError>()) {
    WriteErrorJSON(w.Key("InnerError"), nc->InnerError);
  } else if (const auto* dw = err.Payload<dwError>()) {
    WriteErrorJSON(w.Key("InnerError"), dw->InnerError);
    w.Key("Message").String(dw->Message);
  } else if (const auto* wrapped = err.Payload<wrappedError>()) {
    // Message comes first here but after InnerError in dwError; the order is part of the text
    // produced.
    w.Key("Message").String(wrapped->Message);
    WriteErrorJSON(w.Key("InnerError"), wrapped->InnerError);
  } else if (const auto* sub = err.Payload<SubDocumentError>()) {
    WriteErrorJSON(w.Key("InnerError"), sub->InnerError);
    w.Key("Index").Int(sub->Index);
  }
  w.EndObject();
}

// The empty prefix leaves the JSON alone, where textForm puts the inner error's text before it. An
// empty error gives "null".
std::string serializeError(const base::Error& err) {
  return RecordText("", [&](base::JsonWriter& w) { WriteErrorJSON(w, err); }, logWriteFailure);
}

// The last two members are optional: code 5 with message "x", no retry and no reason gives
// {"code":5,"message":"x"}.
void writeErrorDesc(base::JsonWriter& w, const QERVAErrorDesc& d) {
  w.BeginObject().Key("code").Uint(d.Code).Key("message").String(d.Message);
  if (d.Retry) w.Key("retry").Bool(true);
  if (!d.Reason.empty()) base::MarshalTo(w.Key("reason"), d.Reason);
  w.EndObject();
}

// Both members are always written and start with a capital, unlike those of the QERVAErrorDesc
// overload.
void writeErrorDesc(base::JsonWriter& w, const AnalyticsErrorDesc& d) {
  w.BeginObject().Key("Code").Uint(d.Code).Key("Message").String(d.Message).EndObject();
}

void writeErrorDesc(base::JsonWriter& w, const ViewQueryErrorDesc& d) {
  w.BeginObject().Key("SourceNode").String(d.SourceNode).Key("Message").String(d.Message).EndObject();
}

void writeRetryReasons(base::JsonWriter& w, const std::vector<const RetryReason*>& reasons) {
  w.BeginArray();
  for (const RetryReason* r : reasons) {
    // A null pointer still takes its place in the array, so the positions match those of the
    // vector.
    if (r == nullptr)
      w.Null();
    else
      r->MarshalJSON(w);
  }
  w.EndArray();
}

}  // namespace quillon
