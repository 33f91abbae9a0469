/*
 * Linear searches over lists of sequence-number ranges, plus the conversion of a CAS to an instant
 * and the text of the gap error. The searches go in list order and return the first match by
 * value, so where ranges overlap the earlier entry wins, and an empty list gives nullopt.
 */
#include "backup/internal/continuous/destinations/ranges.h"

#include <fmt/format.h>

namespace backup::continuous::destinations {

std::optional<SeqnoRange> SeqnoRanges::RangeContaining(uint64_t seqno) const {
  for (const SeqnoRange& r : *this)
    if (r.Contains(seqno)) return r;
  return std::nullopt;
}

std::optional<SeqnoRange> SeqnoRanges::RangeIntersecting(const SeqnoRange& other) const {
  for (const SeqnoRange& r : *this)
    if (r.Intersects(other)) return r;
  return std::nullopt;
}

std::optional<SeqnoRange> SeqnoTimeRanges::RangeContainingSeqno(uint64_t seqno) const {
  for (const SeqnoTimeRange& r : *this)
    if (r.seqnos.Contains(seqno)) return r.seqnos;
  return std::nullopt;
}

std::optional<SeqnoRange> SeqnoTimeRanges::RangeIntersectingSeqno(const SeqnoRange& other) const {
  for (const SeqnoTimeRange& r : *this)
    if (r.seqnos.Intersects(other)) return r.seqnos;
  return std::nullopt;
}

// For example, 1'700'000'000'123'456'789 becomes 1'700'000'000 seconds and 123'456'789
// nanoseconds.
base::Time CASTime(uint64_t cas) {
  // Split first: a CAS above 2^63 would not fit the signed nanoseconds.
  return base::Time::Unix(static_cast<int64_t>(cas / 1'000'000'000), static_cast<int64_t>(cas % 1'000'000'000));
}

std::string ErrGapInRange::Error() const {
  return fmt::format("found a gap, {}-{}, in seqno range {}-{}", gap.start, gap.end, range.start, range.end);
}

}  // namespace backup::continuous::destinations
