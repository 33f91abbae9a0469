#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().IsNil());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, OnlyTheBackgroundAndItsCopiesAreBackground) {
  Context zero;
  Context copy = zero;
  EXPECT_TRUE(zero.IsBackground());
  EXPECT_TRUE(copy.IsBackground());
  auto [derived, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(derived.IsBackground());
  cancel();
  EXPECT_FALSE(derived.IsBackground());
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(grandchild.Err(), Canceled);
  EXPECT_TRUE(parent.Err().IsNil());
  EXPECT_TRUE(sibling.Err().IsNil());

  cancel_parent();
  EXPECT_EQ(sibling.Err(), Canceled);
  EXPECT_EQ(parent.Err().Message(), "context canceled");
  cancel_grandchild();
  cancel_sibling();
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancelCause(Context());
  Error why = Error::New("shutting down");
  cancel(why);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Err(), Canceled);
  EXPECT_EQ(child.Cause(), why);
  cancel_child();
}

TEST(ContextTest, Causes) {
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  Error why = Error::New("disk full");
  cancel(why);
  cancel(Error::New("later"));  // the first cause stays
  EXPECT_EQ(ctx.Err(), Canceled);
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(child.Cause(), why);

  auto [plain, cancel_plain] = WithCancel(Context());
  cancel_plain();
  EXPECT_EQ(plain.Cause(), Canceled);
  cancel_child();
}

TEST(ContextTest, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context(), 2ms);
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();  // cancelling afterwards does not change the outcome
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);

  auto [past, cancel_past] = WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_EQ(past.Err(), DeadlineExceeded);
  cancel_past();

  auto [huge, cancel_huge] = WithTimeout(Context(), Duration::max());  // must not overflow
  EXPECT_TRUE(huge.Err().IsNil());
  cancel_huge();
}

TEST(ContextTest, ChildDeadlineIsCappedByParent) {
  auto now = Context::Clock::now();
  auto [parent, cancel_parent] = WithDeadline(Context(), now + 1h);
  auto [later, cancel_later] = WithDeadline(parent, now + 2h);
  auto [sooner, cancel_sooner] = WithDeadline(parent, now + 1min);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_EQ(sooner.Deadline(), now + 1min);

  // The parent's deadline ends the child, with the parent's error.
  auto [short_parent, cancel_short] = WithTimeout(Context(), 2ms);
  auto [child, cancel_child] = WithTimeout(short_parent, 1h);
  child.Wait();
  EXPECT_EQ(child.Err(), DeadlineExceeded);
  cancel_parent();
  cancel_later();
  cancel_sooner();
  cancel_short();
  cancel_child();
}

TEST(ContextTest, AfterFunc) {
  auto [ctx, cancel] = WithCancel(Context());
  int ran = 0, stopped_ran = 0;
  auto stop = ctx.AfterFunc([&] { ++ran; });
  auto stop_early = ctx.AfterFunc([&] { ++stopped_ran; });
  EXPECT_TRUE(stop_early());   // unregistered before cancellation
  EXPECT_FALSE(stop_early());  // only once
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  EXPECT_FALSE(stop());  // it already ran

  // On a done context the function runs at once, on this thread.
  std::thread::id where;
  auto stop_late = ctx.AfterFunc([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_FALSE(stop_late());

  EXPECT_FALSE(Context().AfterFunc([] {})());  // background: never runs, nothing to stop
}

// Unregistering a callback destroys it; when it holds the last reference to a child, the child's
// teardown unregisters from the same parent, which must not deadlock.
TEST(ContextTest, StopReleasesCallbackOutsideTheLock) {
  auto [parent, cancel] = WithCancel(Context());
  std::function<bool()> stop;
  {
    auto [child, cancel_child] = WithCancel(parent);
    stop = parent.AfterFunc([child] { (void)child; });
  }
  EXPECT_TRUE(stop());
  cancel();
}

// Children that are dropped without cancel must not keep their parent alive (the leak checker of
// the ASan build sees it) nor stay registered with it.
TEST(ContextTest, ForgottenChildrenDoNotPinParent) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 100; ++i) {
    auto child = WithTimeout(parent, 1h);
    (void)child;
  }
  (void)cancel;
}

TEST(ContextTest, SleepContext) {
  EXPECT_TRUE(SleepContext(Context(), 1ms).IsNil());
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(SleepContext(ctx, 1h), Canceled);
}

TEST(ContextTest, ConcurrentCancelWaitAndDerive) {
  for (int round = 0; round < 10; ++round) {
    auto [root, cancel_root] = WithCancel(Context());
    std::atomic<int> callbacks{0};
    constexpr std::size_t kThreads = 8;
    std::vector<Context> children(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Derive, register and wait while others cancel: every child must end up done, and every
        // callback must run exactly once.
        auto [child, cancel_child] = WithCancel(root);
        children[i] = child;
        child.AfterFunc([&] { callbacks.fetch_add(1); });
        if (i % 2 == 0) cancel_root();
        child.Wait();
        cancel_child();
      });
    }
    for (auto& t : threads) t.join();
    for (const Context& c : children) EXPECT_EQ(c.Err(), Canceled);
    EXPECT_EQ(callbacks.load(), kThreads);
  }
}

// A timer callback's captures are destroyed without the timer lock, so they may stop timers.
TEST(TimerTest, CapturesMayStopTimersWhenDestroyed) {
  struct StopOnDestroy {
    Timer t;
    ~StopOnDestroy() { t.Stop(); }
  };
  auto make = [] {
    auto p = std::make_shared<StopOnDestroy>();
    p->t = Timer::AfterFunc(1h, [] {});
    return p;
  };

  Timer stopped = Timer::AfterFunc(1h, [keep = make()] {});
  EXPECT_TRUE(stopped.Stop());

  auto [done, finish] = WithCancel(Context());
  Timer fired = Timer::AfterFunc(0ms, [keep = make(), finish] { finish(); });
  done.Wait();
  EXPECT_FALSE(fired.Stop());
  // The timer thread is still alive and serving.
  auto [later, cancel_later] = WithTimeout(Context(), 1ms);
  later.Wait();
  cancel_later();
}

}  // namespace
}  // namespace base
