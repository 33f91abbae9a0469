/*
 * Answers the plan's own operations with empty values and success; the cluster-level answers are
 * inherited from the cluster bases.
 */
#include "backup/internal/plan/source_sink.h"

namespace backup::plan {

std::string UnimplementedSource::GetName() { return {}; }

base::Result<std::map<std::string, std::string>> UnimplementedSource::ListBuckets() {
  return std::map<std::string, std::string>{};
}

base::Error UnimplementedSource::TransferComplete() { return {}; }

base::Error UnimplementedSink::CompressBackupMetaData() { return {}; }

base::Error UnimplementedSink::TransferComplete() { return {}; }

// Success here does not mean that the plan was stored.
base::Error UnimplementedSink::UpdatePlan(const Plan&) { return {}; }

base::Error UnimplementedSink::UploadBackupMetaData() { return {}; }

}  // namespace backup::plan
