// The data-range step: the vBucket filter, the sink's ranges or none, what is saved, its failures
// and its stored form.
#include <memory>
#include <string>
#include <vector>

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

// Returns the ids of the vBuckets that have a joined range, in ascending order, so tests can
// compare whole lists.
std::vector<uint16_t> Present(const value::DataRanges& ranges) {
  std::vector<uint16_t> out;
  for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb)
    if (ranges.Get(vb)) out.push_back(vb);
  return out;
}

// A step over source ranges for vBuckets 0 to 9, with fakes on both sides.
struct RangeHarness {
  RangeHarness() {
    step.source_bucket = "src";
    step.sink_bucket = "dst";
    step.uuid = "u1";
    value::SourceDataRanges ranges;
    // vBucket n gets the high sequence number 100 + n, so a range that lands under the wrong id
    // shows up: vBucket 5 must carry 105.
    for (uint16_t vb = 0; vb < 10; ++vb)
      (void)ranges.Set(vb, std::make_shared<value::SourceDataRange>(value::SourceDataRange{vb, 100u + vb, 0, {}}));
    source.data_ranges = ranges;
  }
  base::Error RunStep() {
    return step.Execute(source, sink, [this] {
      ++persisted;
      return base::Error{};
    });
  }

  // Declared ahead of the fakes because members are built in declaration order and both fakes are
  // constructed from it. Sharing one log lets a test check the order of calls across source and
  // sink.
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  dataRange step;
  int persisted = 0;
};

// The harness is a separate base so that a test can also build plain RangeHarness objects, as the
// failure cases do.
class DataRangeStepTest : public ::testing::Test, public RangeHarness {};

TEST_F(DataRangeStepTest, JoinsSourceAndSinkRangesUnderTheSourceBucketsIdentity) {
  value::SinkDataRanges sink_ranges;
  // Only vBucket 4 has a sink range. Its 42 must survive the join, while vBucket 5, which the sink
  // does not hold, must get the default initial range; all 10 source ranges still count as
  // transferring.
  auto held = std::make_shared<value::SinkDataRange>(value::NewSinkDataRange());
  held->initial->high_seq_no = 42;
  (void)sink_ranges.Set(4, held);
  sink.data_ranges = sink_ranges;

  ASSERT_FALSE(RunStep());
  EXPECT_THAT(calls.Calls(), ElementsAre("source.GetDataRanges(src, u1)", "sink.GetDataRanges(src, u1, 10)",
                                         "sink.PersistDataRanges(src, u1, 10)"));
  EXPECT_EQ(sink.persisted.NumTransferring(), 10u);
  EXPECT_EQ(sink.persisted.Get(4)->sink->initial->high_seq_no, 42u);
  EXPECT_EQ(sink.persisted.Get(5)->source->high_seq_no, 105u);
  EXPECT_EQ(*sink.persisted.Get(5)->sink->initial, value::NewSinkDataRangeCommon());
  EXPECT_TRUE(step.complete.Load());
  EXPECT_EQ(persisted, 1);

  // A second run must stop at the complete flag: no call on either side, and persisted stays at 1.
  calls.Clear();
  ASSERT_FALSE(RunStep());
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_EQ(persisted, 1);
}

TEST_F(DataRangeStepTest, TheFilterKeepsItsVBucketsAndLogsEveryOtherInOrder) {
  LogCapture log;
  step.vbucket_filter = value::VBucketFilter{3, 7, 700};  // 700 has no source range
  ASSERT_FALSE(RunStep());
  EXPECT_THAT(Present(sink.persisted), ElementsAre(3, 7));
  // The sink was handed just 2 ranges, which pins the filtering to before the sink is asked.
  EXPECT_EQ(sink.got_source_ranges.NumTransferring(), 2u);
  std::vector<std::string> want;
  // The ten source ranges less 3 and 7 leave eight log lines; 700 and the other ids from 10 up
  // have no source range and so log nothing.
  for (int vb : {0, 1, 2, 4, 5, 6, 8, 9})
    want.push_back(fmt::format("(Plan) (Data) (src) (vb {}) Skipping transfer, vBucket not in filter", vb));
  EXPECT_EQ(log.Matching("Skipping transfer"), want);
}

