/*
 * Three plan steps that carry Analytics data from a Source to a Sink. Each Execute hands RunStep
 * its complete flag, its log and error texts, a read, a write that takes what the read gave, and
 * the persist callback; Stats reports progress from the same flag. The steps tied to a bucket read
 * by the source bucket's name and write by the sink's.
 */
#include "backup/internal/plan/services/analytics/analytics.h"

#include "backup/internal/plan/step/step.h"
#include "backup/internal/utils/plan.h"

namespace backup::plan::services::analytics {

using step::RunStep;

namespace {
// Put before the cause, as in "failed to get Analytics metadata: boom"; shared by the cluster and
// bucket steps.
constexpr std::string_view kGetMetadata = "failed to get Analytics metadata";
constexpr std::string_view kSetMetadata = "failed to set Analytics metadata";
}  // namespace

base::Error ClusterAnalytics::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Analytics) Transferring Analytics metadata", "(Plan) (Analytics) Successfully transferred Analytics metadata",
       kGetMetadata, kSetMetadata},
      "", [&] { return source.GetClusterAnalytics(collections); },
      [&](const auto& got) { return sink.SetClusterAnalytics(collections, got); }, persist);
}

value::PlanStats ClusterAnalytics::Stats() const {
  return data::StepStats("Transferring Analytics metadata", "", "", complete.Load());
}

// The bucket description fills the {} of both log texts, for example "from bucket 'travel' to
// 'trips'".
base::Error BucketAnalytics::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Analytics) Transferring Analytics metadata {}",
       "(Plan) (Analytics) Successfully transferred Analytics metadata {}", kGetMetadata, kSetMetadata},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetBucketAnalytics(source_bucket, collections); },
      [&](const auto& got) { return sink.SetBucketAnalytics(sink_bucket, sink_uuid, collections, got); }, persist);
}

value::PlanStats BucketAnalytics::Stats() const {
  return data::StepStats("Transferring Analytics metadata {}", source_bucket, sink_bucket, complete.Load());
}

// Passes no collections, unlike the metadata steps; both sides are named by bucket and uuid.
base::Error ExecuteQueries::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Analytics) Executing queries {}", "(Plan) (Analytics) Successfully executed queries {}",
       "failed to get queries from source bucket", "failed to execute queries against sink bucket"},
      utils::FormatBucketDescription(source_bucket, sink_bucket),
      [&] { return source.GetAnalyticsQueries(source_bucket, source_uuid); },
      [&](const auto& got) { return sink.ExecuteAnalyticsQueries(sink_bucket, sink_uuid, got); }, persist);
}

value::PlanStats ExecuteQueries::Stats() const {
  // Equal names shorten the text: travel to travel reads "for bucket 'travel'".
  return data::StepStats("Executing Analytics queries {}", source_bucket, sink_bucket, complete.Load());
}

}  // namespace backup::plan::services::analytics
