/*
 * Checks ranges, errors and membership, not how evenly the values are spread. The draws can't be
 * seeded, so the expectations hold for whatever values come out.
 */
#include "toolshed/utils/crypto/random/random.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::utils::crypto::random {
namespace {

TEST(Integer, StaysWithinBothEndsAndReachesThem) {
  struct Case {
    int64_t min, max;
  };
  // The last range ends at the largest int64_t, where a step past the end would overflow.
  for (Case c : {Case{0, 0}, Case{-3, 3}, Case{5, 6}, Case{std::numeric_limits<int64_t>::max() - 2, std::numeric_limits<int64_t>::max()}}) {
    std::set<int64_t> seen;
    for (int i = 0; i < 500; ++i) {
      base::Result<int64_t> v = Integer(c.min, c.max);
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      ASSERT_GE(*v, c.min);
      ASSERT_LE(*v, c.max);
      seen.insert(*v);
    }
    // 500 draws miss one of at most 7 values with negligible probability.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.max - c.min + 1)) << c.min << ".." << c.max;
  }
}

TEST(Integer, FullRangeAndInvertedRange) {
  // The count of values wraps to 0 here; Integer then returns the raw draw and skips the
  // remainder, which would divide by zero.
  EXPECT_TRUE(Integer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()).has_value());
  EXPECT_FALSE(Integer(2, 1).has_value());
}

TEST(Choice, EmptyOneAndMany) {
  base::Result<int> empty = Choice(std::vector<int>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrChoiceIsEmpty));
  EXPECT_EQ(empty.error().Message(), "can't choose from an empty slice");

  EXPECT_EQ(Choice(std::vector<std::string>{"only"}).value(), "only");

  const std::string letters = "abc";
  // A string works as the list, with char as its element type.
  for (int i = 0; i < 50; ++i) EXPECT_NE(letters.find(Choice(letters).value()), std::string::npos);
}

TEST(Selection, DrawsNElementsFromTheList) {
  const std::string alphabet = "xyz";
  EXPECT_TRUE(Selection(alphabet, 0).value().empty());

  std::vector<char> salt = Selection(alphabet, 64).value();
  ASSERT_EQ(salt.size(), 64u);
  for (char c : salt) EXPECT_NE(alphabet.find(c), std::string::npos);

  // The error from the first Choice is passed on as it is, so it still matches.
  EXPECT_TRUE(base::Is(Selection(std::vector<int>{}, 2).error(), ErrChoiceIsEmpty));
  // Refused before the size is reserved, where -1 would convert to a huge unsigned number.
  EXPECT_FALSE(Selection(alphabet, -1).has_value());
}

}  // namespace
}  // namespace toolshed::utils::crypto::random
