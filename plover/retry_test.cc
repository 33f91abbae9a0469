/*
 * Checks the retry decisions with fake requests and strategies, without sleeping and without a
 * server. FakeRequest stands for a request of the SDK and carries its own strategy into
 * retryOrchMaybeRetry; FakeCoreRequest goes through the wrapper, where SeeingStrategy notes what
 * arrives. ScriptedStrategy returns a preset action, so the decision is tested apart from the
 * backoff. Times rest on fixedNow and log lines are recorded, which lets both be compared exactly.
 */
#include "plover/retry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "plover/errors.h"
#include "plover/logging_test_util.h"

namespace plover {
namespace {

using base::kMillisecond;
using base::kSecond;

TEST(BestEffortRetryStrategyTest, DefaultBackoffDoublesFromOneMillisecondUpToHalfASecond) {
  // The calculator is copied, since backoffCalculator returns a reference into a strategy that is
  // gone at the end of this statement.
  const BackoffCalculator calc = NewBestEffortRetryStrategy()->backoffCalculator();
  // Up to the cap, attempt n gives 1 ms times 2 to the n, so 8 gives 256 ms. The last two rows use
  // counts far beyond what a 64-bit power of two can hold, so the cap must hold there as well.
  const std::vector<std::pair<uint32_t, base::Duration>> cases = {
      {0, 1 * kMillisecond},   {1, 2 * kMillisecond},    {3, 8 * kMillisecond},
      {8, 256 * kMillisecond}, {9, 500 * kMillisecond},  // 512 ms is capped
      {1000, 500 * kMillisecond}, {std::numeric_limits<uint32_t>::max(), 500 * kMillisecond},
  };
  for (const auto& [attempt, want] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(calc(attempt), want);
  }
}

// A request of the SDK's gRPC path.
class FakeRequest final : public internalRetryRequest {
 public:
  bool Idempotent() const override { return idempotent; }
  std::string Identifier() const override { return "op-7"; }
  uint32_t RetryAttempts() const override { return attempts; }
  std::vector<const RetryReason*> RetryReasons() const override { return reasons; }
  void recordRetryAttempt(const RetryReason& reason) override {
    // The count goes up before the search for duplicates: a second retry for the same reason adds
    // an attempt but no new entry.
    ++attempts;
    for (const RetryReason* r : reasons)
      if (*r == reason) return;
    reasons.push_back(&reason);
  }
  std::shared_ptr<const RetryStrategy> retryStrategy() const override { return strategy; }

  bool idempotent = false;
  uint32_t attempts = 0;
  std::vector<const RetryReason*> reasons;
  std::shared_ptr<const RetryStrategy> strategy;
};

base::Duration decide(const RetryStrategy& strategy, const RetryRequest& req, const RetryReason& reason) {
  const auto action = strategy.RetryAfter(req, reason);
  return action ? action->Duration() : base::Duration::zero();
}

TEST(BestEffortRetryStrategyTest, RetriesWhatIdempotenceAllows) {
  struct Case {
    bool idempotent;
    const RetryReason& reason;
    uint32_t attempts;
    base::Duration want;  // zero: no retry
  };
  // The rows pair reasons that allow a non-idempotent retry with ones that don't. Where a retry is
  // due, the wait follows the attempts: 3 gives 8 ms, 2 gives 4 ms, and 9 gives the 500 ms cap.
  const std::vector<Case> cases = {
      {false, SocketCloseInFlightRetryReason, 0, {}},
      {false, UnknownRetryReason, 4, {}},
      {false, ServiceNotAvailableRetryReason, 3, 8 * kMillisecond},
      {false, KVLockedRetryReason, 0, 1 * kMillisecond},
      {true, UnknownRetryReason, 2, 4 * kMillisecond},
      {true, SocketCloseInFlightRetryReason, 9, 500 * kMillisecond},
  };
  const auto strategy = NewBestEffortRetryStrategy();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reason.Description() << " idempotent=" << c.idempotent);
    FakeRequest req;
    req.idempotent = c.idempotent;
    req.attempts = c.attempts;
    EXPECT_EQ(decide(*strategy, req, c.reason), c.want);
  }

  // A calculator of the caller's replaces the default.
  FakeRequest req;
  req.attempts = 2;
  // The lambda waits whole seconds, which the default, capped at 500 ms, can't produce, so 2 s
  // shows that it was the one called. The request isn't idempotent, so the reason has to allow the
  // retry.
  const auto custom = NewBestEffortRetryStrategy([](uint32_t attempt) { return attempt * kSecond; });
  EXPECT_EQ(decide(*custom, req, ServiceNotAvailableRetryReason), 2 * kSecond);
}

