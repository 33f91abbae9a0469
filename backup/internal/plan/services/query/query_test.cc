// The query steps: what each hands from source to sink, their texts and failures, their progress
// and stored forms, and a run over the do-nothing bases.
#include "backup/internal/plan/services/query/query.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/step_testing.h"

namespace backup::plan::services::query {
namespace {

using testing::CallLog;

// Compares and logs records by their JSON form.
std::string J(const auto& v) { return base::Marshal(v).value(); }

// One error field serves all three reads, so setting it makes whichever step runs next fail at its
// read. The call is logged first, and so is recorded even when it fails.
class FakeSource : public Source {
 public:
  explicit FakeSource(CallLog& log) : log_(log) {}
  base::Error err;
  // The two metadata values differ, so a step that called the wrong read would hand the sink
  // visibly different content.
  value::QueryMetaData bucket{{"udfs", base::RawMessage{"[1]"}}};
  value::QueryMetaData cluster{{"settings", base::RawMessage{"{}"}}};
  std::vector<value::QERVAQuery> queries{{"CREATE INDEX i ON b(x)", ""}};

  base::Result<value::QueryMetaData> GetBucketQueryMetaData(std::string_view b,
                                                             const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetBucketQueryMetaData({}, {})", b, J(c)));
    if (err) return std::unexpected(err);
    return bucket;
  }
  base::Result<value::QueryMetaData> GetClusterQueryMetaData(const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetClusterQueryMetaData({})", J(c)));
    if (err) return std::unexpected(err);
    return cluster;
  }
  base::Result<std::vector<value::QERVAQuery>> GetQueries(std::string_view b, std::string_view u) override {
    log_.Add(fmt::format("source.GetQueries({}, {})", b, u));
    if (err) return std::unexpected(err);
    return queries;
  }

 private:
  CallLog& log_;
};

// Logs each write with its payload before returning the shared error. Together with the source's
// entries in the same log this shows both the order of the calls and what was handed over.
class FakeSink : public Sink {
 public:
  explicit FakeSink(CallLog& log) : log_(log) {}
  base::Error err;

  base::Error ExecuteQueries(std::string_view b, std::string_view u,
                             const std::vector<value::QERVAQuery>& q) override {
    log_.Add(fmt::format("sink.ExecuteQueries({}, {}, {})", b, u, J(q)));
    return err;
  }
  base::Error SetBucketQueryMetaData(std::string_view b, std::string_view u, const value::CollectionsMetaData& c,
                                     const value::QueryMetaData& m) override {
    log_.Add(fmt::format("sink.SetBucketQueryMetaData({}, {}, {}, {})", b, u, J(c), J(m)));
    return err;
  }
  base::Error SetClusterQueryMetaData(const value::CollectionsMetaData& c, const value::QueryMetaData& m) override {
    log_.Add(fmt::format("sink.SetClusterQueryMetaData({}, {})", J(c), J(m)));
    return err;
  }

