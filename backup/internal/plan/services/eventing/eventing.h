// The eventing step of a restore plan: the cluster's eventing functions moved from the Source to
// the Sink in one read and one write, run by the cluster node.
//
// Stored form ("plan.json"): {"collections" (always), "complete"}; decodes back to the same bytes.
// Step contract as the other service steps' (analytics/analytics.h): a complete step returns at
// once; a failure returns before complete is set and before persist.
//
// Thread safety: Execute runs on the plan's task; Stats may be called from the progress display's
// task meanwhile (the complete flag is atomic).
#pragma once

#include <string_view>
#include <tuple>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/eventing/source_sink.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan::services::eventing {

using data::CompleteFlag;
using data::PersistFunc;

struct Eventing : value::PlanOperation {
  value::CollectionsMetaData collections;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "eventing.Eventing";
  static constexpr auto kFields = std::make_tuple(base::F("Collections", &Eventing::collections, "collections"),
                                                  base::F("Complete", &Eventing::complete, "complete"));
};

}  // namespace backup::plan::services::eventing
