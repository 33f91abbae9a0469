#include "plover/runner.h"

namespace plover {

void activeOpCounter::MarkOpCompleted() {
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taking the lock before waking means a waiter that saw a non-zero count is already asleep.
  std::lock_guard lock(zeroLock_);
  zero_.notify_all();
}

void activeOpCounter::waitUntilZero() {
  std::unique_lock lock(zeroLock_);
  zero_.wait(lock, [this] { return count_.load(std::memory_order_acquire) <= 0; });
}

}  // namespace plover
