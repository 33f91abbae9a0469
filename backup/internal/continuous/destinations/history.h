// The history model of a vBucket in the backup location: where the data of each vBucket UUID on
// each node starts and why (its branch points), how branch points chain into histories from the
// oldest data to the newest, and which history leads to a restore target time. Restore asks it
// per vBucket, log collection writes its branch points and histories out.
//
// Times are CAS values read as nanoseconds since the Unix epoch, in the local zone.
//
// A point "carries" the vBucket UUID of its failover table's newest entry (its own UUID when the
// table is empty, which records never are: FindBranchPoints refuses such a record).
//
// Thread safety: functions of their arguments and of what the Dest reads. TraceHistory and
// ChooseHistory sort the list they are given in place, so it must not be shared meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/list.h"
#include "backup/internal/continuous/destinations/ranges.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/slog.h"
#include "base/time.h"

namespace backup::continuous::destinations {

enum BranchType : int {
  BranchTypeStart = 0,
  BranchTypeFailover = 1,
  BranchTypeTakeover = 2,
  BranchTypeActiveRestart = 3,
};

// Where the data of one vBucket UUID on one node starts. JSON keys are the field names.
struct VBucketBranchPoint {
  std::string node{};
  uint64_t uuid = 0;
  BranchType type = BranchTypeStart;
  SeqnoRange range{};  // the sequence numbers that start here
  TimeRange time_estimate{};
  NilableList<FailoverEntry> failover_table{};  // the record's, newest first

  // By range start, then range end; at equal ranges a failover point comes first.
  int Cmp(const VBucketBranchPoint& other) const;

  static constexpr std::string_view kGoName = "destinations.VBucketBranchPoint";
  static constexpr auto kFields = std::make_tuple(
      base::F("Node", &VBucketBranchPoint::node), base::F("UUID", &VBucketBranchPoint::uuid),
      base::F("Type", &VBucketBranchPoint::type), base::F("Range", &VBucketBranchPoint::range),
      base::F("TimeEstimate", &VBucketBranchPoint::time_estimate),
      base::F("FailoverTable", &VBucketBranchPoint::failover_table));
};

// One link of a history: the sequence numbers that one node's record of one vBucket UUID serves.
struct VBucketHistoryPoint {
  uint64_t uuid = 0;
  std::string node{};
  SeqnoRange range{};

  friend bool operator==(const VBucketHistoryPoint&, const VBucketHistoryPoint&) = default;
  static constexpr std::string_view kGoName = "destinations.VBucketHistoryPoint";
  static constexpr auto kFields =
      std::make_tuple(base::F("UUID", &VBucketHistoryPoint::uuid), base::F("Node", &VBucketHistoryPoint::node),
                      base::F("Range", &VBucketHistoryPoint::range));
};

// A chain of links, oldest first, with the time span from its first data to its last.
struct History {
  std::vector<VBucketHistoryPoint> points{};
  TimeRange time_range{};

  friend bool operator==(const History&, const History&) = default;
  static constexpr std::string_view kGoName = "destinations.History";
  static constexpr auto kFields =
      std::make_tuple(base::F("Points", &History::points), base::F("TimeRange", &History::time_range));
};

// The branch points of every record of the vBucket, in vBucket UUID order. Fails as a whole on
// the first error: a vBucket UUID without a readable record, a record without generations or
// failover table, a previous vBucket UUID without records, or a recorded gap between two of a
// record's ranges (ErrGapInRange with that gap, and the hole between the two ranges as the range).
base::Result<std::vector<VBucketBranchPoint>> FindBranchPoints(const base::Context& ctx, const Dest& dest,
                                                               uint16_t vbid);

// Sorts points (Cmp) and traces them into histories, one per root, at least one for a non-empty
// list.
std::vector<History> TraceHistory(std::vector<VBucketBranchPoint>& points);

// The history that covers target: the only one; else the one whose time range contains it
// ("overlapping histories for target time" when two do); else the latest when the target is after
// them all; else the first that starts after it. Fails when points is empty.
base::Result<History> ChooseHistory(const base::slog::Logger& logger, const base::Time& target,
                                    std::vector<VBucketBranchPoint>& points);

}  // namespace backup::continuous::destinations
