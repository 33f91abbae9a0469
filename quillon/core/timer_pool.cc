#include "quillon/core/timer_pool.h"

#include <utility>
#include <vector>

namespace quillon {

poolTimer::poolTimer() : arming_(std::make_shared<arming>()) { arming_->c = base::Channel<Clock::time_point>::New(1); }

bool poolTimer::Stop() {
  std::lock_guard lock(mu_);
  return timer_.Stop();
}

void poolTimer::Disarm() {
  std::lock_guard lock(mu_);
  timer_.Stop();
  std::lock_guard send(arming_->mu);
  ++arming_->gen;
  (void)arming_->c.TryReceive();
}

void poolTimer::Reset(base::Duration d) {
  Disarm();
  std::lock_guard lock(mu_);
  uint64_t gen;
  {
    std::lock_guard send(arming_->mu);
    gen = arming_->gen;
  }
  timer_ = base::Timer::AfterFunc(d, [a = arming_, gen] {
    std::lock_guard send(a->mu);
    if (a->gen == gen) (void)a->c.TrySend(Clock::now());
  });
}

namespace {

std::mutex poolMu;                              // guards pool
std::vector<std::shared_ptr<poolTimer>>* pool;  // leaked on purpose: timers may be released at exit

}  // namespace

std::shared_ptr<poolTimer> AcquireTimer(base::Duration d) {
  std::shared_ptr<poolTimer> t;
  {
    std::lock_guard lock(poolMu);
    if (pool && !pool->empty()) {
      t = std::move(pool->back());
      pool->pop_back();
    }
  }
  if (!t) t = std::make_shared<poolTimer>();
  t->Reset(d);
  return t;
}

void ReleaseTimer(std::shared_ptr<poolTimer> t, bool /*wasRead*/) {
  if (!t) return;
  // Whether or not the caller read the expiry, whatever is still pending goes: the generation
  // bump also stops an expiry that is being delivered right now.
  t->Disarm();
  std::lock_guard lock(poolMu);
  if (!pool) pool = new std::vector<std::shared_ptr<poolTimer>>();
  pool->push_back(std::move(t));
}

}  // namespace quillon
