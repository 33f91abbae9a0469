/*
 * Runs pipelines without sockets: fakeDialer supplies the connections that slots ask for, and
 * fakeConn records what the slots write. A request travels from the pipeline's queue through a
 * slot into fakeConn's in-flight table, and leaves it when the test answers it, cancels it or
 * closes the connection. Test threads and slot threads share both fakes, so each guards its state
 * with its own mutex and request callbacks run with that mutex released. The dial function refers
 * to its dialer, so a started pipeline must be closed before the dialer goes away. The last test
 * needs no connection and checks how a snapshot walks and indexes pipelines.
 */
#include "quillon/kv/memdpipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/timer.h"
#include "quillon/core/errors.h"
#include "quillon/kv/fake_pipeline_conn.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/threads.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A key-value connection as a pipeline sees it, with the connection client's ownership step and
// request table; the test plays its server.
class fakeConn final : public testutil::fakePipelineConn,
                       public memdRequestHolder,
                       public std::enable_shared_from_this<fakeConn> {
 public:
  base::Error SendRequest(const std::shared_ptr<memdQRequest>& req) override {
    // Runs before mu is taken, so the hook may complete the request or call into this connection
    // without deadlocking.
    if (beforeWrite) beforeWrite(*req);
    // Held from the closed check until the request is in the table, so Close either refuses the
    // request or finds it there to fail.
    std::lock_guard guard(mu);
    if (closed) return errMemdClientClosed;
    // The exchange empties the stored error, so exactly one write fails.
    if (nextWriteErr) return std::exchange(nextWriteErr, {});
    // Claims the request for this connection; one that another holder still has is refused
    // untouched.
    if (!req->waitingIn.CompareAndSwap(nullptr, self())) return base::Error::New("request already dispatched");
    // Checked after the claim, not before. A completion that came earlier found no holder to
    // remove the request from, so it must be noticed here; one that comes later finds this
    // connection and waits in CancelRequest for mu.
    if (req->Completed()) {
      req->waitingIn.CompareAndSwap(self(), nullptr);
      return errRequestCanceled;
    }
    // Numbers start at 1 on each connection, so two connections use the same ones.
    req->SetOpaque(++opaque);
    inflight[opaque] = req;
    ++writes;
    cv.notify_all();
    return {};
  }
  // Returns true only if the request was in the table. The claim is dropped either way, so that
  // the request can be queued or written again.
  bool CancelRequest(memdQRequest& req, const base::Error&) override {
    std::lock_guard guard(mu);
    auto it = inflight.find(req.opaque);
    // The address is compared too, because a number given out by another connection may belong to
    // a different request here.
    const bool found = it != inflight.end() && it->second.get() == &req;
    if (found) inflight.erase(it);
    req.waitingIn.CompareAndSwap(self(), nullptr);
    return found;
  }
  base::Error Close() override {
    std::unordered_map<uint32_t, std::shared_ptr<memdQRequest>> left;
    {
      std::lock_guard guard(mu);
      // Counts every call, repeated ones included, so tests can tell one close from two.
      ++closes;
      if (closed) return {};
      closed = true;
      // Emptying the table under mu makes this call the sole owner of the leftover requests:
      // neither RespondOne nor CancelRequest can find them any more.
      left.swap(inflight);
    }
    for (auto& [_, req] : left) {
      // Callbacks run without mu, since they may send or cancel through this connection. The swap
      // clears the claim only if it is still ours.
      req->waitingIn.CompareAndSwap(self(), nullptr);
      req->tryCallback(nullptr, base::ErrEOF);
    }
    // Comes last: the close signal promises that the in-flight requests have been handed back.
    signalClosed();
    return {};
  }
  void UpdateTelemetryAttributes(const std::string&, const std::string& canonical) override {
    std::lock_guard guard(mu);
    telemetryCanonical = canonical;
  }
  // Always true, so the pipeline's answer depends only on whether its slots are connected.
  bool SupportsFeature(memd::HelloFeature) const override { return true; }
  std::string LocalAddress() const override { return "127.0.0.1:1"; }
  std::string Address() const override { return "127.0.0.1:2"; }
  std::string CanonicalAddress() const override { return "127.0.0.1:2"; }

  // Answers the oldest request in flight, waiting for one; false once closed.
  bool RespondOne(bool wait = true) {
    std::shared_ptr<memdQRequest> req;
    {
      std::unique_lock guard(mu);
      // The wait is bounded at 50 ms, so an open connection with nothing in flight returns true
      // without having answered anything.
      if (wait) cv.wait_for(guard, 50ms, [&] { return closed || !inflight.empty(); });
      if (closed || inflight.empty()) return !closed;
      auto it = inflight.begin();
      req = it->second;
      // Removed while mu is held, so that another answering thread or Close cannot complete the
      // same request.
      inflight.erase(it);
      req->waitingIn.CompareAndSwap(self(), nullptr);
    }
    // A null response with an empty error plays a successful answer. It runs after mu is released,
    // since the callback may come back to this connection.
    req->tryCallback(nullptr, {});
    return true;
  }
  // The count is never reset, so on a connection already used pass the earlier count plus the new
  // writes. There is no timeout here.
  void WaitWrites(int n) {
    std::unique_lock guard(mu);
    cv.wait(guard, [&] { return writes >= n; });
  }
  int Writes() {
    std::lock_guard guard(mu);
    return writes;
  }
  int Closes() {
    std::lock_guard guard(mu);
    return closes;
  }
  std::size_t InFlight() {
    std::lock_guard guard(mu);
    return inflight.size();
  }
  // A closed connection reports that it is closed first and keeps this error unused.
  void FailNextWrite(base::Error err) {
    std::lock_guard guard(mu);
    nextWriteErr = std::move(err);
  }

 private:
  // Works only on a connection owned by a shared_ptr, as make_shared gives; otherwise
  // shared_from_this throws.
  std::shared_ptr<memdRequestHolder> self() { return shared_from_this(); }

 public:
  // Public so that a test can hold it while reading telemetryCanonical.
  std::mutex mu;

 private:
  std::condition_variable cv;
  bool closed = false;
  uint32_t opaque = 0;
  int writes = 0, closes = 0;
  base::Error nextWriteErr;
  std::unordered_map<uint32_t, std::shared_ptr<memdQRequest>> inflight;

 public:
  std::string telemetryCanonical;  // guarded by mu
  std::function<void(memdQRequest&)> beforeWrite;  // set before the connection is dialled
};

