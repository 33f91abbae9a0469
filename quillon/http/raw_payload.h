// The JSON body of a service request (query, analytics, search), held as a map from member name to
// the member's raw JSON text.
//
// Why raw text: a caller's members reach the service exactly as the caller wrote them. Decoding
// them into generic values would turn every number into a 64-bit float, so an integer above 2^53
// (a CAS, a document id in a statement parameter) would be sent rounded and 1.10 as 1.1. Only the
// members a component reads are decoded (String, Bool), and only those it writes are encoded by it.
//
// Encode writes one compact object, members in ascending byte order of their names, each value its
// raw text with whitespace dropped and <, >, &, U+2028 and U+2029 escaped inside strings (base's
// JSON writer); numbers and everything else are copied byte for byte.
//
// Thread safety: a value type; one payload is changed by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillon {

// Parse's error for the JSON literal null, which decodes to no members: a caller that takes null
// as an empty object tests for it with base::Is.
inline const base::Error ErrPayloadNull = base::Error::New("the payload is the JSON null");

class RawPayload {
 public:
  RawPayload() = default;  // the empty object

  // The members of a JSON object (a later member of the same name replaces an earlier one). Text
  // that is not an object fails with the decoding error, the JSON null with ErrPayloadNull.
  static base::Result<RawPayload> Parse(std::string_view json);

  bool Has(std::string_view name) const;
  // The member's raw JSON text; nullptr when absent.
  const std::string* Raw(std::string_view name) const;
  // The member's value when it is a JSON string (a bool); none when absent or of another type.
  std::optional<std::string> String(std::string_view name) const;
  std::optional<bool> Bool(std::string_view name) const;

  void SetString(std::string_view name, std::string_view value);
  void SetBool(std::string_view name, bool value);
  // json must be one JSON value; Encode fails on anything else.
  void SetRaw(std::string_view name, std::string json);
  void Remove(std::string_view name);

  const std::map<std::string, std::string, std::less<>>& Members() const { return members; }

  // The object as compact JSON, members sorted by name.
  base::Result<std::string> Encode() const;

 private:
  std::map<std::string, std::string, std::less<>> members{};
};

}  // namespace quillon
