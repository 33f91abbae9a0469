#include "quillon/timer_pool.h"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace quillon
