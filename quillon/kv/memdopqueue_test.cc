/*
 * Checks the queue, its consumers and its sorter, then the cancelling of grouped operations.
 * Requests come from one helper whose callback records completions. Most expectations look at
 * three things together: the error returned, the queue's length and the request's link, since a
 * refusal or removal has to leave all of them consistent.
 */
#include "quillon/kv/memdopqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/core/pendingop.h"

namespace quillon {
namespace {

// Builds a request whose callback counts its calls and keeps the last error's message, or an empty
// string on success. Null pointers switch the recording off; others must outlive the request,
// because the callback stores them as they are.
std::shared_ptr<memdQRequest> newReq(int* calls = nullptr, std::string* lastErr = nullptr) {
  auto req = std::make_shared<memdQRequest>();
  req->Callback = [calls, lastErr](const memdQResponse*, memdQRequest&, const base::Error& err) {
    if (calls) ++*calls;
    if (lastErr) *lastErr = err ? std::string(err.Message()) : "";
  };
  return req;
}

std::string text(const base::Error& err) { return err ? fmt::format("{}", err) : ""; }

TEST(MemdOpQueueTest, PushRefusalsLeaveTheQueuesUnchanged) {
  auto q = memdOpQueue::New();
  auto other = memdOpQueue::New();
  auto a = newReq(), b = newReq(), c = newReq();
  ASSERT_FALSE(q->Push(a, 2));
  ASSERT_FALSE(q->Push(b, 2));
  // The refused request stays unlinked, which is what lets the unbounded push of the same request
  // succeed next.
  EXPECT_EQ(text(q->Push(c, 2)), "queue is full");
  // A re-queue is never refused for fullness.
  ASSERT_FALSE(q->Push(c, 0));
  EXPECT_EQ(text(other->Push(c, 0)), "request was already queued somewhere else");
  EXPECT_EQ(other->Len(), 0u);

  auto done = newReq();
  ASSERT_TRUE(done->internalCancel(errRequestCanceled));
  EXPECT_TRUE(base::Is(other->Push(done, 0), ErrRequestCanceled));
  // Push links a request before it sees the completion, so this checks that the link was undone
  // again.
  EXPECT_EQ(done->queuedWith.Load(), nullptr);

  q->Close();
  EXPECT_EQ(text(q->Push(newReq(), 0)), "queue is closed");
  // The three are a, b and c: closing drops none, and the refused fourth request was not added.
  EXPECT_EQ(q->Len(), 3u);
  EXPECT_EQ(q->debugString(), "Num Items: 3\nIs Open: false");
}

TEST(MemdOpQueueTest, ClosedQueuePopsNothingAndDrainsOldestFirst) {
  auto q = memdOpQueue::New();
  std::vector<std::shared_ptr<memdQRequest>> reqs = {newReq(), newReq(), newReq()};
  for (const auto& r : reqs) ASSERT_FALSE(q->Push(r, 0));
  int drained = 0;
  q->Drain([&](const std::shared_ptr<memdQRequest>&) { ++drained; });
  EXPECT_EQ(drained, 0) << "an open queue is not drained";

  q->Close();
  // Three requests are still listed here, yet Pop returns at once instead of handing one out or
  // blocking.
  EXPECT_EQ(q->Consumer()->Pop(), nullptr);
  std::vector<std::shared_ptr<memdQRequest>> order;
  q->Drain([&](const std::shared_ptr<memdQRequest>& r) {
    // Checked inside the callback, because each link must be gone before the callback may queue
    // the request again.
    EXPECT_EQ(r->queuedWith.Load(), nullptr);
    order.push_back(r);
  });
  EXPECT_EQ(order, reqs);
  // Drained requests can be queued elsewhere.
  EXPECT_FALSE(memdOpQueue::New()->Push(reqs[0], 0));
}

TEST(MemdOpQueueTest, ClosingOneConsumerLeavesTheOthers) {
  auto q = memdOpQueue::New();
  auto first = q->Consumer(), second = q->Consumer();
  auto blocked = std::async(std::launch::async, [&] { return first->Pop(); });
  // A timeout means Pop has not returned. Should the thread not have reached its wait yet, Pop
  // still returns null, since it tests the closed flag on entry.
  ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  first->Close();
  EXPECT_EQ(blocked.get(), nullptr);

  auto req = newReq();
  ASSERT_FALSE(q->Push(req, 0));
  EXPECT_EQ(first->Pop(), nullptr) << "a closed consumer takes nothing";
  EXPECT_EQ(second->Pop(), req);
  EXPECT_EQ(req->queuedWith.Load(), nullptr);
  EXPECT_FALSE(q->Remove(*req)) << "popped already";
}

TEST(MemdOpQueueTest, CancelOfAQueuedRequestTakesItOut) {
  auto q = memdOpQueue::New();
  int calls = 0;
  std::string lastErr;
  auto cancelled = newReq(&calls, &lastErr), next = newReq();
  ASSERT_FALSE(q->Push(cancelled, 0));
  ASSERT_FALSE(q->Push(next, 0));
  std::shared_ptr<PendingOp> op = cancelled;
  op->Cancel();
  op->Cancel();
  // The second Cancel must not run the callback again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lastErr, "request canceled");
  EXPECT_EQ(q->Len(), 1u);
  EXPECT_EQ(q->Consumer()->Pop(), next) << "the cancelled request is never handed to a writer";
}

TEST(MemdOpQueueTest, SorterOrdersByFirstDispatch) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r1 = newReq(), r2 = newReq(), r3 = newReq();
  r1->dispatchTime = t0;
  r2->dispatchTime = t0 + std::chrono::milliseconds(1);
  r3->dispatchTime = t0 + std::chrono::milliseconds(2);
  // Drained from different queues, in another order.
  std::vector<std::shared_ptr<memdQRequest>> all = {r3, r1, r2};
  memdQRequestSorter sorter(all);
  // With the order r3, r1, r2 this compares r1 with r2 (0 ms < 1 ms, true), and the next line r3
  // with r1 (2 ms < 0 ms, false).
  EXPECT_TRUE(sorter.Less(1, 2));
  EXPECT_FALSE(sorter.Less(0, 1));
  // The sorter holds a reference, so this reorders the vector all itself.
  sorter.Sort();
  EXPECT_EQ(all, (std::vector<std::shared_ptr<memdQRequest>>{r1, r2, r3}));
}

TEST(MultiPendingOpTest, CancelReachesEveryPartAndLateOnes) {
  struct countingOp : PendingOp {
    int cancels = 0;
    void Cancel() override { ++cancels; }
  };
  multiPendingOp group;
  std::vector<std::shared_ptr<countingOp>> parts = {std::make_shared<countingOp>(), std::make_shared<countingOp>(),
                                                    std::make_shared<countingOp>()};
  for (const auto& p : parts) group.AddOp(p);
  group.Cancel();
  for (const auto& p : parts) EXPECT_EQ(p->cancels, 1);
  auto late = std::make_shared<countingOp>();
  group.AddOp(late);
  EXPECT_EQ(late->cancels, 1) << "a part added to a cancelled group is cancelled at once";
  // Four parts were passed to AddOp, but the late one does not count towards the length.
  EXPECT_EQ(group.Len(), 3u);
  EXPECT_EQ(group.IncrementCompletedOps(), 1u);
  noopPendingOp().Cancel();
}

}  // namespace
}  // namespace quillon
