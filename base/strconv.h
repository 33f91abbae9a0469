// Integer parsing with the rules and error texts of Go's strconv, which the system's messages
// quote: `strconv.ParseUint: parsing "x": invalid syntax`. Bases 2 to 36 (no prefixes, no "_");
// the first fault from the left decides between a syntax and a range error.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The causes of a NumError, for base::Is.
inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// strconv.NumError: "strconv.<func>: parsing <quoted num>: <err>".
struct NumError {
  std::string func;  // "ParseUint", "ParseInt", "Atoi"
  std::string num;
  ::base::Error err;  // ErrSyntax, ErrRange, or an invalid base or bit size
  std::string Error() const;
};

// strconv.ParseUint(s, base, bit_size): digits only, no sign; bit_size 0 means 64.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// strconv.ParseInt(s, base, bit_size): an optional "+" or "-" and digits; bit_size 0 means 64.
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
// strconv.Atoi: ParseInt(s, 10, 64) under its own name.
Result<int64_t> Atoi(std::string_view s);

}  // namespace base
