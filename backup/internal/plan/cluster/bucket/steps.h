// The bucket node's own steps around the service and data steps: making sure the target bucket
// exists (autoCreateBucket, checkBucketExists), checking that both ends agree on cross-cluster
// versioning (checkBucketSupportsECCV), copying the bucket's settings (config), bringing the
// target's scopes and collections in line with the source (autoDeleteCollections,
// autoCreateCollections), and the object-store steps of archives kept in an object store.
//
// Every step is a record of the saved plan ("plan.json") and follows the data step's sub-step
// contract (services/data/data.h): Execute of a complete record returns at once, calling neither
// end and not persisting; otherwise it logs its start, does its work, logs its completion, sets
// complete and returns what persist returns. A failure returns before complete is set and before
// persist, so the step is tried again from its start when the plan runs again. Callers skip
// absent records (null pointers); Stats of an absent record is all zeros.
//
// Stored form: fields in declaration order; "complete" always, the other keys as each record
// notes. The records decode from that form back to the same bytes.
//
// Changing the target's scopes and collections goes through one bulk update of the bucket's
// collection manifest, built from a fresh read of the target's manifest, that the target accepts
// only while its manifest uid is still the one the update was read at. A target that gives no
// manifest at all is treated as one that does not know collections: an update built from nothing
// would name no scope, and so drop every one.
//
// Thread safety: Execute runs on the plan's task. The progress display calls Stats from its own
// task while Execute runs, so the complete flags are atomic; everything else is touched only by
// the plan's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/internal/plan/cluster/bucket/source_sink.h"
#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "base/fields.h"
#include "toolshed/utils/retry/retry.h"

namespace backup::plan::cluster::bucket {

using data::CompleteFlag;
using data::PersistFunc;

// Creates the target bucket from the source bucket's settings, under the target's name.
struct autoCreateBucket : value::PlanOperation {
  std::string source_bucket;
  std::string source_uuid;
  std::string sink_bucket;
  bool disable_hlv = false;  // create it with cross-cluster versioning off
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.autoCreateBucket";
  static constexpr auto kFields =
      std::make_tuple(base::F("SourceBucket", &autoCreateBucket::source_bucket, "source_bucket,omitempty"),
                      base::F("SourceUUID", &autoCreateBucket::source_uuid, "source_uuid,omitempty"),
                      base::F("SinkBucket", &autoCreateBucket::sink_bucket, "sink_bucket,omitempty"),
                      base::F("DisableHLV", &autoCreateBucket::disable_hlv, "disable_hlv,omitempty"),
                      base::F("Complete", &autoCreateBucket::complete, "complete"));
};

// Fails when the target bucket does not exist; for a restore the error says how to have it made.
struct checkBucketExists : value::PlanOperation {
  std::string bucket;
  CompleteFlag complete;
  bool transfer_is_restore = false;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.checkBucketExists";
  static constexpr auto kFields =
      std::make_tuple(base::F("Bucket", &checkBucketExists::bucket, "bucket,omitempty"),
                      base::F("Complete", &checkBucketExists::complete, "complete"),
                      base::F("TransferIsRestore", &checkBucketExists::transfer_is_restore, "transfer_is_restore"));
};

// With cross-cluster versioning (HLV) on at the source, the target must have it on too, unless
// disable_hlv; with disable_hlv, a target that has it on is refused unless the sink skips
// conflict resolution. A source with it off passes without asking the sink.
struct checkBucketSupportsECCV : value::PlanOperation {
  std::string source_bucket;
  std::string sink_bucket;
  bool disable_hlv = false;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.checkBucketSupportsECCV";
  static constexpr auto kFields =
      std::make_tuple(base::F("SourceBucket", &checkBucketSupportsECCV::source_bucket, "source_bucket,omitempty"),
                      base::F("SinkBucket", &checkBucketSupportsECCV::sink_bucket, "sink_bucket,omitempty"),
                      base::F("DisableHLV", &checkBucketSupportsECCV::disable_hlv, "disable_hlv,omitempty"),
                      base::F("Complete", &checkBucketSupportsECCV::complete, "complete"));
};

// Copies the source bucket's settings onto the target bucket, without the history-retention
// settings when the target does not support history. A source without settings is no failure.
struct config : value::PlanOperation {
  std::string source_bucket;
  std::string source_uuid;
  std::string sink_bucket;
  std::string sink_uuid;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.config";
  static constexpr auto kFields =
      std::make_tuple(base::F("SourceBucket", &config::source_bucket, "source_bucket,omitempty"),
                      base::F("SourceUUID", &config::source_uuid, "source_uuid,omitempty"),
                      base::F("SinkBucket", &config::sink_bucket, "sink_bucket,omitempty"),
                      base::F("SinkUUID", &config::sink_uuid, "sink_uuid,omitempty"),
                      base::F("Complete", &config::complete, "complete"));
};

// The object-store steps: each makes one call with bucket.
struct completeMultiPartUploads : value::PlanOperation {
  std::string bucket;
  CompleteFlag complete;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.completeMultiPartUploads";
  static constexpr auto kFields = std::make_tuple(base::F("Bucket", &completeMultiPartUploads::bucket, "bucket"),
                                                  base::F("Complete", &completeMultiPartUploads::complete, "complete"));
};

struct uploadThrennIndexes : value::PlanOperation {
  std::string bucket;
  CompleteFlag complete;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.uploadThrennIndexes";
  static constexpr auto kFields = std::make_tuple(base::F("Bucket", &uploadThrennIndexes::bucket, "bucket"),
                                                  base::F("Complete", &uploadThrennIndexes::complete, "complete"));
};

struct downloadThrennIndexes : value::PlanOperation {
  std::string bucket;
  CompleteFlag complete;

