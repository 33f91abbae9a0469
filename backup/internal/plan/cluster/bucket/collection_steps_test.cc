// The scope and collection steps: the operations that the collection mappings need and the
// Remapping marks they leave, the bulk update each attempt builds from a fresh read of the target,
// the retry on a target manifest that moved on (attempts from the environment), history settings
// that travel only between ends that both support history, tombstones that are honoured only under
// the same id and name, collection-unaware targets, and the stored forms.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/cluster/bucket/steps.h"
#include "backup/internal/plan/cluster/bucket/test_fakes.h"
#include "backup/internal/plan/services/data/data.h"
#include "base/json.h"

namespace backup::plan::cluster::bucket {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::CallLog;
using testing::ExpectRoundTrip;
using testing::FakeBucketSink;
using testing::FakeBucketSource;
using testing::LogCapture;
using value::collections::CollectionString;

// The variable the create step reads at run time. It is process-wide state, so the fixture clears
// it before and after its tests.
constexpr const char* kRetries = "OV_PLAN_AUTOCREATE_COLLECTIONS_OP_MAX_RETRIES";

using testing::MakeManifest;

// Source: s.c (TTL 100, history), s.d (plain), s.e (TTL 10), s._sys, and _system._query.
// Target: s.c (TTL 50, no history), s.d the same, s.e (TTL 20).
value::BucketMapping Mapping(std::vector<std::pair<CollectionString, CollectionString>> mappings) {
  value::BucketMapping m;
  m.source_bucket = "src";
  m.sink_bucket = "dst";
  // The nested lists give a manifest uid, then scopes as id, name and collections, and collections
  // as id, name, TTL and history. "d" leaves out the last two and so has TTL 0 and no history.
  m.source_manifest = MakeManifest(5, {{8, "s", {{9, "c", 100, true}, {10, "d"}, {14, "e", 10}, {11, "_sys"}}},
                                       {12, "_system", {{13, "_query"}}}});
  // Lacks s._sys and the _system scope. If the system mappings were not passed over, they would
  // therefore show up as operations in the cases below.
  m.sink_manifest = MakeManifest(20, {{8, "s", {{9, "c", 50, false}, {10, "d"}, {14, "e", 20}}}});
  for (auto& [from, to] : mappings)
    m.collection_mappings.push_back(std::make_shared<value::CollectionMapping>(value::CollectionMapping{from, to}));
  return m;
}

// Without a collection name the string stands at scope level, which takes a different path through
// the generator.
CollectionString Src(std::string scope, std::string collection = "") { return {"src", std::move(scope), std::move(collection)}; }
CollectionString Dst(std::string scope, std::string collection = "") { return {"dst", std::move(scope), std::move(collection)}; }

TEST(GenerateCreateOperationsTest, Cases) {
  // The last three fields are the expected result; remapping holds one mark per mapping, in the
  // order of the mappings.
  struct Case {
    std::string name;
    std::vector<std::pair<CollectionString, CollectionString>> mappings;
    bool disable_ttl = false, preserve = false;
    std::vector<createScope> scopes;
    std::vector<createCollection> collections;
    std::vector<bool> remapping;
  };
  // In the expected operations a history of false differs from nullopt. New collections copy the
  // source's value, so new.d gets {0, false}. For s.e only the TTL differs, 10 against 20, so
  // history stays unset: {10, nullopt}. For s.x there is no source collection to copy from, which
  // leaves {0, nullopt} and a warning. The cases with preserved settings or a kept TTL show that
  // both switches spare existing collections but not missing ones.
  const std::vector<Case> cases{
      {"the defaults, equal on both ends", {{Src("_default", "_default"), Dst("_default", "_default")}}, false, false,
       {}, {}, {false}},
      {"system strings are passed over",
       {{Src("s", "_sys"), Dst("s", "_sys")}, {Src("_system", "_query"), Dst("_system", "_query")},
        {Src("_system"), Dst("_system")}},
       false, false, {}, {}, {false, false, false}},
      {"two collections into one new scope",
       {{Src("s", "c"), Dst("new", "c")}, {Src("s", "d"), Dst("new", "d")}}, false, false,
       {{Dst("new")}}, {{Dst("new", "c"), 100, true}, {Dst("new", "d"), 0, false}}, {true, true}},
      {"a new scope for a scope mapping", {{Src("s"), Dst("fresh")}}, false, false, {{Dst("fresh")}}, {}, {true}},
      {"a scope mapping onto a missing default scope", {{Src("s"), Dst("_default")}}, false, false, {}, {}, {false}},
      {"an existing scope needs nothing", {{Src("s"), Dst("s")}}, false, false, {}, {}, {false}},
      {"TTL and history differ", {{Src("s", "c"), Dst("s", "c")}}, false, false, {}, {{Dst("s", "c"), 100, true}},
       {false}},
      {"preserved settings", {{Src("s", "c"), Dst("s", "c")}}, false, true, {}, {}, {false}},
      {"TTL kept, history still differs", {{Src("s", "c"), Dst("s", "c")}}, true, false, {},
       {{Dst("s", "c"), 0, true}}, {false}},
      {"only the TTL differs", {{Src("s", "e"), Dst("s", "e")}}, false, false, {}, {{Dst("s", "e"), 10, std::nullopt}},
       {false}},
      {"only the TTL differs and it is kept", {{Src("s", "e"), Dst("s", "e")}}, true, false, {}, {}, {false}},
      {"equal settings", {{Src("s", "d"), Dst("s", "d")}}, false, false, {}, {}, {false}},
      {"a missing target collection keeps the source TTL", {{Src("s", "c"), Dst("s", "c2")}}, true, false, {},
       {{Dst("s", "c2"), 100, true}}, {true}},
      {"a missing target collection is created although settings are preserved", {{Src("s", "d"), Dst("s", "d2")}},
       false, true, {}, {{Dst("s", "d2"), 0, false}}, {true}},
      {"missing at the source", {{Src("s", "x"), Dst("s", "x")}}, false, false, {}, {{Dst("s", "x"), 0, std::nullopt}},
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Built anew for each case, because generating the operations writes remapping marks into the
    // mapping.
    value::BucketMapping m = Mapping(c.mappings);
    createOperations ops = generateCreateOperations(m, c.disable_ttl, c.preserve);
    EXPECT_EQ(ops.scopes, c.scopes);
    EXPECT_EQ(ops.collections, c.collections);
    std::vector<bool> remapping;
    for (const auto& cm : m.collection_mappings) remapping.push_back(cm->remapping);
    EXPECT_EQ(remapping, c.remapping);
    // Tied to the case's name, so renaming that case means changing this line too. The other cases
    // must log no such warning.
    const bool warned = c.name == "missing at the source";
    EXPECT_EQ(log.Matching("doesn't exist in the source manifest").size(), warned ? 1u : 0u);
    if (warned) {
      EXPECT_EQ(log.Matching("Found mapping").at(0),
                "WARN: (Plan) (Autocreate Collections) (src) Found mapping for collection 'src.s.x' but it doesn't "
                "exist in the source manifest, defaulting to zero value TTL");
    }
  }
}

// The order matters: the step is built first and marks the mapping, then NewData takes the same
// mapping. s.c goes to the missing new.c and is marked; s.d already exists under its name and is
// not.
TEST(NewAutoCreateCollectionsTest, TheRemappingMarksReachTheDataStep) {
  value::BucketMapping m = Mapping({{Src("s", "c"), Dst("new", "c")}, {Src("s", "d"), Dst("s", "d")}});
  autoCreateCollections step = newAutoCreateCollections(m, true, false);
  EXPECT_EQ(step.source_bucket, "src");
  EXPECT_EQ(step.sink_bucket, "dst");
  EXPECT_TRUE(step.disable_ttl_modification);
  EXPECT_FALSE(step.preserve_collection_settings);
  EXPECT_EQ(step.create_scopes, std::vector<createScope>{{Dst("new")}});
  ASSERT_EQ(step.create_collections.size(), 1u);

  data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  data::Data d = data::NewData(m, options, {});
  ASSERT_TRUE(d.key_value);
  ASSERT_EQ(d.key_value->collection_mappings.size(), 2u);
  EXPECT_TRUE(d.key_value->collection_mappings[0]->remapping);
  EXPECT_FALSE(d.key_value->collection_mappings[1]->remapping);
}

// The ends, the persist count and the retry's pauses (recorded, never waited).
class CollectionStepsTest : public ::testing::Test {
 public:
  CollectionStepsTest() {
    // Keeps a value from the surrounding environment from changing the number of attempts.
    unsetenv(kRetries);
    sink.manifest = MakeManifest(20, {{8, "s", {{9, "c", 50, false}, {10, "d", 30, true}}}});
    create.source_bucket = "src";
    create.sink_bucket = "dst";
    // Replaces the retryer's waiting with a record of the requested durations. Returning false
    // lets it carry on, as the later attempts in the retry tests show.
    create.retry_sleep = [this](const base::Context&, base::Duration d) {
      pauses.push_back(d);
      return false;
    };
    del.bucket = "dst";
  }
  ~CollectionStepsTest() override { unsetenv(kRetries); }

  base::Error RunCreate() { return create.Execute(source, sink, persist); }
  base::Error RunDelete() { return del.Execute(sink, persist); }

  // Must be declared before source and sink: members are constructed in declaration order, and
  // both take a reference to this log to put their calls in one sequence.
  CallLog calls;
  FakeBucketSource source{calls};
  FakeBucketSink sink{calls};
  autoCreateCollections create;
  autoDeleteCollections del;
  std::vector<base::Duration> pauses;
  int persisted = 0;
  // Counts the calls and reports success, so the tests can tell a finished step from a failed one.
  PersistFunc persist = [this] {
    ++persisted;
    return base::Error{};
  };
};

TEST_F(CollectionStepsTest, OneUpdateFromTheTargetAndTheOperations) {
  LogCapture log;
  source.history = true;
  create.create_scopes = {{Dst("new")}, {Dst("s")}};  // "s" is there already: no failure
  // new.c depends on the scope operation above, s.c changes both TTL and history, and s.d repeats
  // what the target has.
  create.create_collections = {{Dst("new", "c"), 100, true}, {Dst("s", "c"), 100, true}, {Dst("s", "d"), 30, true}};
  ASSERT_FALSE(RunCreate());
  // The sink is asked about history before the source, and a single write ends the run. The last
  // argument is the manifest uid in hexadecimal: 14 is 20.
  EXPECT_THAT(calls.Calls(),
              ElementsAre("sink.GetCollectionManifest(dst, )", "sink.CheckBucketSupportsHistory(dst)",
                          "source.CheckBucketSupportsHistory(src)", "sink.SetCollectionManifest(dst, 14)"));
  ASSERT_EQ(sink.updates.size(), 1u);
  const value::BulkUpdateManifest& u = sink.updates[0];
  // The update names the uid of the manifest it was built from, which is how a change in between
  // can be noticed.
  EXPECT_EQ(u.valid_on, 20u);
  ASSERT_EQ(u.scopes.size(), 3u);
  EXPECT_EQ(u.scopes.at("new").collections.at("c").max_ttl, 100);
  EXPECT_EQ(u.scopes.at("new").collections.at("c").history, true);
  EXPECT_EQ(u.scopes.at("s").collections.at("c").max_ttl, 100);
  EXPECT_EQ(u.scopes.at("s").collections.at("c").history, true);
  EXPECT_EQ(u.scopes.at("s").collections.at("d").max_ttl, 30);  // unchanged, as the target has it
  EXPECT_TRUE(u.scopes.at("_default").collections.contains("_default"));
  // The fake applies an accepted update to its own manifest, so the result can be read back from
  // it.
  EXPECT_TRUE(sink.manifest->GetScopeByName("new"));
  EXPECT_TRUE(create.complete.Load());
  EXPECT_EQ(persisted, 1);
  EXPECT_THAT(log.Matching("(Plan) (Bucket)"),
              ElementsAre("(Plan) (Bucket) Automatically creating/editing scopes/collections for bucket 'dst'",
                          StartsWith("(Plan) (Bucket) Successfully created/edited scopes/collections for bucket 'dst' | ")));
  EXPECT_TRUE(pauses.empty());

  // The second run finds complete set and must not touch either end.
  calls.Clear();
  ASSERT_FALSE(RunCreate());
  EXPECT_THAT(calls.Calls(), IsEmpty());
}

TEST_F(CollectionStepsTest, HistoryTravelsOnlyWhenBothEndsSupportIt) {
  struct Case {
    bool sink_history, source_history, travels;
  };
  // Either end alone is enough to hold history back. The pair false, true also checks that the
  // source is not consulted once the sink has said no.
  for (const Case& c : std::vector<Case>{{true, true, true}, {true, false, false}, {false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.sink_history << c.source_history);
    CallLog log;
    FakeBucketSource src(log);
    FakeBucketSink dst(log);
    dst.manifest = MakeManifest(20, {{8, "s", {{9, "c", 50, false}, {10, "d", 30, true}}}});
    dst.history = c.sink_history;
    src.history = c.source_history;
    // A new step per case, since the first success sets complete and would turn the later runs
    // into no-ops.
    autoCreateCollections step;
    step.sink_bucket = "dst";
    step.create_collections = {{Dst("s", "new"), 5, true}, {Dst("s", "c"), 0, true}};
    ASSERT_FALSE(step.Execute(src, dst, persist));
    const std::vector<std::string> got = log.Calls();
    EXPECT_EQ(std::count(got.begin(), got.end(), "source.CheckBucketSupportsHistory()"), c.sink_history ? 1 : 0);
    ASSERT_EQ(dst.updates.size(), 1u);
    // Covers s.d too, which no operation names: its history comes from the target's manifest and
    // must obey the same switch.
    for (const auto& [name, collection] : dst.updates[0].scopes.at("s").collections) {
      SCOPED_TRACE(name);
      EXPECT_EQ(collection.history.has_value(), c.travels);
    }
    // Withholding history must not take the TTL with it.
    EXPECT_EQ(dst.updates[0].scopes.at("s").collections.at("new").max_ttl, 5);
  }

  // The continuous restore's source supports no history.
  UnimplementedBucketSource restore_source;
  create.create_collections = {{Dst("s", "new"), 5, true}};
  ASSERT_FALSE(create.Execute(restore_source, sink, persist));
  for (const auto& [scope, s] : sink.updates.at(0).scopes)
    for (const auto& [name, collection] : s.collections) EXPECT_FALSE(collection.history) << scope << "." << name;
}

TEST_F(CollectionStepsTest, TTLsOfTheTargetAreNotSentWhenTheirModificationIsDisabled) {
  create.disable_ttl_modification = true;
  // No operations are set, so the update holds just the target's own content. s.c has TTL 50 and
  // s.d TTL 30 there, yet both must appear as 0.
  ASSERT_FALSE(RunCreate());
  EXPECT_EQ(sink.updates.at(0).scopes.at("s").collections.at("c").max_ttl, 0);
  EXPECT_EQ(sink.updates.at(0).scopes.at("s").collections.at("d").max_ttl, 0);
}

TEST_F(CollectionStepsTest, RetriesOnceWhenTheTargetMovedOn) {
  LogCapture log;
  // The fake's manifest moves on after the first read, from uid 20 to 21. The first update, built
  // on 20, is refused and the second, built on 21, is accepted.
  sink.third_party_after_read = 1;
  create.create_scopes = {{Dst("new")}};
  ASSERT_FALSE(RunCreate());
  EXPECT_EQ(sink.reads, 2);
  // The fake records refused updates as well, which allows both attempts to be compared.
  ASSERT_EQ(sink.updates.size(), 2u);
  EXPECT_EQ(sink.updates[0].valid_on, 20u);
  EXPECT_EQ(sink.updates[1].valid_on, 21u);  // built anew from the second read
  EXPECT_TRUE(sink.updates[1].scopes.contains("new"));
  EXPECT_THAT(log.Matching("will retry"),
              ElementsAre("WARN: (Plan) (Autocreate Collections) (Attempt 1) Sink manifest has been updated, will retry"));
  // One failed attempt causes two pauses: a jitter between 50 and 250 ms, then the first linear
  // backoff of 50 ms. The successful attempt adds none.
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_GE(pauses[0], std::chrono::milliseconds(50));
  EXPECT_LE(pauses[0], std::chrono::milliseconds(250));
  EXPECT_EQ(pauses[1], std::chrono::milliseconds(50));
  EXPECT_TRUE(create.complete.Load());
  EXPECT_EQ(persisted, 1);
}

TEST_F(CollectionStepsTest, AttemptsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int attempts;
  };
  // Unset, empty and non-numeric values end up at three attempts, and so does 0, which the retryer
  // takes as its default. The number counts attempts in total, not repeats after the first: 5
  // means five reads.
  for (const Case& c : std::vector<Case>{{std::nullopt, 3}, {"", 3}, {"five", 3}, {"0", 3}, {"5", 5}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value)
      setenv(kRetries, c.value->c_str(), 1);
    else
      unsetenv(kRetries);
    LogCapture log;
    CallLog log_calls;
    FakeBucketSink dst(log_calls);
    dst.manifest = MakeManifest(20, {});
    // Each read is followed by a change, so no attempt can succeed and the limit alone ends the
    // loop.
    dst.third_party_after_every_read = true;
    pauses.clear();
    // The same step serves all the cases because a failed run leaves complete false.
    base::Error err = create.Execute(source, dst, persist);
    EXPECT_EQ(err.Message(), fmt::format("exhausted retry count after {} attempts: failed to update scopes/collections: "
                                         "collection manifest uid has progressed, remote manifest is ahead",
                                         c.attempts));
    // The sentinel is still recognised beneath both the step's message and the retryer's.
    EXPECT_TRUE(base::Is(err, services::data::ErrManifestUpdatedByThirdParty));
    EXPECT_EQ(dst.reads, c.attempts);
    // The last attempt has nothing to announce, so there is one message fewer than attempts: two
    // for three.
    EXPECT_EQ(log.Matching("will retry").size(), static_cast<size_t>(c.attempts - 1));
    // A jitter and the linear backoff after every attempt, the last one included.
    ASSERT_EQ(pauses.size(), static_cast<size_t>(2 * c.attempts));
    // Even indexes hold the jitter and odd ones the backoff. With three attempts, indexes 1, 3 and
    // 5 are 50, 100 and 150 ms.
    for (int n = 1; n <= c.attempts; ++n)
      EXPECT_EQ(pauses[static_cast<size_t>(2 * n - 1)], std::chrono::milliseconds(50 * n));
    EXPECT_FALSE(create.complete.Load());
    EXPECT_EQ(persisted, 0);
  }
}

// The progress display reads Stats from its own task while the plan's task runs the step.
TEST_F(CollectionStepsTest, StatsMayBeReadWhileTheStepRuns) {
  // Forces a second attempt, which gives the reader more of the running step to overlap with.
  sink.third_party_after_read = 1;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      (void)create.Stats();
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  base::Error err = RunCreate();
  // The reader loops until this is set, so it has to precede the join. The assertion waits until
  // after the join as well: leaving the test with a joinable thread would terminate the process.
  done.store(true);
  reader.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(create.Stats().completed_operations, 1);
}

// The count passes through the clamp unchanged and the retryer makes no attempt. The message
// therefore carries no cause after the count, and neither end sees a call.
TEST_F(CollectionStepsTest, ANegativeCountMakesNoAttempt) {
  setenv(kRetries, "-1", 1);
  EXPECT_EQ(RunCreate().Message(), "exhausted retry count after -1 attempts");
  EXPECT_THAT(calls.Calls(), IsEmpty());
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(create.complete.Load());
}

TEST_F(CollectionStepsTest, OtherFailuresEndTheStepAtOnce) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::function<void(CollectionStepsTest&)> setup;
    std::string message;
  };
  // The failures cover the manifest read, the write, the history question at each end, and an
  // operation whose scope is neither in the target nor created by the step. The message prefix
  // tells which stage failed.
  for (const Case& c : std::vector<Case>{
           {[&](CollectionStepsTest& t) { t.sink.get_manifest_err = boom; }, "failed to get sink collection manifest: boom"},
           {[&](CollectionStepsTest& t) { t.sink.set_manifest_err = boom; }, "failed to update scopes/collections: boom"},
           {[&](CollectionStepsTest& t) { t.sink.history = std::unexpected(boom); },
            "could not check if we can transfer bucket history settings: boom"},
           {[&](CollectionStepsTest& t) { t.source.history = std::unexpected(boom); },
            "could not check if we can transfer bucket history settings: boom"},
           {[](CollectionStepsTest& t) { t.create.create_collections = {{Dst("nowhere", "c"), 0, std::nullopt}}; },
            "failed to create collection in update manifest: scope 'nowhere' not found"},
       }) {
    SCOPED_TRACE(c.message);
    // The fixture is shared by the cases, so the previous failure is undone before the next one is
    // set up; otherwise an earlier error would hide the later one.
    sink.get_manifest_err = sink.set_manifest_err = {};
    sink.history = true;
    source.history = true;
    sink.reads = 0;
    create.create_collections.clear();
    pauses.clear();
    c.setup(*this);
    base::Error err = RunCreate();
    EXPECT_EQ(err.Message(), c.message);
    // A single read and no pauses show that the retryer gave up after the first attempt.
    EXPECT_EQ(sink.reads, 1);
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(create.complete.Load());
  }
  EXPECT_EQ(persisted, 0);
}

