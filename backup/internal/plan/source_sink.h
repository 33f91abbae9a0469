// The two ends of a transfer as the plan sees them: the plan-level Source and Sink, the cluster
// level (cluster/source_sink.h) plus the plan's own operations (the source's name and buckets,
// saving the plan, the backup-metadata steps of an object-store archive, and the end of the
// transfer), with do-nothing bases that every concrete source and sink derives from, replacing
// only what it supports. Callers never ask which operations a concrete end has: the others
// answer as the bases do.
//
// UnimplementedSink keeps one data-ranges table per sink object (not per bucket), so a sink is
// used by reference.
//
// Thread safety: the plan calls every operation from its own task.
#pragma once

#include <map>
#include <string>

#include "backup/internal/plan/cluster/source_sink.h"
#include "base/error.h"

namespace backup::plan {

class Plan;

class Source : public virtual cluster::Source {
 public:
  virtual std::string GetName() = 0;
  // Bucket name to bucket UUID.
  virtual base::Result<std::map<std::string, std::string>> ListBuckets() = 0;
  virtual base::Error TransferComplete() = 0;
};

class Sink : public virtual cluster::Sink {
 public:
  virtual base::Error CompressBackupMetaData() = 0;
  virtual base::Error TransferComplete() = 0;
  // Saves the plan as it stands.
  virtual base::Error UpdatePlan(const Plan& plan) = 0;
  virtual base::Error UploadBackupMetaData() = 0;
};

// An empty name, no buckets, and a transfer end that succeeds without doing anything.
class UnimplementedSource : public virtual Source, public cluster::UnimplementedClusterSource {
 public:
  std::string GetName() override;
  base::Result<std::map<std::string, std::string>> ListBuckets() override;
  base::Error TransferComplete() override;
};

// The plan's own operations succeed without doing anything.
class UnimplementedSink : public virtual Sink, public cluster::UnimplementedClusterSink {
 public:
  base::Error CompressBackupMetaData() override;
  base::Error TransferComplete() override;
  base::Error UpdatePlan(const Plan& plan) override;
  base::Error UploadBackupMetaData() override;
};

}  // namespace backup::plan
