#include "base/duration.h"

#include <cstdint>
#include <string_view>

#include "base/gofmt.h"

namespace base {

namespace {

// Writes the digits of v/10^prec after a '.', without trailing zeros (and without the '.' when
// the fraction is zero), ending just before buf[w]. Returns v/10^prec.
uint64_t FormatFraction(char* buf, std::size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, std::size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
}

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteTimeText(orig));
}

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes the leading [0-9]*; fails when the value exceeds 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading [0-9]* of a fraction; past what fits it stops adding precision rather than
// failing.
uint64_t LeadingFraction(std::string_view& s, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  std::size_t w = sizeof buf;
  int64_t n = d.count();
  // Negating in unsigned arithmetic keeps the minimum int64 exact.
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = -u;

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks instead: "1.2ms", not "0.0012s".
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000) {
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      --w;  // the micro sign takes two bytes
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::unexpected(InvalidDuration(text));

  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(InvalidDuration(text));
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return std::unexpected(InvalidDuration(text));
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      f = LeadingFraction(s, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::unexpected(InvalidDuration(text));  // ".s", "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::unexpected(Error::New("time: missing unit in duration " + QuoteTimeText(text)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0)
      return std::unexpected(
          Error::New("time: unknown unit " + QuoteTimeText(u) + " in duration " + QuoteTimeText(text)));
    if (v > kTwo63 / unit) return std::unexpected(InvalidDuration(text));
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of the largest unit is at most 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return std::unexpected(InvalidDuration(text));
    }
    d += v;
    if (d > kTwo63) return std::unexpected(InvalidDuration(text));
  }
  if (neg) return Duration{static_cast<int64_t>(-d)};
  if (d > kTwo63 - 1) return std::unexpected(InvalidDuration(text));
  return Duration{static_cast<int64_t>(d)};
}

}  // namespace base
