#include "base/strconv.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace base {

namespace {

Error NumErr(std::string_view func, std::string_view num, Error err) {
  return Error::From(NumError{std::string(func), std::string(num), err}, err);
}

// The digit's value in bases up to 36, or 36 and above for anything else.
unsigned DigitValue(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  const unsigned char lower = static_cast<unsigned char>(c | 0x20);
  if (c >= '0' && c <= '9') return c - '0';
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10u;
  return 36;
}

// ParseUint's checks and digits, naming `func` in its errors.
Result<uint64_t> ParseUnsigned(std::string_view func, std::string_view s, std::string_view whole, int base, int bit_size) {
  if (s.empty()) return std::unexpected(NumErr(func, whole, ErrSyntax));
  if (base < 2 || base > 36) return std::unexpected(NumErr(func, whole, Error::New(fmt::format("invalid base {}", base))));
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64)
    return std::unexpected(NumErr(func, whole, Error::New(fmt::format("invalid bit size {}", bit_size))));
  const uint64_t max = bit_size == 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  const uint64_t b = static_cast<uint64_t>(base);
  uint64_t n = 0;
  for (char c : s) {
    const unsigned d = DigitValue(c);
    if (d >= b) return std::unexpected(NumErr(func, whole, ErrSyntax));
    // d > max first: (max - d) would wrap for a digit above a small bit size's largest value.
    if (d > max || n > (max - d) / b) return std::unexpected(NumErr(func, whole, ErrRange));
    n = n * b + d;
  }
  return n;
}

Result<int64_t> ParseSigned(std::string_view func, std::string_view s, int base, int bit_size) {
  if (s.empty()) return std::unexpected(NumErr(func, s, ErrSyntax));
  std::string_view digits = s;
  const bool negative = digits.front() == '-';
  if (negative || digits.front() == '+') digits.remove_prefix(1);
  if (bit_size == 0) bit_size = 64;
  // The unsigned parse checks base and bit size; with 64 bits it has room for every magnitude.
  Result<uint64_t> u = ParseUnsigned(func, digits, s, base, bit_size < 1 || bit_size > 64 ? bit_size : 64);
  if (!u) {
    const NumError* ne = As<NumError>(u.error());
    if (!ne || ne->err != ErrRange) return std::unexpected(u.error());
  }
  const uint64_t cutoff = bit_size >= 1 && bit_size <= 64 ? uint64_t{1} << (bit_size - 1) : 0;
  if (!u || (!negative && *u >= cutoff) || (negative && *u > cutoff))
    return std::unexpected(NumErr(func, s, ErrRange));
  return negative ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

}  // namespace

std::string NumError::Error() const { return fmt::format("strconv.{}: parsing {}: {}", func, Quote(num), err.Message()); }

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUnsigned("ParseUint", s, s, base, bit_size);
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) { return ParseSigned("ParseInt", s, base, bit_size); }

Result<int64_t> Atoi(std::string_view s) { return ParseSigned("Atoi", s, 10, 64); }

}  // namespace base
