// Sequence-number ranges of the backup location's history records: what a record's generations
// cover and the gaps it will never fill.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "backup/internal/continuous/destinations/list.h"
#include "base/error.h"
#include "base/fields.h"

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

}  // namespace backup::continuous::destinations