TEST_F(CollectionStepsTest, ACollectionUnawareTargetCompletesBothSteps) {
  // Both forms of unawareness must lead to the same outcome: an explicit ErrUnsupported and a
  // successful read that yields no manifest.
  for (bool unsupported : {true, false}) {
    SCOPED_TRACE(unsupported ? "ErrUnsupported" : "no manifest");
    CallLog log_calls;
    FakeBucketSink dst(log_calls);
    // Wrapped in other text, so the step has to search the error chain instead of comparing the
    // error directly.
    if (unsupported) dst.get_manifest_err = base::Errorf("version below 7.0.0: {}", value::ErrUnsupported);
    autoCreateCollections c;
    c.sink_bucket = "dst";
    c.create_scopes = {{Dst("new")}};
    autoDeleteCollections d;
    d.bucket = "dst";
    int saved = 0;
    const PersistFunc count = [&] {
      ++saved;
      return base::Error{};
    };
    LogCapture log;
    ASSERT_FALSE(c.Execute(source, dst, count));
    ASSERT_FALSE(d.Execute(dst, count));
    EXPECT_TRUE(c.complete.Load());
    EXPECT_TRUE(d.complete.Load());
    // One call from each step: being unable to apply anything still counts as finished, and it is
    // stored.
    EXPECT_EQ(saved, 2);
    EXPECT_TRUE(dst.updates.empty());
    EXPECT_THAT(log.Matching("collection unaware"),
                ElementsAre("WARN: (Plan) Target cluster is collection unaware, will not create any scopes/collections",
                            "WARN: (Plan) Target cluster is collection unaware, will not delete any scopes/collections"));
    // The create step logs its completion even here because its attempt returned success. The
    // delete step returns before its completion message.
    EXPECT_EQ(log.Matching("Successfully created/edited").size(), 1u);
    EXPECT_TRUE(log.Matching("Successfully processed").empty());
  }
}

