#include "base/sync.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

const Error ErrBoom = Error::New("boom");

// The first value ch receives within d, if one comes (the deadline is the only other outcome).
std::optional<TimePoint> FirstWithin(const Channel<TimePoint>& ch, Duration d) {
  auto [ctx, cancel] = WithTimeout(Context(), d);
  Result<std::optional<TimePoint>> got = ch.Receive(ctx);
  cancel();
  if (got) return *got;
  EXPECT_EQ(got.error(), DeadlineExceeded);
  return std::nullopt;
}

// True when nothing arrives on ch within d.
bool StaysQuiet(const Channel<TimePoint>& ch, Duration d) { return !FirstWithin(ch, d); }

TEST(WaitGroupTest, WaitSeesEveryTasksWrites) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::vector<int> squares(16);
  for (std::size_t i = 0; i < 16; ++i) {
    wg.Go([&, i] {
      if (i % 4 == 0) wg.Go([&, i] { squares[i + 1] = static_cast<int>((i + 1) * (i + 1)); });  // tasks may start tasks
      if (i % 4 != 1) squares[i] = static_cast<int>(i * i);
    });
  }
  int manual = 0;
  wg.Add(2);
  std::thread t([&] {
    manual = 1;  // written before Done, read after Wait
    wg.Done();
    wg.Done();
  });
  wg.Wait();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(squares[i], static_cast<int>(i * i));
  EXPECT_EQ(manual, 1);
  t.join();
}

TEST(TaskGroupTest, FirstErrorCancelsTheRest) {
  TaskGroup g;
  for (int i = 0; i < 3; ++i) {
    g.Go([&]() -> Error {
      g.Context().Wait();  // only the failing task ends the group
      return Wrap("stopped", g.Context().Err());
    });
  }
  g.Go([]() -> Error { return Wrap("task 4", ErrBoom); });
  Error err = g.Wait();
  EXPECT_TRUE(Is(err, ErrBoom));
  EXPECT_EQ(err.Message(), "task 4: boom");
  EXPECT_EQ(g.Context().Err(), Canceled);
  EXPECT_EQ(g.Context().Cause(), err);
}

TEST(TaskGroupTest, SuccessAndParentCancellation) {
  TaskGroup ok;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ok.Go([&]() -> Result<void> {
      ++ran;
      return Ok();
    });
  EXPECT_TRUE(ok.Wait().IsNil());
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(ok.Context().Err(), Canceled);  // Wait ends the group's context

  auto [parent, cancel] = WithCancel(Context());
  TaskGroup g(parent);
  g.Go([&]() -> Error {
    g.Context().Wait();
    return g.Context().Err();
  });
  cancel();
  EXPECT_EQ(g.Wait(), Canceled);
}

TEST(TaskGroupTest, LimitBoundsConcurrency) {
  TaskGroup g;
  g.SetLimit(2);
  auto release = Channel<int>::New();
  std::atomic<int> active{0}, most{0};
  auto task = [&]() -> Error {
    int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    (void)release.Receive(Context());
    --active;
    return {};
  };
  g.Go(task);
  g.Go(task);
  EXPECT_FALSE(g.TryGo(task));  // both slots are taken
  ASSERT_TRUE(release.Send(Context(), 1).IsNil());
  g.Go(task);  // waits for the slot the released task frees
  release.Close();
  EXPECT_TRUE(g.Wait().IsNil());
  EXPECT_LE(most.load(), 2);
}

TEST(TaskGroupTest, DestroyingWithoutWaitCancelsAndJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup g;
    g.Go([&]() -> Error {
      g.Context().Wait();
      finished = true;
      return {};
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(TickerTest, SlowReceiverGetsNoBacklog) {
  Ticker t(1ms);
  EXPECT_EQ(t.C().Cap(), 1u);
  while (t.C().Len() == 0) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(SleepContext(Context(), 10ms).IsNil());  // beats that find the slot taken
  TimePoint woke = Timer::Clock::now();
  TimePoint stale = **t.C().Receive(Context());
  TimePoint next = **t.C().Receive(Context());
  EXPECT_LT(stale, woke);
  EXPECT_GE(next, woke);  // the missed beats were dropped, not queued
}

TEST(TickerTest, StopAndReset) {
  Ticker t(1ms);
  ASSERT_TRUE(t.C().Receive(Context()).has_value());
  t.Stop();
  EXPECT_EQ(t.C().TryReceive().error(), ErrWouldBlock);  // an unread tick is discarded
  EXPECT_TRUE(StaysQuiet(t.C(), 10ms));

  TimePoint reset = Timer::Clock::now();
  t.Reset(1ms);
  EXPECT_GE(**t.C().Receive(Context()), reset);

  Ticker off(Duration::zero());
  EXPECT_TRUE(StaysQuiet(off.C(), 5ms));
}

TEST(TickerTest, StopsForGoodWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context());
  Ticker t(ctx, 1ms);
  ASSERT_TRUE(t.C().Receive(Context()).has_value());
  cancel();
  t.Reset(1ms);
  EXPECT_TRUE(StaysQuiet(t.C(), 10ms));

  Ticker late(ctx, 1ms);  // made on a context that is already done
  EXPECT_TRUE(StaysQuiet(late.C(), 5ms));
}

TEST(AfterTest, FiresOnceUnlessCancelled) {
  TimePoint start = Timer::Clock::now();
  auto ch = After(Context(), 2ms);
  EXPECT_GE(**ch.Receive(Context()), start + 2ms);
  EXPECT_EQ(ch.TryReceive().error(), ErrWouldBlock);

  auto [ctx, cancel] = WithCancel(Context());
  auto stopped = After(ctx, 3ms);
  cancel();
  const TimePoint cancelled = Timer::Clock::now();
  // Nothing after the cancel. A time from before it only says that a loaded machine let the 3 ms
  // pass before cancel() ran, when the timer may fire.
  if (std::optional<TimePoint> late = FirstWithin(stopped, 15ms)) {
    EXPECT_LT(*late, cancelled);
  }
  EXPECT_TRUE(StaysQuiet(After(ctx, 0ms), 5ms));  // already done
}

}  // namespace
}  // namespace base
