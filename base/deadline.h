// Deadlines from durations, saturating: Duration::max() means "no limit of my own", and the sum
// `from + d` overflows for it, landing in the past. Every deadline is made here (or through
// base::Timer::Due, which is DueAfter(steady now, d)), never by hand.
//
// Works for any clock's time_point (an injected test clock, the system clock a peer's library
// wants). Pure function: thread safe.
#pragma once

#include <chrono>

#include "base/duration.h"

namespace base {

// from + d, held at the clock's maximum (for a negative d, its minimum) instead of overflowing.
// For the clocks in nanoseconds (the steady and system clocks here): a coarser one would not hold
// every Duration.
template <class Clock>
std::chrono::time_point<Clock, Duration> DueAfter(std::chrono::time_point<Clock, Duration> from, Duration d) {
  using Point = std::chrono::time_point<Clock, Duration>;
  Duration::rep sum = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), d.count(), &sum))
    return d > Duration::zero() ? Point::max() : Point::min();
  return Point(Duration(sum));
}

// a + b, held at Duration's maximum (or minimum) instead of overflowing: for timeouts built from
// other timeouts, any of which may be Duration::max().
inline Duration AddSaturating(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return b > Duration::zero() ? Duration::max() : Duration::min();
  return Duration(sum);
}

}  // namespace base
