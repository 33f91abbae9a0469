// The failover log of a vBucket: from each entry's sequence number on, the vBucket's history
// carries that entry's UUID. Packed as 16 big-endian bytes per entry, sequence number then UUID.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace backup::value {

inline constexpr std::size_t FailoverLogEntryBytes = 16;

inline const base::Error ErrFailoverLogOrder =
    base::Error::New("sequence number must be higher than sequence number in last log entry");

struct FailoverEntry {
  uint64_t seq_no = 0;
  uint64_t uuid = 0;

  friend bool operator==(const FailoverEntry&, const FailoverEntry&) = default;
};

// Entries ordered by sequence number, never decreasing, the latest last.
class FailoverLog : public std::vector<FailoverEntry> {
 public:
  using std::vector<FailoverEntry>::vector;

  std::vector<uint8_t> Pack() const;
  // The last entry; {0, 0} when the log is empty.
  FailoverEntry GetLatestEntry() const;
  // The UUID in force at seq_no: that of the latest entry starting at or before it; 0 when none.
  uint64_t GetUUID(uint64_t seq_no) const;
  // Whether the position (seq_no, uuid) lies on this history; (0, 0) lies on every history.
  bool ValidRevision(uint64_t seq_no, uint64_t uuid) const;
};

// Reads every whole 16-byte record; trailing bytes short of a record are ignored, as the stored
// files have always been read. Fails with ErrFailoverLogOrder when a sequence number goes down.
base::Result<FailoverLog> UnpackFailoverLog(std::span<const uint8_t> packed);

}  // namespace backup::value
