// Snapshot markers: the sequence-number windows a vBucket's changes arrive in. Packed as 16
// big-endian bytes, start then end; the purge sequence number is not packed.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace backup::value {

inline constexpr std::size_t PackedSnapshotBytes = 16;

struct Snapshot {
  uint64_t start = 0;
  uint64_t end = 0;
  std::optional<uint64_t> purge;  // carried by newer markers only

  std::array<uint8_t, PackedSnapshotBytes> Pack() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Decodes exactly 16 bytes into a marker without purge sequence number.
base::Result<Snapshot> UnpackSnapshot(std::span<const uint8_t> packed);

// Markers in arrival order, the latest last.
class Snapshots : public std::vector<Snapshot> {
 public:
  using std::vector<Snapshot>::vector;

  // Start and end of the latest marker; 0 when there is none.
  uint64_t Start() const { return empty() ? 0 : back().start; }
  uint64_t End() const { return empty() ? 0 : back().end; }
  // The latest marker's purge sequence number; 0 when there is none or it carries none.
  uint64_t LastPurgeSeqNo() const { return empty() ? 0 : back().purge.value_or(0); }
};

}  // namespace backup::value
