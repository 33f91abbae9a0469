#include "backup/internal/plan/services/data/manifest_step.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/data/step_fakes.h"
#include "backup/internal/plan/services/data/test_fakes.h"

namespace backup::plan::services::data {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CallLog;
using testing::FakeSink;
using testing::FakeSource;
using testing::LogCapture;
using testing::MakeManifest;
using testing::Map;
using testing::Texts;
using value::collections::CollectionString;

std::shared_ptr<value::CollectionMapping> Self(const CollectionString& cs) { return Map(cs, cs); }

class ManifestStep : public ::testing::Test {
 protected:
  ManifestStep() : source(log), sink(log) {
    record.source_bucket = "b";
    record.sink_bucket = "t";
    record.source_uuid = "su";
    record.sink_uuid = "tu";
    record.transfer_type = value::TransferTypeRestore.value;
  }

  base::Error Execute(bool check = true) {
    return record.Execute(source, sink, check, [this] {
      ++persisted;
      return persist_error;
    });
  }

  LogCapture logs;
  CallLog log;
  FakeSource source;
  FakeSink sink;
  manifest record;
  int persisted = 0;
  base::Error persist_error;
};

TEST_F(ManifestStep, SameSourceUidChangesNothingAndRunsOnce) {
  record.source_manifest = MakeManifest(5, {{8, "s", {{8, "c"}}}});
  record.sink_manifest = MakeManifest(3);
  record.collection_mappings = {Self({"b", "s", ""}), Self({"b", "s", "c"})};
  const ManifestPtr planned = record.source_manifest;
  source.manifest = MakeManifest(5);  // other content, same uid
  sink.manifest = MakeManifest(3);

  ASSERT_FALSE(Execute());
  EXPECT_EQ(record.source_manifest, planned);
  EXPECT_THAT(Texts(record.collection_mappings), ElementsAre("b.s->b.s", "b.s.c->b.s.c"));
  EXPECT_THAT(logs.Matching("updated"), IsEmpty());
  EXPECT_THAT(log.Calls(), ElementsAre("source.GetCollectionManifest(b, su)", "sink.GetCollectionManifest(t, tu)",
                                       "sink.PersistCollectionManifest(t, tu, uid=5)"));
  EXPECT_TRUE(record.complete.Load());
  EXPECT_EQ(persisted, 1);
  EXPECT_EQ(record.Stats(), (value::PlanStats{"Transferring manifest data from bucket 'b' to 't'", 1, 1, 0, 0}));

  log.Clear();
  ASSERT_FALSE(Execute());
  EXPECT_THAT(log.Calls(), IsEmpty());
  EXPECT_EQ(persisted, 1);
}

TEST_F(ManifestStep, DroppedCollectionLosesItsMappingAndBecomesATombstone) {
  record.source_manifest = MakeManifest(5, {{8, "s", {{8, "c1"}, {9, "c2"}, {10, "c3"}}}});
  record.sink_manifest = MakeManifest(3);
  record.collection_mappings = {Self({"b", "s", ""}), Self({"b", "s", "c1"}), Self({"b", "s", "c2"}),
                                Self({"b", "s", "c3"})};
  const ManifestPtr newer = MakeManifest(6, {{8, "s", {{8, "c1"}, {10, "c3"}}}});
  source.manifest = newer;

  ASSERT_FALSE(Execute());
  EXPECT_THAT(Texts(record.collection_mappings), ElementsAre("b.s->b.s", "b.s.c1->b.s.c1", "b.s.c3->b.s.c3"));
  EXPECT_THAT(logs.Matching("WARN"),
              ElementsAre("WARN: (Plan) (Data) Source collection manifest has been updated since the creation of the "
                          "transferable, modifying which scopes/collections will be transferred",
                          "WARN: (Plan) (Data) Collection 'b.s.c2' has been deleted, will not attempt to stream its "
                          "data"));
  ASSERT_EQ(record.source_manifest->id, 6u);
  EXPECT_TRUE(record.source_manifest->collection_tombstones.contains(9));
  // The source's own record is left as it was.
  EXPECT_TRUE(newer->collection_tombstones.empty());
  EXPECT_EQ(log.Calls().back(), "sink.PersistCollectionManifest(t, tu, uid=6)");
}

TEST_F(ManifestStep, NewScopesAndCollectionsFollowTheIncludeAndExcludeLists) {
  const struct {
    const char* name;
    ManifestPtr planned, newer;
    std::vector<std::string> include, exclude;  // "scope" or "scope.collection" of bucket b
    std::vector<std::string> want_mappings;     // sorted
    std::vector<std::string> want_lines;        // sorted
  } cases[] = {
      {"excluded new collection", MakeManifest(5, {{8, "s", {{8, "c1"}}}}),
       MakeManifest(6, {{8, "s", {{8, "c1"}, {9, "c2"}}}}), {}, {"s.c2"}, {"b.s->b.s", "b.s.c1->b.s.c1"}, {}},
      {"new scope not included, its collection is", MakeManifest(5, {{8, "s", {{8, "c1"}}}}),
       MakeManifest(6, {{8, "s", {{8, "c1"}}}, {9, "n", {{11, "x"}}}}), {"s", "n.x"}, {},
       {"b.s->b.s", "b.s.c1->b.s.c1"}, {}},
      {"renamed scope is new", MakeManifest(5, {{8, "s", {{8, "c1"}}}}), MakeManifest(6, {{8, "r", {{8, "c1"}}}}),
       {}, {}, {"b.r->b.r"},
       {"WARN: (Plan) (Data) Collection 'b.s.c1' has been deleted, will not attempt to stream its data",
        "WARN: (Plan) (Data) Scope 'b.r' has been created, will attempt to stream its data",
        "WARN: (Plan) (Data) Scope 'b.s' has been deleted, will not attempt to stream its data"}},
      {"new scope with its collections", MakeManifest(5, {{8, "s", {{8, "c1"}}}}),
       MakeManifest(6, {{8, "s", {{8, "c1"}}}, {9, "n", {{11, "x"}}}}), {}, {},
       {"b.n->b.n", "b.n.x->b.n.x", "b.s->b.s", "b.s.c1->b.s.c1"},
       {"WARN: (Plan) (Data) Collection 'b.n.x' has been created, will attempt to stream its data",
        "WARN: (Plan) (Data) Scope 'b.n' has been created, will attempt to stream its data"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture lines;
    manifest m;
    m.source_bucket = "b";
    m.transfer_type = value::TransferTypeRestore.value;
    m.source_manifest = tc.planned;
    m.collection_mappings = {Self({"b", "s", ""}), Self({"b", "s", "c1"})};
    for (const auto& e : tc.include) m.include_data.push_back(*value::collections::ParseCollectionString("b." + e));
    for (const auto& e : tc.exclude) m.exclude_data.push_back(*value::collections::ParseCollectionString("b." + e));
    FakeSource src(log);
    src.manifest = tc.newer;

    ASSERT_EQ(updateSourceCollections(m, src), base::Result<bool>(true));
    std::vector<std::string> got = Texts(m.collection_mappings);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.want_mappings);
    std::vector<std::string> edits;
    for (const std::string& l : lines.Matching("stream its data")) edits.push_back(l);
    std::sort(edits.begin(), edits.end());
    EXPECT_EQ(edits, tc.want_lines);
  }
}

TEST_F(ManifestStep, NewerTargetManifestIsTakenWithoutTouchingTheMappings) {
  record.source_manifest = MakeManifest(5);
  record.sink_manifest = MakeManifest(3);
  record.collection_mappings = {Self({"b", "_default", "_default"})};
  sink.manifest = MakeManifest(2);
  ASSERT_FALSE(updateSinkCollections(record, sink));
  EXPECT_EQ(record.sink_manifest->id, 3u);
  EXPECT_THAT(logs.Matching("Sink collection manifest"), IsEmpty());

  sink.manifest = MakeManifest(4, {{8, "x", {}}});
  ASSERT_FALSE(updateSinkCollections(record, sink));
  EXPECT_EQ(record.sink_manifest, *sink.manifest);
  EXPECT_THAT(logs.Matching("WARN"), ElementsAre("WARN: (Plan) (Data) Sink collection manifest has been updated "
                                                 "since the creation of the transferable, modifying which "
                                                 "scopes/collections will be transferred"));
  EXPECT_THAT(Texts(record.collection_mappings), ElementsAre("b._default._default->b._default._default"));
}

TEST_F(ManifestStep, EndsThatDoNotKnowCollections) {
  record.source_manifest = MakeManifest(5);
  record.sink_manifest = MakeManifest(3);

  source.manifest = std::unexpected(base::Wrap("old cluster", value::ErrUnsupported));
  ASSERT_FALSE(Execute());
  EXPECT_THAT(logs.Matching("collection unaware"),
              ElementsAre("(Plan) (Data) Source is collection unaware will not attempt to update collection mappings"));
  // Nothing of the source's to hand on.
  EXPECT_THAT(log.Calls(), ElementsAre("source.GetCollectionManifest(b, su)", "sink.GetCollectionManifest(t, tu)"));

  record.complete = false;
  source.manifest = MakeManifest(5);
  sink.manifest = std::unexpected(value::ErrUnsupported);
  log.Clear();
  ASSERT_FALSE(Execute());
  EXPECT_THAT(logs.Matching("Sink is collection unaware"),
              ElementsAre("(Plan) (Data) Sink is collection unaware will not attempt to update collection mappings"));
  EXPECT_EQ(log.Calls().back(), "sink.PersistCollectionManifest(t, tu, uid=5)");
}

TEST_F(ManifestStep, FailuresStopBeforeCompleteAndPersist) {
  const base::Error boom = base::Error::New("boom");
  const struct {
    const char* name;
    base::Result<ManifestPtr> source_answer, sink_answer;
    base::Error persist_manifest, persist;
    const char* want;
    bool want_complete;
  } cases[] = {
      {"source", std::unexpected(boom), MakeManifest(3), {}, {},
       "failed to update source scope/collection mappings: failed to get source collection manifest: boom", false},
      {"sink", MakeManifest(5), std::unexpected(boom), {}, {},
       "failed to update sink scope/collection mappings: failed to get sink collection manifest: boom", false},
      {"persisting the manifest", MakeManifest(5), MakeManifest(3), boom, {}, "could not persist manifests: boom",
       false},
      {"saving the plan", MakeManifest(5), MakeManifest(3), {}, boom, "boom", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    record.complete = false;
    record.source_manifest = MakeManifest(5);
    record.sink_manifest = MakeManifest(3);
    source.manifest = tc.source_answer;
    sink.manifest = tc.sink_answer;
    sink.persist_manifest_err = tc.persist_manifest;
    persist_error = tc.persist;
    persisted = 0;

    base::Error err = Execute();
    EXPECT_EQ(err.Message(), tc.want);
    EXPECT_TRUE(base::Is(err, boom));
    EXPECT_EQ(record.complete.Load(), tc.want_complete);
    EXPECT_EQ(persisted, tc.want_complete ? 1 : 0);
  }
}

TEST(MissingSystemCollections, OnlySystemStringsAreLookedUpInTheTarget) {
  const ManifestPtr target = MakeManifest(3, {{8, "s", {{8, "c"}, {9, "_users"}}}, {9, "_system", {{10, "_query"}}}});
  const ManifestPtr bare = MakeManifest(3, {{8, "s", {{8, "c"}}}});
  const struct {
    CollectionString cs;
    bool fails_on_bare, fails_on_target;
  } cases[] = {
      {{"t", "_default", ""}, false, false},        {{"t", "_default", "_default"}, false, false},
      {{"t", "s", ""}, false, false},               {{"t", "s", "c"}, false, false},
      {{"t", "_system", ""}, true, false},          {{"t", "s", "_users"}, true, false},
      {{"t", "_system", "_query"}, true, false},    {{"t", "_system", "plain"}, false, false},
      {{"t", "_system", "_missing"}, true, true},
  };
  const value::Manifest unused;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cs.String());
    base::Error on_bare = checkForMissingSystemCollections(tc.cs, unused, *bare);
    EXPECT_EQ(bool(on_bare), tc.fails_on_bare);
    EXPECT_EQ(bool(checkForMissingSystemCollections(tc.cs, unused, *target)), tc.fails_on_target);
    if (on_bare) {
      ASSERT_NE(base::As<MissingSystemCollectionError>(on_bare), nullptr);
      EXPECT_EQ(base::As<MissingSystemCollectionError>(on_bare)->cs, tc.cs);
    }
  }
}

TEST_F(ManifestStep, FirstMissingSystemCollectionInListOrderFailsTheDataStep) {
  auto node = std::make_shared<manifest>(record);
  node->source_manifest = MakeManifest(5);
  node->sink_manifest = MakeManifest(3, {{8, "s", {{8, "c"}}}});
  node->collection_mappings = {Map({"b", "s", "c"}, {"t", "s", "c"}), Map({"b", "s", "x"}, {"t", "s", "_users"}),
                               Map({"b", "_system", ""}, {"t", "_system", ""})};
  source.manifest = MakeManifest(5);
  sink.manifest = MakeManifest(3);

  Data data;
  data.manifest = node;
  base::Error err = data.Execute(source, sink, [this] {
    ++persisted;
    return base::Error{};
  });
  EXPECT_EQ(err.Message(),
            "failed to transfer manifest data: failed when comparing system scopes and collections: mapping not found "
            "from source to sink 't.s._users' does not exist on the target cluster; you must exclude it "
            "(--include-data/--exclude-data)");
  for (const std::string& call : log.Calls()) EXPECT_THAT(call, ::testing::Not(::testing::HasSubstr("Persist")));
  EXPECT_FALSE(node->complete.Load());
  EXPECT_EQ(persisted, 0);

  // A backup makes no such check.
  data.is_backup = true;
  EXPECT_FALSE(data.Execute(source, sink, [] { return base::Error{}; }));
  EXPECT_TRUE(node->complete.Load());
}

}  // namespace
}  // namespace backup::plan::services::data
