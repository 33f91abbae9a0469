// The plan: its stored form, the run order with the cluster node and the reporter, the wrapping
// of failures, resuming a half-complete plan, and the do-nothing answers of its source and sink.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/cluster/bucket/test_fakes.h"
#include "backup/internal/plan/plan.h"
#include "base/json.h"

namespace backup::plan {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using cluster::bucket::testing::CallLog;
using cluster::bucket::testing::MakeManifest;
using services::data::PlanOptions;
using value::collections::CollectionString;

// Records the reporter's calls into the same log as the ends.
class RecordingReporter : public ProgressReporter {
 public:
  // Keeps only a reference, so the log has to outlive the reporter.
  explicit RecordingReporter(CallLog& log) : log_(log) {}
  // The setters stay silent, so the expected call lists hold only the start, stop and redraw
  // entries of the display.
  void SetCurrentTransfer(int) override {}
  void SetName(std::string_view) override {}
  void SetPrefix(std::string_view) override {}
  void SetTotalTransfers(int) override {}
  void StartTransfer(Plan&, Source&) override { log_.Add("reporter.StartTransfer"); }
  void StopTransfer(bool failed) override { log_.Add(fmt::format("reporter.StopTransfer({})", failed)); }
  void Update() override { log_.Add("reporter.Update"); }

 private:
  CallLog& log_;
};

// A plan-level source: the bucket node's and the cluster-wide reads it is asked for are logged
// and keep the do-nothing answers.
class FakeSource : public UnimplementedSource {
 public:
  explicit FakeSource(CallLog& log) : log_(log) {}
  base::Error transfer_complete_err;
  // Not null, unlike the base's answer, so the counts that SetUsers returns have an object to land
  // in that a test can read afterwards.
  std::shared_ptr<value::ClusterStats> stats = value::NewClusterStats();

  std::shared_ptr<value::ClusterStats> Stats() override { return stats; }

  base::Result<bool> CheckBucketSupportsECCV(std::string_view bucket) override {
    log_.Add(fmt::format("source.CheckBucketSupportsECCV({})", bucket));
    // Falling back to the base keeps its answer, so the log entry is the only thing this override
    // adds.
    return UnimplementedSource::CheckBucketSupportsECCV(bucket);
  }
  base::Result<std::optional<cluster::ClusterConfig>> GetClusterConfig() override {
    log_.Add("source.GetClusterConfig");
    return UnimplementedSource::GetClusterConfig();
  }
  base::Result<std::optional<value::Users>> GetUsers() override {
    log_.Add("source.GetUsers");
    return UnimplementedSource::GetUsers();
  }
  base::Result<value::Events> GetEvents(const value::CollectionsMetaData& c) override {
    // The include filter is part of the entry, which shows that the plan's filter reached the
    // source: with RestoreOptions it reads source.GetEvents(b.s).
    log_.Add(fmt::format("source.GetEvents({})", c.include_data));
    return UnimplementedSource::GetEvents(c);
  }
  base::Error TransferComplete() override {
    log_.Add("source.TransferComplete");
    // A default error means success. A test assigns a real one to make the final step fail before
    // the sink is told.
    return transfer_complete_err;
  }

 private:
  CallLog& log_;
};

// A plan-level sink whose UpdatePlan keeps the file it would write (and can fail on a given
// call); the bucket node's and the cluster-wide writes are logged.
class FakeSink : public UnimplementedSink {
 public:
  explicit FakeSink(CallLog& log) : log_(log) {}
  std::vector<std::string> files;  // every "plan.json" written, in order
  int fail_update_at = 0;          // 1-based; 0: never
  base::Error compress_err;

