#include "base/strconv.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, MatchesGoForEscapesAndBadBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc %zz", R"("abc %zz")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\0\a\b\f\n\r\t\v\x1b\x7f", 10), R"("\x00\a\b\f\n\r\t\v\x1b\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},  // each invalid byte on its own
      {"é☺😀", "\"é☺😀\""},
      {"\u00a0\u00ad\u2028\ufeff\u0085", R"("\u00a0\u00ad\u2028\ufeff\u0085")"},
      {"\U0010fffd", R"("\U0010fffd")"},  // private use
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
