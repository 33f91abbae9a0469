// Human-readable texts for byte counts and elapsed times, as every report and progress line of
// the system prints them.
//
// - Bytes: whole bytes below 1 KiB ("1023B"), else the largest binary unit that keeps the value
//   below 1024 of it, with two decimals ("1.50KiB", "16.00EiB"). The quotient is rounded to two
//   places, so a count just below a unit step may read "1024.00KiB".
// - Duration: whole seconds from one minute up ("1h2m3s"), whole milliseconds below ("12.034s",
//   "250ms"), both truncated towards zero, in base::FormatDuration's text form.
//
// Pure functions: no state, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"

namespace toolshed::strings::format {

std::string Bytes(uint64_t b);
std::string Duration(base::Duration d);

}  // namespace toolshed::strings::format
