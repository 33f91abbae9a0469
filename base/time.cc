/*
 * Turns instants into calendar text and back, following Go's layout notation. An instant is sec_
 * (Unix seconds) plus nsec_, which the constructors and Add keep in 0..999999999; the zone fields
 * change how it is shown, not when it is. Format adds the offset to the seconds, splits the sum
 * into a Civil and walks the layout with NextChunk. ParseTime walks the layout with the same
 * NextChunk, gathers fields, builds the instant with Time::Date as if they were UTC, and then
 * subtracts the zone's offset. Local offsets come from the C library and depend on the instant, so
 * they are looked up after the seconds are final.
 */
#include "base/time.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/gofmt.h"

namespace base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero, which would put times before 1970 in the wrong day. Rounding
// down gives FloorDiv(-1, 86400) = -1, where -1 / 86400 is 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// A sum can overflow int64 just when both operands have the same sign, so the sign of b tells
// which end to return.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date, exact for any year (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its counted year and shifts no later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days since March 1, from 0. For April 1 the month index is 1 and (153 * 1 + 2) / 5 = 31, the
  // length of March.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Wall-clock fields as the layout elements print them. yday counts from 1, unlike tm_yday in the C
// library.
struct Civil {
  int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int yday;     // 1..366
  int weekday;  // 0 = Sunday
  int hour, min, sec;
};

