// The cluster node: which steps NewCluster makes, the failure texts of its cluster-wide steps, and
// what its statistics name first.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/cluster/bucket/test_fakes.h"
#include "backup/internal/plan/cluster/cluster.h"
#include "backup/internal/plan/services/data/filters.h"
#include "base/json.h"

namespace backup::plan::cluster {
namespace {

using services::data::PlanOptions;

// Ends that fail the one operation named by fail and otherwise keep the do-nothing answers.
struct FailingSource : UnimplementedClusterSource {
  // Compared with the exact method name; while empty it matches none of them, so each call answers
  // as the base does.
  std::string fail;
  base::Error Err(std::string_view op) const { return fail == op ? base::Error::New("boom") : base::Error{}; }

  base::Result<std::optional<ClusterConfig>> GetClusterConfig() override {
    if (base::Error e = Err("GetClusterConfig")) return std::unexpected(e);
    return UnimplementedClusterSource::GetClusterConfig();
  }
  base::Result<std::optional<value::Users>> GetUsers() override {
    if (base::Error e = Err("GetUsers")) return std::unexpected(e);
    return UnimplementedClusterSource::GetUsers();
  }
  base::Result<std::optional<value::ClusterAnalytics>> GetClusterAnalytics(
      const value::CollectionsMetaData& c) override {
    if (base::Error e = Err("GetClusterAnalytics")) return std::unexpected(e);
    return UnimplementedClusterSource::GetClusterAnalytics(c);
  }
  base::Result<value::Events> GetEvents(const value::CollectionsMetaData& c) override {
    if (base::Error e = Err("GetEvents")) return std::unexpected(e);
    return UnimplementedClusterSource::GetEvents(c);
  }
  base::Result<std::optional<services::search::FullTextIndexes>> GetFullTextAliases(
      const value::CollectionsMetaData& c) override {
    if (base::Error e = Err("GetFullTextAliases")) return std::unexpected(e);
    return UnimplementedClusterSource::GetFullTextAliases(c);
  }
  base::Result<value::QueryMetaData> GetClusterQueryMetaData(const value::CollectionsMetaData& c) override {
    if (base::Error e = Err("GetClusterQueryMetaData")) return std::unexpected(e);
    return UnimplementedClusterSource::GetClusterQueryMetaData(c);
  }
};

// Only these three writes can be made to fail; the others keep the base's answers whatever name is
// set. SetClusterConfig and SetEvents report success themselves without calling the base.
struct FailingSink : UnimplementedClusterSink {
  std::string fail;
  base::Error SetClusterConfig(const std::optional<ClusterConfig>&) override {
    return fail == "SetClusterConfig" ? base::Error::New("boom") : base::Error{};
  }
  base::Result<std::optional<value::UsersStats>> SetUsers(const std::optional<value::Users>& u, bool o) override {
    if (fail == "SetUsers") return std::unexpected(base::Error::New("boom"));
    return UnimplementedClusterSink::SetUsers(u, o);
  }
  base::Error SetEvents(const value::CollectionsMetaData&, const value::Events&) override {
    return fail == "SetEvents" ? base::Error::New("boom") : base::Error{};
  }
};

// Only users need switching on; the other five cluster-wide steps are present with the default
// configuration, as StepsFollowTheConfiguration checks.
PlanOptions AllClusterSteps(value::TransferType type) {
  PlanOptions o;
  o.transfer_type = type;
  o.backup_config.enable_users = true;
  return o;
}

// Runs a fresh node for each failing operation and checks the text, the progress kept and the
// resumed run. Each text has three parts: the context added by Cluster::Execute, the step's own
// text for its read or write, and the cause. For GetUsers these are "failed to transfer users",
// "failed to get cluster users" and "boom".
TEST(ClusterTest, ClusterWideFailuresCarryBothTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GetClusterConfig", "failed to transfer cluster config: failed to get cluster config: boom"},
      {"SetClusterConfig", "failed to transfer cluster config: failed to set cluster config: boom"},
      {"GetUsers", "failed to transfer users: failed to get cluster users: boom"},
      {"SetUsers", "failed to transfer users: failed to set cluster users: boom"},
      {"GetClusterAnalytics", "failed to transfer Analytics metadata: failed to get Analytics metadata: boom"},
      {"GetEvents", "failed to transfer Eventing metadata: failed to get Eventing metadata: boom"},
      {"SetEvents", "failed to transfer Eventing metadata: failed to set Eventing metadata: boom"},
      {"GetFullTextAliases",
       "failed to transfer full text index aliases: failed to get full text index aliases: boom"},
      {"GetClusterQueryMetaData", "failed to transfer Query metadata: failed to get Query metadata: boom"},
  };
  bucket::testing::LogCapture log;
  for (const auto& [op, want] : cases) {
    SCOPED_TRACE(op);
    // With no mappings there are no bucket nodes, so the statistics count the cluster-wide steps
    // alone.
    std::vector<value::BucketMapping> none;
    Cluster c = NewCluster(none, AllClusterSteps(value::TransferTypeBackup), {});
    FailingSource source;
    FailingSink sink;
    // Both ends get the same name, but a read's name matches nothing in the sink and a write's
    // nothing in the source, so just one end fails.
    source.fail = sink.fail = op;
    int saved = 0;
    const base::Error err = c.Execute(source, sink, [&] {
      // Counts the saves, which must equal the completed steps. When GetEvents fails,
      // configuration, users and analytics are done before it, so both numbers should be 3; when
      // GetClusterConfig fails, both should be 0.
      ++saved;
      return base::Error{};
    });
    EXPECT_EQ(err.Message(), want);
    // The failed step stays incomplete and is run again, from its start, by the next run.
    const value::PlanStats s = c.Stats();
    EXPECT_EQ(s.completed_operations, saved);
    source.fail = sink.fail = "";
    // The same node runs again, so the steps finished in the first run still have their complete
    // flags set. An error that tests false means success.
    EXPECT_FALSE(c.Execute(source, sink, [] { return base::Error{}; }));
    // Six is the number of cluster-wide steps with users switched on; a step left incomplete by
    // the second run would make it less.
    EXPECT_EQ(c.Stats().completed_operations, 6);
  }
}

TEST(ClusterTest, StepsFollowTheConfiguration) {
  PlanOptions o = AllClusterSteps(value::TransferTypeRestore);
  std::vector<value::BucketMapping> none;
  const Cluster all = NewCluster(none, o, {});
  EXPECT_TRUE(all.config && all.users && all.analytics && all.eventing && all.fts_aliases && all.query);
  // The complete flag is written even when false, while a false overwrite_users is left out
  // because its key carries omitempty.
  EXPECT_EQ(base::Marshal(*all.users).value(), R"({"complete":false})");

  value::BackupConfig& c = o.backup_config;
  c.disable_cluster_config = c.disable_cluster_analytics = c.disable_eventing = true;
  c.disable_ft_alias = c.disable_cluster_query = true;
  c.enable_users = false;
  o.transfer_type = value::TransferTypeMerge;
  // With the steps off and no buckets, the empty object also shows that a merge does not run in
  // reverse, since a true reverse_execute would be written.
  EXPECT_EQ(base::Marshal(NewCluster(none, o, {})).value(), "{}");

  // Only the restore-like types run their buckets first.
  for (value::TransferType t : {value::TransferTypeRestore, value::TransferTypeImport, value::TransferTypeGenerate,
                                value::TransferTypeRecovery}) {
    o.transfer_type = t;
    EXPECT_TRUE(NewCluster(none, o, {}).reverse_execute);
  }
  o.transfer_type = value::TransferTypeBackup;
  EXPECT_FALSE(NewCluster(none, o, {}).reverse_execute);
}

TEST(ClusterTest, RestoreStatsNameTheFirstBucketFirst) {
  // No collection mappings are set, so shouldTransferBucket accepts both buckets without asking
  // the configuration.
  value::BucketMapping a;
  a.source_bucket = a.sink_bucket = "a";
  value::BucketMapping b = a;
  b.source_bucket = b.sink_bucket = "b";
  std::vector<value::BucketMapping> mappings = {a, b};
  const Cluster c = NewCluster(mappings, AllClusterSteps(value::TransferTypeRestore), {});
  ASSERT_EQ(c.buckets.size(), 2u);
  const value::PlanStats s = c.Stats();
  // Nothing has run yet, so the first operation added supplies the description. In a restore that
  // is bucket a's, and the next check would fail if Stats added the configuration step before the
  // buckets.
  EXPECT_EQ(s.current_operation_description, c.buckets[0].Stats().current_operation_description);
  EXPECT_NE(s.current_operation_description, "Transferring cluster configuration");
}

}  // namespace
}  // namespace backup::plan::cluster