TEST_F(CollectionStepsTest, TombstonesAreHonouredUnderTheSameIDAndName) {
  // The ids matter as much as the names here. Against the tombstones below, id 14 carries another
  // scope name, id 12 another collection name, and "_hidden" matches fully but is a system
  // collection.
  sink.manifest = MakeManifest(30, {{8, "gone", {{9, "g1"}}},
                                    {10, "s", {{11, "c"}, {12, "x"}, {13, "_hidden"}, {15, "kept", 7}}},
                                    {14, "renamed", {}}});
  // Of these four only "gone" passes: the next has the wrong name for its id, the third has no
  // live scope, and the last is protected.
  del.delete_scopes = {std::make_shared<value::Scope>(value::Scope{8, "gone", {}}),
                       std::make_shared<value::Scope>(value::Scope{14, "other", {}}),  // the id is another scope's now
                       std::make_shared<value::Scope>(value::Scope{20, "absent", {}}),
                       std::make_shared<value::Scope>(value::Scope{0, "_default", {}})};  // a system scope
  // Only "c" is deleted by its own tombstone. "g1" matches too, but a separate deletion would look
  // for it in a scope already removed from the update.
  del.delete_collections = {std::make_shared<value::Collection>(value::Collection{.id = 11, .name = "c"}),
                            std::make_shared<value::Collection>(value::Collection{.id = 12, .name = "y"}),
                            std::make_shared<value::Collection>(value::Collection{.id = 13, .name = "_hidden"}),
                            // went with its scope
                            std::make_shared<value::Collection>(value::Collection{.id = 9, .name = "g1"})};
  LogCapture log;
  ASSERT_FALSE(RunDelete());
  // One read and one write, however many tombstones there are. 1e is the uid 30 in hexadecimal.
  EXPECT_THAT(calls.Calls(), ElementsAre("sink.GetCollectionManifest(dst, )", "sink.SetCollectionManifest(dst, 1e)"));
  ASSERT_EQ(sink.updates.size(), 1u);
  const value::BulkUpdateManifest& u = sink.updates[0];
  std::vector<std::string> scopes;
  for (const auto& [name, s] : u.scopes) scopes.push_back(name);
  EXPECT_THAT(scopes, ElementsAre("_default", "renamed", "s"));
  std::vector<std::string> in_s;
  // The collection "kept" has TTL 7 on the target but 0 here, since the deletion update is built
  // without TTLs and history.
  for (const auto& [name, c] : u.scopes.at("s").collections) {
    in_s.push_back(name);
    EXPECT_EQ(c.max_ttl, 0);
    EXPECT_FALSE(c.history);
  }
  EXPECT_THAT(in_s, ElementsAre("_hidden", "kept", "x"));
  // "g1" is listed although it needs no deletion of its own: the message is logged before the
  // check for a dropped scope.
  EXPECT_THAT(log.Matching("Detected a valid tombstone"),
              ElementsAre("(Plan) (Autodelete Collections) (dst) Detected a valid tombstone for scope 'gone' with id 8",
                          "(Plan) (Autodelete Collections) (dst) Detected a valid tombstone for collection 'c' with id 11",
                          "(Plan) (Autodelete Collections) (dst) Detected a valid tombstone for collection 'g1' with id 9"));
  EXPECT_THAT(log.Matching("(Plan) (Bucket)"),
              ElementsAre("(Plan) (Bucket) Processing collection tombstones for bucket 'dst'",
                          StartsWith("(Plan) (Bucket) Successfully processed collection tombstones for bucket 'dst' | ")));
  EXPECT_TRUE(del.complete.Load());
  EXPECT_EQ(persisted, 1);
}

