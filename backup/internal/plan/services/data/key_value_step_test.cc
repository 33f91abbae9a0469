/*
 * Drives keyValue::Execute, and once the retry loop of Data around it, against a fake source and
 * sink, and checks what reached them. The fixture holds one working restore; each test changes the
 * record or the fakes, runs the step and looks at the shared call log, the captured log lines, the
 * recorded source.Data calls and the bucket's statistics. The statistics stay in the fake source
 * between runs within a test, which is what the retry tests build on. Callbacks are watched
 * through weak references, to prove that the step lets go of them on success and on failure.
 */
#include "backup/internal/plan/services/data/key_value_step.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/plan/services/data/step_fakes.h"
#include "backup/internal/plan/services/data/test_fakes.h"

namespace backup::plan::services::data {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::CallLog;
using testing::ClusterCallbacks;
using testing::FakeSink;
using testing::LogCapture;
using testing::MakeManifest;
using testing::Map;
using testing::Texts;
using testing::MakeRanges;
using testing::StreamingSource;
using value::collections::CollectionString;
using IDMap = value::collections::CollectionFilter;


// Both ends are included: Span(0, 3) is 0, 1, 2, 3. The counter is wider than the element type, so
// a last of 65535 would still end the loop.
std::vector<uint16_t> Span(uint16_t first, uint16_t last) {
  std::vector<uint16_t> out;
  for (uint32_t vb = first; vb <= last; ++vb) out.push_back(static_cast<uint16_t>(vb));
  return out;
}

// A restore of bucket b into t: scope s (8) with collection c (8) on both sides, mapped onto
// itself, the sink's ranges for vBuckets 0 to 3, and one tombstone filter configured.
class KeyValueStep : public ::testing::Test {
 protected:
  KeyValueStep() : source(log), sink(log) {
    // Keeps a retry limit set in the surrounding environment from changing the number of attempts.
    unsetenv("OV_PLAN_KV_OP_MAX_RETRIES");
    record = std::make_shared<keyValue>();
    record->source_bucket = "b";
    record->sink_bucket = "t";
    record->source_uuid = "su";
    record->sink_uuid = "tu";
    record->check_conflicts = true;
    record->source_manifest = MakeManifest(5, {{8, "s", {{8, "c"}}}});
    record->sink_manifest = MakeManifest(3, {{8, "s", {{8, "c"}}}});
    record->collection_mappings = {Map({"b", "s", ""}, {"t", "s", ""}), Map({"b", "s", "c"}, {"t", "s", "c"})};
    record->tombstone_filter = std::make_shared<TombstoneFilter>();
    // The same manifest as in the record, so the refresh finds no higher id and keeps the record's
    // pointer.
    sink.manifest = record->sink_manifest;
    sink.retrieved = MakeRanges(0, 3);
  }

  // The callbacks the sink hands out next; the test keeps only a weak reference.
  std::weak_ptr<ClusterCallbacks> NextCallbacks() {
    // Once this returns, the sink holds the only strong reference, so an expired weak pointer
    // later shows that nobody else kept one.
    auto cb = std::make_shared<ClusterCallbacks>();
    sink.callbacks = CallbacksPtr(cb);
    return cb;
  }

  base::Error Execute() {
    return record->Execute(source, sink, [this] {
      ++persisted;
      return base::Error{};
    });
  }

  // Whether the step kept nothing of the callbacks it was handed: once the sink lets go of them
  // too, they are gone, and the configured filter no longer points at them.
  void ExpectReleased(const std::weak_ptr<ClusterCallbacks>& cb) {
    sink.callbacks = CallbacksPtr{};
    EXPECT_TRUE(cb.expired());
    // Reads the tombstone filter, so this helper is only for tests that leave it configured.
    EXPECT_EQ(record->tombstone_filter->Next(), nullptr);
  }

  // The lookup with at() throws until a run has registered the bucket, so call this only during or
  // after a stream.
  std::shared_ptr<value::BucketStats> BucketStats() { return source.stats->Buckets().at("b"); }