// Hands out the connections a test queues, and otherwise waits until the slot is closed.
class fakeDialer {
 public:
  // From now on a dial wait that the slot's close ends still succeeds, with a new connection.
  void SucceedWhenCancelled() {
    std::lock_guard guard(mu);
    lateSuccess = true;
  }
  // From now on a dial with nothing offered makes a new connection.
  void MakeWhenEmpty() {
    std::lock_guard guard(mu);
    makeNew = true;
  }
  std::vector<std::shared_ptr<fakeConn>> Made() {
    std::lock_guard guard(mu);
    return made;
  }
  void Offer(std::shared_ptr<fakeConn> c) {
    std::lock_guard guard(mu);
    ready.push_back(std::move(c));
    cv.notify_all();
  }
  // The function holds a plain pointer to this dialer, and its copies all share the dialer's
  // state. Offered connections go out in the order they were offered.
  memdGetClientFn Fn() {
    return [this](const memdClientSignal& cancel) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      {
        std::unique_lock guard(mu);
        // Counts attempts, not connections: a slot with nothing to connect to keeps raising it
        // every few milliseconds.
        ++dials;
        // An offered connection goes first; new ones are made only when none is waiting.
        if (makeNew && ready.empty()) {
          made.push_back(std::make_shared<fakeConn>());
          return made.back();
        }
        cv.wait_for(guard, 2ms, [&] { return !ready.empty(); });
        if (!ready.empty()) {
          auto c = ready.front();
          ready.pop_front();
          return c;
        }
        // A dial that succeeds late waits for the close alone: after a pause it would connect
        // before a slow test thread closes the slot.
        if (lateSuccess) {
          // mu must be free during this wait. A test polls Dials() before it closes the slot, and
          // would otherwise block on mu while the dial waits for that very close.
          guard.unlock();
          (void)base::Select(base::Context::Background(), base::RecvCase(cancel));
          guard.lock();
          made.push_back(std::make_shared<fakeConn>());
          return made.back();
        }
      }
      // Nothing offered: a dial wait that only the slot's close (or a short pause) ends.
      (void)base::Select(base::Context::Background(), base::RecvCase(cancel),
                         base::RecvCase(base::After(base::Context::Background(), 5 * base::kMillisecond)));
      // The same error whether the slot was closed or the pause ran out. The 5 ms pause keeps an
      // open slot, which simply dials again, from spinning.
      return std::unexpected(errRequestCanceled);
    };
  }
  int Dials() {
    std::lock_guard guard(mu);
    return dials;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<fakeConn>> ready;
  std::vector<std::shared_ptr<fakeConn>> made;
  bool makeNew = false, lateSuccess = false;
  int dials = 0;
};

