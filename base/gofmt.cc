/*
 * Produces quoted strings and float texts in Go's format. Quote walks the input rune by rune and
 * escapes what is not printable, while QuoteTimeText works on single bytes. FormatFloat lets
 * std::to_chars do the rounding, has ReadDigits reduce the result to bare digits and a decimal
 * point position, and lays these out again with FmtE or FmtF. The layout step never rounds, so the
 * precision given to to_chars must already fit the format.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>

#include "base/hex_digits.h"
#include "base/utf8.h"

namespace base {

namespace {

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += detail::kHexDigits[b >> 4];
  out += detail::kHexDigits[b & 0xf];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view bytes) {
  // Must come before the IsPrint test: both characters are printable and would otherwise be copied
  // without a backslash.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    out += bytes;
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    // Four hex digits, highest first: U+200B takes shifts 12, 8, 4 and 0 and yields 2, 0, 0, b.
    for (int s = 12; s >= 0; s -= 4) out += detail::kHexDigits[(r >> s) & 0xf];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += detail::kHexDigits[(r >> s) & 0xf];
  }
}

// Decimal digits of a float: value = 0.d × 10^dp, no leading or trailing zeros in d (empty for
// zero), as strconv's decimalSlice.
struct Digits {
  std::string d;
  int dp = 0;
  bool neg = false;
};

// Reads what std::to_chars wrote ("-1.25e+08", "0.0300").
Digits ReadDigits(std::string_view s) {
  // Example: "-1.25e+08" gives d "125" with one integer digit and exponent 8, so dp is 9. "0.0300"
  // collects "00300"; dropping two leading zeros moves dp from 1 to -1, and trimming the end
  // leaves "3", that is 0.3 × 10^-1.
  Digits g;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    g.neg = true;
    ++i;
  }
  int int_digits = 0;
  bool point = false;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    g.d += s[i];
    if (!point) ++int_digits;
  }
  int exp = 0;
  // std::from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to
  // read.
  if (i < s.size()) std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), exp);
  g.dp = int_digits + exp;
  size_t lead = g.d.find_first_not_of('0');
  // Zero keeps its sign, so negative zero still prints with a '-'.
  if (lead == std::string::npos) return Digits{"", 0, g.neg};
  g.d.erase(0, lead);
  g.dp -= static_cast<int>(lead);
  g.d.erase(g.d.find_last_not_of('0') + 1);
  return g;
}

template <class F, class... Args>
Digits ToDigits(F v, size_t room, Args... args) {
  std::string buf(room + 64, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, args...);
  return ReadDigits(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
}

// %e: -d.ddddde±dd
void FmtE(std::string& out, const Digits& g, int prec, char fmt) {
  int nd = static_cast<int>(g.d.size());
  if (g.neg) out += '-';
  out += nd != 0 ? g.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(g.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // The digits stand for 0.d, but %e puts one digit before the point, hence one less than dp.
  int exp = nd == 0 ? 0 : g.dp - 1;  // zero has exponent 0
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits; a third appears only from 100 on.
  if (exp >= 100) out += static_cast<char>('0' + exp / 100);
  out += static_cast<char>('0' + exp / 10 % 10);
  out += static_cast<char>('0' + exp % 10);
}

// %f: -ddddddd.ddddd
void FmtF(std::string& out, const Digits& g, int prec) {
  int nd = static_cast<int>(g.d.size());
  if (g.neg) out += '-';
  if (g.dp > 0) {
    // Digits beyond the known ones are zeros: d "12" with dp 4 prints "1200".
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(g.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index in d of the i-th decimal; outside d it is a zero. With d "3" and dp -1, i = 1 gives
      // -1 and prints '0', i = 2 gives 0 and prints '3': "0.03".
      int j = g.dp + i - 1;
      out += (j >= 0 && j < nd) ? g.d[static_cast<size_t>(j)] : '0';
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // Only width 1 marks an undecodable byte; a wider kRuneError is a character really present in
    // the text.
    if (width == 1 && r == kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, r, s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string QuoteTimeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Multi-byte characters are not decoded, so each of their bytes gets its own escape.
    if (b >= 0x80 || b < ' ') {
      AppendHexByte(out, b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const char lower = static_cast<char>(fmt | 0x20);
  if (lower != 'e' && lower != 'f' && lower != 'g') return std::string{'%', fmt};

  const bool shortest = prec < 0;
  Digits g;
  if (shortest) {
    // The float overload finds the shortest text for a float: 0.1f gives "0.1", where the widened
    // double would need many more digits.
    g = bits == 32 ? ToDigits(static_cast<float>(v), 0, std::chars_format::scientific)
                   : ToDigits(v, 0, std::chars_format::scientific);
    int nd = static_cast<int>(g.d.size());
    prec = lower == 'e' ? std::max(nd - 1, 0) : lower == 'f' ? std::max(nd - g.dp, 0) : nd;
  } else if (lower == 'e') {
    g = ToDigits(v, static_cast<size_t>(prec), std::chars_format::scientific, prec);
  } else if (lower == 'f') {
    // Fixed notation writes out the whole integer part, up to 309 digits for the largest double.
    g = ToDigits(v, static_cast<size_t>(prec) + 310, std::chars_format::fixed, prec);
  } else {
    if (prec == 0) prec = 1;
    // For 'g' the precision counts significant digits, while to_chars counts those after the
    // point.
    g = ToDigits(v, static_cast<size_t>(prec), std::chars_format::scientific, prec - 1);
  }

  std::string out;
  const int nd = static_cast<int>(g.d.size());
  if (lower == 'e') {
    FmtE(out, g, prec, fmt);
  } else if (lower == 'f') {
    FmtF(out, g, prec);
  } else {
    // %e when the exponent is below -4 or at least the precision (6 for the shortest text).
    int eprec = prec;
    if (eprec > nd && nd >= g.dp) eprec = nd;
    if (shortest) eprec = 6;
    int exp = g.dp - 1;
    // In shortest form 123456 has exponent 5 and stays plain, 1234567 has 6 and becomes
    // "1.234567e+06"; 0.0001 stays plain, 0.00001 becomes "1e-05".
    if (exp < -4 || exp >= eprec) {
      FmtE(out, g, std::min(prec, nd) - 1, static_cast<char>(fmt - 'g' + 'e'));
    } else {
      // Shows no padding zeros: 1.5 has nd 2 and dp 1, so one decimal. For 100, nd - dp is
      // negative and is raised to 0.
      FmtF(out, g, std::max((prec > g.dp ? nd : prec) - g.dp, 0));
    }
  }
  return out;
}

}  // namespace base
