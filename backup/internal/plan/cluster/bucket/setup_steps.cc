/*
 * Runs the bucket-level steps of a transfer plan: making or checking the target bucket, comparing
 * HLV support, copying settings and driving the object-store index work. Each Execute returns at
 * once if the step is complete; otherwise it logs, calls the source or sink, sets the complete
 * flag and returns what persist returns. An error from the source or sink leaves the flag unset
 * and skips persist, so a later Execute starts that step again from the top. Stats reads the same
 * fields and flag without calling either end. newObjectStoreSteps picks which object-store steps a
 * plan gets.
 */
#include <memory>
#include <optional>
#include <string>

#include "backup/internal/plan/cluster/bucket/steps.h"
#include "backup/internal/utils/plan.h"
#include "base/gofmt.h"
#include "plumelog/plumelog.h"

namespace backup::plan::cluster::bucket {

namespace {

// What a restore adds when the target bucket is missing.
constexpr std::string_view kCreateBucketsAdvice =
    " (if you would like all missing buckets to be created consider using --auto-create-buckets; if the restore "
    "user does not have permissions to create buckets automatically, or you are restoring to a Corvane cluster, "
    "then please create the buckets in the cluster prior to attempting to restore.)";

}  // namespace

base::Error autoCreateBucket::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  utils::LogPlanOperationStart("(Plan) (Bucket) Creating remote bucket '{}' if it does not exist", sink_bucket);

  base::Result<std::optional<value::BucketSettings>> got = source.GetBucketConfig(source_bucket, source_uuid);
  if (!got) return base::Errorf("failed to get bucket config: {}", got.error());
  // The call can succeed and still hold no settings. Creation has nothing to work from then, so it
  // is an error here, while config::Execute only warns.
  if (!*got)
    return base::Errorf("can't automatically create destination bucket {} as no bucket config exists for source "
                        "bucket {}",
                        base::Quote(sink_bucket), base::Quote(source_bucket));

  value::BucketSettings settings = std::move(**got);
  settings.name = sink_bucket;
  // The UUID belongs to the source bucket, so it must not travel with the settings of a newly made
  // one.
  settings.uuid.clear();
  // The flag can only turn versioning off; without it the source's own value is sent, on or off.
  if (disable_hlv) settings.enable_cross_cluster_versioning = false;
  if (base::Error err = sink.CreateBucket(sink_bucket, settings))
    return base::Errorf("failed to create bucket '{}': {}", sink_bucket, err);

  utils::LogPlanOperationComplete("(Plan) (Bucket) Successfully ensured bucket '{}' exists", sink_bucket);
  // Set before persist runs, so that a persist which stores this step finds it finished.
  complete = true;
  return persist();
}

value::PlanStats autoCreateBucket::Stats() const {
  // The description stays the same after completion; only the completed count moves, from 0 to 1.
  return data::DescribedStepStats(fmt::format("Creating remote bucket '{}' if it doesn't exist", sink_bucket),
                                  complete.Load());
}

base::Error checkBucketExists::Execute(Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  utils::LogPlanOperationStart("(Plan) (Bucket) Checking if remote bucket '{}' exists", bucket);

  base::Result<bool> exists = sink.BucketExists(bucket);
  // A lookup that fails is kept apart from a clear "no", and gets no advice about creating
  // buckets.
  if (!exists) return base::Errorf("failed to check if bucket '{}' exists: {}", bucket, exists.error());
  // For other transfers the second placeholder is filled with an empty view, so the message ends
  // at "does not exist".
  if (!*exists)
    return base::Errorf("bucket '{}' does not exist{}", bucket,
                        transfer_is_restore ? kCreateBucketsAdvice : std::string_view{});

  utils::LogPlanOperationComplete("(Plan) (Bucket) Successfully ensured remote bucket '{}' exists", bucket);
  complete = true;
  return persist();
}

value::PlanStats checkBucketExists::Stats() const {
  return data::DescribedStepStats(fmt::format("Checking if remote bucket '{}' exists", bucket), complete.Load());
}