// The inverse of DaysFromCivil, with the time of day added. wall is Unix seconds already shifted
// by the zone's offset. For wall = -1, days is -1 and secs is 86399, which reads as 1969-12-31
// 23:59:59.
Civil CivilFromWall(int64_t wall) {
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  // The remainder itself: days * kSecondsPerDay leaves int64 for the earliest seconds.
  const int64_t rem = wall % kSecondsPerDay;
  // days was rounded down, so a negative remainder moves up by one day to match it.
  const int64_t secs = rem < 0 ? rem + kSecondsPerDay : rem;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days, so the last day of a 4-, 100- or 400-year cycle does
  // not spill into the next year. For doe = 146096 this is (146096 - 100 + 4 - 1) / 365 = 399, the
  // last year of the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March, 0..11; the two lines below turn it back into day and month.
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February belong to the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
  // Measured from the real January 1, because doy above starts in March.
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  // Adding 4 lines the weeks up with Sunday. Day 0 gives 0 - 0 + 4 = 4, and day -5 gives -5 + 7 +
  // 4 = 6, a Saturday; FloorDiv keeps the result in 0..6 before 1970 too.
  c.weekday = static_cast<int>(days - FloorDiv(days + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
  c.hour = static_cast<int>(secs / 3600);
  c.min = static_cast<int>(secs / 60 % 60);
  c.sec = static_cast<int>(secs % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days before each month of a common year, with entry m - 1 for month m. The thirteenth entry lets
// DaysIn find December's length by the same subtraction.
constexpr std::array<int, 13> kDaysBefore = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// month must be 1..12, since it indexes the table unchecked. April is 120 - 90 = 30.
int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[static_cast<size_t>(month)] - kDaysBefore[static_cast<size_t>(month - 1)];
}

constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November",
    "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The default values are what LocalZoneAt returns when localtime_r fails.
struct LocalZone {
  int offset = 0;
  std::string name = "UTC";
};

// The local zone in force at a Unix time; UTC when the C library cannot tell.
LocalZone LocalZoneAt(int64_t unix) {
  static std::once_flag once;
  // POSIX does not require localtime_r to read the TZ setting as localtime does, so tzset has to
  // run before the first call. call_once makes concurrent first callers wait for it.
  std::call_once(once, [] { tzset(); });
  std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  // tm_zone points at storage the C library owns, so the name is copied into the string here.
  // tm_gmtoff is in seconds east of UTC.
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : ""};
}

// The offset the local zone gives to `name` around a Unix time, as Go's Location.lookupName: a
// use of that name in force at the instant wins, any use of it (the other half of the year)
// comes next. The C library cannot list a zone's names, so the two halves of the year are asked.
std::optional<int> LocalOffsetNamed(std::string_view name, int64_t unix) {
  // The fallback: the offset of the first probe whose name matched, used when the name is not in
  // force at the instant itself.
  std::optional<int> any;
  // Going back 182 days reaches the other side of a daylight saving change, so a July date can
  // still find the winter name.
  for (int64_t probe : {unix, unix - 182 * kSecondsPerDay}) {
    LocalZone z = LocalZoneAt(probe);
    if (z.name != name) continue;
    if (!any) any = z.offset;
    // unix is a wall-clock reading taken as if it were UTC, so the offset is subtracted to reach
    // the real instant before the name is checked again. With an offset of -18000, a reading of
    // 12:00 is checked at 17:00 UTC.
    if (LocalZoneAt(unix - z.offset).name == name) return LocalZoneAt(unix - z.offset).offset;
  }
  return any;
}

// --- Layout chunks, shared by Format and ParseTime -------------------------------------------------

enum class Std {
  kNone,
  kLongMonth,               // January
  kMonth,                   // Jan
  kNumMonth,                // 1
  kZeroMonth,               // 01
  kLongWeekDay,             // Monday
  kWeekDay,                 // Mon
  kDay,                     // 2
  kUnderDay,                // _2
  kZeroDay,                 // 02
  kUnderYearDay,            // __2
  kZeroYearDay,             // 002
  kHour,                    // 15
  kHour12,                  // 3
  kZeroHour12,              // 03
  kMinute,                  // 4
  kZeroMinute,              // 04
  kSecond,                  // 5
  kZeroSecond,              // 05
  kLongYear,                // 2006
  kYear,                    // 06
  kPM,                      // PM
  kpm,                      // pm
  kTZ,                      // MST
  kISO8601TZ,               // Z0700
  kISO8601SecondsTZ,        // Z070000
  kISO8601ShortTZ,          // Z07
  kISO8601ColonTZ,          // Z07:00
  kISO8601ColonSecondsTZ,   // Z07:00:00
  kNumTZ,                   // -0700
  kNumSecondsTZ,            // -070000
  kNumShortTZ,              // -07
  kNumColonTZ,              // -07:00
  kNumColonSecondsTZ,       // -07:00:00
  kFracSecond0,             // .0, .00, ...: trailing zeros kept
  kFracSecond9,             // .9, .99, ...: trailing zeros dropped
};

// The views point into the layout given to NextChunk, so that text must outlive the chunk. prefix,
// elem and suffix together cover the whole layout. digits and separator are set just for
// fractional seconds.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view elem;    // the element's text in the layout
  std::string_view suffix;  // the layout after it
  int digits = 0;           // fractional seconds: how many
  char separator = '.';
};

// False past the end, so callers can probe for digits without checking the length first.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Keeps a short name from matching inside a longer word: "Janet" in a layout stays literal text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The next element of a layout, as Go's nextStdChunk finds it.
Chunk NextChunk(std::string_view layout) {
  // substr shortens the view at the end of the layout, so a token that does not fit compares
  // unequal.
  auto at = [&](size_t i, std::string_view token) { return layout.substr(i, token.size()) == token; };
  auto make = [&](size_t i, size_t len, Std std) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, len), layout.substr(i + len)};
  };
  // The leftmost match wins. Within a case, a longer token is tried before a shorter one that
  // begins it, as "January" before "Jan" and "2006" before "2"; swapping them would leave the rest
  // as stray text.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "January")) return make(i, 7, Std::kLongMonth);
        if (at(i, "Jan") && !StartsWithLower(layout.substr(i + 3))) return make(i, 3, Std::kMonth);
        break;
      case 'M':
        if (at(i, "Monday")) return make(i, 6, Std::kLongWeekDay);
        if (at(i, "Mon") && !StartsWithLower(layout.substr(i + 3))) return make(i, 3, Std::kWeekDay);
        if (at(i, "MST")) return make(i, 3, Std::kTZ);
        break;
      case '0': {
        // Indexed by the second digit minus '1': "03" gives kZeroHour12 and "06" gives kYear.
        static constexpr Std kZeroX[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                         Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6')
          return make(i, 2, kZeroX[layout[i + 1] - '1']);
        if (at(i, "002")) return make(i, 3, Std::kZeroYearDay);
        break;
      }
      case '1':
        if (at(i, "15")) return make(i, 2, Std::kHour);
        // A '1' that does not start "15" is a month wherever it stands, so "10" in a layout is a
        // month followed by a literal 0.
        return make(i, 1, Std::kNumMonth);
      case '2':
        if (at(i, "2006")) return make(i, 4, Std::kLongYear);
        return make(i, 1, Std::kDay);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and a year.
          if (at(i + 1, "2006")) return make(i + 1, 4, Std::kLongYear);
          return make(i, 2, Std::kUnderDay);
        }
        // "__2" gets here because its second character is an underscore, which fails the "_2" test
        // above.
        if (at(i, "__2")) return make(i, 3, Std::kUnderYearDay);
        break;
      case '3':
        return make(i, 1, Std::kHour12);
      case '4':
        return make(i, 1, Std::kMinute);
      case '5':
        return make(i, 1, Std::kSecond);
      case 'P':
        if (at(i, "PM")) return make(i, 2, Std::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, 2, Std::kpm);
        break;
      case '-':
        // "-070000" begins with "-0700", and "-07:00:00" with "-07:00", so the forms with seconds
        // are tested first. "-07" begins all the others and comes last. The 'Z' case follows the
        // same order.
        if (at(i, "-070000")) return make(i, 7, Std::kNumSecondsTZ);
        if (at(i, "-07:00:00")) return make(i, 9, Std::kNumColonSecondsTZ);
        if (at(i, "-0700")) return make(i, 5, Std::kNumTZ);
        if (at(i, "-07:00")) return make(i, 6, Std::kNumColonTZ);
        if (at(i, "-07")) return make(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, 7, Std::kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return make(i, 9, Std::kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return make(i, 5, Std::kISO8601TZ);
        if (at(i, "Z07:00")) return make(i, 6, Std::kISO8601ColonTZ);
        if (at(i, "Z07")) return make(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A run of one repeated digit (0 or 9) that is not followed by more digits.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // In ".001" the run of zeros ends at another digit, so the point stays literal and the
          // scan goes on, finding "01" as the month.
          if (!IsDigitAt(layout, j)) {
            Chunk c = make(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            // The separator is part of the element but not of the count: ".000" has 3 digits.
            c.digits = static_cast<int>(j - i - 1);
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Nothing left to interpret: the rest of the layout is the prefix, and kNone tells both callers
  // to finish after handling it.
  return Chunk{layout, Std::kNone, {}, {}};
}

// These forms stand for a zero offset with the letter Z, both when printed and when read.
bool IsISO8601(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601SecondsTZ || s == Std::kISO8601ShortTZ ||
         s == Std::kISO8601ColonTZ || s == Std::kISO8601ColonSecondsTZ;
}

// Appends x in decimal with at least `width` digits (zero-padded), the sign before the padding.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    // Negated as unsigned, so INT64_MIN has a magnitude too; negating it as int64 would overflow.
    u = -u;
  }
  // Twenty places hold the largest uint64. Digits come out lowest first and are copied backwards
  // below; the do-while gives 0 one digit.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign does not count toward the width, so -5 at width 4 becomes "-0005".
  for (int pad = width - n; pad > 0; --pad) b += '0';
  while (n > 0) b += digits[--n];
}

// Writes all nine digits and then cuts, so the fraction is truncated, not rounded. 120000000 ns
// becomes ".120" for ".000" and ".12" for ".999".
void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  bool trim = c.std == Std::kFracSecond9;
  int n = std::min(c.digits, 9);
  // Returning before the separator is written leaves no lone point after a whole second.
  if (trim && (n == 0 || nanosec == 0)) return;
  size_t start = b.size();
  b += c.separator;
  AppendInt(b, nanosec, 9);
  b.resize(start + 1 + static_cast<size_t>(n));
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    // Reached with nothing but the separator when the kept digits were all zero: 5 ns under ".999"
    // is cut to ".000", trimmed to "." and then removed.
    if (b.size() > start && b.back() == c.separator) b.pop_back();
  }
}

}  // namespace