  base::Result<bool> BucketExists(std::string_view bucket) override {
    log_.Add(fmt::format("sink.BucketExists({})", bucket));
    return true;
  }
  base::Error SetClusterConfig(const std::optional<cluster::ClusterConfig>& c) override {
    // Logs only whether a value is present. The source has no configuration, so the entry reads
    // false, which proves that the step still calls the sink with the empty optional.
    log_.Add(fmt::format("sink.SetClusterConfig({})", c.has_value()));
    return {};
  }
  base::Result<std::optional<value::UsersStats>> SetUsers(const std::optional<value::Users>& u,
                                                          bool overwrite) override {
    log_.Add(fmt::format("sink.SetUsers({}, {})", u.has_value(), overwrite));
    // Returns a count where the base gives no statistics, so a test can follow the 2 from here
    // into the source's statistics.
    return std::optional<value::UsersStats>{value::UsersStats{.users_created = 2}};
  }
  base::Error SetClusterAnalytics(const value::CollectionsMetaData&,
                                  const std::optional<value::ClusterAnalytics>&) override {
    log_.Add("sink.SetClusterAnalytics");
    return {};
  }
  base::Error SetEvents(const value::CollectionsMetaData&, const value::Events& e) override {
    log_.Add(fmt::format("sink.SetEvents({})", e.size()));
    return {};
  }
  base::Error SetFullTextAliases(const value::CollectionsMetaData&, const services::search::FullTextIndexes&) override {
    log_.Add("sink.SetFullTextAliases");
    return {};
  }
  base::Error SetClusterQueryMetaData(const value::CollectionsMetaData&, const value::QueryMetaData&) override {
    log_.Add("sink.SetClusterQueryMetaData");
    return {};
  }
  base::Error CompressBackupMetaData() override {
    log_.Add("sink.CompressBackupMetaData");
    return compress_err;
  }
  base::Error UploadBackupMetaData() override {
    log_.Add("sink.UploadBackupMetaData");
    return {};
  }
  base::Error TransferComplete() override {
    log_.Add("sink.TransferComplete");
    return {};
  }
  base::Error UpdatePlan(const Plan& plan) override {
    // Logged before the failure check, so a failed save shows up in the call list although it adds
    // no file.
    log_.Add("sink.UpdatePlan");
    // The number of the current call is worked out from the files kept: with fail_update_at at 7
    // and six files stored, 6 + 1 equals 7 and the call fails. A failed call stores nothing, so
    // each later call fails as well until the field is changed.
    if (static_cast<int>(files.size()) + 1 == fail_update_at) return base::Error::New("disk full");
    // Encoding at once freezes the flags as they are at this save; the plan itself goes on
    // changing while it runs.
    files.push_back(EncodePlan(plan).value());
    return {};
  }

