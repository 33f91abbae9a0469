// The search steps: what each hands from source to sink (aliases only when the source has a
// list), their texts and failures, their progress and stored forms, and a run over the
// do-nothing bases.
#include "backup/internal/plan/services/search/search.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/step_testing.h"

namespace backup::plan::services::search {
namespace {

using testing::CallLog;

// Gives v as JSON text, so that a logged call shows the content of its collections and the wanted
// call strings can be built the same way.
std::string J(const auto& v) { return base::Marshal(v).value(); }

// Entries differ by name alone, which is all that Names prints; definitions get the same type as
// aliases here.
value::FullTextIndex Index(std::string name) {
  value::FullTextIndex i;
  i.name = std::move(name);
  i.type = "fulltext-alias";
  return i;
}

// Each read is logged before err is looked at, so a failing read still counts as a call. One err
// serves both reads, and a test may change it or the lists between runs.
class FakeSource : public Source {
 public:
  explicit FakeSource(CallLog& log) : log_(log) {}
  base::Error err;
  // Holds a list by default, so the alias write is reached unless a test puts nullopt here. The
  // sink failure cases depend on that.
  std::optional<FullTextIndexes> aliases = FullTextIndexes{Index("a1")};
  FullTextIndexes indexes{Index("i1"), Index("i2")};

  base::Result<std::optional<FullTextIndexes>> GetFullTextAliases(const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetFullTextAliases({})", J(c)));
    if (err) return std::unexpected(err);
    return aliases;
  }
  base::Result<FullTextIndexes> GetFullTextIndexes(std::string_view b, std::string_view u,
                                                   const value::CollectionsMetaData& c) override {
    log_.Add(fmt::format("source.GetFullTextIndexes({}, {}, {})", b, u, J(c)));
    if (err) return std::unexpected(err);
    return indexes;
  }

 private:
  CallLog& log_;
};

// Records the names of what it is given.
std::string Names(const FullTextIndexes& l) {
  // Entries i1 and i2 give "[i1 i2]". An empty list gives "[]", so a write of nothing still reads
  // differently from no write.
  std::vector<std::string> names;
  for (const auto& i : l) names.push_back(i.name);
  return fmt::format("[{}]", fmt::join(names, " "));
}

// Logs each write and then answers err, which is success until a test sets it. Only the names of
// the list are logged, while the collections appear in full.
class FakeSink : public Sink {
 public:
  explicit FakeSink(CallLog& log) : log_(log) {}
  base::Error err;

  base::Error SetFullTextAliases(const value::CollectionsMetaData& c, const FullTextIndexes& l) override {
    log_.Add(fmt::format("sink.SetFullTextAliases({}, {})", J(c), Names(l)));
    return err;
  }
  base::Error SetFullTextIndexes(std::string_view b, std::string_view u, const value::CollectionsMetaData& c,
                                 const FullTextIndexes& l) override {
    log_.Add(fmt::format("sink.SetFullTextIndexes({}, {}, {}, {})", b, u, J(c), Names(l)));
    return err;
  }

