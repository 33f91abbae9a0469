#include "base/inline_fn.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace base {
namespace {

using inlineFnUnderTest = InlineFn<int(std::string&, int), 32>;

// Both homes of a capture (in place and on the heap): arguments reach the callable by reference,
// the result comes back, a move leaves the source empty, and the captures go exactly once.
TEST(InlineFnTest, ArgumentsResultsMovesAndLifetimeInPlaceAndOnTheHeap) {
  auto alive = std::make_shared<int>(0);
  std::array<char, 2 * inlineFnUnderTest::kInline> big{};
  big[0] = '!';
  inlineFnUnderTest small = [keep = alive](std::string& s, int n) {
    s += "s";
    return n + 1;
  };
  inlineFnUnderTest large = [keep = alive, big](std::string& s, int n) {
    s += big[0];
    return n + 2;
  };
  EXPECT_EQ(alive.use_count(), 3);
  for (inlineFnUnderTest* fn : {&small, &large}) {
    inlineFnUnderTest moved = std::move(*fn);
    EXPECT_FALSE(*fn);
    ASSERT_TRUE(moved);
    std::string out;
    EXPECT_EQ(moved(out, 40) - 40, fn == &small ? 1 : 2);
    EXPECT_EQ(out, fn == &small ? "s" : "!");
  }
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(inlineFnUnderTest(nullptr));
}

}  // namespace
}  // namespace base