 private:
  CallLog& log_;
};

// Bucket "b" onto "t", one scope mapped; no documents to stream.
std::vector<value::BucketMapping> Mappings() {
  value::BucketMapping m;
  m.source_bucket = "b";
  m.sink_bucket = "t";
  m.source_uuid = "su";
  m.sink_uuid = "tu";
  m.source_manifest = MakeManifest(5, {{8, "s", {}}});
  m.sink_manifest = MakeManifest(6, {{8, "s", {}}});
  // With the collection name left empty the string covers a scope, and it is written as b.s in
  // logs and in the stored plan.
  const CollectionString cs{"b", "s", ""};
  m.collection_mappings.push_back(std::make_shared<value::CollectionMapping>(value::CollectionMapping{cs, cs}));
  return {m};
}

// A restore of bucket "b" with only the bucket checks and the cluster-wide steps of interest.
PlanOptions RestoreOptions() {
  PlanOptions o;
  o.transfer_type = value::TransferTypeRestore;
  value::BackupConfig& c = o.backup_config;
  // With data disabled the bucket node still carries its restrictions, ranges and manifest steps,
  // but has no key-value step, so no documents are streamed.
  c.disable_data = c.disable_bucket_analytics = c.disable_gsi_indexes = c.disable_views = c.disable_ft_indexes = true;
  c.disable_queries = c.disable_analytics_queries = true;
  c.disable_bucket_query = c.disable_bucket_config = true;
  // Users have an enable switch where the other steps have disable switches, so the users entries
  // in the expected logs depend on this line.
  c.enable_users = true;
  // This filter is what the cluster-wide steps store under "collections" as b.s, and what the
  // manifest step stores as a bucket and scope pair.
  c.include_data = value::collections::CollectionStrings{CollectionString{"b", "s", ""}};
  return o;
}

// A fake source, sink and reporter over one call log.
struct Ends {
  // Members are built in declaration order. The call log has to precede the source, sink and
  // reporter, because each of them is given a reference to it.
  cluster::bucket::testing::LogCapture log;
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  RecordingReporter reporter{calls};
};

// GoogleTest builds a new fixture object for each test, so by inheriting Ends each test starts
// with an empty log, no saved files and no errors set.
struct PlanTest : ::testing::Test, Ends {};

// Compared byte for byte, so key order and the closing line feed count. The bucket node is named
// after the source bucket b, while its existence check holds the sink bucket t. There is no
// key-value entry under "data" because RestoreOptions disables it.
constexpr std::string_view kRestoreGolden =
    R"({"cluster":{"config":{"complete":false},"users":{"complete":false},)"
    R"("analytics":{"collections":{"include_data":"b.s"},"complete":false},)"
    R"("eventing":{"collections":{"include_data":"b.s"},"complete":false},)"
    R"("fts_aliases":{"collections":{"include_data":"b.s"},"complete":false},)"
    R"("query":{"collections":{"include_data":"b.s"},"complete":false},)"
    R"("buckets":[{"name":"b","check_bucket_exists":{"bucket":"t","complete":false,"transfer_is_restore":true},)"
    R"("check_bucket_supports_eccv":{"source_bucket":"b","sink_bucket":"t","complete":false},)"
    R"("data":{"restrictions":{"source_bucket":"b","sink_bucket":"t","source_uuid":"su","sink_uuid":"tu",)"
    R"("complete":false},"range":{"source_bucket":"b","sink_bucket":"t","uuid":"su","complete":false},)"
    R"("manifest":{"source_bucket":"b","sink_bucket":"t","source_uuid":"su","sink_uuid":"tu",)"
    R"("include_data":[{"bucket":"b","scope":"s"}],"complete":false,"transfer_type":2}}}],"reverse_execute":true},)"
    R"("transfer_complete":{"complete":false}})"
    "\n";

TEST_F(PlanTest, RestoreGoldenAndRoundTrip) {
  std::vector<value::BucketMapping> m = Mappings();
  // Taking the manifests and collection mappings out of the input keeps them out of the stored
  // manifest step, so the golden text stays short.
  m[0].source_manifest.reset();
  m[0].sink_manifest.reset();
  m[0].collection_mappings.clear();
  const std::shared_ptr<Plan> p = NewPlan(m, RestoreOptions(), {});
  const std::string json = EncodePlan(*p).value();
  EXPECT_EQ(json, kRestoreGolden);
  // Encoding the decoded plan again and comparing text covers the stored fields without needing an
  // equality operator on Plan.
  EXPECT_EQ(EncodePlan(*DecodePlan(json).value()).value(), json);
  EXPECT_FALSE(p->Complete());
}

TEST_F(PlanTest, ObjectStoreBackupGolden) {
  PlanOptions o;
  o.transfer_type = value::TransferTypeBackup;
  o.object_store = true;
  value::BackupConfig& c = o.backup_config;
  c.disable_cluster_config = c.disable_cluster_analytics = c.disable_eventing = c.disable_ft_alias = true;
  c.overwrite_users = c.enable_users = true;
  c.exclude_data = value::collections::CollectionStrings{CollectionString{"a<b", "", ""}};
  // No mappings means no bucket nodes, and the expected text then has no "buckets" key. Being a
  // backup, it has no "reverse_execute" key either.
  std::vector<value::BucketMapping> none;
  const std::shared_ptr<Plan> p = NewPlan(none, o, {});
  const std::string json = EncodePlan(*p).value();
  EXPECT_EQ(json,
            R"({"cluster":{"users":{"overwriteUsers":true,"complete":false},)"
            R"("query":{"collections":{"exclude_data":"a\u003cb"},"complete":false}},)"
            R"("compress_backup_metadata":{"complete":false},"upload_backup_metadata":{"complete":false},)"
            R"("transfer_complete":{"complete":false}})"
            "\n");
  EXPECT_EQ(EncodePlan(*DecodePlan(json).value()).value(), json);

  // The same options for a restore carry no backup-metadata steps.
  o.transfer_type = value::TransferTypeRestore;
  const std::string restore = EncodePlan(*NewPlan(none, o, {})).value();
  // Both step keys contain this text, so one search rules out the two of them.
  EXPECT_EQ(restore.find("backup_metadata"), std::string::npos) << restore;
}

TEST_F(PlanTest, RestoreRunsBucketsFirstAndSavesAfterEveryStep) {
  std::vector<value::BucketMapping> m = Mappings();
  const std::shared_ptr<Plan> p = NewPlan(m, RestoreOptions(), {});
  // An error converts to true when it holds a failure, so ASSERT_FALSE on a returned error states
  // success here and in the tests below.
  ASSERT_FALSE(p->Execute(source, sink, &reporter));
  const std::vector<std::string> saved = {"sink.UpdatePlan", "reporter.Update"};
  std::vector<std::string> want = {"reporter.StartTransfer", "sink.BucketExists(t)"};
  // Appends a step's own calls followed by the save and the redraw, the pair that has to close
  // each step. The first use passes an empty list because BucketExists is already in the expected
  // calls.
  auto step = [&](std::vector<std::string> step_calls) {
    want.insert(want.end(), step_calls.begin(), step_calls.end());
    want.insert(want.end(), saved.begin(), saved.end());
  };
  step({});
  step({"source.CheckBucketSupportsECCV(b)"});
  for (int i = 0; i < 3; ++i) step({});  // the data step's restrictions, ranges and manifest
  // The cluster-wide steps start only here, after the five bucket steps, which is the order of a
  // restore. The false shows that an absent configuration is still handed to the sink.
  step({"source.GetClusterConfig", "sink.SetClusterConfig(false)"});
  step({"source.GetUsers", "sink.SetUsers(false, false)"});
  step({"sink.SetClusterAnalytics"});
  step({"source.GetEvents(b.s)", "sink.SetEvents(0)"});
  step({});  // the source has no aliases, so the sink is not asked
  step({"sink.SetClusterQueryMetaData"});
  step({"source.TransferComplete", "sink.TransferComplete"});
  want.push_back("reporter.StopTransfer(false)");
  EXPECT_THAT(calls.Calls(), ElementsAreArray(want));

  // Two bucket checks, three data steps, six cluster-wide steps and the final one make 12 saves,
  // one for each step.
  ASSERT_EQ(sink.files.size(), 12u);
  EXPECT_EQ(source.stats->Users()->users_created, 2);  // the users step's counts reach the statistics
  // The first message belongs to the cluster node and the second to the plan's last step, so their
  // order shows that the transfer is marked complete after the node has finished.
  EXPECT_THAT(log.Matching("(Plan) Transfer"),
              ElementsAreArray<std::string>({"(Plan) Transfer for cluster complete",
                                             "(Plan) Transfer of all data complete"}));
  // The last file already carries the final flag, which holds only because the step sets it before
  // it saves.
  EXPECT_THAT(sink.files.back(), ::testing::HasSubstr(R"("transfer_complete":{"complete":true}})"));
  EXPECT_TRUE(p->Complete());
  const value::PlanStats s = p->Stats();
  // The statistics count one operation for each step, so the total matches the 12 saved files.
  EXPECT_EQ(s.total_operations, 12);
  EXPECT_EQ(s.completed_operations, 12);

  // A complete plan runs nothing but still starts and stops the display.
  calls.Clear();
  // Each step returns before its persist call when its flag is set, so the second run makes no
  // save or redraw and the stored file is left as it was.
  ASSERT_FALSE(p->Execute(source, sink, &reporter));
  EXPECT_THAT(calls.Calls(), ElementsAreArray<std::string>({"reporter.StartTransfer", "reporter.StopTransfer(false)"}));
}

TEST_F(PlanTest, BackupRunsTheClusterStepsBeforeTheBuckets) {
  // Starts from the restore options and switches off further steps, so the configuration is the
  // one cluster-wide step left to compare with the buckets.
  PlanOptions o = RestoreOptions();
  o.transfer_type = value::TransferTypeBackup;
  o.backup_config.enable_users = false;
  o.backup_config.disable_cluster_analytics = o.backup_config.disable_ft_alias = true;
  o.backup_config.disable_cluster_query = o.backup_config.disable_eventing = true;
  std::vector<value::BucketMapping> m = Mappings();
  const std::shared_ptr<Plan> p = NewPlan(m, o, {});
  EXPECT_FALSE(p->cluster->reverse_execute);
  // Nothing has run yet, so this is the description of the first pending step. Naming the
  // configuration shows that the statistics follow the order of a backup.
  EXPECT_EQ(p->Stats().current_operation_description, "Transferring cluster configuration");
  // Passing null covers a run without a display, in which the persist callback must save but skip
  // the redraw.
  ASSERT_FALSE(p->Execute(source, sink, nullptr));
  const std::vector<std::string> got = calls.Calls();
  ASSERT_FALSE(got.empty());
  // In a restore the first logged call of an end is the sink's BucketExists; here the cluster's
  // own read comes before it.
  EXPECT_EQ(got.front(), "source.GetClusterConfig");
  // Each logged save has to have produced a file. The two numbers agree because no failure is set
  // on this sink; a failed save would be logged without adding one.
  EXPECT_EQ(std::count(got.begin(), got.end(), "sink.UpdatePlan"), static_cast<long>(sink.files.size()));
}

TEST_F(PlanTest, FailuresAreWrappedByTheNodeAndThePlan) {
  struct Case {
    const char* name;
    // Applied to the fresh ends of its own case, just before the plan is built.
    std::function<void(Ends&)> set;
    std::string want;
    size_t files;  // "plan.json" writes that happened
  };
  const std::vector<Case> cases = {
      {"persist fails after the first step", [](Ends& t) { t.sink.fail_update_at = 1; },
       "failed to execute cluster operations: failed to execute bucket operation for bucket 'b': "
       "failed to check if bucket 'b' exists: failed to persist updated plan: disk full",
       0},
      {"the source cannot complete",
       [](Ends& t) { t.source.transfer_complete_err = base::Error::New("gone"); },
       "failed to execute transfer complete operation: failed to complete source: gone", 11},
  };
  // In the first case the save after BucketExists fails, so no file exists. In the second, 11 of
  // the 12 steps have been saved by the time the source refuses to complete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own ends, used instead of the fixture's, because leftover errors, files
    // or log entries would change the counts of the next case.
    Ends t;
    c.set(t);
    std::vector<value::BucketMapping> m = Mappings();
    const std::shared_ptr<Plan> p = NewPlan(m, RestoreOptions(), {});
    const base::Error err = p->Execute(t.source, t.sink, &t.reporter);
    ASSERT_TRUE(err);
    // The wrap keeps the message of each layer; the cause is the innermost text.
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(t.sink.files.size(), c.files);
    const std::vector<std::string> got = t.calls.Calls();
    // The display has to be stopped last and told of the failure. The count below makes sure that
    // it was not also told of a success.
    EXPECT_EQ(got.back(), "reporter.StopTransfer(true)");
    EXPECT_EQ(std::count(got.begin(), got.end(), "reporter.StopTransfer(false)"), 0);
    // A restore whose bucket node failed runs no cluster-wide step.
    if (c.files == 0) {
      EXPECT_EQ(std::count(got.begin(), got.end(), "source.GetClusterConfig"), 0);
    }
    EXPECT_FALSE(p->Complete());
    // The first case has no file to look at. In the second, the last file was saved by the step
    // before the failing one, so it has to show the transfer as still open.
    if (!t.sink.files.empty()) {
      EXPECT_THAT(t.sink.files.back(), ::testing::HasSubstr(R"("transfer_complete":{"complete":false})"));
    }
  }
}

