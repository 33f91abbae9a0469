/*
 * Drives the retry decision with a fake request, canned strategies and a fixed clock, so that due
 * times can be compared exactly. The orchestration tests also read back the log through the
 * fixture's recording logger, which makes the level and wording of the messages part of what is
 * checked. The other tests cover the idempotent opcodes, the backoff formula and the timer path,
 * the last on the real clock.
 */
#include "quillon/core/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/log.h"
#include "quillon/core/log_test_util.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;

// One hour past the clock's epoch, a constant, so every expected due time is this instant plus the
// wait. It is a plain function because the parameter it is passed to is a function pointer.
RetryClock::time_point FixedNow() { return RetryClock::time_point(std::chrono::hours(1)); }

// A request that records what the orchestrator does to it; a plain list without the record's
// duplicate handling, so each recorded attempt shows.
class FakeRequest final : public RetryRequest {
 public:
  explicit FakeRequest(std::shared_ptr<const RetryStrategy> strategy = nullptr, bool idempotent = true)
      : strategy_(std::move(strategy)), idempotent_(idempotent) {}

  bool Idempotent() const override { return idempotent_; }
  std::string Identifier() const override { return "42"; }
  // The count is the length of the list, so each recorded attempt moves the next fixed wait one
  // step up.
  uint32_t RetryAttempts() const override { return static_cast<uint32_t>(recorded.size()); }
  std::vector<const RetryReason*> RetryReasons() const override { return recorded; }
  // Keeps only the address, so the reason must outlive this request; the tests pass the header's
  // constants.
  void recordRetryAttempt(const RetryReason& reason) override { recorded.push_back(&reason); }
  std::shared_ptr<const RetryStrategy> retryStrategy() const override { return strategy_; }

  std::vector<const RetryReason*> recorded;

 private:
  std::shared_ptr<const RetryStrategy> strategy_;
  bool idempotent_;
};

// Answers what it was built with, and counts how often it was asked.
class FixedStrategy final : public RetryStrategy {
 public:
  // A null action is allowed and is what the "no action" case uses.
  explicit FixedStrategy(std::shared_ptr<const RetryAction> action) : action_(std::move(action)) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    ++asked;
    return action_;
  }
  // Mutable because RetryAfter is const.
  mutable int asked = 0;

 private:
  std::shared_ptr<const RetryAction> action_;
};

// GoogleTest builds a new fixture for each test, so each starts with a recorder of its own.
class RetryOrchTest : public ::testing::Test {
 protected:
  // The lines logged since the last call, as "<level>:<text>".
  std::vector<std::string> Logged() {
    std::vector<std::string> out;
    for (const testutil::LogLine& l : logger_.Take()) out.push_back(fmt::format("{}:{}", static_cast<int>(l.level), l.text));
    return out;
  }

  testutil::RecordingLogger logger_;
};