// On a timeout the ASSERT leaves only this function, so the calling test records the failure and
// goes on. It polls for up to 10 seconds.
template <class F>
void waitFor(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
    std::this_thread::yield();
  }
}

// Without a counter the completion is ignored. A counter that is passed must outlive the request's
// last callback.
std::shared_ptr<memdQRequest> newPipelineReq(std::atomic<int>* calls = nullptr) {
  auto req = std::make_shared<memdQRequest>();
  req->Callback = [calls](const memdQResponse*, memdQRequest&, const base::Error&) {
    if (calls) ++*calls;
  };
  return req;
}

// Atomic because the pipeline's hooks may run on slot threads while the test reads.
struct counts {
  std::atomic<int> up{0}, down{0};
};

// Starts nothing. With 0 clients the pipeline still accepts requests but has no slot to write
// them, so they stay queued. The counts are held by pointer and must outlive the pipeline.
std::shared_ptr<memdPipeline> makePipe(fakeDialer& d, int clients, counts* c = nullptr,
                                       std::string address = "127.0.0.1:11210") {
  newMemdPipelineOptions o;
  o.endpoint.Address = std::move(address);
  o.endpoint.CanonicalAddress = "canonical:11210";
  o.maxClients = clients;
  // The bound applies to SendRequest only; a test that queues more at once has to use
  // RequeueRequest.
  o.maxItems = 16;
  o.getClientFn = d.Fn();
  if (c) {
    o.onPipelineConnected = [c] { ++c->up; };
    o.onPipelineDisconnected = [c] { ++c->down; };
  }
  return newPipeline(std::move(o));
}

TEST(MemdPipelineTest, TwoSlotsOneDownTheOtherWritesAndCountsTurnOnce) {
  fakeDialer d;
  counts c;
  // The two are interchangeable, so it does not matter which slot dials which.
  auto a = std::make_shared<fakeConn>(), b = std::make_shared<fakeConn>();
  d.Offer(a);
  d.Offer(b);
  auto p = makePipe(d, 2, &c);
  p->StartClients();
  waitFor([&] { return p->ConnectedClients() == 2; });
  EXPECT_EQ(c.up.load(), 1) << "only the first connected slot reports the pipeline up";
  EXPECT_TRUE(p->SupportsFeature(memd::FeatureSnappy));

  (void)a->Close();
  waitFor([&] { return p->ConnectedClients() == 1; });
  // Going from two connected slots to one reports nothing; only losing the last one reports the
  // pipeline down.
  EXPECT_EQ(c.down.load(), 0);
  EXPECT_FALSE(p->SupportsFeature(memd::FeatureSnappy)) << "a slot between connections lacks every feature";
  const int before = b->Writes();
  // Five requests stay below the queue's bound of 16, so none is refused even if the remaining
  // slot is slow to pop them.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(p->SendRequest(newPipelineReq()));
  b->WaitWrites(before + 5);
  EXPECT_EQ(a->Writes(), 0);

  EXPECT_FALSE(p->Close());
  EXPECT_EQ(c.down.load(), 1);
  // a was closed by the test, so the pipeline's Close had only b left to close.
  EXPECT_EQ(b->Closes(), 1);
  for (const auto& slot : p->Clients()) EXPECT_EQ(slot->State(), EndpointStateDisconnected);
  EXPECT_TRUE(base::Is(p->SendRequest(newPipelineReq()), errPipelineClosed));
}

