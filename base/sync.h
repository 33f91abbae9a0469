// Waiting for tasks and for time, as Go's sync.WaitGroup, errgroup, time.Ticker and time.After.
//
// - WaitGroup counts outstanding work; Go(fn) runs fn on a thread of its own and counts it.
// - TaskGroup runs tasks on threads of their own under a context derived from its parent; the
//   first task to fail cancels that context (its Cause() is the error), and Wait() returns that
//   first error once every task has ended. SetLimit bounds how many run at once (Go then waits
//   for a slot). Destroying a group that was not waited for cancels it and waits for its tasks.
// - Ticker sends the time on a channel of capacity 1 every period; a tick that finds the previous
//   one still unread is dropped, so a slow receiver gets the latest beat, not a backlog. Stop and
//   Reset also discard an unread tick, so none from before them is seen after. A Ticker made
//   with a context stops for good when the context is done. It stops when destroyed.
// - After(ctx, d) is a channel that receives the time once, after d; nothing if ctx ends first.
// Tickers and After run on the shared timer thread (timer.h), not on a thread each.
//
// Thread safety: WaitGroup, TaskGroup and Ticker methods may be called from any thread. These
// objects are owned by their creator and must outlive their use; the tasks' threads are joined
// before a WaitGroup or TaskGroup is gone.
#pragma once

#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/timer.h"

namespace base {

using TimePoint = Timer::Clock::time_point;

class WaitGroup {
 public:
  WaitGroup();
  ~WaitGroup();  // joins the threads Go started
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A counter below zero is a bug in the caller: the process stops with a message.
  void Add(int delta);
  void Done() { Add(-1); }
  // Until the counter is zero.
  void Wait();
  // Add(1), then fn on a new thread, then Done().
  void Go(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TaskGroup {
 public:
  explicit TaskGroup(const base::Context& parent = base::Context());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // At most n tasks run at once from the next Go on; n < 0 means no limit (the default).
  void SetLimit(int n);
  void Go(std::function<Error()> task);
  void Go(std::function<Result<void>()> task);
  // Starts the task only if that stays within the limit; false (task dropped) otherwise.
  bool TryGo(std::function<Error()> task);
  // Waits for every task, cancels the group's context and returns the first error (nil if none).
  Error Wait();
  // Done when a task fails, Wait returns, or the parent is done.
  const base::Context& Context() const;

 private:
  struct Impl;
  void Start(std::function<Error()> task);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
struct TickerState;
}

class Ticker {
 public:
  // A period <= 0 leaves the ticker stopped.
  explicit Ticker(Duration period);
  Ticker(const base::Context& ctx, Duration period);
  ~Ticker();
  Ticker(Ticker&&) noexcept;
  Ticker& operator=(Ticker&&) noexcept;

  const Channel<TimePoint>& C() const { return c_; }
  void Stop();
  // Stops, then ticks every `period` from now on; no-op once the ticker's context is done.
  void Reset(Duration period);

 private:
  void Release();
  std::shared_ptr<detail::TickerState> s_;
  Channel<TimePoint> c_;
};

Channel<TimePoint> After(const Context& ctx, Duration d);

}  // namespace base
