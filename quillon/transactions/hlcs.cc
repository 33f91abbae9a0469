/*
 * Converts server-written time texts to numbers: a byte-reversed hexadecimal CAS to milliseconds,
 * and a decimal clock value to seconds.
 */
#include "quillon/transactions/hlcs.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

base::Result<uint64_t> parseCASToMilliseconds(std::string_view text) {
  // The loop reads up to index 17, so a shorter text must stop here.
  if (text.size() < 18) {
    LogExf(LogWarn, 0, "Invalid mutation cas value seen in cleanup: {}", text);
    return std::unexpected(base::Error::New("invalid cas value provided"));
  }
  uint64_t value = 0;
  // Starts at the last byte, the most significant: "0x40420f0000000000" gives 0x0f4240, that is
  // 1000000 nanoseconds, and so 1 millisecond.
  for (int i = 7; i >= 0; --i) {
    const int hi = hexDigit(text[static_cast<std::size_t>(2 + 2 * i)]);
    const int lo = hexDigit(text[static_cast<std::size_t>(3 + 2 * i)]);
    if (hi < 0 || lo < 0) return std::unexpected(base::Error::New(fmt::format("could not parse CAS: {}", text)));
    value = (value << 8) | static_cast<uint64_t>(hi << 4 | lo);
  }
  return value / 1000000;
}

base::Result<int64_t> parseHLCToSeconds(const jsonHLC& hlc) { return base::ParseInt(hlc.NowSecs, 10, 64); }

}  // namespace quillon
