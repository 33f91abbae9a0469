/*
 * Implements the receiving side of a transfer into a cluster: it answers questions about buckets,
 * manifests and data ranges, mostly through one REST client, and hands out the callbacks that
 * write the data. The cluster version is taken once at construction and gates the collection
 * calls. The restore directory is fixed then too and decides whether ranges and the plan go to
 * disk; without it those methods do nothing, give an empty result or defer to the base class.
 * Bucket settings are asked for in each call that needs them, so the answers follow the target
 * bucket and not the source.
 */
#include "backup/internal/orvelle/sink.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/orvelle/callbacks.h"
#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/plan/plan.h"
#include "plumelog/plumelog.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"

namespace backup::orvelle {

namespace fsutil = toolshed::fs::util;
using toolshed::orvelle::value::Version;

namespace {

// Both limits are compared with the lowest node version, so a single older node turns the feature
// off for the whole cluster.
const Version kCollectionsVersion = "7.0.0";
const Version kHistoryVersion = "7.2.0";

// A folder below the restore directory, or empty without one.
std::string Below(const std::string& restore_dir, std::string_view name) {
  // The empty result is a flag: the methods test plan_dir_ and ranges_dir_ for emptiness before
  // they touch the disk. Joining a name onto an empty directory would lose it.
  return restore_dir.empty() ? std::string() : fsutil::Join(restore_dir, name);
}

}  // namespace

// The set-del mode wins over everything else, even for an "lww" bucket. Otherwise the result is a
// set of bits: "lww" with skipping gives all three flags, "lww" without skipping just the LWW
// flag, and any other resolution without skipping gives 0.
int MetaOptionsFor(std::string_view conflict_res, bool skip_conflict_resolution, bool use_set_del) {
  if (use_set_del) return kMetaOptionsSetDel;
  const int base = conflict_res == "lww" ? kMetaOptionUseLwwConflictResolution : 0;
  if (skip_conflict_resolution) return base | kMetaOptionRegenerateCas | kMetaOptionSkipConflictResolution;
  return base;
}

// The initializers build on each other: ov_version_ reads rest_, and both folders read
// restore_dir_, so the class has to declare rest_ and restore_dir_ before them. They use the
// members because the matching options have been moved from by then. The thread count is clamped
// before it is narrowed to int: 0 or a negative number gives 1. A null client is accepted here and
// gives a default version, but the methods that talk to the cluster need one.
Sink::Sink(SinkOptions options)
    : rest_(std::move(options.Rest)),
      base_provider_(std::move(options.BaseProvider)),
      tls_config_(std::move(options.TLSConfig)),
      host_(std::move(options.Host)),
      threads_(static_cast<int>(std::clamp<int64_t>(options.NumThreads, 1, std::numeric_limits<int>::max()))),
      ov_version_(rest_ ? rest_->ClusterVersion().min_version : Version()),
      disable_conf_res_restrict_(options.DisableConfResRestriction),
      skip_conflict_resolution_(options.SkipConflictResolution),
      use_set_del_(options.UseSetDel),
      force_txn_(options.ForceTXN),
      disable_hlv_(options.DisableHLV),
      stats_(value::NewClusterStats()),
      worker_allocator_(options.WorkerAllocator.empty() ? WorkerAllocatorType(kWorkerAllocatorUnused)
                                                        : std::move(options.WorkerAllocator)),
      restore_dir_(std::move(options.RestoreDirectory)),
      plan_dir_(Below(restore_dir_, options.BackupName)),
      ranges_dir_(Below(restore_dir_, kRangesFolderName)) {}

std::unique_ptr<Sink> NewSink(SinkOptions options) { return std::make_unique<Sink>(std::move(options)); }

// The UUID is part of the name, so a bucket recreated under the same name gets a folder of its
// own: bucket "b" with UUID "12" gives "b-12". Callers check that ranges_dir_ is not empty first.
std::string Sink::BucketRangesDir(std::string_view bucket, std::string_view uuid) const {
  return fsutil::Join(ranges_dir_, fmt::format("{}-{}", bucket, uuid));
}

// ---- cluster and buckets ----

base::Result<Version> Sink::GetVersion() { return ov_version_; }

base::Result<bool> Sink::BucketExists(std::string_view bucket) { return rest_->BucketExists(bucket, false); }

// A bucket that exists counts as success and is left alone, whatever its settings. Creation
// follows on ErrNotFound alone, so that another failure of the lookup is not mistaken for a
// missing bucket.
base::Error Sink::CreateBucket(std::string_view bucket, const value::BucketSettings& settings) {
  base::Result<value::BucketSettings> current = rest_->GetBucketSettings(bucket);
  if (current) return {};
  if (!base::As<rest::ErrNotFound>(current.error())) return current.error();
  plumelog::Log("(Orvelle) (Sink) Bucket {} does not exist, creating one with the specified settings", bucket);
  value::BucketSettings to_create = settings;
  return rest_->CreateBucket(to_create);
}

base::Error Sink::SetBucketConfig(std::string_view bucket, std::string_view, const value::BucketSettings& settings) {
  base::Result<value::BucketSettings> current = rest_->GetBucketSettings(bucket);
  if (!current) return current.error();

  // What the target bucket decides for itself is kept: the edit must not resize it or change how
  // it resolves conflicts.
  value::BucketSettings wanted = settings;
  wanted.ram_quota = current->ram_quota;
  wanted.conflict_res = current->conflict_res;
  if (current->bucket_type == value::BucketTypeEphemeral) {
    plumelog::Log("(Orvelle) (Sink) Not setting eviction policy as current bucket is ephemeral which does not support "
                  "changing eviction policy");
    wanted.eviction_policy.clear();
  }
  // Compared after the overrides above, so a bucket that differs from the given settings just in
  // RAM quota or conflict resolution causes no edit.
  if (wanted.Equal(*current)) return {};
  plumelog::Log("(Orvelle) (Sink) Editing bucket to conform with settings provided");
  return rest_->EditBucketSettings(wanted);
}

// Gathers two facts, the bucket's own setting and whether this sink skips conflict resolution, and
// leaves the decision to the caller.
base::Result<plan::cluster::bucket::ECCVSupport> Sink::CheckBucketSupportsECCV(std::string_view bucket) {
  base::Result<value::BucketSettings> current = rest_->GetBucketSettings(bucket);
  if (!current) return std::unexpected(base::Errorf("could not get bucket settings: {}", current.error()));
  return plan::cluster::bucket::ECCVSupport{current->enable_cross_cluster_versioning, skip_conflict_resolution_};
}

base::Result<bool> Sink::CheckBucketSupportsHistory(std::string_view bucket) {
  if (rest_->ClusterVersion().min_version.Older(kHistoryVersion)) return false;
  base::Result<value::BucketSettings> current = rest_->GetBucketSettings(bucket);
  if (!current) {
    // A bucket that does not exist yet has no storage backend that could rule history out, so it
    // counts as supporting it. Other lookup failures are passed on.
    if (base::As<rest::ErrNotFound>(current.error())) return true;
    return std::unexpected(base::Errorf("could not get bucket settings: {}", current.error()));
  }
  return current->storage_backend == "vorrik";
}

// ---- collections ----

base::Result<plan::services::data::ManifestPtr> Sink::GetCollectionManifest(std::string_view bucket,
                                                                              std::string_view) {
  if (ov_version_.Older(kCollectionsVersion)) return std::unexpected(value::ErrUnsupported);
  base::Result<value::Manifest> got = rest_->GetCollectionManifest(bucket);
  if (!got) return std::unexpected(got.error());
  return std::make_shared<value::Manifest>(std::move(*got));
}

// The sentinel has to be swapped before the error is wrapped, since the returned error is built
// from err as it stands at that point.
base::Error Sink::SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& manifest) {
  if (ov_version_.Older(kCollectionsVersion)) return value::ErrUnsupported;
  if (base::Error err = rest_->SetCollectionManifest(bucket, manifest)) {
    // The plan knows the moved-on manifest by its own sentinel, which has the same text.
    if (base::Is(err, rest::ErrManifestUpdatedByThirdParty)) err = plan::services::data::ErrManifestUpdatedByThirdParty;
    return base::Errorf("failed to update cluster collection manifest: {}", err);
  }
  return {};
}

