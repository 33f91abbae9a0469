/*
 * Moves the eventing metadata through the shared RunStep, with GetEvents as the read and SetEvents
 * as the write.
 */
#include "backup/internal/plan/services/eventing/eventing.h"

#include "backup/internal/plan/step/step.h"

namespace backup::plan::services::eventing {

using step::RunStep;

base::Error Eventing::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  // Both ends get the same collections. The empty string stands where the bucket steps' log lines
  // could differ.
  return RunStep(
      complete,
      {"(Plan) (Eventing) Transferring Eventing metadata", "(Plan) (Eventing) Successfully transferred Eventing metadata",
       "failed to get Eventing metadata", "failed to set Eventing metadata"},
      "", [&] { return source.GetEvents(collections); },
      [&](const value::Events& got) { return sink.SetEvents(collections, got); }, persist);
}

// Reports 0 of 1 operations until complete is set, then 1 of 1; the atomic load allows calls
// during Execute.
value::PlanStats Eventing::Stats() const {
  return data::DescribedStepStats("Transferring eventing metadata", complete.Load());
}

}  // namespace backup::plan::services::eventing
