#include "quillon/transactions/asyncmutex.h"

#include <deque>
#include <future>
#include <optional>
#include <utility>

#include "quillon/core/log.h"

namespace quillon {

namespace {

// A grant handed over but not yet run.
struct handover {
  Continuation<asyncMutex::UnlockFn> next;
  asyncMutex::UnlockFn unlock;
};

// The hand-overs of this thread's outermost release still to run; null outside one. A waiter
// that releases from its continuation queues the next grant here instead of running it on a
// deeper frame, so a chain of waiters that each release at once runs in a loop, one frame deep.
thread_local std::deque<handover>* pendingHandovers = nullptr;

void runHandover(Continuation<asyncMutex::UnlockFn> next, asyncMutex::UnlockFn unlock) {
  if (pendingHandovers != nullptr) {
    pendingHandovers->push_back({std::move(next), std::move(unlock)});
    return;
  }
  std::deque<handover> pending;
  pendingHandovers = &pending;
  struct reset {
    ~reset() { pendingHandovers = nullptr; }
  } r;
  next(std::move(unlock));
  while (!pending.empty()) {
    handover h = std::move(pending.front());
    pending.pop_front();
    h.next(std::move(h.unlock));
  }
}

}  // namespace

asyncMutex::asyncMutex() : s_(std::make_shared<State>()) {}

uint64_t asyncMutex::acquireLocked(State& s) {
  ++s.codeCntr;
  if (s.curCode != 0) LogExf(LogWarn, 0, "unexpectedly trying to lock asyncMutex while already locked");
  s.curCode = s.codeCntr;
  return s.curCode;
}

asyncMutex::UnlockFn asyncMutex::unlockFn(const std::shared_ptr<State>& s, uint64_t code) {
  return [s, code] { unlock(s, code); };
}

void asyncMutex::unlock(const std::shared_ptr<State>& s, uint64_t code) {
  Continuation<UnlockFn> next;
  uint64_t nextCode = 0;
  {
    std::lock_guard g(s->lock);
    if (code != s->curCode) {
      LogExf(LogWarn, 0, "unexpected unlock code for asyncMutex unlock");
      return;
    }
    s->curCode = 0;
    if (s->waiters.empty()) return;
    next = std::move(s->waiters.front());
    s->waiters.pop_front();
    nextCode = acquireLocked(*s);
  }
  runHandover(std::move(next), unlockFn(s, nextCode));
}

void asyncMutex::Lock(Continuation<UnlockFn> cb) {
  uint64_t code = 0;
  {
    std::lock_guard g(s_->lock);
    if (s_->curCode != 0) {
      s_->waiters.push_back(std::move(cb));
      return;
    }
    code = acquireLocked(*s_);
  }
  cb(unlockFn(s_, code));
}

void asyncMutex::LockSync() {
  std::promise<void> granted;
  std::future<void> done = granted.get_future();
  Lock([&granted](UnlockFn) { granted.set_value(); });
  done.wait();
}

void asyncMutex::UnlockSync() {
  uint64_t code = 0;
  {
    std::lock_guard g(s_->lock);
    code = s_->curCode;
  }
  unlock(s_, code);
}

}  // namespace quillon
