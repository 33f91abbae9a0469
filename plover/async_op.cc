#include "plover/async_op.h"

#include <functional>
#include <utility>

namespace plover {

asyncOpManager::asyncOpManager(base::Context ctx) : ctx_(std::move(ctx)) {}

void asyncOpManager::Resolve() {
  wasResolved_.store(true, std::memory_order_release);
  signal();
}

void asyncOpManager::Reject() { signal(); }

void asyncOpManager::signal() {
  // The waiter may return, and the manager go, as soon as the lock is released: the token, if a
  // Select waits for one, goes through this local handle.
  base::Channel<std::monostate> ch;
  {
    std::lock_guard lock(mu_);
    signalled_ = true;
    ch = signal_;
    cv_.notify_all();
  }
  if (ch) (void)ch.TrySend(std::monostate{});
}

bool asyncOpManager::waitSignalOrContext() {
  {
    std::lock_guard lock(mu_);
    if (signalled_) return false;
  }
  std::function<bool()> stop = ctx_.AfterFunc([this] {
    std::lock_guard lock(mu_);
    ctxEnded_ = true;
    cv_.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_ || ctxEnded_; });
    ended = !signalled_;
  }
  // A context that is done took the function to run it (or ran it here): it touches this
  // manager, so wait until it has. The background context never runs it.
  if (!stop() && ctx_.IsDone()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctxEnded_; });
  }
  return ended;
}

bool asyncOpManager::selectSignalOrCancel() {
  base::Channel<std::monostate> sig;
  {
    std::lock_guard lock(mu_);
    if (signalled_) return false;
    if (!signal_) signal_ = base::Channel<std::monostate>::New(1);
    sig = signal_;
  }
  // An error here means the context ended; a value from either case is the token or a cancel
  // request (a token or the closing of cancelCh_; the signal channel is never closed).
  auto fired = base::Select(ctx_, base::RecvCase(sig), base::RecvCase(cancelCh_));
  return !(fired && fired->index() == 0);
}

base::Error asyncOpManager::Wait(const base::Result<std::shared_ptr<quillon::PendingOp>>& dispatched) {
  if (!dispatched) return dispatched.error();
  if (!(cancelCh_ ? selectSignalOrCancel() : waitSignalOrContext())) return {};

  if (*dispatched) (*dispatched)->Cancel();
  // The core client calls back once even after a cancel; wait for that, however long it takes.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return signalled_; });
  return {};
}

}  // namespace plover
