// One-shot timers on a shared timer thread, as Go's time.AfterFunc.
//
// All timers of the process share one background thread that sleeps until the earliest due time.
// A timer's function runs on that thread, so it must be short and must not block (post work
// elsewhere if it is long). Contexts use this for their deadlines.
//
// Thread safety: Timer handles may be copied and stopped from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/duration.h"

namespace base {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer() = default;  // an inert timer: Stop() returns false

  // Runs fn once, after d (at once for d <= 0, still on the timer thread).
  static Timer AfterFunc(Duration d, std::function<void()> fn);
  static Timer At(Clock::time_point when, std::function<void()> fn);

  // Prevents the function from running. True if this call stopped it; false if it had already run,
  // was running, or was stopped before.
  bool Stop() const;

  // The time d from now, held at the clock's maximum instead of overflowing for huge d.
  static Clock::time_point Due(Duration d);

 private:
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

}  // namespace base
