#include "base/utf8.h"

namespace base {

namespace {
bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune kBad{kRuneError, 1};
  // The second byte's range depends on the first, which is what rules out overlong forms,
  // surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    size = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    size = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  if (s.size() < size) return kBad;
  if (p[1] < lo || p[1] > hi) return kBad;
  for (std::size_t i = 2; i < size; ++i)
    if (!Continuation(p[i])) return kBad;
  char32_t r;
  switch (size) {
    case 2: r = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default:
      r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

}  // namespace base