// The backup-metadata steps hand the sink's error on as it is; only the plan adds its text.
TEST_F(PlanTest, AnObjectStoreBackupRunsItsMetadataStepsBeforeTheEnd) {
  PlanOptions o;
  o.transfer_type = value::TransferTypeBackup;
  o.object_store = true;
  // With the cluster-wide steps off, users not enabled and no mappings, the cluster node makes no
  // calls, and the log holds the plan-level steps alone.
  o.backup_config.disable_cluster_config = o.backup_config.disable_cluster_analytics = true;
  o.backup_config.disable_eventing = o.backup_config.disable_ft_alias = o.backup_config.disable_cluster_query = true;
  std::vector<value::BucketMapping> none;
  std::shared_ptr<Plan> p = NewPlan(none, o, {});
  ASSERT_FALSE(p->Execute(source, sink, nullptr));
  // Each step is saved before the next one starts, so an interrupted run does not repeat a
  // compression that was already recorded.
  EXPECT_THAT(calls.Calls(), ElementsAreArray<std::string>({"sink.CompressBackupMetaData", "sink.UpdatePlan",
                                                            "sink.UploadBackupMetaData", "sink.UpdatePlan",
                                                            "source.TransferComplete", "sink.TransferComplete",
                                                            "sink.UpdatePlan"}));

  // The first plan has all its flags set and would run nothing, so the failure needs a new plan.
  p = NewPlan(none, o, {});
  sink.compress_err = base::Error::New("no space");
  calls.Clear();
  EXPECT_EQ(p->Execute(source, sink, &reporter).Message(), "failed to compress backup metadata: no space");
  // No save follows the failed compression, because the step returns before its flag is set, and
  // neither the upload nor the completion is attempted.
  EXPECT_THAT(calls.Calls(), ElementsAreArray<std::string>({"reporter.StartTransfer", "sink.CompressBackupMetaData",
                                                            "reporter.StopTransfer(true)"}));
}

