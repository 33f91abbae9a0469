// The key-value operation managers of both paths over fake providers: the effective timeout and
// the durability options with their warnings, the setters' error slot, the spans, the token and
// expiry conversions, Wait against a fake agent and the gRPC manager under the call runner.
#include "plover/kvopmanager_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_call_runner.h"
#include "plover/kv_core_fake_test_util.h"
#include "plover/kvopmanager_fl.h"
#include "plover/kvprovider_core.h"
#include "plover/logging_test_util.h"
#include "plover/provider_test_util.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using base::Duration;

// A transcoder that refuses every value.
class refusingTranscoder final : public Transcoder {
 public:
  // Both methods return the object's own error, so a test can compare what a manager reports with
  // refused itself and see that it came through unchanged.
  base::Result<encodedValue> Encode(const Value&) const override { return std::unexpected(refused); }
  base::Error Decode(std::string_view, uint32_t, const ValueTarget&) const override { return refused; }
  const base::Error refused = base::Error::New("no encoding for this value");
};

using testutil::kvTimeouts;

Collection makeCollection(TimeoutsConfig t = kvTimeouts(2500ms, 10s), bool tokens = true) {
  return testutil::testCollection(t, tokens);
}

struct kvOpFixture : testutil::fakeCoreProvider {
  kvProviderFl fl;
  kvOpFixture() { fl.tracer = kv.tracer; }
};

const char* const kCoerced = "Durable operation in use so timeout value coerced up to 1.5s";

