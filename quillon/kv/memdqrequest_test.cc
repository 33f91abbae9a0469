/*
 * Drives a memdQRequest through its ends (a response, an error, a cancellation, a deadline) and
 * checks that competing ends yield one outcome. The fake connection and the call recorder stand on
 * either side of the request: waitingIn links it to the connection, which a winning cancellation
 * asks to let go, and the callback reports each delivery to the recorder. The racing tests start
 * their threads from a latch, join them all, and only then read the results. The remaining tests
 * run mostly on one thread and cover deadline timers, retry bookkeeping, resource unit totals,
 * telemetry order and the timeout error built from a request.
 */
#include "quillon/kv/memdqrequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/tracer_component.h"

namespace quillon {
namespace {

// A connection as a request sees it: the ownership step and the letting go of the connection
// client, over one link.
class FakeConn final : public memdRequestHolder, public std::enable_shared_from_this<FakeConn> {
 public:
  // Link first, then look at the flag; a request completed meanwhile is unlinked and refused.
  bool Take(memdQRequest& req) {
    // Fails when the request already has a holder, so one link never serves two connections. Were
    // the flag read before this step, a request completing between the two would stay linked with
    // nobody left to unlink it.
    if (!req.waitingIn.CompareAndSwap(nullptr, shared_from_this())) return false;
    if (req.Completed()) {
      // The result is ignored on purpose: a canceller may have removed the link already through
      // CancelRequest, and either way the request no longer waits here.
      req.waitingIn.CompareAndSwap(shared_from_this(), nullptr);
      return false;
    }
    return true;
  }
  // Records the error even when the link is already gone; the return value tells whether this very
  // call removed it. The lock covers only the list, not the exchange on the link.
  bool CancelRequest(memdQRequest& req, const base::Error& err) override {
    {
      std::lock_guard lock(mu);
      cancelled.push_back(err);
    }
    return req.waitingIn.CompareAndSwap(shared_from_this(), nullptr);
  }
  std::string LocalAddress() const override { return "127.0.0.1:40000"; }
  std::string Address() const override { return "127.0.0.1:11210"; }
  std::string CanonicalAddress() const override { return "127.0.0.1:11210"; }

  // Returns a copy made under the lock, so a caller can compare it while another thread still
  // cancels.
  std::vector<base::Error> Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }

 private:
  std::mutex mu;
  std::vector<base::Error> cancelled;
};

// What the callback saw, call by call.
struct Calls {
  struct Call {
    // Kept for comparing addresses only, since the fake responses point at plain ints and must not
    // be dereferenced. Null when the callback came without a response.
    const memdQResponse* resp;
    base::Error err;
  };
  std::mutex mu;
  std::vector<Call> calls;

  // The returned function captures this object by pointer, so the recorder has to stay in place
  // for as long as the request may still call back.
  memdQRequestCallback Callback() {
    return [this](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
      std::lock_guard lock(mu);
      calls.push_back({resp, err});
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Responses are only passed along, never read: any distinct address stands for one.
const memdQResponse* FakeResponse(int& slot) { return reinterpret_cast<const memdQResponse*>(&slot); }

// Each round sets eight threads on one request: two each that take it, answer it, cancel it with
// the callback, and cancel it without.
TEST(MemdQRequestTest, OneShotCompletesExactlyOnceWhoeverRaces) {
  const base::Error response_err = base::Error::New("response error");
  const base::Error cancel_err = base::Error::New("request canceled");
  constexpr int kRounds = 200;
  constexpr int kThreadsPerKind = 2;
  int response_slot = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto conn = std::make_shared<FakeConn>();
    auto req = std::make_shared<memdQRequest>();
    Calls calls;
    req->Callback = calls.Callback();
    std::atomic<int> cancel_wins{0};
    std::atomic<bool> taken{false};

    // The count must equal the threads started below, 4 * 2 = 8. With a larger count all of them
    // would wait forever; with a smaller one the race would start before everyone had arrived.
    std::latch start(4 * kThreadsPerKind);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreadsPerKind; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (conn->Take(*req)) taken = true;
      });
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // Odd rounds deliver an error along with the response and even rounds a plain success, as
        // either one completes a one-shot request.
        req->tryCallback(FakeResponse(response_slot), (round % 2) ? response_err : base::Error());
      });
      threads.emplace_back([&] {
        start.arrive_and_wait();
        req->cancelWithCallback(cancel_err);
      });
      threads.emplace_back([&] {
        start.arrive_and_wait();
        // A winning internalCancel returns true and leaves the callback uncalled, so these wins
        // are counted apart from the callbacks.
        if (req->internalCancel(cancel_err)) ++cancel_wins;
      });
    }
    for (std::thread& t : threads) t.join();

    ASSERT_TRUE(req->Completed());
    const size_t callbacks = calls.Count();
    // One winner overall: either one callback and no internalCancel win, or no callback and one
    // such win.
    ASSERT_EQ(callbacks + static_cast<size_t>(cancel_wins.load()), 1u) << "round " << round;
    // Both kinds of callback can carry an error, so the response pointer tells them apart:
    // tryCallback was given a non-null one here. Reading the list without its lock is fine once
    // the threads are joined.
    const bool response_won = callbacks == 1 && calls.calls[0].resp != nullptr;
    if (!response_won) {
      // A cancellation won: it let go of the connection if one had the request by then, and the
      // request is left with no holder.
      EXPECT_EQ(req->waitingIn.Load(), nullptr);
      if (callbacks == 1) {
        EXPECT_EQ(calls.calls[0].err, cancel_err);
      }
      // Zero when the cancellation won before the connection had linked the request, one when the
      // link was there to be released.
      EXPECT_LE(conn->Cancelled().size(), 1u);
    } else {
      EXPECT_TRUE(conn->Cancelled().empty());
    }
  }
}

