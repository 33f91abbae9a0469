// The core key-value provider over a fake agent: the core records it fills field by field, the
// results it builds, its error translations and refusals, the collection-id lookup and the
// impossible durability that is refused before any poll.
#include "plover/kvprovider_core.h"

#include <gtest/gtest.h>

#include <limits>

#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/provider_test_util.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using Mode = testutil::fakeKvAgent::Mode;
using testutil::kvError;

struct providerFixture : ::testing::Test, testutil::fakeCoreProvider {
  Collection c = testutil::testCollection();

  // The common fields every request carries; its trace context is the newest span of the operation.
  void expectCommon(const quillon::CommonKVOptions& o, const std::string& op, const std::string& user = "") {
    EXPECT_EQ(o.CollectionName, "c");
    EXPECT_EQ(o.ScopeName, "s");
    EXPECT_EQ(o.CollectionID, 0u);
    // Only a difference from the default deadline is checked, so this shows that a deadline was
    // set and says nothing about how far away it is.
    EXPECT_NE(o.Deadline, quillon::OpDeadline{});
    EXPECT_EQ(o.User, user);
    // The value form of any_cast below throws on an empty any, so the helper stops here if no
    // trace context was sent. The assertion returns from this helper only, and the calling test
    // goes on.
    ASSERT_TRUE(o.TraceContext.has_value());
    testutil::recordedSpan* newest = nullptr;
    // The loop runs to the end and keeps the last match. When a test performs the same operation
    // twice, the request must carry the later span.
    for (const auto& span : spans->spans)
      if (span->name == op) newest = span.get();
    EXPECT_EQ(std::any_cast<testutil::recordedSpan*>(o.TraceContext), newest);
  }
};

// The vBucket id 3 and sequence number 8 are fixed, so a test varies only the CAS and the vBucket
// UUID. A UUID of 0 stands for an answer without a usable token.
quillon::StoreResult stored(uint64_t cas, uint64_t uuid) {
  quillon::StoreResult r;
  r.Cas = cas;
  r.MutationToken.VbID = 3;
  r.MutationToken.VbUUID = uuid;
  r.MutationToken.SeqNo = 8;
  return r;
}

TEST_F(providerFixture, UpsertFillsTheSetRequest) {
  agent->Script(Mode::kAnswer, stored(77, 5));
  UpsertOptions opts;
  opts.Expiry = 10s;
  opts.DurabilityLevel = DurabilityLevelMajority;
  opts.PreserveExpiry = true;
  opts.Internal.User = "carol";
  auto got = kv.Upsert(c, "k", std::string("v"), opts);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Cas(), 77u);
  // 3, 5 and 8 come from the scripted answer. The core token filled in by stored() has no bucket
  // name, so "b" has to be added by the provider when it builds the result.
  EXPECT_EQ(got->MutationToken(), (MutationToken{3, 5, 8, "b"}));

  auto set = agent->Last<quillon::SetOptions>();
  EXPECT_EQ(set.Key.view(), "k");
  expectCommon(set.Common, "upsert", "carol");
  // Without a strategy in the options, the collection's own wrapper must be handed on, compared
  // here as the same pointer and not as an equal one.
  EXPECT_EQ(set.Common.RetryStrategy, c.retryStrategyWrapper);
  EXPECT_EQ(set.Flags, kJSONFlags);
  EXPECT_EQ(set.Datatype, 0);
  EXPECT_EQ(set.Expiry, 10u);
  EXPECT_EQ(set.DurabilityLevel, quillon::memd::DurabilityLevelMajority);
  // The options name no timeout, so this value follows from the defaults. A change to those, or to
  // how the durability timeout is derived from them, shows up here.
  EXPECT_EQ(set.DurabilityLevelTimeout, 2250ms);
  EXPECT_TRUE(set.PreserveExpiry);
  EXPECT_TRUE(spans->spans.at(0)->ended);

  // A strategy of the caller's own is wrapped anew; a token without vBucket UUID is no token.
  agent->Script(Mode::kAnswer, stored(78, 0));
  ReplaceOptions r;
  r.Cas = 77;
  r.RetryStrategy = NewBestEffortRetryStrategy();
  auto replaced = kv.Replace(c, "k", std::string("w"), r);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->MutationToken(), std::nullopt);
  auto rep = agent->Last<quillon::ReplaceOptions>();
  EXPECT_EQ(rep.Cas, 77u);
  EXPECT_NE(rep.Common.RetryStrategy, nullptr);
  EXPECT_NE(rep.Common.RetryStrategy, c.retryStrategyWrapper);
  // No durability level was requested for the replace, so its durability timeout stays zero.
  EXPECT_EQ(rep.DurabilityLevelTimeout, 0s);
}

