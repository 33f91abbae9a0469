/*
 * Keeps the number and start time of the current plan operation in two process-wide atomics and
 * renders them as the JSON tail of a completion line. StartPlanOperation sets both values and has
 * to run first; PlanOperationSuffix just reads them, so two calls for one operation give the same
 * number with a growing duration. FormatBucketDescription is separate and touches no state.
 */
#include "backup/internal/utils/plan.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::utils {
namespace {

struct operationStats {
  int64_t number = 0;
  std::string duration;
  base::RawMessage stats;
  static constexpr auto kFields = std::make_tuple(base::F("Number", &operationStats::number, "number"),
                                                  base::F("Duration", &operationStats::duration, "duration"),
                                                  base::F("Stats", &operationStats::stats, "stats,omitempty"));
};

std::atomic<int64_t> operationNumber{0};
// steady_clock nanoseconds at the start of the current operation.
std::atomic<int64_t> operationStart{0};

// A steady clock, so that setting the system time during an operation cannot distort its duration.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace detail {

void StartPlanOperation() {
  operationStart.store(SteadyNow());
  operationNumber.fetch_add(1);
}

std::string PlanOperationSuffix(std::string_view stats) {
  // The statistics go in as raw JSON, so an object stays an object instead of becoming a quoted
  // string.
  const operationStats record{operationNumber.load(),
                              base::FormatDuration(base::Duration(SteadyNow() - operationStart.load())),
                              base::RawMessage{std::string(stats)}};
  base::Result<std::string> json = base::Marshal(record);
  if (!json) {
    plumelog::Warnf("(Utils) (Plan) Failed to marshal plan operation stats: {}", json.error());
    return " | ";
  }
  return " | " + *json;
}

}  // namespace detail

std::string FormatBucketDescription(std::string_view source, std::string_view sink) {
  if (sink.empty() || sink == source) return fmt::format("for bucket '{}'", source);
  return fmt::format("from bucket '{}' to '{}'", source, sink);
}

}  // namespace backup::utils
