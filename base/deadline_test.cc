/*
 * Checks that deadline and timeout sums stop at the ends of their range instead of wrapping. One
 * templated table drives DueAfter with both the steady and the system clock, and direct calls
 * cover AddSaturating.
 */
#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

template <class Clock>
void checkSaturation() {
  using P = typename Clock::time_point;
  const P now = Clock::now();
  struct testCase {
    const char* name;
    P from;
    Duration d;
    P want;
  };
  // Only sums that leave the int64 range are clamped: P(-5s) plus Duration::max() has operands of
  // opposite sign, so it gives exactly max - 5s, while P(-1s) plus Duration::min() drops below the
  // range and is held at P::min().
  const testCase cases[] = {
      {"no limit of the caller's own", now, Duration::max(), P::max()},
      {"an hour", now, 1h, now + 1h},
      {"zero", now, Duration::zero(), now},
      {"negative: already passed", now, -1s, now - 1s},
      {"the most negative, before the epoch", P(-1s), Duration::min(), P::min()},
      {"from the maximum", P::max(), 1ns, P::max()},
      {"back from the maximum", P::max(), -1ns, P::max() - 1ns},
      {"before the epoch, no limit", P(-5s), Duration::max(), P(Duration::max() - 5s)},
      {"from the minimum", P::min(), -1ns, P::min()},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DueAfter(c.from, c.d), c.want);
  }
}

TEST(DueAfterTest, SaturatesInsteadOfOverflowing) {
  checkSaturation<std::chrono::steady_clock>();
  checkSaturation<std::chrono::system_clock>();
}

TEST(AddSaturatingTest, HoldsAtTheEnds) {
  EXPECT_EQ(AddSaturating(Duration::max(), 1s), Duration::max());
  EXPECT_EQ(AddSaturating(5s, Duration::max()), Duration::max());
  EXPECT_EQ(AddSaturating(Duration::min(), -1ns), Duration::min());
  EXPECT_EQ(AddSaturating(2s, -3s), -1s);
}

}  // namespace
}  // namespace base