// A live connection costs its slot's thread alone (the fakes read on none): the close reaches
// the slot through the connection's close hook, and the slot dials again.
TEST(MemdPipelineTest, SixteenLiveConnectionsCostSixteenThreadsAndACloseStillWakesTheSlot) {
  constexpr int kSlots = 16;
  fakeDialer d;
  d.MakeWhenEmpty();
  auto p = makePipe(d, kSlots);
  // Measured after the pipeline is built, since building it starts no thread, and before its slots
  // start.
  const int before = toolshed::testutil::ThreadCount();
  p->StartClients();
  waitFor([&] { return p->ConnectedClients() == kSlots; });
  // Eight more for base's timer threads, should the run start them; a watcher per connection
  // would add sixteen.
  EXPECT_LE(toolshed::testutil::ThreadCount(), before + kSlots + 8);

  const std::shared_ptr<fakeConn> first = d.Made().front();
  (void)first->Close();
  // 17 connections made means the slot dialled again; the connected count shows that the new
  // connection has also been taken up.
  waitFor([&] { return d.Made().size() == kSlots + 1 && p->ConnectedClients() == kSlots; });
  EXPECT_LE(toolshed::testutil::ThreadCount(), before + kSlots + 8);
  EXPECT_FALSE(p->Close());
  // Holds for the first connection as well: the test closed it, and neither its slot nor the
  // pipeline closes it a second time.
  for (const auto& c : d.Made()) EXPECT_EQ(c->Closes(), 1);
}

TEST(MemdPipelineTest, TakeoverOfTheSameAddressKeepsTheConnection) {
  fakeDialer d;
  counts c;
  auto conn = std::make_shared<fakeConn>();
  d.Offer(conn);
  auto old = makePipe(d, 1, &c);
  old->StartClients();
  // The takeover has to find a live connection, otherwise the slot would dial afterwards and the
  // dial count below would prove nothing.
  waitFor([&] { return old->ConnectedClients() == 1; });
  auto stranded = newPipelineReq();

  // Both pipelines report to the same counts, so a takeover that announced the pipeline up again
  // would show as 2.
  auto next = makePipe(d, 1, &c);
  next->Takeover(old);
  next->StartClients();  // tops up nothing: the moved slot fills the pool
  EXPECT_EQ(next->Clients().size(), 1u);
  EXPECT_TRUE(old->Clients().empty());
  EXPECT_TRUE(base::Is(old->SendRequest(stranded), errPipelineClosed)) << "the old queue is closed for the drain";

  // Read after the takeover, so any further attempt by the moved slot would change it.
  const int dials = d.Dials();
  ASSERT_FALSE(next->SendRequest(newPipelineReq()));
  conn->WaitWrites(1);
  EXPECT_EQ(d.Dials(), dials) << "no new dial";
  EXPECT_TRUE(conn->RespondOne());
  {
    // The block ends before Close below, because closing the connection takes mu as well.
    std::lock_guard guard(conn->mu);
    EXPECT_EQ(conn->telemetryCanonical, "canonical:11210") << "the connection's labels follow the new pipeline";
  }
  EXPECT_EQ(c.up.load(), 1);
  EXPECT_FALSE(next->Close());
  // The moved slot still reports to the count it began with, so its end is what announces the
  // pipeline down, once.
  EXPECT_EQ(c.down.load(), 1);
}