TEST(KvOpManagerTest, EffectiveAndDurabilityTimeouts) {
  struct Case {
    const char* name;
    Duration explicitTimeout;
    DurabilityLevel level;
    unsigned persistTo;
    Duration kvTimeout, kvDurable;
    Duration want, wantDurability;
    int warnings;  // over CheckReadyForOp, DurabilityTimeout and Deadline
  };
  // A default below the floor is raised anew at each computation, hence three warnings; a raised
  // explicit timeout is stored, hence one. The durability timeout is 0.9 of the effective one:
  // 2500ms gives 2250ms, 1600ms gives 1440ms and is lifted to 1500ms, and 2'000'000'018ns gives
  // 1'800'000'016.2, cut to 1'800'000'016ns.
  const Case cases[] = {
      {"majority, low default: floor, warned at each computation", 0s, DurabilityLevelMajority, 0, 1s, 10s, 1500ms,
       1500ms, 3},
      {"majority takes KVTimeout, not KVDurableTimeout", 0s, DurabilityLevelMajority, 0, 2500ms, 10s, 2500ms, 2250ms, 0},
      {"persist to majority takes KVDurableTimeout", 0s, DurabilityLevelPersistToMajority, 0, 2500ms, 10s, 10s, 9s, 0},
      {"0.9 of the timeout below the floor", 0s, DurabilityLevelPersistToMajority, 0, 2500ms, 1600ms, 1600ms, 1500ms,
       0},
      {"majority and persist on active, low default", 0s, DurabilityLevelMajorityAndPersistOnMaster, 0, 2500ms, 1s,
       1500ms, 1500ms, 3},
      {"explicit timeout raised once and stored", 500ms, DurabilityLevelMajority, 0, 2500ms, 10s, 1500ms, 1500ms, 1},
      {"explicit timeout without a level stays", 500ms, DurabilityLevelUnknown, 0, 2500ms, 10s, 500ms, 0s, 0},
      {"PersistTo alone takes KVDurableTimeout", 0s, DurabilityLevelUnknown, 1, 2500ms, 10s, 10s, 0s, 0},
      {"odd nanoseconds are truncated", 1'000'000'009ns * 2, DurabilityLevelMajority, 0, 2500ms, 10s,
       2'000'000'018ns, 1'800'000'016ns, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::RecordingLogger log;
    kvOpFixture f;
    Collection c = makeCollection(kvTimeouts(tc.kvTimeout, tc.kvDurable));
    kvOpManagerCore m(c, "upsert", nullptr, f.kv);
    m.SetDuraOptions(tc.persistTo, 0, tc.level);
    m.SetTimeout(tc.explicitTimeout);
    // This is the first computation of the timeout. For the explicit 500ms row it also stores the
    // raised 1500ms, which the later calls then read without another warning.
    ASSERT_FALSE(m.CheckReadyForOp());
    EXPECT_EQ(m.DurabilityTimeout(), tc.wantDurability);
    // The manager reads the clock somewhere between these two readings, so its deadline must lie
    // between before + want and after + want. That pins the timeout without sleeping.
    const auto before = std::chrono::steady_clock::now();
    const auto deadline = m.Deadline();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(deadline, before + tc.want);
    EXPECT_LE(deadline, after + tc.want);
    EXPECT_EQ(m.Deadline(), deadline) << "the deadline is fixed on first use";
    // Checked after the second Deadline call, so the count also shows that a repeated call
    // computes nothing: the low defaults warn three times, not four.
    EXPECT_EQ(log.Texts(LogWarn), std::vector<std::string>(static_cast<std::size_t>(tc.warnings), kCoerced));

    // The gRPC manager's SetDuraOptions takes only a level, so the PersistTo row has no
    // counterpart there.
    if (tc.persistTo == 0) {  // the same rule on the gRPC path
      testutil::RecordingLogger flLog;
      kvOpManagerFl g(c, "upsert", nullptr, f.fl);
      g.SetDuraOptions(tc.level);
      g.SetTimeout(tc.explicitTimeout);
      // Timeout runs before CheckReadyForOp here, so the explicit 500ms is already stored as
      // 1500ms when the check reads it. The number of warnings is not compared on this path.
      EXPECT_EQ(g.Timeout(), tc.want);
      EXPECT_FALSE(g.CheckReadyForOp());
    }
  }
}

TEST(KvOpManagerTest, SetterErrorsAreRecordedAndNeverCleared) {
  struct Case {
    const char* name;
    bool tokens;
    unsigned persistTo, replicateTo;
    DurabilityLevel level;
    const char* want;  // "" for none
  };
  // A nonzero persistTo or replicateTo asks for observe-based durability. It needs mutation tokens
  // and goes only with DurabilityLevelUnknown, the unset level; even an explicit none counts as
  // mixing. Missing tokens do no harm when neither count is set, as the last row shows.
  const Case cases[] = {
      {"observe durability without tokens", false, 1, 0, DurabilityLevelUnknown,
       "invalid arguments: cannot use observe based durability without mutation tokens"},
      {"observe durability with an explicit none", true, 1, 0, DurabilityLevelNone,
       "invalid arguments: cannot mix observe based durability and synchronous durability"},
      {"observe durability with majority", true, 0, 1, DurabilityLevelMajority,
       "invalid arguments: cannot mix observe based durability and synchronous durability"},
      {"level 5", true, 0, 0, static_cast<DurabilityLevel>(5), "invalid arguments: unexpected durability level"},
      {"observe durability alone", true, 1, 2, DurabilityLevelUnknown, ""},
      {"none without observe durability", false, 0, 0, DurabilityLevelNone, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kvOpFixture f;
    Collection c = makeCollection(kvTimeouts(2500ms, 10s), tc.tokens);
    kvOpManagerCore m(c, "upsert", nullptr, f.kv);
    m.SetDuraOptions(tc.persistTo, tc.replicateTo, tc.level);
    base::Error err = m.CheckReadyForOp();
    // An empty error tests false and is compared as "", so one table column covers both failing
    // and accepted options.
    EXPECT_EQ(err ? err.Message() : "", tc.want);
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
    }
  }

  kvOpFixture f;
  Collection c = makeCollection();
  kvOpManagerFl g(c, "upsert", nullptr, f.fl);
  g.SetDuraOptions(static_cast<DurabilityLevel>(5));
  EXPECT_EQ(g.CheckReadyForOp().Message(), "invalid arguments: unexpected durability level");
  // SetDuraOptions returns before it stores anything when the level is refused, so the request
  // accessor still reports none.
  EXPECT_FALSE(g.DurabilityLevel().has_value());

  // An encoding failure survives later setters that succeed, on both paths.
  auto refusing = std::make_shared<refusingTranscoder>();
  kvOpManagerCore m(c, "upsert", nullptr, f.kv);
  // The transcoder must be in place before SetValue, which encodes at once; set afterwards, it
  // would have no part in the result.
  m.SetTranscoder(refusing);
  m.SetValue(42);
  m.SetDuraOptions(0, 0, DurabilityLevelMajority);
  m.SetTimeout(1s);
  EXPECT_EQ(m.CheckReadyForOp(), refusing->refused);
  kvOpManagerFl g2(c, "upsert", nullptr, f.fl);
  g2.SetTranscoder(refusing);
  g2.SetValue(42);
  g2.SetDuraOptions(DurabilityLevelMajority);
  EXPECT_EQ(g2.CheckReadyForOp(), refusing->refused);

  Collection bare = makeCollection();
  // With no transcoder on the collection either, the fallback for null is itself null, and
  // SetValue has to record an error instead of encoding.
  bare.transcoder = nullptr;
  kvOpManagerCore noTranscoder(bare, "upsert", nullptr, f.kv);
  noTranscoder.SetTranscoder(nullptr);
  noTranscoder.SetValue(42);
  EXPECT_EQ(noTranscoder.CheckReadyForOp().Message(), "expected a transcoder to be specified first");

  // Neither an explicit timeout nor a configured default exists, and without a durability level
  // the floor does not apply, so the effective timeout stays 0.
  Collection untimed = makeCollection(TimeoutsConfig{});
  kvOpManagerCore noTimeout(untimed, "get", nullptr, f.kv);
  EXPECT_EQ(noTimeout.CheckReadyForOp(), ErrOpManagerNoTimeout);
}

TEST(KvOpManagerTest, SpansLevelsAndTokens) {
  kvOpFixture f;
  Collection c = makeCollection();
  {
    // The constructor opens the operation's span and SetValue the encoding span, which fixes their
    // places in the list as 0 and 1.
    kvOpManagerCore m(c, "upsert", nullptr, f.kv);
    m.SetTranscoder(nullptr);
    m.SetValue(std::string("v"));
    m.SetDuraOptions(0, 0, DurabilityLevelMajorityAndPersistOnMaster);
    EXPECT_EQ(m.ValueBytes(), "\"v\"");
    EXPECT_EQ(m.DurabilityLevel(), quillon::memd::DurabilityLevelMajorityAndPersistOnMaster);
    m.Finish();
    m.Finish();
  }
  // An assertion rather than an expectation, because the next two lines index the list.
  ASSERT_EQ(f.spans->spans.size(), 2u);
  const testutil::recordedSpan& op = *f.spans->spans[0];
  const testutil::recordedSpan& encoding = *f.spans->spans[1];
  EXPECT_EQ(op.name, "upsert");
  EXPECT_EQ(op.attr("db.orvelle.durability"), "majorityAndPersistActive");
  EXPECT_TRUE(op.ended);
  EXPECT_EQ(encoding.name, "request_encoding");
  EXPECT_EQ(encoding.parent, &op);
  EXPECT_TRUE(encoding.ended);
  EXPECT_EQ(encoding.attr("db.operation"), "<unset>") << "the encoding span carries no attributes";

  // This manager opens a third span, which is the one back() refers to. An explicit none becomes
  // protocol level 0, so it sets no attribute and asks for no durability timeout.
  kvOpManagerCore none(c, "remove", nullptr, f.kv);
  none.SetDuraOptions(0, 0, DurabilityLevelNone);
  EXPECT_EQ(f.spans->spans.back()->attr("db.orvelle.durability"), "<unset>");
  EXPECT_EQ(none.DurabilityTimeout(), 0s);

  // A vBucket UUID of 0 marks a token as absent. Any other token is passed on with the
  // collection's bucket name, "b", added.
  EXPECT_EQ(none.EnhanceMt({.VbID = 7, .VbUUID = 0, .SeqNo = 9}), std::nullopt);
  EXPECT_EQ(none.EnhanceMt({.VbID = 7, .VbUUID = 11, .SeqNo = 9}), (MutationToken{7, 11, 9, "b"}));
}

TEST(KvOpManagerTest, DurationToExpiryTable) {
  // The 0.6s fraction matters: with 30 days and 400ms added it completes another second, so the
  // expected time ends in 2'592'001 rather than 2'592'000.
  const base::Time now = base::Time::Unix(1'700'000'000, 600'000'000);
  constexpr Duration day = 24h;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // The rule changes at exactly 30 days: one nanosecond less still gives the relative 2'591'999,
  // while 30 days gives an absolute time. A hundred years come to 3'153'600'000s, which with now
  // makes 4'853'600'000; wrapped to 32 bits that would be 558'632'704, a time in 1987, so the
  // maximum is expected instead.
  struct Case {
    Duration d;
    uint32_t want;
  } cases[] = {
      {0s, 0},
      {1ns, 1},
      {-5s, 1},
      {1900ms, 1},
      {29 * day, 2'505'600},
      {30 * day - 1ns, 2'591'999},
      {30 * day, 1'700'000'000 + 2'592'000},
      {30 * day + 400ms, 1'700'000'000 + 2'592'001},  // now's fraction carries
      {Duration(int64_t{kMax - 1'700'000'000} * 1'000'000'000), kMax},
      // Past 2106: the latest expiry, not a wrapped time long gone or a short relative one.
      {100 * 365 * day, kMax},
      {Duration::max(), kMax},
  };
  for (const Case& tc : cases) EXPECT_EQ(durationToExpiry(tc.d, now), tc.want) << tc.d.count() << "ns";

  // Unlike durationToExpiry, this conversion turns a positive part of a second into 0 and a
  // negative duration into 0, not 1.
  EXPECT_EQ(durationToSeconds32(1900ms), 1u);
  EXPECT_EQ(durationToSeconds32(500ms), 0u);
  EXPECT_EQ(durationToSeconds32(-3s), 0u);
  EXPECT_EQ(durationToSeconds32(Duration::max()), kMax);
}

// The caller's context ends while the agent holds the callback, which later runs on another
// thread: Wait cancels the request and returns only once the callback has delivered.
TEST(KvOpManagerTest, WaitCancelsAndAwaitsTheCallback) {
  kvOpFixture f;
  Collection c = makeCollection();
  // In this mode the agent keeps the callback until Complete is called, so the core thread below
  // decides when the outcome arrives.
  f.agent->Script(testutil::fakeKvAgent::Mode::kHold);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();

  // Atomic because the core thread writes it while the test's thread reads it before the join.
  std::atomic<bool> delivered{false};
  // The second Receive returns only when the pending operation is cancelled, so a Wait that failed
  // to cancel would leave the test hanging.
  std::thread core([&] {
    // Wait for the dispatch, then for the cancel of its pending op.
    (void)f.agent->heldCalls.Receive(base::Context::Background());
    (void)f.agent->HeldOp()->canceled.Receive(base::Context::Background());
    // Set before Complete, since Get may return as soon as the callback has run; set afterwards,
    // the check below could still read false.
    delivered = true;
    f.agent->Complete({}, quillon::ErrRequestCanceled);
  });
  GetOptions opts;
  opts.Context = ctx;
  auto got = f.kv.Get(c, "k", opts);
  // Read before the join, which would make the flag true no matter how early Get had returned.
  EXPECT_TRUE(delivered.load()) << "Wait returned before the callback ran";
  // The join comes before the first ASSERT, which returns from the test on failure: destroying a
  // thread that is still joinable terminates the program.
  core.join();
  ASSERT_FALSE(got.has_value());
  // The agent completed with the core client's error, so this also checks that EnhanceErr turned
  // it into the SDK's.
  EXPECT_TRUE(base::Is(got.error(), ErrRequestCanceled));

  // A refused dispatch comes back at once and unchanged; nothing is awaited.
  const base::Error refused = base::Error::New("refused at dispatch");
  f.agent->Script(testutil::fakeKvAgent::Mode::kRefuse, {}, refused);
  auto again = f.kv.Get(c, "k", GetOptions{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), refused);
}

TEST(KvOpManagerFlTest, OperationIdRetryReasonsAndFinish) {
  kvOpFixture f;
  Collection c = makeCollection();
  kvOpManagerFl a(c, "get", nullptr, f.fl);
  kvOpManagerFl b(c, "get", nullptr, f.fl);
  EXPECT_EQ(a.OperationID().size(), 6u);
  EXPECT_NE(a.OperationID(), b.OperationID());
  // The reasons are compared by address, and the wrapped error shows that the match looks through
  // the wrapping rather than at the outer error alone.
  EXPECT_EQ(a.RetryReasonFor(base::Wrap("server", ErrDocumentLocked)), &KVLockedRetryReason);
  EXPECT_EQ(a.RetryReasonFor(ErrServiceNotAvailable), &ServiceNotAvailableRetryReason);
  EXPECT_EQ(a.RetryReasonFor(ErrDocumentNotFound), nullptr);
  EXPECT_EQ(a.RetryStrategy(), c.retryStrategyWrapper->wrapped());

  // Never run: the span still ends, once, with no retries.
  b.Finish();
  b.Finish();
  // Spans are listed in the order of construction: a's is at 0 and b's at 1, although b finishes
  // first.
  const testutil::recordedSpan& unsent = *f.spans->spans.at(1);
  EXPECT_TRUE(unsent.ended);
  // Finish adds the retry count last, so back() finds it. The literal must be a uint32_t to match
  // the alternative held by the attribute's variant.
  EXPECT_EQ(unsent.attrs.back(), (std::pair<std::string, SpanAttributeValue>{"db.orvelle.retries", uint32_t{0}}));

  // Under the call runner a locked document is retried, and Finish reports the retry.
  a.SetTimeout(30s);
  // Counts the calls to the sender: the first meets a locked document, which RetryReasonFor maps
  // to KVLockedRetryReason, and the second succeeds. Two sends are therefore one retry in the
  // span.
  int sends = 0;
  flSendFunc<int, int> send = [&](const base::Context&, const int&, const quillonrpc::CallOptions&) -> base::Result<int> {
    if (++sends == 1) return std::unexpected(ErrDocumentLocked);
    return 7;
  };
  auto got = wrapFLOp<int, int>(a, 1, send);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(sends, 2);
  a.Finish();
  const testutil::recordedSpan& ran = *f.spans->spans.at(0);
  EXPECT_EQ(ran.attrs.back(), (std::pair<std::string, SpanAttributeValue>{"db.orvelle.retries", uint32_t{1}}));
}

}  // namespace
}  // namespace plover
