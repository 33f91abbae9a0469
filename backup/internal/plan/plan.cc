/*
 * Builds, runs, measures and serialises a plan. NewPlan creates the tree, and Execute walks the
 * parts that are present in a fixed order, stopping at the first error. It hands each part the
 * same persist callback, which passes the whole live tree to the sink, so a step has to set its
 * flag before calling it. Stats visits the same parts in the same order, while EncodePlan and
 * DecodePlan turn the tree into its stored bytes and back.
 */
#include "backup/internal/plan/plan.h"

#include <utility>

#include "backup/internal/plan/step/step.h"
#include "backup/internal/utils/plan.h"
#include "base/json.h"
#include "plumelog/plumelog.h"

namespace backup::plan {

using step::AddStats;

namespace {

// The plan-level steps that only hand one call to the sink and save.
template <class Call>
base::Error RunSinkStep(CompleteFlag& complete, std::string_view start, std::string_view done, Call&& call,
                        const PersistFunc& persist) {
  if (complete) return {};
  utils::LogPlanOperationStart("{}", start);
  if (base::Error err = std::forward<Call>(call)()) return err;
  utils::LogPlanOperationComplete("{}", done);
  // The flag goes up before persist because the sink is given the live tree; set afterwards, the
  // saved plan would still show this step as pending. If the save fails, the flag is set in memory
  // only, and a plan decoded from the last good file repeats the step.
  complete = true;
  return persist();
}

}  // namespace

base::Error compressBackupMetaData::Execute(Sink& sink, const PersistFunc& persist) {
  return RunSinkStep(complete, "(Plan) Compressing backup metadata", "(Plan) Successfully compressed backup metadata",
                     [&] { return sink.CompressBackupMetaData(); }, persist);
}

value::PlanStats compressBackupMetaData::Stats() const {
  return services::data::DescribedStepStats("Compressing backup metadata", complete.Load());
}

base::Error uploadBackupMetaData::Execute(Sink& sink, const PersistFunc& persist) {
  return RunSinkStep(complete, "(Plan) Uploading backup metadata", "(Plan) Uploaded backup metadata",
                     [&] { return sink.UploadBackupMetaData(); }, persist);
}

value::PlanStats uploadBackupMetaData::Stats() const {
  return services::data::DescribedStepStats("Uploading backup metadata", complete.Load());
}

base::Error transferComplete::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  // The source is completed first, and its failure leaves the sink untold. If only the sink fails,
  // the flag stays down, so a later run calls both again.
  if (base::Error err = source.TransferComplete()) return base::Wrap("failed to complete source", err);
  if (base::Error err = sink.TransferComplete()) return base::Wrap("failed to complete sink", err);
  plumelog::Log("(Plan) Transfer of all data complete");
  complete = true;
  return persist();
}

value::PlanStats transferComplete::Stats() const {
  return services::data::DescribedStepStats("Marking transfer as complete", complete.Load());
}

std::shared_ptr<Plan> NewPlan(std::vector<value::BucketMapping>& mappings, const services::data::PlanOptions& options,
                              const services::data::Filters& filters) {
  auto p = std::make_shared<Plan>();
  p->cluster = std::make_shared<cluster::Cluster>(cluster::NewCluster(mappings, options, filters));
  p->transfer_complete = std::make_shared<transferComplete>();
  // Both conditions count: an object-store restore gets neither step. Steps left out stay null,
  // and Execute skips them.
  if (options.transfer_type == value::TransferTypeBackup && options.object_store) {
    p->compress_backup_metadata = std::make_shared<compressBackupMetaData>();
    p->upload_backup_metadata = std::make_shared<uploadBackupMetaData>();
  }
  return p;
}

base::Error Plan::Execute(Source& source, Sink& sink, ProgressReporter* reporter) {
  if (reporter) reporter->StartTransfer(*this, source);
  // Refers to this call's sink and reporter, so it is valid only while Execute runs. The redraw
  // comes after the save, so a failed save triggers none.
  const PersistFunc persist = [&]() -> base::Error {
    if (base::Error err = sink.UpdatePlan(*this)) return base::Wrap("failed to persist updated plan", err);
    if (reporter) reporter->Update();
    return {};
  };

  auto run = [&]() -> base::Error {
    if (cluster) {
      if (base::Error err = cluster->Execute(source, sink, persist)) {
        return base::Wrap("failed to execute cluster operations", err);
      }
    }
    if (compress_backup_metadata) {
      if (base::Error err = compress_backup_metadata->Execute(sink, persist)) {
        return base::Wrap("failed to compress backup metadata", err);
      }
    }
    if (upload_backup_metadata) {
      if (base::Error err = upload_backup_metadata->Execute(sink, persist)) {
        return base::Wrap("failed to upload backup metadata", err);
      }
    }
    if (transfer_complete) {
      if (base::Error err = transfer_complete->Execute(source, sink, persist)) {
        return base::Wrap("failed to execute transfer complete operation", err);
      }
    }
    return {};
  };

  // Gathering the early returns in run leaves one exit, so StopTransfer follows StartTransfer
  // once, on success and on error alike.
  base::Error err = run();
  if (reporter) reporter->StopTransfer(static_cast<bool>(err));
  return err;
}

value::PlanStats Plan::Stats() const {
  value::PlanStats s;
  AddStats(cluster.get(), s);
  AddStats(compress_backup_metadata.get(), s);
  AddStats(upload_backup_metadata.get(), s);
  AddStats(transfer_complete.get(), s);
  return s;
}

bool Plan::Complete() const { return !transfer_complete || transfer_complete->complete.Load(); }

// Without bucket nodes the answer is true for every name; once there is one, an unknown name gives
// false. In a plan holding only b with its key-value step pending, both b and other give false.
bool Plan::IsBucketDataStepComplete(std::string_view bucket) const {
  if (!cluster || cluster->buckets.empty()) return true;
  for (const cluster::bucket::Bucket& b : cluster->buckets) {
    if (b.name != bucket) continue;
    if (!b.data || !b.data->key_value || b.data->key_value->complete.Load()) return true;
  }
  return false;
}

base::Result<std::string> EncodePlan(const Plan& plan) {
  base::Result<std::string> json = base::Marshal(plan);
  if (json) json->push_back('\n');
  return json;
}

base::Result<std::shared_ptr<Plan>> DecodePlan(std::string_view raw) {
  auto p = std::make_shared<Plan>();
  if (base::Result<void> r = base::Unmarshal(raw, *p); !r) {
    return std::unexpected(base::Wrap("failed to decode plan", r.error()));
  }
  return p;
}

}  // namespace backup::plan
