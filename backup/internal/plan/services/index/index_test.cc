// The index step: which parts NewIndex makes, the order, texts and failures of its two parts,
// its summed progress (also read while it runs) and its stored form.
#include "backup/internal/plan/services/index/index.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/step_testing.h"

namespace backup::plan::services::index {
namespace {

using ::testing::ElementsAre;
using testing::CallLog;

// The JSON form of a value, so that call logs and expectations can compare whole records as text.
std::string J(const auto& v) { return base::Marshal(v).value(); }

// Answers from its public fields, which a test changes between runs. Each call is logged before
// its error is looked at, so a failing read still shows up in the log.
class FakeSource : public Source {
 public:
  explicit FakeSource(CallLog& log) : log_(log) {}
  base::Error gsi_err, views_err;
  // Not empty by default, so the sink's log proves that the definitions really passed through the
  // step.
  std::optional<value::GSIIndexes> indexes = value::GSIIndexes{1, "", "", base::RawMessage{"[]"}};
  std::vector<value::DDoc> ddocs{{"_design/d", "1-a", base::RawMessage{"{}"}}};

  base::Result<std::optional<value::GSIIndexes>> GetGSI(std::string_view b, std::string_view u,
                                                        const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetGSI({}, {}, {})", b, u, J(c)));
    if (gsi_err) return std::unexpected(gsi_err);
    return indexes;
  }
  base::Result<std::vector<value::DDoc>> GetViews(std::string_view b, std::string_view u) override {
    log_.Add(fmt::format("source.GetViews({}, {})", b, u));
    if (views_err) return std::unexpected(views_err);
    return ddocs;
  }

 private:
  CallLog& log_;
};

// Logs the full arguments, payload included, and then returns the error set for that operation; an
// empty error means success. With the source writing to the same log, the order of reads and
// writes can be checked too.
class FakeSink : public Sink {
 public:
  explicit FakeSink(CallLog& log) : log_(log) {}
  base::Error gsi_err, views_err;

  base::Error SetGSI(std::string_view b, std::string_view u, const value::CollectionsMetaData& c,
                     const std::optional<value::GSIIndexes>& i) override {
    log_.Add(fmt::format("sink.SetGSI({}, {}, {}, {})", b, u, J(c), J(i)));
    return gsi_err;
  }
  base::Error SetViews(std::string_view b, std::string_view u, const std::vector<value::DDoc>& v) override {
    log_.Add(fmt::format("sink.SetViews({}, {}, {})", b, u, J(v)));
    return views_err;
  }