TEST(MemdPipelineTest, TakeoverOfADifferentAddressFailsTheStranded) {
  fakeDialer d;
  // No slots, so the request sent below is sure to be still in the queue at the takeover.
  auto old = makePipe(d, 0, nullptr, "127.0.0.1:1");
  std::atomic<int> calls{0};
  std::string got;
  auto req = std::make_shared<memdQRequest>();
  req->Callback = [&](const memdQResponse*, memdQRequest&, const base::Error& err) {
    ++calls;
    got = fmt::format("{}", err);
  };
  ASSERT_FALSE(old->SendRequest(req));
  auto next = makePipe(d, 0, nullptr, "127.0.0.1:2");
  // The stranded request completes within this call, so calls and got can be read right after it
  // without waiting.
  next->Takeover(old);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got, "client internal error");
}

TEST(MemdPipelineTest, CloseDuringADialWaitReturnsPromptlyAndLeavesNoConnection) {
  // Both ends of a waiting dial are covered: it gives up, or it still yields a connection that
  // nobody wants any more.
  for (const bool dialSucceedsLate : {false, true}) {
    SCOPED_TRACE(dialSucceedsLate ? "the dial still succeeds" : "the dial ends with the close");
    fakeDialer d;  // offers nothing: every dial waits
    if (dialSucceedsLate) d.SucceedWhenCancelled();
    auto p = makePipe(d, 1);
    p->StartClients();
    // Without this the close could come before the first dial, and the late case would have no
    // connection to check.
    waitFor([&] { return d.Dials() > 0; });
    // Kept because the pipeline gives up its slots when it closes.
    auto slots = p->Clients();
    // Empty in the late case too: the slot closes such a connection itself and does not hand it
    // over as live.
    EXPECT_TRUE(p->GracefulClose().empty());
    EXPECT_EQ(slots[0]->State(), EndpointStateDisconnected);
    for (const auto& c : d.Made()) EXPECT_EQ(c->Closes(), 1) << "a dial that completes after the close is closed";
    EXPECT_EQ(d.Made().size(), dialSucceedsLate ? 1u : 0u);
  }
}

TEST(MemdPipelineTest, WriteErrorsCloseTheConnectionUnlessItIsClosing) {
  struct writeCase {
    base::Error err;
    // The closes expected from the slot alone, counted before the test closes the connection: none
    // for the two errors that mean it is already ending, one for any other.
    int closes;
  };
  for (const writeCase& tc : {writeCase{errMemdClientClosed, 0}, writeCase{base::ErrEOF, 0},
                              writeCase{base::Error::New("broken pipe"), 1}}) {
    SCOPED_TRACE(fmt::format("{}", tc.err));
    fakeDialer d;
    auto first = std::make_shared<fakeConn>(), second = std::make_shared<fakeConn>();
    d.Offer(first);
    auto p = makePipe(d, 1);
    p->StartClients();
    waitFor([&] { return p->ConnectedClients() == 1; });
    // Set once the slot is connected, so the request sent next is the one that meets the error.
    first->FailNextWrite(tc.err);
    std::atomic<int> calls{0};
    ASSERT_FALSE(p->SendRequest(newPipelineReq(&calls)));
    waitFor([&] { return calls.load() == 1; });  // completed with the judgment's error
    EXPECT_EQ(first->Closes(), tc.closes);
    (void)first->Close();  // a closing connection ends by itself; here the test ends it
    // Offered only now, so the slot cannot have moved on to it while the first connection was
    // being checked.
    d.Offer(second);
    ASSERT_FALSE(p->SendRequest(newPipelineReq()));
    second->WaitWrites(1);  // the slot reconnected
    EXPECT_FALSE(p->Close());
  }
}