// Asks the source first and the sink only if the source has HLV on. From there a target with HLV
// off needs disable_hlv, and a target with HLV on accepts disable_hlv only if it also skips
// conflict resolution.
base::Error checkBucketSupportsECCV::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  utils::LogPlanOperationStart("(Plan) (CheckBucketSupportsECCV) Checking if source bucket'{}' supports HLV",
                               source_bucket);

  base::Result<bool> source_on = source.CheckBucketSupportsECCV(source_bucket);
  if (!source_on) return base::Errorf("failed to check if bucket '{}' supports HLV: {}", source_bucket, source_on.error());
  // With HLV off at the source either target setting will do, so the step completes here without
  // asking the sink and without the usual completion line.
  if (!*source_on) {
    plumelog::Log("(Plan) (CheckBucketSupportsECCV) source bucket '{}' has EnableCrossClusterVersioning setting off. "
                  "--disable-hlv will still strip any HLV XATTR's.",
                  source_bucket);
    complete = true;
    return persist();
  }

  base::Result<ECCVSupport> target = sink.CheckBucketSupportsECCV(sink_bucket);
  if (!target) return base::Errorf("failed to check if bucket '{}' supports HLV: {}", sink_bucket, target.error());
  // Source on, target off, disable_hlv false: refused. The same pair with disable_hlv true passes
  // this test and the next one.
  if (!disable_hlv && !target->enabled)
    return base::Errorf("remote bucket '{}' has EnableCrossClusterVersioning setting off. {}", sink_bucket,
                        "If you would like to restore to a bucket that has EnableCrossClusterVersioning setting off, "
                        "please use --disable-hlv to strip the HLV XATTRs.");
  // Source on, target on, disable_hlv true: refused unless skip_conflict_resolution is set, which
  // is what the message's --force-updates hint is about.
  if (disable_hlv && !target->skip_conflict_resolution && target->enabled)
    return base::Errorf("bucket '{}' supports HLV, can not disable HLV. {}", sink_bucket,
                        "If you would like to disable HLV, restore to a bucket that has EnableCrossClusterVersioning "
                        "setting off or use --force-updates flag.");

  utils::LogPlanOperationComplete("(Plan) (CheckBucketSupportsECCV) Successfully checked if remote bucket '{}' supports "
                                  "HLV",
                                  sink_bucket);
  complete = true;
  return persist();
}

value::PlanStats checkBucketSupportsECCV::Stats() const {
  return data::DescribedStepStats(
      fmt::format("Checking if both buckets: backup '{}' and remote '{}' support HLV", source_bucket, sink_bucket),
      complete.Load());
}

base::Error config::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  const std::string bucket = utils::FormatBucketDescription(source_bucket, sink_bucket);
  utils::LogPlanOperationStart("(Plan) (Bucket) Transferring bucket configuration {}", bucket);

  base::Result<std::optional<value::BucketSettings>> got = source.GetBucketConfig(source_bucket, source_uuid);
  if (!got) return base::Errorf("failed to get bucket configuration for bucket '{}': {}", source_bucket, got.error());
  // Missing settings do not fail this step: it warns, leaves the target's configuration alone, and
  // still logs completion, sets the flag and persists.
  if (!*got) {
    plumelog::Warnf("(Plan) (Bucket) Will not set bucket config as no config was provided");
  } else {
    value::BucketSettings settings = std::move(**got);
    settings.name = sink_bucket;
    // Creation clears the UUID, but here the target bucket has its own, which replaces the
    // source's.
    settings.uuid = sink_uuid;

    base::Result<bool> history = sink.CheckBucketSupportsHistory(sink_bucket);
    if (!history) return base::Errorf("could not check if sink bucket supports history: {}", history.error());
    // A target without history support must get these three fields unset, not zero, so the sink is
    // asked before the settings are sent.
    if (!*history) {
      settings.history_retention_seconds.reset();
      settings.history_retention_bytes.reset();
      settings.history_retention_collection_default.reset();
    }
    if (base::Error err = sink.SetBucketConfig(sink_bucket, sink_uuid, settings))
      return base::Errorf("failed set bucket configuration for bucket '{}': {}", sink_bucket, err);
  }

  utils::LogPlanOperationComplete("(Plan) (Bucket) Successfully transferred bucket configuration {}", bucket);
  complete = true;
  return persist();
}

value::PlanStats config::Stats() const {
  return data::StepStats("Transferring bucket configuration {}", source_bucket, sink_bucket, complete.Load());
}

