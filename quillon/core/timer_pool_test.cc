#include "quillon/core/timer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(TimerPoolTest, TimerFiresOnceAndAResetDropsAnUnreadExpiry) {
  std::shared_ptr<poolTimer> t = AcquireTimer(1ms);
  auto fired = t->C().Receive(base::Context::Background());
  ASSERT_TRUE(fired && fired->has_value());
  EXPECT_FALSE(t->Stop());  // it had fired

  // Due at once and then reset for a long wait, whether it fired meanwhile or is firing: no
  // expiry of the first setting is seen.
  for (int i = 0; i < 100; ++i) {
    t->Reset(0ms);
    t->Reset(1h);
    EXPECT_FALSE(t->C().TryReceive());
  }
  EXPECT_TRUE(t->Stop());

  std::shared_ptr<poolTimer> stopped = AcquireTimer(1h);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->C().TryReceive());
}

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
