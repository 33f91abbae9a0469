/*
 * Streams a bucket's stored documents into the data callbacks. Source::Data looks up the manifest,
 * wraps the table scan in a function and hands both to StreamDocuments, which checks its
 * arguments, asks for priorities and queues one TransferVB per vBucket that has a source range.
 * The tasks share the options, the filter set and the callbacks, while counters stay local to each
 * task. The callbacks are closed as a whole only after the pool has stopped without an error.
 */
#include "backup/internal/continuous/source/stream.h"

#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/utils/logging/plumelog_handler.h"
#include "base/time.h"
#include "toolshed/sync/hofp/hofp.h"

namespace backup::continuous::source {
namespace {

namespace slog = base::slog;

// Ids 1 to 7 count as system events; 0 and everything from 8 up go through the manifest and filter
// checks.
constexpr uint32_t kLastSystemCollection = 7;

struct Counters {
  uint64_t system_events = 0;
  uint64_t items_skipped = 0;
  uint64_t items_excluded = 0;
};

// Any error returns at once, so a vBucket whose marker, scan or document fails is never closed. A
// null selected means no filter.
base::Error TransferVB(const base::Context& ctx, const StreamOptions& opts, const std::set<uint32_t>* selected,
                       plan::services::data::Callbacks& callbacks, uint16_t vb, const value::DataRange& range) {
  const slog::Logger logger =
      slog::Default().With(slog::String("bucket", opts.bucket), slog::Uint64("vbid", vb));
  const base::Time began = base::Time::Now();
  // Only the low end steers the scan; the high end is an estimate that goes to the log and limits
  // nothing.
  const uint64_t start = range.source->low_seq_no;
  logger.Info("streaming vBucket", slog::Group("estimatedRange", {slog::Uint64("start", start),
                                                                  slog::Uint64("end", range.source->high_seq_no)}));
  const std::vector<uint16_t> vbs{vb};
  if (base::Error err = callbacks.OpenVBuckets(vbs)) return base::Errorf("failed to open sink vBucket {}: {}", vb, err);
  // The end is left open because the last sequence number is known only when the scan returns.
  const value::Snapshot marker{.start = start, .end = std::numeric_limits<uint64_t>::max(), .purge = std::nullopt};
  if (base::Error err = callbacks.SnapshotMarker(vb, marker)) return base::Errorf("failed to send snapshot marker: {}", err);

  Counters counts;
  base::Result<uint64_t> last = opts.scan(ctx, vb, start, [&](value::Document doc) -> base::Error {
    const uint32_t cid = doc.collection_id;
    // The order of the checks decides the counter. System ids go first, so a filter that names id
    // 2 still passes none of its documents; an id that is in the filter but not in the manifest
    // counts as skipped, not excluded.
    if (cid >= 1 && cid <= kLastSystemCollection) {
      ++counts.system_events;
      return {};
    }
    if (!opts.manifest->collections.contains(cid)) {
      ++counts.items_skipped;
      return {};
    }
    if (selected != nullptr && !selected->contains(cid)) {
      ++counts.items_excluded;
      return {};
    }
    return callbacks.Document(vb, doc);
  });
  // A callback's refusal also arrives here, since it travels back through the scan.
  if (!last) return base::Errorf("could not download and scan SSTables for vBucket {}: {}", vb, last.error());
  if (base::Error err = callbacks.CloseVBuckets(vbs)) return base::Errorf("failed to close sink vBucket {}: {}", vb, err);
  // When nothing was delivered, the end is one below the start: a start of 11 logs 11 to 10.
  logger.Info("streamed vBucket", slog::Group("actualRange", {slog::Uint64("start", start), slog::Uint64("end", *last)}),
              slog::DurationAttr("elapsed", base::Time::Now().Sub(began)),
              slog::Uint64("itemsSkipped", counts.items_skipped), slog::Uint64("itemsExcluded", counts.items_excluded),
              slog::Uint64("systemEvents", counts.system_events));
  return {};
}

}  // namespace

base::Error StreamDocuments(const StreamOptions& opts, const value::DataRanges& ranges,
                            plan::services::data::Callbacks& callbacks) {
  if (opts.threads < 0) return base::Error::New(fmt::format("invalid number of threads {}: must not be negative", opts.threads));
  if (opts.manifest == nullptr) return base::Error::New("no collection manifest at the restore target time");
  base::Result<value::VBucketPriorities> priorities = callbacks.GetVBPriorities();
  if (!priorities) return base::Errorf("failed to get vBucket priorities: {}", priorities.error());

  // Only the source ids are kept; documents go on with their collection id unchanged. An empty
  // filter differs from a null one: it yields an empty set, which excludes every document.
  std::optional<std::set<uint32_t>> selected;
  if (opts.filter != nullptr) {
    selected.emplace();
    for (const auto& [source_id, sink_id] : *opts.filter) selected->insert(source_id);
  }
  const std::set<uint32_t>* wanted = selected ? &*selected : nullptr;

  // Declared after the set and the priorities, so it is destroyed before them.
  std::unique_ptr<toolshed::sync::hofp::Pool> pool = toolshed::sync::hofp::NewPool(
      {.context = base::Context::Background(), .size = opts.threads, .buffer_multiplier = 1, .logger = opts.pool_logger});
  // A queue error means a task failed; Stop below reports that task's error.
  (void)ranges.ForEach(&*priorities, [&](uint16_t vb, const value::DataRanges::Entry& range) -> base::Error {
    if (range == nullptr || range->source == nullptr) return {};
    // vb and range are copied because the task may run after this visit has returned.
    return pool->Queue([&opts, wanted, &callbacks, vb, range](const base::Context& ctx) {
      return TransferVB(ctx, opts, wanted, callbacks, vb, *range);
    });
  });
  if (base::Error err = pool->Stop()) return base::Errorf("failed to stop worker pool: {}", err);
  if (base::Error err = callbacks.Close()) return base::Errorf("failed to close callbacks: {}", err);
  return {};
}

base::Error Source::Data(std::string_view bucket, std::string_view uuid, const plan::services::data::ManifestPtr&,
                         const plan::services::data::ManifestPtr&,
                         const value::collections::CollectionFilter* filter, const value::DataRanges& ranges,
                         plan::services::data::Callbacks& callbacks) {
  base::Result<plan::services::data::ManifestPtr> manifest = GetCollectionManifest(bucket, uuid);
  if (!manifest) return base::Errorf("failed to get collection manifest at the restore target time: {}", manifest.error());
  // Owned copies that the scan function refers to; they live until StreamDocuments returns, as
  // does the manifest behind the raw pointer in opts.
  const std::string name(bucket), id(uuid);
  StreamOptions opts{.bucket = name, .threads = threads_, .manifest = manifest->get(), .filter = filter,
                     .scan = [this, &name, &id](const base::Context& ctx, uint16_t vb, uint64_t start,
                                                 const DocumentFn& fn) {
                       return DownloadAndScanSSTables(ctx, name, id, vb, start, fn);
                     },
                     .pool_logger = utils::logging::NewPlumelogLogger("(Archive)")};
  return StreamDocuments(opts, ranges, callbacks);
}

}  // namespace backup::continuous::source