namespace {

// The texts of one object-store step; "{}" is the bucket's description.
struct ObjectStoreTexts {
  // Checked at compile time against one std::string lvalue, which matches the named, non-const
  // string that RunObjectStoreStep passes.
  fmt::format_string<std::string&> start;
  // A plain prefix without a placeholder; the result reads like "failed to upload storage indexes:
  // gone".
  std::string_view failure;  // takes the call's error
  fmt::format_string<std::string&> completion;
};

// The shared body of the four object-store steps. The flag comes in by reference, so setting it
// marks the caller's own step, and call runs at most once per Execute.
template <class Call>
base::Error RunObjectStoreStep(std::string_view bucket, CompleteFlag& complete, const PersistFunc& persist,
                               const ObjectStoreTexts& texts, Call&& call) {
  if (complete) return {};
  // The empty second name gives the one-bucket wording, such as "for bucket 'b'".
  std::string described = utils::FormatBucketDescription(bucket, "");
  utils::LogPlanOperationStart(texts.start, described);
  if (base::Error err = call()) return base::Errorf("{}: {}", texts.failure, err);
  utils::LogPlanOperationComplete(texts.completion, described);
  complete = true;
  return persist();
}

}  // namespace

base::Error completeMultiPartUploads::Execute(Sink& sink, const PersistFunc& persist) {
  // The lambda captures by reference, which holds because it is run before RunObjectStoreStep
  // returns.
  return RunObjectStoreStep(bucket, complete, persist,
                            {"(Plan) (Bucket) Completing multipart uploads {}", "failed to complete multipart uploads",
                             "(Plan) (Bucket) Successfully completed multipart uploads {}"},
                            [&] { return sink.CompleteMultiPartUploads(bucket); });
}

value::PlanStats completeMultiPartUploads::Stats() const {
  return data::StepStats("Completing multipart uploads {}", bucket, "", complete.Load());
}

base::Error uploadThrennIndexes::Execute(Sink& sink, const PersistFunc& persist) {
  return RunObjectStoreStep(bucket, complete, persist,
                            {"(Plan) (Bucket) Uploading storage indexes {}", "failed to upload storage indexes",
                             "(Plan) (Bucket) Successfully uploaded storage indexes {}"},
                            [&] { return sink.UploadThrennIndexes(bucket); });
}

value::PlanStats uploadThrennIndexes::Stats() const {
  return data::StepStats("Uploading storage indexes {}", bucket, "", complete.Load());
}

// The one object-store step that works on the source, and it asks for no more than the
// data::Source interface.
base::Error downloadThrennIndexes::Execute(data::Source& source, const PersistFunc& persist) {
  return RunObjectStoreStep(bucket, complete, persist,
                            {"(Plan) (Bucket) Downloading storage indexes {}", "failed to download storage indexes",
                             "(Plan) (Bucket) Successfully downloaded storage indexes {}"},
                            [&] { return source.DownloadThrennIndexes(bucket); });
}

value::PlanStats downloadThrennIndexes::Stats() const {
  return data::StepStats("Downloading storage indexes {}", bucket, "", complete.Load());
}

base::Error cleanUpThrennIndexes::Execute(Sink& sink, const PersistFunc& persist) {
  return RunObjectStoreStep(bucket, complete, persist,
                            {"(Plan) (Bucket) Removing storage indexes {}", "failed to clean up storage indexes",
                             "(Plan) (Bucket) Successfully removed storage indexes {}"},
                            [&] { return sink.CleanUpThrennIndexes(bucket); });
}

value::PlanStats cleanUpThrennIndexes::Stats() const {
  // The staging directory is named only in this description, not in the step's log lines.
  return data::StepStats("Removing storage indexes {} from the staging directory", bucket, "", complete.Load());
}

// A null pointer in the result means that the plan does not have that step.
objectStoreSteps newObjectStoreSteps(const data::PlanOptions& options,
                                     const value::CollectionMappings& filtered_mappings, std::string_view source_bucket) {
  objectStoreSteps steps;
  // Any one of these leaves all pointers null: no object store, data disabled, or no mapping left
  // after filtering.
  if (!options.object_store || options.backup_config.disable_data || filtered_mappings.empty()) return steps;
  // The step type is deduced from the field passed in, so each pointer gets an object of its own
  // class, with only the bucket filled in.
  auto make = [&]<class Step>(std::shared_ptr<Step>& step) {
    step = std::make_shared<Step>();
    step->bucket = source_bucket;
  };
  // A backup gets complete, upload and clean-up; a restore gets download and clean-up; other
  // transfer types fall through with none.
  if (options.transfer_type == value::TransferTypeBackup) {
    make(steps.complete_multi_part_uploads);
    make(steps.upload_threnn_indexes);
    make(steps.clean_up_threnn_indexes);
  } else if (options.transfer_type == value::TransferTypeRestore) {
    make(steps.download_threnn_indexes);
    make(steps.clean_up_threnn_indexes);
  }
  return steps;
}

}  // namespace backup::plan::cluster::bucket