  base::Error Execute(data::Source& source, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.downloadThrennIndexes";
  static constexpr auto kFields = std::make_tuple(base::F("Bucket", &downloadThrennIndexes::bucket, "bucket"),
                                                  base::F("Complete", &downloadThrennIndexes::complete, "complete"));
};

struct cleanUpThrennIndexes : value::PlanOperation {
  std::string bucket;
  CompleteFlag complete;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.cleanUpThrennIndexes";
  static constexpr auto kFields = std::make_tuple(base::F("Bucket", &cleanUpThrennIndexes::bucket, "bucket"),
                                                  base::F("Complete", &cleanUpThrennIndexes::complete, "complete"));
};

// The object-store steps a bucket gets: only for an archive in an object store, with data
// transferred and at least one collection mapping left after the bucket's filter; a backup then
// completes its uploads and uploads and cleans up the storage indexes, a restore downloads and
// cleans them up, and other transfers get none. Each works on the source bucket.
struct objectStoreSteps {
  std::shared_ptr<completeMultiPartUploads> complete_multi_part_uploads;
  std::shared_ptr<uploadThrennIndexes> upload_threnn_indexes;
  std::shared_ptr<downloadThrennIndexes> download_threnn_indexes;
  std::shared_ptr<cleanUpThrennIndexes> clean_up_threnn_indexes;
};
objectStoreSteps newObjectStoreSteps(const data::PlanOptions& options,
                                     const value::CollectionMappings& filtered_mappings, std::string_view source_bucket);

// Drops on the target the scopes and collections that the source dropped (its manifest's
// tombstones), each only while the target still has it under the same id and name and it is not
// a system one. The update is sent even when it removes nothing.
struct autoDeleteCollections : value::PlanOperation {
  std::string bucket;  // the target's
  std::vector<value::ScopePtr> delete_scopes;
  std::vector<value::CollectionPtr> delete_collections;
  CompleteFlag complete;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.autoDeleteCollections";
  static constexpr auto kFields =
      std::make_tuple(base::F("Bucket", &autoDeleteCollections::bucket, "bucket,omitempty"),
                      base::F("DeleteScopes", &autoDeleteCollections::delete_scopes, "delete_scopes,omitempty"),
                      base::F("DeleteCollections", &autoDeleteCollections::delete_collections,
                              "delete_collections,omitempty"),
                      base::F("Complete", &autoDeleteCollections::complete, "complete"));
};

// A target scope to create (a scope-level collection string of the target).
struct createScope {
  value::collections::CollectionString collection_string;

  friend bool operator==(const createScope&, const createScope&) = default;

