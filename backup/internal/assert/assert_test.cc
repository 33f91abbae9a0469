/*
 * Runs the assertion helpers both ways: a check that holds must return to the test, and one that
 * fails must end the process with a text the test can match. EXPECT_DEATH runs its statement in a
 * child process and matches the child's stderr, so one test can go through many failures. Its
 * patterns are regular expressions, hence the escaped brackets and braces around printed values.
 * The small record types feed the deep comparison and the printing of nested values.
 */
#include "backup/internal/assert/assert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/fields.h"

namespace backup::assert {
namespace {

struct Entry {
  uint64_t seqno = 0;
  uint64_t uuid = 0;
  // The order here is also the printed order: Entry{1, 2} appears as {1 2} in the failure texts
  // below.
  static constexpr auto kFields = std::make_tuple(base::F("Seqno", &Entry::seqno), base::F("UUID", &Entry::uuid));
};

// Deep equality follows pointers: a record without operator== is compared through its fields.
struct Holder {
  std::shared_ptr<Entry> entry;
  static constexpr auto kFields = std::make_tuple(base::F("Entry", &Holder::entry));
};

class AssertDeathTest : public ::testing::Test {
 protected:
  // In this style the child re-executes the test binary and runs the test from its start up to the
  // death statement, rather than going on from a bare fork. It is set for each test because
  // GoogleTest restores its flags after every one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AssertDeathTest, PassingChecksReturn) {
  const std::map<int, std::string> m{{1, "a"}};
  True(true);
  True(true, "unused {}", 1);
  False(false, "unused");
  // The two sides may differ in type: here a string meets a literal, further down a uint64_t meets
  // an int.
  Equal(std::string("waiting"), "waiting");
  Equal(std::vector<Entry>{{1, 2}, {3, 4}}, std::vector<Entry>{{1, 2}, {3, 4}});
  Equal(Holder{std::make_shared<Entry>(Entry{1, 2})}, Holder{std::make_shared<Entry>(Entry{1, 2})});
  Equal(std::shared_ptr<Entry>(), nullptr);
  NotEqual(uint64_t{5}, 0);
  NotEqual(std::make_shared<Entry>(Entry{1, 2}), nullptr);
  GreaterThan(int64_t{1}, 0);
  GreaterThan(base::Duration(std::chrono::seconds(1)), base::Duration::zero(), "interval must be greater than 0");
  LessThan(uint64_t{1}, 2);
  MapContains(m, 1);
  MapNotContains(m, 2);
}

TEST_F(AssertDeathTest, FailureTextsAndMessages) {
  EXPECT_DEATH(True(false), "True assertion failed");
  EXPECT_DEATH(False(true, "merging {} with {}", "a", 2), "False assertion failed\nMessage: merging a with 2");
  EXPECT_DEATH(True(false, "no parts for table {}", 7), "True assertion failed\nMessage: no parts for table 7");
  // An empty message still adds its part; one value is printed, never read as a format.
  EXPECT_DEATH(True(false, ""), "True assertion failed\nMessage: \n");
  EXPECT_DEATH(True(false, "100% {}"), "True assertion failed\nMessage: 100% \\{\\}");
  EXPECT_DEATH(True(false, std::vector<int>{1, 2}), "Message: \\[1 2\\]");
  // Equal operands are the boundary case: the comparison is strict, so 0 against 0 fails, and the
  // text shows the relation that held instead.
  EXPECT_DEATH(GreaterThan(0, 0), "GreaterThan assertion failed: 0 <= 0");
  EXPECT_DEATH(LessThan(uint64_t{5}, 5), "LessThan assertion failed: 5 >= 5");
  const base::Duration zero = base::Duration::zero();
  EXPECT_DEATH(GreaterThan(zero, zero, "continuous backup interval must be greater than 0"),
               "GreaterThan assertion failed: 0s <= 0s\nMessage: continuous backup interval must be greater than 0");
  EXPECT_DEATH(Equal(std::string("gap-fill"), "waiting"), "Equal assertion failed: gap-fill != waiting");
  EXPECT_DEATH(NotEqual(int64_t{3}, 3, "no parts for table {}", 9),
               "NotEqual assertion failed: 3 == 3\nMessage: no parts for table 9");
}

TEST_F(AssertDeathTest, DeepEquality) {
  // The same entries in another order are another failover table.
  EXPECT_DEATH(Equal(std::vector<Entry>{{1, 2}, {3, 4}}, std::vector<Entry>{{3, 4}, {1, 2}}),
               "Equal assertion failed: \\[\\{1 2\\} \\{3 4\\}\\] != \\[\\{3 4\\} \\{1 2\\}\\]");
  // The left list is a prefix of the right one, so comparing only the shared elements would
  // wrongly pass.
  EXPECT_DEATH(Equal(std::vector<Entry>{{1, 2}}, std::vector<Entry>{{1, 2}, {3, 4}}), "Equal assertion failed");
  // Two distinct pointers to equal records are deeply equal.
  EXPECT_DEATH(NotEqual(std::make_shared<Entry>(Entry{1, 2}), std::make_shared<Entry>(Entry{1, 2})),
               "NotEqual assertion failed: \\{1 2\\} == \\{1 2\\}");
  EXPECT_DEATH(Equal(std::make_shared<Entry>(Entry{1, 2}), nullptr), "Equal assertion failed: \\{1 2\\} != <nil>");
  EXPECT_DEATH(NotEqual(std::map<int, int>{{1, 2}}, std::map<int, int>{{1, 2}}),
               "NotEqual assertion failed: map\\[1:2\\] == map\\[1:2\\]");
}

TEST_F(AssertDeathTest, MapChecks) {
  // Key 7 is given first, but std::map iterates in key order, so the texts below show 3 before 7.
  const std::map<uint16_t, std::string> vbuckets{{7, "active"}, {3, "replica"}};
  EXPECT_DEATH(MapContains(vbuckets, 9),
               "MapContains assertion failed: map\\[3:replica 7:active\\] does not contain key 9");
  EXPECT_DEATH(MapNotContains(vbuckets, 7, "vBucket {} is already watched", 7),
               "MapNotContains assertion failed: map\\[3:replica 7:active\\] does contain key 7\nMessage: vBucket 7 is "
               "already watched");
}

TEST_F(AssertDeathTest, ReportNamesTheCallSite) {
  // Must stay directly above the assertion: the + 1 counts on the failing call being on the very
  // next line.
  const int line = __LINE__ + 1;
  EXPECT_DEATH(Equal(1, 2), "ERRO: Equal assertion failed: 1 != 2.* at assert_test.cc:" + std::to_string(line));
}

}  // namespace
}  // namespace backup::assert