 private:
  CallLog& log_;
};

const value::CollectionsMetaData kCollections{"s1.c1", "", ""};
constexpr const char* kAliasesStart = "(Plan) (Search) Transferring full text index aliases";
constexpr const char* kAliasesDone = "(Plan) (Search) Successfully transferred full text index aliases";

class SearchStepsTest : public ::testing::Test {
 protected:
  // Bucket names and UUIDs differ between the two sides, so a step that mixed up source and sink
  // would produce other call texts.
  SearchStepsTest() {
    aliases.collections = kCollections;
    indexes.source_bucket = "travel";
    indexes.sink_bucket = "trips";
    indexes.source_uuid = "u1";
    indexes.sink_uuid = "u2";
    indexes.collections = kCollections;
  }
  // Both fakes refer to this one log, which therefore shows the order of calls across source and
  // sink. It is declared before them so that it is built first and destroyed last.
  CallLog calls;
  FakeSource source{calls};
  FakeSink sink{calls};
  FTSAliases aliases;
  FTSIndexes indexes;
};

TEST_F(SearchStepsTest, IndexesAreHandedToTheSinkOnce) {
  const std::string c = J(kCollections);
  // The read must carry the source's pair (travel, u1) and the write the sink's (trips, u2), with
  // the same collections in both.
  testing::ExpectRunsOnce(indexes, source, sink, calls,
                          {"source.GetFullTextIndexes(travel, u1, " + c + ")",
                           "sink.SetFullTextIndexes(trips, u2, " + c + ", [i1 i2])"},
                          "(Plan) (Search) Transferring full text index definitions from bucket 'travel' to 'trips'",
                          "(Plan) (Search) Successfully transferred full text index definitions from bucket 'travel' "
                          "to 'trips'");
}

// A list of one and an empty list each give two calls, the second write carrying "[]". With
// nullopt only the read is made, yet the step must log its completion, become complete and persist
// once like the others.
TEST_F(SearchStepsTest, AliasesReachTheSinkOnlyWhenTheSourceGaveAList) {
  const std::string c = J(kCollections);
  struct Case {
    std::optional<FullTextIndexes> given;
    std::vector<std::string> calls;
  };
  for (const Case& k : std::vector<Case>{
           {FullTextIndexes{Index("a1")},
            {"source.GetFullTextAliases(" + c + ")", "sink.SetFullTextAliases(" + c + ", [a1])"}},
           {FullTextIndexes{}, {"source.GetFullTextAliases(" + c + ")", "sink.SetFullTextAliases(" + c + ", [])"}},
           {std::nullopt, {"source.GetFullTextAliases(" + c + ")"}},
       }) {
    SCOPED_TRACE(k.calls.size());
    // Each case needs a new record, since a completed one returns at once and would make no calls.
    FTSAliases step;
    step.collections = kCollections;
    source.aliases = k.given;
    testing::ExpectRunsOnce(step, source, sink, calls, k.calls, kAliasesStart, kAliasesDone);
  }
}

TEST_F(SearchStepsTest, Failures) {
  testing::LogCapture log;
  const base::Error boom = base::Error::New("boom");
  source.err = boom;
  // The same two records can be run again below because a failed run leaves complete unset.
  testing::ExpectFails(aliases, source, sink, boom, "failed to get full text index aliases: boom");
  testing::ExpectFails(indexes, source, sink, boom, "failed to get full text index definitions: boom");
  // The read has to succeed again, or the run would stop there and never reach the sink's error.
  source.err = {};
  sink.err = boom;
  testing::ExpectFails(aliases, source, sink, boom, "failed to set full text index aliases: boom");
  testing::ExpectFails(indexes, source, sink, boom, "failed to set full text index definitions: boom");
  sink.err = {};
  // This comes last because it leaves aliases complete, after which a further run would return
  // success without calling anything.
  testing::ExpectPersistFailureReturned(aliases, source, sink);
}

TEST_F(SearchStepsTest, Stats) {
  // The second number follows the flag: 0 for the untouched alias step, 1 for the index step once
  // complete is set.
  EXPECT_EQ(aliases.Stats(), (value::PlanStats{"Transferring full text index aliases", 1, 0, 0, 0}));
  indexes.complete = true;
  EXPECT_EQ(indexes.Stats(), (value::PlanStats{"Transferring full text indexes from bucket 'travel' to 'trips'", 1, 1, 0, 0}));
}

// The do-nothing source gives no alias list, so the sink hears of none.
class CountingSink : public UnimplementedSearchSink {
 public:
  // Counts only alias writes; the index write stays with the base, which accepts it.
  int alias_calls = 0;
  base::Error SetFullTextAliases(const value::CollectionsMetaData&, const FullTextIndexes&) override {
    ++alias_calls;
    return {};
  }
};

TEST(SearchDefaultsTest, EveryStepCompletesOverTheDoNothingBases) {
  UnimplementedSearchSource source;
  CountingSink sink;
  testing::LogCapture log;
  testing::StepRunner runner;
  FTSAliases aliases;
  FTSIndexes indexes;
  // Run returns the step's error, and an empty one tests as false, so this expects success.
  EXPECT_FALSE(runner.Run(aliases, source, sink));
  EXPECT_FALSE(runner.Run(indexes, source, sink));
  EXPECT_TRUE(aliases.complete.Load() && indexes.complete.Load());
  EXPECT_EQ(sink.alias_calls, 0);
  // The runner is shared, so its count is one persist from each of the two steps.
  EXPECT_EQ(runner.persisted, 2);
  // Each step logs a start and a completion line, 2 x 2 = 4, even though the alias step wrote
  // nothing.
  EXPECT_EQ(log.Lines().size(), 4u);
}

TEST(SearchRecordsTest, StoredForms) {
  // The first text is a record with nothing set, where collections and complete still appear; the
  // second has both filled in.
  testing::ExpectStoredForms<FTSAliases>(
      {R"({"collections":{},"complete":false})", R"({"collections":{"exclude_data":"s1"},"complete":true})"});
  // Empty bucket names and UUIDs are left out of the first text. The second fixes their place
  // ahead of collections and complete.
  testing::ExpectStoredForms<FTSIndexes>(
      {R"({"collections":{},"complete":false})",
       R"({"source_bucket":"a","sink_bucket":"b","source_uuid":"u1","sink_uuid":"u2","collections":{"include_data":"s"},"complete":true})"});
}

}  // namespace
}  // namespace backup::plan::services::search