 private:
  CallLog& log_;
};

// The include filter is empty and so left out of the JSON; the exclude and remap filters are set,
// to show that they reach both ends.
const value::CollectionsMetaData kCollections{"", "s1", "s2:s3"};

// Holds one record of each kind, filled by hand as no builder is involved. The log is declared
// before the fakes because they take a reference to it when they are built.
class QueryStepsTest : public ::testing::Test {
 protected:
  QueryStepsTest() {
    cluster.collections = kCollections;
    bucket.source_bucket = "travel";
    bucket.sink_bucket = "trips";
    // This record has no source UUID to fill, unlike the queries record below.
    bucket.sink_uuid = "u2";
    bucket.collections = kCollections;
    queries.source_bucket = "travel";
    queries.sink_bucket = "trips";
    queries.source_uuid = "u1";
    queries.sink_uuid = "u2";
  }
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  ClusterQuery cluster;
  BucketQuery bucket;
  ExecuteQueries queries;
};

// Each step must make one read followed by one write, and log its start and its completion. The
// bucket step's expected read has no UUID, while its write carries u2.
TEST_F(QueryStepsTest, EachStepHandsWhatItReadToTheSinkOnce) {
  const std::string c = J(kCollections);
  testing::ExpectRunsOnce(cluster, source, sink, calls,
                          {"source.GetClusterQueryMetaData(" + c + ")",
                           "sink.SetClusterQueryMetaData(" + c + R"(, {"settings":{}}))"},
                          "(Plan) (Query) Transferring Query metadata",
                          "(Plan) (Query) Successfully transferred Query metadata");
  testing::ExpectRunsOnce(bucket, source, sink, calls,
                          {"source.GetBucketQueryMetaData(travel, " + c + ")",
                           "sink.SetBucketQueryMetaData(trips, u2, " + c + R"(, {"udfs":[1]}))"},
                          "(Plan) (Query) Transferring Query metadata from bucket 'travel' to 'trips'",
                          "(Plan) (Query) Successfully transferred Query metadata from bucket 'travel' to 'trips'");
  // An empty list is still handed to the sink, as [].
  source.queries.clear();
  testing::ExpectRunsOnce(queries, source, sink, calls,
                          {"source.GetQueries(travel, u1)", "sink.ExecuteQueries(trips, u2, [])"},
                          "(Plan) (Query) Executing queries from bucket 'travel' to 'trips'",
                          "(Plan) (Query) Successfully executed queries from bucket 'travel' to 'trips'");
}

// Takes the steps through a failing read, then a failing write. The same records serve both
// rounds, which works because a failure leaves complete unset.
TEST_F(QueryStepsTest, Failures) {
  testing::LogCapture log;
  const base::Error boom = base::Error::New("boom");
  source.err = boom;
  testing::ExpectFails(cluster, source, sink, boom, "failed to get Query metadata: boom");
  testing::ExpectFails(bucket, source, sink, boom, "failed to get Query metadata: boom");
  testing::ExpectFails(queries, source, sink, boom, "failed to get queries from source bucket: boom");
  // The reads have to succeed again, or the sink's error would never be reached.
  source.err = {};
  sink.err = boom;
  testing::ExpectFails(cluster, source, sink, boom, "failed to set Query metadata: boom");
  testing::ExpectFails(bucket, source, sink, boom, "failed to set Query metadata: boom");
  testing::ExpectFails(queries, source, sink, boom, "failed to execute queries against sink bucket: boom");
  // With both ends working, the bucket step gets as far as persist, whose error it must return.
  sink.err = {};
  testing::ExpectPersistFailureReturned(bucket, source, sink);
}

// Every record counts as one operation. The cluster's text names no buckets, and setting complete
// moves the completed count of the queries step from 0 to 1.
TEST_F(QueryStepsTest, Stats) {
  EXPECT_EQ(cluster.Stats(), (value::PlanStats{"Transferring Query metadata", 1, 0, 0, 0}));
  EXPECT_EQ(bucket.Stats(), (value::PlanStats{"Transferring Query metadata from bucket 'travel' to 'trips'", 1, 0, 0, 0}));
  queries.complete = true;
  EXPECT_EQ(queries.Stats(), (value::PlanStats{"Executing QERVA queries from bucket 'travel' to 'trips'", 1, 1, 0, 0}));
}

// The records are left empty on purpose: the steps need neither names nor UUIDs to finish when the
// two ends do nothing.
TEST(QueryDefaultsTest, EveryStepCompletesOverTheDoNothingBases) {
  UnimplementedQuerySource source;
  UnimplementedQuerySink sink;
  testing::LogCapture log;
  testing::StepRunner runner;
  ClusterQuery cluster;
  BucketQuery bucket;
  ExecuteQueries queries;
  EXPECT_FALSE(runner.Run(cluster, source, sink));
  EXPECT_FALSE(runner.Run(bucket, source, sink));
  EXPECT_FALSE(runner.Run(queries, source, sink));
  EXPECT_TRUE(cluster.complete.Load() && bucket.complete.Load() && queries.complete.Load());
  // One persist for each of the three steps, on a runner shared by them all.
  EXPECT_EQ(runner.persisted, 3);
  // Three steps with a start and a completion line each make six.
  EXPECT_EQ(log.Lines().size(), 6u);
}

// The shortest form of each record comes first: the metadata records keep an empty collections
// object and complete, while ExecuteQueries, having no collections, is left with complete alone.
TEST(QueryRecordsTest, StoredForms) {
  testing::ExpectStoredForms<ClusterQuery>(
      {R"({"collections":{},"complete":false})", R"({"collections":{"include_data":"s1"},"complete":true})"});
  testing::ExpectStoredForms<BucketQuery>(
      {R"({"collections":{},"complete":false})",
       R"({"source_bucket":"a","sink_bucket":"b","sink_uuid":"u2","collections":{"remap_data":"s:t"},"complete":true})"});
  testing::ExpectStoredForms<ExecuteQueries>(
      {R"({"complete":false})",
       R"({"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","complete":true})"});
}

}  // namespace
}  // namespace backup::plan::services::query
