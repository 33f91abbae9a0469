#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base {

namespace {

class TimerQueue {
 public:
  static TimerQueue& Get() {
    // Leaked on purpose: timers may be stopped from static destructors of other objects.
    static TimerQueue* q = new TimerQueue();
    return *q;
  }

  uint64_t Add(Timer::Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    auto it = due_.emplace(when, Entry{id, std::move(fn)});
    by_id_.emplace(id, it);
    if (it == due_.begin()) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    // Destroyed after unlocking: its captures may stop or start timers in their destructors.
    std::function<void()> doomed;
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    doomed = std::move(it->second->second.fn);
    due_.erase(it->second);
    by_id_.erase(it);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using DueMap = std::multimap<Timer::Clock::time_point, Entry>;

  TimerQueue() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Timer::Clock::now() < first->first) {
        // A copy: wait_until reads the time again after waking, when Remove may have freed the entry.
        Timer::Clock::time_point when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      by_id_.erase(first->second.id);
      due_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // its captures go outside the lock too
      lock.lock();
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  DueMap due_;
  std::unordered_map<uint64_t, DueMap::iterator> by_id_;
  uint64_t next_id_ = 0;
};

}  // namespace

Timer::Clock::time_point Timer::Due(Duration d) {
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

Timer Timer::AfterFunc(Duration d, std::function<void()> fn) { return At(Due(d), std::move(fn)); }

Timer Timer::At(Clock::time_point when, std::function<void()> fn) {
  return Timer(TimerQueue::Get().Add(when, std::move(fn)));
}

bool Timer::Stop() const { return id_ != 0 && TimerQueue::Get().Remove(id_); }

}  // namespace base
