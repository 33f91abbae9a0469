// Transfer statistics: what happened in one transfer (ClusterStats), per source bucket
// (BucketStats) and per vBucket (VBucketStats), with the text report and the JSON form the restore
// plan stores under "stats".
//
// A vBucket's record also drives resumption: every snapshot marker, failover log and document the
// sink accepts moves the current sink state of the vBucket's DataRange forward in place, and
// UpdateLPS hands a copy of that range to the EventHooks' PersistVBDataRange at snapshot ends and
// otherwise at most once per resume granularity ("OV_RESUME_GRANULARITY", default 30 s, read at
// each creation of a bucket's statistics).
//
// Thread safety:
// - ClusterStats is safe for concurrent use: its reader-writer lock guards the bucket table,
//   Users, FinishedAt and Complete; AddBucket, MarkComplete, AddUsersStats and String hold it
//   exclusively, the getters and the JSON writer shared. The warnings lists have their own locks.
// - A VBucketStats (and its DataRange) is changed only by the task that handles its vBucket;
//   other tasks (progress display, reports, JSON) read its counters and flags, each of which is
//   a relaxed atomic cell, so a report may combine values of slightly different moments.
// - BucketStats' own fields are set by the task that creates or completes the bucket and read by
//   others: those that change after creation are atomic cells too.
//
// Times are Unix nanoseconds from a Clock; tests give a fixed one, the default reads the system
// clock.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/utils/sync.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/failover.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/vbucket.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

// Bytes accounted per item, on top of its key and value lengths for documents.
inline constexpr uint64_t MutationBytes = 55;
inline constexpr uint64_t DeletionBytes = 42;
inline constexpr uint64_t ExpirationBytes = 44;
inline constexpr uint64_t SnapshotMarkerBytes = 44;       // without purge sequence number
inline constexpr uint64_t SnapshotMarkerv2_2Bytes = 60;   // with a purge sequence number
inline constexpr uint64_t FailoverLogBytes = 12;          // plus FailoverLogEntryBytes per entry

inline constexpr base::Duration DefaultResumeGranularity = std::chrono::seconds(30);

// A per-vBucket operation on a bucket for a vBucket that has no statistics record.
inline const base::Error ErrNoVBucketStats = base::Error::New("vBucket has no statistics");

// Unix nanoseconds now. An empty Clock is the system clock.
using Clock = std::function<int64_t()>;
int64_t SystemNow();

// A number or flag that one task changes and others read; relaxed, as each value is read alone.
template <class T>
class RelaxedCell {
 public:
  RelaxedCell() = default;
  explicit RelaxedCell(T v) : v_(v) {}
  RelaxedCell(const RelaxedCell&) = delete;
  RelaxedCell& operator=(const RelaxedCell&) = delete;

  T Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(T v) { v_.store(v, std::memory_order_relaxed); }
  // The previous value.
  T Exchange(T v) { return v_.exchange(v, std::memory_order_relaxed); }
  // Stores desired only when the cell holds expected; whether it did.
  bool CompareAndSwap(T expected, T desired) {
    return v_.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
  }
  void Add(T d)
    requires std::integral<T> && (!std::same_as<T, bool>)
  {
    v_.fetch_add(d, std::memory_order_relaxed);
  }

 private:
  std::atomic<T> v_{};
};

// What the continuous restore's sink offers for persisting ranges: with no range folder it does
// nothing and succeeds; otherwise it writes the range with PersistVBDataRange into the
// sub-folder "<bucket name>-<bucket UUID>" of its range folder. The plan's data step binds it,
// with the source bucket's name and UUID, as the PersistVBDataRange hook of the bucket's
// EventHooks; UpdateLPS returns its error unchanged.
class VBDataRangePersister {
 public:
  virtual ~VBDataRangePersister() = default;
  virtual base::Error PersistVBDataRange(std::string_view bucket_name, std::string_view bucket_uuid, uint16_t vb,
                                         const DataRange& range) = 0;
};

