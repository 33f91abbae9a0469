/*
 * Compares the Go-style text that base's formatting functions give with fixed strings: quoting
 * with Quote and QuoteTimeText, numbers with FormatFloat, whole values with V and PlusV. Quote and
 * the 64-bit FormatFloat cases run from tables of input and expected text, while the V tests spell
 * out their expectations line by line. The small record types in the middle are values for V and
 * PlusV to print: some list their members in a kFields tuple, some supply their text through a
 * String or Error method.
 */
#include "base/gofmt.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, MatchesStrconv) {
  struct Case {
    // A std::string and not a C string, so that the row holding one NUL byte keeps its length of 1
    // instead of reading as empty.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"'", R"("'")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x04\x1f", R"("\x04\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9 \u263a \U0001F600", "\"caf\u00e9 \u263a \U0001F600\""},
      {"\u00bd\u00a9", "\"\u00bd\u00a9\""},
      // Spaces other than U+0020 and format characters are not printable.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad\u200b\ufeff", R"("\u00ad\u200b\ufeff")"},
      {"\u0085", R"("\u0085")"},
      {"\ue000", R"("\ue000")"},              // private use
      {"\u0378", R"("\u0378")"},              // unassigned
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000E0001", R"("\U000e0001")"},      // a tag, format character
      {"\U0001E4D0", "\"\U0001E4D0\""},       // assigned in Unicode 15.0
      {"\ufffd", "\"\ufffd\""},               // a real U+FFFD is printable
      // Invalid UTF-8, byte by byte.
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},           // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate
      {"\xe2\x98", R"("\xe2\x98")"},           // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80\u263a", "\"\\x80\u263a\""},
  };
  // The expected text names the failing row, as it stays readable where the input holds control or
  // broken bytes.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(QuoteTimeText, EscapesEveryNonAsciiByte) {
  EXPECT_EQ(QuoteTimeText("a\"b\\c"), R"("a\"b\\c")");
  // The escaping goes by byte, not by character: é is C3 A9 in UTF-8 and gives two escapes. A
  // newline becomes \x0a where Quote writes \n, and 0x7f passes through unchanged.
  EXPECT_EQ(QuoteTimeText("\u00e9\n\x7f"), "\"\\xc3\\xa9\\x0a\x7f\"");
}

TEST(FormatFloat, MatchesStrconv) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* out;
  };
  // A precision of -1 asks for the fewest digits that read back as the same number. Otherwise it
  // counts digits after the point for e and f, and significant digits for g: 123456700 gives
  // 1.2346e+08 at 5. The rows also pin where g changes form at -1: 200000 and 1e-4 stay plain,
  // 2000000 and 1e-5 take an exponent.
  const Case cases[] = {
      {1, 'e', 5, "1.00000e+00"},
      {1, 'f', 5, "1.00000"},
      {1, 'g', 5, "1"},
      {1, 'g', -1, "1"},
      {20, 'g', -1, "20"},
      {1234567.8, 'g', -1, "1.2345678e+06"},
      {200000, 'g', -1, "200000"},
      {2000000, 'g', -1, "2e+06"},
      {1e6, 'g', -1, "1e+06"},
      {1.5e-7, 'g', -1, "1.5e-07"},
      {1e-4, 'g', -1, "0.0001"},
      {1e-5, 'g', -1, "1e-05"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'g', -1, "1e+100"},
      {400, 'g', 2, "4e+02"},
      {40, 'g', 2, "40"},
      {.0004, 'g', 2, "0.0004"},
      {.00004, 'g', 2, "4e-05"},
      {32, 'g', 0, "3e+01"},
      {0, 'e', 5, "0.00000e+00"},
      {0, 'f', 5, "0.00000"},
      {0, 'g', 5, "0"},
      {0, 'g', -1, "0"},
      {0, 'e', -1, "0e+00"},
      {-0.0, 'g', -1, "-0"},
      {-1, 'g', -1, "-1"},
      {-1, 'e', 5, "-1.00000e+00"},
      {12, 'f', 5, "12.00000"},
      {123456700, 'e', 5, "1.23457e+08"},
      {123456700, 'g', 5, "1.2346e+08"},
      {123456700, 'g', -1, "1.234567e+08"},
      {1.2345e6, 'f', 5, "1234500.00000"},
      {1.2345e6, 'e', 3, "1.234e+06"},  // ties go to even
      {1.2355e6, 'e', 3, "1.236e+06"},
      {1e23, 'e', 17, "9.99999999999999916e+22"},
      {1e23, 'f', 17, "99999999999999991611392.00000000000000000"},
      {1e23, 'g', 17, "9.9999999999999992e+22"},
      {1e23, 'e', -1, "1e+23"},
      {1e23, 'f', -1, "100000000000000000000000"},
      {1e23, 'g', -1, "1e+23"},
      {1e23, 'G', -1, "1E+23"},
      {0.09, 'f', 1, "0.1"},
      {0.05, 'f', 0, "0"},
      {0.5, 'f', 0, "0"},
      {1.5, 'f', 0, "2"},
      {2.5, 'f', 0, "2"},
      {0.1, 'f', -1, "0.1"},
      {5e-324, 'e', -1, "5e-324"},
      {383260575764816448, 'f', 0, "383260575764816448"},
      {383260575764816448, 'g', -1, "3.8326057576481645e+17"},
      {std::numeric_limits<double>::max(), 'g', -1, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', 3, "-Inf"},
      {std::nan(""), 'g', -1, "NaN"},
      {100, 'x', -1, "%x"},
  };
  // Format and precision are printed along with the value because one value fills several rows;
  // 1e23 alone has seven.
  for (const Case& c : cases)
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, 64), c.out) << c.v << " " << c.fmt << " " << c.prec;
}

