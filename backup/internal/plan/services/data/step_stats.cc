/*
 * Builds the progress figures of a step that counts as a single operation: StepStats puts the
 * bucket pair into the description, and DescribedStepStats sets the counters.
 */
#include <fmt/format.h>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/utils/plan.h"

namespace backup::plan::services::data {

value::PlanStats StepStats(std::string_view description_format, std::string_view source_bucket,
                           std::string_view sink_bucket, bool complete, bool key_value) {
  // The format is known only at run time, so a malformed one throws fmt::format_error instead of
  // failing to compile.
  return DescribedStepStats(
      fmt::format(fmt::runtime(description_format), utils::FormatBucketDescription(source_bucket, sink_bucket)),
      complete, key_value);
}

value::PlanStats DescribedStepStats(std::string description, bool complete, bool key_value) {
  value::PlanStats s;
  s.current_operation_description = std::move(description);
  s.total_operations = 1;
  s.completed_operations = complete ? 1 : 0;
  // A complete key-value step reports 1 of 1 in both pairs of counters.
  if (key_value) {
    s.kv_operations = 1;
    s.completed_kv_operations = s.completed_operations;
  }
  return s;
}

}  // namespace backup::plan::services::data
