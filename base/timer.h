// One-shot timers on shared timer threads, as Go's time.AfterFunc.
//
// The process's timers live in a few queues, each with its own lock and thread that sleeps until
// its earliest due time; a thread arms its timers on one queue (picked once per thread), so
// threads that arm and stop many timers (a deadline per request) do not all contend on one lock.
// Timers armed by one thread run in due order, those due at the same time in the order armed;
// functions of timers armed by different threads may run at the same time. A timer's function
// runs on its queue's thread, so it must be short and must not block (post work elsewhere if it
// is long). Contexts use this for their deadlines.
//
// Arming a timer allocates nothing once its queue has grown to the timers it holds, when the
// function's captures fit in TimerFn's inline room (a few pointers and a string); larger ones
// go to the heap.
//
// Thread safety: Timer handles may be copied and stopped from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/duration.h"

namespace base {

// A move-only void() callable that keeps small captures in place.
class TimerFn {
 public:
  static constexpr std::size_t kInline = 80;

  TimerFn() = default;
  template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, TimerFn>>>
  TimerFn(F&& f) {  // NOLINT: implicit, as std::function's
    if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &inlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &heapOps<D>;
    }
  }
  TimerFn(TimerFn&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  TimerFn& operator=(TimerFn&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  TimerFn(const TimerFn&) = delete;
  TimerFn& operator=(const TimerFn&) = delete;
  ~TimerFn() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }
  void reset() {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*call)(void*);
    void (*move)(void* from, void* to);  // leaves from destroyed
    void (*destroy)(void*);
  };
  template <class D>
  static constexpr Ops inlineOps{
      [](void* p) { (*static_cast<D*>(p))(); },
      [](void* from, void* to) {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* p) { static_cast<D*>(p)->~D(); },
  };
  template <class D>
  static constexpr Ops heapOps{
      [](void* p) { (**static_cast<D**>(p))(); },
      [](void* from, void* to) { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* p) { delete *static_cast<D**>(p); },
  };

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer() = default;  // an inert timer: Stop() returns false

  // Runs fn once, after d (at once for d <= 0, still on a timer thread).
  static Timer AfterFunc(Duration d, TimerFn fn);
  static Timer At(Clock::time_point when, TimerFn fn);

  // Prevents the function from running. True if this call stopped it; false if it had already run,
  // was running, or was stopped before.
  bool Stop() const;

  // The time d from now, held at the clock's maximum instead of overflowing for huge d.
  static Clock::time_point Due(Duration d);

 private:
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;  // the queue, the slot and the slot's generation; 0 for none
};

}  // namespace base
