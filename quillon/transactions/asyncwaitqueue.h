// The count of an attempt's operations in flight (asyncWaitGroup): a wait group whose waiters are
// continuations. Commit, rollback and serialisation wait on it without holding a thread.
//
// Add(n) changes the count; the call that brings it to zero takes every waiter out and, after
// letting go of the internal lock, runs them on its own thread in registration order. Wait(cb)
// runs cb at once on the caller's thread when the count is zero, else registers it. Continuations
// must not block.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "quillon/transactions/transactions_utils.h"

namespace quillon {

class asyncWaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait(Continuation<> cb);
  bool IsEmpty();

 private:
  std::mutex lock_;  // guards the fields below
  int count_ = 0;
  std::vector<Continuation<>> waiters_;
};

}  // namespace quillon