// A half-complete plan read back from its file writes the same bytes and runs only what is left.
TEST_F(PlanTest, ADecodedHalfCompletePlanRunsOnlyWhatWasLeft) {
  std::vector<value::BucketMapping> m = Mappings();
  const std::shared_ptr<Plan> first = NewPlan(m, RestoreOptions(), {});
  // Saves 1 to 5 belong to the bucket node, the sixth to the configuration and the seventh to the
  // users, so six files remain and the last one shows the users as pending.
  sink.fail_update_at = 7;  // the users step's save fails
  ASSERT_TRUE(first->Execute(source, sink, nullptr));
  ASSERT_EQ(sink.files.size(), 6u);
  const std::string half = sink.files.back();

  const std::shared_ptr<Plan> decoded = DecodePlan(half).value();
  // Has to be compared before the decoded plan runs, since running it changes the flags.
  EXPECT_EQ(EncodePlan(*decoded).value(), half);
  calls.Clear();
  // Left at 7 it would fail the very next save, because six files are still kept and 6 + 1 equals
  // 7 again.
  sink.fail_update_at = 0;
  ASSERT_FALSE(decoded->Execute(source, sink, &reporter));
  // The users step is run again: its flag never reached the file.
  EXPECT_THAT(calls.Calls(),
              ElementsAreArray<std::string>(
                  {"reporter.StartTransfer", "source.GetUsers", "sink.SetUsers(false, false)", "sink.UpdatePlan",
                   "reporter.Update", "sink.SetClusterAnalytics", "sink.UpdatePlan", "reporter.Update",
                   "source.GetEvents(b.s)", "sink.SetEvents(0)", "sink.UpdatePlan", "reporter.Update",
                   "sink.UpdatePlan", "reporter.Update", "sink.SetClusterQueryMetaData",
                   "sink.UpdatePlan", "reporter.Update", "source.TransferComplete", "sink.TransferComplete",
                   "sink.UpdatePlan", "reporter.Update", "reporter.StopTransfer(false)"}));
  EXPECT_TRUE(decoded->Complete());
}

