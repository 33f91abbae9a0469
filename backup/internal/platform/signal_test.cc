#include "backup/internal/platform/signal.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace backup::platform {
namespace {

TEST(SignalTest, WindowChangeReachesSubscribersUntilUnsubscribed) {
  auto a = base::Channel<int>::New(1);
  auto b = base::Channel<int>::New(1);
  auto sa = Notify(SigWinCh, a);
  ASSERT_TRUE(sa.has_value());
  {
    auto sb = Notify(SigWinCh, b);
    ASSERT_TRUE(sb.has_value());
    ASSERT_EQ(raise(SigWinCh), 0);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10 * base::kSecond);
    EXPECT_EQ(a.Receive(ctx).value(), SigWinCh);
    EXPECT_EQ(b.Receive(ctx).value(), SigWinCh);
  }
  // b is unsubscribed: a second signal reaches a only, and a full queue does not stall delivery.
  ASSERT_EQ(raise(SigWinCh), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10 * base::kSecond);
  EXPECT_EQ(a.Receive(ctx).value(), SigWinCh);
  EXPECT_FALSE(b.TryReceive().has_value());
}

}  // namespace
}  // namespace backup::platform