TEST_F(RetryOrchTest, AlwaysRetryReasonsClimbTheLadderWhateverTheStrategy) {
  // Would refuse if it were asked; the count checked at the end shows that it never was.
  const auto never = std::make_shared<FixedStrategy>(std::make_shared<NoRetryRetryAction>());
  struct Case {
    const char* name;
    std::shared_ptr<const RetryStrategy> strategy;
    bool idempotent;
    const RetryReason& reason;
  };
  const Case cases[] = {
      {"no strategy", nullptr, true, KVNotMyVBucketRetryReason},
      {"fail fast", std::make_shared<failFastRetryStrategy>(), true, NotReadyRetryReason},
      {"refusing, not idempotent", never, false, MemdWriteFailure},
  };
  // The five steps, then one second twice to show that the wait stops growing. The first call sees
  // 0 recorded attempts and waits 1 ms, the sixth sees 5 and waits 1000 ms.
  const milliseconds ladder[] = {milliseconds(1),   milliseconds(10),   milliseconds(50),  milliseconds(100),
                                 milliseconds(500), milliseconds(1000), milliseconds(1000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each case, so the waits start again from 1 ms.
    FakeRequest req(c.strategy, c.idempotent);
    for (milliseconds wait : ladder) {
      const RetryDecision d = retryOrchMaybeRetry(req, c.reason, &FixedNow);
      EXPECT_TRUE(d.retry);
      EXPECT_EQ(d.at, FixedNow() + wait);
    }
    EXPECT_EQ(req.recorded.size(), std::size(ladder));
    EXPECT_EQ(*req.recorded.front(), c.reason);
  }
  EXPECT_EQ(never->asked, 0);
  // The first line comes from the first call of the first case, hence 1 ms and that case's reason.
  // The leading 3 is the debug level.
  EXPECT_EQ(Logged().front(), "3:Will retry request. Backoff=1ms, OperationID=42. Reason=KV_NOT_MY_VBUCKET");
}

TEST_F(RetryOrchTest, OtherReasonsAreTheStrategysCall) {
  struct Case {
    const char* name;
    std::shared_ptr<const RetryStrategy> strategy;
    bool retry;
    std::vector<std::string> logged;
  };
  // The two spaces after "request." are in the logged text and must match it.
  const std::string wont = "3:Won't retry request.  OperationID=42. Reason=KV_LOCKED";
  const Case cases[] = {
      {"no strategy", nullptr, false, {}},
      {"fail fast", std::make_shared<failFastRetryStrategy>(), false, {wont}},
      {"no action", std::make_shared<FixedStrategy>(nullptr), false, {wont}},
      {"zero duration",
       std::make_shared<FixedStrategy>(std::make_shared<WithDurationRetryAction>(base::Duration::zero())), false,
       {wont}},
      {"20 ms", std::make_shared<FixedStrategy>(std::make_shared<WithDurationRetryAction>(milliseconds(20))), true,
       {"3:Will retry request. Backoff=20ms, OperationID=42. Reason=KV_LOCKED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)logger_.Take();
    FakeRequest req(c.strategy);
    const RetryDecision d = retryOrchMaybeRetry(req, KVLockedRetryReason, &FixedNow);
    EXPECT_EQ(d.retry, c.retry);
    if (c.retry) {
      EXPECT_EQ(d.at, FixedNow() + milliseconds(20));
    }
    // A refusal must leave the attempt count alone, or a later reason that always retries would
    // start on too long a wait.
    EXPECT_EQ(req.recorded.size(), c.retry ? 1u : 0u);
    EXPECT_EQ(Logged(), c.logged);
  }
}

// An hour past the epoch plus the largest duration lies beyond the clock's last instant. Plain
// addition would overflow, so the due time has to stop at the maximum.
TEST_F(RetryOrchTest, AHugeStrategyWaitHoldsAtTheClocksEnd) {
  FakeRequest req(std::make_shared<FixedStrategy>(std::make_shared<WithDurationRetryAction>(base::Duration::max())));
  const RetryDecision d = retryOrchMaybeRetry(req, KVLockedRetryReason, &FixedNow);
  EXPECT_TRUE(d.retry);
  EXPECT_EQ(d.at, RetryClock::time_point::max());
}

TEST(RetryTest, FourteenIdempotentOpcodes) {
  const memd::CmdCode idempotent[] = {
      memd::CmdGet,          memd::CmdGetReplica,       memd::CmdGetMeta,         memd::CmdSubDocGet,
      memd::CmdSubDocExists, memd::CmdSubDocGetCount,   memd::CmdNoop,            memd::CmdStat,
      memd::CmdGetRandom,    memd::CmdCollectionsGetID, memd::CmdCollectionsGetManifest,
      memd::CmdGetClusterConfig, memd::CmdObserve,      memd::CmdObserveSeqNo,
  };
  // Goes through all 256 values, so an opcode wrongly added to the set fails just as a missing one
  // does.
  for (unsigned code = 0; code < 256; ++code) {
    const auto cmd = static_cast<memd::CmdCode>(code);
    const bool listed = std::find(std::begin(idempotent), std::end(idempotent), cmd) != std::end(idempotent);
    EXPECT_EQ(isIdempotentCommand(cmd), listed) << "opcode " << code;
  }
  // The loop covers this opcode too; it is named because a lookup is easily taken to be in the
  // set.
  EXPECT_FALSE(isIdempotentCommand(memd::CmdSubDocMultiLookup));
}

TEST(RetryTest, ExponentialBackoff) {
  using std::chrono::nanoseconds;
  struct Case {
    base::Duration min, max;
    double factor;
    uint32_t attempt;
    base::Duration want;
  };
  // Each row gives minimum, maximum, factor, attempt and expected wait. With the defaults, attempt
  // 8 is 2^8 x 1 ms = 256 ms, while attempt 9 would be 512 ms and is cut to 500. In the last row
  // the capped value rounds up to 2^63 as a double, so the result must come from the explicit
  // range check.
  const Case cases[] = {
      // Zero or less takes the defaults: 1 ms, 500 ms, 2.
      {{}, {}, 0, 0, milliseconds(1)},
      {{}, {}, 0, 3, milliseconds(8)},
      {{}, {}, 0, 8, milliseconds(256)},
      {{}, {}, 0, 9, milliseconds(500)},
      {{}, {}, 0, 12, milliseconds(500)},
      {-milliseconds(1), -milliseconds(1), -1, 2, milliseconds(4)},
      // The minimum wins over a smaller maximum.
      {milliseconds(100), milliseconds(50), 2, 0, milliseconds(100)},
      {milliseconds(100), milliseconds(50), 2, 7, milliseconds(100)},
      // Truncated to whole nanoseconds: 3 x 1.5 = 4.5.
      {nanoseconds(3), milliseconds(1), 1.5, 1, nanoseconds(4)},
      // A factor below one shrinks the wait, down to the minimum.
      {milliseconds(8), milliseconds(100), 0.5, 0, milliseconds(8)},
      // No overflow at the top of the range.
      {milliseconds(1), base::Duration::max(), 2, 200, base::Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min.count() << " " << c.max.count() << " " << c.factor << " " << c.attempt);
    EXPECT_EQ(ExponentialBackoff(c.min, c.max, c.factor)(c.attempt), c.want);
  }
}

TEST(RetryTest, MaybeRetryRequestRedispatchesOnlyWhenARetryIsDue) {
  std::promise<void> ran;
  // Has no strategy, yet is retried, since the reason passed below always retries.
  FakeRequest always;
  const RetryDecision d = MaybeRetryRequest(always, KVNotMyVBucketRetryReason, [&ran] { ran.set_value(); });
  EXPECT_TRUE(d.retry);
  // Blocks until redispatch has run, after a real wait of 1 ms, the first fixed step.
  ran.get_future().wait();
  // The due time must have been reached by now; a callback run too early could show up here.
  EXPECT_GE(RetryClock::now(), d.at);

  // The closure holds a second reference, so the count is 2 while the function exists. It falls
  // back to 1 only if every copy is destroyed by the time the call's statement ends.
  auto token = std::make_shared<int>(0);
  FakeRequest never;
  EXPECT_FALSE(MaybeRetryRequest(never, KVLockedRetryReason, [token] {}).retry);
  EXPECT_EQ(token.use_count(), 1) << "the function is dropped, not kept for later";
}

}  // namespace
}  // namespace quillon
