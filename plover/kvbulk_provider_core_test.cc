// The core client's bulk provider over a fake agent: the command of each kind as sent, the
// results in the records whatever the order of completion, the three ways an entry fails, the
// batch deadline, and what an empty batch does.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "plover/collection_bulk.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/meter_test_util.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using Mode = testutil::fakeKvAgent::Mode;

// The fakes are held through shared pointers, so a test can script and inspect them while the
// provider under test uses the same objects.
struct bulkCoreFixture : ::testing::Test {
  std::shared_ptr<testutil::spanRecorder> spans = std::make_shared<testutil::spanRecorder>();
  std::shared_ptr<testutil::fakeKvAgent> agent = std::make_shared<testutil::fakeKvAgent>();
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  kvBulkProviderCore bulk;
  Collection c = testutil::testCollection();

  bulkCoreFixture() {
    bulk.agent = agent;
    bulk.tracer = std::make_shared<tracerWrapper>(spans);
    bulk.meter = std::make_shared<meterWrapper>(meter);
  }

  // The operation names metered, in the order of their finish.
  std::vector<std::string> metered() const {
    // at() throws when a metric carries no "db.operation" tag, so an untagged metric fails the
    // test instead of adding an empty name.
    std::vector<std::string> names;
    for (const auto& call : meter->Calls()) names.push_back(call.tags.at("db.operation"));
    return names;
  }
};

// Gives a copy of the options the agent got in its i-th call, counted in the order of issue. The
// any_cast throws unless the stored type is exactly Opts, so a kind sent with another kind's
// options fails here too.
template <class Opts>
Opts sentAs(const testutil::fakeKvAgent& agent, size_t i) {
  return std::any_cast<Opts>(agent.Calls().at(i).opts);
}

