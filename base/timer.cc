#include "base/timer.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/deadline.h"

namespace base {

namespace {

// Ids: the queue in the low bits, then the slot, then the slot's generation in the high 32 bits
// (never 0, so no id is 0). A stale handle could stop a later timer of its slot only after 2^32
// reuses of that slot.
constexpr int kQueueBits = 3;
constexpr std::size_t kQueues = std::size_t{1} << kQueueBits;
constexpr int kSlotBits = 32 - kQueueBits;
constexpr uint32_t kNoPos = UINT32_MAX;

// One queue: a binary heap of due times over slots that are reused, so arming and stopping
// allocate only while the queue grows.
class TimerQueue {
 public:
  TimerQueue(uint32_t index) : index_(index) { std::thread([this] { Run(); }).detach(); }

  uint64_t Add(Timer::Clock::time_point when, TimerFn fn) {
    std::lock_guard lock(mu_);
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    if (++s.gen == 0) s.gen = 1;
    s.fn = std::move(fn);
    heap_.push_back(Due{when, ++seq_, slot});
    s.pos = static_cast<uint32_t>(heap_.size() - 1);
    const uint32_t at = up(s.pos);
    if (at == 0) cv_.notify_one();
    return (uint64_t{s.gen} << 32) | (uint64_t{slot} << kQueueBits) | index_;
  }

  bool Remove(uint64_t id) {
    const uint32_t slot = static_cast<uint32_t>(id >> kQueueBits) & ((uint32_t{1} << kSlotBits) - 1);
    const uint32_t gen = static_cast<uint32_t>(id >> 32);
    // Destroyed after unlocking: its captures may stop or start timers in their destructors.
    TimerFn doomed;
    std::lock_guard lock(mu_);
    if (slot >= slots_.size()) return false;
    Slot& s = slots_[slot];
    if (s.gen != gen || s.pos == kNoPos) return false;
    doomed = std::move(s.fn);
    erase(s.pos);
    return true;
  }

 private:
  struct Slot {
    uint32_t gen = 0;
    uint32_t pos = kNoPos;  // its place in heap_; kNoPos when free, run or stopped
    TimerFn fn;
  };
  struct Due {
    Timer::Clock::time_point when;
    uint64_t seq;  // order of arming, for equal times
    uint32_t slot;
  };
  static bool before(const Due& a, const Due& b) { return a.when < b.when || (a.when == b.when && a.seq < b.seq); }

  void place(uint32_t pos, const Due& d) {
    heap_[pos] = d;
    slots_[d.slot].pos = pos;
  }
  uint32_t up(uint32_t pos) {
    const Due d = heap_[pos];
    while (pos > 0) {
      const uint32_t parent = (pos - 1) / 2;
      if (!before(d, heap_[parent])) break;
      place(pos, heap_[parent]);
      pos = parent;
    }
    place(pos, d);
    return pos;
  }
  void down(uint32_t pos) {
    const Due d = heap_[pos];
    const auto n = static_cast<uint32_t>(heap_.size());
    for (;;) {
      uint32_t child = 2 * pos + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], d)) break;
      place(pos, heap_[child]);
      pos = child;
    }
    place(pos, d);
  }
  // Takes the entry at pos out of the heap and frees its slot (its function already moved out).
  void erase(uint32_t pos) {
    const uint32_t slot = heap_[pos].slot;
    const Due last = heap_.back();
    heap_.pop_back();
    if (pos < heap_.size()) {
      place(pos, last);
      down(up(pos));
    }
    slots_[slot].pos = kNoPos;
    free_.push_back(slot);
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: wait_until reads the time again after waking, when Remove may have moved the heap.
      const Timer::Clock::time_point when = heap_.front().when;
      if (Timer::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      TimerFn fn = std::move(slots_[heap_.front().slot].fn);
      erase(0);
      lock.unlock();
      fn();
      fn.reset();  // its captures go outside the lock too
      lock.lock();
    }
  }

  const uint32_t index_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::vector<Due> heap_;
  uint64_t seq_ = 0;
};

class TimerQueues {
 public:
  static TimerQueues& Get() {
    // Leaked on purpose: timers may be stopped from static destructors of other objects.
    static TimerQueues* q = new TimerQueues();
    return *q;
  }

  // The calling thread's queue, picked round-robin at its first timer.
  TimerQueue& Mine() {
    thread_local const std::size_t mine = next_.fetch_add(1, std::memory_order_relaxed) % kQueues;
    return *queues_[mine];
  }
  TimerQueue& Of(uint64_t id) { return *queues_[id & (kQueues - 1)]; }

 private:
  // Every thread starts at once, so the process's thread count does not grow with later callers.
  TimerQueues() {
    for (uint32_t i = 0; i < kQueues; ++i) queues_[i] = new TimerQueue(i);
  }

  std::array<TimerQueue*, kQueues> queues_{};
  std::atomic<std::size_t> next_{0};
};

}  // namespace

Timer::Clock::time_point Timer::Due(Duration d) { return DueAfter(Clock::now(), d); }

Timer Timer::AfterFunc(Duration d, TimerFn fn) { return At(Due(d), std::move(fn)); }

Timer Timer::At(Clock::time_point when, TimerFn fn) { return Timer(TimerQueues::Get().Mine().Add(when, std::move(fn))); }

bool Timer::Stop() const { return id_ != 0 && TimerQueues::Get().Of(id_).Remove(id_); }

}  // namespace base