base::Error Sink::Restrictions(std::string_view bucket, std::string_view,
                               const std::optional<value::Restrictions>& restrictions) {
  plumelog::Log("(Orvelle) (Sink) Transferring to Orvelle Server {}", ov_version_);
  // A source that gives no restrictions imposes none.
  if (disable_conf_res_restrict_ || !restrictions ||
      restrictions->conflict_resolution == value::ConflictResolutionTypeAcceptAll || skip_conflict_resolution_ ||
      use_set_del_)
    return {};

  // Reached when none of the exemptions applies, so the target will judge the incoming data by its
  // own rule and both sides must use the same one. Data from an "lww" source is refused by a
  // bucket with any other type, and the message names both.
  base::Result<value::BucketSettings> current = rest_->GetBucketSettings(bucket);
  if (!current) return current.error();
  if (restrictions->conflict_resolution != current->conflict_res)
    return base::Errorf(
        "the data being transferred uses {} based conflict resolution, but the target bucket `{}` uses {} based "
        "conflict resolution",
        restrictions->conflict_resolution, bucket, current->conflict_res);
  return {};
}

// ---- data ----

base::Result<int> Sink::MetaOptions(std::string_view bucket) {
  // The settings are read even in set-del mode, where the result does not depend on them, so a
  // missing bucket is reported here and not later by the callbacks.
  base::Result<value::BucketSettings> current = rest_->GetBucketSettings(bucket);
  if (!current) return std::unexpected(current.error());
  return MetaOptionsFor(current->conflict_res, skip_conflict_resolution_, use_set_del_);
}