struct EventHooks {
  // Stores one vBucket's range; unset means nothing is persisted. Given a copy, never the
  // vBucket's own range.
  std::function<base::Error(uint16_t vb, const DataRange& range)> persist_vb_data_range;
};

struct BucketStatsOptions {
  DataRanges data_ranges;  // no entry at all: every vBucket gets a record
  EventHooks hooks;
  Clock clock;  // empty: the system clock (AddBucket passes the cluster's)
};

// Counts of the users-and-groups step of a restore.
struct UsersStats {
  int64_t users_created = 0;
  int64_t users_skipped = 0;
  int64_t users_overwritten = 0;
  int64_t groups_created = 0;
  int64_t groups_skipped = 0;
  int64_t groups_overwritten = 0;

  friend bool operator==(const UsersStats&, const UsersStats&) = default;

  static constexpr std::string_view kGoName = "value.UsersStats";
  static constexpr auto kFields = std::make_tuple(
      base::F("UsersCreated", &UsersStats::users_created, "usersCreated,omitempty"),
      base::F("UsersSkipped", &UsersStats::users_skipped, "usersSkipped,omitempty"),
      base::F("UsersOverwritten", &UsersStats::users_overwritten, "usersOverwritten,omitempty"),
      base::F("GroupsCreated", &UsersStats::groups_created, "groupsCreated,omitempty"),
      base::F("GroupsSkipped", &UsersStats::groups_skipped, "groupsSkipped,omitempty"),
      base::F("GroupsOverwritten", &UsersStats::groups_overwritten, "groupsOverwritten,omitempty"));
};

class VBucketStats {
 public:
  VBucketStats(std::string source, std::string sink, uint16_t vbid, EventHooks hooks,
               std::shared_ptr<DataRange> data_range, base::Duration granularity, Clock clock);
  VBucketStats(const VBucketStats&) = delete;
  VBucketStats& operator=(const VBucketStats&) = delete;

  const std::string source;
  const std::string sink;
  const uint16_t vbid;
  const EventHooks hooks;
  // Shared with the bucket's DataRanges; its sink's current state is moved forward in place.
  const std::shared_ptr<DataRange> data_range;

  RelaxedCell<uint64_t> bytes_received, bytes_errored, bytes_skipped;
  RelaxedCell<uint64_t> snapshot_markers_received, snapshot_markers_errored;
  RelaxedCell<uint64_t> failover_logs_received, failover_logs_errored;
  RelaxedCell<uint64_t> mutations_received, mutations_skipped, mutations_errored;
  RelaxedCell<uint64_t> deletions_received, deletions_skipped, deletions_errored;
  RelaxedCell<uint64_t> expirations_received, expirations_skipped, expirations_errored;
  RelaxedCell<bool> complete;
  RelaxedCell<bool> errored;

  base::Duration granularity() const { return granularity_; }

  // Accepted when, with L the last snapshot received (zeros when none): the start moves and the
  // end stays; or the marker starts at or after L's end; or it starts at 0 or at L's start and
  // ends at or after L's end. Else "snapshot marker for vBucket %d isn't valid %+v -> %+v". A
  // marker that does not continue L is logged at debug level. Validation changes nothing.
  base::Error ValidSnapshotMarker(const Snapshot& s) const;
  // Valid inside the last snapshot (only 0 when there is none); else "invalid sequence number %d
  // for vBucket %d snapshot is %+v".
  base::Error ValidSeqNo(uint64_t seq_no) const;

  void SnapshotMarkerReceived(const Snapshot& s, bool success);
  void FailoverLogReceived(const FailoverLog& log, bool success);
  // Success moves the current high sequence number to the document's; failure does not.
  void MutationReceived(const Document& doc, bool success);
  void DeletionReceived(const Document& doc, bool success);
  void ExpirationReceived(const Document& doc, bool success);
  // A skipped document still moves the current high sequence number.
  void MutationSkipped(const Document& doc);
  void DeletionSkipped(const Document& doc);
  void ExpirationSkipped(const Document& doc);
  // Errored, and the document counted as skipped without moving the high sequence number.
  void ChecksumFailed(const Document& doc);