TEST(PlanQueriesTest, CompleteAndBucketDataStep) {
  // A default plan has only null parts, which count as nothing left to do, so both queries answer
  // true for it.
  Plan empty;
  EXPECT_TRUE(empty.Complete());
  EXPECT_TRUE(empty.IsBucketDataStepComplete("b"));

  // Leaves the data switch at its default, so unlike with RestoreOptions the bucket node gets a
  // key-value step to ask about.
  PlanOptions o;
  o.transfer_type = value::TransferTypeRestore;
  std::vector<value::BucketMapping> m = Mappings();
  const std::shared_ptr<Plan> p = NewPlan(m, o, {});
  ASSERT_EQ(p->cluster->buckets.size(), 1u);
  // Refers to the node inside the plan, so the changes made through it below are seen by the
  // queries on p.
  cluster::bucket::Bucket& b = p->cluster->buckets[0];
  ASSERT_TRUE(b.data && b.data->key_value);
  EXPECT_FALSE(p->IsBucketDataStepComplete("b"));
  EXPECT_FALSE(p->IsBucketDataStepComplete("other"));
  b.data->key_value->complete = true;
  EXPECT_TRUE(p->IsBucketDataStepComplete("b"));
  // Without a data node there is no key-value step that could be pending, so the bucket counts as
  // done.
  b.data.reset();
  EXPECT_TRUE(p->IsBucketDataStepComplete("b"));
}