  LogCapture logs;
  // Source and sink are constructed with this one log, so it must be declared before them; it
  // yields a single order of calls across both.
  CallLog log;
  StreamingSource source;
  FakeSink sink;
  std::shared_ptr<keyValue> record;
  int persisted = 0;
};

TEST_F(KeyValueStep, FirstRunStreamsEverySavedRangeThroughTheChain) {
  auto cb = NextCallbacks();
  ASSERT_FALSE(Execute());

  // Pins the order of the whole step. The three source.Stats() calls come from the search for
  // earlier statistics, the registration of the bucket and the closing log line. Four ranges are
  // vBuckets 0 to 3.
  EXPECT_THAT(log.Calls(),
              ElementsAre("sink.GetDataCallbacks(t, tu)", "source.Stats()", "sink.RetrieveDataRanges(b, su)",
                          "sink.GetCollectionManifest(t, )", "source.Stats()",
                          "source.Data(b, su, filter=8, ranges=4)", "source.Stats()"));
  EXPECT_THAT(logs.Matching("already complete"), IsEmpty());
  ASSERT_THAT(source.data_calls, SizeIs(1));
  const testing::DataCall& call = source.data_calls[0];
  EXPECT_EQ(call.vbuckets, Span(0, 3));
  EXPECT_EQ(call.filter, (IDMap{{8, 8}}));
  EXPECT_EQ(call.source_manifest, record->source_manifest);
  EXPECT_EQ(call.sink_manifest, record->sink_manifest);

  // The statistics go to the sink's own callbacks, the stream to the head of the chain.
  const std::vector<RecordingCallbacks::Call> calls = cb.lock()->Calls();
  ASSERT_FALSE(calls.empty());
  // The statistics have to be in place before anything is streamed, so this must be the first call
  // the callbacks see.
  EXPECT_EQ(calls.front().op, "SetBucketStats");
  EXPECT_EQ(calls.front().stats, BucketStats());
  EXPECT_NE(call.head, static_cast<Callbacks*>(cb.lock().get()));
  EXPECT_EQ(cb.lock()->Ops().back(), "Close");

  EXPECT_THAT(logs.Matching("Successfully transferred key value data from bucket 'b' to 't' | {"), SizeIs(1));
  EXPECT_THAT(logs.Matching(R"("stats":{)"), SizeIs(1));
  EXPECT_TRUE(record->complete.Load());
  EXPECT_EQ(persisted, 1);
  EXPECT_EQ(record->Stats(), (value::PlanStats{"Transferring key value data from bucket 'b' to 't'", 1, 1, 1, 1}));
  ExpectReleased(cb);

  // The statistics save a vBucket's progress through the sink, under the source bucket's name.
  log.Clear();
  // The stream is over, yet the hook still works, because it holds the sink and its own copies of
  // bucket and uuid.
  ASSERT_FALSE(BucketStats()->UpdateLPS(2, 0, true));
  EXPECT_THAT(log.Calls(), ElementsAre("sink.PersistVBDataRange(b, su, 2)"));

  // Complete: nothing is asked again.
  log.Clear();
  ASSERT_FALSE(Execute());
  EXPECT_THAT(log.Calls(), IsEmpty());
  EXPECT_EQ(persisted, 1);
}

TEST_F(KeyValueStep, RetryAfterHalfTheVBucketsCompletedStreamsTheRest) {
  // 1024 ranges with a failure after 512 leave vBuckets 0 to 511 complete and 512 to 1023 for the
  // second attempt. The source fails just once, so the second attempt can finish.
  sink.retrieved = MakeRanges(0, 1023);
  source.fail_after = 512;
  source.fail_once = true;
  // Wrapped in ErrManifestUpdated, which Data answers with another attempt.
  source.stream_error = base::Wrap("source manifest moved", ErrManifestUpdated);
  Data data;
  data.key_value = record;
  // Returns at once, so the retry costs no waiting time.
  data.retry_sleep = [](const base::Context&, base::Duration) { return true; };
  std::vector<std::weak_ptr<ClusterCallbacks>> handed;
  handed.push_back(NextCallbacks());
  source.per_vbucket = [&](uint16_t vb, Callbacks&) {
    // The sink hands the next attempt fresh callbacks.
    if (vb == 511 && source.data_calls.size() == 1) handed.push_back(NextCallbacks());
    return base::Error{};
  };

  ASSERT_FALSE(data.Execute(source, sink, [this] {
    ++persisted;
    return base::Error{};
  }));
  ASSERT_THAT(source.data_calls, SizeIs(2));
  EXPECT_EQ(source.data_calls[0].vbuckets, Span(0, 1023));
  EXPECT_EQ(source.data_calls[1].vbuckets, Span(512, 1023));
  const std::vector<std::string> skipped = logs.Matching("Skipping transfer, vBucket is already complete");
  ASSERT_THAT(skipped, SizeIs(512));
  EXPECT_EQ(skipped.front(), "(Plan) (Data) (b) (vb 0) Skipping transfer, vBucket is already complete");
  EXPECT_EQ(skipped.back(), "(Plan) (Data) (b) (vb 511) Skipping transfer, vBucket is already complete");
  EXPECT_THAT(logs.Matching("(Attempt 1) Source manifest has been updated, will retry"), SizeIs(1));

  // Both attempts' callbacks got the one set of statistics, made from the first attempt's ranges.
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].lock()->Calls().front().stats, BucketStats());
  // Still 1024 and not 512: the second attempt's shorter ranges did not create new statistics.
  EXPECT_EQ(BucketStats()->total_vbuckets, 1024u);
  EXPECT_EQ(BucketStats()->GetVBucketsComplete(), 1024u);
  EXPECT_EQ(persisted, 1);
  for (const auto& cb : handed) ExpectReleased(cb);
}

