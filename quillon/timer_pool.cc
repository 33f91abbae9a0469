#include "quillon/timer_pool.h"

namespace quillon {

poolTimer::poolTimer() : state_(std::make_shared<state>()) { state_->c = base::Channel<Clock::time_point>::New(1); }

bool poolTimer::Stop() {
  base::Timer timer;
  {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    timer = state_->timer;
  }
  // Outside the lock: a firing under way takes it.
  return timer.Stop();
}

void poolTimer::Reset(base::Duration d) {
  Stop();
  std::lock_guard lock(state_->mu);
  (void)state_->c.TryReceive();
  const uint64_t generation = ++state_->generation;
  state_->timer = base::Timer::AfterFunc(d, [st = state_, generation] {
    std::lock_guard fired(st->mu);
    if (st->generation == generation) (void)st->c.TrySend(Clock::now());
  });
}

std::shared_ptr<poolTimer> AcquireTimer(base::Duration d) {
  // Timers come back to the pool through its release half, which arrives with the operation
  // queue; until then the pool is always empty and every wait gets a new timer.
  auto t = std::make_shared<poolTimer>();
  t->Reset(d);
  return t;
}

}  // namespace quillon