TEST_F(providerFixture, ReadsCountersAndTimes) {
  quillon::GetResult doc;
  doc.Value = quillon::memd::Bytes::Copy(std::string_view("{\"a\":1}"));
  doc.Flags = kJSONFlags;
  doc.Cas = 9;
  agent->Script(Mode::kAnswer, quillon::GetAndLockResult{doc});
  // Lock times are cut to whole seconds and not rounded: 1900ms is sent as 1, and the 500ms below
  // as 0. The scripted answer stays in force, so one Script call serves both reads.
  auto locked = kv.GetAndLock(c, "k", 1900ms, GetAndLockOptions{});
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->contents, "{\"a\":1}");
  EXPECT_EQ(locked->flags, kJSONFlags);
  EXPECT_EQ(agent->Last<quillon::GetAndLockOptions>().LockTime, 1u);
  ASSERT_TRUE(kv.GetAndLock(c, "k", 500ms, GetAndLockOptions{}).has_value());
  EXPECT_EQ(agent->Last<quillon::GetAndLockOptions>().LockTime, 0u);

  quillon::CounterResult counter;
  counter.Value = 12;
  counter.Cas = 4;
  agent->Script(Mode::kAnswer, counter);
  IncrementOptions inc;
  // A negative initial value must reach the core as the largest uint64. A plain cast of -5 would
  // give that maximum less 4, so the check below tells the mapping apart from a cast.
  inc.Initial = -5;
  inc.Delta = 3;
  auto counted = kv.Increment(c, "n", inc);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->Content(), 12u);
  auto sent = agent->Last<quillon::CounterOptions>();
  EXPECT_EQ(sent.Initial, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(sent.Delta, 3u);
  expectCommon(sent.Common, "increment");

  // The call count is taken after the successful increment, so the comparison at the end covers
  // just the two refused operations.
  const std::size_t before = agent->Calls().size();
  DecrementOptions dec;
  dec.Cas = 1;
  EXPECT_EQ(kv.Decrement(c, "n", dec).error().Message(),
            "invalid arguments: cas is not supported by the server for the Decrement operation");
  IncrementOptions incCas;
  incCas.Cas = 1;
  EXPECT_TRUE(base::Is(kv.Increment(c, "n", incCas).error(), ErrInvalidArgument));
  EXPECT_EQ(agent->Calls().size(), before) << "nothing is sent";
}

TEST_F(providerFixture, ErrorTranslations) {
  // Exists: a missing document is no error; a deleted one keeps its CAS.
  agent->Script(Mode::kFail, {}, kvError(ErrDocumentNotFound));
  auto missing = kv.Exists(c, "k", ExistsOptions{});
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_FALSE(missing->Exists());
  EXPECT_EQ(missing->Cas(), 0u);
  quillon::GetMetaResult meta;
  // The server can still report metadata for a deleted document. The answer then succeeds with
  // Exists() false and CAS 5, unlike the missing document above, whose CAS is 0.
  meta.Cas = 5;
  meta.Deleted = 1;
  agent->Script(Mode::kAnswer, meta);
  auto deleted = kv.Exists(c, "k", ExistsOptions{});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->Exists());
  EXPECT_EQ(deleted->Cas(), 5u);
  EXPECT_EQ(agent->Calls().back().op, "GetMeta");

  // Append: not stored means the document is missing, inside the SDK's record.
  agent->Script(Mode::kFail, {},
                kvError(quillon::ErrNotStored, quillon::memd::StatusNotStored));
  auto appended = kv.Append(c, "k", {'x', 'y'}, AppendOptions{});
  ASSERT_FALSE(appended.has_value());
  const auto* rec = appended.error().Payload<KeyValueError>();
  ASSERT_NE(rec, nullptr) << appended.error().Message();
  EXPECT_EQ(rec->InnerError, ErrDocumentNotFound);
  EXPECT_EQ(rec->DocumentID, "k");
  // The core's sentinel is replaced by ErrDocumentNotFound and not wrapped, so code that tests for
  // the core's own error no longer finds it.
  EXPECT_FALSE(base::Is(appended.error(), quillon::ErrNotStored));
  EXPECT_EQ(agent->Last<quillon::AdjoinOptions>().Value.view(), "xy");

  // Another server error leaves as the SDK's record with its inner error.
  agent->Script(Mode::kFail, {}, kvError(ErrDocumentExists));
  auto inserted = kv.Insert(c, "k", 1, InsertOptions{});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_NE(inserted.error().Payload<KeyValueError>(), nullptr);
  EXPECT_TRUE(base::Is(inserted.error(), ErrDocumentExists));
}

