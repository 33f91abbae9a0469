// The retry instructions that a key-value server's error map gives a status (an entry's "retry"
// object), and the delay it describes for a retry count.
//
// Nothing in the client waits by it: the retry decision (retry.h) chooses every wait. The record is
// kept so that the parsed map holds what the server said, and its delay is there for callers that
// ask. Times are whole milliseconds as the server sends them; delays that would not fit a duration
// are held at its largest (or, for a negative product, smallest) value instead of wrapping.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/duration.h"
#include "base/fields.h"

namespace quillon {

struct kvErrorMapRetry {
  std::string Strategy;     // "constant", "linear" or "exponential"; compared exactly
  int64_t Interval = 0;     // milliseconds
  int64_t After = 0;        // milliseconds before the first retry
  int64_t Ceil = 0;         // milliseconds; 0 for no ceiling
  int64_t MaxDuration = 0;  // milliseconds; read, never used

  // Count 0: After. Otherwise "constant": Interval; "linear": Interval x count; "exponential":
  // Interval^count (stopping at the ceiling as soon as a product passes it); anything else 0. Then
  // at most the ceiling when there is one. In milliseconds.
  base::Duration CalculateRetryDelay(uint32_t retry_count) const;

  static constexpr auto kFields = std::make_tuple(
      base::F("Strategy", &kvErrorMapRetry::Strategy, "strategy"),
      base::F("Interval", &kvErrorMapRetry::Interval, "interval"), base::F("After", &kvErrorMapRetry::After, "after"),
      base::F("Ceil", &kvErrorMapRetry::Ceil, "ceil"),
      base::F("MaxDuration", &kvErrorMapRetry::MaxDuration, "max-duration"));
};

}  // namespace quillon
