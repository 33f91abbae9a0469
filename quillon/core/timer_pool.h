// The process-wide pool of one-shot timers for waits that start very often (the connection's
// canary among them). A pooled timer runs on base's shared timer thread and delivers its expiry
// on a channel of capacity 1, so a wait can select over it and another event; no wait costs a
// thread.
//
// Use: AcquireTimer, wait for the timer or the awaited event, then ReleaseTimer with wasRead =
// the wait ended on the timer's expiry. A released timer is stopped and carries no pending expiry,
// also when it fired while being released: an expiry of an earlier arming is never delivered to
// the next user.
//
// Thread safety: AcquireTimer and ReleaseTimer may be called from any thread. A timer belongs to
// the pool or to one user between AcquireTimer and ReleaseTimer (or the moment it is dropped);
// Stop may be called from any thread.
#pragma once

#include <cstdint>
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
  const base::Channel<Clock::time_point>& C() const { return arming_->c; }
  // True when this call kept the timer from firing.
  bool Stop();
  // Stops the timer, drops an expiry nobody read and sets it to fire once after d.
  void Reset(base::Duration d);
  // Stops the timer and drops any expiry not yet read, one still being delivered included.
  void Disarm();

 private:
  // Shared with the armed function, which may outlive the poolTimer. The function delivers only
  // while its generation is current, under mu, so a disarm that bumped the generation and then
  // drained the channel leaves nothing behind.
  struct arming {
    std::mutex mu;  // guards gen and the sends on c
    uint64_t gen = 0;
    base::Channel<Clock::time_point> c;
  };

  std::shared_ptr<arming> arming_;
  std::mutex mu_;  // guards timer_
  base::Timer timer_;
};

// A timer from the pool (a new one when the pool is empty), set to fire once after d.
std::shared_ptr<poolTimer> AcquireTimer(base::Duration d);
// Stops t, drops its pending expiry and gives it back to the pool. wasRead: the caller's wait
// ended on t's expiry (nothing is pending then; any leftover is dropped all the same).
void ReleaseTimer(std::shared_ptr<poolTimer> t, bool wasRead);

}  // namespace quillon
