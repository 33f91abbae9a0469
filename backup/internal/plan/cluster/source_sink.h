// The two ends of a transfer as the cluster node sees them: the cluster-level Source and Sink,
// the bucket level (bucket/source_sink.h) plus the eventing step's operations and the cluster's
// own configuration and users, with do-nothing bases that concrete ends derive from, replacing
// only what they support.
//
// Absent results: the source may have no cluster configuration and no users; the steps hand
// either to the sink as it came. SetUsers may give no statistics.
//
// Thread safety: the steps call every operation from the plan's task.
#pragma once

#include <optional>

#include "backup/internal/archive/dirs.h"
#include "backup/internal/plan/cluster/bucket/source_sink.h"
#include "backup/internal/plan/services/eventing/source_sink.h"
#include "backup/internal/value/service_metadata.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"

namespace backup::plan::cluster {

namespace eventing = services::eventing;
using ClusterConfig = archive::ClusterConfig;

class Source : public virtual bucket::Source, public virtual eventing::Source {
 public:
  virtual base::Result<std::optional<ClusterConfig>> GetClusterConfig() = 0;
  virtual base::Result<std::optional<value::Users>> GetUsers() = 0;
};

class Sink : public virtual bucket::Sink, public virtual eventing::Sink {
 public:
  virtual base::Error SetClusterConfig(const std::optional<ClusterConfig>& config) = 0;
  // Creates the users and groups, replacing existing ones only when overwrite is set.
  virtual base::Result<std::optional<value::UsersStats>> SetUsers(const std::optional<value::Users>& users,
                                                                  bool overwrite) = 0;
};

// No configuration and no users; the lower levels as their Unimplemented bases answer them.
class UnimplementedClusterSource : public virtual Source,
                                   public bucket::UnimplementedBucketSource,
                                   public eventing::UnimplementedEventingSource {
 public:
  base::Result<std::optional<ClusterConfig>> GetClusterConfig() override;
  base::Result<std::optional<value::Users>> GetUsers() override;
};

// The changes succeed without doing anything and SetUsers gives no statistics; the lower levels
// as their Unimplemented bases answer them (one data-ranges table per sink object).
class UnimplementedClusterSink : public virtual Sink,
                                 public bucket::UnimplementedBucketSink,
                                 public eventing::UnimplementedEventingSink {
 public:
  base::Error SetClusterConfig(const std::optional<ClusterConfig>& config) override;
  base::Result<std::optional<value::UsersStats>> SetUsers(const std::optional<value::Users>& users,
                                                          bool overwrite) override;
};

}  // namespace backup::plan::cluster
