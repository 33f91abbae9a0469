// The failover log of a vBucket: from each entry's sequence number on, the vBucket's history
// carries that entry's UUID. Packed as 16 big-endian bytes per entry, sequence number then UUID.
// In JSON an entry is {"seqno","uuid"} and a log the array of its entries; FailoverLogBC is the
// older repository layout's object form {"log": [entries]}.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

inline constexpr std::size_t FailoverLogEntryBytes = 16;

inline const base::Error ErrFailoverLogOrder =
    base::Error::New("sequence number must be higher than sequence number in last log entry");

struct FailoverEntry {
  uint64_t seq_no = 0;
  uint64_t uuid = 0;

  friend bool operator==(const FailoverEntry&, const FailoverEntry&) = default;

  static constexpr std::string_view kGoName = "value.FailoverEntry";
  static constexpr auto kFields =
      std::make_tuple(base::F("SeqNo", &FailoverEntry::seq_no, "seqno"), base::F("UUID", &FailoverEntry::uuid, "uuid"));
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

  // JSON: the array of entries ([] when empty); null reads as an empty log. The order is not
  // checked on reading.
  void MarshalJSON(base::JsonWriter& w) const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// A failover log in the older repository layout: {"log": [entries]}, with "log" left out when the
// log is empty; a missing or null "log" reads as an empty log.
class FailoverLogBC : public FailoverLog {
 public:
  using FailoverLog::FailoverLog;
  FailoverLogBC() = default;
  explicit FailoverLogBC(FailoverLog log) : FailoverLog(std::move(log)) {}

  void MarshalJSON(base::JsonWriter& w) const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// Reads every whole 16-byte record; trailing bytes short of a record are ignored, as the stored
// files have always been read. Fails with ErrFailoverLogOrder when a sequence number goes down.
base::Result<FailoverLog> UnpackFailoverLog(std::span<const uint8_t> packed);

}  // namespace backup::value