TEST(MemdQRequestTest, PersistentGetsEverySuccessThenOneErrorThroughCancellation) {
  auto conn = std::make_shared<FakeConn>();
  memdQRequest req;
  req.Persistent = true;
  Calls calls;
  req.Callback = calls.Callback();
  ASSERT_TRUE(conn->Take(req));

  int slots[3] = {};
  // A success leaves a persistent request open and linked, so the three slots arrive in order as
  // three separate calls.
  for (int& slot : slots) req.tryCallback(FakeResponse(slot), {});
  EXPECT_FALSE(req.Completed());
  ASSERT_EQ(calls.Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls.calls[i].resp, FakeResponse(slots[i]));
    EXPECT_FALSE(calls.calls[i].err);
  }
  EXPECT_TRUE(conn->Cancelled().empty());

  const base::Error end = base::Error::New("stream failed");
  int last = 0;
  // An error ends the persistent request, yet the response that came with it still reaches the
  // callback beside the error.
  req.tryCallback(FakeResponse(last), end);
  EXPECT_TRUE(req.Completed());
  ASSERT_EQ(calls.Count(), 4u);
  EXPECT_EQ(calls.calls[3].resp, FakeResponse(last));
  EXPECT_EQ(calls.calls[3].err, end);
  // The error went through internalCancel: the connection was asked to let go.
  EXPECT_EQ(conn->Cancelled(), std::vector<base::Error>{end});
  EXPECT_EQ(req.waitingIn.Load(), nullptr);

  // Nothing reaches the callback after that, success or error.
  req.tryCallback(FakeResponse(last), {});
  req.tryCallback(FakeResponse(last), end);
  req.cancelWithCallback(end);
  EXPECT_EQ(calls.Count(), 4u);
  EXPECT_FALSE(conn->Take(req));
}

// Three failing responses and three cancellations compete for one persistent request that no
// connection holds; the callback must see a single error, whichever thread wins.
TEST(MemdQRequestTest, PersistentErrorsFromSeveralThreadsCompleteOnce) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    memdQRequest req;
    req.Persistent = true;
    std::atomic<int> errors{0};
    req.Callback = [&](const memdQResponse*, memdQRequest&, const base::Error& err) {
      if (err) ++errors;
    };
    std::latch start(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        req.tryCallback(nullptr, base::Error::New("failed"));
      });
      threads.emplace_back([&] {
        start.arrive_and_wait();
        req.cancelWithCallback(base::Error::New("canceled"));
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(errors.load(), 1) << "round " << round;
  }
}

TEST(MemdQRequestTest, CancellationAfterCompletionDoesNothing) {
  auto conn = std::make_shared<FakeConn>();
  memdQRequest req;
  Calls calls;
  req.Callback = calls.Callback();
  ASSERT_TRUE(conn->Take(req));
  // The connection resolved the response and let go of the link before completing.
  ASSERT_TRUE(req.waitingIn.CompareAndSwap(conn, nullptr));
  req.tryCallback(nullptr, {});
  ASSERT_EQ(calls.Count(), 1u);

  EXPECT_FALSE(req.internalCancel(base::Error::New("late")));
  req.cancelWithCallback(base::Error::New("late"));
  req.tryCallback(nullptr, base::Error::New("late"));
  EXPECT_EQ(calls.Count(), 1u);
  // The connection was never asked to let go, because the late cancellations lost on the completed
  // flag before reaching any holder.
  EXPECT_TRUE(conn->Cancelled().empty());
  EXPECT_FALSE(conn->Take(req)) << "a completed request is never accepted again";
  EXPECT_EQ(req.waitingIn.Load(), nullptr);
}

