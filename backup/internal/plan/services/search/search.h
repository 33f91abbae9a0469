// The search steps of a restore plan: the cluster's full-text index aliases (FTSAliases, run by
// the cluster node) and a bucket's full-text index definitions (FTSIndexes), each moved from the
// Source to the Sink in one read and at most one write: when the source has no alias list at all
// the sink is not called, and the step still completes.
//
// Stored form ("plan.json"): fields in field-list order (kFields); "collections" (an object) and
// "complete" always, the names and UUIDs only when not empty. The records decode from that form
// back to the same bytes.
//
// Step contract (as the data step's, data/data.h): Execute of a complete record returns at once,
// calling neither side and not persisting; otherwise it logs its start, reads, writes, logs its
// completion, sets complete and returns what persist returns. A failure returns before complete
// is set and before persist; nothing is retried. Callers skip absent records.
//
// Thread safety: Execute runs on the plan's task; the progress display calls Stats from its own
// task meanwhile, which the atomic complete flag allows.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/search/source_sink.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan::services::search {

using data::CompleteFlag;
using data::PersistFunc;

struct FTSAliases : value::PlanOperation {
  value::CollectionsMetaData collections;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "search.FTSAliases";
  static constexpr auto kFields = std::make_tuple(base::F("Collections", &FTSAliases::collections, "collections"),
                                                  base::F("Complete", &FTSAliases::complete, "complete"));
};

struct FTSIndexes : data::BucketStep {
  value::CollectionsMetaData collections;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "search.FTSIndexes";
  static constexpr auto kFields = data::BucketStepFields(
      base::F("Collections", &FTSIndexes::collections, "collections"));
};

}  // namespace backup::plan::services::search
