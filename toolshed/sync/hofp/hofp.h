// A fixed-size pool of worker threads running queued functions, for bounded fan-out.
//
// The owner makes a pool with NewPool, queues functions from one or several threads, and calls
// Stop once every Queue call has returned. Stop runs the queue dry, waits for the workers and
// returns the first error any function returned.
//
// The first failing function cancels the pool's context: functions still running see it, the
// idle workers end, blocked and later Queue calls return that error at once, and functions still
// queued are not run. Errors after the first are logged ("failed to execute function", attribute
// "error") and dropped. A worker whose function failed runs no other.
//
// Cancelling the parent context (Options::context) also ends the workers and unblocks Queue, but
// leaves the pool without an error: Queue and Stop then return nil although queued functions
// were dropped. Callers that pass a cancellable parent check that context themselves.
//
// Thread safety: Queue may be called from any number of threads at once; Stop is called by the
// owner, not concurrently with Queue. Destroying a pool that was not stopped cancels it and
// waits for its workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/slog.h"
#include "base/sync.h"

namespace toolshed::sync::hofp {

// Queue after Stop.
inline const base::Error ErrStopped = base::Error::New("worker pool is stopped");

using Function = std::function<base::Error(const base::Context& ctx)>;

struct Options {
  base::Context context{};  // the parent of the pool's context; Background by default
  int size = 0;  // worker threads; 0 (or below) means system::NumCPU()
  int buffer_multiplier = 0;  // queue capacity = size * multiplier; below 2 counts as 1
  std::optional<base::slog::Logger> logger{};  // for errors after the first; base::slog::Default()
};

class Pool {
 public:
  explicit Pool(Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool's error at once when it holds one; otherwise blocks until the queue takes fn or the
  // pool's context is done, then returns the pool's error (nil when no function has failed).
  // ErrStopped after Stop.
  base::Error Queue(Function fn);
  // The first call closes the queue, waits for every worker and cancels the pool's context;
  // every call returns the pool's first error.
  base::Error Stop();

  int size() const { return size_; }
  std::size_t capacity() const { return hofs_.Cap(); }

 private:
  void Work();
  // Keeps err as the pool's error and cancels the pool when none is held yet; true then.
  bool RecordError(const base::Error& err);
  base::Error Err() const;

  const int size_;
  const base::slog::Logger logger_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Channel<Function> hofs_;

  mutable std::shared_mutex lock_;  // guards err_
  base::Error err_;

  std::once_flag cleanup_;
  std::atomic<bool> stopped_{false};
  base::WaitGroup wg_;  // last: its destruction joins the workers before the fields above go
};

// A running pool with `opts`' defaults applied.
std::unique_ptr<Pool> NewPool(Options opts);

}  // namespace toolshed::sync::hofp
