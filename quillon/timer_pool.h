// The process-wide pool of one-shot timers for waits that start very often (the connection's
// canary among them). A pooled timer runs on base's shared timer thread and delivers its expiry
// on a channel of capacity 1, so a wait can select over it and another event; no wait costs a
// thread.
//
// Thread safety: AcquireTimer may be called from any thread. A timer belongs to one user between
// AcquireTimer and the moment it is dropped; Stop may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/duration.h"
#include "base/timer.h"

namespace quillon {

class poolTimer {
 public:
  using Clock = base::Timer::Clock;

  poolTimer();
  // Receives the time once the timer fires.
  const base::Channel<Clock::time_point>& C() const { return c_; }
  // True when this call kept the timer from firing.
  bool Stop();
  // Stops the timer, drops an expiry nobody read and sets it to fire once after d.
  void Reset(base::Duration d);

 private:
  base::Channel<Clock::time_point> c_;
  std::mutex mu_;  // guards timer_
  base::Timer timer_;
};

// A timer from the pool (a new one when the pool is empty), set to fire once after d.
std::shared_ptr<poolTimer> AcquireTimer(base::Duration d);

}  // namespace quillon
