/*
 * Checks Contains on a hit by a later substring, a miss, an empty list and empty substrings.
 */
#include "toolshed/strings/util/util.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::strings::util {
namespace {

TEST(Contains, AnyOfTheSubstrings) {
  const std::vector<std::string> subs = {"broken pipe", "connection reset"};
  EXPECT_TRUE(Contains("read: connection reset by peer", subs));
  EXPECT_FALSE(Contains("permission denied", subs));
  EXPECT_FALSE(Contains("anything", std::vector<std::string>{}));
  // find of an empty string gives 0, not npos, even in an empty text.
  EXPECT_TRUE(Contains("anything", std::vector<std::string_view>{"zzz", ""}));
  EXPECT_TRUE(Contains("", std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace toolshed::strings::util
