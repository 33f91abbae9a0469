// Snapshot markers: the sequence-number windows a vBucket's changes arrive in. Packed as 16
// big-endian bytes, start then end; the purge sequence number is not packed. In JSON a marker is
// {"start","end","purge"}, "purge" left out when absent, and Snapshots the array of markers; the Go
// value text shows a missing purge as <nil>: {Start:5 End:60 Purge:<nil>}.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

inline constexpr std::size_t PackedSnapshotBytes = 16;

struct Snapshot {
  uint64_t start = 0;
  uint64_t end = 0;
  std::optional<uint64_t> purge;  // carried by newer markers only

  std::array<uint8_t, PackedSnapshotBytes> Pack() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  static constexpr std::string_view kGoName = "value.Snapshot";
  static constexpr auto kFields = std::make_tuple(base::F("Start", &Snapshot::start, "start"),
                                                  base::F("End", &Snapshot::end, "end"),
                                                  base::F("Purge", &Snapshot::purge, "purge,omitempty"));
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

  // JSON: the array of markers ([] when empty); null reads as an empty list.
  void MarshalJSON(base::JsonWriter& w) const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

}  // namespace backup::value
