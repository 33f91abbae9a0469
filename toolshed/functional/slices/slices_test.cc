/*
 * Checks Filter and Difference on small literal lists, comparing whole results so that order and
 * duplicates count. Strings have a std::hash and take Difference through its set, while Bucket has
 * none and takes it through the element-by-element search.
 */
#include "toolshed/functional/slices/slices.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::functional::slices {
namespace {

using Strings = std::vector<std::string>;

// As the bucket watcher's records: equal only when every field is.
struct Bucket {
  std::string name;
  std::string uuid;
  bool operator==(const Bucket&) const = default;
};

TEST(Filter, NoPredicatesReturnsInput) {
  const Strings in = {"b", "a", "b"};
  EXPECT_EQ(Filter(in), in);
  EXPECT_TRUE(Filter(Strings{}).empty());
}

TEST(Filter, AllPredicatesMustHoldAndFirstFalseDecides) {
  std::vector<int> second_saw;
  auto even = [](const int& v) { return v % 2 == 0; };
  auto small = [&](const int& v) {
    second_saw.push_back(v);
    return v < 6;
  };
  EXPECT_EQ(Filter(std::vector<int>{1, 2, 3, 4, 5, 6, 8}, even, small), (std::vector<int>{2, 4}));
  // 1, 3 and 5 fail the first predicate and never reach the second, while 6 and 8 do and are
  // rejected there.
  EXPECT_EQ(second_saw, (std::vector<int>{2, 4, 6, 8}));
  EXPECT_TRUE(Filter(std::vector<int>{1, 3}, even).empty());
}

TEST(Difference, KeepsOrderAndDuplicatesOfTheFirstList) {
  struct Case {
    Strings a, b, want;
  };
  // One match in b removes every copy from a: the last case drops both "a"s.
  const std::vector<Case> cases = {
      {{"x", "y", "z"}, {"x", "y", "z"}, {}},
      {{"c", "a", "c", "b"}, {"b"}, {"c", "a", "c"}},
      {{"a", "b"}, {}, {"a", "b"}},
      {{}, {"a"}, {}},
      {{"a", "b", "a"}, {"a", "a"}, {"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Difference(c.a, c.b), c.want);
}

TEST(Difference, RecordsCompareFieldByField) {
  // The name alone is no match: invoices stays because u2 differs from u9.
  const std::vector<Bucket> watched = {{"orders", "u1"}, {"invoices", "u2"}, {"orders", "u3"}};
  const std::vector<Bucket> now = {{"orders", "u3"}, {"invoices", "u9"}};
  EXPECT_EQ(Difference(watched, now), (std::vector<Bucket>{{"orders", "u1"}, {"invoices", "u2"}}));
  EXPECT_TRUE(Difference(watched, watched).empty());
}

}  // namespace
}  // namespace toolshed::functional::slices
