// Wait until ready on the core path over a fake core wait: what reaches the core client, the
// errors that come back, and a cancellation that still waits for the one callback.
#include "plover/wait_until_ready.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/timer.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

// The tests compare only the wrappers built around this strategy, so a null action is enough of an
// answer.
struct readyCountingStrategy final : RetryStrategy {
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return nullptr;
  }
};

// Records what the core client was asked, and answers through `answer` on another thread.
struct fakeCoreWait {
  // The handle given to the code under test. Cancel fulfils a promise, so the answering thread can
  // block until the cancellation has arrived. A promise takes a value once, so a second Cancel on
  // the same handle would throw.
  struct pendingOp final : quillon::PendingOp {
    std::promise<void> cancelled;
    void Cancel() override { cancelled.set_value(); }
  };

  quillon::WaitUntilReadyDeadline deadline{};
  quillon::WaitUntilReadyOptions opts;
  std::shared_ptr<pendingOp> op = std::make_shared<pendingOp>();
  std::thread answerer;

  // The answering thread works on this object, so it is joined before the members go; destroying a
  // joinable std::thread would end the process. If the wait was never dispatched there is no
  // thread to join.
  ~fakeCoreWait() {
    if (answerer.joinable()) answerer.join();
  }

  // The returned function keeps a pointer to this fake, which must outlive it. It serves one call
  // per fake: assigning a second thread over a still joinable `answerer` would terminate.
  coreWaitFunc func(std::function<void(fakeCoreWait&, quillon::WaitUntilReadyCallback)> answer) {
    return [this, answer](quillon::WaitUntilReadyDeadline d, quillon::WaitUntilReadyOptions o,
                          quillon::WaitUntilReadyCallback cb) -> base::Result<std::shared_ptr<quillon::PendingOp>> {
      // Both are stored before the thread starts, so `answer` sees them complete.
      deadline = d;
      opts = std::move(o);
      // The callback may run before `op` has been returned, so the code under test must cope with
      // an answer that arrives ahead of its handle.
      answerer = std::thread([this, answer, cb = std::move(cb)] { answer(*this, cb); });
      return op;
    };
  }
};

void succeed(fakeCoreWait&, const quillon::WaitUntilReadyCallback& cb) {
  quillon::WaitUntilReadyResult r;
  cb(&r, {});
}

TEST(WaitUntilReadyCoreTest, CopiesTheOptionsAndFillsTheDefaults) {
  auto defaultWrapper = newCoreRetryStrategyWrapper(std::make_shared<readyCountingStrategy>());
  const auto deadline = base::Timer::Due(std::chrono::seconds(60));
  {
    fakeCoreWait fake;
    EXPECT_FALSE(waitUntilReadyCore(fake.func(succeed), defaultWrapper, deadline, {}));
    EXPECT_EQ(fake.deadline, deadline);
    EXPECT_EQ(fake.opts.DesiredState, quillon::ClusterStateOnline);
    EXPECT_TRUE(fake.opts.ServiceTypes.empty());
    // Pointer equality: without a strategy in the options, the default wrapper itself is passed
    // on, not a new one around the same strategy.
    EXPECT_EQ(fake.opts.RetryStrategy, defaultWrapper);
  }
  {
    fakeCoreWait fake;
    WaitUntilReadyOptions opts{.DesiredState = ClusterStateDegraded,
                               .ServiceTypes = {ServiceTypeQuery, ServiceTypeAnalytics, ServiceTypeQuery},
                               .RetryStrategy = std::make_shared<readyCountingStrategy>()};
    EXPECT_FALSE(waitUntilReadyCore(fake.func(succeed), defaultWrapper, deadline, opts));
    EXPECT_EQ(fake.opts.DesiredState, quillon::ClusterStateDegraded);
    // Order and duplicates survive the mapping: Query, Analytics, Query becomes Qerva, Wrenq,
    // Qerva.
    EXPECT_EQ(fake.opts.ServiceTypes,
              (std::vector<quillon::ServiceType>{quillon::QervaService, quillon::WrenqService, quillon::QervaService}));
    ASSERT_NE(fake.opts.RetryStrategy, nullptr);
    EXPECT_NE(fake.opts.RetryStrategy, defaultWrapper);  // a new wrapper around the options' strategy
  }
}

TEST(WaitUntilReadyCoreTest, TheCoreErrorComesBackEnhanced) {
  fakeCoreWait fake;
  auto timeout = [](fakeCoreWait&, const quillon::WaitUntilReadyCallback& cb) {
    quillon::TimeoutError core;
    core.InnerError = quillon::ErrUnambiguousTimeout;
    core.OperationID = "WaitUntilReady";
    core.RetryAttempts = 3;
    cb(nullptr, quillon::MakeError(std::move(core)));
  };
  base::Error err = waitUntilReadyCore(fake.func(timeout), nullptr, base::Timer::Due(std::chrono::seconds(1)), {});
  // TimeoutError is this namespace's record here, while the callback delivered
  // quillon::TimeoutError, so finding one shows that the record was converted and its fields
  // carried over.
  const auto* rec = base::As<TimeoutError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->OperationID, "WaitUntilReady");
  EXPECT_EQ(rec->RetryAttempts, 3u);
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout));
}

TEST(WaitUntilReadyCoreTest, ARefusalAtDispatchComesBackAtOnce) {
  // The callback is dropped uncalled, so a wait that blocked on it after a failed dispatch would
  // hang here.
  coreWaitFunc refuse = [](auto, auto, auto) -> base::Result<std::shared_ptr<quillon::PendingOp>> {
    return std::unexpected(quillon::ErrInvalidArgument);
  };
  EXPECT_TRUE(base::Is(waitUntilReadyCore(refuse, nullptr, {}, {}), ErrInvalidArgument));
}

TEST(WaitUntilReadyCoreTest, ACancelledContextCancelsTheCoreWaitAndStillAwaitsItsCallback) {
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel = cancelFn;
  fakeCoreWait fake;
  std::atomic<bool> calledBack{false};
  // The core client's way: on cancel, call back once with its request-cancelled error.
  auto onCancel = [&calledBack, cancel](fakeCoreWait& f, const quillon::WaitUntilReadyCallback& cb) {
    // Cancelling from the answering thread ensures that the wait has already been dispatched when
    // the context ends.
    cancel();
    // Blocks until the code under test calls Cancel on the handle; a cancellation that is not
    // passed on hangs the test.
    f.op->cancelled.get_future().wait();
    std::this_thread::yield();
    // Set before the callback, so a wait that returned on cancellation alone could reach the check
    // below while this is still false.
    calledBack = true;
    cb(nullptr, quillon::ErrRequestCanceled);
  };
  WaitUntilReadyOptions opts{.Context = ctx};
  base::Error err = waitUntilReadyCore(fake.func(onCancel), nullptr, {}, opts);
  EXPECT_TRUE(calledBack);
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
}

}  // namespace
}  // namespace plover
