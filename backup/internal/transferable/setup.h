// The steps of the continuous-restore set-up, for this package and its tests: the sink is built
// by a factory, so that the steps run over any plan-level sink.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/internal/continuous/source/source.h"
#include "backup/internal/plan/plan.h"
#include "backup/internal/plan/source_sink.h"
#include "backup/internal/transferable/transferable.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/manifest.h"

namespace backup::transferable {

// The plan-level source of a continuous restore: the continuous source's answers, and the zero
// answers of the plan's other operations.
class ContinuousPlanSource final : public plan::UnimplementedSource {
 public:
  explicit ContinuousPlanSource(std::unique_ptr<continuous::source::Source> source) : source_(std::move(source)) {}

  continuous::source::Source& Continuous() { return *source_; }

  base::Result<std::map<std::string, std::string>> ListBuckets() override { return source_->ListBuckets(); }
  base::Error TransferComplete() override { return source_->TransferComplete(); }
  base::Result<data::ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override {
    return source_->GetCollectionManifest(bucket, uuid);
  }
  base::Result<value::SourceDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid) override {
    return source_->GetDataRanges(bucket, uuid);
  }
  base::Result<std::optional<value::Restrictions>> Restrictions(std::string_view bucket,
                                                                std::string_view uuid) override {
    return source_->Restrictions(bucket, uuid);
  }
  std::shared_ptr<value::ClusterStats> Stats() override { return source_->Stats(); }
  base::Error Data(std::string_view bucket, std::string_view uuid, const data::ManifestPtr& source_manifest,
                   const data::ManifestPtr& sink_manifest, const value::collections::CollectionFilter* filter,
                   const value::DataRanges& ranges, data::Callbacks& callbacks) override {
    return source_->Data(bucket, uuid, source_manifest, sink_manifest, filter, ranges, callbacks);
  }

 private:
  std::unique_ptr<continuous::source::Source> source_;
};

// What the set-up learns about the base backup.
struct RestoreTarget {
  std::string cluster_uuid{};  // empty when the backup has no cluster configuration
  std::string backup{};
  std::map<std::string, std::string> buckets{};                           // name -> UUID
  std::map<std::string, std::shared_ptr<value::Manifest>> manifests{};  // name -> manifest, or null
};

// The sink of a run, given its working directory and the base backup's name.
using SinkFactory =
    std::function<base::Result<std::unique_ptr<plan::Sink>>(const std::string& restore_dir, const std::string& backup)>;

base::Result<std::vector<std::unique_ptr<Transferable>>> NewTransferables(const ContinuousRestoreTransferableConfig& config,
                                                                          const SinkFactory& make_sink);

base::Result<RestoreTarget> GetRestoreTarget(const RestoreTransferableConfig& config);
base::Result<std::shared_ptr<plan::Plan>> GetRestorePlan(const RestoreTransferableConfig& config, plan::Source& source,
                                                         plan::Sink& sink, RestoreTarget& target);
// The transfers of a built plan: none when it is complete, else the one "Continuous".
std::vector<std::unique_ptr<Transferable>> TransferablesFor(std::shared_ptr<plan::Plan> plan,
                                                            std::unique_ptr<plan::Source> source,
                                                            std::unique_ptr<plan::Sink> sink);

// The plan a transfer of TransferablesFor runs; null for another Transferable.
const plan::Plan* PlanOf(const Transferable& t);

// The remapping and conflict steps of the plan.
base::Error RemapCollectionStrings(std::vector<value::BucketMapping>& mappings,
                                   const value::collections::CollectionMappings& cs_mappings);
base::Error UpdateSinkManifests(const value::BackupConfig& config, value::TransferType type,
                                std::vector<value::BucketMapping>& mappings,
                                const std::map<std::string, std::shared_ptr<value::Manifest>>& sink_manifests,
                                plan::Sink& sink);
// The vBucket filter of the plan; ErrRestoreFilterResultedInAnEmptySet when the two filters given
// leave nothing.
base::Result<value::VBucketFilter> CombineVBucketFilters(const std::optional<value::VBucketFilter>& given,
                                                         const value::VBucketFilter& configured);

}  // namespace backup::transferable
