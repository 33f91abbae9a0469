#include "quillon/transactions/asyncmutex.h"

#include <future>
#include <optional>
#include <utility>

#include "quillon/core/log.h"

namespace quillon {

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
  next(unlockFn(s, nextCode));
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
