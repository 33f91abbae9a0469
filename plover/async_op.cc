#include "plover/async_op.h"

#include <utility>

namespace plover {

asyncOpManager::asyncOpManager(base::Context ctx)
    : signal_(base::Channel<std::monostate>::New(1)), ctx_(std::move(ctx)) {}

void asyncOpManager::Resolve() {
  wasResolved_.store(true, std::memory_order_release);
  signal();
}

void asyncOpManager::Reject() { signal(); }

void asyncOpManager::signal() {
  // The waiter may return, and the manager go, as soon as the token is in: touch nothing of it
  // after the send but this local handle.
  const base::Channel<std::monostate> ch = signal_;
  (void)ch.TrySend(std::monostate{});
}

base::Error asyncOpManager::Wait(const base::Result<std::shared_ptr<quillon::PendingOp>>& dispatched) {
  if (!dispatched) return dispatched.error();

  // An error here means the context ended; a value from either case is the token or a cancel
  // request (a token or the closing of cancelCh_; signal_ is never closed).
  auto fired = base::Select(ctx_, base::RecvCase(signal_), base::RecvCase(cancelCh_));
  if (fired && fired->index() == 0) return {};

  if (*dispatched) (*dispatched)->Cancel();
  // The core client calls back once even after a cancel; wait for that, however long it takes.
  (void)signal_.Receive(base::Context::Background());
  return {};
}

}  // namespace plover
