/*
 * Stores an object's members as unparsed JSON text and converts a single member only when a typed
 * read or write asks for it. Parse splits the text into the map, the typed getters go through Raw
 * and decodeAs, and the setters end in SetRaw. Encode joins the stored texts again, so a malformed
 * one shows up there and not when it is set.
 */
#include "quillon/http/raw_payload.h"

#include <utility>

#include "base/json.h"

namespace quillon {

base::Result<RawPayload> RawPayload::Parse(std::string_view json) {
  std::map<std::string, base::RawMessage> decoded;
  if (auto r = base::Unmarshal(json, decoded); !r) return std::unexpected(r.error());
  // The syntax pass passed and the map decoder refuses every other kind, so the text is an object
  // or null.
  std::size_t first = json.find_first_not_of(" \t\r\n");
  // For " null " the first character after the spaces is n, which gives ErrPayloadNull; text such
  // as [1] has already failed in the decoder above.
  if (first == std::string_view::npos || json[first] != '{') return std::unexpected(ErrPayloadNull);
  RawPayload p;
  for (auto& [name, value] : decoded) p.members.emplace(name, std::move(value.bytes));
  return p;
}

bool RawPayload::Has(std::string_view name) const { return members.find(name) != members.end(); }

const std::string* RawPayload::Raw(std::string_view name) const {
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

template <class T>
std::optional<T> decodeAs(const std::string* raw) {
  // A null pointer is what Raw returns for an absent member, so callers can pass its result
  // straight in.
  if (!raw) return std::nullopt;
  // Null decodes without an error and leaves the value untouched, so test the kind first.
  std::size_t first = raw->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*raw)[first] == 'n') return std::nullopt;
  T v{};
  if (!base::Unmarshal(*raw, v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> RawPayload::String(std::string_view name) const {
  return decodeAs<std::string>(Raw(name));
}

std::optional<bool> RawPayload::Bool(std::string_view name) const { return decodeAs<bool>(Raw(name)); }

void RawPayload::SetString(std::string_view name, std::string_view value) {
  // The map holds JSON text, so the value goes through the writer to gain its quotes and escapes.
  base::JsonWriter w;
  w.String(value);
  SetRaw(name, *w.Finish());
}

void RawPayload::SetBool(std::string_view name, bool value) { SetRaw(name, value ? "true" : "false"); }

void RawPayload::SetRaw(std::string_view name, std::string json) {
  // Looking up first lets an existing member be replaced without building a std::string for its
  // name; emplace alone would keep the old value.
  auto it = members.find(name);
  if (it == members.end())
    members.emplace(std::string(name), std::move(json));
  else
    it->second = std::move(json);
}

void RawPayload::Remove(std::string_view name) {
  auto it = members.find(name);
  if (it != members.end()) members.erase(it);
}

base::Result<std::string> RawPayload::Encode() const {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, raw] : members) w.Key(name).Raw(raw);
  w.EndObject();
  return w.Finish();
}

}  // namespace quillon
