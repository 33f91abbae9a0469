/*
 * Tests the string, path, LEB128 and concurrency helpers: tables of inputs for the pure functions,
 * and single-threaded and multi-threaded runs for AtomicBool and ConcurrentSlice. The threaded
 * tests assert totals that hold for every interleaving, so they do not depend on scheduling.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "backup/internal/utils/leb128.h"
#include "backup/internal/utils/path.h"
#include "backup/internal/utils/strings.h"
#include "backup/internal/utils/sync.h"
#include "base/json.h"
#include "toolshed/fs/util/util.h"

namespace backup::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(EscapeAwareSplit, Parts) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  // In the second case the dot follows a backslash and does not split; unescaping then replaces
  // the second backslash and the dot, and the first backslash stays.
  const Case cases[] = {
      {"a.b\\.c.d", {"a", "b.c", "d"}},
      // An escape after an escape still escapes, and only esc+sep pairs are reversed.
      {"a\\\\.b", {"a\\.b"}},
      {"a\\b.c", {"a\\b", "c"}},
      {"", {""}},
      {"a.", {"a", ""}},
      {".", {"", ""}},
      {"bücket.scöpe", {"bücket", "scöpe"}},
  };
  for (const Case& c : cases) EXPECT_THAT(EscapeAwareSplit(c.text, U'.', U'\\'), ElementsAreArray(c.parts)) << c.text;
  // Separators and escapes are code points, not bytes.
  EXPECT_THAT(EscapeAwareSplit("a→b¬→c→", U'→', U'¬'), ElementsAre("a", "b→c", ""));
}

TEST(ConvertToAbsolutePath, JoinsAndCleans) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string dir = cwd;
  // For a working directory "/work/a" this is "/work"; for "/work" it is empty, and "../x" must
  // give "/x".
  const std::string parent = dir.substr(0, dir.rfind('/'));
  struct Case {
    std::string path;
    std::string want;
  };
  // The first case shows that an absolute path is not cleaned: its doubled slash and ".." survive.
  const Case cases[] = {
      {"/already//absolute/../kept", "/already//absolute/../kept"},
      {"", dir},
      {"archive/lock.lk", dir + "/archive/lock.lk"},
      {"./a//b/./c/", dir + "/a/b/c"},
      {"../x", (parent.empty() ? "" : parent) + "/x"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ConvertToAbsolutePath(c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(LEB128Uint64, Decodes) {
  // Each byte carries seven bits, lowest group first, and its high bit says that more follow: 0x2C
  // + (0x02 << 7) = 44 + 256 = 300. The third byte is not part of the number and comes back as the
  // rest.
  const std::vector<uint8_t> bytes = {0xAC, 0x02, 0x01};
  base::Result<LEB128Number> n = LEB128Uint64(bytes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value, 300u);
  EXPECT_THAT(n->rest, ElementsAre(0x01));

  // Empty input reads as zero with nothing left over, not as an error.
  n = LEB128Uint64({});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value, 0u);
  EXPECT_TRUE(n->rest.empty());

  // The largest value, and bits past the 64th dropped from an over-long number.
  const std::vector<uint8_t> max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // The tenth byte supplies bit 63 from its lowest bit, which is 0 in 0xFE; its other bits and the
  // eleventh byte lie past the 64th, so the value is 1. Both bytes are still consumed.
  const std::vector<uint8_t> long_one = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFE, 0x7F};
  EXPECT_EQ(LEB128Uint64(max)->value, UINT64_MAX);
  n = LEB128Uint64(long_one);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value, 1u);
  EXPECT_TRUE(n->rest.empty());

  // The high bit promises another byte that is not there, which is an error, unlike empty input.
  const std::vector<uint8_t> cut = {0x80};
  n = LEB128Uint64(cut);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), toolshed::fs::util::ErrEOF));
}

TEST(AtomicBool, OperationsAndJson) {
  AtomicBool b;
  EXPECT_EQ(base::Marshal(b).value(), "false");
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_FALSE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.Swap(false));
  EXPECT_FALSE(b.Load());
  b.Store(true);
  EXPECT_EQ(base::Marshal(b).value(), "true");
}

// Eight threads race to turn the flag from false to true; the exchange succeeds for exactly one,
// whichever comes first.
TEST(AtomicBool, OnceOnlySwitch) {
  AtomicBool printed;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (printed.CompareAndSwap(false, true)) ++winners;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST(ConcurrentSlice, Operations) {
  ConcurrentSlice<> s;
  EXPECT_TRUE(s.Copy().empty());
  s.Append("a");
  s.Append("b");
  s.Append("c");
  // Removing "b" moves "c" down to index 1.
  s.Remove(1);
  EXPECT_EQ(s.Get(1), "c");
  EXPECT_THAT(s.Copy(), ElementsAre("a", "c"));
  EXPECT_THAT(s.Drain(), ElementsAre("a", "c"));
  EXPECT_TRUE(s.Copy().empty());
}

// An item leaves the list just through Drain, which takes and empties under one lock. So each of
// the 4 * 200 = 800 items is counted once, either in a drain or in the final copy.
TEST(ConcurrentSlice, ConcurrentAppendsAndDrains) {
  ConcurrentSlice<> s;
  std::atomic<size_t> drained{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        s.Append(std::to_string(t * 1000 + i));
        if (i % 50 == 0) drained += s.Drain().size();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(drained + s.Copy().size(), 800u);
}

TEST(ConcurrentSliceDeathTest, IndexOutOfRangeStops) {
  // The threadsafe style runs the test binary anew for each death check instead of continuing in a
  // forked copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConcurrentSlice<> s;
  s.Append("a");
  // With one item, index 1 is the first one out of range.
  EXPECT_DEATH(s.Get(1), "LessThan assertion failed: 1 >= 1\nMessage: index out of range");
  EXPECT_DEATH(s.Remove(3), "LessThan assertion failed: 3 >= 1");
}

}  // namespace
}  // namespace backup::utils