TEST(MemdQRequestTest, DeadlineTimerStoppedByCompletionAndHarmlessAfterIt) {
  auto req = std::make_shared<memdQRequest>();
  Calls calls;
  req->Callback = calls.Callback();
  std::atomic<bool> fired{false};
  // An hour is far longer than the test runs, so the timer can end only by being stopped, and the
  // flag must still be false at the end.
  req->SetTimer(base::Timer::AfterFunc(std::chrono::hours(1), [&fired] { fired = true; }));
  req->tryCallback(nullptr, {});
  ASSERT_TRUE(req->Timer());
  // Stop returns false when there is nothing left to stop. As the hour cannot have passed, that
  // means the completion had already stopped the timer.
  EXPECT_FALSE(req->Timer()->Stop()) << "the response stopped it already";

  // Armed after the completion: stopped when stored...
  req->SetTimer(base::Timer::AfterFunc(std::chrono::hours(1), [&fired] { fired = true; }));
  EXPECT_FALSE(req->Timer()->Stop());
  // ...and one that fires all the same only finds the request complete.
  std::promise<void> done;
  // The lambda shares ownership of the request but holds the promise by reference, so the test has
  // to wait for it before returning.
  base::Timer::AfterFunc(base::Duration::zero(), [req, &done] {
    req->cancelWithCallback(base::Error::New("unambiguous timeout"));
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(calls.Count(), 1u);
  EXPECT_FALSE(fired.load());
}

// A persistent request's first response can come before its dispatcher arms the deadline; the
// deadline has ended with that response all the same, though the request is not complete.
TEST(MemdQRequestTest, DeadlineArmedAfterAPersistentRequestsFirstResponseIsStopped) {
  auto req = std::make_shared<memdQRequest>();
  req->Persistent = true;
  Calls calls;
  req->Callback = calls.Callback();
  req->tryCallback(nullptr, {});
  // The request is still open here, so SetTimer cannot rely on completion alone to decide that the
  // deadline is over.
  ASSERT_FALSE(req->Completed());
  req->SetTimer(base::Timer::AfterFunc(std::chrono::hours(1), [] {}));
  EXPECT_FALSE(req->Timer()->Stop()) << "stopped when stored";
  EXPECT_EQ(calls.Count(), 1u);
}

TEST(MemdQRequestTest, RetryBookkeeping) {
  memdQRequest req;
  req.RetryStrategy = std::make_shared<failFastRetryStrategy>();
  EXPECT_EQ(req.RetryAttempts(), 0u);
  EXPECT_TRUE(req.RetryReasons().empty());

  // The same reason twice counts two attempts and lists once, in the order first seen.
  EXPECT_TRUE(retryOrchMaybeRetry(req, KVNotMyVBucketRetryReason).retry);
  EXPECT_TRUE(retryOrchMaybeRetry(req, NotReadyRetryReason).retry);
  EXPECT_TRUE(retryOrchMaybeRetry(req, KVNotMyVBucketRetryReason).retry);
  // An equal reason is the same reason, wherever it lives.
  const retryReason copy = NotReadyRetryReason;
  req.recordRetryAttempt(copy);
  const auto [attempts, reasons] = req.Retries();
  // Two for the first reason, one for the second and one recorded through the copy.
  EXPECT_EQ(attempts, 4u);
  EXPECT_EQ(req.RetryAttempts(), 4u);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], &KVNotMyVBucketRetryReason);
  // The list holds the address of the shared constant, not that of the local copy recorded last.
  EXPECT_EQ(reasons[1], &NotReadyRetryReason);
  EXPECT_EQ(req.RetryReasons(), reasons);
  // Not an always-retry reason: the fail-fast strategy says no, and nothing is recorded.
  EXPECT_FALSE(retryOrchMaybeRetry(req, KVTemporaryFailureRetryReason).retry);
  EXPECT_EQ(req.RetryAttempts(), 4u);
}

