// Cancellation contexts, as Go's context package: cancel, deadline, parent-to-child propagation.
//
// A Context is a cheap shared handle. Background() is never done. A derived context is done when
// its cancel function is called, its deadline passes, or its parent is done, whichever comes
// first; Err() then reads "context canceled" (Canceled) or "context deadline exceeded"
// (DeadlineExceeded), and never changes again. Cancel functions may be called any number of
// times from any thread; call them when the work is over so the parent forgets the child.
//
// Waiting: Wait/WaitFor/WaitUntil block on the context alone; AfterFunc registers a callback,
// which is how other waits (channels, Select) wake up on cancellation without polling. Callbacks
// run on the thread that cancels (or the timer thread for deadlines), so they must be short and
// must not block.
//
// Thread safety: every method may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace base {

inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done, no deadline.
  Context();
  static Context Background() { return Context(); }

  // Nil until done; then Canceled or DeadlineExceeded.
  Error Err() const;
  // The cause given to a CancelCauseFunc, else the same as Err() (Go's context.Cause).
  Error Cause() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  // True for the background context and its copies: lets callers tell a context they were given
  // from the zero value of an options field.
  bool IsBackground() const { return s_ == nullptr; }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  void Wait() const;
  // True when the context is done by the end of the wait.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context is done (at once, on this thread, if it already is). The
  // returned function unregisters it and reports whether that stopped fn from running.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;  // null for the background context
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d unless ctx is done first; returns ctx.Err() in that case, nil otherwise.
Error SleepContext(const Context& ctx, Duration d);

}  // namespace base
