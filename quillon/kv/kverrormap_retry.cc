#include "quillon/kv/kverrormap_retry.h"

#include <limits>

namespace quillon {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// a x b, held at the int64 range instead of wrapping.
int64_t mulSaturated(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? kMax : kMin;
}

int64_t millis(int64_t ms) { return mulSaturated(ms, base::kMillisecond.count()); }

// Interval^count milliseconds, stopping at the ceiling once a product passes it.
int64_t exponential(int64_t interval, uint32_t count, int64_t ceiling) {
  // The product of 0, 1 or -1 never grows, and counts reach four billion: answer at once.
  if (interval == 0) return 0;
  if (interval == 1 || interval == -1) return millis(interval == 1 || count % 2 == 0 ? 1 : -1);
  int64_t delay = millis(interval);
  for (uint32_t i = 1; i < count; ++i) {
    delay = mulSaturated(delay, interval);
    if (ceiling > 0 && delay > ceiling) return ceiling;
    if (delay == kMax || delay == kMin) {
      // Held: a positive factor keeps it there; a negative one flips it at every step that is left.
      if (interval > 0) return delay;
      if (ceiling <= 0) return (count - 1 - i) % 2 == 0 ? delay : (delay == kMax ? kMin : kMax);
    }
  }
  return delay;
}

}  // namespace

base::Duration kvErrorMapRetry::CalculateRetryDelay(uint32_t retry_count) const {
  const int64_t ceiling = millis(Ceil);
  int64_t delay = 0;
  if (retry_count == 0) {
    delay = millis(After);
  } else if (Strategy == "constant") {
    delay = millis(Interval);
  } else if (Strategy == "linear") {
    delay = millis(mulSaturated(Interval, retry_count));
  } else if (Strategy == "exponential") {
    delay = exponential(Interval, retry_count, ceiling);
  }
  return base::Duration(ceiling > 0 && ceiling < delay ? ceiling : delay);
}

}  // namespace quillon
