// One-shot timers on shared timer threads, as Go's time.AfterFunc.
//
// The process's timers live in a few queues, each with its own lock and thread that sleeps until
// its earliest due time; a thread arms its timers on one queue (picked once per thread), so
// threads that arm and stop many timers (a deadline per request) do not all contend on one lock.
// Timers armed by one thread run in due order, those due at the same time in the order armed;
// functions of timers armed by different threads may run at the same time. A timer's function
// runs on its queue's thread, so it must be short and must not block (post work elsewhere if it
// is long). Contexts use this for their deadlines.
//
// Arming a timer allocates nothing once its queue has grown to the timers it holds, when the
// function's captures fit in TimerFn's inline room (a few pointers and a string); larger ones
// go to the heap.
//
// Thread safety: Timer handles may be copied and stopped from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "base/inline_fn.h"

namespace base {

// A move-only void() callable that keeps small captures in place.
using TimerFn = InlineFn<void(), 80>;

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer() = default;  // an inert timer: Stop() returns false

  // Runs fn once, after d (at once for d <= 0, still on a timer thread).
  static Timer AfterFunc(Duration d, TimerFn fn);
  static Timer At(Clock::time_point when, TimerFn fn);

  // Prevents the function from running. True if this call stopped it; false if it had already run,
  // was running, or was stopped before.
  bool Stop() const;

  // The time d from now, held at the clock's maximum instead of overflowing for huge d.
  static Clock::time_point Due(Duration d);

 private:
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;  // the queue, the slot and the slot's generation; 0 for none
};

}  // namespace base