// With no tombstones the update still goes out and holds the two scopes of the target, "s" and
// "_default".
TEST_F(CollectionStepsTest, TheDeletionUpdateIsSentEvenWhenNothingIsRemoved) {
  ASSERT_FALSE(RunDelete());
  ASSERT_EQ(sink.updates.size(), 1u);
  EXPECT_EQ(sink.updates[0].scopes.size(), 2u);
  EXPECT_TRUE(del.complete.Load());

  CallLog log_calls;
  FakeBucketSink failing(log_calls);
  failing.manifest = MakeManifest(1, {});
  // One step goes through both failures. The first leaves complete false, so the second run reads
  // the target again and gets as far as the write.
  autoDeleteCollections again;
  failing.get_manifest_err = base::Error::New("boom");
  EXPECT_EQ(again.Execute(failing, persist).Message(), "failed to get sink collection manifest: boom");
  failing.get_manifest_err = {};
  failing.set_manifest_err = base::Error::New("boom");
  EXPECT_EQ(again.Execute(failing, persist).Message(), "failed to update scopes/collections: boom");
  EXPECT_FALSE(again.complete.Load());
  // The one count comes from the successful run at the top; the two failures must not persist.
  EXPECT_EQ(persisted, 1);
}

TEST(CollectionStepsStatsTest, Descriptions) {
  autoDeleteCollections d;
  d.bucket = "dst";
  // A step counts as one operation: the first number is that total and the second turns from 0 to
  // 1 once complete is set.
  EXPECT_EQ(d.Stats(), (value::PlanStats{"Processing collection tombstones for bucket 'dst'", 1, 0, 0, 0}));
  autoCreateCollections c;
  c.sink_bucket = "dst";
  c.complete = true;
  EXPECT_EQ(c.Stats(), (value::PlanStats{"Automatically creating scopes/collections for bucket 'dst'", 1, 1, 0, 0}));
}