 private:
  CallLog& log_;
};

// Include s1 but not s1.c2. The third filter is empty and is therefore missing from the JSON
// expected below.
const value::CollectionsMetaData kCollections{"s1", "s1.c2", ""};

// Names and UUIDs differ between the two ends, so a step that passed the sink's name to the
// source, or the reverse, would show in the call log.
value::BucketMapping Mapping() {
  value::BucketMapping m;
  m.source_bucket = "travel";
  m.sink_bucket = "trips";
  m.source_uuid = "u1";
  m.sink_uuid = "u2";
  return m;
}

// The flag is what tells a user's remapping from a plain mapping: with false, NewIndex keeps the
// views whatever the two ends are.
std::shared_ptr<value::CollectionMapping> Map(value::collections::CollectionString from,
                                              value::collections::CollectionString to, bool remapping) {
  return std::make_shared<value::CollectionMapping>(value::CollectionMapping{std::move(from), std::move(to), remapping});
}

// Each case varies the mappings, the two disable switches or the exclude list, and states which
// parts must come out. The last two values of a case are the expected presence of views and gsi,
// in that order.
TEST(NewIndexTest, WhichPartsExist) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<value::CollectionMapping>> mappings;
    bool disable_views = false, disable_gsi = false;
    std::string exclude;  // a bucket-level exclude entry
    bool views, gsi;
  };
  // The first case changes the bucket from travel to trips without being a user remapping, and
  // keeps its views. The same move with the flag set loses them, and so does a move within the
  // bucket, from _default._default to _default.c. Moving s.c has no effect on views.
  const std::vector<Case> cases{
      {"plain", {Map({"travel", "_default", "_default"}, {"trips", "_default", "_default"}, false)}, false, false, "",
       true, true},
      {"default moved to another scope",
       {Map({"travel", "_default", ""}, {"trips", "_default", ""}, false),
        Map({"travel", "_default", "_default"}, {"trips", "s", "_default"}, true)},
       false, false, "", false, true},
      {"default moved to another collection",
       {Map({"travel", "_default", "_default"}, {"travel", "_default", "c"}, true)}, false, false, "", false, true},
      {"default moved to another bucket",
       {Map({"travel", "_default", "_default"}, {"trips", "_default", "_default"}, true)}, false, false, "", false,
       true},
      {"default mapped onto itself", {Map({"travel", "_default", "_default"}, {"travel", "_default", "_default"}, true)},
       false, false, "", true, true},
      {"another collection moved", {Map({"travel", "s", "c"}, {"trips", "t", "c"}, true)}, false, false, "", true,
       true},
      {"views disabled", {}, true, false, "", false, true},
      {"indexes disabled", {}, false, true, "", true, false},
      {"bucket excluded", {}, false, false, "travel", false, true},
      {"another bucket excluded", {}, false, false, "hotels", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    value::BucketMapping m = Mapping();
    m.collection_mappings.assign(c.mappings.begin(), c.mappings.end());
    value::BackupConfig config;
    config.disable_views = c.disable_views;
    config.disable_gsi_indexes = c.disable_gsi;
    // An empty name stands for "no entry" in the table, so nothing is added to the list for it.
    if (!c.exclude.empty()) config.exclude_data.push_back({c.exclude, "", ""});
    const Index idx = NewIndex(config, value::TransferTypeRestore, m, kCollections);
    ASSERT_EQ(idx.views != nullptr, c.views);
    ASSERT_EQ(idx.gsi != nullptr, c.gsi);
    // An absent part is still stored, as null.
    const std::string stored = J(idx);
    // Views come last in the stored form, so their null is searched for anywhere in the text.
    EXPECT_EQ(stored.find(R"("views":null)") != std::string::npos, !c.views) << stored;
    // gsi comes first, and rfind from position 0 can match only at the start, which makes this a
    // prefix check.
    EXPECT_EQ(stored.rfind(R"({"gsi":null,)", 0) == 0, !c.gsi) << stored;
    if (idx.views) {
      EXPECT_EQ(J(*idx.views),
                R"({"source_bucket":"travel","sink_bucket":"trips","source_uuid":"u1","sink_uuid":"u2","complete":false})");
    }
    if (idx.gsi) {
      EXPECT_EQ(
          J(*idx.gsi),
          R"({"source_bucket":"travel","sink_bucket":"trips","source_uuid":"u1","sink_uuid":"u2","collections":{"include_data":"s1","exclude_data":"s1.c2"},"complete":false})");
    }
  }
}

// Both parts exist here, since a default config disables neither and the mapping has no collection
// mappings. The log must stay declared before the two fakes: members are built in declaration
// order and both fakes keep a reference to it.
class IndexTest : public ::testing::Test {
 protected:
  IndexTest() {
    value::BackupConfig config;
    idx = NewIndex(config, value::TransferTypeRestore, Mapping(), kCollections);
  }
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  Index idx;
};

// Runs the parts one by one, without the Index around them, and checks the calls together with the
// start and completion texts.
TEST_F(IndexTest, EachPartHandsWhatItReadToTheSinkOnce) {
  const std::string c = J(kCollections);
  testing::ExpectRunsOnce(*idx.gsi, source, sink, calls,
                          {"source.GetGSI(travel, u1, " + c + ")",
                           "sink.SetGSI(trips, u2, " + c + R"(, {"version":1,"result":[]}))"},
                          "(Plan) (Index) Transferring GSI index definitions from bucket 'travel' to 'trips'",
                          "(Plan) (Index) Successfully transferred GSI index definitions from bucket 'travel' to 'trips'");
  // With nothing to transfer the sink is still called, with an empty list that is logged as [].
  source.ddocs.clear();
  testing::ExpectRunsOnce(*idx.views, source, sink, calls,
                          {"source.GetViews(travel, u1)", "sink.SetViews(trips, u2, [])"},
                          "(Plan) (Index) Transferring views definitions from bucket 'travel' to 'trips'",
                          "(Plan) (Index) Successfully transferred views definitions from bucket 'travel' to 'trips'");
}

// Three runs over the same Index: the views fail, then only the views are repeated, then nothing
// is left to do.
TEST_F(IndexTest, RunsIndexesThenViewsAndResumesAfterAFailure) {
  testing::LogCapture log;
  testing::StepRunner runner;
  const base::Error boom = base::Error::New("boom");

  sink.views_err = boom;
  base::Error err = runner.Run(idx, source, sink);
  EXPECT_EQ(err.Message(), "failed to transfer views: failed to set view definitions: boom");
  // The cause must still be recognisable through both layers of added text.
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_TRUE(idx.gsi->complete.Load());
  EXPECT_FALSE(idx.views->complete.Load());
  // One persist, from the GSI part; the failed views part returned before its own.
  EXPECT_EQ(runner.persisted, 1);

  calls.Clear();
  sink.views_err = {};
  ASSERT_FALSE(runner.Run(idx, source, sink));
  // No GSI calls: that part's complete flag is still set from the first run.
  EXPECT_THAT(calls.Calls(), ElementsAre("source.GetViews(travel, u1)", ::testing::StartsWith("sink.SetViews(")));
  // The runner's count goes on across runs: one from the GSI part, one now from the views.
  EXPECT_EQ(runner.persisted, 2);

  calls.Clear();
  ASSERT_FALSE(runner.Run(idx, source, sink));
  EXPECT_TRUE(calls.Calls().empty());
}

// Walks the failure points in the order a part meets them: read, write, persist. Each earlier
// error has to be cleared before the next one can be reached.
TEST_F(IndexTest, Failures) {
  testing::LogCapture log;
  const base::Error boom = base::Error::New("boom");
  source.gsi_err = boom;
  // Run directly, a part reports only its own text; the prefix "failed to transfer GSI indexes"
  // appears when the Index runs it, as checked next.
  testing::ExpectFails(*idx.gsi, source, sink, boom, "failed to get GSI index defintions: boom");
  testing::StepRunner runner;
  // Drops the read logged by the direct run above, so that the list below holds the calls of the
  // Index run alone.
  calls.Clear();
  EXPECT_EQ(runner.Run(idx, source, sink).Message(),
            "failed to transfer GSI indexes: failed to get GSI index defintions: boom");
  EXPECT_THAT(calls.Calls(), ElementsAre("source.GetGSI(travel, u1, " + J(kCollections) + ")"));  // views not started
  source.gsi_err = {};
  sink.gsi_err = boom;
  testing::ExpectFails(*idx.gsi, source, sink, boom, "failed to set GSI index definitions: boom");
  source.views_err = boom;
  testing::ExpectFails(*idx.views, source, sink, boom, "failed to get view definitions: boom");
  // The write must succeed for the part to get as far as persisting. None of the failures above
  // set complete, so the part still runs.
  sink.gsi_err = {};
  testing::ExpectPersistFailureReturned(*idx.gsi, source, sink);
}

// The first number counts operations and the second those completed: 2 and 0 at the start, 2 and 1
// after the indexes, 2 and 2 at the end. An Index without parts gives the default statistics.
TEST_F(IndexTest, StatsSumIndexesThenViews) {
  EXPECT_EQ(idx.Stats(),
            (value::PlanStats{"Transferring GSI index definitions from bucket 'travel' to 'trips'", 2, 0, 0, 0}));
  idx.gsi->complete = true;
  EXPECT_EQ(idx.Stats(),
            (value::PlanStats{"Transferring views definitions from bucket 'travel' to 'trips'", 2, 1, 0, 0}));
  idx.views->complete = true;
  EXPECT_EQ(idx.Stats(), (value::PlanStats{"", 2, 2, 0, 0}));
  EXPECT_EQ(Index{}.Stats(), value::PlanStats{});
}

// A second thread calls Stats in a loop for as long as Execute runs, as a progress display would.
// The results are thrown away; the point is the overlapping access to the complete flags.
TEST_F(IndexTest, StatsMayBeReadWhileItRuns) {
  testing::LogCapture log;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)idx.Stats();
  });
  testing::StepRunner runner;
  const base::Error err = runner.Run(idx, source, sink);
  done = true;
  // Joined before the first assertion, because ASSERT_FALSE returns from the test on failure and
  // destroying a thread that is still joinable ends the process.
  reader.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(idx.Stats().completed_operations, 2);
}

// A source and sink that do nothing still let the step finish: two parts persist once each, and
// each logs a start and a completion line, giving four lines.
TEST(IndexDefaultsTest, CompletesOverTheDoNothingBases) {
  UnimplementedIndexSource source;
  UnimplementedIndexSink sink;
  testing::LogCapture log;
  testing::StepRunner runner;
  Index idx = NewIndex(value::BackupConfig{}, value::TransferTypeRestore, Mapping(), {});
  EXPECT_FALSE(runner.Run(idx, source, sink));
  EXPECT_EQ(runner.persisted, 2);
  EXPECT_EQ(log.Lines().size(), 4u);
}

// Covers both parts absent, each part alone and both present. Where a part leaves out names or
// UUIDs, they must stay out after decoding and encoding again.
TEST(IndexRecordsTest, StoredForms) {
  testing::ExpectStoredForms<Index>({
      R"({"gsi":null,"views":null})",
      R"({"gsi":{"collections":{},"complete":false},"views":null})",
      R"({"gsi":null,"views":{"sink_bucket":"b","complete":true}})",
      R"({"gsi":{"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","collections":{"remap_data":"s:t"},"complete":true},"views":{"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","complete":false}})",
  });
}

}  // namespace
}  // namespace backup::plan::services::index
