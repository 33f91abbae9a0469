// asyncOpManager: makes one asynchronous core-client call blocking for the task that made it.
//
// The pattern of every caller: make the manager with the caller's context; start the core call
// with a callback that stores the result or the error and then calls Resolve or Reject; call Wait
// with what the call returned; a non-nil result of Wait replaces the stored error; return what
// the callback stored.
//
// Guarantees:
// - The callback never blocks: it sets a flag and wakes the one caller waiting on this manager
//   (a second signal, which the core client never sends, changes nothing). A caller without a
//   cancel channel waits on the manager's own condition variable, so a call allocates nothing and
//   costs one wake-up; with one, Wait selects over a one-slot channel made for it.
// - A call refused at dispatch comes back from Wait at once with that error; its callback never
//   runs, so nothing is waited for.
// - When the context ends or the cancel channel delivers (a token or its closing), Wait cancels
//   the pending operation and still waits for the callback, which the core client then runs once
//   (normally with its request-canceled error). So Wait never returns before the callback has
//   run and no callback outlives the call: the manager and whatever the callback captured may
//   live on the caller's stack.
//
// Thread safety: one manager serves one call. Wait and SetCancelCh are for the calling task;
// Resolve and Reject for the core client's callback, on any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "quillon/core/pendingop.h"

namespace plover {

class asyncOpManager {
 public:
  // The background context, which never ends, when the caller gives none.
  explicit asyncOpManager(base::Context ctx = base::Context::Background());
  asyncOpManager(const asyncOpManager&) = delete;
  asyncOpManager& operator=(const asyncOpManager&) = delete;

  // The operation succeeded: marks it resolved and wakes Wait.
  void Resolve();
  // The operation failed: wakes Wait.
  void Reject();
  // Whether Resolve was called.
  bool WasResolved() const { return wasResolved_.load(std::memory_order_acquire); }

  // Asks Wait to cancel when ch delivers a token or closes. For callers that cancel groups of
  // operations; call before Wait.
  void SetCancelCh(base::Channel<std::monostate> ch) { cancelCh_ = std::move(ch); }

  // Waits as described at the top. `dispatched` is what the core call returned: its error is
  // returned at once; otherwise nil once the callback has run.
  base::Error Wait(const base::Result<std::shared_ptr<quillon::PendingOp>>& dispatched);

 private:
  void signal();
  // Until the callback's signal (false) or the end of the context or a cancel request (true).
  bool waitSignalOrContext();
  bool selectSignalOrCancel();

  std::mutex mu_;               // guards the three below
  std::condition_variable cv_;  // signalled_ or ctxEnded_ was set
  bool signalled_ = false;
  bool ctxEnded_ = false;                   // the context's callback has run to its end
  base::Channel<std::monostate> signal_;    // nil until a Select needs it; then the callback's token
  base::Channel<std::monostate> cancelCh_;  // nil unless set: never ready
  std::atomic<bool> wasResolved_{false};
  base::Context ctx_;
};

}  // namespace plover
