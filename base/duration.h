// Durations, as Go's time.Duration: a signed count of nanoseconds, and its text form both ways.
//
// FormatDuration gives Go's Duration.String(): "1m30s", "300ms", "1.5µs", "2h0m5.25s", "0s".
// ParseDuration accepts Go's time.ParseDuration syntax: an optional sign, then one or more decimal
// numbers with a unit each ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), such as "1.5h" or
// "2h45m"; "0" alone is allowed. Errors read as Go's: `time: invalid duration "x"`, with the input
// quoted the Go way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond = std::chrono::nanoseconds(1);
inline constexpr Duration kMicrosecond = std::chrono::microseconds(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMinute = std::chrono::minutes(1);
inline constexpr Duration kHour = std::chrono::hours(1);

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base