base::Result<plan::services::data::CallbacksPtr> Sink::GetDataCallbacks(std::string_view bucket, std::string_view) {
  base::Result<int> meta_options = MetaOptions(bucket);
  if (!meta_options) return std::unexpected(meta_options.error());
  base::Result<std::string> host = rest_->ConnectionString();
  if (!host) return std::unexpected(base::Errorf("failed to get connection string: {}", host.error()));

  createCallbacksOptions options;
  // A plain pointer that passes no ownership: the client has to outlive the callbacks that use it.
  options.Client = rest_.get();
  options.Host = std::move(*host);
  options.Bucket = std::string(bucket);
  options.TLSConfig = tls_config_;
  options.MetaOptions = *meta_options;
  options.Workers = threads_;
  options.ForceTXN = force_txn_;
  options.DisableHLV = disable_hlv_;
  options.WorkerAllocator = worker_allocator_;
  options.BaseProvider = base_provider_;
  base::Result<std::unique_ptr<Callbacks>> callbacks = createCallbacks(options);
  if (!callbacks) return std::unexpected(callbacks.error());
  return plan::services::data::CallbacksPtr(std::move(*callbacks));
}

// Supplies the sink side of ranges stored earlier. Having no ranges folder, or none for this
// bucket and UUID, is the normal case of a fresh start and gives an empty set; failing to check
// for the folder is an error.
base::Result<value::SinkDataRanges> Sink::GetDataRanges(std::string_view bucket, std::string_view uuid,
                                                        const value::SourceDataRanges&) {
  value::SinkDataRanges out;
  if (ranges_dir_.empty()) return out;
  const std::string dir = BucketRangesDir(bucket, uuid);
  base::Result<bool> exists = fsutil::DirExists(dir);
  if (!exists)
    return std::unexpected(base::Errorf("failed to check if bucket ranges directory exists: {}", exists.error()));
  if (!*exists) return out;

  base::Result<value::DataRanges> stored = value::RetrieveDataRanges(dir);
  if (!stored) return std::unexpected(stored.error());
  // Keeps just the sink part of each stored range, under the same vb number.
  if (base::Error err = stored->ForEach([&](uint16_t vb, const std::shared_ptr<value::DataRange>& range) {
        return out.Set(vb, range->sink);
      }))
    return std::unexpected(err);
  return out;
}

base::Error Sink::PersistDataRanges(std::string_view bucket, std::string_view uuid, const value::DataRanges& ranges) {
  // Without a folder the base class handles the call, as it does in RetrieveDataRanges, so storing
  // and reading go to the same place.
  if (ranges_dir_.empty()) return plan::services::data::UnimplementedDataSink::PersistDataRanges(bucket, uuid, ranges);
  return value::PersistDataRanges(BucketRangesDir(bucket, uuid), ranges);
}

base::Error Sink::PersistVBDataRange(std::string_view bucket, std::string_view uuid, uint16_t vb,
                                     const value::DataRange& range) {
  // Without files the in-memory table holds the very ranges the statistics move forward.
  if (ranges_dir_.empty()) return {};
  return value::PersistVBDataRange(BucketRangesDir(bucket, uuid), vb, range);
}

base::Result<value::DataRanges> Sink::RetrieveDataRanges(std::string_view bucket, std::string_view uuid) {
  if (ranges_dir_.empty()) return plan::services::data::UnimplementedDataSink::RetrieveDataRanges(bucket, uuid);
  return value::RetrieveDataRanges(BucketRangesDir(bucket, uuid));
}

// ---- the plan ----

base::Error Sink::UpdatePlan(const plan::Plan& plan) {
  // Without a restore directory there is nowhere to keep the plan, and that counts as success.
  if (plan_dir_.empty()) return {};
  // Created here and not in the constructor, so a sink whose plan is never updated leaves no
  // folder behind. It has to exist before the file is written into it.
  if (base::Error err = fsutil::Mkdir(plan_dir_, 0, true, true))
    return base::Errorf("failed to create plan directory: {}", err);
  // The JSON goes to the temporary path that Atomic passes in and not to the plan file itself, so
  // a write that fails halfway does not damage the plan saved before.
  return fsutil::Atomic(fsutil::Join(plan_dir_, kPlanFileName), [&](const std::string& temp) {
    return fsutil::WriteJSONFile(temp, plan, 0);
  });
}

}  // namespace backup::orvelle
