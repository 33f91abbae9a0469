#include "toolshed/sync/sync.h"

#include <gtest/gtest.h>

namespace toolshed::sync {
namespace {

TEST(InitBarrier, HoldsExactlyOneToken) {
  base::Channel<InitToken> barrier = NewInitBarrier();
  EXPECT_EQ(barrier.Cap(), 1u);
  EXPECT_EQ(barrier.Len(), 1u);
  ASSERT_TRUE(barrier.TryReceive().has_value());
  // Taken: the next taker waits until the token is put back.
  base::Result<std::optional<InitToken>> second = barrier.TryReceive();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), base::ErrWouldBlock));
  EXPECT_FALSE(barrier.TrySend(InitToken{}));
  EXPECT_TRUE(barrier.TryReceive().has_value());
}

}  // namespace
}  // namespace toolshed::sync
