#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Holds this thread's timer queue on its own thread until Release, so that the timers armed
// meanwhile are all queued before any runs. Every time below is in the past: nothing waits on
// the clock, only on the timers themselves.
class timerQueueHold {
 public:
  timerQueueHold() {
    Timer::At(Timer::Clock::time_point::min(), [this] {
      entered_.set_value();
      released_.get_future().wait();
    });
    entered_.get_future().wait();
  }
  void Release() { released_.set_value(); }

 private:
  std::promise<void> entered_, released_;
};

// Counts the runs of each of n timers and the order they ran in; Wait returns once `expected`
// have run.
struct timerRuns {
  explicit timerRuns(std::size_t n) : runs(n) {}
  TimerFn Fn(std::size_t i) {
    return [this, i] {
      std::lock_guard l(mu);
      ++runs[i];
      order.push_back(i);
      cv.notify_all();
    };
  }
  void Wait(std::size_t expected) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return order.size() >= expected; });
  }
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<int> runs;
  std::vector<std::size_t> order;
};

TEST(TimerQueueTest, RunsInDueOrderThenInTheOrderArmed) {
  const auto base = Timer::Clock::now() - 1h;
  // Due offsets in minutes, shuffled, with ties; the expected order sorts by due time, then index.
  const std::vector<int> due = {5, 3, 9, 3, 0, 7, 5, 1, 8, 3, 2, 6, 0, 4};
  timerRuns got(due.size());
  timerQueueHold hold;
  for (std::size_t i = 0; i < due.size(); ++i) Timer::At(base + std::chrono::minutes(due[i]), got.Fn(i));
  hold.Release();
  got.Wait(due.size());

  std::vector<std::size_t> want(due.size());
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = i;
  std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) { return due[a] < due[b]; });
  std::lock_guard l(got.mu);
  EXPECT_EQ(got.order, want);
}

TEST(TimerQueueTest, StoppedTimersNeverRunAndTheRestRunOnce) {
  constexpr std::size_t kTimers = 200;
  const auto base = Timer::Clock::now() - 1h;
  timerRuns got(kTimers);
  std::vector<Timer> timers;
  timerQueueHold hold;
  // Due times that are not in arming order, so stops take entries out of the heap's middle.
  for (std::size_t i = 0; i < kTimers; ++i) timers.push_back(Timer::At(base + std::chrono::seconds((i * 37) % 101), got.Fn(i)));
  for (std::size_t i = 0; i < kTimers; i += 3) {
    EXPECT_TRUE(timers[i].Stop()) << i;
    EXPECT_FALSE(timers[i].Stop()) << i;  // once only
  }
  hold.Release();
  const std::size_t stopped = (kTimers + 2) / 3;
  got.Wait(kTimers - stopped);

  std::vector<std::size_t> order;
  {
    std::lock_guard l(got.mu);
    for (std::size_t i = 0; i < kTimers; ++i) EXPECT_EQ(got.runs[i], i % 3 == 0 ? 0 : 1) << i;
    order = got.order;
  }
  for (std::size_t k = 1; k < order.size(); ++k) {
    EXPECT_LE((order[k - 1] * 37) % 101, (order[k] * 37) % 101) << "out of due order at " << k;
  }
  for (std::size_t i = 1; i < kTimers; i += 3) EXPECT_FALSE(timers[i].Stop()) << "ran already: " << i;
}

// A handle of a timer that ran must not stop the later timer that reuses its place.
TEST(TimerQueueTest, AStaleHandleStopsNothing) {
  timerRuns got(1);
  Timer ran = Timer::At(Timer::Clock::time_point::min(), got.Fn(0));
  got.Wait(1);
  std::vector<Timer> later;
  for (int i = 0; i < 8; ++i) later.push_back(Timer::AfterFunc(1h, [] {}));
  EXPECT_FALSE(ran.Stop());
  for (const Timer& t : later) EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(Timer().Stop());
}

// Captures too large for the inline room and move-only ones: run once, and freed when the timer
// runs or is stopped.
TEST(TimerQueueTest, LargeAndMoveOnlyCapturesAreRunAndFreed) {
  auto alive = std::make_shared<int>(0);
  std::array<char, 4 * TimerFn::kInline> big{};
  big[0] = 'x';
  timerRuns got(2);
  Timer::AfterFunc(0ms, [keep = alive, big, inner = got.Fn(0)]() mutable {
    if (big[0] == 'x') inner();
  });
  Timer::AfterFunc(0ms, [keep = alive, owned = std::make_unique<int>(7), inner = got.Fn(1)]() mutable {
    if (*owned == 7) inner();
  });
  Timer stopped = Timer::AfterFunc(1h, [keep = alive, big] {});
  EXPECT_TRUE(stopped.Stop());
  got.Wait(2);
  {
    std::lock_guard l(got.mu);
    EXPECT_EQ(got.runs, (std::vector<int>{1, 1}));
  }
  // The captures go after the function returns; wait for that through a timer armed after them.
  std::promise<void> after;
  Timer::AfterFunc(0ms, [&after] { after.set_value(); });
  after.get_future().wait();
  EXPECT_EQ(alive.use_count(), 1);
}

// Many threads arming and stopping at once, on several queues: each timer runs or is stopped,
// exactly once.
TEST(TimerQueueTest, ConcurrentArmingAndStopping) {
  constexpr int kThreads = 12;
  constexpr int kEach = 2000;
  std::atomic<int> ran{0}, stoppedOk{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Timer> mine;
      for (int i = 0; i < kEach; ++i) {
        // Half due at once, half an hour away; some stopped at once, the far ones all at the end.
        const Duration d = i % 2 == 0 ? Duration(0) : Duration(30min);
        mine.push_back(Timer::AfterFunc(d, [&] {
          ran.fetch_add(1);
          done.fetch_add(1);
          done.notify_all();
        }));
        if (i % 4 == 3 || (t % 2 == 0 && i % 4 == 2)) {
          if (mine.back().Stop()) {
            stoppedOk.fetch_add(1);
            done.fetch_add(1);
            done.notify_all();
          }
        }
      }
      for (int i = 1; i < kEach; i += 2) {
        if (mine[static_cast<std::size_t>(i)].Stop()) {
          stoppedOk.fetch_add(1);
          done.fetch_add(1);
          done.notify_all();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int seen = done.load(); seen < kThreads * kEach; seen = done.load()) done.wait(seen);
  EXPECT_EQ(ran.load() + stoppedOk.load(), kThreads * kEach);
  // The half-hour timers were all stopped; the immediate ones ran unless a stop came first.
  EXPECT_LE(ran.load(), kThreads * kEach / 2);
}

}  // namespace
}  // namespace base
