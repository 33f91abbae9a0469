#include "base/sync.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace base {

namespace {

// Threads of a group, joined rather than detached, so nothing runs on after its owner is gone.
// Finished ones are joined on the next Start, so a long-lived group does not pile them up.
class ThreadSet {
 public:
  ~ThreadSet() { JoinAll(); }

  void Start(std::function<void()> fn) {
    Reap();
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard finished_lock(mu_);
      finished_.push_back(id);
    }));
  }

  // Also joins threads started while it runs (tasks may start tasks).
  void JoinAll() {
    for (;;) {
      std::map<uint64_t, std::thread> all;
      {
        std::lock_guard lock(mu_);
        all.swap(running_);
        finished_.clear();
      }
      if (all.empty()) return;
      for (auto& [id, t] : all) t.join();
    }
  }

 private:
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (uint64_t id : finished_) {
        auto it = running_.find(id);
        if (it == running_.end()) continue;  // JoinAll has it
        done.push_back(std::move(it->second));
        running_.erase(it);
      }
      finished_.clear();
    }
    for (std::thread& t : done) t.join();
  }

  std::mutex mu_;  // guards the fields below
  std::map<uint64_t, std::thread> running_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 0;
};

}  // namespace

// --- WaitGroup

struct WaitGroup::Impl {
  std::mutex mu;  // guards count
  std::condition_variable cv;
  int64_t count = 0;
  ThreadSet threads;  // last: joined before the counter goes
};

WaitGroup::WaitGroup() : impl_(std::make_unique<Impl>()) {}
WaitGroup::~WaitGroup() = default;