TEST_F(DataRangeStepTest, DisregardingSequenceNumbersAsksTheSinkNothing) {
  LogCapture log;
  step.disregard_seq_no = true;
  value::SinkDataRanges sink_ranges;
  (void)sink_ranges.Set(4, std::make_shared<value::SinkDataRange>(value::NewSinkDataRange()));
  sink.data_ranges = sink_ranges;

  // The sink has a range for vBucket 4 to offer, but the call list must show no
  // sink.GetDataRanges, and each joined range must start from the defaults with no snapshots.
  ASSERT_FALSE(RunStep());
  EXPECT_THAT(calls.Calls(), ElementsAre("source.GetDataRanges(src, u1)", "sink.PersistDataRanges(src, u1, 10)"));
  for (uint16_t vb = 0; vb < 10; ++vb) {
    const value::SinkDataRange& s = *sink.persisted.Get(vb)->sink;
    EXPECT_EQ(*s.initial, value::NewSinkDataRangeCommon()) << vb;
    EXPECT_TRUE(s.current->snapshots.empty()) << vb;
  }
  EXPECT_EQ(log.Matching("(Plan) (Data) (src) Disregarding sink sequence numbers").size(), 1u);
}

TEST_F(DataRangeStepTest, FailuresLeaveTheStepIncompleteAndUnsaved) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::function<void(RangeHarness&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&](RangeHarness& t) { t.source.data_ranges = std::unexpected(boom); },
       "failed to get source data ranges: boom"},
      {[&](RangeHarness& t) { t.sink.data_ranges = std::unexpected(boom); }, "failed to get sink data ranges: boom"},
      {[&](RangeHarness& t) { t.sink.persist_ranges_err = boom; }, "failed to persist data ranges: boom"},
  };
  for (const Case& c : cases) {
    // A new harness per case keeps one case's failing fake and its persist count out of the next;
    // only the step's settings are copied from the fixture.
    RangeHarness t;
    t.step = step;
    c.setup(t);
    base::Error err = t.RunStep();
    EXPECT_EQ(err.Message(), c.want);
    // Wrapping must add text without losing the cause, so both the message and the chain are
    // checked.
    EXPECT_TRUE(base::Is(err, boom));
    EXPECT_FALSE(t.step.complete.Load());
    EXPECT_EQ(t.persisted, 0);
  }
}

TEST_F(DataRangeStepTest, Stats) {
  EXPECT_EQ(step.Stats(),
            (value::PlanStats{"Deciding which key value data to transfer from bucket 'src' to 'dst'", 1, 0, 0, 0}));
  // The step counts as one operation, so completing it takes completed_operations from 0 to 1.
  step.complete = true;
  EXPECT_EQ(step.Stats().completed_operations, 1);
}

TEST(DataRangeRecordTest, StoredForm) {
  for (const char* golden :
       {R"({"source_bucket":"","sink_bucket":"","uuid":"","complete":false})",
        R"({"source_bucket":"a","sink_bucket":"b","uuid":"u","disregard_seqno":true,"vbucket_filter":{"enabled":true,"list":[3,7]},"complete":true})"}) {
    // Decoding and encoding again must give the same bytes, key order included. The first form
    // leaves out both optional keys, the second has them.
    dataRange r;
    ASSERT_TRUE(base::Unmarshal(golden, r)) << golden;
    EXPECT_EQ(base::Marshal(r).value(), golden);
  }

  dataRange r;
  r.vbucket_filter = value::VBucketFilter{};  // an empty set is not written
  EXPECT_EQ(base::Marshal(r).value(), R"({"source_bucket":"","sink_bucket":"","uuid":"","complete":false})");
}

}  // namespace
}  // namespace backup::plan::services::data
