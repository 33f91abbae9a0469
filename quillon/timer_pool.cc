#include "quillon/timer_pool.h"

namespace quillon {

poolTimer::poolTimer() : c_(base::Channel<Clock::time_point>::New(1)) {}

bool poolTimer::Stop() {
  std::lock_guard lock(mu_);
  return timer_.Stop();
}

void poolTimer::Reset(base::Duration d) {
  std::lock_guard lock(mu_);
  timer_.Stop();
  (void)c_.TryReceive();
  // The channel is held by value: the timer never touches a freed poolTimer.
  timer_ = base::Timer::AfterFunc(d, [c = c_]() mutable { (void)c.TrySend(Clock::now()); });
}

std::shared_ptr<poolTimer> AcquireTimer(base::Duration d) {
  // Timers come back to the pool through its release half, which arrives with the operation
  // queue; until then the pool is always empty and every wait gets a new timer.
  auto t = std::make_shared<poolTimer>();
  t->Reset(d);
  return t;
}

}  // namespace quillon
