// The analytics steps: what each hands from source to sink, their texts and failures, their
// progress and stored forms, and a run over the do-nothing bases.
#include "backup/internal/plan/services/analytics/analytics.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/step_testing.h"

namespace backup::plan::services::analytics {
namespace {

using testing::CallLog;

// Renders a value as JSON, both in the fakes' call records and in the expected strings, so
// structured arguments are compared in full as text.
std::string J(const auto& v) { return base::Marshal(v).value(); }

// Answers reads from public fields that a test can change between runs. Each method records its
// call before it looks at err, so a failing read still shows up in the log.
class FakeSource : public Source {
 public:
  explicit FakeSource(CallLog& log) : log_(log) {}
  // Empty by default, which tests as false and lets the reads succeed.
  base::Error err;
  std::vector<value::QERVAQuery> queries{{"CREATE DATASET d ON b", ""}};
  // The versions differ, 7 here and 8 for the cluster, so a mix-up of the two kinds of metadata
  // would show in the sink's record.
  std::optional<value::BucketAnalytics> bucket = value::BucketAnalytics{7, {}};
  std::optional<value::ClusterAnalytics> cluster = value::ClusterAnalytics{8, {}};

  base::Result<std::vector<value::QERVAQuery>> GetAnalyticsQueries(std::string_view b, std::string_view u) override {
    log_.Add(fmt::format("source.GetAnalyticsQueries({}, {})", b, u));
    if (err) return std::unexpected(err);
    return queries;
  }
  base::Result<std::optional<value::BucketAnalytics>> GetBucketAnalytics(
      std::string_view b, const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetBucketAnalytics({}, {})", b, J(c)));
    if (err) return std::unexpected(err);
    return bucket;
  }
  base::Result<std::optional<value::ClusterAnalytics>> GetClusterAnalytics(
      const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetClusterAnalytics({})", J(c)));
    if (err) return std::unexpected(err);
    return cluster;
  }

 private:
  CallLog& log_;
};

// Records what it is given, data included, and then returns err. The data in the record is what
// proves that a step handed on the very thing it read.
class FakeSink : public Sink {
 public:
  explicit FakeSink(CallLog& log) : log_(log) {}
  base::Error err;

  base::Error ExecuteAnalyticsQueries(std::string_view b, std::string_view u,
                                      const std::vector<value::QERVAQuery>& q) override {
    log_.Add(fmt::format("sink.ExecuteAnalyticsQueries({}, {}, {})", b, u, J(q)));
    return err;
  }
  base::Error SetBucketAnalytics(std::string_view b, std::string_view u, const value::CollectionsMetaData& c,
                                 const std::optional<value::BucketAnalytics>& a) override {
    log_.Add(fmt::format("sink.SetBucketAnalytics({}, {}, {}, {})", b, u, J(c), J(a)));
    return err;
  }
  base::Error SetClusterAnalytics(const value::CollectionsMetaData& c,
                                  const std::optional<value::ClusterAnalytics>& a) override {
    log_.Add(fmt::format("sink.SetClusterAnalytics({}, {})", J(c), J(a)));
    return err;
  }