TEST(ShouldTransferBucketTest, Cases) {
  value::BackupConfig cfg;
  cfg.exclude_data = value::collections::CollectionStrings{CollectionString{"b", "s", ""}};
  value::BucketMapping m = Mappings()[0];
  EXPECT_FALSE(cluster::shouldTransferBucket(cfg, value::TransferTypeRestore, m));  // every collection excluded
  cfg.exclude_data.clear();
  EXPECT_TRUE(cluster::shouldTransferBucket(cfg, value::TransferTypeRestore, m));
  // With the mapping list empty, the exclusion of b.s has no listed collection to rule out, so the
  // same filter that gave false at the start now gives true.
  m.collection_mappings.clear();
  cfg.exclude_data = value::collections::CollectionStrings{CollectionString{"b", "s", ""}};
  EXPECT_TRUE(cluster::shouldTransferBucket(cfg, value::TransferTypeRestore, m));  // no list: the whole bucket
}

TEST(UnimplementedEndsTest, FixedAnswers) {
  UnimplementedSource source;
  UnimplementedSink sink;
  EXPECT_EQ(source.GetName(), "");
  EXPECT_THAT(source.ListBuckets().value(), IsEmpty());
  EXPECT_FALSE(source.CheckBucketSupportsECCV("b").value());
  EXPECT_EQ(source.Stats(), nullptr);
  EXPECT_THAT(source.GetEvents({}).value(), IsEmpty());
  EXPECT_FALSE(source.GetClusterConfig().value().has_value());
  EXPECT_FALSE(source.GetUsers().value().has_value());
  const value::SourceDataRanges source_ranges = source.GetDataRanges("b", "u").value();
  EXPECT_EQ(source_ranges.Get(0), nullptr);
  EXPECT_EQ(source_ranges.Get(1023), nullptr);

  EXPECT_TRUE(sink.BucketExists("b").value());
  const cluster::bucket::ECCVSupport eccv = sink.CheckBucketSupportsECCV("b").value();
  // The do-nothing source answers false to the check of the same name, while the do-nothing sink
  // reports the support as enabled.
  EXPECT_TRUE(eccv.enabled);
  EXPECT_FALSE(eccv.skip_conflict_resolution);
  EXPECT_FALSE(sink.SetUsers({}, true).value().has_value());
  EXPECT_EQ(sink.Stats(), nullptr);
  EXPECT_FALSE(sink.UpdatePlan(Plan{}));

  // One data-ranges table per sink object, whatever the bucket.
  EXPECT_EQ(sink.RetrieveDataRanges("a", "u").value().NumTransferring(), 0u);
  value::DataRanges ranges;
  ASSERT_FALSE(ranges.Set(3, std::make_shared<value::DataRange>()));
  ASSERT_FALSE(sink.PersistDataRanges("a", "u", ranges));
  // The bucket and the second argument both differ from those used to store the table, yet the
  // very same range object comes back: the entry is shared, not cloned.
  EXPECT_EQ(sink.RetrieveDataRanges("b", "v").value().Get(3), ranges.Get(3));
  // Storing an empty table replaces the earlier one instead of merging with it, so no range is
  // left afterwards.
  ASSERT_FALSE(sink.PersistDataRanges("a", "u", value::DataRanges{}));
  EXPECT_EQ(sink.RetrieveDataRanges("a", "u").value().NumTransferring(), 0u);
  UnimplementedSink other;
  // The ranges stored in the second sink must not appear in the first, which they would if the
  // table were shared between objects.
  ASSERT_FALSE(other.PersistDataRanges("a", "u", ranges));
  EXPECT_EQ(sink.RetrieveDataRanges("a", "u").value().NumTransferring(), 0u);
}

}  // namespace
}  // namespace backup::plan
