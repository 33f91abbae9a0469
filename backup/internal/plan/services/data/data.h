// The data step of a bucket's restore plan: moves one bucket's key-value data from a Source to a
// Sink in four sub-steps (restrictions, data ranges, manifest, key-value), each a record of the
// saved plan that is skipped once complete, so a plan run again resumes after the last finished
// one. The manifest and key-value sub-steps run under a retry that only ErrManifestUpdated
// triggers.
//
// Stored form ("plan.json"): every record is written with its fields in field-list order (kFields);
// "complete" (and the manifest's "transfer_type") always, the other keys as each record notes.
// The records decode from that form back to the same bytes.
//
// Sub-step contract: Execute of a complete record returns at once, calling neither side and not
// persisting; otherwise it logs its start, does its work, logs its completion, sets complete and
// returns what persist returns. A failure returns before complete is set and before persist.
// Callers skip absent records (null pointers); Stats of an absent record is all zeros.
//
// Thread safety: Execute runs on the plan's task. The progress display calls Stats from its own
// task while Execute runs, so the complete flags are atomic; everything else is touched only by
// the plan's task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "backup/internal/plan/services/data/source_sink.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/collections/mappings.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "backup/internal/value/transfer.h"
#include "backup/internal/value/vbucket.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "toolshed/utils/retry/retry.h"

namespace backup::plan::services::data {

// The stored filters of the key-value record (filters.h).
class CompressionFilter;
class RegexFilter;
class TTLFilter;
class TombstoneFilter;
class ExpiredFilter;

// "manifest has been updated resulting in a remote scope/collection being dropped, please retry
// backup with '--purge' or '--resume'": a source or sink returns it (possibly wrapped) to have the
// manifest and key-value sub-steps run again.
extern const base::Error ErrManifestUpdated;

// "'<cs>' does not exist on the target cluster; you must exclude it (--include-data/--exclude-data)".
struct MissingSystemCollectionError {
  value::collections::CollectionString cs;
  std::string Error() const;
};
base::Error NewMissingSystemCollectionError(value::collections::CollectionString cs);

// The plan's save function.
using PersistFunc = std::function<base::Error()>;

// The delay bounds of the plan's retries.
inline constexpr base::Duration MinRetryDelay = std::chrono::milliseconds(50);
inline constexpr base::Duration MaxRetryDelay = std::chrono::milliseconds(2500);

// The statistics of one sub-step: description_format's "{}" filled with the bucket description,
// one operation (and with key_value one key-value operation), completed when complete.
value::PlanStats StepStats(std::string_view description_format, std::string_view source_bucket,
                           std::string_view sink_bucket, bool complete, bool key_value = false);
// The same for a description given whole.
value::PlanStats DescribedStepStats(std::string description, bool complete, bool key_value = false);

// A sub-step's complete flag: atomic, written as a JSON bool. Copies take the value.
class CompleteFlag {
 public:
  CompleteFlag() = default;
  explicit CompleteFlag(bool v) : v_(v) {}
  CompleteFlag(const CompleteFlag& o) : v_(o.Load()) {}
  CompleteFlag& operator=(const CompleteFlag& o) {
    Store(o.Load());
    return *this;
  }
  CompleteFlag& operator=(bool v) {
    Store(v);
    return *this;
  }
  bool Load() const { return v_.load(std::memory_order_acquire); }
  void Store(bool v) { v_.store(v, std::memory_order_release); }
  explicit operator bool() const { return Load(); }

  void MarshalJSON(base::JsonWriter& w) const { w.Bool(Load()); }
  base::Result<void> UnmarshalJSON(std::string_view raw);

