// The cluster node of a transfer plan: the cluster-wide steps (configuration, users and the
// cluster-level analytics, eventing, full-text alias and query metadata) and one bucket node per
// bucket taking part. A restore-like transfer runs its bucket nodes first, a backup last.
//
// Stored form ("plan.json"): the present steps under their keys in declaration order, then
// "buckets" when there are any and "reverse_execute" only when true. The node decodes from that
// form back to the same bytes, and a decoded node runs only what had not completed.
//
// Thread safety: Execute runs on the plan's task; the progress display calls Stats from its own
// task meanwhile, which reads only atomic complete flags and counters.
#pragma once

#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/plan/cluster/bucket/bucket.h"
#include "backup/internal/plan/cluster/source_sink.h"
#include "backup/internal/plan/services/analytics/analytics.h"
#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/eventing/eventing.h"
#include "backup/internal/plan/services/query/query.h"
#include "backup/internal/plan/services/search/search.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "backup/internal/value/transfer.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan::cluster {

using services::data::CompleteFlag;
using services::data::PersistFunc;

// Moves the cluster's configuration.
struct config : value::PlanOperation {
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "cluster.config";
  static constexpr auto kFields = std::make_tuple(base::F("Complete", &config::complete, "complete"));
};

// Moves the cluster's users and groups; their counts go to the source's statistics.
struct users : value::PlanOperation {
  bool overwrite_users = false;
  CompleteFlag complete;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "cluster.users";
  static constexpr auto kFields =
      std::make_tuple(base::F("OverwriteUsers", &users::overwrite_users, "overwriteUsers,omitempty"),
                      base::F("Complete", &users::complete, "complete"));
};

struct Cluster : value::PlanOperation {
  std::shared_ptr<cluster::config> config;
  std::shared_ptr<cluster::users> users;
  std::shared_ptr<services::analytics::ClusterAnalytics> analytics;
  std::shared_ptr<services::eventing::Eventing> eventing;
  std::shared_ptr<services::search::FTSAliases> fts_aliases;
  std::shared_ptr<services::query::ClusterQuery> query;
  std::vector<bucket::Bucket> buckets;
  bool reverse_execute = false;

  // The bucket nodes and the cluster-wide steps in run order; the first failure ends the run.
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  // Summed in run order; the description is the first unfinished operation's.
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "cluster.Cluster";
  static constexpr auto kFields = std::make_tuple(
      base::F("Config", &Cluster::config, "config,omitempty"), base::F("Users", &Cluster::users, "users,omitempty"),
      base::F("Analytics", &Cluster::analytics, "analytics,omitempty"),
      base::F("Eventing", &Cluster::eventing, "eventing,omitempty"),
      base::F("FTSAliases", &Cluster::fts_aliases, "fts_aliases,omitempty"),
      base::F("Query", &Cluster::query, "query,omitempty"), base::F("Buckets", &Cluster::buckets, "buckets,omitempty"),
      base::F("ReverseExecute", &Cluster::reverse_execute, "reverse_execute,omitempty"));
};

// The node for these mappings (each mapping's collection list is filtered by NewBucket).
Cluster NewCluster(std::vector<value::BucketMapping>& mappings, const services::data::PlanOptions& options,
                   const services::data::Filters& filters);

// Whether any of the mapping's collections passes the configuration; a mapping without
// collection mappings always does.
bool shouldTransferBucket(const value::BackupConfig& config, value::TransferType transfer_type,
                          const value::BucketMapping& mapping);

}  // namespace backup::plan::cluster
