#include "backup/internal/continuous/destinations/ranges.h"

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

}  // namespace backup::continuous::destinations