 private:
  std::atomic<bool> v_{false};
};

// What the bucket's step records begin with: the source and sink bucket names and UUIDs (filled by
// step::WithNames), and the completion that ends the step.
struct BucketStep : value::PlanOperation {
  std::string source_bucket;
  std::string sink_bucket;
  std::string source_uuid;
  std::string sink_uuid;
  CompleteFlag complete;
};

// The field list of such a record: the names and UUIDs ("source_bucket", "sink_bucket",
// "source_uuid", "sink_uuid", each left out when empty), the record's own fields, then
// "complete".
constexpr auto BucketStepNames() {
  return std::make_tuple(base::F("SourceBucket", &BucketStep::source_bucket, "source_bucket,omitempty"),
                         base::F("SinkBucket", &BucketStep::sink_bucket, "sink_bucket,omitempty"),
                         base::F("SourceUUID", &BucketStep::source_uuid, "source_uuid,omitempty"),
                         base::F("SinkUUID", &BucketStep::sink_uuid, "sink_uuid,omitempty"));
}
template <class... Own>
constexpr auto BucketStepFields(Own... own) {
  return std::tuple_cat(BucketStepNames(),
                        std::make_tuple(own..., base::F("Complete", &BucketStep::complete, "complete")));
}

// Restrictions sub-step: hands the data's restrictions from the source to the sink.
struct restrictions : BucketStep {
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "data.restrictions";
  static constexpr auto kFields = BucketStepFields();
};

// Data-range sub-step: decides per vBucket what is transferred and has the sink save it, under the
// source bucket's name and UUID.
struct dataRange : value::PlanOperation {
  std::string source_bucket;
  std::string sink_bucket;
  std::string uuid;  // the source bucket's
  bool disregard_seq_no = false;
  value::VBucketFilter vbucket_filter;  // empty: every vBucket
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;
  // No sink ranges at all with disregard_seq_no, else the sink's.
  base::Result<value::SinkDataRanges> getSinkDataRanges(Sink& sink, const value::SourceDataRanges& source_ranges) const;

  // "vbucket_filter" is left out when the set is empty (kFields gives the decoding).
  void MarshalJSON(base::JsonWriter& w) const;

  static constexpr std::string_view kGoName = "data.dataRange";
  static constexpr auto kFields =
      std::make_tuple(base::F("SourceBucket", &dataRange::source_bucket, "source_bucket"),
                      base::F("SinkBucket", &dataRange::sink_bucket, "sink_bucket"),
                      base::F("UUID", &dataRange::uuid, "uuid"),
                      base::F("DisregardSeqNo", &dataRange::disregard_seq_no, "disregard_seqno,omitempty"),
                      base::F("VBucketFilter", &dataRange::vbucket_filter, "vbucket_filter,omitempty"),
                      base::F("Complete", &dataRange::complete, "complete"));
};

// Manifest sub-step: refreshes both collection manifests and the collection mappings.
struct manifest : BucketStep {
  ManifestPtr source_manifest;
  ManifestPtr sink_manifest;
  value::CollectionMappings collection_mappings;
  value::collections::CollectionStrings include_data;
  value::collections::CollectionStrings exclude_data;
  uint8_t transfer_type = 0;  // a value::TransferType

  value::TransferType TransferType() const { return {transfer_type}; }