TEST(FormatFloat, ThirtyTwoBitsRoundsToFloatFirst) {
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 64), "0.10000000149011612");
  EXPECT_EQ(FormatFloat(1.0 / 3, 'g', -1, 32), "0.33333334");
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold; it lies halfway between two
  // floats and rounds to the even one, 16777216.
  EXPECT_EQ(FormatFloat(16777217, 'f', -1, 32), "16777216");
  // This is the largest finite float. Its shortest digits are rounded up, yet still read back as
  // that same float and not as infinity.
  EXPECT_EQ(FormatFloat(3.4028234663852886e38, 'g', -1, 32), "3.4028235e+38");
}

// The names in kFields differ from the member names in case, so the expected A and B show that the
// printed name comes from the tuple.
struct FmtInner {
  int a = 0;
  std::vector<int> b;
  static constexpr auto kFields = std::make_tuple(F("A", &FmtInner::a), F("B", &FmtInner::b));
};

// Puts a nested record beside three members that can be empty, an optional, a pointer and an
// Error, which print as <nil> until they are set.
struct FmtOuter {
  std::string name;
  FmtInner inner;
  std::optional<int> opt;
  std::shared_ptr<FmtInner> ptr;
  Error err;
  static constexpr auto kFields =
      std::make_tuple(F("Name", &FmtOuter::name), F("Inner", &FmtOuter::inner), F("Opt", &FmtOuter::opt),
                      F("Ptr", &FmtOuter::ptr), F("Err", &FmtOuter::err));
};

// A Stringer wins over its fields, as in Go.
struct Version {
  // The fields are listed although String exists, so that the test can tell the two apart: printed
  // by fields, Version{1, 2} would read {1 2} and not v1.2.
  int major = 0, minor = 0;
  static constexpr auto kFields = std::make_tuple(F("Major", &Version::major), F("Minor", &Version::minor));
  std::string String() const { return "v" + std::to_string(major) + "." + std::to_string(minor); }
};

// Has an Error method and no field list. It is printed both directly and wrapped in an Error, and
// the text must be the same.
struct NotFound {
  std::string key;
  std::string Error() const { return "not found: " + key; }
};

// The values are not consecutive, so the 7 expected for kBlue can come from its value but not from
// its position.
enum class Color { kRed = 1, kBlue = 7 };

TEST(V, RecordsNestAndShowNamesWithPlus) {
  FmtOuter o{"x", {1, {2, 3}}, std::nullopt, nullptr, {}};
  EXPECT_EQ(V(o), "{x {1 [2 3]} <nil> <nil> <nil>}");
  EXPECT_EQ(PlusV(o), "{Name:x Inner:{A:1 B:[2 3]} Opt:<nil> Ptr:<nil> Err:<nil>}");

  // An optional holding 0 must print 0: whether it is set decides about <nil>, not what it holds.
  // The pointer set next prints the record it points at, with no address or & sign.
  o.opt = 0;
  o.ptr = std::make_shared<FmtInner>(FmtInner{4, {}});
  o.err = Error::New("boom");
  EXPECT_EQ(V(o), "{x {1 [2 3]} 0 {4 []} boom}");
  EXPECT_EQ(PlusV(o), "{Name:x Inner:{A:1 B:[2 3]} Opt:0 Ptr:{A:4 B:[]} Err:boom}");
}

