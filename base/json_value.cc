/*
 * Parses JSON text into nlohmann values and looks up object members by name. The json and
 * ordered_json overloads forward to one set of templates, so both types follow the same rules.
 * Presence goes through Find, so the two agree on which member a key means.
 */
#include "base/json_value.h"

namespace base {

namespace {

template <class J>
Result<J> Parse(std::string_view text) {
  J out;
  if (Result<void> r = Unmarshal(text, out); !r) return std::unexpected(r.error());
  return out;
}

// The exact key has to be tried before the scan: in {"Name":1,"name":2} the key "name" must give
// 2, where the scan alone would stop at "Name". The scan takes iteration order, which is insertion
// order for ordered_json and sorted order for json, so the member found by folding can differ
// between the two.
template <class J>
J* Find(J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (detail::EqualFoldAscii(it.key(), key)) return &it.value();
  return nullptr;
}

template <class J>
JsonPresence Presence(const J& obj, std::string_view key) {
  const J* v = Find(obj, key);
  if (!v) return JsonPresence::kAbsent;
  if (v->is_null()) return JsonPresence::kNull;
  // nlohmann's empty() is false for every string, so strings are measured themselves.
  bool empty = v->is_string() ? v->template get_ref<const std::string&>().empty()
                              : (v->is_array() || v->is_object()) && v->empty();
  if (empty) return JsonPresence::kEmpty;
  return JsonPresence::kValue;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) { return Parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) { return Parse<nlohmann::ordered_json>(text); }

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) { return Find(obj, key); }
nlohmann::json* FindKey(nlohmann::json& obj, std::string_view key) { return Find(obj, key); }
const nlohmann::ordered_json* FindKey(const nlohmann::ordered_json& obj, std::string_view key) { return Find(obj, key); }
nlohmann::ordered_json* FindKey(nlohmann::ordered_json& obj, std::string_view key) { return Find(obj, key); }

JsonPresence KeyPresence(const nlohmann::json& obj, std::string_view key) { return Presence(obj, key); }
JsonPresence KeyPresence(const nlohmann::ordered_json& obj, std::string_view key) { return Presence(obj, key); }

}  // namespace base