// --- Construction ------------------------------------------------------------------------------

Time Time::WithZone(Zone zone, int offset, std::string_view name) const {
  // Works on a copy and leaves sec_ and nsec_ alone, so the result is the same instant shown
  // differently.
  Time t = *this;
  t.zone_ = zone;
  t.offset_ = offset;
  // A name longer than kMaxName is cut to fit the fixed buffer, which needs no terminator because
  // its length is stored.
  t.name_len_ = static_cast<uint8_t>(std::min(name.size(), kMaxName));
  std::copy_n(name.data(), t.name_len_, t.name_);
  return t;
}

Time Time::WithLocalZone() const {
  // The offset depends on the instant, so code that changes sec_ has to do so before calling this.
  LocalZone z = LocalZoneAt(sec_);
  return WithZone(Zone::kLocal, z.offset, z.name);
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Seconds at the ends of the range wrap, as Go's int64 does, instead of overflowing.
  auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  // nsec may be any int64; whole seconds move into sec. Division truncates toward zero, so a
  // negative remainder then borrows one second: Unix(0, -1) becomes sec -1, nsec 999999999.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t n = nsec / kNanosPerSecond;
    sec = add(sec, n);
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = add(sec, -1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t.WithLocalZone();
}

Time Time::UnixNano(int64_t nsec) { return Unix(0, nsec); }

// Quotient and remainder share a sign, and Unix settles a negative remainder: -1 ms becomes sec
// -1, nsec 999000000.
Time Time::UnixMilli(int64_t msec) { return Unix(msec / 1000, msec % 1000 * 1'000'000); }

// Fields outside their usual ranges carry into the larger ones, and the result is the instant they
// name in UTC. ParseTime relies on that and corrects for the zone afterwards.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  int64_t m = int64_t{month} - 1;
  // Month 0 gives m = -1, so the year drops by one and m becomes 11, December of the year before.
  int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Rounding down keeps ns in 0..999999999: nsec = -1 takes one second from sec and leaves
  // 999999999.
  int64_t s = int64_t{sec} + FloorDiv(nsec, kNanosPerSecond);
  int64_t ns = nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  // DaysFromCivil is asked for the first of the month and the day is added in 64 bits, so day 0 is
  // the last day of the previous month and day 32 of January is February 1.
  int64_t days = DaysFromCivil(y, static_cast<int>(m + 1), 1) + day - 1;
  Time t;
  t.sec_ = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{min} * 60 + s;
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return UnixNano(ns);
}