  // Persists a copy of the range (its current high sequence number set to seq_no unless that is
  // 0) when forced, when seq_no ends the last snapshot, or when seq_no is new and more than the
  // granularity has passed since the last persistence. Without a hook nothing happens; a hook
  // error is returned and the persistence stays due.
  base::Error UpdateLPS(uint64_t seq_no, bool force);

  // "vBucket %d for bucket '%s' is already marked as completed" the second time.
  base::Error MarkComplete();

 private:
  struct SeqNoTimePair {
    uint64_t seq_no = 0;
    int64_t time = 0;  // Unix nanoseconds
  };
  enum Kind { kMutation, kDeletion, kExpiration };
  struct KindCounters;

  SinkDataRangeCommon& Current() const { return *data_range->sink->current; }
  KindCounters Counters(Kind kind);
  void Received(Kind kind, const Document& doc, bool success);
  void Skipped(Kind kind, const Document& doc);

  const base::Duration granularity_;
  const Clock clock_;
  SeqNoTimePair persisted_;  // the handling task's alone
};

class BucketStats {
 public:
  // Use NewBucketStats.
  BucketStats(std::string source, std::string sink, BucketStatsOptions options);
  BucketStats(const BucketStats&) = delete;
  BucketStats& operator=(const BucketStats&) = delete;

  const std::string source;
  const std::string sink;
  RelaxedCell<uint64_t> estimated_total_items, total_items;
  // How the restore's progress display computes progress.
  RelaxedCell<bool> force_progress_by_estimated_item_counts, force_progress_by_item_counts;
  // vBuckets with a data range at creation (0 when none had one, although all then get records).
  const uint64_t total_vbuckets;
  utils::AtomicBool txn_warning_printed, consistency_warning_printed, checksum_warning_printed;
  utils::ConcurrentSlice<std::string> warnings;
  RelaxedCell<int64_t> started_at;
  RelaxedCell<int64_t> finished_at;  // 0: not finished
  RelaxedCell<bool> complete;

  // The record of vb; nullptr when it has none.
  VBucketStats* VBucket(uint16_t vb) const { return vb < MaxVBuckets ? vbuckets_[vb].get() : nullptr; }

  // Delegations to the vBucket's record. Those with an error result fail with ErrNoVBucketStats
  // for a vBucket without one; the others then count nothing.
  base::Error ValidSnapshotMarker(uint16_t vb, const Snapshot& s) const;
  void SnapshotMarkerReceived(uint16_t vb, const Snapshot& s, bool success);
  void FailoverLogReceived(uint16_t vb, const FailoverLog& log, bool success);
  base::Error ValidSeqNo(uint16_t vb, uint64_t seq_no) const;
  base::Error UpdateLPS(uint16_t vb, uint64_t seq_no, bool force);
  // By the document's type; other types change nothing.
  void DocumentReceived(uint16_t vb, const Document& doc, bool success);
  void DocumentSkipped(uint16_t vb, const Document& doc);
  void ChecksumFailed(uint16_t vb, const Document& doc);
  // MarkComplete of each in list order; the first error stops and is returned.
  base::Error CompleteVBuckets(const std::vector<uint16_t>& vbs);

  // Bytes received + errored + skipped, over all vBuckets.
  uint64_t GetTotalBytesTransferred() const;
  // The nine document counters, over all vBuckets.
  uint64_t GetTotalItemsTransferred() const;
  bool GetErrored() const;
  uint64_t GetVBucketsComplete() const;
  uint64_t AggregateUint64(const std::function<uint64_t(const VBucketStats&)>& fn) const;

