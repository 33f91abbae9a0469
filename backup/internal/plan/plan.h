// The restore plan: the root of the tree of steps a transfer runs, one cluster node and the
// plan-level steps (compressing and uploading the backup metadata of an object-store archive,
// and marking the transfer complete). Every step, once done, sets its flag and calls the run's
// persist function, which has the sink save the whole plan and asks the progress reporter for a
// redraw; a step already complete does nothing, so a plan carrying flags runs only what is left.
//
// Stored form ("plan.json", written by the sink): one compact JSON line and a line feed, the
// present parts under "cluster", "compress_backup_metadata", "upload_backup_metadata" and
// "transfer_complete". A plan decodes from that form back to the same bytes.
//
// Thread safety: Execute runs on the caller's task and takes no lock; the progress display calls
// Stats from its own task meanwhile, which reads only atomic flags and counters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/plan/cluster/cluster.h"
#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/plan/progress_reporter.h"
#include "backup/internal/plan/source_sink.h"
#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan {

using services::data::CompleteFlag;
using services::data::PersistFunc;

struct compressBackupMetaData : value::PlanOperation {
  CompleteFlag complete;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "plan.compressBackupMetaData";
  static constexpr auto kFields = std::make_tuple(base::F("Complete", &compressBackupMetaData::complete, "complete"));
};

struct uploadBackupMetaData : value::PlanOperation {
  CompleteFlag complete;

  base::Error Execute(Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "plan.uploadBackupMetaData";
  static constexpr auto kFields = std::make_tuple(base::F("Complete", &uploadBackupMetaData::complete, "complete"));
};

struct transferComplete : value::PlanOperation {
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "plan.transferComplete";
  static constexpr auto kFields = std::make_tuple(base::F("Complete", &transferComplete::complete, "complete"));
};

class Plan : public value::PlanOperation {
 public:
  std::shared_ptr<cluster::Cluster> cluster;
  std::shared_ptr<plan::compressBackupMetaData> compress_backup_metadata;
  std::shared_ptr<plan::uploadBackupMetaData> upload_backup_metadata;
  std::shared_ptr<plan::transferComplete> transfer_complete;

  // Runs what is not complete; reporter may be null.
  base::Error Execute(Source& source, Sink& sink, ProgressReporter* reporter);
  value::PlanStats Stats() const override;
  // Whether the transfer-complete step is absent or complete.
  bool Complete() const;
  // Whether the named bucket's key-value data step has nothing left to do; a bucket without a
  // node is not complete.
  bool IsBucketDataStepComplete(std::string_view bucket) const;

  static constexpr std::string_view kGoName = "plan.Plan";
  static constexpr auto kFields = std::make_tuple(
      base::F("Cluster", &Plan::cluster, "cluster,omitempty"),
      base::F("CompressBackupMetaData", &Plan::compress_backup_metadata, "compress_backup_metadata,omitempty"),
      base::F("UploadBackupMetaData", &Plan::upload_backup_metadata, "upload_backup_metadata,omitempty"),
      base::F("TransferComplete", &Plan::transfer_complete, "transfer_complete,omitempty"));
};

// A new plan for these mappings (each mapping's collection list is filtered by its bucket node).
// Only a backup into an object store has the backup-metadata steps.
std::shared_ptr<Plan> NewPlan(std::vector<value::BucketMapping>& mappings, const services::data::PlanOptions& options,
                              const services::data::Filters& filters);

// The "plan.json" bytes of a plan: one compact line and a line feed.
base::Result<std::string> EncodePlan(const Plan& plan);
// A plan from "plan.json" bytes.
base::Result<std::shared_ptr<Plan>> DecodePlan(std::string_view raw);

}  // namespace backup::plan
