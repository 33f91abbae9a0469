/*
 * Builds the cluster node of a plan from the options, runs it and reports its progress. NewCluster
 * makes a step for each part the configuration leaves on, a null pointer standing for one left
 * out, and a bucket node for each mapping that passes shouldTransferBucket. Cluster::Execute walks
 * these in a fixed order, handing the same source, sink and persist callback to each, and stops at
 * the first error. Cluster::Stats walks them in the same order, so the two must change together
 * when a step is added.
 */
#include "backup/internal/plan/cluster/cluster.h"

#include <fmt/format.h>

#include "backup/internal/plan/step/step.h"
#include "backup/internal/utils/plan.h"
#include "plumelog/plumelog.h"

namespace backup::plan::cluster {

using step::AddStats;
using step::RunStep;

namespace {

// A present step's failure reads "<context>: <cause>".
template <class Step, class Run>
base::Error RunWrapped(const std::shared_ptr<Step>& step, std::string_view context, Run&& run) {
  // A null step was left out by the configuration; that counts as success, so the run goes on to
  // the next step.
  if (!step) return {};
  if (base::Error err = std::forward<Run>(run)(*step)) return base::Wrap(context, err);
  return {};
}

}  // namespace

base::Error config::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Cluster) Transferring cluster configuration",
       "(Plan) (Cluster) Successfully transferred cluster configuration", "failed to get cluster config",
       "failed to set cluster config"},
      "", [&] { return source.GetClusterConfig(); },
      [&](const std::optional<ClusterConfig>& got) { return sink.SetClusterConfig(got); }, persist);
}

value::PlanStats config::Stats() const {
  return services::data::DescribedStepStats("Transferring cluster configuration", complete.Load());
}

base::Error users::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  return RunStep(
      complete,
      {"(Plan) (Cluster) Transferring cluster users", "(Plan) (Cluster) Successfully transferred cluster users",
       "failed to get cluster users", "failed to set cluster users"},
      "", [&] { return source.GetUsers(); },
      [&](const std::optional<value::Users>& got) -> base::Error {
        base::Result<std::optional<value::UsersStats>> stats = sink.SetUsers(got, overwrite_users);
        if (!stats) return stats.error();
        // The sink returns the counts but the source holds the statistics, and it may have none.
        // Here *stats unwraps only the result; the optional inside is passed on even when empty.
        if (std::shared_ptr<value::ClusterStats> cs = source.Stats()) cs->AddUsersStats(*stats);
        return {};
      },
      persist);
}

value::PlanStats users::Stats() const {
  return services::data::DescribedStepStats("Transferring cluster users", complete.Load());
}

bool shouldTransferBucket(const value::BackupConfig& cfg, value::TransferType transfer_type,
                          const value::BucketMapping& mapping) {
  // The mapping keeps no difference between an absent and an empty list: both mean the whole
  // bucket.
  if (mapping.collection_mappings.empty()) return true;
  for (const std::shared_ptr<value::CollectionMapping>& cm : mapping.collection_mappings) {
    // One passing collection is enough to keep the bucket. Null entries are passed over, so a list
    // of nothing but nulls gives false, unlike an empty list.
    if (cm && cfg.ShouldTransferData(cm->source, transfer_type)) return true;
  }
  return false;
}

Cluster NewCluster(std::vector<value::BucketMapping>& mappings, const services::data::PlanOptions& options,
                   const services::data::Filters& filters) {
  const value::BackupConfig& cfg = options.backup_config;
  Cluster c;
  c.reverse_execute = options.transfer_type.ShouldReverseExecute();

  // Filled once and assigned to the four steps below that take it, so they all start from the same
  // include, exclude and remap strings.
  value::CollectionsMetaData collections;
  collections.include_data = cfg.include_data.ToIncludeExcludeString("", true);
  collections.exclude_data = cfg.exclude_data.ToIncludeExcludeString("", true);
  collections.remap_data = options.collection_mappings.ToRemapString("", true);

  if (!cfg.disable_cluster_config) c.config = std::make_shared<cluster::config>();
  // Users are the one opt-in step; the others are made unless their disable flag is set.
  if (cfg.enable_users) {
    c.users = std::make_shared<cluster::users>();
    c.users->overwrite_users = cfg.overwrite_users;
  }
  if (!cfg.disable_cluster_analytics) {
    c.analytics = std::make_shared<services::analytics::ClusterAnalytics>();
    c.analytics->collections = collections;
  }
  if (!cfg.disable_eventing) {
    c.eventing = std::make_shared<services::eventing::Eventing>();
    c.eventing->collections = collections;
  }
  if (!cfg.disable_ft_alias) {
    c.fts_aliases = std::make_shared<services::search::FTSAliases>();
    c.fts_aliases->collections = collections;
  }
  if (!cfg.disable_cluster_query) {
    c.query = std::make_shared<services::query::ClusterQuery>();
    c.query->collections = collections;
  }

  for (value::BucketMapping& m : mappings) {
    // The check must come before NewBucket filters the mapping's collection list. If the only
    // collection listed is excluded, the check gives false and no node is made; filtered to empty
    // first, the same mapping would read as the whole bucket and give true.
    if (shouldTransferBucket(cfg, options.transfer_type, m)) c.buckets.push_back(bucket::NewBucket(m, options, filters));
  }
  return c;
}

base::Error Cluster::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  auto run_buckets = [&]() -> base::Error {
    for (bucket::Bucket& b : buckets) {
      if (base::Error err = b.Execute(source, sink, persist)) {
        return base::Wrap(fmt::format("failed to execute bucket operation for bucket '{}'", b.name), err);
      }
    }
    return {};
  };

  // With reverse_execute a failing bucket ends the run before any cluster-wide step starts;
  // without it, a failing cluster-wide step keeps the buckets from starting.
  if (reverse_execute) {
    if (base::Error err = run_buckets()) return err;
  }
  auto run = [&](auto& step) { return step.Execute(source, sink, persist); };
  if (base::Error err = RunWrapped(config, "failed to transfer cluster config", run)) return err;
  if (base::Error err = RunWrapped(users, "failed to transfer users", run)) return err;
  if (base::Error err = RunWrapped(analytics, "failed to transfer Analytics metadata", run)) return err;
  if (base::Error err = RunWrapped(eventing, "failed to transfer Eventing metadata", run)) return err;
  if (base::Error err = RunWrapped(fts_aliases, "failed to transfer full text index aliases", run)) return err;
  if (base::Error err = RunWrapped(query, "failed to transfer Query metadata", run)) return err;
  if (!reverse_execute) {
    if (base::Error err = run_buckets()) return err;
  }
  plumelog::Log("(Plan) Transfer for cluster complete");
  return {};
}

value::PlanStats Cluster::Stats() const {
  value::PlanStats s;
  auto add_buckets = [&] {
    for (const bucket::Bucket& b : buckets) AddStats(&b, s);
  };
  // The description comes from the first unfinished operation added, so the buckets must be added
  // where Execute runs them. Added last in a restore, they would leave the display at
  // "Transferring cluster configuration" while the buckets were still running.
  if (reverse_execute) add_buckets();
  AddStats(config.get(), s);
  AddStats(users.get(), s);
  AddStats(analytics.get(), s);
  AddStats(eventing.get(), s);
  AddStats(fts_aliases.get(), s);
  AddStats(query.get(), s);
  if (!reverse_execute) add_buckets();
  return s;
}

}  // namespace backup::plan::cluster