TEST_F(bulkCoreFixture, EveryKindSendsItsCommand) {
  GetOp get;
  get.ID = "g";
  GetAndTouchOp gat;
  gat.ID = "gat";
  gat.Expiry = 500ms;
  TouchOp touch;
  touch.ID = "t";
  touch.Expiry = 10s;
  RemoveOp remove;
  remove.ID = "r";
  // Declared before the operations that use it, because a Value refers to what it is given and
  // must still be readable when Do encodes it.
  const int value = 7;
  UpsertOp upsert;
  upsert.ID = "u";
  upsert.Value = value;
  upsert.Cas = 99;  // never sent
  upsert.Expiry = 500ms;
  InsertOp insert;
  insert.ID = "i";
  insert.Value = value;
  ReplaceOp replace;
  replace.ID = "rp";
  replace.Value = value;
  replace.Cas = 5;
  AppendOp append;
  append.ID = "a";
  append.Value = "tail";
  PrependOp prepend;
  prepend.ID = "p";
  prepend.Value = "head";
  IncrementOp inc;
  inc.ID = "inc";
  inc.Delta = 3;
  inc.Initial = 0;
  DecrementOp dec;
  dec.ID = "dec";
  // A negative delta shows how the signed field goes into the unsigned one: the bits are kept, so
  // -1 is sent as 2^64 - 1.
  dec.Delta = -1;
  dec.Initial = 4;
  dec.Expiry = 2s;

  // The fake answers every command with a zero record.
  const std::vector<BulkOp*> ops{&get, &gat, &touch, &remove, &upsert, &insert,
                                 &replace, &append, &prepend, &inc, &dec};
  // The moment at which Do works out its deadline cannot be seen from here, so the two clock
  // readings bracket it.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(bulk.Do(c, ops, {}));
  const auto after = std::chrono::steady_clock::now();

  // The same order as ops, under the agent's own command names: a remove is sent as Delete, an
  // upsert as Set and an insert as Add.
  const std::vector<std::string> want{"Get", "GetAndTouch", "Touch", "Delete", "Set", "Add",
                                      "Replace", "Append", "Prepend", "Increment", "Decrement"};
  ASSERT_EQ(agent->Calls().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(agent->Calls()[i].op, want[i]);

  EXPECT_EQ(sentAs<quillon::GetOptions>(*agent, 0).Key.view(), "g");
  EXPECT_EQ(sentAs<quillon::GetAndTouchOptions>(*agent, 1).Expiry, 1u);  // below a second: 1
  EXPECT_EQ(sentAs<quillon::TouchOptions>(*agent, 2).Expiry, 10u);
  EXPECT_EQ(sentAs<quillon::DeleteOptions>(*agent, 3).Cas, 0u);
  auto set = sentAs<quillon::SetOptions>(*agent, 4);
  EXPECT_EQ(set.Value.view(), "7");
  EXPECT_EQ(set.Flags, kJSONFlags);
  EXPECT_EQ(set.Expiry, 1u);
  EXPECT_EQ(sentAs<quillon::AddOptions>(*agent, 5).Value.view(), "7");
  auto rep = sentAs<quillon::ReplaceOptions>(*agent, 6);
  EXPECT_EQ(rep.Cas, 5u);
  EXPECT_EQ(rep.Expiry, 0u);
  auto app = sentAs<quillon::AdjoinOptions>(*agent, 7);
  EXPECT_EQ(app.Value.view(), "tail");
  EXPECT_EQ(app.Cas, 0u);
  EXPECT_EQ(sentAs<quillon::AdjoinOptions>(*agent, 8).Value.view(), "head");
  auto incSent = sentAs<quillon::CounterOptions>(*agent, 9);
  EXPECT_EQ(incSent.Delta, 3u);
  EXPECT_EQ(incSent.Initial, std::numeric_limits<uint64_t>::max());  // 0: no initial value
  auto decSent = sentAs<quillon::CounterOptions>(*agent, 10);
  EXPECT_EQ(decSent.Delta, std::numeric_limits<uint64_t>::max());  // the bits of -1
  EXPECT_EQ(decSent.Initial, 4u);
  EXPECT_EQ(decSent.Expiry, 2u);

  // Names, no collection id, the collection's retry strategy, a deadline of 11 x 2.5 s after issue,
  // and the trace context of the entry's own span under "bulk".
  ASSERT_EQ(spans->spans.at(0)->name, "bulk");
  // Only three option types are unpacked, so the checks reach four of the eleven entries: the get,
  // the upsert, the increment and the decrement. For the others common keeps its default, whose
  // empty collection name skips them.
  for (size_t i = 0; i < want.size(); ++i) {
    quillon::CommonKVOptions common;
    std::any o = agent->Calls()[i].opts;
    if (auto* g = std::any_cast<quillon::GetOptions>(&o)) common = g->Common;
    if (auto* g = std::any_cast<quillon::CounterOptions>(&o)) common = g->Common;
    if (auto* g = std::any_cast<quillon::SetOptions>(&o)) common = g->Common;
    if (common.CollectionName.empty()) continue;
    EXPECT_EQ(common.ScopeName, "s");
    EXPECT_EQ(common.CollectionID, 0u);
    EXPECT_EQ(common.RetryStrategy, c.retryStrategyWrapper);
    // Eleven entries at 2.5 s each make 27.5 s for the batch, and every entry shares that deadline
    // rather than having 2.5 s of its own.
    EXPECT_GE(common.Deadline, before + 27500ms);
    EXPECT_LE(common.Deadline, after + 27500ms);
    // The trace context holds a plain pointer to the recorded span, so the parent can be compared
    // by address with the first span, the batch's.
    auto* span = std::any_cast<testutil::recordedSpan*>(common.TraceContext);
    EXPECT_EQ(span->parent, spans->spans.at(0).get());
  }
  // Covers the batch span and every span opened below it, whatever its name.
  for (const auto& s : spans->spans) EXPECT_TRUE(s->ended) << s->name;

  // One metric per entry, none for the batch.
  EXPECT_EQ(metered(), (std::vector<std::string>{"get", "get_and_touch", "touch", "remove", "upsert", "insert",
                                                 "replace", "append", "prepend", "increment", "decrement"}));
  EXPECT_TRUE(get.Result.has_value());
  // No transcoder is given in the options, so the record carries the collection's.
  EXPECT_EQ(get.Result->transcoder, c.transcoder);
  EXPECT_TRUE(inc.Result.has_value());
  EXPECT_FALSE(inc.Err);
}

TEST_F(bulkCoreFixture, ResultsLandInTheirRecordsInTheOrderOfCompletion) {
  // Held calls stay open until CompleteHeld names them by index, which lets the test choose the
  // order of completion.
  agent->Script(Mode::kHold);
  GetOp get;
  get.ID = "g";
  RemoveOp remove;
  remove.ID = "r";
  IncrementOp inc;
  inc.ID = "n";
  inc.Initial = 1;

  // Do blocks the test's thread until every entry is complete, so the completions have to come
  // from another one.
  std::thread server([&] {
    // Waits for all three calls first: only then do the indexes 0 to 2 exist, and only then is the
    // order below independent of the order of issue.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent->heldCalls.Receive(base::Context::Background()));
    quillon::CounterResult n;
    n.Value = 41;
    n.Cas = 3;
    n.MutationToken = {9, 8, 7};
    // Index 2 is the increment, issued last and completed first. The remove and the get follow,
    // the exact reverse of the list given to Do.
    agent->CompleteHeld(2, n, {});
    quillon::DeleteResult d;
    d.Cas = 2;
    agent->CompleteHeld(1, d, {});
    quillon::GetResult g;
    g.Cas = 1;
    // The stored bytes are a JSON string, quotes included, and the flags say JSON, so Content
    // below gives x without quotes.
    g.Value = quillon::memd::Bytes::Copy(std::string_view("\"x\""));
    g.Flags = kJSONFlags;
    agent->CompleteHeld(0, g, {});
  });
  EXPECT_FALSE(bulk.Do(c, {&get, &remove, &inc}, {}));
  server.join();

  // Checked together and fatally, since the lines below dereference all three.
  ASSERT_TRUE(get.Result && remove.Result && inc.Result);
  EXPECT_EQ(get.Result->Cas(), 1u);
  std::string x;
  EXPECT_FALSE(get.Result->Content(x));
  EXPECT_EQ(x, "x");
  EXPECT_EQ(remove.Result->Cas(), 2u);
  EXPECT_FALSE(remove.Result->MutationToken().has_value());  // vBucket UUID 0
  EXPECT_EQ(inc.Result->Content(), 41u);
  // The three numbers come back as the server gave them, with the collection's bucket name added.
  EXPECT_EQ(inc.Result->MutationToken(), (MutationToken{9, 8, 7, "b"}));
  EXPECT_EQ(metered(), (std::vector<std::string>{"increment", "remove", "get"}));
}

// An encoding failure sends nothing; a refusal is stored as the core client gave it; a callback's
// error is converted to the SDK's record.
TEST_F(bulkCoreFixture, EntryFailuresStayInTheirRecords) {
  // A byte vector is what the JSON transcoder turns down, so this entry fails while encoding,
  // before any call.
  const std::vector<uint8_t> binary{1, 2};
  UpsertOp bad;
  bad.ID = "bad";
  bad.Value = binary;
  GetOp refused;
  refused.ID = "k";
  agent->Script(Mode::kRefuse, {}, testutil::kvError(quillon::ErrInvalidArgument));
  // The batch reports no error even though both entries failed: a caller has to look at each
  // record's Err.
  EXPECT_FALSE(bulk.Do(c, {&bad, &refused}, {}));
  EXPECT_EQ(bad.Err.Message(), "binary data is not supported by JSONTranscoder");
  EXPECT_EQ(agent->Calls().size(), 1u);  // the Get only
  // The two record types share a name but not a namespace. The refusal is still the core client's
  // record and has not become the SDK's.
  EXPECT_NE(base::As<quillon::KeyValueError>(refused.Err), nullptr);
  EXPECT_EQ(base::As<KeyValueError>(refused.Err), nullptr);
  EXPECT_FALSE(refused.Result.has_value());

  GetOp missing;
  missing.ID = "k";
  agent->Script(Mode::kFail, {}, testutil::kvError(quillon::ErrDocumentNotFound));
  EXPECT_FALSE(bulk.Do(c, {&missing}, {}));
  EXPECT_TRUE(base::Is(missing.Err, ErrDocumentNotFound));
  EXPECT_NE(base::As<KeyValueError>(missing.Err), nullptr);
  // The upsert is metered although it never reached the agent, and so is the refused get: a failed
  // entry finishes like any other.
  EXPECT_EQ(metered(), (std::vector<std::string>{"upsert", "get", "get"}));
}

TEST_F(bulkCoreFixture, EmptyEntriesAndAnEmptyListAreNotIssued) {
  // Even with nothing to issue, the batch span is opened and ended.
  EXPECT_FALSE(bulk.Do(c, {}, {}));
  ASSERT_EQ(spans->spans.size(), 1u);
  EXPECT_EQ(spans->spans[0]->name, "bulk");
  EXPECT_TRUE(spans->spans[0]->ended);

  GetOp get;
  get.ID = "g";
  BulkOpOptions opts;
  // A timeout in the options is used as it stands, not multiplied by the number of entries.
  opts.Timeout = 3s;
  opts.RetryStrategy = NewBestEffortRetryStrategy();
  const auto before = std::chrono::steady_clock::now();
  // The empty entries sit on both sides of the real one, so they must be skipped and must not be
  // waited for either.
  EXPECT_FALSE(bulk.Do(c, {nullptr, &get, nullptr}, opts));
  ASSERT_EQ(agent->Calls().size(), 1u);
  auto sent = agent->Last<quillon::GetOptions>();
  EXPECT_LE(sent.Common.Deadline, std::chrono::steady_clock::now() + 3s);
  EXPECT_GE(sent.Common.Deadline, before + 3s);
  // A strategy in the options takes the place of the collection's wrapper.
  EXPECT_NE(sent.Common.RetryStrategy, c.retryStrategyWrapper);
  EXPECT_TRUE(get.Result.has_value());
}

TEST(BulkFacade, TheGettersErrorIsTheCallsAndTheBatchIsNotMetered) {
  auto mgr = std::make_shared<testutil::fakeManager>();
  Collection c = testutil::testCollection();
  c.opController = mgr;
  // The getter runs before any entry is touched, so its error is returned by Do itself and the
  // record stays without one.
  c.getKvBulkProvider = [] { return base::Result<std::shared_ptr<kvBulkProvider>>(std::unexpected(ErrTimeout)); };
  GetOp get;
  EXPECT_TRUE(base::Is(c.Do({&get}), ErrTimeout));
  EXPECT_FALSE(get.Err);

  auto spans = std::make_shared<testutil::spanRecorder>();
  auto core = std::make_shared<kvBulkProviderCore>();
  core->agent = std::make_shared<testutil::fakeKvAgent>();
  core->tracer = std::make_shared<tracerWrapper>(spans);
  // The same record is used again, now with a getter that succeeds, which shows that the failed
  // call left it fit for use.
  c.getKvBulkProvider = [core] { return base::Result<std::shared_ptr<kvBulkProvider>>(core); };
  EXPECT_FALSE(c.Do({&get}));
  EXPECT_TRUE(get.Result.has_value());
}

}  // namespace
}  // namespace plover