TEST(CollectionStepsStatsTest, StoredForms) {
  // An untouched step stores just its complete flag; empty names, empty lists and switches that
  // are off are left out.
  ExpectRoundTrip<autoDeleteCollections>(R"({"complete":false})");
  // Uids are stored as hexadecimal text, so "b" is the collection id 11.
  ExpectRoundTrip<autoDeleteCollections>(
      R"({"bucket":"dst","delete_scopes":[{"uid":"8","name":"gone","collections":[{"uid":"9","name":"g1","maxTTL":0,"history":false}]}],)"
      R"("delete_collections":[{"uid":"b","name":"c","metered":false,"maxTTL":60,"history":true}],"complete":true})");
  ExpectRoundTrip<autoCreateCollections>(R"({"complete":false})");
  // An explicit history of false is written, while an unset one is left out together with a zero
  // TTL, as the entry for "d" shows. The round trip must keep the two apart, because only a set
  // value asks for a change.
  ExpectRoundTrip<autoCreateCollections>(
      R"({"source_bucket":"src","sink_bucket":"dst","create_scopes":[{"collection_string":{"bucket":"dst","scope":"new"}}],)"
      R"("create_collections":[{"collection_string":{"bucket":"dst","scope":"new","collection":"c"},"max_ttl":100,"history":false},)"
      R"({"collection_string":{"bucket":"dst","scope":"s","collection":"d"}}],)"
      R"("complete":true,"disable_ttl_modification":true,"preserve_collection_settings":true})");

  // What a step built from mappings writes.
  value::BucketMapping m = Mapping({{Src("s", "c"), Dst("new", "c")}});
  // Ties the generator to the stored form: s.c brings TTL 100 and history from the source, and the
  // missing scope "new" adds the createScope entry. Both switches are off and so do not appear.
  EXPECT_EQ(base::Marshal(newAutoCreateCollections(m, false, false)).value(),
            R"({"source_bucket":"src","sink_bucket":"dst","create_scopes":[{"collection_string":{"bucket":"dst","scope":"new"}}],)"
            R"("create_collections":[{"collection_string":{"bucket":"dst","scope":"new","collection":"c"},"max_ttl":100,"history":true}],)"
            R"("complete":false})");
}

}  // namespace
}  // namespace backup::plan::cluster::bucket
