#include "base/executor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Functions beyond the bound wait their turn: with every worker held, the others stay queued,
// and each runs once the workers are let go.
TEST(ExecutorTest, RunsAtMostTheBoundAtOnceAndEveryFunctionOnce) {
  std::mutex mu;
  std::condition_variable changed;
  int active = 0;
  int maxActive = 0;
  bool open = false;
  std::vector<int> ran(50, 0);
  {
    Executor ex(3);
    for (std::size_t i = 0; i < ran.size(); ++i) {
      ex.Go([&, i] {
        std::unique_lock lock(mu);
        ++active;
        maxActive = std::max(maxActive, active);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        ++ran[i];
        --active;
      });
    }
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return active == 3; });
      EXPECT_EQ(ex.Workers(), 3);
      open = true;
      changed.notify_all();
    }
    ex.Wait();
    EXPECT_LE(ex.Workers(), 3);
  }
  EXPECT_EQ(maxActive, 3);
  EXPECT_EQ(ran, std::vector<int>(50, 1));
}

// Workers that end as soon as they are idle are started again for the next function, also when
// the function is queued from a function of the executor.
TEST(ExecutorTest, WorkersEndWhenIdleAndComeBackForNewWork) {
  Executor ex(2, Duration(0));
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    ex.Go([&] {
      if (ran.fetch_add(1) % 2 == 0) ex.Go([&] { ran.fetch_add(1); });
    });
    ex.Wait();
  }
  EXPECT_EQ(ran.load(), 400);
}

TEST(ExecutorTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Executor ex(1);
    for (int i = 0; i < 20; ++i) ex.Go([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace base
