#include "plover/async_op.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

// A core operation whose callback runs on a thread of its own: when the test completes it, or
// when it is cancelled (then with the core client's request-canceled error), as the core client
// does.
class FakeOp final : public quillon::PendingOp {
 public:
  using Callback = std::function<void(base::Error)>;

  explicit FakeOp(Callback cb) : cb_(std::move(cb)) {}
  ~FakeOp() override {
    if (thread_.joinable()) thread_.join();
  }

  void Cancel() override {
    cancels_.fetch_add(1);
    Complete(quillon::ErrRequestCanceled);
  }
  // Runs the callback once, on another thread; later calls do nothing.
  void Complete(base::Error err) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this, err] { cb_(err); });
  }
  int Cancels() const { return cancels_.load(); }

 private:
  Callback cb_;
  std::mutex mu_;  // guards thread_
  std::thread thread_;
  std::atomic<int> cancels_{0};
};

// One blocking call in the callers' pattern: the stored error, replaced by Wait's when it has one.
struct Call {
  base::Error stored;
  bool callbackRan = false;  // written by the callback, read after Wait
  std::shared_ptr<FakeOp> op;

  base::Error Run(asyncOpManager& mgr, const std::function<void(FakeOp&)>& started = {}) {
    op = std::make_shared<FakeOp>([this, &mgr](base::Error err) {
      callbackRan = true;
      stored = err;
      if (err) {
        mgr.Reject();
      } else {
        mgr.Resolve();
      }
    });
    if (started) started(*op);
    if (base::Error err = mgr.Wait(std::shared_ptr<quillon::PendingOp>(op))) stored = err;
    return stored;
  }
};

TEST(AsyncOpManagerTest, ResultArrivesFromAnotherThread) {
  asyncOpManager mgr;
  Call call;
  EXPECT_FALSE(call.Run(mgr, [](FakeOp& op) { op.Complete({}); }));
  EXPECT_TRUE(call.callbackRan);
  EXPECT_TRUE(mgr.WasResolved());
  EXPECT_EQ(call.op->Cancels(), 0);

  asyncOpManager failing;
  Call failed;
  const base::Error boom = base::Error::New("boom");
  EXPECT_EQ(failed.Run(failing, [&](FakeOp& op) { op.Complete(boom); }), boom);
  EXPECT_FALSE(failing.WasResolved());
}

TEST(AsyncOpManagerTest, ContextEndingWhilePendingCancelsAndWaitsForTheCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  asyncOpManager mgr(ctx);
  Call call;
  // Ends the context only once the call is under way; the operation answers nothing until then.
  std::thread ender;
  const base::Error err = call.Run(mgr, [&, cancel = cancel](FakeOp&) { ender = std::thread(cancel); });
  ender.join();
  EXPECT_TRUE(call.callbackRan);
  EXPECT_EQ(err, quillon::ErrRequestCanceled);
  EXPECT_EQ(call.op->Cancels(), 1);
  EXPECT_FALSE(mgr.WasResolved());
}

TEST(AsyncOpManagerTest, ContextAlreadyEndedStillWaitsForTheCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  asyncOpManager mgr(ctx);
  Call call;
  EXPECT_EQ(call.Run(mgr), quillon::ErrRequestCanceled);
  EXPECT_TRUE(call.callbackRan);
  EXPECT_EQ(call.op->Cancels(), 1);
}

TEST(AsyncOpManagerTest, ResultBeforeCancelIsKept) {
  // The core client answered before the cancel reached it: the answer stands.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  asyncOpManager mgr(ctx);
  Call call;
  const base::Error err = call.Run(mgr, [&, cancel = cancel](FakeOp& op) {
    op.Complete({});
    cancel();
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(mgr.WasResolved());
}

TEST(AsyncOpManagerTest, CancelChannelCancelsByTokenOrByClosing) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "token");
    asyncOpManager mgr;
    auto cancelCh = base::Channel<std::monostate>::New(1);
    mgr.SetCancelCh(cancelCh);
    Call call;
    std::thread canceller;
    const base::Error err = call.Run(mgr, [&](FakeOp&) {
      canceller = std::thread([cancelCh, close] {
        if (close) {
          cancelCh.Close();
        } else {
          (void)cancelCh.Send(base::Context::Background(), std::monostate{});
        }
      });
    });
    canceller.join();
    EXPECT_EQ(err, quillon::ErrRequestCanceled);
    EXPECT_TRUE(call.callbackRan);
    EXPECT_EQ(call.op->Cancels(), 1);
  }
}

TEST(AsyncOpManagerTest, RefusalAtDispatchComesBackAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // even an ended context does not make it wait
  asyncOpManager mgr(ctx);
  const base::Error refused = base::Error::New("refused");
  EXPECT_EQ(mgr.Wait(std::unexpected(refused)), refused);
  EXPECT_FALSE(mgr.WasResolved());
}

TEST(AsyncOpManagerTest, CallbackBeforeWaitNeverBlocks) {
  // A callback run inside the dispatch call, and a stray second token, both go in without a reader.
  asyncOpManager mgr;
  mgr.Resolve();
  mgr.Reject();
  EXPECT_FALSE(mgr.Wait(std::shared_ptr<quillon::PendingOp>(std::make_shared<quillon::noopPendingOp>())));
  EXPECT_TRUE(mgr.WasResolved());
}

}  // namespace
}  // namespace plover
