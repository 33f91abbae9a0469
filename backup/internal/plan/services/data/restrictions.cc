#include <optional>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/utils/plan.h"

namespace backup::plan::services::data {

base::Error restrictions::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  const std::string bucket = utils::FormatBucketDescription(source_bucket, sink_bucket);
  utils::LogPlanOperationStart("(Plan) (Data) Checking for data movement restrictions {}", bucket);

  base::Result<std::optional<value::Restrictions>> got = source.Restrictions(source_bucket, source_uuid);
  if (!got) return base::Errorf("failed to get data movement restrictions: {}", got.error());
  if (base::Error err = sink.Restrictions(sink_bucket, sink_uuid, *got))
    return base::Errorf("failed to set data movement restrictions: {}", err);

  utils::LogPlanOperationComplete("(Plan) (Data) Successfully checked for data movement restrictions {}", bucket);
  complete = true;
  return persist();
}

value::PlanStats restrictions::Stats() const {
  return StepStats("Checking for data movement restrictions {}", source_bucket, sink_bucket, complete.Load());
}

}  // namespace backup::plan::services::data
