// Data ranges: for each vBucket of a bucket, which sequence numbers a transfer takes from its
// source and how far the sink has got, kept in per-bucket tables of MaxVBuckets entries and stored
// one vBucket a file ("range_%d.json") so that an interrupted transfer resumes where it stopped.
//
// Range file: one JSON object without indentation and a newline, keys in the order below, each
// left out when zero, empty or absent:
//   {"version":1,"source":{"low_seqno":5,"high_seqno":90,"failover_log":[{"seqno":0,"uuid":77}]},
//    "sink":{"initial":{},"current":{"snapshots":[{"start":5,"end":60}],"high_seqno":60}}}
// Readers accept the keys in any order and take missing ones as zero or absent.
//
// Entries are shared, as the transfer needs them to be: NewDataRanges keeps the caller's source
// and sink records, and the transfer statistics keep each vBucket's DataRange and move its sink's
// current state forward in place. Copy gives a deep copy that shares nothing.
//
// Tables index by vBucket id and hold exactly MaxVBuckets slots: Get answers nullptr and Set
// refuses (ErrVBucketOutOfRange) for ids of MaxVBuckets and above, so no caller indexes past one.
//
// Durability: every range file is replaced atomically (a synced temporary sibling renamed over
// it), so a reader sees the previous complete file or the new one, never a partial write.
//
// Thread safety: values and tables are owned by one task at a time. PersistDataRanges and
// RetrieveDataRanges run their file work on their own worker pool and return after it stopped;
// the caller does not change the table while PersistDataRanges runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/value/failover.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/vbucket.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

using DataRangeVersion = int64_t;
inline constexpr DataRangeVersion DataRangeVersionOne = 1;
inline constexpr DataRangeVersion DataRangeVersionCurrent = DataRangeVersionOne;

// A vBucket id of MaxVBuckets or above given to a per-vBucket table or range file.
inline const base::Error ErrVBucketOutOfRange = base::Error::New("vBucket id out of range");

namespace detail {
// "vBucket <vb>: vBucket id out of range".
inline base::Error VBucketOutOfRange(uint16_t vb) {
  return base::Wrap(fmt::format("vBucket {}", vb), ErrVBucketOutOfRange);
}
}  // namespace detail

// What the source offers for the vBucket.
struct SourceDataRange {
  uint64_t low_seq_no = 0;
  uint64_t high_seq_no = 0;
  uint64_t purge_seq_no = 0;
  FailoverLog failover_log;

  SourceDataRange Copy() const { return *this; }

  friend bool operator==(const SourceDataRange&, const SourceDataRange&) = default;

  static constexpr std::string_view kGoName = "value.SourceDataRange";
  static constexpr auto kFields = std::make_tuple(
      base::F("LowSeqNo", &SourceDataRange::low_seq_no, "low_seqno,omitempty"),
      base::F("HighSeqNo", &SourceDataRange::high_seq_no, "high_seqno,omitempty"),
      base::F("PurgeSeqNo", &SourceDataRange::purge_seq_no, "purge_seqno,omitempty"),
      base::F("FailoverLog", &SourceDataRange::failover_log, "failover_log,omitempty"));
};

// One state of the sink for the vBucket.
struct SinkDataRangeCommon {
  Snapshots snapshots;  // markers received, the latest last
  uint64_t high_seq_no = 0;
  uint64_t purge_seq_no = 0;
  FailoverLog failover_log;  // the one last received

  SinkDataRangeCommon Copy() const { return *this; }

  friend bool operator==(const SinkDataRangeCommon&, const SinkDataRangeCommon&) = default;

  static constexpr std::string_view kGoName = "value.SinkDataRangeCommon";
  static constexpr auto kFields = std::make_tuple(
      base::F("Snapshots", &SinkDataRangeCommon::snapshots, "snapshots,omitempty"),
      base::F("HighSeqNo", &SinkDataRangeCommon::high_seq_no, "high_seqno,omitempty"),
      base::F("PurgeSeqNo", &SinkDataRangeCommon::purge_seq_no, "purge_seqno,omitempty"),
      base::F("FailoverLog", &SinkDataRangeCommon::failover_log, "failover_log,omitempty"));
};

struct SinkDataRange {
  std::shared_ptr<SinkDataRangeCommon> initial;  // the sink's state when the transfer began
  std::shared_ptr<SinkDataRangeCommon> current;  // the state reached so far

  // Deep; absent parts stay absent.
  SinkDataRange Copy() const;

  // By content, not by identity.
  friend bool operator==(const SinkDataRange& a, const SinkDataRange& b);

  static constexpr std::string_view kGoName = "value.SinkDataRange";
  static constexpr auto kFields = std::make_tuple(base::F("Initial", &SinkDataRange::initial, "initial,omitempty"),
                                                  base::F("Current", &SinkDataRange::current, "current,omitempty"));
};

struct DataRange {
  DataRangeVersion version = 0;
  std::shared_ptr<SourceDataRange> source;
  std::shared_ptr<SinkDataRange> sink;

  // Deep; absent parts stay absent (a range built by NewDataRanges has them all).
  DataRange Copy() const;

  // By content, not by identity.
  friend bool operator==(const DataRange& a, const DataRange& b);