  static constexpr std::string_view kGoName = "bucket.createScope";
  static constexpr auto kFields =
      std::make_tuple(base::F("CollectionString", &createScope::collection_string, "collection_string"));
};

// A target collection to create or edit. max_ttl 0 sends none; no history asks for no change.
struct createCollection {
  value::collections::CollectionString collection_string;
  int64_t max_ttl = 0;
  std::optional<bool> history;

  friend bool operator==(const createCollection&, const createCollection&) = default;

  static constexpr std::string_view kGoName = "bucket.createCollection";
  static constexpr auto kFields =
      std::make_tuple(base::F("CollectionString", &createCollection::collection_string, "collection_string"),
                      base::F("MaxTTL", &createCollection::max_ttl, "max_ttl,omitempty"),
                      base::F("History", &createCollection::history, "history,omitempty"));
};

// Creates the target scopes and collections that the collection mappings need and edits target
// collections whose maximum TTL or history setting differs from the source's.
struct autoCreateCollections : value::PlanOperation {
  std::string source_bucket;
  std::string sink_bucket;
  std::vector<createScope> create_scopes;
  std::vector<createCollection> create_collections;
  CompleteFlag complete;
  bool disable_ttl_modification = false;
  bool preserve_collection_settings = false;

  // How the retry waits; empty: really wait. Tests record the pauses instead. Not stored.
  toolshed::utils::retry::SleepFunc retry_sleep;

  // Each attempt reads the target's manifest, builds one bulk update from it and the operation
  // lists, and sends it. The attempts are "OV_PLAN_AUTOCREATE_COLLECTIONS_OP_MAX_RETRIES" (unset or
  // not a number: 3, and 0 also means 3; below 0 no attempt is made and the step fails with the
  // retryer's exhausted error, as the data step does with its own count). Only a failure whose
  // chain holds ErrManifestUpdatedByThirdParty is retried, after the retryer's jitter and linear
  // pause and, unless it was the last attempt, a warning line; when every attempt asked for a
  // retry, the exhausted error wraps the last failure. History settings travel only when both
  // ends support history.
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "bucket.autoCreateCollections";
  static constexpr auto kFields = std::make_tuple(
      base::F("SourceBucket", &autoCreateCollections::source_bucket, "source_bucket,omitempty"),
      base::F("SinkBucket", &autoCreateCollections::sink_bucket, "sink_bucket,omitempty"),
      base::F("CreateScopes", &autoCreateCollections::create_scopes, "create_scopes,omitempty"),
      base::F("CreateCollections", &autoCreateCollections::create_collections, "create_collections,omitempty"),
      base::F("Complete", &autoCreateCollections::complete, "complete"),
      base::F("DisableTTLModification", &autoCreateCollections::disable_ttl_modification,
              "disable_ttl_modification,omitempty"),
      base::F("PreserveCollectionSettings", &autoCreateCollections::preserve_collection_settings,
              "preserve_collection_settings,omitempty"));

 private:
  // One read of the target's manifest, one update built from it and sent.
  base::Error attempt(Source& source, Sink& sink) const;
};

// What generateCreateOperation gives for one collection mapping.
struct createOperation {
  std::optional<createScope> scope;
  std::optional<createCollection> collection;
};

// The operations one collection mapping needs, judged on the mapping's manifests (absent ones
// read as manifests without scopes). Marks the collection mapping Remapping when its target
// scope (of a scope-level mapping) or target collection is missing.
createOperation generateCreateOperation(const value::BucketMapping& mapping, value::CollectionMapping& cm,
                                        bool disable_ttl_modification, bool preserve_collection_settings);

struct createOperations {
  std::vector<createScope> scopes;
  std::vector<createCollection> collections;
};

// The operations of every collection mapping in order, system mappings (other than the defaults)
// passed over, one scope operation per target scope name. The Remapping marks land on the
// mapping's own collection-mapping records, which the data step shares.
createOperations generateCreateOperations(value::BucketMapping& mapping, bool disable_ttl_modification,
                                          bool preserve_collection_settings);

// The record for this mapping: both bucket names, the operations and the two flags.
autoCreateCollections newAutoCreateCollections(value::BucketMapping& mapping, bool disable_ttl_modification,
                                               bool preserve_collection_settings);

}  // namespace backup::plan::cluster::bucket