// Answers as told and remembers whether it was asked.
class ScriptedStrategy final : public RetryStrategy {
 public:
  explicit ScriptedStrategy(std::shared_ptr<const RetryAction> answer) : answer_(std::move(answer)) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    ++asked;
    return answer_;
  }
  // Mutable because RetryAfter is const; counting here tells a strategy that was passed over from
  // one that answered no.
  mutable int asked = 0;

 private:
  std::shared_ptr<const RetryAction> answer_;
};

// A plain function, as the now parameter is a function pointer and can't take a lambda with
// captures. The fixed instant lets d.at be compared for equality.
RetryClock::time_point fixedNow() { return RetryClock::time_point(std::chrono::hours(1)); }

TEST(RetryOrchMaybeRetryTest, DecidesLogsAndRecords) {
  using testutil::LogLine;
  const auto no = std::make_shared<NoRetryRetryAction>();
  struct Case {
    const char* name;
    bool idempotent;
    uint32_t attempts;
    const RetryReason& reason;
    std::shared_ptr<const RetryStrategy> strategy;
    bool retry;
    base::Duration wait;
    std::vector<LogLine> log;
    // Read only when the strategy is a ScriptedStrategy; the best-effort rows hold false although
    // theirs is asked.
    bool strategyAsked;
  };
  // For reasons that always retry, the attempts index the ladder: 0 gives 1 ms, 2 gives 50 ms, 4
  // gives 500 ms and 5 gives 1 s. The first row adds a strategy that refuses, to show that it is
  // not consulted. The last two rows refuse in different ways, null against a zero wait, yet log
  // the same line.
  const std::vector<Case> cases = {
      {"always retry on the sixth try, whatever the strategy", true, 5, NotReadyRetryReason,
       std::make_shared<ScriptedStrategy>(no), true, kSecond,
       {{LogDebug, "Will retry request. Backoff=1s, OperationID=op-7. Reason=NOT_READY"}}, false},
      {"always retry without a strategy", false, 5, NotReadyRetryReason, nullptr, true, kSecond,
       {{LogDebug, "Will retry request. Backoff=1s, OperationID=op-7. Reason=NOT_READY"}}, false},
      {"ladder first step", false, 0, KVNotMyVBucketRetryReason, nullptr, true, 1 * kMillisecond,
       {{LogDebug, "Will retry request. Backoff=1ms, OperationID=op-7. Reason=KV_NOT_MY_VBUCKET"}}, false},
      {"ladder third step", false, 2, KVCollectionOutdatedRetryReason, nullptr, true, 50 * kMillisecond,
       {{LogDebug, "Will retry request. Backoff=50ms, OperationID=op-7. Reason=KV_COLLECTION_OUTDATED"}}, false},
      {"ladder fifth step", false, 4, NotReadyRetryReason, nullptr, true, 500 * kMillisecond,
       {{LogDebug, "Will retry request. Backoff=500ms, OperationID=op-7. Reason=NOT_READY"}}, false},
      {"no strategy", true, 0, ServiceNotAvailableRetryReason, nullptr, false, {}, {}, false},
      {"best effort declines", false, 1, SocketCloseInFlightRetryReason, NewBestEffortRetryStrategy(), false, {},
       {{LogDebug, "Won't retry request.  OperationID=op-7. Reason=SOCKET_CLOSED_WHILE_IN_FLIGHT"}}, false},
      {"best effort waits", false, 3, ServiceNotAvailableRetryReason, NewBestEffortRetryStrategy(), true,
       8 * kMillisecond,
       {{LogDebug, "Will retry request. Backoff=8ms, OperationID=op-7. Reason=SERVICE_NOT_AVAILABLE"}}, false},
      {"no action", true, 0, KVLockedRetryReason, std::make_shared<ScriptedStrategy>(nullptr), false, {},
       {{LogDebug, "Won't retry request.  OperationID=op-7. Reason=KV_LOCKED"}}, true},
      {"zero action", true, 0, KVLockedRetryReason, std::make_shared<ScriptedStrategy>(no), false, {},
       {{LogDebug, "Won't retry request.  OperationID=op-7. Reason=KV_LOCKED"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::RecordingLogger logger;
    FakeRequest req;
    req.idempotent = c.idempotent;
    req.attempts = c.attempts;
    req.strategy = c.strategy;
    const RetryDecision d = retryOrchMaybeRetry(req, c.reason, fixedNow);
    EXPECT_EQ(d.retry, c.retry);
    EXPECT_EQ(logger.Take(), c.log);
    if (c.retry) {
      EXPECT_EQ(d.at, fixedNow() + c.wait);
      EXPECT_EQ(req.attempts, c.attempts + 1);
      EXPECT_EQ(req.reasons, (std::vector<const RetryReason*>{&c.reason}));
    } else {
      // A refusal must leave the request as it was, since a raised count would change the next
      // wait.
      EXPECT_EQ(req.attempts, c.attempts);
      EXPECT_TRUE(req.reasons.empty());
    }
    // The cast gives null for a missing strategy and for a best-effort one, which skips the check.
    if (auto scripted = std::dynamic_pointer_cast<const ScriptedStrategy>(c.strategy)) {
      EXPECT_EQ(scripted->asked > 0, c.strategyAsked);
    }
  }
}

TEST(RetryOrchMaybeRetryTest, WaitsBeyondTheClockAreHeldAtItsEnd) {
  FakeRequest req;
  // One hour plus the longest duration would pass the clock's range, so the sum has to stop at its
  // last instant and still count as a retry.
  req.strategy = std::make_shared<ScriptedStrategy>(std::make_shared<WithDurationRetryAction>(base::Duration::max()));
  const RetryDecision d = retryOrchMaybeRetry(req, KVLockedRetryReason, fixedNow);
  EXPECT_TRUE(d.retry);
  EXPECT_EQ(d.at, RetryClock::time_point::max());
}

// A core client request.
class FakeCoreRequest final : public quillon::RetryRequest {
 public:
  bool Idempotent() const override { return true; }
  std::string Identifier() const override { return "0x2a"; }
  uint32_t RetryAttempts() const override { return 6; }
  std::vector<const quillon::RetryReason*> RetryReasons() const override { return reasons; }
  // A call here fails the test: counting the retry is left to the core client's own loop.
  void recordRetryAttempt(const quillon::RetryReason&) override { ADD_FAILURE() << "the strategy records nothing"; }
  std::shared_ptr<const quillon::RetryStrategy> retryStrategy() const override { return nullptr; }

  std::vector<const quillon::RetryReason*> reasons;
};

// Keeps what it saw of the request.
class SeeingStrategy final : public RetryStrategy {
 public:
  // Values are copied out because the adapter passed as req is gone once the wrapper's call
  // returns. The reason is kept by address, so the test can check identity.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason& reason) const override {
    idempotent = req.Idempotent();
    identifier = req.Identifier();
    attempts = req.RetryAttempts();
    reasons = req.RetryReasons();
    seenReason = &reason;
    return answer;
  }
  std::shared_ptr<const RetryAction> answer;
  mutable bool idempotent = false;
  mutable std::string identifier;
  mutable uint32_t attempts = 0;
  mutable std::vector<const RetryReason*> reasons;
  mutable const RetryReason* seenReason = nullptr;
};

TEST(CoreRetryStrategyWrapperTest, TheCoreRequestReachesTheStrategyAndItsAnswerComesBack) {
  auto seeing = std::make_shared<SeeingStrategy>();
  seeing->answer = std::make_shared<WithDurationRetryAction>(3 * kMillisecond);
  const auto wrapper = newCoreRetryStrategyWrapper(seeing);
  FakeCoreRequest req;
  // One reason the SDK lists and one it does not: both pass, in their order.
  req.reasons = {&quillon::PipelineOverloadedRetryReason, &ServiceNotAvailableRetryReason};

  const auto action = wrapper->RetryAfter(req, quillon::ConnectionErrorRetryReason);
  // Pointer equality: the wrapper hands back the very action, not a copy.
  EXPECT_EQ(action, seeing->answer);
  EXPECT_TRUE(seeing->idempotent);
  EXPECT_EQ(seeing->identifier, "0x2a");
  EXPECT_EQ(seeing->attempts, 6u);
  EXPECT_EQ(seeing->reasons, req.reasons);
  EXPECT_EQ(seeing->seenReason, &quillon::ConnectionErrorRetryReason);

  seeing->answer = nullptr;
  EXPECT_EQ(wrapper->RetryAfter(req, UnknownRetryReason), nullptr);

  // The default strategy through the wrapper, as the core client asks it.
  const auto bestEffort = newCoreRetryStrategyWrapper(NewBestEffortRetryStrategy());
  // FakeCoreRequest is idempotent with 6 attempts, so the reason passes and the wait is 1 ms
  // doubled six times, 64 ms.
  EXPECT_EQ(bestEffort->RetryAfter(req, UnknownRetryReason)->Duration(), 64 * kMillisecond);
}

TEST(TranslateCoreRetryReasonsTest, KeepsTheOrderAndDropsWhatIsNoReason) {
  testutil::RecordingLogger logger;
  // The null sits in the middle, so both the drop and the order of its neighbours show.
  EXPECT_EQ(translateCoreRetryReasons({&KVLockedRetryReason, nullptr, &NotReadyRetryReason}),
            (std::vector<const RetryReason*>{&KVLockedRetryReason, &NotReadyRetryReason}));
  EXPECT_EQ(logger.Take(), (std::vector<testutil::LogLine>{
                               {LogError, "Failed to assert quillon retry reason to plover retry reason: <nil>"}}));
  EXPECT_TRUE(translateCoreRetryReasons({}).empty());
}

}  // namespace
}  // namespace plover
