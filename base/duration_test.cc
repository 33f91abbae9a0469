/*
 * Pins the text form of durations in both directions with tables of nanosecond counts and strings.
 * Formatting and parsing are first checked separately against literal values, then chained so that
 * a count must survive the trip through text. A last table fixes the exact error messages,
 * including those at the overflow limits.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDuration, GoTexts) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // For 245'001'000'000 the nine fraction digits shrink to .001, leaving 245 seconds, which split
  // into 4m and 5s. Once a larger unit appears, the smaller ones stay even at zero, hence
  // "1h0m0s". Nothing is rounded, so 999'999'999 stays in ms rather than becoming "1s".
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {3'300'000'000, "3.3s"},
      {-1'500'000'000, "-1.5s"},
      {90'000'000'000, "1m30s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {7'205'250'000'000, "2h0m5.25s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration{c.ns}), c.text) << c.ns;
}

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Units may come in any order and simply add up: "10.5s4m" is 10.5 s + 240 s. Whole numbers stay
  // in integers, which 2^53 + 1 proves since a double cannot hold it. In
  // "0.100000000000000000000h" the digits past the nineteenth are skipped, leaving 10^18 over a
  // scale of 10^19, a tenth of an hour.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1478s", 1'478'000'000'000},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854ms775us808ns", kMin},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    // ASSERT rather than EXPECT: it leaves the test before d->count() would read a value that
    // isn't there.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(ParseDuration, RoundTripsFormat) {
  // Both extremes are included because the magnitude of kMin, 2^63, fits only in the unsigned
  // total that the parser keeps until it applies the sign.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'500}, int64_t{7'205'250'000'000}, kMax, kMin, int64_t{-999'999'999}}) {
    Result<Duration> d = ParseDuration(FormatDuration(Duration{ns}));
    ASSERT_TRUE(d.has_value()) << ns;
    EXPECT_EQ(d->count(), ns);
  }
}

TEST(ParseDuration, ErrorsReadAsGo) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A unit runs up to the next digit or dot, so "3 s" reports " s" with its space. The literal
  // "\xff" "ff" is split because a hex escape would otherwise swallow the following letters. The
  // overflow rows stop at different checks: 9223372036854775810 while reading digits,
  // 9223372036854776us before multiplying by 1000, and 9223372036854775808ns only at the end, as
  // the same number is valid with a minus sign.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h2x", R"(time: unknown unit "x" in duration "1h2x")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"\"1\"s", R"(time: invalid duration "\"1\"s")"},
      // The time package quotes every control and non-ASCII byte as \x.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      // Overflow.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace base