void WaitGroup::Add(int delta) {
  std::lock_guard lock(impl_->mu);
  impl_->count += delta;
  if (impl_->count < 0) {
    std::fputs("base: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (impl_->count == 0) impl_->cv.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->count == 0; });
}

void WaitGroup::Go(std::function<void()> fn) {
  Add(1);
  impl_->threads.Start([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // the task's captures go before Wait returns
    Done();
  });
}

// --- TaskGroup

struct TaskGroup::Impl {
  base::Context ctx;
  CancelCauseFunc cancel;
  std::mutex mu;  // guards the fields below
  std::condition_variable slot_freed;
  Error first_err;
  int limit = -1;
  int active = 0;
  WaitGroup tasks;  // last: joined before the rest goes
};

TaskGroup::TaskGroup(const base::Context& parent) : impl_(std::make_unique<Impl>()) {
  std::tie(impl_->ctx, impl_->cancel) = WithCancelCause(parent);
}

TaskGroup::~TaskGroup() { impl_->cancel(Error()); }

void TaskGroup::SetLimit(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->limit = n;
  impl_->slot_freed.notify_all();
}

void TaskGroup::Go(std::function<Error()> task) {
  Impl* g = impl_.get();
  {
    std::unique_lock lock(g->mu);
    g->slot_freed.wait(lock, [&] { return g->limit < 0 || g->active < g->limit; });
    ++g->active;
  }
  Start(std::move(task));
}

bool TaskGroup::TryGo(std::function<Error()> task) {
  Impl* g = impl_.get();
  {
    std::lock_guard lock(g->mu);
    if (g->limit >= 0 && g->active >= g->limit) return false;
    ++g->active;
  }
  Start(std::move(task));
  return true;
}

// The slot is already taken.
void TaskGroup::Start(std::function<Error()> task) {
  Impl* g = impl_.get();
  g->tasks.Go([g, task = std::move(task)] {
    Error err = task();
    bool first = false;
    {
      std::lock_guard lock(g->mu);
      if (err && !g->first_err) {
        g->first_err = err;
        first = true;
      }
      --g->active;
      g->slot_freed.notify_all();
    }
    if (first) g->cancel(err);
  });
}

void TaskGroup::Go(std::function<Result<void>()> task) {
  Go(std::function<Error()>([task = std::move(task)]() -> Error {
    Result<void> r = task();
    return r ? Error() : r.error();
  }));
}

Error TaskGroup::Wait() {
  impl_->tasks.Wait();
  Error err;
  {
    std::lock_guard lock(impl_->mu);
    err = impl_->first_err;
  }
  impl_->cancel(err);
  return err;
}

const base::Context& TaskGroup::Context() const { return impl_->ctx; }

// --- Ticker

namespace detail {

struct TickerState {
  std::mutex mu;  // guards the fields below
  Channel<TimePoint> ch = Channel<TimePoint>::New(1);
  Duration period{};
  TimePoint next{};
  Timer timer;
  uint64_t generation = 0;  // bumped by Stop and Reset, so a timer already firing does nothing
  bool ctx_done = false;
  std::function<bool()> stop_ctx;
};

}  // namespace detail

using detail::TickerState;

namespace {

void Schedule(const std::shared_ptr<TickerState>& s);

void Fire(const std::weak_ptr<TickerState>& weak, uint64_t generation) {
  auto s = weak.lock();
  if (!s) return;
  std::lock_guard lock(s->mu);
  if (s->generation != generation) return;
  TimePoint now = Timer::Clock::now();
  (void)s->ch.TrySend(now);  // full: the receiver has not taken the last tick; drop this one
  // Ticks the timer thread came too late for are skipped, staying on the original beat.
  s->next += s->period;
  if (s->next <= now) s->next += ((now - s->next) / s->period + 1) * s->period;
  Schedule(s);
}

// With s->mu held.
void Schedule(const std::shared_ptr<TickerState>& s) {
  std::weak_ptr<TickerState> weak = s;
  uint64_t generation = s->generation;
  s->timer = Timer::At(s->next, [weak, generation] { Fire(weak, generation); });
}

// With s->mu held.
void Halt(TickerState& s) {
  ++s.generation;
  s.timer.Stop();
  for (;;) {
    auto r = s.ch.TryReceive();
    if (!r || !*r) break;
  }
}

// With s->mu held.
void Start(const std::shared_ptr<TickerState>& s, Duration period) {
  Halt(*s);
  s->period = period;
  if (period <= Duration::zero() || s->ctx_done) return;
  s->next = Timer::Due(period);
  Schedule(s);
}

}  // namespace

Ticker::Ticker(Duration period) : s_(std::make_shared<TickerState>()), c_(s_->ch) {
  std::lock_guard lock(s_->mu);
  Start(s_, period);
}

Ticker::Ticker(const base::Context& ctx, Duration period) : Ticker(period) {
  std::weak_ptr<TickerState> weak = s_;
  // Registered without the lock: it runs at once when ctx is already done.
  auto stop = ctx.AfterFunc([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->ctx_done = true;
      Halt(*s);
    }
  });
  std::lock_guard lock(s_->mu);
  s_->stop_ctx = std::move(stop);
}

Ticker::~Ticker() { Release(); }

Ticker::Ticker(Ticker&& o) noexcept : s_(std::move(o.s_)), c_(std::move(o.c_)) {}

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    c_ = std::move(o.c_);
  }
  return *this;
}

void Ticker::Release() {
  if (!s_) return;
  std::function<bool()> stop_ctx;
  {
    std::lock_guard lock(s_->mu);
    Halt(*s_);
    stop_ctx = std::move(s_->stop_ctx);
  }
  if (stop_ctx) stop_ctx();  // a long-lived context must not keep our callback
  s_.reset();
}

void Ticker::Stop() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  Halt(*s_);
}

void Ticker::Reset(Duration period) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  Start(s_, period);
}

// --- After

Channel<TimePoint> After(const Context& ctx, Duration d) {
  auto ch = Channel<TimePoint>::New(1);
  if (ctx.IsDone()) return ch;
  struct State {
    std::mutex mu;  // guards the fields below
    bool fired = false;
    std::function<bool()> stop_ctx;
  };
  auto st = std::make_shared<State>();
  Timer t = Timer::AfterFunc(d, [ch, st] {
    (void)ch.TrySend(Timer::Clock::now());
    std::function<bool()> stop;
    {
      std::lock_guard lock(st->mu);
      st->fired = true;
      stop = std::move(st->stop_ctx);
    }
    if (stop) stop();  // a long-lived context must not keep our callback
  });
  auto stop = ctx.AfterFunc([t] { t.Stop(); });
  bool fired;
  {
    std::lock_guard lock(st->mu);
    fired = st->fired;
    if (!fired) st->stop_ctx = std::move(stop);
  }
  if (fired) stop();
  return ch;
}

}  // namespace base
