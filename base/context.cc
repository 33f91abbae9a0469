#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/timer.h"

namespace base {

namespace detail {

struct ContextState {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  Error err;
  Error cause;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 0;
  std::function<bool()> stop_parent;  // unregisters us from the parent
  Timer timer;

  // A child dropped without being cancelled must not stay registered with its parent: the
  // parent's callback would pin the parent forever and pile up with every such child.
  ~ContextState() {
    if (stop_parent) stop_parent();
    timer.Stop();
  }

  // Marks done with err/cause once; runs the callbacks outside the lock.
  void Cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::function<void()>> to_run;
    std::function<bool()> stop;
    Timer t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c ? c : e;
      to_run.swap(callbacks);
      stop.swap(stop_parent);
      t = timer;
    }
    cv.notify_all();
    t.Stop();
    if (stop) stop();
    for (auto& [id, fn] : to_run) fn();
  }
};

}  // namespace detail

using detail::ContextState;

Context::Context() = default;

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  if (!s_) {
    // Never done: block forever, as a receive from Go's nil Done channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return static_cast<bool>(s_->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Timer::Due(d)); }

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, t, [&] { return static_cast<bool>(s_->err); });
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  if (!s_) return [] { return false; };
  std::unique_lock lock(s_->mu);
  if (s_->err) {
    lock.unlock();
    fn();
    return [] { return false; };
  }
  uint64_t id = ++s_->next_callback;
  s_->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<ContextState> weak = s_;
  return [weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    // Destroyed after unlocking: its captures may hold contexts whose teardown locks this one.
    std::function<void()> doomed;
    std::lock_guard state_lock(s->mu);
    auto it = s->callbacks.find(id);
    if (it == s->callbacks.end()) return false;
    doomed = std::move(it->second);
    s->callbacks.erase(it);
    return true;
  };
}

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  s->deadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  // The parent holds only a weak reference, so a forgotten child does not stay alive through it.
  auto stop = parent.AfterFunc([weak, parent] {
    if (auto c = weak.lock()) c->Cancel(parent.Err(), parent.Cause());
  });
  std::lock_guard lock(s->mu);
  if (!s->err) s->stop_parent = std::move(stop);
  return s;
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent, std::nullopt);
  return {Context(s), [s](Error cause) { s->Cancel(Canceled, cause); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent, deadline);
  Context ctx(s);
  CancelFunc cancel = [s] { s->Cancel(Canceled, Error()); };
  if (s->deadline && *s->deadline < deadline) return {ctx, cancel};  // the parent's comes first
  if (deadline <= Context::Clock::now()) {
    s->Cancel(DeadlineExceeded, Error());
    return {ctx, cancel};
  }
  std::weak_ptr<ContextState> weak = s;
  Timer t = Timer::At(deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceeded, Error());
  });
  bool done;
  {
    std::lock_guard lock(s->mu);
    s->timer = t;
    done = static_cast<bool>(s->err);
  }
  if (done) t.Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Timer::Due(timeout));
}

Error SleepContext(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace base
