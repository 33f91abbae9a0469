// Helpers for code that walks nlohmann JSON values directly, with the rules Go's decoder applies.
//
// This header includes nlohmann's full header, so include it only where values are walked; the
// widely included base/json.h needs only its forward declarations.
//
// - ParseJson reads text with the same checks, messages and value rules as base::Unmarshal
//   (Go's syntax errors, invalid UTF-8 coerced to U+FFFD, the last of repeated keys wins,
//   integers kept exact), and never throws.
// - FindKey looks a member up the way Go matches record fields: the exact key first, else the
//   first member whose key is equal ignoring ASCII case.
// - KeyPresence tells an absent member from a null one and from an empty one ("", [], {}), which
//   Go code sees as a nil pointer, a nil value and a zero-length value.
//
// Functions are reentrant; the values they return point into the caller's value.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace base {

Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// nullptr when the key is absent or obj is not an object.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);
nlohmann::json* FindKey(nlohmann::json& obj, std::string_view key);
const nlohmann::ordered_json* FindKey(const nlohmann::ordered_json& obj, std::string_view key);
nlohmann::ordered_json* FindKey(nlohmann::ordered_json& obj, std::string_view key);

enum class JsonPresence {
  kAbsent,  // no such member (or obj is not an object)
  kNull,    // "key": null
  kEmpty,   // "", [] or {}
  kValue,   // anything else, false and 0 included
};

// The presence of obj's member key, found as FindKey finds it.
JsonPresence KeyPresence(const nlohmann::json& obj, std::string_view key);
JsonPresence KeyPresence(const nlohmann::ordered_json& obj, std::string_view key);

}  // namespace base
