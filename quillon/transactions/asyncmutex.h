// The attempt lock of the transactions engine: a mutex whose waiters are continuations, not
// blocked threads, so that a holder may release it from whichever key-value completion thread
// ends its step.
//
// - Lock(cb): a free mutex is granted at once and cb runs on the caller's thread; otherwise cb
//   queues. A release hands the mutex straight to the oldest waiter, whose continuation then runs
//   on the releasing thread once the internal lock is let go; continuations must not block. A
//   release made inside such a continuation grants the next waiter at once but runs its
//   continuation after the current one returns, so waiters that release in turn run in a loop on
//   the first releaser's stack instead of one frame deeper each.
// - Each grant has a code; its unlock function releases only that grant. Calling it again (or
//   after another holder got the mutex) logs "unexpected unlock code for asyncMutex unlock" and
//   changes nothing.
// - LockSync is the only call that blocks: it waits until every earlier holder and waiter has
//   released. Only for tasks that are not key-value completion threads (a completion thread that
//   waited could be the one that was to release the mutex).
//
// Thread safety: every call may come from any thread; no continuation runs under the internal
// lock. The unlock functions share the mutex's state, so calling one after the mutex is gone is
// harmless.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "quillon/transactions/transactions_utils.h"

namespace quillon {

class asyncMutex {
 public:
  // Releases the grant it was made for; copyable, so that a holder may pass it on.
  using UnlockFn = std::function<void()>;

  asyncMutex();

  void Lock(Continuation<UnlockFn> cb);
  void LockSync();
  // Releases on behalf of the current holder, whoever that is.
  void UnlockSync();

 private:
  struct State {
    std::mutex lock;  // guards the fields below
    std::deque<Continuation<UnlockFn>> waiters;
    uint64_t codeCntr = 0;
    uint64_t curCode = 0;  // 0: unlocked
  };
  static uint64_t acquireLocked(State& s);
  static UnlockFn unlockFn(const std::shared_ptr<State>& s, uint64_t code);
  static void unlock(const std::shared_ptr<State>& s, uint64_t code);

  std::shared_ptr<State> s_;
};

// Holds an asyncMutex with LockSync for a scope and releases it however the scope ends. Same
// rules as LockSync: not on key-value completion threads.
class asyncMutexSyncGuard {
 public:
  explicit asyncMutexSyncGuard(asyncMutex& m) : m_(m) { m_.LockSync(); }
  ~asyncMutexSyncGuard() { m_.UnlockSync(); }
  asyncMutexSyncGuard(const asyncMutexSyncGuard&) = delete;
  asyncMutexSyncGuard& operator=(const asyncMutexSyncGuard&) = delete;

 private:
  asyncMutex& m_;
};

}  // namespace quillon
