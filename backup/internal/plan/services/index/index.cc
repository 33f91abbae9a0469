/*
 * Moves a bucket's secondary-index definitions and view definitions from a source to a sink, and
 * decides which of the two a bucket gets. NewIndex builds the parts, Index::Execute runs those
 * present, and each part hands RunStep its texts, one read and one write. A part's complete flag
 * is what both sides share: Execute skips finished work by it, and Stats turns it into progress.
 */
#include "backup/internal/plan/services/index/index.h"

#include <algorithm>

#include "backup/internal/plan/step/step.h"
#include "backup/internal/utils/plan.h"
#include "backup/internal/value/collections/collection_string.h"

namespace backup::plan::services::index {

using step::AddStats;
using step::RunStep;
using step::WithNames;

base::Error gsi::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Index) Transferring GSI index definitions {}",
       "(Plan) (Index) Successfully transferred GSI index definitions {}", "failed to get GSI index defintions",
       "failed to set GSI index definitions"},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetGSI(source_bucket, source_uuid, collections); },
      [&](const auto& got) { return sink.SetGSI(sink_bucket, sink_uuid, collections, got); }, persist);
}

value::PlanStats gsi::Stats() const {
  return data::StepStats("Transferring GSI index definitions {}", source_bucket, sink_bucket, complete.Load());
}

base::Error views::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Index) Transferring views definitions {}", "(Plan) (Index) Successfully transferred views definitions {}",
       "failed to get view definitions", "failed to set view definitions"},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetViews(source_bucket, source_uuid); },
      [&](const auto& got) { return sink.SetViews(sink_bucket, sink_uuid, got); }, persist);
}

value::PlanStats views::Stats() const {
  return data::StepStats("Transferring views definitions {}", source_bucket, sink_bucket, complete.Load());
}

// Each part persists on its own, so when the views fail, the finished GSI part stays recorded and
// the next run goes straight to the views.
base::Error Index::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (gsi)
    if (base::Error err = gsi->Execute(source, sink, persist)) return base::Wrap("failed to transfer GSI indexes", err);
  if (views)
    if (base::Error err = views->Execute(source, sink, persist)) return base::Wrap("failed to transfer views", err);
  return {};
}

// A null part adds nothing. The text is that of the first incomplete part, and is empty once both
// are complete.
value::PlanStats Index::Stats() const {
  value::PlanStats s;
  AddStats(gsi.get(), s);
  AddStats(views.get(), s);
  return s;
}

namespace {

// A user mapping that takes the source's default collection anywhere but that same collection.
bool MovesDefaultCollection(const value::CollectionMapping& m) {
  using value::collections::DefaultName;
  // An empty collection name, as in a mapping of the whole _default scope, does not match here.
  if (!m.remapping || m.source.scope != DefaultName || m.source.collection != DefaultName) return false;
  // travel._default._default mapped to trips._default._default counts as moved because of the
  // bucket alone.
  return m.sink.bucket != m.source.bucket || m.sink.scope != DefaultName || m.sink.collection != DefaultName;
}

}  // namespace

Index NewIndex(const value::BackupConfig& config, value::TransferType transfer_type,
               const value::BucketMapping& mapping, const value::CollectionsMetaData& collections) {
  Index idx;
  // Null mappings are skipped, and one moving mapping is enough to drop the views.
  const bool moves_default = std::any_of(mapping.collection_mappings.begin(), mapping.collection_mappings.end(),
                                         [](const auto& m) { return m && MovesDefaultCollection(*m); });
  // Empty scope and collection names ask about the bucket as a whole.
  if (!moves_default && !config.disable_views &&
      config.ShouldTransferData({mapping.source_bucket, "", ""}, transfer_type))
    idx.views = WithNames<index::views>(mapping);
  // Neither a moved default collection nor an excluded bucket drops this part; the collection
  // filters travel with it to both source and sink.
  if (!config.disable_gsi_indexes) {
    idx.gsi = WithNames<index::gsi>(mapping);
    idx.gsi->collections = collections;
  }
  return idx;
}

}  // namespace backup::plan::services::index
