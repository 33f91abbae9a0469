// The console-log lines of the restore plan's operations, and the bucket wording they use.
//
// LogPlanOperationStart starts the next operation: it records the time, adds one to the
// process-wide operation number (the first operation is 1) and logs its text at the normal level.
// LogPlanOperationComplete logs "<text> | {"number":N,"duration":"1.25s"}" with the time since
// that start as a duration text; LogPlanKVOperationComplete adds the caller's raw JSON statistics
// as "stats" (left out when empty). When the JSON cannot be made (statistics that are not JSON)
// a WARN line "(Utils) (Plan) Failed to marshal plan operation stats: <error>" comes first and the
// completion line ends in " | ". Formats are fmt formats, checked at compile time; the JSON is
// added after formatting, so it is never read as a format.
//
// Thread safety: the number and the start time are process-wide and atomic each, but one pair:
// the plan runs its operations one after another, and lines of overlapping operations would mix
// their numbers and durations.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "plumelog/plumelog.h"

namespace backup::utils {

namespace detail {
void StartPlanOperation();
// " | " and the JSON of the current operation, with `stats` when not empty.
std::string PlanOperationSuffix(std::string_view stats);
}  // namespace detail

template <class... Args>
void LogPlanOperationStart(fmt::format_string<Args...> f, Args&&... args) {
  detail::StartPlanOperation();
  plumelog::Log(f, std::forward<Args>(args)...);
}

template <class... Args>
void LogPlanOperationComplete(fmt::format_string<Args...> f, Args&&... args) {
  const std::string suffix = detail::PlanOperationSuffix({});
  plumelog::Log("{}{}", fmt::format(f, std::forward<Args>(args)...), suffix);
}

template <class... Args>
void LogPlanKVOperationComplete(fmt::format_string<Args...> f, std::string_view stats, Args&&... args) {
  const std::string suffix = detail::PlanOperationSuffix(stats);
  plumelog::Log("{}{}", fmt::format(f, std::forward<Args>(args)...), suffix);
}

// "for bucket '<source>'" when sink is empty or the same, else "from bucket '<source>' to '<sink>'".
std::string FormatBucketDescription(std::string_view source, std::string_view sink);

}  // namespace backup::utils