TEST_F(KeyValueStep, ErroredVBucketIsStreamedAgainOnRetry) {
  // vBucket 2's stream closes (complete), then one of its queued writes fails and the bucket's
  // close reports it.
  source.fail_after = 4;
  source.per_vbucket = [this](uint16_t vb, Callbacks&) {
    if (vb == 2) BucketStats()->VBucket(2)->errored.Store(true);
    return base::Error{};
  };
  auto first = NextCallbacks();
  EXPECT_EQ(Execute().Message(), "failed to transfer key value data: stream broke");
  ExpectReleased(first);
  // Precondition for the second half: vBucket 2 is both complete and errored, the one combination
  // that must not be skipped although its stream closed.
  ASSERT_TRUE(BucketStats()->VBucket(2)->complete.Load());

  source.fail_after.reset();
  source.per_vbucket = nullptr;
  auto second = NextCallbacks();
  ASSERT_FALSE(Execute());
  // vBuckets 0, 1 and 3 completed without errors and are skipped, which accounts for the three log
  // lines below; only 2 is sent again.
  EXPECT_EQ(source.data_calls.back().vbuckets, std::vector<uint16_t>{2});
  EXPECT_THAT(logs.Matching("already complete"), SizeIs(3));
  EXPECT_THAT(logs.Matching("(vb 2)"),
              ElementsAre("(Plan) (Data) (b) (vb 2) vBucket completed with errors, transferring it again"));
  value::VBucketStats* vb2 = BucketStats()->VBucket(2);
  EXPECT_TRUE(vb2->complete.Load());
  // Nothing in the second run sets this flag, so it is false only because the step cleared it
  // before streaming.
  EXPECT_FALSE(vb2->errored.Load());
  ExpectReleased(second);
}

TEST_F(KeyValueStep, FailuresReleaseTheCallbacksAndStopBeforeComplete) {
  const base::Error boom = base::Error::New("boom");
  enum Where { kCallbacks, kNoCallbacks, kRanges, kManifest, kStream };
  const struct {
    Where where;
    const char* want;
  } cases[] = {
      {kCallbacks, "failed to get sink data callbacks: boom"},
      {kNoCallbacks, "failed to get sink data callbacks: the sink has no document callbacks"},
      {kRanges, "failed to get data ranges: failed to retrieve data ranges: boom"},
      {kManifest,
       "failed to get collection filter: failed to update sink manifest: failed to get updated collection manifest: "
       "boom"},
      {kStream, "failed to transfer key value data: boom"},
  };
  // Each round first puts back a working sink and source and then breaks exactly one thing, so the
  // message can only come from that step. The cases follow the order in which the step makes its
  // calls.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto cb = NextCallbacks();
    sink.retrieved = MakeRanges(0, 3);
    sink.manifest = record->sink_manifest;
    source.fail_after.reset();
    switch (tc.where) {
      case kCallbacks:
        sink.callbacks = std::unexpected(boom);
        break;
      case kNoCallbacks:
        // Success with a null pointer, as opposed to the error in the case before.
        sink.callbacks = CallbacksPtr{};
        break;
      case kRanges:
        sink.retrieved = std::unexpected(boom);
        break;
      case kManifest:
        sink.manifest = std::unexpected(boom);
        break;
      case kStream:
        // One vBucket gets through before the error. This is the last case, so the statistics it
        // leaves behind reach no other.
        source.fail_after = 1;
        source.stream_error = boom;
        break;
    }
    EXPECT_EQ(Execute().Message(), tc.want);
    EXPECT_FALSE(record->complete.Load());
    EXPECT_EQ(persisted, 0);
    // In the first two cases the callbacks vanish as soon as the sink's are replaced; from the
    // ranges case on, this shows that Transfer released the reference it had taken.
    ExpectReleased(cb);
  }
}

