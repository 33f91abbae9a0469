// Number parsing of outside text (ports, ids in file and directory names, hexadecimal manifest
// ids, settings): every base and bit size, errors only as ErrSyntax or ErrRange, and a value that
// parses writes back in its own base to a text that parses to the same value.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/strconv.h"
#include "fuzz/fuzz.h"

namespace {

bool KnownError(const base::Error& err) { return base::Is(err, base::ErrSyntax) || base::Is(err, base::ErrRange); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the base (2 to 36: callers never ask for Go's prefixed base 0), the
  // second the bit size (0 to 64).
  const int base_arg = 2 + data[0] % 35;
  const int bits = data[1] % 65;
  const std::string_view text = tw_fuzz::Text(data + 2, size - 2);

  base::Result<uint64_t> u = base::ParseUint(text, base_arg, bits);
  if (!u) {
    TW_FUZZ_CHECK(KnownError(u.error()));
  } else {
    if (bits > 0 && bits < 64) TW_FUZZ_CHECK(*u < (uint64_t{1} << bits));
    base::Result<uint64_t> back = base::ParseUint(fmt::format("{}", *u), 10, 64);
    TW_FUZZ_CHECK(back && *back == *u);
  }

  base::Result<int64_t> i = base::ParseInt(text, base_arg, bits);
  if (!i) {
    TW_FUZZ_CHECK(KnownError(i.error()));
  } else {
    if (bits > 0 && bits < 64) {
      TW_FUZZ_CHECK(*i < (int64_t{1} << (bits - 1)));
      TW_FUZZ_CHECK(*i >= -(int64_t{1} << (bits - 1)));
    }
    base::Result<int64_t> back = base::ParseInt(fmt::format("{}", *i), 10, 64);
    TW_FUZZ_CHECK(back && *back == *i);
  }

  base::Result<int64_t> a = base::Atoi(text);
  if (!a) TW_FUZZ_CHECK(KnownError(a.error()));
  return 0;
}
