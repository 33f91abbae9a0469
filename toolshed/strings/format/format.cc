#include "toolshed/strings/format/format.h"

#include <array>

#include <fmt/format.h>

namespace toolshed::strings::format {

std::string Bytes(uint64_t b) {
  if (b < 1024) return fmt::format("{}B", b);
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Unit i divides by 2^(10*(i+1)); the last unit takes everything from 2^60 up.
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && b >= uint64_t{1} << (10 * (unit + 2))) ++unit;
  const double scale = static_cast<double>(uint64_t{1} << (10 * (unit + 1)));
  return fmt::format("{:.2f}{}", static_cast<double>(b) / scale, kUnits[unit]);
}

std::string Duration(base::Duration d) {
  // Truncation towards zero, as chrono's duration_cast does.
  const base::Duration step = d >= base::kMinute ? base::kSecond : base::kMillisecond;
  return base::FormatDuration(d - d % step);
}

}  // namespace toolshed::strings::format
