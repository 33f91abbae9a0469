/*
 * Drives real pools through sizing, a full drain, a failing function and a cancelled parent
 * context. Latches hold functions back where a test needs a certain order, and the functions
 * report through atomics captured by reference. Those atomics are read after Stop, which waits for
 * the workers, so by then no function can still change them.
 */
#include "toolshed/sync/hofp/hofp.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/slog_capture.h"

#include "toolshed/utils/system/system.h"

namespace toolshed::sync::hofp {
namespace {

TEST(Pool, SizeAndQueueCapacity) {
  struct Case {
    int size, multiplier;
    int want_size;
    std::size_t want_capacity;
  };
  const int cpus = utils::system::NumCPU();
  // A multiplier below 2 counts as 1: 2 workers with -1 give capacity 2, while 4 workers with 3
  // give 12.
  const std::vector<Case> cases = {
      {0, 0, cpus, static_cast<std::size_t>(cpus)},
      {4, 1, 4, 4},
      {4, 3, 4, 12},
      {2, -1, 2, 2},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Pool> pool = NewPool({.size = c.size, .buffer_multiplier = c.multiplier});
    EXPECT_EQ(pool->size(), c.want_size) << c.size << "x" << c.multiplier;
    EXPECT_EQ(pool->capacity(), c.want_capacity) << c.size << "x" << c.multiplier;
    EXPECT_FALSE(pool->Stop());
  }
}

TEST(Pool, StopRunsEveryQueuedFunction) {
  std::unique_ptr<Pool> pool = NewPool({.size = 3});
  std::atomic<int> done{0};
  // Far more than the three queue slots (3 * 1), so the loop depends on workers taking functions
  // while it queues.
  constexpr int kFunctions = 200;
  for (int i = 0; i < kFunctions; ++i) {
    ASSERT_FALSE(pool->Queue([&](const base::Context&) {
      done.fetch_add(1);
      return base::Error();
    }));
  }
  EXPECT_FALSE(pool->Stop());
  EXPECT_EQ(done.load(), kFunctions);
  EXPECT_FALSE(pool->Stop());
  EXPECT_EQ(pool->Queue([](const base::Context&) { return base::Error(); }), ErrStopped);
}

TEST(Pool, FirstErrorStopsQueueingAndIsReturned) {
  const base::Error failure = base::Error::New("first failure");
  std::unique_ptr<Pool> pool = NewPool({.size = 1, .buffer_multiplier = 1});
  std::atomic<bool> others_ran{false};
  auto other = [&](const base::Context&) {
    others_ran.store(true);
    return base::Error();
  };

  // Not asserted: Queue reads the pool's error after sending, so a quick worker can make this call
  // return the failure already.
  base::Error queued = pool->Queue([&](const base::Context&) { return failure; });
  // With the only worker gone, the one-slot queue fills and the next Queue waits for the
  // cancellation: the error shows within two more calls.
  for (int i = 0; i < 2 && !queued; ++i) queued = pool->Queue(other);
  EXPECT_EQ(queued, failure);
  EXPECT_EQ(pool->Queue(other), failure);  // at once, without queuing

  EXPECT_EQ(pool->Stop(), failure);
  EXPECT_EQ(pool->Stop(), failure);
  // The only worker ends with the failing function, so whatever was queued behind it has no thread
  // to run it.
  EXPECT_FALSE(others_ran.load());
}

TEST(Pool, LaterErrorIsLoggedOnceAndRunningFunctionsSeeTheCancellation) {
  const base::Error first = base::Error::New("first failure");
  base::slog::Capture log;
  std::unique_ptr<Pool> pool = NewPool({.size = 2, .logger = log.logger()});
  // Shows that the waiting function is on a worker. Without it, the other could fail first and
  // cancel the pool while this one is still queued, and it would be dropped unrun.
  std::latch waiting(1);
  // The first failure waits until its Queue has returned, which would otherwise report it.
  std::latch queued(1);
  std::atomic<bool> saw_cancel{false};

  ASSERT_FALSE(pool->Queue([&](const base::Context& ctx) {
    waiting.count_down();
    ctx.Wait();
    saw_cancel.store(ctx.Err() == base::Canceled);
    return base::Error::New("second failure");
  }));
  ASSERT_FALSE(pool->Queue([&](const base::Context&) {
    waiting.wait();
    queued.wait();
    return first;
  }));
  queued.count_down();

  EXPECT_EQ(pool->Stop(), first);
  EXPECT_TRUE(saw_cancel.load());
  // Only the failure after the first is logged.
  EXPECT_EQ(log.Count("failed to execute function"), 1u) << log.Text();
  EXPECT_TRUE(log.Has("failed to execute function", {{"level", "ERROR"}, {"error", "second failure"}})) << log.Text();
}

// The pool reports no error then: the owner checks its own context.
TEST(Pool, CancelledParentUnblocksQueueAndDropsQueuedWork) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  std::unique_ptr<Pool> pool = NewPool({.context = parent, .size = 1, .buffer_multiplier = 1});
  // Opens once the worker has taken the first function, which leaves the one queue slot free for
  // the next.
  std::latch running(1);
  std::atomic<bool> saw_cancel{false};
  std::atomic<int> others_ran{0};
  auto other = [&](const base::Context&) {
    others_ran.fetch_add(1);
    return base::Error();
  };

  ASSERT_FALSE(pool->Queue([&](const base::Context& ctx) {
    running.count_down();
    ctx.Wait();
    saw_cancel.store(ctx.Err() == base::Canceled);
    return base::Error();
  }));
  running.wait();
  ASSERT_FALSE(pool->Queue(other));  // takes the one free slot
  // Starts as an error, so the nil checked below can only come from Queue.
  base::Error blocked_result = base::Error::New("not returned");
  std::thread blocked([&] { blocked_result = pool->Queue(other); });  // finds the queue full
  // May run before the thread reaches Queue; a done context wins there too, so the result is nil
  // either way.
  cancel();
  blocked.join();

  EXPECT_FALSE(blocked_result);
  EXPECT_FALSE(pool->Stop());
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_EQ(others_ran.load(), 0);
}

}  // namespace
}  // namespace toolshed::sync::hofp
