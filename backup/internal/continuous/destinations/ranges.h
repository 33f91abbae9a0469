// Sequence-number and time ranges of the backup location's history records: what a record's
// generations cover, the gaps it will never fill, and the time span its data was written in.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/continuous/destinations/list.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"

namespace backup::continuous::destinations {

// Both ends inclusive.
struct SeqnoRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool Contains(uint64_t seqno) const { return start <= seqno && seqno <= end; }
  // Either end of one range lies in the other.
  bool Intersects(const SeqnoRange& other) const {
    return Contains(other.start) || Contains(other.end) || other.Contains(start) || other.Contains(end);
  }

  friend bool operator==(const SeqnoRange&, const SeqnoRange&) = default;
  static constexpr std::string_view kGoName = "destinations.SeqnoRange";
  static constexpr auto kFields =
      std::make_tuple(base::F("Start", &SeqnoRange::start, "start"), base::F("End", &SeqnoRange::end, "end"));
};

struct SeqnoRanges : NilableList<SeqnoRange> {
  using NilableList<SeqnoRange>::NilableList;

  // The first range that contains seqno.
  std::optional<SeqnoRange> RangeContaining(uint64_t seqno) const;
  // The first range that intersects r.
  std::optional<SeqnoRange> RangeIntersecting(const SeqnoRange& r) const;
};

// Both ends inclusive. JSON {"Start", "End"}, RFC 3339 with nanoseconds.
struct TimeRange {
  base::Time start{};
  base::Time end{};

  bool Contains(const base::Time& t) const { return start <= t && t <= end; }

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
  static constexpr std::string_view kGoName = "destinations.TimeRange";
  static constexpr auto kFields =
      std::make_tuple(base::F("Start", &TimeRange::start), base::F("End", &TimeRange::end));
};

// A stretch of sequence numbers and the time span its data was written in.
struct SeqnoTimeRange {
  SeqnoRange seqnos{};
  TimeRange time_estimate{};

  friend bool operator==(const SeqnoTimeRange&, const SeqnoTimeRange&) = default;
  static constexpr std::string_view kGoName = "destinations.SeqnoTimeRange";
  static constexpr auto kFields = std::make_tuple(base::F("Seqnos", &SeqnoTimeRange::seqnos),
                                                  base::F("TimeEstimate", &SeqnoTimeRange::time_estimate));
};

struct SeqnoTimeRanges : std::vector<SeqnoTimeRange> {
  using std::vector<SeqnoTimeRange>::vector;

  // The sequence numbers of the first element whose sequence numbers contain seqno.
  std::optional<SeqnoRange> RangeContainingSeqno(uint64_t seqno) const;
  // The sequence numbers of the first element whose sequence numbers intersect r.
  std::optional<SeqnoRange> RangeIntersectingSeqno(const SeqnoRange& r) const;
};

// The instant a CAS stands for (nanoseconds since the Unix epoch), in the local zone.
base::Time CASTime(uint64_t cas);

// A gap found inside a range that should have been whole: "found a gap, %d-%d, in seqno range
// %d-%d". Returned as a typed record (base::As<ErrGapInRange>).
struct ErrGapInRange {
  SeqnoRange gap{};
  SeqnoRange range{};
  std::string Error() const;
};

}  // namespace backup::continuous::destinations
