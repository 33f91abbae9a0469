// The bucket node of a restore plan: every step that moves one bucket from the source into the
// target cluster (the bucket's existence and settings, cross-cluster versioning, scopes and
// collections, the service metadata, the data, and the object-store steps of archives kept in an
// object store). NewBucket decides once which steps the node has; Execute runs them in a fixed
// order and stops at the first failure; Stats sums their progress.
//
// Stored form ("plan.json"): {"name", then each present step under its key in declaration order};
// an absent step is left out, so a node without steps is {"name":...} alone. The node decodes
// from that form back to the same bytes, and a decoded node runs only the steps that had not
// completed.
//
// Thread safety: Execute runs on the plan's task. The progress display calls Stats from its own
// task while Execute runs; it reads only the steps' complete flags, which are atomic, and the
// step pointers, which only NewBucket and decoding set.
//
// Encoding or decoding a node needs the data step's filters.h as well (its filter records).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "backup/internal/plan/cluster/bucket/source_sink.h"
#include "backup/internal/plan/cluster/bucket/steps.h"
#include "backup/internal/plan/services/analytics/analytics.h"
#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/index/index.h"
#include "backup/internal/plan/services/query/query.h"
#include "backup/internal/plan/services/search/search.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "backup/internal/value/transfer.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan::cluster::bucket {

struct Bucket : value::PlanOperation {
  std::string name;  // the source bucket's
  std::shared_ptr<autoCreateBucket> auto_create_bucket;
  std::shared_ptr<autoDeleteCollections> auto_delete_collections;
  std::shared_ptr<autoCreateCollections> auto_create_collections;
  std::shared_ptr<checkBucketExists> check_bucket_exists;
  std::shared_ptr<checkBucketSupportsECCV> check_bucket_supports_eccv;
  std::shared_ptr<bucket::config> config;
  std::shared_ptr<services::analytics::BucketAnalytics> analytics;
  std::shared_ptr<services::data::Data> data;
  std::shared_ptr<services::search::FTSIndexes> fts_indexes;
  std::shared_ptr<services::index::Index> index;
  std::shared_ptr<services::query::ExecuteQueries> execute_qerva_queries;
  std::shared_ptr<services::analytics::ExecuteQueries> execute_analytics_queries;
  std::shared_ptr<services::query::BucketQuery> query;
  std::shared_ptr<completeMultiPartUploads> complete_multi_part_uploads;
  std::shared_ptr<uploadThrennIndexes> upload_threnn_indexes;
  std::shared_ptr<downloadThrennIndexes> download_threnn_indexes;
  std::shared_ptr<cleanUpThrennIndexes> clean_up_threnn_indexes;

  // The present steps in their run order, each handed the end it needs and persist; the first
  // failure is returned under the step's context and ends the run.
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  // The steps' statistics summed in reporting order (the statements steps before the query
  // metadata); the description is the first unfinished step's.
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.Bucket";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &Bucket::name, "name"),
      base::F("AutoCreateBucket", &Bucket::auto_create_bucket, "auto_create_bucket,omitempty"),
      base::F("AutoDeleteCollections", &Bucket::auto_delete_collections, "auto_delete_collections,omitempty"),
      base::F("AutoCreateCollections", &Bucket::auto_create_collections, "auto_create_collections,omitempty"),
      base::F("CheckBucketExists", &Bucket::check_bucket_exists, "check_bucket_exists,omitempty"),
      base::F("CheckBucketSupportsECCV", &Bucket::check_bucket_supports_eccv, "check_bucket_supports_eccv,omitempty"),
      base::F("Config", &Bucket::config, "config,omitempty"),
      base::F("Analytics", &Bucket::analytics, "analytics,omitempty"),
      base::F("Data", &Bucket::data, "data,omitempty"),
      base::F("FTSIndexes", &Bucket::fts_indexes, "fts_indexes,omitempty"),
      base::F("Index", &Bucket::index, "index,omitempty"),
      base::F("ExecuteQERVAQueries", &Bucket::execute_qerva_queries, "execute_qerva_queries,omitempty"),
      base::F("ExecuteAnalyticsQueries", &Bucket::execute_analytics_queries, "execute_analytics_queries,omitempty"),
      base::F("Query", &Bucket::query, "query,omitempty"),
      base::F("CompleteMultiPartUploads", &Bucket::complete_multi_part_uploads,
              "complete_multipart_uploads,omitempty"),
      base::F("UploadThrennIndexes", &Bucket::upload_threnn_indexes, "upload_threnn_indexes,omitempty"),
      base::F("DownloadThrennIndexes", &Bucket::download_threnn_indexes, "download_threnn_indexes,omitempty"),
      base::F("CleanUpThrennIndexes", &Bucket::clean_up_threnn_indexes, "cleanup_threnn_indexes,omitempty"));
};

// The node for one bucket mapping. The mapping's collection mappings are replaced by the filtered
// list (filterCollectionMappings) before the data and index steps are built from it.
Bucket NewBucket(value::BucketMapping& mapping, const data::PlanOptions& options, const data::Filters& filters);

// The mapping's collection mappings, in order, that the configuration transfers, whose scope (and
// collection, for a collection mapping) the source manifest has by name, and that the target has
// not dropped under the same id and name. Bucket-level mappings are dropped.
value::CollectionMappings filterCollectionMappings(const value::BackupConfig& config, value::TransferType transfer_type,
                                                   const value::BucketMapping& mapping);

}  // namespace backup::plan::cluster::bucket