  // Sets Complete and FinishedAt; "bucket '%s' is already marked as completed" the second time.
  base::Error MarkComplete();
  // Takes the warnings out: each as "Warning in bucket %q: %s\n".
  std::string WarningsString();
  // The text report; fixes FinishedAt at now when it is not set.
  std::string String();
  void MarshalJSON(base::JsonWriter& w) const;

 private:
  int64_t Now() const { return clock_(); }

  const Clock clock_;
  std::array<std::unique_ptr<VBucketStats>, MaxVBuckets> vbuckets_;  // fixed at creation
};

// Reads "OV_RESUME_GRANULARITY" (logging "(Value) (%s) Resume granularity changed to: %s" when
// it is set to a duration) and makes a record per vBucket of the options' ranges, or for all
// MaxVBuckets vBuckets when there are none. A range without sink states (as a range file may
// hold) gets them as NewDataRanges builds them, since every record moves its current state.
std::shared_ptr<BucketStats> NewBucketStats(std::string source, std::string sink, BucketStatsOptions options);

class ClusterStats {
 public:
  // Use NewClusterStats.
  explicit ClusterStats(Clock clock);
  ClusterStats(const ClusterStats&) = delete;
  ClusterStats& operator=(const ClusterStats&) = delete;

  // Appended by AddUsersStats and the continuous restore.
  utils::ConcurrentSlice<std::string> warnings;

  int64_t StartedAt() const { return started_at_; }
  int64_t FinishedAt() const;
  std::optional<UsersStats> Users() const;
  std::map<std::string, std::shared_ptr<BucketStats>> Buckets() const;

  // The source bucket's record: the existing one (sink and options then ignored), else a new one.
  // Options without a clock get the cluster's.
  std::shared_ptr<BucketStats> AddBucket(const std::string& source, const std::string& sink,
                                         BucketStatsOptions options);
  // Sets Complete and FinishedAt; "cluster is already marked as complete" the second time.
  base::Error MarkComplete();
  // False while any bucket is not complete, else Complete.
  bool GetComplete() const;
  bool GetErrored() const;
  uint64_t GetTotalBytesTransferred() const;
  uint64_t GetTotalItemsTransferred() const;
  // Keeps the record; the first one with skipped (else overwritten) users or groups adds the
  // warning "Restore has %s some users and/or groups. Please check the logs for more information.".
  void AddUsersStats(const std::optional<UsersStats>& users);
  // Takes the warnings out: each as "Warning: %s\n".
  std::string WarningsString();
  // The text report, under one exclusive hold of the lock; fixes FinishedAt at now when not set.
  std::string String();
  void MarshalJSON(base::JsonWriter& w) const;

 private:
  const Clock clock_;
  const int64_t started_at_;

  mutable std::shared_mutex lock_;  // guards the fields below
  int64_t finished_at_ = 0;
  std::map<std::string, std::shared_ptr<BucketStats>> buckets_;  // by source bucket name
  std::optional<UsersStats> users_;
  bool users_warning_printed_ = false;
  bool complete_ = false;
};

// StartedAt now, no buckets, Users a present record of zeros.
std::shared_ptr<ClusterStats> NewClusterStats(Clock clock = {});

// Progress counts of one restore plan operation.
struct PlanStats {
  std::string current_operation_description;
  int64_t total_operations = 0;
  int64_t completed_operations = 0;
  int64_t kv_operations = 0;
  int64_t completed_kv_operations = 0;

  friend bool operator==(const PlanStats&, const PlanStats&) = default;
};

class PlanOperation {
 public:
  virtual ~PlanOperation() = default;
  virtual PlanStats Stats() const = 0;
};

// running plus op's counts; the description stays running's when set, else becomes op's while op
// is unfinished. Folded over a plan's operations: the first unfinished operation's description.
PlanStats AggregateOperationStats(const PlanOperation& op, PlanStats running);

}  // namespace backup::value
