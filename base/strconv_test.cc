/*
 * Runs tables of inputs through ParseUint and ParseInt, comparing either the value or the exact
 * error text, and then checks Atoi with single calls. Error causes are also tested through Is and
 * As, which the message comparison alone would not cover.
 */
#include "base/strconv.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Results and texts as Go's strconv gives them.
TEST(StrconvTest, ParseUint) {
  // `want` is read only when `err` is empty, so the zeros in failing rows are placeholders. For
  // "70000x" in 16 bits, the fifth digit already fails, as 7000 exceeds (65535 - 0) / 10 = 6553,
  // before the `x` is reached. For "9" in 3 bits the maximum is 7, so the digit must be rejected
  // before 7 - 9 is computed unsigned.
  const struct {
    std::string in;
    int base, bits;
    uint64_t want;
    std::string err;  // empty: no error
  } cases[] = {
      {"0", 10, 64, 0, ""},
      {"18446744073709551615", 10, 64, UINT64_MAX, ""},
      {"18446744073709551616", 10, 64, 0, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"65535", 10, 16, 65535, ""},
      {"65536", 10, 16, 0, R"(strconv.ParseUint: parsing "65536": value out of range)"},
      {"007", 10, 8, 7, ""},
      {"", 10, 64, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"+1", 10, 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-1", 10, 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {" 1", 10, 64, 0, R"(strconv.ParseUint: parsing " 1": invalid syntax)"},
      {"1a", 10, 64, 0, R"(strconv.ParseUint: parsing "1a": invalid syntax)"},
      // The first fault from the left decides.
      {"70000x", 10, 16, 0, R"(strconv.ParseUint: parsing "70000x": value out of range)"},
      {"7x0000", 10, 16, 0, R"(strconv.ParseUint: parsing "7x0000": invalid syntax)"},
      {"ffffffff", 16, 32, 0xffffffff, ""},
      {"FfFf", 16, 16, 0xffff, ""},
      {"100000000", 16, 32, 0, R"(strconv.ParseUint: parsing "100000000": value out of range)"},
      // A first digit above a small bit size's largest value.
      {"9", 10, 3, 0, R"(strconv.ParseUint: parsing "9": value out of range)"},
      {"2", 31, 1, 0, R"(strconv.ParseUint: parsing "2": value out of range)"},
      {"0x10", 16, 64, 0, R"(strconv.ParseUint: parsing "0x10": invalid syntax)"},
      {"g", 16, 64, 0, R"(strconv.ParseUint: parsing "g": invalid syntax)"},
      {"ffffffffffffffff", 16, 0, UINT64_MAX, ""},
      {"1", 1, 64, 0, R"(strconv.ParseUint: parsing "1": invalid base 1)"},
      {"1", 10, 65, 0, R"(strconv.ParseUint: parsing "1": invalid bit size 65)"},
      {"a\n", 10, 64, 0, R"(strconv.ParseUint: parsing "a\n": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Result<uint64_t> got = ParseUint(c.in, c.base, c.bits);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which must hold
      // a value by then.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // One error answers to both lookups: Is finds the cause, As finds the NumError wrapped around
  // it.
  EXPECT_TRUE(Is(ParseUint("x", 10, 64).error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseUint("999", 10, 8).error(), ErrRange));
  ASSERT_NE(As<NumError>(ParseUint("999", 10, 8).error()), nullptr);
}

TEST(StrconvTest, ParseIntAndAtoi) {
  // Every row is parsed in base 10. The magnitude is compared with 2^(bits-1), which for 8 bits is
  // 128, so "-128" fits and "128" does not. One sign at most is stripped, leaving "-1" of "+-1" to
  // fail as a non-digit.
  const struct {
    std::string in;
    int bits;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0", 64, 0, ""},
      {"+12", 64, 12, ""},
      {"-12", 64, -12, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"-99999999999999999999", 64, 0, R"(strconv.ParseInt: parsing "-99999999999999999999": value out of range)"},
      {"127", 8, 127, ""},
      {"-128", 8, -128, ""},
      {"128", 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"", 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 64, 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"+-1", 64, 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"--1", 64, 0, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1.5", 64, 0, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseInt(c.in, 10, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_EQ(Atoi("-42").value(), -42);
  // Atoi shares its parsing with ParseInt, but the error must carry its own name.
  EXPECT_EQ(Atoi("x").error().Message(), R"(strconv.Atoi: parsing "x": invalid syntax)");
  // Too large even for the 64-bit unsigned parse underneath, whose range error must come back with
  // the whole input quoted.
  EXPECT_EQ(Atoi("99999999999999999999").error().Message(),
            R"(strconv.Atoi: parsing "99999999999999999999": value out of range)");
}

}  // namespace
}  // namespace base
