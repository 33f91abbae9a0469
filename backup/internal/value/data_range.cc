/*
 * Pairs source and sink ranges per vBucket and stores them as one JSON file for each vBucket.
 * NewDataRanges starts from the source and fills in what the sink lacks; ForEach visits the filled
 * slots through a priority queue, and persisting uses it to hand jobs to a pool. Retrieval goes
 * the other way: it lists the folder, parses matching files in pool jobs and collects them under a
 * mutex. In both directions the failure of a job is returned by the pool's Stop.
 */
#include "backup/internal/value/data_range.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "backup/internal/utils/logging/plumelog_handler.h"
#include "backup/internal/value/regex.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/sync/hofp/hofp.h"
#include "toolshed/types/pq/pq.h"

namespace backup::value {

namespace fsutil = toolshed::fs::util;
namespace hofp = toolshed::sync::hofp;

namespace {

// Null stays null; otherwise the result points to a new object instead of sharing the old one.
template <class T>
std::shared_ptr<T> DeepCopy(const std::shared_ptr<T>& p) {
  return p ? std::make_shared<T>(p->Copy()) : nullptr;
}

// Two nulls or one shared object are equal without a look at the content; a null and a non-null
// pointer differ.
template <class T>
bool SameContent(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a == b || (a && b && *a == *b);
}

// The pools of the range files log through the console logger under one prefix.
std::unique_ptr<hofp::Pool> NewRangesPool() {
  return hofp::NewPool({.logger = utils::logging::NewPlumelogLogger("(Value) (Data Ranges)")});
}

}  // namespace

SinkDataRange SinkDataRange::Copy() const { return {DeepCopy(initial), DeepCopy(current)}; }

bool operator==(const SinkDataRange& a, const SinkDataRange& b) {
  return SameContent(a.initial, b.initial) && SameContent(a.current, b.current);
}

DataRange DataRange::Copy() const { return {version, DeepCopy(source), DeepCopy(sink)}; }

bool operator==(const DataRange& a, const DataRange& b) {
  return a.version == b.version && SameContent(a.source, b.source) && SameContent(a.sink, b.sink);
}

void CompleteSinkDataRange(SinkDataRange& sink) {
  if (!sink.initial) sink.initial = std::make_shared<SinkDataRangeCommon>();
  // Must follow the line for initial, which it reads. Copying keeps the two apart, so later
  // progress in current doesn't alter initial.
  if (!sink.current) sink.current = std::make_shared<SinkDataRangeCommon>(sink.initial->Copy());
}

SinkDataRange NewSinkDataRange() {
  return {std::make_shared<SinkDataRangeCommon>(), std::make_shared<SinkDataRangeCommon>()};
}

base::Error DataRanges::ForEach(const VBucketPriorities* priorities, const Fn& fn) const {
  auto queue = toolshed::types::pq::NewPriorityQueue<uint16_t>(MaxVBuckets);
  // The index is a uint16_t, so MaxVBuckets must not exceed 65535, or vb would wrap to 0 and the
  // loop wouldn't end.
  for (uint16_t vb = 0; vb < MaxVBuckets; ++vb) {
    if (!entries_[vb]) continue;
    // A vBucket missing from the priorities, or a null map, counts as priority 0.
    int64_t priority = 0;
    if (priorities)
      if (auto it = priorities->find(vb); it != priorities->end()) priority = it->second;
    queue.Enqueue({vb, priority});
  }
  return queue.Drain([&](toolshed::types::pq::Item<uint16_t>&& item) { return fn(item.payload, entries_[item.payload]); });
}

std::vector<uint16_t> DataRanges::Transferring() const {
  std::vector<uint16_t> ids;
  ids.reserve(NumTransferring());
  (void)ForEach([&](uint16_t vb, const Entry&) {
    ids.push_back(vb);
    return base::Error();
  });
  return ids;
}

DataRanges NewDataRanges(const SourceDataRanges& sources, const SinkDataRanges& sinks) {
  DataRanges out;
  for (uint16_t vb = 0; vb < MaxVBuckets; ++vb) {
    const std::shared_ptr<SourceDataRange>& source = sources.Get(vb);
    if (!source) continue;
    // This copies the pointer, not the range: a sink found in sinks is completed and updated in
    // place, and the result shares it.
    std::shared_ptr<SinkDataRange> sink = sinks.Get(vb);
    if (!sink) sink = std::make_shared<SinkDataRange>(NewSinkDataRange());
    CompleteSinkDataRange(*sink);
    SinkDataRangeCommon& current = *sink->current;
    current.purge_seq_no = source->purge_seq_no;
    // Raises the value but doesn't lower it: 120 with a snapshot end of 150 becomes 150, while 200
    // stays 200.
    current.high_seq_no = std::max(current.high_seq_no, current.snapshots.End());
    (void)out.Set(vb, std::make_shared<DataRange>(DataRange{DataRangeVersionOne, source, std::move(sink)}));
  }
  return out;
}

DataRanges NewDummyDataRanges() {
  SourceDataRanges sources;
  for (uint16_t vb = 0; vb < MaxVBuckets; ++vb) (void)sources.Set(vb, std::make_shared<SourceDataRange>());
  return NewDataRanges(sources, SinkDataRanges());
}

std::string DataRangeFileName(uint16_t vb) { return fmt::format("range_{}.json", vb); }

base::Error PersistVBDataRange(const std::string& folder, uint16_t vb, const DataRange& range) {
  // Checked first so that a bad id creates neither folder nor file.
  if (vb >= MaxVBuckets) return detail::VBucketOutOfRange(vb);
  if (base::Error err = fsutil::Mkdir(folder, 0, true, true))
    return base::Errorf("failed to create ranges directory: {}", err);
  const std::string target = fsutil::Join(folder, DataRangeFileName(vb));
  return fsutil::Atomic(target, [&](const std::string& temp) {
    return fsutil::WriteJSONFile(temp, range, fsutil::DefaultFileMode);
  });
}

base::Error PersistDataRanges(const std::string& folder, const DataRanges& ranges) {
  if (base::Error err = fsutil::Mkdir(folder, 0, true, true)) return base::Errorf("failed to create directory: {}", err);
  std::unique_ptr<hofp::Pool> pool = NewRangesPool();
  // A refusal means the pool already failed; Stop returns that failure.
  (void)ranges.ForEach([&](uint16_t vb, const DataRanges::Entry& range) {
    // vb is copied because it ends with the callback, while folder and range are held by reference
    // and must stay in place until the jobs are done.
    return pool->Queue([&folder, vb, &range](const base::Context&) { return PersistVBDataRange(folder, vb, *range); });
  });
  return pool->Stop();
}

namespace {

// The names in folder, sorted as Go's directory listing returns them.
base::Result<std::vector<std::string>> ListNames(const std::string& folder) {
  base::Result<std::vector<fsutil::DirEntry>> entries = fsutil::ReadDir(folder);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (fsutil::DirEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace

base::Result<DataRanges> RetrieveDataRanges(const std::string& folder) {
  base::Result<std::vector<std::string>> names = ListNames(folder);
  if (!names) return std::unexpected(base::Errorf("failed to read directory contents: {}", names.error()));

  DataRanges ranges;
  std::mutex mu;  // guards ranges: two names (range_1.json, range_01.json) may fill one slot
  // Declared after ranges and mu, so it is destroyed before the objects its jobs refer to.
  std::unique_ptr<hofp::Pool> pool = NewRangesPool();
  for (const std::string& name : *names) {
    base::Error refused = pool->Queue([&, name](const base::Context&) -> base::Error {
      const std::vector<std::string_view> match = RegexRangeFile.FindStringSubmatch(name);
      // Other files in the folder are skipped, not treated as errors.
      if (match.empty()) return {};
      const std::string_view digits = match[1];
      unsigned id = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // The whole text must be a number in range. The test comes before the cast to uint16_t,
      // which would turn 65537 into 1.
      if (ec != std::errc() || end != digits.data() + digits.size() || id >= MaxVBuckets)
        return base::Errorf("failed to read data range file '{}': {}", name, ErrVBucketOutOfRange);
      const uint16_t vb = static_cast<uint16_t>(id);

      auto range = std::make_shared<DataRange>();
      base::Result<std::string> text = fsutil::ReadIfProvided(fsutil::Join(folder, name));
      base::Error err = text ? base::Error() : text.error();
      if (!err)
        if (base::Result<void> r = base::Unmarshal(*text, *range); !r) err = r.error();
      if (err) return base::Errorf("failed to read data range for vBucket {}: {}", vb, err);
      // Taken after reading and decoding, so jobs wait for one another just to store a result.
      std::lock_guard lock(mu);
      return ranges.Set(vb, std::move(range));
    });
    if (refused) break;
  }
  // On failure the ranges already collected are dropped, and the caller gets the error alone.
  if (base::Error err = pool->Stop()) return std::unexpected(err);
  return ranges;
}

}  // namespace backup::value
