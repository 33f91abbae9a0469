/*
 * Works out, per vBucket, which documents past a base backup lead up to a target time, and streams
 * them out of the continuous-backup tables. GetDataRanges queues a RangeTask per vBucket with a
 * base high number; the tasks fill shared containers, which are stored under the bucket name once
 * all of them have succeeded. DownloadAndScanSSTables reads the stored histories, so a bucket's
 * GetDataRanges has to come first. It walks the chosen points in order and deletes each table
 * before asking for the next. NodeRecord and TargetCAS serve both halves, so estimate and scan
 * share one cut-off.
 */
#include "backup/internal/continuous/source/source.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/slog.h"
#include "toolshed/sync/hofp/hofp.h"

namespace backup::continuous::source {
namespace {

namespace slog = base::slog;
using destinations::VBucketHistoryPoint;

// Size of the per-vBucket vectors and bound of the loop that indexes them.
constexpr uint16_t kVBuckets = 1024;

// The record of the point's node among the vBucket UUID's records.
base::Result<destinations::Metadata> NodeRecord(const base::Context& ctx, const destinations::Dest& dest,
                                                uint16_t vb, const VBucketHistoryPoint& point) {
  base::Result<destinations::NodeMetadatas> records = dest.GetVBucketUUIDMetadata(ctx, vb, point.uuid);
  if (!records) return std::unexpected(base::Errorf("could not get metadata for uuid: {}", records.error()));
  // A vBucket UUID can have records from several nodes; the history point names the one to read. A
  // missing node is an error rather than an empty record, because the callers would otherwise work
  // from no tables at all.
  auto it = records->find(point.node);
  if (it == records->end())
    return std::unexpected(base::Errorf("could not get metadata for node: {}",
                                        base::Error::New(fmt::format("no record of node {:?}", point.node))));
  return std::move(it->second);
}

// Nanoseconds since 1970, saturated: UnixNano wraps after 2262, which would put a later target
// before every document.
int64_t TargetNanos(const base::Time& t) { return t.Sub(base::Time::Unix(0, 0)).count(); }

// The target in the unit of a document's CAS. A target before 1970 gives 0: cast directly, -1 ns
// would become 2^64-1 and let every document through.
uint64_t TargetCAS(const base::Time& t) {
  const int64_t ns = TargetNanos(t);
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

// Joins the pairs as name-uuid in map order, so the text is the same for the same buckets. The
// {:?} format puts the whole list in quotes, as in "orders-5f3c".
std::string ErrBucketsWithoutPrevious::Error() const {
  std::string joined;
  for (const auto& [name, uuid] : missing) {
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{}-{}", name, uuid);
  }
  return fmt::format("not all buckets in the continuous backup have a bucket in the previous backup: {:?}", joined);
}

// Keeps only the address of lib, so the library must outlive the Source.
Source::Source(SourceConfig config, const backup::vorrik::Library& lib)
    : traditional_backup_(std::move(config.traditional_backup)),
      lister_(std::move(config.lister)),
      threads_(config.threads),
      restore_target_(config.target),
      tmp_dir_(std::move(config.tmp_dir)),
      lib_(&lib),
      stats_(value::NewClusterStats()) {}

base::Result<std::map<std::string, std::string>> Source::ListBuckets() {
  base::Result<std::map<std::string, std::string>> previous = traditional_backup_->ListBuckets();
  if (!previous) return std::unexpected(base::Errorf("failed to list buckets from previous: {}", previous.error()));
  base::Result<std::vector<value::BucketUUID>> listed = lister_->ListBuckets(base::Context::Background());
  if (!listed) return std::unexpected(base::Errorf("failed to list buckets: {}", listed.error()));
  std::map<std::string, std::string> buckets;
  for (const value::BucketUUID& b : *listed) buckets[b.name] = b.uuid;
  std::map<std::string, std::string> missing;
  for (const auto& [name, uuid] : buckets) {
    auto it = previous->find(name);
    // Name and UUID must both match: a base bucket "orders" with another UUID is a different
    // bucket and does not count. Buckets that only the base holds are ignored.
    if (it == previous->end() || it->second != uuid) missing[name] = uuid;
  }
  if (missing.empty()) return buckets;
  // Logged before the return, which moves the map into the error and leaves nothing to print.
  slog::Default().Error("buckets in continuous backup without previous backup", slog::Any("buckets", missing));
  return std::unexpected(base::Error::From(ErrBucketsWithoutPrevious{std::move(missing)}));
}

base::Result<value::SourceDataRanges> Source::GetDataRanges(std::string_view bucket, std::string_view uuid) {
  const base::Context ctx = base::Context::Background();
  const value::BucketUUID id{std::string(bucket), std::string(uuid)};
  base::Result<std::shared_ptr<destinations::Dest>> dest = lister_->GetDest(ctx, id);
  if (!dest) return std::unexpected(dest.error());
  value::SourceDataRanges ranges;
  // Sized up front so that each task assigns only the element of its own vBucket and the vectors
  // never reallocate under another task. The flag is shared by all tasks, hence atomic.
  Histories histories(kVBuckets);
  EstimatedManifests estimates(kVBuckets);
  std::atomic<bool> any{false};

  base::Result<HighSeqnos> highs = traditional_backup_->GetHighSeqnos(bucket, uuid);
  if (!highs) return std::unexpected(base::Errorf("failed to get previous data ranges: {}", highs.error()));

  const slog::Logger logger = slog::Default().With(slog::Any("bucket", id));
  {
    // The tasks hold references to the locals above, so the pool lives in an inner block: it is
    // stopped and destroyed before the results are read or those locals go.
    std::unique_ptr<toolshed::sync::hofp::Pool> pool =
        toolshed::sync::hofp::NewPool({.context = ctx, .size = 0, .logger = logger});
    // A list longer than 1024 entries is cut here, which keeps the vector indexes in range and the
    // cast to uint16_t exact.
    const std::size_t n = std::min<std::size_t>(highs->size(), kVBuckets);
    for (std::size_t i = 0; i < n; ++i) {
      // No base number means the vBucket takes no part, even if the location holds data for it. A
      // base number of 0 does take part, starting from 1.
      if (!(*highs)[i]) continue;
      const auto vb = static_cast<uint16_t>(i);
      const uint64_t high = *(*highs)[i];
      // vb and high are copied because they end with this loop step, while the task may run later.
      if (pool->Queue([&, vb, high](const base::Context& task_ctx) {
            return RangeTask(task_ctx, **dest, vb, high, ranges, histories, estimates, any);
          }))
        break;  // a task failed; Stop below reports it
    }
    if (base::Error err = pool->Stop()) return std::unexpected(base::Errorf("error estimating ranges: {}", err));
  }
  // Reached without a task failing: for each vBucket looked at, the chosen history ended at or
  // below the base's number.
  if (!any.load()) return std::unexpected(base::Error::New("traditional backup has the same or newer data than the log backup"));

  const std::string name(bucket);
  // Stored only here, past all the error returns, so the three maps change together.
  ranges_[name] = ranges;
  histories_[name] = std::move(histories);
  estimated_manifests_[name] = std::move(estimates);
  return ranges;
}

// Finds one vBucket's history and the range needed from it. Success without setting a range is a
// valid outcome: the vBucket has nothing newer than the base.
base::Error Source::RangeTask(const base::Context& ctx, const destinations::Dest& dest, uint16_t vb,
                              uint64_t base_high, value::SourceDataRanges& ranges, Histories& histories,
                              EstimatedManifests& estimates, std::atomic<bool>& any) const {
  const slog::Logger logger = slog::Default().With(slog::Uint64("vbid", vb));
  base::Result<std::vector<destinations::VBucketBranchPoint>> points = destinations::FindBranchPoints(ctx, dest, vb);
  if (!points) return base::Errorf("could not find branch points: {}", points.error());
  logger.Info("found branch points", slog::Any("points", *points));
  base::Result<destinations::History> history = destinations::ChooseHistory(logger, restore_target_, *points);
  if (!history) return base::Errorf("could not choose history for vb {}: {}", vb, history.error());
  logger.Info("chose history", slog::Any("history", *history));
  // Kept even if no range follows, so a chosen history does not imply that the vBucket takes part.
  histories[vb] = history->points;

  const uint64_t start = base_high + 1;
  std::optional<destinations::SeqnoRangeEstimate> used;
  for (std::size_t i = 0; i < history->points.size(); ++i) {
    const VBucketHistoryPoint& point = history->points[i];
    // With a base number of 100 the start is 101, so a point ending at 10 has nothing to add. If
    // every point is skipped, used stays empty.
    if (point.range.end < start) {
      logger.Debug("skipping history point before start seqno", slog::Any("branchPoint", *history));
      continue;
    }
    base::Result<destinations::Metadata> record = NodeRecord(ctx, dest, vb, point);
    base::Result<destinations::SeqnoRangeEstimate> estimate =
        record ? record->EstimateSeqnoRangeAndManifest(std::max(start, point.range.start), TargetCAS(restore_target_))
               : std::unexpected(record.error());
    if (estimate) {
      used = std::move(*estimate);
      break;
    }
    // All of this point's generations lie at or before the target, so a later point may still hold
    // the one that passes it. Any other error, from reading the record too, fails the task.
    if (base::Is(estimate.error(), destinations::ErrNoGenerationHasGreaterCAS)) {
      if (i + 1 < history->points.size()) continue;
      used = destinations::SeqnoRangeEstimate{};  // the target is past the last generation
      break;
    }
    return base::Errorf("could not estimate seqno for vb {}: {}", vb, estimate.error());
  }
  if (!used) return {};
  // The upper end comes from the estimate, not from the last document: if the deciding generation
  // covers 11 to 25 but its table ends at 20, the range is 1 to 25 for a base number of 0. Past
  // the last generation the upper end is the default estimate's.
  if (base::Error err = ranges.Set(vb, std::make_shared<value::SourceDataRange>(
                                           value::SourceDataRange{.low_seq_no = start, .high_seq_no = used->range.end, .purge_seq_no = 0, .failover_log = {}})))
    return err;
  estimates[vb] = std::move(used->manifest);
  any.store(true);
  return {};
}

base::Result<std::optional<value::Restrictions>> Source::Restrictions(std::string_view, std::string_view) {
  value::Restrictions r{};
  r.conflict_resolution = std::string(value::ConflictResolutionTypeAcceptAll);
  return std::optional<value::Restrictions>(std::move(r));
}

// The pointer stays valid while other buckets are added to the map, but the next successful
// GetDataRanges for the same bucket replaces what it points to. It must therefore not run during a
// scan of that bucket.
const Histories* Source::ChosenHistories(const std::string& bucket) const {
  auto it = histories_.find(bucket);
  return it == histories_.end() ? nullptr : &it->second;
}

const EstimatedManifests* Source::Estimates(const std::string& bucket) const {
  auto it = estimated_manifests_.find(bucket);
  return it == estimated_manifests_.end() ? nullptr : &it->second;
}

base::Result<uint64_t> Source::DownloadAndScanSSTables(const base::Context& ctx, std::string_view bucket,
                                                       std::string_view uuid, uint16_t vb, uint64_t start_seqno,
                                                       const DocumentFn& fn) const {
  const value::BucketUUID id{std::string(bucket), std::string(uuid)};
  const slog::Logger logger = slog::Default().With(slog::Any("bucket", id), slog::Uint64("vbid", vb));
  base::Result<std::shared_ptr<destinations::Dest>> dest = lister_->GetDest(ctx, id);
  if (!dest) return std::unexpected(dest.error());
  const Histories* histories = ChosenHistories(id.name);
  // A vBucket that took no part has an empty list here, not a missing one: the loop below then
  // does nothing and the scan returns start_seqno - 1.
  if (histories == nullptr || vb >= histories->size())
    return std::unexpected(base::Error::New(fmt::format("no chosen history for vb {}", vb)));
  const std::vector<VBucketHistoryPoint>& points = (*histories)[vb];
  // Compared unsigned, as the range estimate does: a CAS at or above 2^63 (a damaged or hostile
  // table) is after every target.
  const uint64_t target = TargetCAS(restore_target_);
  // wanted is the next number needed, so the answer is one less; 0 is kept from wrapping round.
  const auto done = [](uint64_t wanted) { return wanted == 0 ? 0 : wanted - 1; };

  uint64_t wanted = start_seqno;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const VBucketHistoryPoint& point = points[i];
    if (point.range.end < start_seqno) continue;
    logger.Debug("scanning vBucket UUID", slog::Any("history", point), slog::String("uuid", std::to_string(point.uuid)));
    // After a failover the next vBucket UUID's record starts at its own range: nothing below it.
    wanted = std::max(wanted, point.range.start);
    std::optional<destinations::Metadata> record;  // read once per point, for the tables' highest numbers
    // Must name the directory in which the download reassembles the table, as the reader and the
    // unlink both build on it.
    const std::string dir = fmt::format("{}/{}/{}", tmp_dir_, vb, point.uuid);
    while (true) {
      base::Result<destinations::CoveringSSTable> table =
          (*dest)->DownloadSSTableCoveringSeqno(ctx, vb, point.uuid, point.node, wanted, tmp_dir_);
      if (!table) return std::unexpected(base::Errorf("failed to download SSTable covering seqno: {}", table.error()));
      base::Error traversed;
      {
        base::Result<backup::vorrik::SSTableReader> reader = backup::vorrik::NewSSTableReader(dir, table->id, *lib_);
        if (!reader) return std::unexpected(base::Errorf("failed to create SSTable reader: {}", reader.error()));
        traversed = backup::vorrik::TraverseBySeqNo(*reader, wanted, point.range.end, [&](value::Document doc) {
          // Strictly greater, so a document exactly at the target is still delivered. wanted moves
          // on before the document is moved into fn.
          if (doc.meta.cas > target) return errStopScan;
          wanted = doc.seq_no + 1;
          return fn(std::move(doc));
        });
        reader->Release();  // the library maps the file: let go of it before the file goes
      }
      // Removed before the traversal's result is looked at, so that a stop at the target or a
      // failing callback leaves no table behind either.
      const std::string file = fmt::format("{}/sstable.{}.data", dir, table->id);
      if (::unlink(file.c_str()) != 0)
        return std::unexpected(base::Errorf("failed to remove SSTable: {}",
                                            base::Error::New(fmt::format("{}: {}", file, std::strerror(errno)))));
      // Tested ahead of the general error check, since reaching the target is a normal end of the
      // scan.
      if (base::Is(traversed, errStopScan)) return done(wanted);
      if (traversed) return std::unexpected(base::Errorf("failed to traverse SSTable: {}", traversed));

      // The traversal read every record of the table from the wanted number up to the point's
      // end, so the next one needed lies past the table's highest number (in a later table) or
      // past the point's end (in a later point). Capped at the point's end: a later point may
      // start below this table's highest number, and those numbers are its to deliver.
      if (!record) {
        base::Result<destinations::Metadata> r = NodeRecord(ctx, **dest, vb, point);
        if (!r) return std::unexpected(r.error());
        record = std::move(*r);
      }
      const destinations::SSTableMetadata* meta = record->GetTable(table->id);
      // Example: a point ends at 7 and its table holds 1-5 and 12-15. The documents bring wanted
      // to 6, the capped highest number to min(15, 7) + 1 = 8, and the scan leaves the point
      // instead of fetching the table again.
      if (meta != nullptr && !meta->parts.empty())
        wanted = std::max(wanted, std::min(meta->parts.back().high_seqno, point.range.end) + 1);

      if (wanted > point.range.end) break;
      // Only a range reaching past its last table gets here: with an end of 25 and a table ending
      // at 20, wanted is 21. Had the range ended at 20, the check above would have left the loop
      // without a warning.
      if (table->last && i + 1 == points.size()) {
        logger.Warn("used last SSTable in a backup without reaching the target time",
                    slog::String("uuid", std::to_string(point.uuid)), slog::Uint64("table", table->id));
        return done(wanted);
      }
      if (table->last) break;  // nothing more in this record
    }
  }
  return done(wanted);
}

}  // namespace backup::continuous::source
