/*
 * Packs a marker into bytes, reads one back, and passes a marker list's JSON to shared list
 * helpers. A marker that goes through Pack and UnpackSnapshot loses its purge value.
 */
#include "backup/internal/value/snapshot.h"

#include "backup/internal/value/bigendian.h"
#include "backup/internal/value/json_list.h"

namespace backup::value {

std::array<uint8_t, PackedSnapshotBytes> Snapshot::Pack() const {
  // Starts uninitialised; the two writes below fill bytes 0 to 7 and 8 to 15.
  std::array<uint8_t, PackedSnapshotBytes> out;
  detail::PutBigEndian(out.data(), start);
  detail::PutBigEndian(out.data() + 8, end);
  return out;
}

base::Result<Snapshot> UnpackSnapshot(std::span<const uint8_t> packed) {
  // Must come before the reads, which take raw pointers at offsets 0 and 8 and cannot see the
  // length.
  if (packed.size() != PackedSnapshotBytes)
    return std::unexpected(
        base::Errorf("invalid packed snapshot marker: {} bytes, need {}", packed.size(), PackedSnapshotBytes));
  return Snapshot{detail::GetBigEndian<uint64_t>(packed.data()), detail::GetBigEndian<uint64_t>(packed.data() + 8),
                  std::nullopt};
}

void Snapshots::MarshalJSON(base::JsonWriter& w) const { detail::MarshalList(w, *this); }

base::Result<void> Snapshots::UnmarshalJSON(std::string_view raw) { return detail::UnmarshalList(raw, *this); }

}  // namespace backup::value