TEST_F(KeyValueStep, CollectionMappingsBecomeTheCollectionIDMap) {
  const std::string remap_advice =
      "exists with a different ID on the cluster, to proceed either remap it manually using '--map-data' or "
      "automatically map everything by name using the '--auto-resolve-conflicts' flag. '--auto-resolve-conflicts' "
      "should be used only if certain that all collections/scopes to be restored serve the same purpose as in the "
      "cluster";
  // In the source, scope s and collection c both have id 8. A target with c as 9 therefore clashes
  // when c is mapped as it is, passes as 8 -> 9 when remapped, and passes as 8 -> 8 when the check
  // is off. An empty want_error means success, and want_map is compared only then.
  const struct {
    const char* name;
    value::CollectionMappings mappings;
    ManifestPtr target;
    bool check;
    IDMap want_map;
    std::string want_error;
  } cases[] = {
      {"id clash on restore", {Map({"b", "s", "c"}, {"t", "s", "c"})}, MakeManifest(3, {{8, "s", {{9, "c"}}}}), true,
       {},
       "failed to get collection filter: mapping not found from source to sink backup collection 'c' with id 0x8 in "
       "the scope 's' " + remap_advice},
      {"the clash remapped", {Map({"b", "s", "c"}, {"t", "s", "c"}, true)}, MakeManifest(3, {{8, "s", {{9, "c"}}}}),
       true, {{8, 9}}, ""},
      {"no check without conflicts checking", {Map({"b", "s", "c"}, {"t", "s", "c"})},
       MakeManifest(3, {{8, "s", {{9, "c"}}}}), false, {{8, 8}}, ""},
      {"scope clash", {Map({"b", "s", ""}, {"t", "s", ""})}, MakeManifest(3, {{9, "s", {}}}), true, {},
       "failed to get collection filter: mapping not found from source to sink backup scope 's' with id 0x8 " +
           remap_advice},
      {"source scope missing", {Map({"b", "x", "c"}, {"t", "x", "c"})}, MakeManifest(3), true, {},
       "failed to get collection filter: failed to construct collection filter: failed to add collection mapping: "
       "failed to get scope 'x' from the source manifest: scope 'x' not found"},
      {"source collection missing", {Map({"b", "s", "z"}, {"t", "s", "z"})}, MakeManifest(3), true, {},
       "failed to get collection filter: failed to construct collection filter: failed to add collection mapping: "
       "failed to get collection 's.z' from the source manifest: collection 'z' not found"},
      {"remapped scope missing in the target", {Map({"b", "s", ""}, {"t", "y", ""}, true)}, MakeManifest(3), true, {},
       "failed to get collection filter: failed to construct collection filter: failed to add collection mapping: "
       "failed to get scope 'y' from the sink manifest: scope 'y' not found"},
      {"remapped collection missing in the target", {Map({"b", "s", "c"}, {"t", "s", "z"}, true)},
       MakeManifest(3, {{8, "s", {}}}), true, {},
       "failed to get collection filter: failed to construct collection filter: failed to add collection mapping: "
       "failed to get collection 's.z' from the sink manifest: collection 'z' not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    source.data_calls.clear();
    // Without this, every case after the first success would return at once and test nothing.
    record->complete = false;
    record->collection_mappings = tc.mappings;
    record->sink_manifest = tc.target;
    record->check_conflicts = tc.check;
    // Equal to the record's manifest, so the refresh leaves the case's target in place.
    sink.manifest = tc.target;
    auto cb = NextCallbacks();

    base::Error err = Execute();
    if (tc.want_error.empty()) {
      ASSERT_FALSE(err);
      // Statistics from an earlier successful case may take vBuckets out of the ranges, but
      // source.Data is still called once, with the case's own map.
      ASSERT_THAT(source.data_calls, SizeIs(1));
      EXPECT_EQ(source.data_calls[0].filter, tc.want_map);
    } else {
      EXPECT_EQ(err.Message(), tc.want_error);
      // Mapping problems surface before any document moves.
      EXPECT_THAT(source.data_calls, IsEmpty());
    }
    ExpectReleased(cb);
  }
}

TEST_F(KeyValueStep, CollectionsSharingAScopeAddItToTheConflictManifestOnce) {
  // Two collections in one scope: the second mapping finds scope 8 already recorded and has to add
  // to it, not replace it.
  record->source_manifest = MakeManifest(5, {{8, "s", {{8, "c1"}, {9, "c2"}}}});
  record->collection_mappings = {Map({"b", "s", "c1"}, {"t", "s", "c1"}), Map({"b", "s", "c2"}, {"t", "s", "c2"})};
  auto built = constructCollectionFilter(*record);
  ASSERT_TRUE(built);
  const auto& [map, conflicts] = *built;
  EXPECT_EQ(map, (IDMap{{8, 8}, {9, 9}}));
  ASSERT_THAT(conflicts.scopes, SizeIs(2));  // "_default" and s
  EXPECT_THAT(conflicts.scopes.at(8)->collections, SizeIs(2));
  // The default collection, c1 and c2.
  EXPECT_THAT(conflicts.collections, SizeIs(3));
  // Fresh records: the record's manifest is not changed through the conflict manifest.
  EXPECT_NE(conflicts.scopes.at(8), record->source_manifest->scopes.at(8));
}

TEST_F(KeyValueStep, TargetWithoutCollectionsGetsOnlyTheDefaultCollection) {
  // Would clash on the target's ids, had it collections.
  record->sink_manifest = MakeManifest(3, {{9, "s", {{9, "c"}}}});
  // Makes the sink answer like a cluster without collections. This is the one manifest error that
  // the step turns into a fallback.
  sink.manifest = std::unexpected(value::ErrUnsupported);
  auto cb = NextCallbacks();

  ASSERT_FALSE(Execute());
  EXPECT_THAT(logs.Matching("WARN"), ElementsAre("WARN: (Plan) (Data) Target cluster is collection unaware, only "
                                                 "restoring the '_default._default' collection"));
  // The record itself was rewritten: both mappings of scope s are gone and the default one stands
  // in their place.
  EXPECT_THAT(Texts(record->collection_mappings), ElementsAre("b._default._default->t._default._default"));
  ASSERT_THAT(source.data_calls, SizeIs(1));
  // The default collection has id 0 on both sides.
  EXPECT_EQ(source.data_calls[0].filter, (IDMap{{0, 0}}));
  EXPECT_TRUE(source.data_calls[0].source_manifest->IsPreBrindleDefault());
  EXPECT_TRUE(source.data_calls[0].sink_manifest->IsPreBrindleDefault());
  // Two separate manifests, so a change to one side's could not show up in the other's.
  EXPECT_NE(source.data_calls[0].source_manifest, source.data_calls[0].sink_manifest);
  ExpectReleased(cb);
}

TEST_F(KeyValueStep, RecordWithoutMappingsStreamsWithoutAnyCollectionFilter) {
  record->collection_mappings.clear();
  record->sink_manifest = MakeManifest(3, {{9, "s", {{9, "c"}}}});  // no check is made against it
  source.stats = nullptr;  // no statistics either: nothing stands in front of the sink
  // Sends one document, in vBucket 0, straight into the head the source was given. Its collection
  // id 8 is not among the target's ids, so any id check or mapping on the way would show.
  source.per_vbucket = [](uint16_t vb, Callbacks& head) {
    value::Document doc;
    doc.collection_id = 8;
    return vb == 0 ? head.Document(vb, doc) : base::Error{};
  };
  auto cb = NextCallbacks();
  // With the last configured filter gone too, the chain is empty and its head must be the sink's
  // own callbacks.
  record->tombstone_filter.reset();

  ASSERT_FALSE(Execute());
  ASSERT_THAT(source.data_calls, SizeIs(1));
  EXPECT_FALSE(source.data_calls[0].filter.has_value());
  EXPECT_EQ(source.data_calls[0].head, static_cast<Callbacks*>(cb.lock().get()));
  std::vector<uint32_t> collections;
  for (const auto& call : cb.lock()->Calls())
    if (call.op == "Document") collections.push_back(call.document.collection_id);
  // The id arrives unchanged, since without mappings there is no map to translate it.
  EXPECT_THAT(collections, ElementsAre(8u));
  EXPECT_THAT(cb.lock()->Ops(), ::testing::Not(::testing::Contains("SetBucketStats")));
  // Checked by hand here, because ExpectReleased would dereference the tombstone filter that this
  // test removed.
  sink.callbacks = CallbacksPtr{};
  EXPECT_TRUE(cb.expired());
}

}  // namespace
}  // namespace backup::plan::services::data
