/*
 * Checks the time type and its layout language against fixed expectations: formatting, parsing,
 * calendar arithmetic, ordering, chrono conversion and the local zone. Most tests walk a table of
 * cases, streaming the input or layout into the failure message so that a broken row can be found.
 * Parsing and formatting are often checked against each other, with Unix seconds as an independent
 * anchor, so that matching mistakes on both sides do not cancel out. Results in the local zone
 * depend on the machine, so expected texts are compared after UTC() or In(), or under the fixture
 * that sets TZ for its test and restores it.
 */
#include "base/time.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace base {
namespace {

// Serve as bounds in two units: nanoseconds for UnixNano, which covers about 1678 to 2262, and
// seconds for Unix, which reaches years in the hundreds of billions.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// Go's own reference instant: Wed Feb 4 21:00:57.0123456 PST 2009.
Time Reference() { return Time::UnixNano(1233810057012345600).In(-8 * 3600, "PST"); }

// Reaches the zero time by default construction, by Date and by parsing; all must land on the same
// second, -62135596800, which is -719162 days of 86400 seconds.
TEST(Time, ZeroValueIsGoZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Format(kRFC3339), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0), zero);
  // IsZero needs both the seconds and the nanoseconds to match, so a single nanosecond is enough
  // to make it false.
  EXPECT_FALSE(zero.Add(kNanosecond).IsZero());
  EXPECT_TRUE(zero.In(3600).IsZero());  // an instant, whatever the zone
  Result<Time> parsed = ParseTime(kRFC3339, "0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FormatsGoLayouts) {
  struct Case {
    const char* layout;
    const char* out;
  };
  // Traps worth knowing before changing the layout scanner: ".9" forms drop trailing zeros, and
  // the point with them, so 12 ms prints nothing for "05.9" but ".01" for "05.99"; ".000" forms
  // keep their width and cut rather than round. "002" is the day of the year, 31 + 4 = 35 for 4
  // February. An underscore pads only before a day ("_2", "__2"); before another element, or
  // before "2006", it is literal text. A lone "6" is literal too.
  const Case cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Wed Feb  4 21:00:57 2009"},
      {"Mon Jan _2 15:04:05 MST 2006", "Wed Feb  4 21:00:57 PST 2009"},
      {"Mon Jan 02 15:04:05 -0700 2006", "Wed Feb 04 21:00:57 -0800 2009"},
      {"02 Jan 06 15:04 MST", "04 Feb 09 21:00 PST"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Wednesday, 04-Feb-09 21:00:57 PST"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Wed, 04 Feb 2009 21:00:57 -0800"},
      {kRFC3339.data(), "2009-02-04T21:00:57-08:00"},
      {kRFC3339Nano.data(), "2009-02-04T21:00:57.0123456-08:00"},
      {"3:04PM", "9:00PM"},
      {"3pm 03PM", "9pm 09PM"},
      {"06 01 02", "09 02 04"},
      // Three-letter names followed by a lower-case letter are literal text.
      {"Hi Janet, the Month is January", "Hi Janet, the Month is February"},
      {"Jan _2 15:04:05.000", "Feb  4 21:00:57.012"},
      {"Jan _2 15:04:05.000000", "Feb  4 21:00:57.012345"},
      {"Jan _2 15:04:05.000000000", "Feb  4 21:00:57.012345600"},
      {"15:04:05,000", "21:00:57,012"},
      {"05.9 05.99 05.9999999999", "57 57.01 57.0123456"},
      {"Jan  2 002 __2 2", "Feb  4 035  35 4"},
      {"2006 6 06 _6 __6 ___6", "2009 6 09 _6 __6 ___6"},
      {"Jan January 1 01 _1", "Feb February 2 02 _2"},
      {"2 02 _2 __2", "4 04  4  35"},
      {"Mon Monday", "Wed Wednesday"},
      {"15 3 03 _3", "21 9 09 _9"},
      {"4 04 _4", "0 00 _0"},
      {"5 05 _5", "57 57 _57"},
      {"_2006", "_2009"},
      {"", ""},
  };
  // The reference is shown 8 hours west of UTC, so its UTC form below falls on the next day:
  // 21:00:57 on the 4th becomes 05:00:57 on the 5th.
  const Time t = Reference();
  for (const Case& c : cases) EXPECT_EQ(t.Format(c.layout), c.out) << c.layout;
  EXPECT_EQ(t.String(), "2009-02-04 21:00:57.0123456 -0800 PST");
  EXPECT_EQ(t.UTC().String(), "2009-02-05 05:00:57.0123456 +0000 UTC");
  // The fmt formatter delegates to String(), so both give the same text.
  EXPECT_EQ(fmt::format("{}", t.UTC()), "2009-02-05 05:00:57.0123456 +0000 UTC");
  EXPECT_EQ(V(t), t.String());
}

