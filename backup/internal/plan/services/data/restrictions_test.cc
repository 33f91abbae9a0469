// The restrictions step: what it hands from source to sink, its failures, and its stored form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/data/test_fakes.h"
#include "base/json.h"

namespace backup::plan::services::data {
namespace {

using ::testing::ElementsAre;
using testing::CallLog;
using testing::FakeSink;
using testing::FakeSource;
using testing::LogCapture;

// Both fakes write to the one CallLog, so a test can check the order of calls across source and
// sink. calls must stay declared before them, because each fake binds a reference to it while it
// is constructed.
class RestrictionsStepTest : public ::testing::Test {
 protected:
  RestrictionsStepTest() {
    step.source_bucket = "travel";
    step.sink_bucket = "trips";
    step.source_uuid = "u1";
    step.sink_uuid = "u2";
  }
  // The callback counts before it answers, so persisted is the number of attempts, including
  // failed ones. A default persist_err means the save succeeds.
  base::Error Run() {
    return step.Execute(source, sink, [this] {
      ++persisted;
      return persist_err;
    });
  }

  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  restrictions step;
  int persisted = 0;
  base::Error persist_err;
};

TEST_F(RestrictionsStepTest, HandsTheSourceRestrictionsToTheSinkThenPersistsAndSkipsOnceComplete) {
  LogCapture log;
  value::Restrictions r;
  r.conflict_resolution = value::ConflictResolutionType{"accept_all"};
  source.restrictions = std::optional<value::Restrictions>(r);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(Run());
  EXPECT_THAT(calls.Calls(), ElementsAre("source.Restrictions(travel, u1)", "sink.Restrictions(trips, u2)"));
  ASSERT_TRUE(sink.got_restrictions);
  EXPECT_EQ(sink.got_restrictions->conflict_resolution, r.conflict_resolution);
  EXPECT_TRUE(step.complete.Load());
  EXPECT_EQ(persisted, 1);
  EXPECT_EQ(log.Matching("data movement restrictions").size(), 2u);
  EXPECT_EQ(log.Lines().at(0), "(Plan) (Data) Checking for data movement restrictions from bucket 'travel' to 'trips'");
  // Only the start of the line is compared, up to and including the separator; the text after it
  // may vary.
  EXPECT_THAT(log.Lines().at(1),
              ::testing::StartsWith(
                  "(Plan) (Data) Successfully checked for data movement restrictions from bucket 'travel' to 'trips' | "));

  // With the log emptied, a call made by the second run would show up. persisted staying at 1
  // shows that a complete step skips the save as well.
  calls.Clear();
  ASSERT_FALSE(Run());
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_EQ(persisted, 1);
}

TEST_F(RestrictionsStepTest, FailuresLeaveTheStepIncompleteAndUnsaved) {
  const base::Error boom = base::Error::New("boom");
  source.restrictions = std::unexpected(boom);
  base::Error err = Run();
  EXPECT_EQ(err.Message(), "failed to get data movement restrictions: boom");
  // The prefix is added around the cause, which must stay reachable through the error chain.
  EXPECT_TRUE(base::Is(err, boom));
  // No sink entry: a failed read ends the step before anything is written.
  EXPECT_THAT(calls.Calls(), ElementsAre("source.Restrictions(travel, u1)"));

  // This is a successful read that found no restrictions. The step still calls the sink with the
  // nullopt, which is how the sink's failure can surface.
  source.restrictions = std::optional<value::Restrictions>{};
  sink.restrictions_err = boom;
  EXPECT_EQ(Run().Message(), "failed to set data movement restrictions: boom");
  EXPECT_FALSE(step.complete.Load());
  // Covers both runs above, the failed read and the failed write.
  EXPECT_EQ(persisted, 0);
}

TEST_F(RestrictionsStepTest, APersistFailureIsTheStepsFailure) {
  persist_err = base::Error::New("disk full");
  EXPECT_EQ(Run(), persist_err);
  EXPECT_TRUE(step.complete.Load());  // in memory, not in the saved plan
}

TEST_F(RestrictionsStepTest, Stats) {
  EXPECT_EQ(step.Stats(),
            (value::PlanStats{"Checking for data movement restrictions from bucket 'travel' to 'trips'", 1, 0, 0, 0}));
  // Equal bucket names shorten "from bucket 'travel' to 'trips'" to "for bucket 'travel'". The
  // last two counters, the key-value ones, stay 0 even when the step is complete.
  step.sink_bucket = "travel";
  step.complete = true;
  EXPECT_EQ(step.Stats(), (value::PlanStats{"Checking for data movement restrictions for bucket 'travel'", 1, 1, 0, 0}));
}

TEST(RestrictionsRecordTest, StoredForm) {
  // Each text is decoded and encoded again, and must come back byte for byte. The first shows that
  // empty strings are left out while a false complete is still written; the second fixes the field
  // order.
  for (const char* golden : {R"({"complete":false})",
                             R"({"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","complete":true})"}) {
    restrictions r;
    ASSERT_TRUE(base::Unmarshal(golden, r)) << golden;
    EXPECT_EQ(base::Marshal(r).value(), golden);
  }
}

}  // namespace
}  // namespace backup::plan::services::data
