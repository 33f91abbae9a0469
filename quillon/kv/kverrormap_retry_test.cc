/*
 * Checks kvErrorMapRetry::CalculateRetryDelay against a table of retry records, counts and
 * expected delays. One loop runs the rows, which cover the three strategies, count 0, the ceiling,
 * unknown strategy names and products too large for a duration.
 */
#include "quillon/kv/kverrormap_retry.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillon {
namespace {

using std::chrono::milliseconds;

TEST(KvErrorMapRetryTest, CalculateRetryDelay) {
  constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();
  struct Case {
    kvErrorMapRetry retry;
    uint32_t count;
    base::Duration want;
  };
  // A retry record is written as Strategy, Interval, After, Ceil, MaxDuration. Row three has
  // interval 3, count 2 and ceiling 10: 3 x 3 = 9 stays below 10, so 9 ms. The last row gives -1
  // because kMaxCount, 4294967295, is odd.
  const Case cases[] = {
      {{"exponential", 2, 7, 0, 0}, 3, milliseconds(8)},
      {{"exponential", 2, 7, 5, 0}, 3, milliseconds(5)},
      {{"exponential", 3, 7, 10, 0}, 2, milliseconds(9)},
      {{"exponential", 2, 7, 0, 0}, 0, milliseconds(7)},
      {{"exponential", 2, 7, 5, 0}, 0, milliseconds(5)},
      {{"exponential", 2, 7, 0, 0}, 1, milliseconds(2)},
      {{"constant", 20, 7, 0, 0}, 4, milliseconds(20)},
      {{"linear", 20, 7, 50, 0}, 2, milliseconds(40)},
      {{"linear", 20, 7, 50, 0}, 3, milliseconds(50)},
      // The strategy is compared exactly.
      {{"Exponential", 2, 7, 0, 0}, 3, base::Duration::zero()},
      {{"", 2, 7, 0, 0}, 3, base::Duration::zero()},
      // Past the duration range the product holds at the largest duration instead of wrapping.
      {{"exponential", 10, 0, 0, 0}, 30, base::Duration::max()},
      {{"exponential", 2, 0, 0, 0}, kMaxCount, base::Duration::max()},
      {{"exponential", 1000, 0, 60000, 0}, kMaxCount, milliseconds(60000)},
      {{"exponential", -2, 0, 0, 0}, 100, base::Duration::max()},
      {{"linear", 1'000'000'000'000, 0, 0, 0}, 1'000'000, base::Duration::max()},
      // A product that cannot grow is answered without stepping through four billion counts.
      {{"exponential", 1, 0, 0, 0}, kMaxCount, milliseconds(1)},
      {{"exponential", -1, 0, 0, 0}, kMaxCount, -milliseconds(1)},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(testing::Message() << c.retry.Strategy << " interval " << c.retry.Interval << " ceil "
                                    << c.retry.Ceil << " count " << c.count);
    EXPECT_EQ(c.retry.CalculateRetryDelay(c.count), c.want);
  }
}

}  // namespace
}  // namespace quillon
