/*
 * Transfers query metadata for the cluster or for one bucket, and runs a bucket's stored
 * statements against the sink. Each Execute gives RunStep its texts, a read and a write, and
 * RunStep passes what was read to the write. The complete flag decides whether Execute has work to
 * do and is what Stats reports.
 */
#include "backup/internal/plan/services/query/query.h"

#include "backup/internal/plan/step/step.h"
#include "backup/internal/utils/plan.h"

namespace backup::plan::services::query {

using step::RunStep;

namespace {
// Shared by the cluster and bucket steps, so the failure text alone does not tell which of them
// failed.
constexpr std::string_view kGetMetadata = "failed to get Query metadata";
constexpr std::string_view kSetMetadata = "failed to set Query metadata";
}  // namespace

// There is no bucket to describe, so the description is empty and the texts have no placeholder
// for it.
base::Error ClusterQuery::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Query) Transferring Query metadata", "(Plan) (Query) Successfully transferred Query metadata",
       kGetMetadata, kSetMetadata},
      "", [&] { return source.GetClusterQueryMetaData(collections); },
      [&](const auto& got) { return sink.SetClusterQueryMetaData(collections, got); }, persist);
}

value::PlanStats ClusterQuery::Stats() const {
  return data::StepStats("Transferring Query metadata", "", "", complete.Load());
}

// The same collection filters go to the read and the write, but only the write is given a UUID.
base::Error BucketQuery::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Query) Transferring Query metadata {}", "(Plan) (Query) Successfully transferred Query metadata {}",
       kGetMetadata, kSetMetadata},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetBucketQueryMetaData(source_bucket, collections); },
      [&](const auto& got) { return sink.SetBucketQueryMetaData(sink_bucket, sink_uuid, collections, got); },
      persist);
}

value::PlanStats BucketQuery::Stats() const {
  return data::StepStats("Transferring Query metadata {}", source_bucket, sink_bucket, complete.Load());
}

// A failed write leaves complete unset, so the next Execute reads the statements again and hands
// the sink the whole list.
base::Error ExecuteQueries::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Query) Executing queries {}", "(Plan) (Query) Successfully executed queries {}",
       "failed to get queries from source bucket", "failed to execute queries against sink bucket"},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetQueries(source_bucket, source_uuid); },
      [&](const auto& got) { return sink.ExecuteQueries(sink_bucket, sink_uuid, got); }, persist);
}

value::PlanStats ExecuteQueries::Stats() const {
  return data::StepStats("Executing QERVA queries {}", source_bucket, sink_bucket, complete.Load());
}

}  // namespace backup::plan::services::query
