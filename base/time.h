// Instants in time with a zone, as Go's time.Time, and Go's layout language for text both ways.
//
// A Time is a plain value: Unix seconds (int64), nanoseconds within the second, and the zone it
// is shown in (UTC, the local zone, or a fixed offset, optionally named). The default value is
// Go's zero time, 0001-01-01 00:00:00 UTC, for which IsZero() is true. Comparisons, Equal, Sub
// and operator<=> look at the instant only, never at the zone.
//
// The calendar is the proleptic Gregorian one, exact for any year (0001..9999 and well beyond,
// before 1970 too); it does not go through the C library. Only the local zone asks the C library,
// for the offset and abbreviation in force at an instant (localtime_r, TZ as read at first use).
//
// Format and ParseTime take Go layouts ("2006-01-02T15:04:05Z07:00"); their outputs and error
// texts are Go's. Thread safety: Time values are immutable; use them from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"

namespace base {

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

class Time {
 public:
  Time() = default;  // 0001-01-01 00:00:00 UTC

  // The current time, in the local zone.
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC, in the local zone; nsec
  // outside [0, 1e9) is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixNano(int64_t nsec);
  static Time UnixMilli(int64_t msec);
  // The given wall clock time in UTC. Out-of-range fields are carried as Go's time.Date does
  // (month 13 is January of the next year, second -1 the last second of the previous minute).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0);
  // In the local zone. time_point's range (about 1678..2262) is all a system_clock holds.
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  // The same instant shown in another zone.
  Time UTC() const;
  Time Local() const;
  // A fixed zone east of UTC; an empty name prints as the offset ("+0200") where a layout asks
  // for the zone abbreviation.
  Time In(int offset_seconds, std::string_view name = {}) const;

  int64_t Unix() const { return sec_; }
  // Go's arithmetic: wraps around outside about 1678..2262.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  // The zone abbreviation ("UTC", "CEST"); empty for an unnamed fixed zone.
  std::string_view ZoneName() const { return {name_, name_len_}; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time Add(Duration d) const;
  // t - u, saturated to the Duration range as Go does.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }
  bool Equal(const Time& u) const { return *this == u; }
  // By instant. (Go's == also compares zones; Equal is what Go code means almost always.)
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  std::string String() const;
  // Go's JSON form: the RFC 3339 text with nanoseconds, in double quotes. Go refuses years outside
  // 0..9999 here; this prints them as Format does, so keep such times out of JSON.
  std::string MarshalJSON() const;
  // Saturates outside the time_point range.
  std::chrono::system_clock::time_point ToTimePoint() const;

 private:
  friend Result<Time> ParseTime(std::string_view layout, std::string_view value);
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC
  static constexpr size_t kMaxName = 14;

  Time WithZone(Zone zone, int offset, std::string_view name) const;
  Time WithLocalZone() const;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  Zone zone_ = Zone::kUTC;
  uint8_t name_len_ = 3;
  char name_[kMaxName] = {'U', 'T', 'C'};  // longer abbreviations are cut
};

// What a failed ParseTime carries (found with As<TimeParseError>); Error() is Go's text.
struct TimeParseError {
  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;  // when set, replaces the "as ... cannot parse" part
  std::string Error() const;
};

// Go's time.Parse: text without a zone is UTC, "Z" is UTC, a numeric offset gives a fixed zone
// with that offset, an abbreviation takes the local zone's offset when the local zone uses that
// name then (otherwise offset 0, as Go does).
Result<Time> ParseTime(std::string_view layout, std::string_view value);

}  // namespace base

template <>
struct fmt::formatter<base::Time> : fmt::formatter<std::string_view> {
  auto format(const base::Time& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.String(), ctx);
  }
};