  base::Error Execute(Source& source, Sink& sink, bool check_missing_system_collections, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "data.manifest";
  static constexpr auto kFields = std::tuple_cat(
      BucketStepNames(),
      std::make_tuple(base::F("SourceManifest", &manifest::source_manifest, "source_manifest,omitempty"),
                      base::F("SinkManifest", &manifest::sink_manifest, "sink_manifest,omitempty"),
                      base::F("CollectionMappings", &manifest::collection_mappings, "collection_mappings,omitempty"),
                      base::F("IncludeData", &manifest::include_data, "include_data,omitempty"),
                      base::F("ExcludeData", &manifest::exclude_data, "exclude_data,omitempty"),
                      base::F("Complete", &manifest::complete, "complete"),
                      base::F("TransferType", &manifest::transfer_type, "transfer_type")));
};

// Key-value sub-step: streams the bucket's documents from the source through the filter chain
// into the sink.
struct keyValue : BucketStep {
  ManifestPtr source_manifest;
  ManifestPtr sink_manifest;
  value::CollectionMappings collection_mappings;
  value::collections::CollectionStrings include_data;
  value::collections::CollectionStrings exclude_data;
  std::shared_ptr<CompressionFilter> compression_filter;
  std::shared_ptr<RegexFilter> regex_filter;
  std::shared_ptr<TTLFilter> ttl_filter;
  bool check_conflicts = false;
  std::shared_ptr<TombstoneFilter> tombstone_filter;
  std::shared_ptr<ExpiredFilter> expired_filter;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "data.keyValue";
  static constexpr auto kFields = BucketStepFields(
      base::F("SourceManifest", &keyValue::source_manifest, "source_manifest,omitempty"),
      base::F("SinkManifest", &keyValue::sink_manifest, "sink_manifest,omitempty"),
      base::F("CollectionMappings", &keyValue::collection_mappings, "collection_mappings,omitempty"),
      base::F("IncludeData", &keyValue::include_data, "include_data,omitempty"),
      base::F("ExcludeData", &keyValue::exclude_data, "exclude_data,omitempty"),
      base::F("CompressionFilter", &keyValue::compression_filter, "compression_filter,omitempty"),
      base::F("RegexFilter", &keyValue::regex_filter, "regex_filter,omitempty"),
      base::F("TTLFilter", &keyValue::ttl_filter, "ttl_filter,omitempty"),
      base::F("CheckConflicts", &keyValue::check_conflicts, "check_conflicts,omitempty"),
      base::F("TombstoneFilter", &keyValue::tombstone_filter, "disable_tombstones,omitempty"),
      base::F("ExpiredFilter", &keyValue::expired_filter, "remove_expired,omitempty"));
};

// The transfer's optional filters, given to NewData; not stored as such.
struct Filters {
  std::shared_ptr<CompressionFilter> compression_filter;
  std::shared_ptr<RegexFilter> regex_filter;
  std::shared_ptr<TTLFilter> ttl_filter;
  value::VBucketFilter vbucket_filter;
  std::shared_ptr<TombstoneFilter> tombstone_filter;
  std::shared_ptr<ExpiredFilter> expired_filter;
};

// What the plan's steps read of the transfer's options. (Kept here until the plan's other steps
// need it; it belongs with the data model's transfer options.)
struct PlanOptions {
  value::TransferType transfer_type;
  bool object_store = false;
  value::BackupConfig backup_config;
  value::collections::CollectionMappings collection_mappings;  // the remap table
  bool disregard_seq_no = false;
};

// The data node of a bucket.
struct Data : value::PlanOperation {
  std::shared_ptr<data::restrictions> restrictions;
  std::shared_ptr<dataRange> range;
  std::shared_ptr<data::manifest> manifest;
  std::shared_ptr<keyValue> key_value;
  bool is_backup = false;

  // How the retry waits; empty: really wait. Tests record the pauses instead. Not stored.
  toolshed::utils::retry::SleepFunc retry_sleep;

  // Runs the sub-steps in order; a failure is wrapped with the sub-step's name. The manifest and
  // key-value part is attempted "OV_PLAN_KV_OP_MAX_RETRIES" times (unset or not a number: 3, and
  // 0 also means 3; below 0 no attempt is made and the run fails with the retryer's exhausted
  // error). Only a failure whose chain holds ErrManifestUpdated is retried: after such an attempt,
  // the last one included, it waits a jitter of 50 to 250 ms and then 50 ms times the attempt
  // number (at most 2.5 s), and before each further attempt it logs a warning. Any other failure
  // is returned as it is; when every attempt asked for a retry, the exhausted error wraps the last.
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  // The four records' statistics summed; the description is the first unfinished record's.
  value::PlanStats Stats() const override;
  // One attempt of the retried part: the manifest, then the key-value sub-step.
  base::Error executeKeyValueandManifest(Source& source, Sink& sink, const PersistFunc& persist);

  static constexpr std::string_view kGoName = "data.Data";
  static constexpr auto kFields = std::make_tuple(
      base::F("Restrictions", &Data::restrictions, "restrictions,omitempty"),
      base::F("Range", &Data::range, "range,omitempty"), base::F("Manifest", &Data::manifest, "manifest,omitempty"),
      base::F("KeyValue", &Data::key_value, "key_value,omitempty"),
      base::F("IsBackup", &Data::is_backup, "is_backup,omitempty"));
};

// Builds the data node of one bucket mapping (an Import first clears the mapping's collection
// mappings, in the mapping itself).
Data NewData(value::BucketMapping& mapping, const PlanOptions& options, const Filters& filters);

}  // namespace backup::plan::services::data