  static constexpr std::string_view kGoName = "value.DataRange";
  static constexpr auto kFields = std::make_tuple(base::F("Version", &DataRange::version, "version,omitempty"),
                                                  base::F("Source", &DataRange::source, "source,omitempty"),
                                                  base::F("Sink", &DataRange::sink, "sink,omitempty"));
};

// Fills in what a sink range lacks, as NewDataRanges builds it: an empty initial state, and a
// current state copied from the initial one.
void CompleteSinkDataRange(SinkDataRange& sink);

// Empty snapshot list, zero sequence numbers, empty failover log.
inline SinkDataRangeCommon NewSinkDataRangeCommon() { return {}; }
// Initial and current both NewSinkDataRangeCommon().
SinkDataRange NewSinkDataRange();

// A fixed table of MaxVBuckets optional entries indexed by vBucket id; an absent entry means the
// vBucket takes no part in the transfer. Copying a table shares its entries.
template <class T>
class VBucketTable {
 public:
  using Entry = std::shared_ptr<T>;
  using Fn = std::function<base::Error(uint16_t vb, const Entry& entry)>;

  // The entry of vb; nullptr when absent or when vb is not a vBucket id.
  const Entry& Get(uint16_t vb) const { return vb < MaxVBuckets ? entries_[vb] : kAbsent; }
  // Stores (or, with nullptr, clears) the entry of vb; ErrVBucketOutOfRange for other ids.
  base::Error Set(uint16_t vb, Entry entry) {
    if (vb >= MaxVBuckets) return detail::VBucketOutOfRange(vb);
    entries_[vb] = std::move(entry);
    return {};
  }

 protected:
  std::size_t CountPresent() const {
    std::size_t n = 0;
    for (const Entry& e : entries_) n += e != nullptr;
    return n;
  }
  base::Error ForEachAscending(const Fn& fn) const {
    for (uint16_t vb = 0; vb < MaxVBuckets; ++vb)
      if (entries_[vb])
        if (base::Error err = fn(vb, entries_[vb])) return err;
    return {};
  }

  std::array<Entry, MaxVBuckets> entries_{};

 private:
  static inline const Entry kAbsent{};
};

// Priorities by vBucket id; a vBucket not listed has priority 0.
using VBucketPriorities = std::map<uint16_t, int64_t>;

class DataRanges : public VBucketTable<DataRange> {
 public:
  // fn for each present entry, highest priority first, through the tooling priority queue: equal
  // priorities leave in that queue's heap order, which without priorities is the lowest present
  // id first, then the others from the highest down (0, 1, 2, 3 are visited as 0, 3, 2, 1). The
  // first error stops the walk and is returned.
  base::Error ForEach(const Fn& fn) const { return ForEach(nullptr, fn); }
  base::Error ForEach(const VBucketPriorities* priorities, const Fn& fn) const;

  std::size_t NumTransferring() const { return CountPresent(); }
  // The present ids in the order ForEach without priorities visits them.
  std::vector<uint16_t> Transferring() const;
};

class SourceDataRanges : public VBucketTable<SourceDataRange> {
 public:
  // fn for each present entry in ascending vBucket order; stops at and returns the first error.
  base::Error ForEach(const Fn& fn) const { return ForEachAscending(fn); }
  std::size_t NumTransferring() const { return CountPresent(); }
};

class SinkDataRanges : public VBucketTable<SinkDataRange> {
 public:
  // fn for each present entry in ascending vBucket order; stops at and returns the first error.
  base::Error ForEach(const Fn& fn) const { return ForEachAscending(fn); }
  std::size_t NumExisting() const { return CountPresent(); }
};

// One range per vBucket with a source entry (a sink entry alone is ignored): version 1, the
// source entry itself and the sink entry itself (NewSinkDataRange() when there is none). The sink
// entry is completed in place: a missing current state becomes a copy of the initial one, the
// current purge sequence number the source's, and the current high sequence number is raised to
// the end of its last snapshot when that is higher.
DataRanges NewDataRanges(const SourceDataRanges& sources, const SinkDataRanges& sinks);
// Every vBucket present, each with an empty source and an empty sink.
DataRanges NewDummyDataRanges();

// The file name of vb's range: "range_%d.json".
std::string DataRangeFileName(uint16_t vb);

// Writes vb's range file in folder (created with its parents, mode 0770, when missing) through an
// atomic replacement; the file gets mode 0660. Errors: "failed to create ranges directory: %w",
// the write's own error unchanged, ErrVBucketOutOfRange for an id that is not a vBucket's.
base::Error PersistVBDataRange(const std::string& folder, uint16_t vb, const DataRange& range);
// The file of every present entry, written on a worker pool; the first failure is returned, and
// every file is then either wholly new or wholly old. "failed to create directory: %w" when the
// folder cannot be made.
base::Error PersistDataRanges(const std::string& folder, const DataRanges& ranges);
// Reads every "range_<digits>.json" of folder on a worker pool; other names are ignored.
// Errors: "failed to read directory contents: %w", "failed to read data range for vBucket %d: %w"
// for a file that cannot be read or decoded, and "failed to read data range file '%s': %w"
// around ErrVBucketOutOfRange for a number that is not a vBucket id (range_1024.json).
base::Result<DataRanges> RetrieveDataRanges(const std::string& folder);

}  // namespace backup::value
