// The older per-bucket data ranges, "range.json" of backups before version 7: one object keyed by
// vBucket id in decimal. Stored files carry the snapshot keys of the last position crossed:
// "snap_end" holds the start and "snap_start" the end, and they are read so.
//
// Plain values; a value belongs to one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <tuple>

#include "backup/internal/value/data_range.h"
#include "backup/internal/value/failover.h"
#include "base/fields.h"

namespace backup::archive {

// Where the sink had got to.
struct LastPositionBC {
  uint64_t snap_start = 0;
  uint64_t snap_end = 0;
  bool snap_complete = false;
  uint64_t seqno = 0;
  uint64_t purge = 0;
  value::FailoverLogBC log{};

  static constexpr std::string_view kGoName = "archive.LastPositionBC";
  static constexpr auto kFields = std::make_tuple(
      base::F("SnapStart", &LastPositionBC::snap_start, "snap_end"),
      base::F("SnapEnd", &LastPositionBC::snap_end, "snap_start"),
      base::F("SnapComplete", &LastPositionBC::snap_complete, "snap_complete"),
      base::F("Seqno", &LastPositionBC::seqno, "seqno"), base::F("Purge", &LastPositionBC::purge, "purge_seqno"),
      base::F("Log", &LastPositionBC::log, "log"));
};

// What the source held.
struct CurrentPositionBC {
  uint64_t seqno = 0;
  uint64_t purge = 0;
  value::FailoverLogBC log{};

  static constexpr std::string_view kGoName = "archive.CurrentPositionBC";
  static constexpr auto kFields = std::make_tuple(base::F("Seqno", &CurrentPositionBC::seqno, "seqno"),
                                                  base::F("Purge", &CurrentPositionBC::purge, "purge_seqno"),
                                                  base::F("Log", &CurrentPositionBC::log, "log"));
};

struct VBDataRangeBC {
  LastPositionBC last{};
  CurrentPositionBC cur{};

  static constexpr std::string_view kGoName = "archive.VBDataRangeBC";
  static constexpr auto kFields =
      std::make_tuple(base::F("Last", &VBDataRangeBC::last, "last"), base::F("Cur", &VBDataRangeBC::cur, "current"));
};

using DataRangesBC = std::map<uint16_t, VBDataRangeBC>;

// The range of the current form: the source from cur, the initial sink state from last, the
// current sink state from lps (the vBucket's last position). Version 0.
value::DataRange ConvertDataRange(const VBDataRangeBC& entry, const LastPositionBC& lps);

}  // namespace backup::archive
