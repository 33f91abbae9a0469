// The members of a JSON object with empty ones left out (Go's omitempty), as the error records of
// the core client and of the SDK write their context. Internal to the two libraries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

}  // namespace quillon
