/*
 * Runs the two search steps through step::RunStep, which owns the order of skip, read, write, mark
 * complete and persist. Each Execute supplies its texts, a read from the source and a write to the
 * sink, and Stats reports the same complete flag that RunStep sets.
 */
#include "backup/internal/plan/services/search/search.h"

#include "backup/internal/plan/step/step.h"
#include "backup/internal/utils/plan.h"

namespace backup::plan::services::search {

using step::RunStep;

base::Error FTSAliases::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  // These texts hold no "{}", so the empty description is a spare format argument that fmt
  // ignores.
  return RunStep(
      complete,
      {"(Plan) (Search) Transferring full text index aliases",
       "(Plan) (Search) Successfully transferred full text index aliases", "failed to get full text index aliases",
       "failed to set full text index aliases"},
      "", [&] { return source.GetFullTextAliases(collections); },
      [&](const std::optional<FullTextIndexes>& got) {
        // With nullopt the empty error counts as a successful write, so RunStep still marks the
        // step complete and persists it.
        return got ? sink.SetFullTextAliases(collections, *got) : base::Error{};
      },
      persist);
}

value::PlanStats FTSAliases::Stats() const {
  return data::StepStats("Transferring full text index aliases", "", "", complete.Load());
}

base::Error FTSIndexes::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Search) Transferring full text index definitions {}",
       "(Plan) (Search) Successfully transferred full text index definitions {}",
       "failed to get full text index definitions", "failed to set full text index definitions"},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetFullTextIndexes(source_bucket, source_uuid, collections); },
      [&](const auto& got) { return sink.SetFullTextIndexes(sink_bucket, sink_uuid, collections, got); }, persist);
}

value::PlanStats FTSIndexes::Stats() const {
  return data::StepStats("Transferring full text indexes {}", source_bucket, sink_bucket, complete.Load());
}

}  // namespace backup::plan::services::search
