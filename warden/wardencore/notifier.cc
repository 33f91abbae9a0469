/*
 * Runs a registered callback on one background thread, merging change bits that arrive while it is
 * busy and trying a failed run again after kCallbackRetryInterval. Notify adds bits under the
 * mutex and wakes Loop, which takes them, calls the callback unlocked and keeps the bits if it
 * fails. The thread shares ownership of the state, so the state outlives a Notifier destroyed from
 * inside its own callback.
 */
#include "warden/wardencore/notifier.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace warden::wardencore {

struct Notifier::State {
  Clock clock;
  std::mutex mu;  // guards everything below
  std::condition_variable wake;
  Callback callback;
  bool pending = false;     // a notification waits
  uint64_t pending_changes = 0;
  uint64_t failed_changes = 0;  // bits of the last failed run, kept for its retry
  bool retry_armed = false;     // a retry timer runs
  bool retry_due = false;       // it has fired
  uint64_t retry_generation = 0;  // tells a forgotten timer from the current one
  bool stop = false;
};

Notifier::Notifier(Clock clock) : s_(std::make_shared<State>()) {
  s_->clock = SystemClock(std::move(clock));
  task_ = std::thread([s = s_] { Loop(s); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->wake.notify_all();
  // True when the callback destroys the Notifier; a thread cannot join itself.
  if (task_.get_id() == std::this_thread::get_id())
    task_.detach();  // the state is shared with the task, which ends on its own
  else
    task_.join();
}

base::Error Notifier::Register(Callback cb, uint64_t changes) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->callback) return ErrCallbackAlreadyRegistered;
    s_->callback = std::move(cb);
  }
  // Called after the lock is released, since Notify takes the same mutex.
  Notify(changes);
  return {};
}

void Notifier::Notify(uint64_t changes) {
  {
    std::lock_guard lock(s_->mu);
    s_->pending = true;
    s_->pending_changes |= changes;
  }
  s_->wake.notify_all();
}

void Notifier::Loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stop || s.pending || s.retry_due; });
    if (s.stop) return;
    // Bits of a failed run ride along: 1 failed and 4 newly notified give one call with 5.
    uint64_t changes = s.failed_changes;
    if (s.pending) {
      changes |= std::exchange(s.pending_changes, 0);
      s.pending = false;
    } else {
      s.retry_due = s.retry_armed = false;
    }
    Callback cb = s.callback;

    lock.unlock();
    base::Error err = cb ? cb(changes) : base::Error();
    lock.lock();

    if (!err) {
      s.failed_changes = 0;
      s.retry_due = s.retry_armed = false;
      // A timer still under way now holds an old generation and returns without waking the loop.
      ++s.retry_generation;
      continue;
    }
    s.failed_changes = changes;
    if (s.retry_armed) continue;
    s.retry_armed = true;
    const uint64_t generation = ++s.retry_generation;
    lock.unlock();
    s.clock.after_func(kCallbackRetryInterval, [weak = std::weak_ptr<State>(state), generation] {
      std::shared_ptr<State> st = weak.lock();
      if (!st) return;
      {
        std::lock_guard l(st->mu);
        if (!st->retry_armed || st->retry_generation != generation) return;
        st->retry_due = true;
      }
      st->wake.notify_all();
    });
    lock.lock();
  }
}

}  // namespace warden::wardencore