TEST(V, MethodsComeFirst) {
  EXPECT_EQ(V(Version{1, 2}), "v1.2");
  // The plus flag is handed down to the elements, yet changes nothing here because String still
  // takes precedence over the named fields.
  EXPECT_EQ(PlusV(std::vector<Version>{{1, 2}, {3, 4}}), "[v1.2 v3.4]");
  EXPECT_EQ(V(NotFound{"k"}), "not found: k");
  EXPECT_EQ(V(Error::From(NotFound{"k"})), "not found: k");
  EXPECT_EQ(V(Error{}), "<nil>");
  EXPECT_EQ(V(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(V(Duration{0}), "0s");
}

TEST(V, Scalars) {
  EXPECT_EQ(V("text"), "text");
  EXPECT_EQ(V(std::string_view("a b")), "a b");
  // A null C string has to be recognised before it is read as text.
  EXPECT_EQ(V(static_cast<const char*>(nullptr)), "<nil>");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(-42), "-42");
  // The two ends of the 64-bit ranges: the first does not fit a signed type, and the second has no
  // positive counterpart, so negating it before printing would overflow.
  EXPECT_EQ(V(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(V(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(V('\xff'), "255");  // a byte
  EXPECT_EQ(V(Color::kBlue), "7");
  EXPECT_EQ(V(1e6), "1e+06");
  EXPECT_EQ(V(2.5), "2.5");
  EXPECT_EQ(V(100000.0), "100000");
  // Shows that a float is formatted at 32 bits; widened to double first, it would print
  // 0.10000000149011612.
  EXPECT_EQ(V(0.1f), "0.1");
  EXPECT_EQ(V(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(PlusV(1.5), "1.5");  // the plus flag only names fields
  EXPECT_EQ(PlusV(3), "3");
}

TEST(V, Containers) {
  // A vector of bytes prints as a list of numbers, not as text.
  EXPECT_EQ(V(std::vector<uint8_t>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(V(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(V(std::vector<int>{}), "[]");
  EXPECT_EQ(V(std::array<double, 2>{0.5, 1e-7}), "[0.5 1e-07]");
  int raw[] = {4, 5};
  EXPECT_EQ(V(std::span<const int>(raw)), "[4 5]");
  EXPECT_EQ(V(std::vector<std::vector<int>>{{1}, {}, {2, 3}}), "[[1] [] [2 3]]");
  // std::vector<bool> hands out proxy objects rather than bool references, and they must still
  // print as true and false.
  EXPECT_EQ(V(std::vector<bool>{true, false}), "[true false]");

  // Keys in ascending order whatever the container's own order.
  EXPECT_EQ(V(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  // This map iterates 3, 2, 1, so the ascending output proves that the keys are sorted for
  // printing.
  EXPECT_EQ(V(std::map<int, int, std::greater<>>{{1, 1}, {3, 3}, {2, 2}}), "map[1:1 2:2 3:3]");
  // The keys must be compared as numbers: sorted as text, 10 would come before 2 and 4.
  std::unordered_map<int, std::string> u{{10, "a"}, {2, "b"}, {33, "c"}, {4, "d"}, {-1, "e"}};
  EXPECT_EQ(V(u), "map[-1:e 2:b 4:d 10:a 33:c]");
  EXPECT_EQ(PlusV(std::map<std::string, FmtInner>{{"k", {1, {}}}}), "map[k:{A:1 B:[]}]");
  EXPECT_EQ(V(std::map<int, int>{}), "map[]");

  EXPECT_EQ(V(std::pair<int, std::string>{1, "x"}), "{1 x}");
  // A tuple's own elements have no names to show, but the plus flag still reaches the record
  // inside it.
  EXPECT_EQ(PlusV(std::tuple<int, double, FmtInner>{1, 0.5, {2, {3}}}), "{1 0.5 {A:2 B:[3]}}");
  EXPECT_EQ(V(std::tuple<>{}), "{}");
}

TEST(V, Pointers) {
  auto up = std::make_unique<int>(7);
  int* raw = up.get();
  EXPECT_EQ(V(up), "7");
  EXPECT_EQ(V(raw), "7");
  EXPECT_EQ(V(std::unique_ptr<int>{}), "<nil>");
  EXPECT_EQ(V(static_cast<int*>(nullptr)), "<nil>");
  EXPECT_EQ(V(std::optional<std::string>("s")), "s");
  // A default-constructed variant holds its first alternative, here std::monostate, which stands
  // for no value.
  EXPECT_EQ(V(std::variant<std::monostate, int, std::string>{}), "<nil>");
  EXPECT_EQ(V(std::variant<std::monostate, int, std::string>{"v"}), "v");
}

TEST(V, ReadsNaturallyInFmt) {
  // The results of V and Quote can be passed straight to fmt::format as arguments for plain {}
  // fields.
  EXPECT_EQ(fmt::format("got {} want {}", V(std::vector<int>{1, 2}), Quote("a\n")), "got [1 2] want \"a\\n\"");
}

// A second table for Quote. The literal "\xff" "a\xc3" is split because a hex escape takes in as
// many hex digits as follow, so the a would otherwise become part of it. The control-character row
// gives its length, 10, because it starts with a NUL.
TEST(GoQuote, EscapesBadBytesAndUnprintables) {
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