TEST(MemdPipelineTest, ARequestCompletedBetweenPopAndWriteEndsTheConnection) {
  fakeDialer d;
  auto conn = std::make_shared<fakeConn>(), next = std::make_shared<fakeConn>();
  // Its deadline completes the request after the slot popped it and before the write.
  conn->beforeWrite = [](memdQRequest& req) { req.cancelWithCallback(base::Error::New("timeout")); };
  d.Offer(conn);
  // Second in the dialer's line, so the slot gets it when it dials again after losing the first.
  d.Offer(next);
  auto p = makePipe(d, 1);
  p->StartClients();
  std::atomic<int> calls{0};
  ASSERT_FALSE(p->SendRequest(newPipelineReq(&calls)));
  waitFor([&] { return conn->Closes() == 1; });
  // The callback ran inside beforeWrite, before the connection was closed, so the count is settled
  // by now.
  EXPECT_EQ(calls.load(), 1) << "the refused request's second completion is swallowed";
  // Only the first connection has the hook, so this request is written normally and shows that the
  // slot recovered.
  ASSERT_FALSE(p->SendRequest(newPipelineReq()));
  next->WaitWrites(1);
  EXPECT_FALSE(p->Close());
}

// Thousands of requests completed at once through answers, deadlines, Cancel and lost
// connections: each gets exactly one callback and none stays queued or in flight.
TEST(MemdPipelineTest, RaceEveryRequestCompletesOnce) {
  constexpr int kRequests = 4000;
  fakeDialer d;
  d.MakeWhenEmpty();
  auto p = makePipe(d, 2);
  p->StartClients();

  // Sized at construction and never grown: atomics can be neither copied nor moved.
  std::vector<std::atomic<int>> calls(kRequests);
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (int i = 0; i < kRequests; ++i) {
    auto req = std::make_shared<memdQRequest>();
    req->Callback = [&calls, i](const memdQResponse*, memdQRequest&, const base::Error&) {
      ++calls[static_cast<std::size_t>(i)];
    };
    reqs.push_back(req);
  }
  std::atomic<bool> stop{false}, produced{false};
  std::vector<std::thread> servers;
  // Two threads sweep the same connections, so answers compete with each other as well as with
  // cancels and closes.
  for (int i = 0; i < 2; ++i) {
    servers.emplace_back([&] {
      while (!stop.load()) {
        // Passing false skips the wait, so one idle connection does not hold up the sweep. Closed
        // ones stay in the list and return at once.
        for (const auto& c : d.Made()) c->RespondOne(false);
      }
    });
  }
  std::thread producer([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto& req = reqs[static_cast<std::size_t>(i)];
      // The unbounded way in: 4000 requests would soon overrun the bound of 16 that SendRequest
      // keeps.
      if (base::Error err = p->RequeueRequest(req)) {
        // Cancel may come first; the queue then refuses the completed request.
        if (!base::Is(err, ErrRequestCanceled)) ADD_FAILURE() << fmt::format("{}", err);
        continue;
      }
      // Every fifth request gets a deadline between 0 and 295 microseconds, short enough to fall
      // before, during or after its write.
      if (i % 5 == 0) {
        // Weak, so that a pending timer does not keep its request alive.
        std::weak_ptr<memdQRequest> weak = req;
        req->SetTimer(base::Timer::AfterFunc((i % 300) * base::kMicrosecond, [weak] {
          if (auto r = weak.lock()) r->cancelWithCallback(base::Error::New("timeout"));
        }));
      }
    }
    produced = true;
  });
  std::thread canceller([&] {
    // Requests 3, 10, 17 and so on up to 3993, 571 in all. Some, such as 10, have a deadline too,
    // so two cancellations can meet on one request.
    for (int i = 3; i < kRequests; i += 7) reqs[static_cast<std::size_t>(i)]->Cancel();
  });
  std::thread killer([&] {
    for (std::size_t i = 0; i < 6 && !produced.load(); ++i) {
      // Mid-stream: the i-th connection made, once it wrote 50 requests.
      std::vector<std::shared_ptr<fakeConn>> made;
      // The size is tested first, so made[i] is read only once it exists. Each pass takes a fresh
      // list, as slots add connections while this runs.
      while ((made = d.Made()).size() <= i || made[i]->Writes() < 50) {
        // Once the producer is done a connection may never reach 50 writes, and the loop would not
        // end.
        if (produced.load()) return;
        std::this_thread::yield();
      }
      (void)made[i]->Close();
    }
  });
  producer.join();
  canceller.join();
  killer.join();
  // Whatever is still queued or in flight ends with the pipeline.
  waitFor([&] { return p->Queue()->Len() == 0; });
  // The servers stop only after the queue is empty. Requests still in flight then get the
  // end-of-file error when Close shuts their connections.
  stop = true;
  for (auto& t : servers) t.join();
  EXPECT_FALSE(p->Close());
  p->Drain([](const std::shared_ptr<memdQRequest>& r) { r->cancelWithCallback(ErrShutdown); });
  // A deadline's cancellation may still be on its way on the timer thread, its callback not yet
  // run: every completion is awaited, a lost one fails the wait.
  EXPECT_TRUE(toolshed::testutil::Eventually(
      [&] { return std::all_of(calls.begin(), calls.end(), [](const std::atomic<int>& n) { return n.load() > 0; }); },
      30 * base::kSecond));
  for (int i = 0; i < kRequests; ++i) {
    // The wait above only showed that no callback is missing; this catches a second one.
    ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "request " << i;
    // A completed request must have left both places that could still refer to it, the queue and a
    // connection.
    EXPECT_EQ(reqs[static_cast<std::size_t>(i)]->queuedWith.Load(), nullptr);
    EXPECT_EQ(reqs[static_cast<std::size_t>(i)]->waitingIn.Load(), nullptr);
  }
  for (const auto& c : d.Made()) EXPECT_EQ(c->InFlight(), 0u);
}

