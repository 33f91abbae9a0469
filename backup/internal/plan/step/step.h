// Small pieces every record of the restore plan shares: filling a record's bucket names and UUIDs
// from its mapping, summing the statistics of optional records, and the one-read-one-write run
// that most service steps are.
//
// Header only, and a leaf below every plan package: it includes none of them.
// Thread safety: none of its own; RunStep stores the step's flag, which the caller makes atomic so
// that Stats may read it from the progress display's task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/utils/plan.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"

namespace backup::plan::step {

// A new record with the mapping's source and sink bucket names and UUIDs.
template <class Record>
std::shared_ptr<Record> WithNames(const value::BucketMapping& m) {
  auto r = std::make_shared<Record>();
  r->source_bucket = m.source_bucket;
  r->sink_bucket = m.sink_bucket;
  r->source_uuid = m.source_uuid;
  r->sink_uuid = m.sink_uuid;
  return r;
}

// Adds op's statistics to running; an absent record adds nothing.
inline void AddStats(const value::PlanOperation* op, value::PlanStats& running) {
  if (op) running = value::AggregateOperationStats(*op, running);
}

// The log lines and failure prefixes of one step. The lines are fmt formats whose "{}" (if any)
// is the bucket description; a failure reads "<prefix>: <cause>" and keeps the cause reachable.
struct StepTexts {
  std::string_view start;
  std::string_view complete;
  std::string_view get_failure;
  std::string_view set_failure;
};

// Nothing when complete; otherwise logs the start line, reads with get (a base::Result), hands
// what it read to set (giving a base::Error), logs the completion line, sets complete and returns
// what persist returns. A failure returns before complete is set and before persist.
template <class Flag, class Get, class Set, class Persist>
base::Error RunStep(Flag& complete, const StepTexts& texts, std::string_view description, Get&& get, Set&& set,
                    const Persist& persist) {
  if (complete) return {};
  utils::LogPlanOperationStart("{}", fmt::format(fmt::runtime(texts.start), description));
  auto got = std::forward<Get>(get)();
  if (!got) return base::Wrap(texts.get_failure, got.error());
  if (base::Error err = std::forward<Set>(set)(*got)) return base::Wrap(texts.set_failure, err);
  utils::LogPlanOperationComplete("{}", fmt::format(fmt::runtime(texts.complete), description));
  complete = true;
  return persist();
}

}  // namespace backup::plan::step
