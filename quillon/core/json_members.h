// The members of a JSON object with empty ones left out (Go's omitempty), and the one writer of
// the error records of the core client and of the SDK: both forms of a record, and the keys their
// key-value, query, analytics and view records share. Internal to the two libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"
#include "quillon/core/error_records.h"

namespace quillon {

class jsonMembers {
 public:
  explicit jsonMembers(base::JsonWriter& w) : w_(w) { w_.BeginObject(); }
  void End() { w_.EndObject(); }

  jsonMembers& Str(std::string_view key, std::string_view v) {
    if (!v.empty()) w_.Key(key).String(v);
    return *this;
  }
  jsonMembers& AlwaysStr(std::string_view key, std::string_view v) {
    w_.Key(key).String(v);
    return *this;
  }
  jsonMembers& Uint(std::string_view key, uint64_t v) {
    if (v != 0) w_.Key(key).Uint(v);
    return *this;
  }
  jsonMembers& Int(std::string_view key, int64_t v) {
    if (v != 0) w_.Key(key).Int(v);
    return *this;
  }
  // A null entry is written as null.
  jsonMembers& Reasons(std::string_view key, const std::vector<const RetryReason*>& reasons) {
    if (!reasons.empty()) writeRetryReasons(w_.Key(key), reasons);
    return *this;
  }
  jsonMembers& Raw(std::string_view key, const base::RawMessage& v) {
    if (!v.bytes.empty()) v.MarshalJSON(w_.Key(key));
    return *this;
  }
  template <class V>
  jsonMembers& Map(std::string_view key, const std::map<std::string, V>& m) {
    if (!m.empty()) base::MarshalTo(w_.Key(key), m);
    return *this;
  }
  // Entries written by the writeErrorDesc overload of their type.
  template <class T>
  jsonMembers& List(std::string_view key, const std::vector<T>& items) {
    if (items.empty()) return *this;
    w_.Key(key).BeginArray();
    for (const T& item : items) writeErrorDesc(w_, item);
    w_.EndArray();
    return *this;
  }
  // The inner error's text, first in a serialised form.
  jsonMembers& Msg(const base::Error& inner) { return Str("msg", inner ? std::string_view(inner.Message()) : ""); }

 private:
  base::JsonWriter& w_;
};

// A failure of the writer, which each library logs.
using RecordWriteFailed = std::function<void(const base::Error&)>;

// The text form of a record: prefix, then the value `write` writes; a writer failure goes to
// failed and leaves the prefix alone.
template <class F>
std::string RecordText(std::string prefix, F write, const RecordWriteFailed& failed) {
  base::JsonWriter w;
  write(w);
  base::Result<std::string> json = w.Finish();
  if (!json) {
    failed(json.error());
    return prefix;
  }
  return prefix + *json;
}

// The same with an object of the members `members` writes, given the writer.
template <class F>
std::string RecordObjectText(std::string prefix, F members, const RecordWriteFailed& failed) {
  return RecordText(
      std::move(prefix),
      [&](base::JsonWriter& w) {
        jsonMembers m(w);
        members(m, w);
        m.End();
      },
      failed);
}

// The serialised form of a record: "msg" first (the inner error's text), then `members`.
template <class F>
void WriteRecordJSON(base::JsonWriter& w, const base::Error& inner, F members) {
  jsonMembers m(w);
  m.Msg(inner);
  members(m, w);
  m.End();
}

// A key-value record: the libraries name its document's key under their own key.
template <class R>
void KeyValueMembers(jsonMembers& m, const R& e, std::string_view doc_key, std::string_view doc) {
  m.Uint("status_code", e.StatusCode)
      .Str(doc_key, doc)
      .Str("bucket", e.BucketName)
      .Str("scope", e.ScopeName)
      .Str("collection", e.CollectionName)
      .Uint("collection_id", e.CollectionID)
      .Str("error_name", e.ErrorName)
      .Str("error_description", e.ErrorDescription)
      .Uint("opaque", e.Opaque)
      .Str("context", e.Context)
      .Str("ref", e.Ref)
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts)
      .Str("last_dispatched_to", e.LastDispatchedTo)
      .Str("last_dispatched_from", e.LastDispatchedFrom)
      .Str("last_connection_id", e.LastConnectionID);
}

// What the query, analytics and view records write after their own first keys: "error_text" only
// in the text form, the HTTP status under the library's own key.
template <class R>
void ServiceMembers(jsonMembers& m, const R& e, bool text_form, std::string_view status_key, int64_t status) {
  m.List("errors", e.Errors)
      .Str("endpoint", e.Endpoint)
      .Reasons("retry_reasons", e.RetryReasons)
      .Uint("retry_attempts", e.RetryAttempts);
  if (text_form) m.Str("error_text", e.ErrorText);
  m.Int(status_key, status);
}

// The query and analytics records.
template <class R>
void QueryMembers(jsonMembers& m, const R& e, bool text_form, std::string_view status_key, int64_t status) {
  m.Str("statement", e.Statement).Str("client_context_id", e.ClientContextID);
  ServiceMembers(m, e, text_form, status_key, status);
}

template <class R>
void ViewMembers(jsonMembers& m, const R& e, bool text_form, std::string_view status_key, int64_t status) {
  m.Str("design_document_name", e.DesignDocumentName).Str("view_name", e.ViewName);
  ServiceMembers(m, e, text_form, status_key, status);
}

}  // namespace quillon
