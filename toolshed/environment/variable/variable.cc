/*
 * Turns the text of an environment variable into a typed value. Each getter fetches a copy of the
 * text through Lookup and hands it to a parser, and both an unset variable and a refused text end
 * as nullopt, so callers cannot tell them apart. GetDurationBC is built on two other getters and
 * tries them in turn. Apart from one locale object made on first use, nothing is kept between
 * calls.
 */
#include "toolshed/environment/variable/variable.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/strconv.h"

namespace toolshed::environment::variable {
namespace {

// The variable's text, or nullopt when unset. A set but empty variable gives "", which no parser
// accepts.
std::optional<std::string> Lookup(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Decimal float syntax: [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits].
bool DecimalFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point will do, so "5." and ".5" pass, while "." and "+" stop here
  // with a count of 0.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text fails: for "0x1p3" the scan stops at the "x" with i at 1 of 5.
  return i == s.size();
}

std::optional<int64_t> ParseInt(std::string_view text) {
  base::Result<int64_t> v = base::ParseInt(text, 10, 64);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<uint64_t> ParseUint64(std::string_view text) {
  base::Result<uint64_t> v = base::ParseUint(text, 10, 64);
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

std::optional<double> ParseFloat64(std::string_view text) {
  // Must come before strtod_l, which would also take "inf", hexadecimal, leading blanks or just
  // the front part of a text. Having checked the whole text, the call below can do without an end
  // pointer.
  if (!DecimalFloatSyntax(text)) return std::nullopt;
  // strtod in the C locale: from_chars reports underflow as an error, where a tiny number should
  // read as (nearly) zero; overflow is the one range failure.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string s(text);
  // strtod_l leaves errno alone on success, so an old ERANGE would otherwise be taken for its own.
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, c_locale);
  // ERANGE may also mean underflow, so the infinity test is needed: "1e400" fails here, "1e-400"
  // passes as 0.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> GetInt(std::string_view name) {
  std::optional<std::string> v = Lookup(name);
  return v ? ParseInt(*v) : std::nullopt;
}

std::optional<uint64_t> GetUint64(std::string_view name) {
  std::optional<std::string> v = Lookup(name);
  return v ? ParseUint64(*v) : std::nullopt;
}

std::optional<bool> GetBool(std::string_view name) {
  std::optional<std::string> v = Lookup(name);
  return v ? ParseBool(*v) : std::nullopt;
}

std::optional<base::Duration> GetDuration(std::string_view name) {
  std::optional<std::string> v = Lookup(name);
  if (!v) return std::nullopt;
  base::Result<base::Duration> d = base::ParseDuration(*v);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<base::Duration> GetDurationBC(std::string_view name) {
  // The duration form goes first; plain "45" has no unit, fails it and is then read as an integer.
  if (std::optional<base::Duration> d = GetDuration(name)) return d;
  std::optional<int64_t> secs = GetInt(name);
  if (!secs) return std::nullopt;
  // The largest whole number of seconds that fits in 64-bit nanoseconds, 9223372036. The check
  // must precede the conversion, where a larger count could overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (*secs > kMaxSeconds || *secs < -kMaxSeconds) return std::nullopt;
  return std::chrono::seconds(*secs);
}

std::optional<double> GetFloat64(std::string_view name) {
  std::optional<std::string> v = Lookup(name);
  return v ? ParseFloat64(*v) : std::nullopt;
}

}  // namespace toolshed::environment::variable