TEST(Time, FormatsZones) {
  struct Case {
    Time t;
    const char* layout;
    const char* out;
  };
  const Time base = Time::Date(2024, 1, 1, 0, 0, 0);
  // "Z07" forms print "Z" at offset zero while "-07" forms print digits even then. In(0) is an
  // unnamed fixed zone, not UTC, so MST gives "+0000" there. An hours-only form drops the minutes:
  // 19800 s is 5 h 30 min and prints "+05". The last row, -28815 s, needs the forms with seconds
  // to show its 15.
  const Case cases[] = {
      {base, "Z07:00 -07:00 Z0700 -0700 Z07 -07 Z07:00:00 -070000 MST", "Z +00:00 Z +0000 Z +00 Z +000000 UTC"},
      {base.In(0), "Z07:00 -07:00 MST", "Z +00:00 +0000"},
      {base.In(19800), "Z07:00 -0700 -07 -07:00:00 Z070000 MST", "+05:30 +0530 +05 +05:30:00 +053000 +0530"},
      {base.In(-12600, "NST"), "Z0700 -07:00 MST", "-0330 -03:30 NST"},
      {base.In(-(8 * 3600 + 15)), "-07:00:00 Z070000", "-08:00:15 -080015"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.Format(c.layout), c.out) << c.layout;
}

// Years 1..9999 against a plain day-by-day walk of the calendar, both ways (date to day number,
// day number to date): every day around the century and era turns, where leap rules and the
// 400-year arithmetic change, and every 101st day elsewhere.
TEST(Time, CalendarIsExactOverTheYearRange) {
  // Works out month lengths without calling Time, so the walk stays an independent reference. By
  // its leap rule 1900 has 28 days in February and 2000 has 29.
  auto days_in = [](int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  // True within two years of a listed turn. The entries 0 and 10000 lie outside the walk but pull
  // in its ends, years 1 and 2 and years 9998 and 9999.
  auto near_turn = [](int y) {
    for (int turn : {0, 100, 400, 1900, 1970, 2000, 2100, 2400, 10000})
      if (y >= turn - 2 && y <= turn + 2) return true;
    return false;
  };
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Days from 1970-01-01 back to the start of the walk. It has to match the weekday set below,
  // since both are only incremented from here on.
  int64_t day = -719162;  // 0001-01-01, a Monday
  int weekday = 1;
  int failures = 0;
  // The failure count is looked at between years only, so a year in progress is finished and may
  // report more than five.
  for (int y = 1; y <= 9999 && failures < 5; ++y) {
    const bool every_day = near_turn(y);
    int yday = 0;
    for (int m = 1; m <= 12; ++m) {
      // Day number and weekday advance in the loop header, and yday ahead of the skip test, so
      // days left out by the continue are still counted.
      for (int d = 1; d <= days_in(y, m); ++d, ++day, weekday = (weekday + 1) % 7) {
        ++yday;
        // Day numbers before 1970 are negative, but the remainder is zero for multiples of 101 of
        // either sign, so sampling works on both sides of the epoch.
        if (!every_day && day % 101 != 0) continue;
        if (Time::Date(y, m, d, 0, 0, 0).Unix() != day * 86400) {
          ADD_FAILURE() << fmt::format("Date({}, {}, {}) is day {}", y, m, d, Time::Date(y, m, d, 0, 0, 0).Unix() / 86400);
          ++failures;
        }
        // Day `day` counted from 1970-01-01 alone, without the calendar.
        std::string got = Time::Date(1970, 1, static_cast<int>(1 + day), 12, 0, 0).Format("2006-01-02 Mon 002");
        // The text compared with this one came from day-of-month 1 + day in January 1970, because
        // 1 January is day 0. Date must therefore carry offsets of up to millions of days,
        // negative ones included; the walk's range fits an int.
        std::string want = fmt::format("{:04}-{:02}-{:02} {} {:03}", y, m, d, kWeekdays[weekday], yday);
        if (got != want) {
          ADD_FAILURE() << "day " << day << ": got " << got << ", want " << want;
          ++failures;
        }
      }
    }
  }
}

TEST(Time, RoundTripsRFC3339AcrossTheYearRange) {
  struct Case {
    const char* text;
    int64_t unix;
    // Counts forward from the second, before 1970 too: 23:59:59.5 on 1969-12-31 is second -1 plus
    // 500,000,000 ns, which makes -500,000,000 ns in total.
    int nsec;
  };
  // The 2262 row is the last instant whose nanosecond count fits int64. The rows after it still
  // round-trip, because seconds and nanoseconds are stored apart.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"0004-02-29T00:00:00Z", -62035891200, 0},
      {"1582-10-04T00:00:00Z", -12220243200, 0},
      {"1600-02-29T12:00:00Z", -11670955200, 0},
      {"1900-03-01T00:00:00Z", -2203891200, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2000-02-29T23:00:00Z", 951865200, 0},
      {"2024-02-29T23:59:58.000000001Z", 1709251198, 1},
      {"2262-04-11T23:47:16.854775807Z", 9223372036, 854'775'807},
      {"2263-01-01T00:00:00Z", 9246182400, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTime(kRFC3339Nano, c.text);
    // Stops the test on a failed parse, as the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Format(kRFC3339Nano), c.text);
    EXPECT_EQ(t->MarshalJSON(), fmt::format("\"{}\"", c.text));
    // Time::Unix yields the local zone, so UTC() is needed for the text to end in "Z" on any
    // machine.
    EXPECT_EQ(Time::Unix(c.unix, c.nsec).UTC().Format(kRFC3339Nano), c.text);
  }
  // Go's UnixNano wraps outside its range; inside it is exact, before 1970 too.
  EXPECT_EQ(ParseTime(kRFC3339, "1969-12-31T23:59:59.5Z")->UnixNano(), -500'000'000);
  EXPECT_EQ(ParseTime(kRFC3339, "1969-12-31T23:59:59.5Z")->UnixMilli(), -500);
  EXPECT_EQ(ParseTime(kRFC3339, "2262-04-11T23:47:16.854775807Z")->UnixNano(), kMaxInt64);
  // Stored as second -9223372037 plus 145,224,192 ns. The seconds times 1e9 already lie below the
  // int64 minimum, and only adding the nanoseconds brings the sum back to exactly that minimum.
  EXPECT_EQ(ParseTime(kRFC3339, "1677-09-21T00:12:43.145224192Z")->UnixNano(), kMinInt64);
  // The ends of int64 seconds (a peer's timestamp can be anything) format without overflow.
  EXPECT_EQ(Time::Unix(kMinInt64, 0).UTC().Format(kRFC3339), "-292277022657-01-27T08:29:52Z");
  // This year does not fit a 32-bit int, so formatting must carry years in a wider type than the
  // int that Date accepts.
  EXPECT_EQ(Time::Unix(kMaxInt64, 0).UTC().Format(kRFC3339), "292277026596-12-04T15:30:07Z");
}

TEST(ParseTime, RFC3339TakesAnyFractionAndOffset) {
  const char* const digits = "123456789";
  for (int n = 0; n <= 9; ++n) {
    std::string frac = n == 0 ? "" : "." + std::string(digits, static_cast<std::size_t>(n));
    int want = 0;
    // Pads the fraction to nine digits: for n = 3 the value grows to 123, then six more rounds
    // multiply by ten, giving 123,000,000.
    for (int i = 0; i < 9; ++i) want = want * 10 + (i < n ? digits[i] - '0' : 0);
    // The layout without a fraction must accept one as well: a fraction that follows the seconds
    // in the text is read even if the layout does not mention it.
    for (std::string_view layout : {kRFC3339, kRFC3339Nano}) {
      std::string text = "2024-02-29T23:59:58" + frac + "Z";
      Result<Time> t = ParseTime(layout, text);
      ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Message();
      EXPECT_EQ(t->Nanosecond(), want) << text;
      EXPECT_EQ(t->Unix(), 1709251198);
    }
  }
  struct Case {
    const char* text;
    int64_t unix;
    int nsec;
    int offset;
    const char* string;
  };
  // The first four rows are one instant, 1704067200, written in different zones. "+00:00" and "Z"
  // both have offset 0 but differ in name, which only the String() comparison can tell. Year 0000
  // is accepted and is a leap year: its start lies 366 days before the zero time.
  const Case cases[] = {
      {"2024-01-01T05:30:00+05:30", 1704067200, 0, 19800, "2024-01-01 05:30:00 +0530 +0530"},
      {"2023-12-31T16:00:00.25-08:00", 1704067200, 250'000'000, -28800, "2023-12-31 16:00:00.25 -0800 -0800"},
      {"2024-01-01T00:00:00+00:00", 1704067200, 0, 0, "2024-01-01 00:00:00 +0000 +0000"},
      {"2024-01-01T00:00:00Z", 1704067200, 0, 0, "2024-01-01 00:00:00 +0000 UTC"},
      {"2024-01-01T00:00:00,5Z", 1704067200, 500'000'000, 0, "2024-01-01 00:00:00.5 +0000 UTC"},
      // Digits past the ninth are read and dropped.
      {"2024-01-01T00:00:00.1234567891Z", 1704067200, 123'456'789, 0, "2024-01-01 00:00:00.123456789 +0000 UTC"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTime(kRFC3339, c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    EXPECT_EQ(t->String(), c.string);
  }
  EXPECT_EQ(ParseTime(kRFC3339, "2024-01-01T05:30:00+05:30")->Format(kRFC3339), "2024-01-01T05:30:00+05:30");
}

TEST(ParseTime, OtherLayouts) {
  struct Case {
    const char* layout;
    const char* text;
    const char* utc;  // RFC 3339 with nanoseconds
  };
  // Fields missing from the layout default to year 0, 1 January and midnight. On the 12-hour clock
  // 12:30am is hour 0 and 12:00 PM is hour 12. Two-digit years split at 69: 69 is 1969, 68 is
  // 2068. Day 60 is 29 February in 2024 (31 + 29) but 1 March in 2023 (31 + 28 + 1). An offset
  // with seconds is subtracted in full: 21:00:57 less 01:00:30 is 20:00:27.
  const Case cases[] = {
      {"2006-01-02 15:04:05-07", "2010-02-04 21:00:57-08", "2010-02-05T05:00:57Z"},
      // Runs of spaces match any run; names match in any case.
      {"Mon Jan _2 15:04:05 2006", "Thu Feb 4 21:00:57 2010", "2010-02-04T21:00:57Z"},
      {"Mon Jan _2 15:04:05 2006", "thu   FEB     4 21:00:57   2010", "2010-02-04T21:00:57Z"},
      {"Monday, 02-Jan-06 3:04PM", "Thursday, 04-Feb-10 9:00PM", "2010-02-04T21:00:00Z"},
      {"3:04pm", "12:30am", "0000-01-01T00:30:00Z"},
      {"Jan 2 2006 03:04 PM", "Feb 4 1999 12:00 PM", "1999-02-04T12:00:00Z"},
      {"2006.01.02.15.04.05.0", "2010.02.04.21.00.57.0", "2010-02-04T21:00:57Z"},
      {"2006.01.02.15.04.05.00", "2010.02.04.21.00.57.01", "2010-02-04T21:00:57.01Z"},
      {"Mon Jan _2 15:04:05,000 2006", "Thu Feb  4 21:00:57,012 2010", "2010-02-04T21:00:57.012Z"},
      {"2006-01-02 15:04:05.9999 -0700", "2010-02-04 21:00:57 -0800", "2010-02-05T05:00:57Z"},
      {"Jan _2 15:04:05.999", "Feb  4 21:00:57.012345678", "0000-02-04T21:00:57.012345678Z"},
      {"2006 002", "2024 060", "2024-02-29T00:00:00Z"},
      {"2006 __2", "2023  60", "2023-03-01T00:00:00Z"},
      {"06-1-2", "69-1-2", "1969-01-02T00:00:00Z"},
      {"06-1-2", "68-1-2", "2068-01-02T00:00:00Z"},
      {"2006-01-02 15:04:05 -07:00:00", "2010-02-04 21:00:57 +01:00:30", "2010-02-04T20:00:27Z"},
      // A "GMT+3" zone gets its offset but, as in Go, the clock reading stays the UTC one.
      {"2006-01-02 15:04 MST", "2010-02-04 00:00 GMT+3", "2010-02-04T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTime(c.layout, c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->UTC().Format(kRFC3339Nano), c.utc) << c.layout << " / " << c.text;
  }
}

TEST(ParseTime, ErrorsReadAsGo) {
  struct Case {
    std::string_view layout;
    const char* text;
    const char* error;
  };
  const std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
  // Messages come in three shapes: a mismatch quotes the layout, the rest of the text and the
  // failing element; a range error and leftover text omit the layout. The earliest problem wins,
  // so "24:00:60" reports the hour and a missing weekday hides a bad second. Quotes and non-ASCII
  // bytes are escaped; in these raw strings the backslashes are real characters. A ".000000000"
  // element takes exactly nine digits, so a tenth is extra text. 4 February is day 35: 034 gives
  // the wrong day, 004 the wrong month.
  const Case cases[] = {
      {kRFC3339, "x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {kRFC3339, "\"", R"(parsing time "\"" as "2006-01-02T15:04:05Z07:00": cannot parse "\"" as "2006")"},
      {kRFC3339, "2006-01-02T15:04:05Z07:00", R"(parsing time "2006-01-02T15:04:05Z07:00": extra text: "07:00")"},
      {kRFC3339, "2006-01-02T15:04_abc",
       R"(parsing time "2006-01-02T15:04_abc" as "2006-01-02T15:04:05Z07:00": cannot parse "_abc" as ":")"},
      {kRFC3339, "2006-01-02T15:04:05_abc",
       R"(parsing time "2006-01-02T15:04:05_abc" as "2006-01-02T15:04:05Z07:00": cannot parse "_abc" as "Z07:00")"},
      {kRFC3339, "2006-01-02T15:04:05Z_abc", R"(parsing time "2006-01-02T15:04:05Z_abc": extra text: "_abc")"},
      {kRFC3339, "2010-02-04T21:00:67.012345678-08:00",
       R"(parsing time "2010-02-04T21:00:67.012345678-08:00": second out of range)"},
      {kRFC3339, "0000-01-01T00:00:.0+00:00",
       R"(parsing time "0000-01-01T00:00:.0+00:00" as "2006-01-02T15:04:05Z07:00": cannot parse ".0+00:00" as "05")"},
      {kRFC3339, "0000-01-01T00:00:00+00:+0",
       R"(parsing time "0000-01-01T00:00:00+00:+0" as "2006-01-02T15:04:05Z07:00": cannot parse "+00:+0" as "Z07:00")"},
      {kRFC3339, "2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {kRFC3339, "2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {kRFC3339, "1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {kRFC3339, "2024-01-01T00:00:00+25:00", R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {kRFC3339, "2024-01-01T00:00:00\u00e9",
       R"(parsing time "2024-01-01T00:00:00\xc3\xa9" as "2006-01-02T15:04:05Z07:00": cannot parse "\xc3\xa9" as "Z07:00")"},
      {kANSIC, "Feb  4 21:00:60 2010", R"(parsing time "Feb  4 21:00:60 2010" as "Mon Jan _2 15:04:05 2006": cannot parse "Feb  4 21:00:60 2010" as "Mon")"},
      {kANSIC, "Thu Feb  4 21:00:57 @2010", R"(parsing time "Thu Feb  4 21:00:57 @2010" as "Mon Jan _2 15:04:05 2006": cannot parse "@2010" as "2006")"},
      {kANSIC, "Thu Feb  4 21:61:57 2010", R"(parsing time "Thu Feb  4 21:61:57 2010": minute out of range)"},
      {kANSIC, "Thu Feb  4 24:00:60 2010", R"(parsing time "Thu Feb  4 24:00:60 2010": hour out of range)"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 23:00:59.xxx 2010",
       R"(parsing time "Thu Feb  4 23:00:59.xxx 2010" as "Mon Jan _2 15:04:05.000 2006": cannot parse ".xxx 2010" as ".000")"},
      {"Mon Jan _2 15:04:05.000 2006", "Thu Feb  4 23:00:59.-123 2010",
       R"(parsing time "Thu Feb  4 23:00:59.-123 2010": fractional second out of range)"},
      {"Jan _2 15:04:05.000000000", "Dec  7 11:22:01.000000",
       R"(parsing time "Dec  7 11:22:01.000000" as "Jan _2 15:04:05.000000000": cannot parse ".000000" as ".000000000")"},
      {"Jan _2 15:04:05.000000000", "Dec  7 11:22:01.0000000000", R"(parsing time "Dec  7 11:22:01.0000000000": extra text: "0")"},
      {"_2 Jan 06 15:04 MST", "4 --- 00 00:00 GMT",
       R"(parsing time "4 --- 00 00:00 GMT" as "_2 Jan 06 15:04 MST": cannot parse "--- 00 00:00 GMT" as "Jan")"},
      {"Jan _2 002 2006", "Feb  4 034 2006", R"(parsing time "Feb  4 034 2006": day-of-year does not match day)"},
      {"Jan _2 002 2006", "Feb  4 004 2006", R"(parsing time "Feb  4 004 2006": day-of-year does not match month)"},
      {"", "1", R"(parsing time "1": extra text: "1")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseTime(c.layout, c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.error);
  }
  // Keeps the error in a named object, because the Result is a temporary that ends with this
  // statement while the record pointer is used after it.
  const Error err = ParseTime(kRFC3339, "x").error();
  const TimeParseError* record = As<TimeParseError>(err);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->layout_elem, "2006");
  EXPECT_EQ(record->value_elem, "x");
}

TEST(Time, ArithmeticAndOrder) {
  const Time a = Time::Date(2009, 11, 23, 0, 0, 0);
  EXPECT_EQ(Time::Date(2009, 11, 23, 0, 0, 0, 1).Sub(a), kNanosecond);
  EXPECT_EQ(a.Sub(Time::Date(2009, 11, 24, 0, 0, 0)), -24 * kHour);
  EXPECT_EQ(Time::Date(-2009, 11, 24, 0, 0, 0).Sub(Time::Date(-2009, 11, 23, 0, 0, 0)), 24 * kHour);
  // From 2000 to 2289 there are 73 years divisible by four; 2100 and 2200 are not leap years,
  // which leaves the 71 extra days.
  EXPECT_EQ(Time::Date(2290, 1, 1, 0, 0, 0).Sub(Time::Date(2000, 1, 1, 0, 0, 0)), 290 * 365 * 24 * kHour + 71 * 24 * kHour);
  // Fits by about 0.06 s although its parts do not: the seconds differ by 9223372037, too many as
  // nanoseconds, and the nanosecond difference of -204,900,586 brings the total back into range.
  // Saturating on the seconds alone would fail here.
  EXPECT_EQ(Time::Date(2311, 11, 26, 2, 16, 47, 63535996).Sub(Time::Date(2019, 8, 16, 2, 29, 30, 268436582)),
            Duration{9223372036795099414});
  // Out of the Duration range: saturated.
  EXPECT_EQ(Time{}.Sub(Time::Date(2109, 11, 23, 0, 0, 0)), Duration::min());
  EXPECT_EQ(Time::Date(2109, 11, 23, 0, 0, 0).Sub(Time{}), Duration::max());
  // 300 years exceed the roughly 292 that a Duration can hold, while the 290 years above still
  // fit.
  EXPECT_EQ(Time::Date(2300, 1, 1, 0, 0, 0).Sub(Time::Date(2000, 1, 1, 0, 0, 0)), Duration::max());

  EXPECT_EQ(a.Add(-kNanosecond).Format(kRFC3339Nano), "2009-11-22T23:59:59.999999999Z");
  // The minimum is one further from zero than the maximum, so adding both moves the time by -1 ns.
  EXPECT_EQ(a.Add(Duration::min()).Add(Duration::max()), a.Add(-kNanosecond));
  EXPECT_EQ(a.Add(90 * kMinute).In(3600).Format(kRFC3339), "2009-11-23T02:30:00+01:00");
  // Date carries out-of-range fields as Go does.
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0), Time::Date(2024, 1, 1, 0, 0, 0));
  // Several carries at once: day 0 of March 2024 is 29 February, hour 24 moves it to 1 March, and
  // second -1 is cancelled by the full second of nanoseconds.
  EXPECT_EQ(Time::Date(2024, 3, 0, 24, 0, -1, 1'000'000'000), Time::Date(2024, 3, 1, 0, 0, 0));

  // Order and equality are by instant, not zone.
  const Time b = a.In(-5 * 3600);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a, b);
  const Time later = a.Add(kNanosecond);
  EXPECT_TRUE(a.Before(later));
  EXPECT_TRUE(later.After(b));
  EXPECT_FALSE(a.Before(b));
  // Second -1 plus 999,999,999 ns is one nanosecond before the epoch, so the seconds must be
  // compared before the nanoseconds.
  EXPECT_LT(Time::Unix(-1, 999'999'999), Time::Unix(0, 0));

  // Nanoseconds outside the second are carried, as Go's time.Unix does.
  EXPECT_EQ(Time::Unix(1, -1).Unix(), 0);
  EXPECT_EQ(Time::Unix(1, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::Unix(0, 2'500'000'000).Unix(), 2);
  // Rounds down, not toward zero: -1 ms is second -1 with 999,000,000 ns, which keeps the
  // nanoseconds within [0, 1e9).
  EXPECT_EQ(Time::UnixMilli(-1).UTC().Format(kRFC3339Nano), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixNano(-1).UnixNano(), -1);
}

TEST(Time, ConvertsToAndFromChrono) {
  using namespace std::chrono;
  const Time t = Time::Unix(1700000000, 123456789);
  system_clock::time_point tp = t.ToTimePoint();
  // The tick of system_clock depends on the platform, hence the cast before counting. The exact
  // value, and the round trip below, need a tick no coarser than a nanosecond.
  EXPECT_EQ(duration_cast<nanoseconds>(tp.time_since_epoch()).count(), 1700000000123456789);
  EXPECT_EQ(Time::FromTimePoint(tp), t);
  EXPECT_EQ(Time::FromTimePoint(system_clock::time_point{}).Unix(), 0);
  // The zero time is far outside what a system_clock time_point holds.
  EXPECT_EQ(Time{}.ToTimePoint(), system_clock::time_point::min());
  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Assumes the machine's clock reads later than November 2023.
  EXPECT_GT(now.Unix(), 1700000000);
}

// Runs with a POSIX TZ rule, so no zone files are needed, and restores TZ afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the value into a string, since the pointer from getenv may no longer be valid once
    // setenv has run.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // Five hours behind UTC, with daylight time from the second Sunday of March to the first
    // Sunday of November.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    // localtime_r is not required to reread TZ, so the change is applied explicitly; TearDown does
    // the same so that later tests see the old zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set at all, which differs from TZ set to an empty string: the first is
  // undone with unsetenv, the second by setting it again.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, OffsetAndAbbreviationFollowTheInstant) {
  const Time winter = Time::Unix(1136239445, 0);  // 2006-01-02T22:04:05Z
  EXPECT_EQ(winter.String(), "2006-01-02 17:04:05 -0500 EST");
  EXPECT_EQ(winter.OffsetSeconds(), -5 * 3600);
  // Add must look the local zone up again for the new instant: 180 days later it is 22:04:05 in
  // UTC once more, but the clock shows 18:04:05 EDT, not 17:04:05 EST.
  const Time summer = winter.Add(180 * 24 * kHour);
  EXPECT_EQ(summer.String(), "2006-07-01 18:04:05 -0400 EDT");
  EXPECT_EQ(summer.UTC().Local().ZoneName(), "EDT");
  // The rule has no starting year, so it holds for 1900 too. Midnight UTC on 1 March is 19:00 the
  // evening before, the 28th, as 1900 has no leap day.
  EXPECT_EQ(Time::Unix(-2203891200, 0).Format("2006-01-02 15:04 MST"), "1900-02-28 19:00 EST");

  // An abbreviation the local zone uses takes its offset; another one is taken as offset 0.
  Result<Time> edt = ParseTime("2006-01-02 15:04:05 MST", "2006-07-01 18:04:05 EDT");
  ASSERT_TRUE(edt.has_value());
  EXPECT_EQ(*edt, summer);
  // Equality ignores the zone, so the text is compared as well to cover offset and name.
  EXPECT_EQ(edt->String(), summer.String());
  Result<Time> est = ParseTime("2006-01-02 15:04:05 MST", "2006-07-01 18:04:05 EST");
  ASSERT_TRUE(est.has_value());
  // EST is accepted in July although EDT is in force then, and keeps its own -5 h: 18:04:05 EST is
  // 23:04:05 UTC, an hour after summer.
  EXPECT_EQ(est->Sub(summer), kHour);
  Result<Time> other = ParseTime("2006-01-02 15:04:05 MST", "2006-07-01 18:04:05 CET");
  ASSERT_TRUE(other.has_value());
  // The unknown name is kept for display, but the clock reading is taken as UTC; the offset
  // usually meant by CET is not applied.
  EXPECT_EQ(other->String(), "2006-07-01 18:04:05 +0000 CET");
}

}  // namespace
}  // namespace base