TEST(MemdQRequestTest, IdentityConnectionInfoAndUnits) {
  memdQRequest req;
  EXPECT_EQ(req.magic, memd::CmdMagicReq);
  EXPECT_EQ(req.Identifier(), "0");
  // Above 2147483647, the largest signed 32-bit value, so an identifier formatted as signed would
  // come out negative.
  req.SetOpaque(4000000000u);
  EXPECT_EQ(req.Identifier(), "4000000000");

  req.command = memd::CmdGet;
  EXPECT_TRUE(req.Idempotent());
  req.command = memd::CmdSubDocMultiLookup;
  EXPECT_FALSE(req.Idempotent());
  req.command = memd::CmdSet;
  EXPECT_FALSE(req.Idempotent());

  const memdQRequestConnInfo none = req.ConnectionInfo();
  EXPECT_EQ(none.lastDispatchedTo, "");
  EXPECT_EQ(none.lastDispatchedFrom, "");
  EXPECT_EQ(none.lastConnectionID, "");
  EXPECT_EQ(none.lastDispatchedAt, base::Timer::Clock::time_point{});
  const base::Timer::Clock::time_point at(std::chrono::seconds(5));
  req.SetConnectionInfo({"127.0.0.1:11210", "127.0.0.1:40000", "c1", at});
  EXPECT_EQ(req.ConnectionInfo().lastConnectionID, "c1");
  EXPECT_EQ(req.ConnectionInfo().lastDispatchedAt, at);

  EXPECT_FALSE(req.ResourceUnits());
  req.AddResourceUnits(std::nullopt, std::nullopt);
  EXPECT_FALSE(req.ResourceUnits()) << "no frame, no totals";
  req.AddResourceUnits(memd::ReadUnitsFrame{5}, std::nullopt);
  // One frame is enough to start the totals; the missing side counts as zero.
  EXPECT_EQ(req.ResourceUnits(), (ResourceUnitResult{5, 0}));
  req.AddResourceUnits(memd::ReadUnitsFrame{2}, memd::WriteUnitsFrame{3});
  EXPECT_EQ(req.ResourceUnits(), (ResourceUnitResult{7, 3}));
  // Sums beyond 16 bits hold at the top instead of wrapping to a small count.
  req.AddResourceUnits(memd::ReadUnitsFrame{65530}, memd::WriteUnitsFrame{65535});
  // The reads would be 7 + 65530 = 65537 and the writes 3 + 65535 = 65538, which would wrap to 1
  // and 2 in 16 bits.
  EXPECT_EQ(req.ResourceUnits(), (ResourceUnitResult{65535, 65535}));

  memdQRequest lookedUp;
  lookedUp.AddResourceUnitsFromUnitResult(std::nullopt);
  EXPECT_FALSE(lookedUp.ResourceUnits());
  lookedUp.AddResourceUnitsFromUnitResult(ResourceUnitResult{1, 2});
  EXPECT_EQ(lookedUp.ResourceUnits(), (ResourceUnitResult{1, 2}));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(MemdQRequestTest, DeadlineFinishesTheTelemetryOnlyWhenItWins) {
  std::vector<std::string> events;
  // The last argument is called when the handler finishes, which puts the telemetry and the
  // callback into one ordered list of events.
  opTelemetryHandler handler(opTracer({}, spanWrapper{}), "kv", "get", opTelemetryHandler::Clock::now(),
                             [&](std::string_view, std::string_view, opTelemetryHandler::Clock::time_point) {
                               events.push_back("finish");
                             });
  memdQRequest req;
  req.Callback = [&](const memdQResponse*, memdQRequest&, const base::Error& err) {
    events.push_back(fmt::format("callback: {}", err));
  };
  req.cancelWithCallbackAndFinishTracer(base::Error::New("timeout"), &handler);
  // The second deadline and the Cancel after it both lose, so neither adds an event. The expected
  // list also fixes the order: telemetry finishes before the callback runs.
  req.cancelWithCallbackAndFinishTracer(base::Error::New("timeout"), &handler);
  req.Cancel();
  EXPECT_EQ(events, (std::vector<std::string>{"finish", "callback: timeout"}));
}

TEST(TimeoutErrorTest, MadeFromTheRequest) {
  memdQRequest req;
  req.SetOpaque(314);
  req.recordRetryAttempt(KVTemporaryFailureRetryReason);
  req.SetConnectionInfo({"127.0.0.1:11210", "127.0.0.1:50000", "conn-1", {}});
  req.AddResourceUnits(std::nullopt, memd::WriteUnitsFrame{3});
  // Dated five milliseconds back, so the observed time has a known lower bound without any
  // sleeping.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  TimeoutError t = makeTimeoutError(start, "Upsert", errUnambiguousTimeout, req);
  EXPECT_EQ(t.InnerError, errUnambiguousTimeout);
  EXPECT_EQ(t.OperationID, "Upsert");
  EXPECT_EQ(t.Opaque, "314");
  EXPECT_GE(t.TimeObserved, std::chrono::milliseconds(5));
  EXPECT_EQ(t.RetryAttempts, 1u);
  EXPECT_EQ(t.RetryReasons, (std::vector<const RetryReason*>{&KVTemporaryFailureRetryReason}));
  EXPECT_EQ(t.LastDispatchedTo, "127.0.0.1:11210");
  EXPECT_EQ(t.LastDispatchedFrom, "127.0.0.1:50000");
  EXPECT_EQ(t.LastConnectionID, "conn-1");
  EXPECT_EQ(t.Internal.ResourceUnits, (ResourceUnitResult{0, 3}));
  // The built error matches the general timeout error, while InnerError keeps the specific one
  // passed in.
  EXPECT_TRUE(base::Is(MakeError(t), ErrTimeout));
}

}  // namespace
}  // namespace quillon
