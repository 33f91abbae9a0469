#include "base/strconv.h"

#include "base/utf8.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// strconv.IsPrint, approximated outside ASCII (see the header).
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E)
    return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;                   // tags
  return true;
}

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
