/*
 * Runs waiters outside the lock, so a continuation may call back into the group.
 */
#include "quillon/transactions/asyncwaitqueue.h"

#include <utility>

namespace quillon {

void asyncWaitGroup::Add(int n) {
  std::vector<Continuation<>> ready;
  {
    std::lock_guard g(lock_);
    count_ += n;
    if (count_ != 0) return;
    // Emptying the list under the lock ensures that no other call can take the same waiters.
    ready.swap(waiters_);
  }
  for (Continuation<>& w : ready) w();
}

void asyncWaitGroup::Wait(Continuation<> cb) {
  {
    std::lock_guard g(lock_);
    if (count_ != 0) {
      waiters_.push_back(std::move(cb));
      return;
    }
  }
  cb();
}

bool asyncWaitGroup::IsEmpty() {
  std::lock_guard g(lock_);
  return count_ == 0;
}

}  // namespace quillon
