// The query steps of a restore plan: the cluster's query metadata (ClusterQuery, run by the
// cluster node), a bucket's query metadata (BucketQuery) and a bucket's stored query statements
// (ExecuteQueries), each moved from the Source to the Sink in one read and one write.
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
#include "backup/internal/plan/services/query/source_sink.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan::services::query {

using data::CompleteFlag;
using data::PersistFunc;

struct ClusterQuery : value::PlanOperation {
  value::CollectionsMetaData collections;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "query.ClusterQuery";
  static constexpr auto kFields = std::make_tuple(base::F("Collections", &ClusterQuery::collections, "collections"),
                                                  base::F("Complete", &ClusterQuery::complete, "complete"));
};

// The bucket's metadata is read by the source bucket's name alone, so no source UUID is kept.
struct BucketQuery : value::PlanOperation {
  std::string source_bucket;
  std::string sink_bucket;
  std::string sink_uuid;
  value::CollectionsMetaData collections;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "query.BucketQuery";
  static constexpr auto kFields =
      std::make_tuple(base::F("SourceBucket", &BucketQuery::source_bucket, "source_bucket,omitempty"),
                      base::F("SinkBucket", &BucketQuery::sink_bucket, "sink_bucket,omitempty"),
                      base::F("SinkUUID", &BucketQuery::sink_uuid, "sink_uuid,omitempty"),
                      base::F("Collections", &BucketQuery::collections, "collections"),
                      base::F("Complete", &BucketQuery::complete, "complete"));
};

// Runs the source bucket's stored query statements against the sink bucket.
struct ExecuteQueries : data::BucketStep {
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "query.ExecuteQueries";
  static constexpr auto kFields = data::BucketStepFields();
};

}  // namespace backup::plan::services::query