TEST(PipelineSnapshotTest, IterateAndDeadPipe) {
  fakeDialer d;
  auto state = std::make_shared<pipelineSnapshotState>();
  for (int i = 0; i < 3; ++i) state->pipelines.push_back(makePipe(d, 0, nullptr, fmt::format("h{}:1", i)));
  // Kept apart from the three numbered pipelines, so a walk must not visit it.
  state->deadPipe = makePipe(d, 0, nullptr, "");
  pipelineSnapshot snap(state);
  // Returning true ends the walk. The list holds at least one name when it is compared, so a
  // stopAfter of 0 never matches and the walk runs to its end.
  auto visit = [&](int offset, int stopAfter) {
    std::vector<std::string> seen;
    snap.Iterate(offset, [&](const std::shared_ptr<memdPipeline>& pipe) {
      seen.push_back(pipe->Address());
      return static_cast<int>(seen.size()) == stopAfter;
    });
    return seen;
  };
  // A walk starts one past the offset and wraps around: offset 0 visits 1, 2, 0, and offset 2
  // visits 0, 1, 2.
  EXPECT_EQ(visit(0, 0), (std::vector<std::string>{"h1:1", "h2:1", "h0:1"}));
  EXPECT_EQ(visit(2, 0), (std::vector<std::string>{"h0:1", "h1:1", "h2:1"}));
  EXPECT_EQ(visit(0, 1), (std::vector<std::string>{"h1:1"}));
  // Indexes outside 0 to 2 give the dead pipe, on either side, so a caller always receives a
  // pipeline.
  EXPECT_EQ(snap.PipelineAt(-1), state->deadPipe);
  EXPECT_EQ(snap.PipelineAt(3), state->deadPipe);
  EXPECT_EQ(snap.PipelineAt(2), state->pipelines[2]);
  // The state was given pipelines but no vbucket routing, so the lookup must return an error and
  // not a node.
  auto node = snap.NodeByVbucket(0, 0);
  ASSERT_FALSE(node);
  EXPECT_EQ(fmt::format("{}", node.error()), "unsupported operation");
}

}  // namespace
}  // namespace quillon