TEST_F(providerFixture, RefusedBeforeSending) {
  // A transcoder that fails both ways with one stored error, which lets the test compare the
  // returned error with that very object.
  struct refusing final : Transcoder {
    base::Result<encodedValue> Encode(const Value&) const override { return std::unexpected(err); }
    base::Error Decode(std::string_view, uint32_t, const ValueTarget&) const override { return err; }
    base::Error err = base::Error::New("cannot encode");
  };
  auto t = std::make_shared<refusing>();
  UpsertOptions opts;
  opts.Transcoder = t;
  // The transcoder's error must come back as it is, without a key-value record around it, hence
  // equality where other tests use base::Is.
  EXPECT_EQ(kv.Upsert(c, "k", 1, opts).error(), t->err);
  UpsertOptions observed;
  observed.PersistTo = 1;
  // Observing a write relies on its mutation token, so PersistTo is refused up front once the
  // collection has tokens turned off. The change affects this test alone, since gtest builds a new
  // fixture for each test.
  c.useMutationTokens = false;
  EXPECT_EQ(kv.Upsert(c, "k", 1, observed).error().Message(),
            "invalid arguments: cannot use observe based durability without mutation tokens");
  EXPECT_TRUE(agent->Calls().empty());
  // A refusal returns early, and the operation's span must be ended on that path too. Spans with
  // other names are skipped.
  for (const auto& s : spans->spans) {
    if (s->name == "upsert") {
      EXPECT_TRUE(s->ended);
    }
  }
}

TEST_F(providerFixture, ObserveDurabilityNeedsATokenAndEnoughCopies) {
  UpsertOptions opts;
  opts.ReplicateTo = 1;
  // The write itself is answered, but UUID 0 leaves it without a token, so there is nothing to
  // observe and the operation reports an error.
  agent->Script(Mode::kAnswer, stored(1, 0));
  EXPECT_EQ(kv.Upsert(c, "k", 1, opts).error().Message(), "expected a mutation token");

  // One replica: ReplicateTo 2 is impossible, refused before any poll, the write's result kept.
  agent->replicas = 1;
  // UUID 5 yields a real token this time, so the call gets past the token check and fails on the
  // number of copies instead.
  agent->Script(Mode::kAnswer, stored(2, 5));
  opts.ReplicateTo = 2;
  auto got = kv.Upsert(c, "k", 1, opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrDurabilityImpossible)) << got.error().Message();
  // The write did happen although the call failed. The error carries its result, and CAS 2 proves
  // that it belongs to the second scripted answer.
  const MutationResult* written = resultOfUndurableWrite<MutationResult>(got.error());
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->Cas(), 2u);
  for (const auto& call : agent->Calls()) EXPECT_NE(call.op, "ObserveVb");
}

TEST_F(providerFixture, CollectionIDAndSnapshots) {
  // An empty scope or collection name counts as the default one. All three spellings must resolve
  // to id 0 locally, which the empty call and span lists after the loop confirm.
  for (auto [scope, coll] : {std::pair{"", "_default"}, {"_default", ""}, {"", ""}}) {
    c.scopeName = scope;
    c.collectionName = coll;
    auto id = kv.getCollectionID(base::Context::Background(), c, nullptr, 1s, "");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, 0u);
  }
  EXPECT_TRUE(agent->Calls().empty());
  EXPECT_TRUE(spans->spans.empty()) << "no span for the default collection";

  // The default scope alone is not enough for the shortcut: a named collection inside it still has
  // to be looked up on the server.
  c.scopeName = "_default";
  c.collectionName = "other";
  quillon::GetCollectionIDResult cid;
  cid.CollectionID = 9;
  agent->Script(Mode::kAnswer, cid);
  auto id = kv.getCollectionID(base::Context::Background(), c, nullptr, 1s, "dave");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, 9u);
  ASSERT_EQ(agent->Calls().size(), 1u);
  EXPECT_EQ(agent->Calls()[0].op, "GetCollectionID _default.other");
  auto sent = agent->Last<quillon::GetCollectionIDOptions>();
  EXPECT_EQ(sent.User, "dave");
  // The null strategy given to the call is passed through as null, with no wrapper or collection
  // default put in its place.
  EXPECT_EQ(sent.RetryStrategy, nullptr);

  agent->replicas = 2;
  auto snapshot = kv.snapshotProvider->WaitForConfigSnapshot(base::Context::Background(),
                                                             std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)->NumReplicas().value(), 2);
}

}  // namespace
}  // namespace plover
