/*
 * Checks asyncMutex and asyncWaitGroup: the order of grants, the thread that continuations run on,
 * stale unlocks and behaviour under contention. The tests rely on a free mutex or a zero count
 * calling back before the call returns, so plain local variables can be checked right after it.
 * Where other threads take part, they are joined before results are read.
 */
#include "quillon/transactions/asyncmutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/log_test_util.h"
#include "quillon/transactions/asyncwaitqueue.h"

namespace quillon {
namespace {

using UnlockFn = asyncMutex::UnlockFn;

// Records which continuation got the mutex and keeps its unlock function.
struct Holders {
  // Both vectors grow together in the continuation, so unlocks[i] releases the grant of order[i].
  std::vector<std::string> order;
  std::vector<UnlockFn> unlocks;
  Continuation<UnlockFn> take(std::string name) {
    // Captures this, so the Holders object must outlive the grants still queued.
    return [this, name](UnlockFn u) {
      order.push_back(name);
      unlocks.push_back(std::move(u));
    };
  }
};

TEST(AsyncMutexTest, HandsTheLockToWaitersInCallOrderAndIgnoresStaleUnlocks) {
  struct Step {
    const char* what;
    std::vector<std::string> granted;  // after the step
  };
  testutil::RecordingLogger log;
  asyncMutex m;
  Holders h;
  m.Lock(h.take("a"));
  EXPECT_EQ(h.order, (std::vector<std::string>{"a"})) << "a free mutex is granted at once";
  m.Lock(h.take("b"));
  m.Lock(h.take("c"));
  EXPECT_EQ(h.order.size(), 1u);

  // Grants are numbered as they are made, not as they are asked for: a holds code 1, and this
  // release gives b code 2.
  h.unlocks[0]();
  EXPECT_EQ(h.order, (std::vector<std::string>{"a", "b"}));
  h.unlocks[0]();  // a's unlock again while b holds the mutex
  EXPECT_EQ(h.order, (std::vector<std::string>{"a", "b"})) << "a stale unlock hands nothing on";
  EXPECT_EQ(log.Count("unexpected unlock code for asyncMutex unlock"), 1u);

  h.unlocks[1]();
  EXPECT_EQ(h.order, (std::vector<std::string>{"a", "b", "c"}));
  h.unlocks[2]();
  m.Lock(h.take("d"));
  EXPECT_EQ(h.order.back(), "d") << "free again after the last holder";
  // Carries code 2 while d holds code 4, so it is refused and only logged.
  h.unlocks[1]();  // b's code, long gone, while d holds it
  // Queuing e shows that the stale call did not free the mutex; otherwise e would be granted at
  // once.
  m.Lock(h.take("e"));
  EXPECT_EQ(h.order.back(), "d");
  EXPECT_EQ(log.Count("unexpected unlock code for asyncMutex unlock"), 2u);
  m.UnlockSync();
  EXPECT_EQ(h.order.back(), "e");
  h.unlocks.back()();
}

TEST(AsyncMutexTest, AWaiterRunsOnTheReleasingThread) {
  asyncMutex m;
  UnlockFn first;
  // Keeping the unlock function holds the mutex after the continuation has returned, so the next
  // Lock has to queue.
  m.Lock([&](UnlockFn u) { first = std::move(u); });
  std::thread::id ranOn;
  m.Lock([&](UnlockFn u) {
    ranOn = std::this_thread::get_id();
    u();
  });
  std::thread::id releaser;
  std::thread t([&] {
    releaser = std::this_thread::get_id();
    first();
  });
  t.join();
  EXPECT_EQ(ranOn, releaser);
}

// Waiters that each release as soon as they hold the mutex: one release runs them all, each after
// the one before has returned, not inside it.
TEST(AsyncMutexTest, WaitersThatReleaseAtOnceRunInALoopNotNested) {
  asyncMutex m;
  UnlockFn first;
  m.Lock([&](UnlockFn u) { first = std::move(u); });
  constexpr int kWaiters = 10000;
  int depth = 0, deepest = 0, ran = 0;
  for (int i = 0; i < kWaiters; ++i)
    m.Lock([&](UnlockFn u) {
      // The u() below only queues the next grant while the outer release is still running, so
      // depth falls back to 0 before the next waiter starts. Nested calls would drive deepest up
      // to 10000.
      deepest = std::max(deepest, ++depth);
      ++ran;
      u();
      --depth;
    });
  first();
  EXPECT_EQ(ran, kWaiters);
  EXPECT_EQ(deepest, 1);
  // If the mutex were still held, the continuation would only be queued and the flag would stay
  // false.
  bool free = false;
  m.Lock([&](UnlockFn u) {
    free = true;
    u();
  });
  EXPECT_TRUE(free) << "the last waiter's release left the mutex free";
}

TEST(AsyncMutexTest, TheSyncGuardReleasesWhenItsScopeThrows) {
  asyncMutex m;
  EXPECT_THROW(
      {
        asyncMutexSyncGuard g(m);
        throw std::runtime_error("thrown while held");
      },
      std::runtime_error);
  bool free = false;
  m.Lock([&](UnlockFn u) {
    free = true;
    u();
  });
  EXPECT_TRUE(free);
}

TEST(AsyncMutexTest, LockSyncWaitsForAnAsynchronousHolderReleasedElsewhere) {
  asyncMutex m;
  std::promise<UnlockFn> held;
  // The mutex is free, so the promise is filled before the releaser thread is made.
  m.Lock([&](UnlockFn u) { held.set_value(std::move(u)); });
  std::thread releaser([f = held.get_future()]() mutable { f.get()(); });
  m.LockSync();  // returns only once the releaser has let go
  releaser.join();
  // LockSync discards its unlock function, so the grant has to be released through UnlockSync.
  m.UnlockSync();
  bool free = false;
  m.Lock([&](UnlockFn u) {
    free = true;
    u();
  });
  EXPECT_TRUE(free);
}

// Many threads take the mutex both ways at once; the counter it guards is a plain int, so a
// grant given twice shows under ThreadSanitizer as well as in the total.
TEST(AsyncMutexTest, ExcludesUnderContentionFromManyThreads) {
  asyncMutex m;
  int guarded = 0;
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Even threads use the blocking calls and odd ones the continuation, so both kinds of
        // waiter meet in one queue.
        if (t % 2 == 0) {
          m.LockSync();
          ++guarded;
          m.UnlockSync();
        } else {
          std::promise<void> done;
          m.Lock([&](UnlockFn u) {
            ++guarded;
            u();
            done.set_value();
          });
          // The continuation may run on another thread and refers to done on this stack, so the
          // round must not end before it has signalled.
          done.get_future().wait();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 200 rounds make 1600 increments; a lost one would leave the total short.
  EXPECT_EQ(guarded, kThreads * kRounds);
}

TEST(AsyncWaitGroupTest, RunsWaitersOnceInOrderOnTheThreadThatReachesZero) {
  asyncWaitGroup wg;
  bool atOnce = false;
  wg.Wait([&] { atOnce = true; });
  EXPECT_TRUE(atOnce) << "a zero count calls back before Wait returns";

  wg.Add(2);
  EXPECT_FALSE(wg.IsEmpty());
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i)
    wg.Wait([&, i] {
      ran.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  // The count goes from 2 to 1, so nobody runs yet.
  wg.Done();
  EXPECT_TRUE(ran.empty());
  std::thread::id second;
  std::thread t([&] {
    second = std::this_thread::get_id();
    wg.Done();
  });
  t.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(threads, (std::vector<std::thread::id>(3, second)));
  EXPECT_TRUE(wg.IsEmpty());
  // Brings the count to zero a second time; the list was emptied the first time, so nothing runs
  // again.
  wg.Add(1);
  wg.Done();
  EXPECT_EQ(ran.size(), 3u) << "waiters run once";
}

TEST(AsyncWaitGroupTest, AWaiterRegisteredDuringConcurrentAddsRunsExactlyOnce) {
  asyncWaitGroup wg;
  constexpr int kThreads = 8, kOps = 500;
  wg.Add(1);  // held until every thread has started its operations
  std::atomic<int> calls{0};
  wg.Wait([&] { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kOps; ++i) {
        wg.Add(1);
        wg.Done();
      }
    });
  for (auto& th : threads) th.join();
  // Each thread adds before it takes away, so the count stays at least 1 through the initial Add
  // and no inner Done reaches zero.
  EXPECT_EQ(calls.load(), 0);
  wg.Done();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quillon