Time Time::UTC() const { return WithZone(Zone::kUTC, 0, "UTC"); }

Time Time::Local() const { return WithLocalZone(); }

// The offset is in seconds to add to UTC. The name may be empty; Format then prints the numeric
// offset where the layout asks for a name.
Time Time::In(int offset_seconds, std::string_view name) const {
  return WithZone(Zone::kFixed, offset_seconds, name);
}

// --- Arithmetic --------------------------------------------------------------------------------

int64_t Time::UnixNano() const {
  // Unsigned arithmetic wraps instead of overflowing, and the cast back gives the right negative
  // values: sec_ -1 with nsec_ 999999999 is -1.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000'000u + static_cast<uint64_t>(nsec_));
}

int64_t Time::UnixMilli() const {
  // nsec_ is not negative, so the result rounds down: one nanosecond before 1970 is -1000 + 999 =
  // -1.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u + static_cast<uint64_t>(nsec_ / 1'000'000));
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.count() / kNanosPerSecond;
  // Both parts are smaller than a second in size, so one carry or borrow is enough. With nsec_
  // 200000000 and d = -500 ms, the sum is -300000000, which becomes 700000000 with one second
  // less.
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  // Seconds stop at the ends of the int64 range here, while Unix wraps.
  t.sec_ = SaturatingAdd(sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  // The local offset may differ at the new instant (daylight saving time).
  return zone_ == Zone::kLocal ? t.WithLocalZone() : t;
}

Duration Time::Sub(const Time& u) const {
  // The difference in seconds times 10^9 can exceed int64, so it is computed in 128 bits. Instants
  // too far apart give the longest or shortest Duration.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  d = std::clamp<__int128>(d, INT64_MIN, INT64_MAX);
  return Duration{static_cast<int64_t>(d)};
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  using Tp = std::chrono::system_clock::time_point;
  using Dur = std::chrono::system_clock::duration;
  __int128 ns = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  // Scales to the clock's own tick, which differs between platforms. For a microsecond clock, 1500
  // ns becomes 1500 * 1000000 / 1000000000 = 1 tick.
  __int128 ticks = ns * Dur::period::den / (kNanosPerSecond * Dur::period::num);
  // sec_ reaches much further than a time_point can, so the value is limited before the narrowing
  // cast.
  ticks = std::clamp<__int128>(ticks, Dur::min().count(), Dur::max().count());
  return Tp(Dur(static_cast<Dur::rep>(ticks)));
}

// --- Format ------------------------------------------------------------------------------------

std::string Time::Format(std::string_view layout) const {
  std::string b;
  b.reserve(layout.size() + 10);
  const Civil c = CivilFromWall(SaturatingAdd(sec_, offset_));
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b += ch.prefix;
    // The check comes after the prefix is appended because the last chunk carries the layout's
    // trailing literal text.
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case Std::kYear:
        // The sign is dropped: 1999 prints "99" and -44 prints "44".
        AppendInt(b, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case Std::kLongYear:
        // Four is the least width, so year 10000 prints five digits. ParseTime reads exactly four,
        // so such text does not read back with the same layout.
        AppendInt(b, c.year, 4);
        break;
      case Std::kMonth:
        b += kShortMonths[static_cast<size_t>(c.month - 1)];
        break;
      case Std::kLongMonth:
        b += kLongMonths[static_cast<size_t>(c.month - 1)];
        break;
      case Std::kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case Std::kWeekDay:
        b += kShortDays[static_cast<size_t>(c.weekday)];
        break;
      case Std::kLongWeekDay:
        b += kLongDays[static_cast<size_t>(c.weekday)];
        break;
      case Std::kDay:
        AppendInt(b, c.day, 0);
        break;
      case Std::kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case Std::kUnderYearDay:
        // Pads to three columns with spaces: "  7", " 42", "123".
        if (c.yday < 100) b += c.yday < 10 ? "  " : " ";
        AppendInt(b, c.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, c.yday, 3);
        break;
      case Std::kHour:
        AppendInt(b, c.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        // Noon is 12PM, midnight 12AM.
        AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, ch.std == Std::kZeroHour12 ? 2 : 0);
        break;
      case Std::kMinute:
        AppendInt(b, c.min, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, c.min, 2);
        break;
      case Std::kSecond:
        AppendInt(b, c.sec, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, c.sec, 2);
        break;
      case Std::kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case Std::kTZ:
        if (name_len_ > 0) {
          b += ZoneName();
        } else {
          // No name for this zone, but one must be printed: the -0700 form.
          int zone = offset_ / 60;
          b += zone < 0 ? '-' : '+';
          if (zone < 0) zone = -zone;
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        AppendNano(b, nsec_, ch);
        break;
      case Std::kNone:
        break;
      default: {  // the numeric zones; the "Z" forms print Z for UTC
        if (offset_ == 0 && IsISO8601(ch.std)) {
          b += 'Z';
          break;
        }
        // Minutes carry the sign until it is printed: -19800 gives -330, then '-', 330, and so 05
        // and 30.
        int zone = offset_ / 60;
        int absoffset = offset_;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ ||
                     ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        if (colon) b += ':';
        if (ch.std != Std::kNumShortTZ && ch.std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTZ ||
            ch.std == Std::kNumColonSecondsTZ || ch.std == Std::kISO8601ColonSecondsTZ) {
          if (colon) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

std::string Time::MarshalJSON() const { return "\"" + Format(kRFC3339Nano) + "\""; }

// --- Parse -------------------------------------------------------------------------------------

std::string TimeParseError::Error() const {
  // An empty message selects the standard wording, which names the element and the text that did
  // not match it. A filled one follows the quoted value directly, so it brings its own ": ".
  if (message.empty())
    return "parsing time " + QuoteTimeText(value) + " as " + QuoteTimeText(layout) + ": cannot parse " +
           QuoteTimeText(value_elem) + " as " + QuoteTimeText(layout_elem);
  return "parsing time " + QuoteTimeText(value) + message;
}

namespace {

Error ParseFailure(std::string_view layout, std::string_view value, std::string_view layout_elem,
                   std::string_view value_elem, std::string message) {
  // The views are copied into strings because the error can outlive the texts the caller passed to
  // ParseTime.
  return Error::From(TimeParseError{std::string(layout), std::string(value), std::string(layout_elem),
                                    std::string(value_elem), std::move(message)});
}

// Removes `prefix` from the front of value, any run of spaces matching any other run.
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cut_spaces = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space in the layout needs at least one in the value, except at the end of the value,
      // where it matches nothing. On failure value stays where matching stopped, and ParseTime
      // reports the text from there.
      if (!value.empty() && value[0] != ' ') return false;
      cut_spaces(prefix);
      cut_spaces(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Go's atoi for layout elements: an optional sign and digits; empty is 0.
bool Atoi(std::string_view s, int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  for (char c : s) {
    // The limit is tested before the multiplication, so q * 10 cannot wrap. x is written on
    // success alone.
    if (c < '0' || c > '9' || q > (uint64_t{1} << 63) / 10) return false;
    q = q * 10 + static_cast<uint64_t>(c - '0');
    if (q > (uint64_t{1} << 63)) return false;
  }
  x = static_cast<int64_t>(neg ? -q : q);
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& n) {
  // Takes two digits when two are there: "7:" gives 7 and "12:" gives 12. On failure s and n are
  // left as they were.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int& n) {
  // Unlike GetNum, this overwrites n even when it fails. With fixed set, "042" reads as 42 and
  // "42" is refused.
  n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  s.remove_prefix(i);
  return true;
}

// Case-insensitive (ASCII letters only) lookup of a name at the front of val.
template <size_t N>
bool Lookup(const std::array<std::string_view, N>& tab, std::string_view& val, int& index) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view v = tab[i];
    if (val.size() < v.size()) continue;
    bool ok = true;
    for (size_t k = 0; k < v.size() && ok; ++k) {
      char c1 = val[k], c2 = v[k];
      if (c1 == c2) continue;
      // Setting this bit folds ASCII capitals to lower case. The range test below then refuses
      // pairs of non-letters that differ in just that bit.
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      ok = c1 == c2 && c1 >= 'a' && c1 <= 'z';
    }
    if (ok) {
      index = static_cast<int>(i);
      val.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// value starts with the separator; the first n bytes (separator included) are the fraction.
// Digits past the ninth are ignored. A sign after the separator reads, and a negative fraction
// is a range error, as in Go.
bool ParseNanoseconds(std::string_view value, size_t n, int& ns, const char*& range_error) {
  if (!CommaOrPeriod(value[0])) return false;
  // The separator and nine digits make 10 characters; the caller removes the ignored digits from
  // the value.
  n = std::min<size_t>(n, 10);
  int64_t x = 0;
  if (!Atoi(value.substr(1, n - 1), x)) return false;
  if (x < 0) {
    // Returns true although no fraction was stored, because ParseTime looks at range_error before
    // the result.
    range_error = "fractional second";
    return true;
  }
  // Scales to nanoseconds by the digits missing from nine: ".12" has n = 3, so 12 is multiplied by
  // 10 seven times, giving 120000000.
  for (size_t i = n; i < 10; ++i) x *= 10;
  ns = static_cast<int>(x);
  return true;
}

// A signed hour offset ("+5", "-12") at the front of value: its length, 0 when there is none.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  uint64_t x = 0;
  for (; IsDigitAt(value, i); ++i) {
    x = x * 10 + static_cast<uint64_t>(value[i] - '0');
    // More than 12 hours counts as no offset at all. Stopping here also keeps x small however many
    // digits follow.
    if (x > 12) return 0;
  }
  // A sign with no digit after it is not an offset.
  return i == 1 ? 0 : i;
}

// The length of a zone abbreviation at the front of value, as Go's parseTimeZone accepts them.
std::optional<size_t> ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  // "GMT+3" takes 5 characters. "GMT+13" takes 3, since 13 is refused, and "+13" stays in the
  // value for the rest of the layout.
  if (value.starts_with("GMT")) return 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') {
    size_t n = ParseSignedOffset(value);
    if (n == 0) return std::nullopt;
    return n;
  }
  // Counting goes up to six so that six or more capitals can be told from five and refused.
  // Four-letter names must end in T, apart from WITA, and five-letter ones must as well.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      if (value[3] == 'T' || value.starts_with("WITA")) return 4;
      break;
    case 5:
      if (value[4] == 'T') return 5;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<Time> ParseTime(std::string_view layout, std::string_view value) {
  // layout and value shrink as they are read; these keep the full texts for error messages.
  const std::string_view alayout = layout, avalue = value;
  bool am = false, pm = false;
  int64_t year = 0;
  // -1 marks a month, day or day of the year that was not read, so the steps after the loop can
  // fill in a default or compare. The time fields simply default to 0.
  int month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  std::optional<int> zone_offset;
  std::string_view zone_name;

  for (;;) {
    Chunk ch = NextChunk(layout);
    if (!Skip(value, ch.prefix)) return std::unexpected(ParseFailure(alayout, avalue, ch.prefix, value, ""));
    if (ch.std == Std::kNone) {
      if (!value.empty())
        return std::unexpected(ParseFailure(alayout, avalue, "", value, ": extra text: " + QuoteTimeText(value)));
      break;
    }
    layout = ch.suffix;
    // The text before this element. Some cases consume part of it before failing, and the error
    // has to show it from the start.
    const std::string_view hold = value;
    const char* range_error = nullptr;
    bool ok = true;
    switch (ch.std) {
      case Std::kYear: {
        int64_t y = 0;
        if (value.size() < 2 || !Atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // 69 gives 1969 and 68 gives 2068.
        year = y >= 69 ? y + 1900 : y + 2000;  // Unix time starts Dec 31 1969 in some zones
        break;
      }
      case Std::kLongYear:
        // Atoi accepts a sign, so the first character is checked for a digit to keep "-123" from
        // reading as a year.
        if (value.size() < 4 || !IsDigitAt(value, 0) || !Atoi(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = Lookup(kShortMonths, value, month);
        // Lookup counts from 0 and months count from 1. If it fails, the changed value does not
        // matter because the parse ends below.
        ++month;
        break;
      case Std::kLongMonth:
        ok = Lookup(kLongMonths, value, month);
        ++month;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, ch.std == Std::kZeroMonth, month);
        // ok is checked first because month may still be -1 here, and a malformed number would
        // then be reported as out of range.
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      case Std::kWeekDay: {
        int ignored;  // the weekday is only checked for form
        ok = Lookup(kShortDays, value, ignored);
        break;
      }
      case Std::kLongWeekDay: {
        int ignored;
        ok = Lookup(kLongDays, value, ignored);
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (ch.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, ch.std == Std::kZeroDay, day);  // checked against the month below
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        // Up to two padding spaces are dropped, so "  7", " 42" and "123" all read.
        for (int i = 0; i < 2; ++i)
          if (ch.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum3(value, ch.std == Std::kZeroYearDay, yday);
        break;
      case Std::kHour:
        ok = GetNum(value, false, hour);
        if (hour < 0 || hour >= 24) range_error = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, ch.std == Std::kZeroHour12, hour);
        // Both 0 and 12 pass; AM and PM are applied after the loop, since a layout may put them
        // before the hour.
        if (hour < 0 || hour > 12) range_error = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, ch.std == Std::kZeroMinute, min);
        if (min < 0 || min >= 60) range_error = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, ch.std == Std::kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_error = "second";
          break;
        }
        // A fraction in the text that the layout does not spell out is taken too (so the RFC 3339
        // layout reads any precision).
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // If the layout has its own fraction element next, the digits are left for it. Otherwise
          // they are taken here: "07.25" under "05" gives 7 s and 250000000 ns.
          Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, nsec, range_error);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = ch.std == Std::kPM;
        // Each form accepts its own case alone: "pm" in the text fails under a layout with "PM".
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kTZ:
        // Tested first because ParseTimeZone would accept "UTC" as an ordinary three-letter name
        // and send it through the local zone lookup.
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        if (auto n = ParseTimeZone(value)) {
          // A view into the caller's text; it stays valid when value moves on.
          zone_name = value.substr(0, *n);
          value.remove_prefix(*n);
        } else {
          ok = false;
        }
        break;
      case Std::kFracSecond0: {
        // The layout's exact number of digits.
        size_t n = 1 + static_cast<size_t>(ch.digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        // Digits beyond the layout's count stay in the value: ".123" under ".00" leaves "3", which
        // fails as extra text if the layout ends there.
        ok = ParseNanoseconds(value, n, nsec, range_error);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        // A missing fraction is no error: nothing is consumed, and what follows is matched against
        // the rest of the layout.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;  // omitted
        // Any number of digits, as the seconds element would take.
        size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanoseconds(value, n, nsec, range_error);
        value.remove_prefix(n);
        break;
      }
      case Std::kNone:
        break;
      default: {  // numeric zones
        if (IsISO8601(ch.std) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // Where the minutes and seconds sit in each form (0: not written, read as "00").
        struct Shape {
          size_t len, mm, ss;
          bool colons;
        };
        Shape shape{5, 3, 0, false};  // -0700
        if (ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ) shape = {6, 4, 0, true};
        if (ch.std == Std::kISO8601ShortTZ || ch.std == Std::kNumShortTZ) shape = {3, 0, 0, false};
        if (ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ) shape = {9, 4, 7, true};
        if (ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTZ) shape = {7, 3, 5, false};
        // The length is tested first, which puts positions 3 and 6 inside the value for the forms
        // that look at them.
        if (value.size() < shape.len || (shape.colons && (value[3] != ':' || (shape.ss && value[6] != ':')))) {
          ok = false;
          break;
        }
        char sign = value[0];
        std::string_view hh = value.substr(1, 2);
        std::string_view mm = shape.mm ? value.substr(shape.mm, 2) : "00";
        std::string_view ss = shape.ss ? value.substr(shape.ss, 2) : "00";
        value.remove_prefix(shape.len);
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        // ">" rather than ">=": offsets of 24 hours or 60 minutes are written.
        if (h > 24) range_error = "time zone offset hour";
        if (m > 60) range_error = "time zone offset minute";
        if (s > 60) range_error = "time zone offset second";
        // In seconds: "-07:30" gives (7 * 60 + 30) * 60 = 27000, negated below.
        int offset = (h * 60 + m) * 60 + s;
        if (sign == '-') {
          offset = -offset;
        } else if (sign != '+') {
          ok = false;
        }
        zone_offset = offset;
        break;
      }
    }
    // A range error takes precedence over a malformed element. It reports the text after the
    // element, while a malformed one is shown from its start.
    if (range_error)
      return std::unexpected(
          ParseFailure(alayout, avalue, ch.elem, value, fmt::format(": {} out of range", range_error)));
    if (!ok) return std::unexpected(ParseFailure(alayout, avalue, ch.elem, hold, ""));
  }
  // 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. An hour already past noon is left alone.
  if (pm && hour < 12) hour += 12;
  else if (am && hour == 12) hour = 0;

  if (yday >= 0) {
    int m = 0, d = 0;
    // Resolved after the loop because the year may come later in the layout. In a leap year, day
    // 60 is February 29; later days move down by one to fit the common-year table.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Day 366 of a leap year has become 365 by now, so 366 is refused just for common years.
    if (yday < 1 || yday > 365)
      return std::unexpected(ParseFailure(alayout, avalue, "", value, ": day-of-year out of range"));
    if (m == 0) {
      // Months have at most 31 days, so this guess is right or one too low, and the next line
      // corrects it. Day 335 gives 334 / 31 + 1 = 11; 334 days come before December, which is less
      // than 335, so m is 12 and d is 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[static_cast<size_t>(m)] < yday) ++m;
      d = yday - kDaysBefore[static_cast<size_t>(m - 1)];
    }
    // Both a day of the year and a month or day must agree.
    if (month >= 0 && month != m)
      return std::unexpected(ParseFailure(alayout, avalue, "", value, ": day-of-year does not match month"));
    month = m;
    if (day >= 0 && day != d)
      return std::unexpected(ParseFailure(alayout, avalue, "", value, ": day-of-year does not match day"));
    day = d;
  } else {
    // A layout without a month or day means the first. A missing year stays 0, which counts as a
    // leap year, so "Feb 29" alone is accepted.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // The day could not be checked when it was read, because the month and year may follow it. month
  // is in 1..12 here, as DaysIn needs.
  if (day < 1 || day > DaysIn(month, year))
    return std::unexpected(ParseFailure(alayout, avalue, "", value, ": day out of range"));

  // The year has at most four digits, so it fits an int.
  Time t = Time::Date(static_cast<int>(year), month, day, hour, min, sec, nsec);
  // UTC or Z in the text takes precedence over any offset or name also read.
  if (utc) return t;
  if (zone_offset) {
    // t was built as if its fields were UTC. For "10:00 +02:00" subtracting 7200 gives 08:00 UTC,
    // and In makes it print as 10:00 again. A zone name read along with the offset is kept as a
    // label.
    t.sec_ -= *zone_offset;
    return t.In(*zone_offset, zone_name);
  }
  if (!zone_name.empty()) {
    if (std::optional<int> local = LocalOffsetNamed(zone_name, t.sec_)) {
      // The offset is subtracted before WithLocalZone, which looks up the zone at the final
      // instant.
      t.sec_ -= *local;
      return t.WithLocalZone();
    }
    // A name the local zone does not use: its offset is unknown, but "GMT+3" says it.
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
      int64_t hours = 0;
      // ParseTimeZone lets nothing but a sign and a number up to 12 follow "GMT", so this
      // conversion succeeds.
      Atoi(zone_name.substr(3), hours);
      offset = static_cast<int>(hours * 3600);
    }
    return t.In(offset, zone_name);
  }
  // With no zone in the text, the fields stand as UTC.
  return t;
}

}  // namespace base
