#include "quillon/timer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillon {
namespace {

TEST(TimerPoolTest, AFiredUnreadTimerComesBackArmedAnew) {
  std::shared_ptr<poolTimer> t = AcquireTimer(0 * base::kMillisecond);
  while (t->C().Len() == 0) std::this_thread::yield();  // fired, and nobody read it
  poolTimer* const raw = t.get();
  ReleaseTimer(std::move(t), false);

  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<poolTimer> again = AcquireTimer(50 * base::kMillisecond);
  EXPECT_EQ(again.get(), raw) << "reused from the pool";
  EXPECT_EQ(again->C().Len(), 0u) << "no stale expiry";
  auto fired = again->C().Receive(base::Context::Background());
  ASSERT_TRUE(fired && fired->has_value());
  EXPECT_GE(**fired - start, std::chrono::milliseconds(50));
  ReleaseTimer(std::move(again), true);
}

// Releases racing the expiry: whichever wins, the next user finds nothing pending.
TEST(TimerPoolTest, ReleaseDuringTheExpiryLeavesNothingPending) {
  for (int i = 0; i < 200; ++i) {
    std::shared_ptr<poolTimer> t = AcquireTimer((i % 20) * base::kMicrosecond);
    ReleaseTimer(std::move(t), false);
    std::shared_ptr<poolTimer> next = AcquireTimer(base::kHour);
    ASSERT_EQ(next->C().Len(), 0u) << "round " << i;
    ReleaseTimer(std::move(next), false);
  }
}

}  // namespace
}  // namespace quillon
