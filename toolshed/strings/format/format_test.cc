/*
 * Table tests that compare the exact text of Bytes and Duration for each input; a failure prints
 * the raw count of the input that broke.
 */
#include "toolshed/strings/format/format.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::strings::format {
namespace {

TEST(Bytes, UnitSteps) {
  struct Case {
    uint64_t b;
    std::string want;
  };
  // 1048575 / 1024 is 1023.999, which two decimals round to 1024.00. The largest count becomes
  // 2^64 as a double, and 2^64 / 2^60 is 16.
  const std::vector<Case> cases = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00KiB"},
      {1536, "1.50KiB"},
      {1048575, "1024.00KiB"},  // rounds up within the smaller unit
      {1048576, "1.00MiB"},
      {uint64_t{5} << 30, "5.00GiB"},
      {(uint64_t{1} << 40) + (uint64_t{1} << 38), "1.25TiB"},
      {uint64_t{3} << 50, "3.00PiB"},
      {uint64_t{1} << 60, "1.00EiB"},
      {std::numeric_limits<uint64_t>::max(), "16.00EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.b), c.want) << c.b;
}

TEST(Duration, TruncatesToSecondsFromAMinuteAndToMillisecondsBelow) {
  using namespace std::chrono_literals;
  struct Case {
    base::Duration d;
    std::string want;
  };
  // 60500ms reaches a minute, so the step is a second and 500ms is cut. -120.5s is below a minute,
  // so the step is a millisecond and the half second stays.
  const std::vector<Case> cases = {
      {59999900us, "59.999s"},
      {60500ms, "1m0s"},
      {1h + 2min + 3700ms, "1h2m3s"},
      {2h + 5s, "2h0m5s"},
      {12034567us, "12.034s"},
      {250ms, "250ms"},
      {1234500ns, "1ms"},
      {400us, "0s"},
      {0s, "0s"},
      {-1500ms, "-1.5s"},
      {-1234567ns, "-1ms"},  // towards zero, not down
      {-(2min + 500ms), "-2m0.5s"},  // below a minute counts as the millisecond case
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace toolshed::strings::format