 private:
  CallLog& log_;
};

// Filled in rather than left at the defaults, so a step that did not pass its collections to the
// source or to the sink would be caught by the logged JSON.
const value::CollectionsMetaData kCollections{"s1", "", "s1.c1:s2.c2"};

// Gives a step different names and ids on its two sides, so that swapping source and sink changes
// the logged calls. It fits the two steps that work on a bucket; ClusterAnalytics is made without
// it.
template <class Step>
Step Named() {
  Step s;
  s.source_bucket = "travel";
  s.sink_bucket = "trips";
  s.source_uuid = "u1";
  s.sink_uuid = "u2";
  return s;
}

class AnalyticsStepsTest : public ::testing::Test {
 protected:
  // ExecuteQueries gets no collections because its Execute passes none on.
  AnalyticsStepsTest() {
    cluster.collections = kCollections;
    bucket.collections = kCollections;
  }
  // Declared ahead of the fakes, which keep a reference to it: members are built in this order and
  // destroyed in reverse.
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  ClusterAnalytics cluster;
  BucketAnalytics bucket = Named<BucketAnalytics>();
  ExecuteQueries queries = Named<ExecuteQueries>();
};

// For each step the expected calls are one read followed by one write, then come the two log texts
// for start and success. The "results":null parts stem from the default second field of the fake's
// metadata.
TEST_F(AnalyticsStepsTest, EachStepHandsWhatItReadToTheSinkOnce) {
  const std::string c = J(kCollections);
  testing::ExpectRunsOnce(cluster, source, sink, calls,
                          {"source.GetClusterAnalytics(" + c + ")",
                           "sink.SetClusterAnalytics(" + c + ", {\"version\":8,\"results\":null})"},
                          "(Plan) (Analytics) Transferring Analytics metadata",
                          "(Plan) (Analytics) Successfully transferred Analytics metadata");
  testing::ExpectRunsOnce(bucket, source, sink, calls,
                          {"source.GetBucketAnalytics(travel, " + c + ")",
                           "sink.SetBucketAnalytics(trips, u2, " + c + ", {\"version\":7,\"results\":null})"},
                          "(Plan) (Analytics) Transferring Analytics metadata from bucket 'travel' to 'trips'",
                          "(Plan) (Analytics) Successfully transferred Analytics metadata from bucket 'travel' to 'trips'");
  // The read names travel and u1, the write trips and u2; the ids go with their own bucket.
  testing::ExpectRunsOnce(
      queries, source, sink, calls,
      {"source.GetAnalyticsQueries(travel, u1)",
       R"(sink.ExecuteAnalyticsQueries(trips, u2, [{"statement":"CREATE DATASET d ON b","args":""}]))"},
      "(Plan) (Analytics) Executing queries from bucket 'travel' to 'trips'",
      "(Plan) (Analytics) Successfully executed queries from bucket 'travel' to 'trips'");
}

// Finding nothing is no reason to skip the write. An absent optional reaches the sink as null and
// an empty list as [], so the sink is told that there was nothing.
TEST_F(AnalyticsStepsTest, NothingReadIsStillHandedOn) {
  source.bucket.reset();
  source.queries.clear();
  testing::ExpectRunsOnce(bucket, source, sink, calls,
                          {"source.GetBucketAnalytics(travel, " + J(kCollections) + ")",
                           "sink.SetBucketAnalytics(trips, u2, " + J(kCollections) + ", null)"},
                          "(Plan) (Analytics) Transferring Analytics metadata from bucket 'travel' to 'trips'",
                          "(Plan) (Analytics) Successfully transferred Analytics metadata from bucket 'travel' to 'trips'");
  testing::ExpectRunsOnce(queries, source, sink, calls,
                          {"source.GetAnalyticsQueries(travel, u1)", "sink.ExecuteAnalyticsQueries(trips, u2, [])"},
                          "(Plan) (Analytics) Executing queries from bucket 'travel' to 'trips'",
                          "(Plan) (Analytics) Successfully executed queries from bucket 'travel' to 'trips'");
}

TEST_F(AnalyticsStepsTest, Failures) {
  testing::LogCapture log;
  const base::Error boom = base::Error::New("boom");
  // Each helper sets one side's error and clears the other's, so a failure has exactly one
  // possible origin and the expected prefix tells which side it was.
  auto on_source = [&](base::Error e) { source.err = e; sink.err = {}; };
  auto on_sink = [&](base::Error e) { source.err = {}; sink.err = e; };
  on_source(boom);
  testing::ExpectFails(cluster, source, sink, boom, "failed to get Analytics metadata: boom");
  testing::ExpectFails(bucket, source, sink, boom, "failed to get Analytics metadata: boom");
  testing::ExpectFails(queries, source, sink, boom, "failed to get queries from source bucket: boom");
  on_sink(boom);
  testing::ExpectFails(cluster, source, sink, boom, "failed to set Analytics metadata: boom");
  testing::ExpectFails(bucket, source, sink, boom, "failed to set Analytics metadata: boom");
  testing::ExpectFails(queries, source, sink, boom, "failed to execute queries against sink bucket: boom");
  // Clears both errors, leaving the persist failure as the only one that can occur.
  on_sink({});
  testing::ExpectPersistFailureReturned(queries, source, sink);
}

// A step counts as a single operation: 1 in total, with 0 completed until its flag is set and 1
// afterwards.
TEST_F(AnalyticsStepsTest, Stats) {
  EXPECT_EQ(cluster.Stats(), (value::PlanStats{"Transferring Analytics metadata", 1, 0, 0, 0}));
  EXPECT_EQ(bucket.Stats(),
            (value::PlanStats{"Transferring Analytics metadata from bucket 'travel' to 'trips'", 1, 0, 0, 0}));
  // With the same name on both sides the description changes from "from bucket ... to ..." to "for
  // bucket 'travel'".
  queries.sink_bucket = "travel";
  queries.complete = true;
  EXPECT_EQ(queries.Stats(), (value::PlanStats{"Executing Analytics queries for bucket 'travel'", 1, 1, 0, 0}));
}

// Runs the steps over bases that override nothing, to show that a source or sink without Analytics
// support of its own does not stop a plan.
TEST(AnalyticsDefaultsTest, EveryStepCompletesOverTheDoNothingBases) {
  UnimplementedAnalyticsSource source;
  UnimplementedAnalyticsSink sink;
  testing::LogCapture log;
  testing::StepRunner runner;
  ClusterAnalytics cluster;
  BucketAnalytics bucket = Named<BucketAnalytics>();
  ExecuteQueries queries = Named<ExecuteQueries>();
  // An error converts to true, so false here means the step succeeded.
  EXPECT_FALSE(runner.Run(cluster, source, sink));
  EXPECT_FALSE(runner.Run(bucket, source, sink));
  EXPECT_FALSE(runner.Run(queries, source, sink));
  EXPECT_TRUE(cluster.complete.Load() && bucket.complete.Load() && queries.complete.Load());
  // One persist for each of the three steps, and below two log lines for each, start and success,
  // which makes 6.
  EXPECT_EQ(runner.persisted, 3);
  EXPECT_EQ(log.Lines().size(), 6u);
}

// The first form of each step has its fields unset and the second has them filled. Unset names and
// ids are left out of the record, while complete is written even when false, and collections stays
// as {} in the two steps that have it.
TEST(AnalyticsRecordsTest, StoredForms) {
  testing::ExpectStoredForms<ClusterAnalytics>(
      {R"({"collections":{},"complete":false})",
       R"({"collections":{"include_data":"s1","exclude_data":"s1.c2","remap_data":"s1:s2"},"complete":true})"});
  // Only exclude_data is set in the second form, so the parts of collections are left out one by
  // one, not all together.
  testing::ExpectStoredForms<BucketAnalytics>(
      {R"({"collections":{},"complete":false})",
       R"({"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","collections":{"exclude_data":"s"},"complete":true})"});
  testing::ExpectStoredForms<ExecuteQueries>(
      {R"({"complete":false})",
       R"({"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","complete":true})"});
}

}  // namespace
}  // namespace backup::plan::services::analytics
