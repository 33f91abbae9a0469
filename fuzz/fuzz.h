// Helpers shared by the fuzz targets: a check that stops the run with a message (a target's way
// of reporting a broken invariant; a parser itself never asserts), the input as the views the
// parsers take, and the JSON decoding every reader of a JSON type gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

#define TW_FUZZ_CHECK(cond)                                                         \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace tw_fuzz {

inline std::string_view Text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const uint8_t> Bytes(const uint8_t* data, std::size_t size) { return {data, size}; }

// Decodes text into a T, whatever comes of it; true when it decoded.
template <class T>
bool Decode(std::string_view text, T& out) {
  return base::Unmarshal(text, out).has_value();
}
template <class T>
void Decode(std::string_view text) {
  T v{};
  (void)Decode(text, v);
}

// A T that decodes must write out, and what it writes must decode to a T that writes the same
// text again. Returns the decoded value's text, empty when text did not decode.
template <class T>
std::string RoundTrip(std::string_view text, T& v) {
  if (!Decode(text, v)) return {};
  base::Result<std::string> written = base::Marshal(v);
  TW_FUZZ_CHECK(written.has_value());
  T back{};
  TW_FUZZ_CHECK(Decode(*written, back));
  base::Result<std::string> again = base::Marshal(back);
  TW_FUZZ_CHECK(again && *again == *written);
  return *written;
}
template <class T>
void RoundTrip(std::string_view text) {
  T v{};
  (void)RoundTrip(text, v);
}

}  // namespace tw_fuzz
