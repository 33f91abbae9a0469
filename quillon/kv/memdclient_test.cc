// The key-value connection client against Debian's memcached, which serves plain packets with
// their opaques echoed and leaves a quiet get of a missing key unanswered (a request that stays in
// flight for as long as a test needs); and its request tables on their own.
#include "quillon/kv/memdclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/kv/memdclient_test_util.h"
#include "quillon/kv/memdopmap.h"
#include "quillon/memd/memcached_test_util.h"
#include "quillon/telemetry/telemetry_component.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using memd::testing::Memcached;
using testutil::CallRecord;
using testutil::HoldingPeer;
using testutil::Closed;
using testutil::NewReq;

// A get that memcached answers only on a hit.
constexpr auto kCmdGetQ = static_cast<memd::CmdCode>(0x09);
// One increment past this value wraps the 32-bit counter to 0, which the wrap tests below rely on.
constexpr uint32_t kMaxOpaque = std::numeric_limits<uint32_t>::max();

TEST(MemdOpMapTest, OpaquesCountFromOneWrapToZeroAndSkipRegisteredOnes) {
  memdOpMap m;
  auto a = std::make_shared<memdQRequest>();
  auto b = std::make_shared<memdQRequest>();
  m.Add(a);
  m.Add(b);
  EXPECT_EQ(a->opaque, 1u);
  EXPECT_EQ(b->opaque, 2u);

  // The counter holds the opaque handed out last and Add increments before use, so starting at
  // kMaxOpaque - 1 gives kMaxOpaque to the first request and 0 to the second.
  m.setOpaqueForTest(kMaxOpaque - 1);
  auto last = std::make_shared<memdQRequest>();
  auto wrapped = std::make_shared<memdQRequest>();
  m.Add(last);
  m.Add(wrapped);
  EXPECT_EQ(last->opaque, kMaxOpaque);
  EXPECT_EQ(wrapped->opaque, 0u);

  // Opaques 1 and 2 are still waiting: the counter steps over them.
  auto next = std::make_shared<memdQRequest>();
  // From 0 the counter tries 1 and then 2, both held by a and b, and settles on 3. Reusing a held
  // opaque would make two waiting requests indistinguishable when a response arrives.
  m.Add(next);
  EXPECT_EQ(next->opaque, 3u);
  EXPECT_EQ(m.Find(1), a);
  // The five are a, b, last, wrapped and next.
  EXPECT_EQ(m.Size(), 5u);

  // Remove matches the request itself, not only its opaque.
  memdQRequest stranger;
  // Same opaque as a but a different object, so a removal by opaque alone would wrongly drop a
  // here.
  stranger.opaque = 1;
  EXPECT_FALSE(m.Remove(stranger));
  EXPECT_TRUE(m.Remove(*a));
  EXPECT_FALSE(m.Remove(*a));
  // The map keeps the removed entry's node for later requests, but not the request.
  EXPECT_EQ(a.use_count(), 1);
  // With false the removal is not forced, but b is not persistent, so finding it also takes it
  // out. The use count of 1 that follows shows the map kept no reference.
  EXPECT_EQ(m.FindAndMaybeRemove(b->opaque, false), b);
  EXPECT_EQ(b.use_count(), 1);
  auto reused = std::make_shared<memdQRequest>();
  m.Add(reused);
  EXPECT_EQ(m.Find(reused->opaque), reused);
  // Five entries less a and b, plus reused, leaves four.
  EXPECT_EQ(m.Size(), 4u);
}

// Lookup with removal treats the two kinds differently: a one-shot request goes on its first
// match, while a persistent one can match repeatedly until the second argument forces it out.
TEST(MemdOpMapTest, PersistentRequestsStayUntilForcedOrTakenAll) {
  memdOpMap m;
  auto oneShot = std::make_shared<memdQRequest>();
  auto persistent = std::make_shared<memdQRequest>();
  persistent->Persistent = true;
  m.Add(oneShot);
  m.Add(persistent);

  EXPECT_EQ(m.FindAndMaybeRemove(persistent->opaque, false), persistent);
  EXPECT_EQ(m.Find(persistent->opaque), persistent);
  EXPECT_EQ(m.FindAndMaybeRemove(oneShot->opaque, false), oneShot);
  EXPECT_EQ(m.Find(oneShot->opaque), nullptr);
  EXPECT_EQ(m.FindAndMaybeRemove(persistent->opaque, true), persistent);
  EXPECT_EQ(m.Size(), 0u);

  // A request that has been taken out may be registered again, so both objects serve for the
  // second half.
  m.Add(persistent);
  m.Add(oneShot);
  // Only the persistent request is taken, which leaves oneShot as the single entry that Drain then
  // hands to its callback while emptying the map.
  EXPECT_EQ(m.FindAndRemoveAllPersistent(), std::vector<std::shared_ptr<memdQRequest>>{persistent});
  std::vector<std::shared_ptr<memdQRequest>> drained;
  m.Drain([&](const std::shared_ptr<memdQRequest>& r) { drained.push_back(r); });
  EXPECT_EQ(drained, std::vector<std::shared_ptr<memdQRequest>>{oneShot});
  EXPECT_EQ(m.Size(), 0u);
}

// Add returns true when it had to evict an entry to make room. With capacity 3, opaques 1 to 3 fit
// without eviction.
TEST(MemdOpTombstoneStoreTest, EvictsTheOldestWhenFullAndIsConsumedOnce) {
  memdOpTombstoneStore store(3);
  for (uint32_t opaque = 1; opaque <= 3; ++opaque) {
    EXPECT_FALSE(store.Add(opaque, {.command = memd::CmdGet}));
  }
  // The fourth entry pushes out opaque 1, the oldest, leaving 2, 3 and 4. Taking 4 then leaves 2
  // and 3.
  EXPECT_TRUE(store.Add(4, {.command = memd::CmdSet}));
  EXPECT_FALSE(store.FindAndMaybeRemove(1));
  ASSERT_TRUE(store.FindAndMaybeRemove(4));
  EXPECT_FALSE(store.FindAndMaybeRemove(4));
  // An opaque stored again replaces its entry rather than filling the list twice.
  EXPECT_FALSE(store.Add(2, {.command = memd::CmdDelete}));
  // With 2 replaced in place the store holds two entries, so 5 fits without eviction. Had the
  // second Add of 2 left a duplicate, this one would have evicted something and returned true.
  EXPECT_FALSE(store.Add(5, {}));
  EXPECT_EQ(store.Size(), 3u);
  // CmdDelete rather than the CmdGet stored first shows that the later entry for opaque 2 won.
  EXPECT_EQ(store.FindAndMaybeRemove(2)->command, memd::CmdDelete);
}

// Gives each test its own memcached process, one client connected to it and a record of
// completions. Tests send through the client and then ask the record what each request received.
class MemdClientMemcachedTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but gtest still calls TearDown, which is why
  // that method must cope with a null client_.
  void SetUp() override {
    server_ = std::make_unique<Memcached>();
    if (server_->port() == 0) GTEST_SKIP() << "memcached is not available";
  }
  // Several tests have closed the client already, so this depends on a repeated Close returning no
  // error. Waiting for CloseNotify ensures the client has finished while calls_, which its
  // callbacks write to, is still alive.
  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->Close());
      EXPECT_TRUE(Closed(client_->CloseNotify()));
    }
  }

  // Returns null when the connection cannot be made, so callers must check the result. The client
  // is also kept in client_ for TearDown to close; a second call in one test would replace it and
  // leave the first without that close.
  std::shared_ptr<memdClient> Open(const CircuitBreakerConfig& breaker = {}, memdClientOptions options = {}) {
    std::unique_ptr<memdConn> conn = testutil::Dial(server_->port());
    if (!conn) return nullptr;
    client_ = newMemdClient({.ClientID = "test"}, std::move(conn), breaker, calls_.Handler(), nullptr, nullptr,
                            nullptr, nullptr, std::move(options));
    return client_;
  }

  // A quiet get of a missing key: memcached never answers it.
  std::shared_ptr<memdQRequest> Unanswered(bool persistent = false) {
    // The number is incremented first, so keys run missing-1, missing-2 and so on. Neither it nor
    // keep_ is locked: call this from the test's own thread only.
    auto req = NewReq(kCmdGetQ, "missing-" + std::to_string(++unanswered_), "", calls_.Callback());
    req->Persistent = persistent;
    keep_.push_back(req);  // the record knows requests by address: none may be reused
    return req;
  }

  std::unique_ptr<Memcached> server_;
  CallRecord calls_;
  std::shared_ptr<memdClient> client_;
  int unanswered_ = 0;
  std::vector<std::shared_ptr<memdQRequest>> keep_;
};

// Sends 4 x 200 x 2 = 1600 requests over one connection, then checks that no completion was lost,
// doubled or delivered to another request.
TEST_F(MemdClientMemcachedTest, PipelinedFromSeveralThreadsEachCallbackOnceWithItsOwnResponse) {
  auto client = Open();
  ASSERT_TRUE(client);
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::shared_ptr<memdQRequest>> reqs(kThreads * kPerThread * 2);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        // Each set and get pair has its own two slots: thread 1 with i = 0 uses 400 and 401.
        // Because no two threads touch the same element, the presized vector needs no lock.
        const std::size_t at = static_cast<std::size_t>((t * kPerThread + i) * 2);
        reqs[at] = NewReq(memd::CmdSet, key, "v:" + key, calls_.Callback());
        reqs[at + 1] = NewReq(memd::CmdGet, key, "", calls_.Callback());
        // The set goes out before the get of the same key on the same thread, so the get is
        // certain to find the value it later checks.
        EXPECT_FALSE(client->SendRequest(reqs[at]));
        EXPECT_FALSE(client->SendRequest(reqs[at + 1]));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(calls_.WaitFor(reqs.size()));

  std::set<uint32_t> opaques;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const std::vector<testutil::Completion> got = calls_.Calls(*reqs[i]);
    ASSERT_EQ(got.size(), 1u) << "request " << i;
    EXPECT_FALSE(got[0].err) << got[0].err.Message();
    EXPECT_EQ(got[0].respOpaque, got[0].opaque);
    if (reqs[i]->command == memd::CmdGet) {
      EXPECT_EQ(got[0].value, "v:" + reqs[i]->key.str());
    }
    opaques.insert(got[0].opaque);
  }
  // 1600 distinct opaques with a lowest of 1 and a highest of 1600 mean that every number between
  // was used once, so concurrent senders neither share nor skip one.
  EXPECT_EQ(opaques.size(), reqs.size());
  EXPECT_EQ(*opaques.begin(), 1u);
  EXPECT_EQ(*opaques.rbegin(), reqs.size());
  EXPECT_NE(client->LastActivity(), 0);
}

TEST_F(MemdClientMemcachedTest, OpaqueCounterWrapsToZeroAndStepsOverAWaitingRequest) {
  auto client = Open();
  ASSERT_TRUE(client);
  auto waiting = Unanswered();
  ASSERT_FALSE(client->SendRequest(waiting));  // opaque 1, never answered

  // The next opaque is 0. The one after would be 1, but the waiting request still holds it, so the
  // second NOOP gets 2.
  client->setOpaqueForTest(kMaxOpaque);
  auto wrapped = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  ASSERT_FALSE(client->SendRequest(wrapped));
  auto stepped = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  ASSERT_FALSE(client->SendRequest(stepped));
  // Only the two NOOPs count here. Their answers come after the server has read the quiet get, so
  // the empty record checked for waiting at the end does not depend on timing.
  ASSERT_TRUE(calls_.WaitFor(2));

  ASSERT_EQ(calls_.Calls(*wrapped).size(), 1u);
  EXPECT_EQ(calls_.Calls(*wrapped)[0].respOpaque, 0u);
  ASSERT_EQ(calls_.Calls(*stepped).size(), 1u);
  EXPECT_EQ(calls_.Calls(*stepped)[0].respOpaque, 2u);
  EXPECT_TRUE(calls_.Calls(*waiting).empty());
}

TEST_F(MemdClientMemcachedTest, TakingARequestFailsInAlgorithmOrder) {
  auto client = Open();
  ASSERT_TRUE(client);

  // This request remains in flight on purpose: it provokes the second-dispatch error now, and
  // later keeps the graceful close from completing.
  auto held = Unanswered();
  ASSERT_FALSE(client->SendRequest(held));
  base::Error again = client->SendRequest(held);
  EXPECT_TRUE(base::Is(again, ErrRequestAlreadyDispatched));
  EXPECT_NE(again, ErrRequestAlreadyDispatched);  // the internal twin

  auto done = Unanswered();
  // Cancelled before it was ever sent, the request is already complete. SendRequest therefore
  // reports it as cancelled, whatever error the cancellation carried, and does not register it.
  done->cancelWithCallback(errTimeout);
  EXPECT_TRUE(base::Is(client->SendRequest(done), ErrRequestCanceled));
  EXPECT_EQ(done->waitingIn.Load(), nullptr);

  // Draining: no new request, the one in flight stays.
  client->GracefulClose({});
  // With held still outstanding the client is draining and not yet closed, so this covers a
  // different state from the send after Close below.
  auto late = Unanswered();
  EXPECT_TRUE(base::Is(client->SendRequest(late), ErrMemdClientClosed));
  EXPECT_EQ(late->waitingIn.Load(), nullptr);

  // Unlike the graceful close, this does not wait for held to be answered.
  ASSERT_FALSE(client->Close());
  EXPECT_TRUE(base::Is(client->SendRequest(Unanswered()), ErrMemdClientClosed));
  // Nothing changes on a closed client.
  EXPECT_FALSE(client->CancelRequest(*late, errRequestCanceled));
}

TEST_F(MemdClientMemcachedTest, ACodecRefusalLetsGoOfItsRequestAndTheConnectionGoesOn) {
  auto client = Open();
  ASSERT_TRUE(client);
  // A durability frame without the framing feature negotiated: the codec refuses the packet.
  auto req = NewReq(memd::CmdSet, "w", "v", calls_.Callback());
  // The refusal comes back as SendRequest's return value, after the request was taken. The client
  // must undo the registration, or an entry that no response can match would remain.
  req->durability_level_frame = memd::DurabilityLevelFrame{.durability_level = memd::DurabilityLevel{1}};
  const base::Error err = client->SendRequest(req);
  EXPECT_TRUE(base::Is(err, memd::ErrUnencodable)) << err.Message();
  // Let go and not completed: the caller completes it.
  EXPECT_EQ(req->waitingIn.Load(), nullptr);
  // False means the request was not registered any more, so there was nothing to take out and its
  // callback does not run.
  EXPECT_FALSE(client->CancelRequest(*req, err));
  EXPECT_TRUE(calls_.Calls(*req).empty());

  // An answered NOOP shows that no part of the refused packet reached the stream, where it would
  // have upset the framing of what follows.
  auto noop = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  ASSERT_FALSE(client->SendRequest(noop));
  ASSERT_TRUE(calls_.WaitFor(1));
  EXPECT_FALSE(calls_.Calls(*noop)[0].err);
  EXPECT_TRUE(calls_.Calls(*req).empty());
}

TEST_F(MemdClientMemcachedTest, CancellationCompletesOnceAndLetsGoOfTheRequest) {
  auto client = Open();
  ASSERT_TRUE(client);
  auto req = Unanswered();
  ASSERT_FALSE(client->SendRequest(req));
  EXPECT_EQ(req->waitingIn.Load(), client);

  // The first completion wins. The second cancel and the direct tryCallback find the request
  // completed and do nothing, so the record holds one call, with the cancellation error and not
  // the timeout.
  req->cancelWithCallback(errRequestCanceled);
  req->cancelWithCallback(errTimeout);
  req->tryCallback(nullptr, errTimeout);
  ASSERT_EQ(calls_.Calls(*req).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Calls(*req)[0].err, ErrRequestCanceled));
  EXPECT_EQ(req->waitingIn.Load(), nullptr);
  EXPECT_FALSE(client->CancelRequest(*req, errRequestCanceled));  // no longer registered

  // The connection goes on.
  auto noop = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  ASSERT_FALSE(client->SendRequest(noop));
  // Two completions in total: the cancelled request and this NOOP.
  ASSERT_TRUE(calls_.WaitFor(2));
  EXPECT_FALSE(calls_.Calls(*noop)[0].err);
}

// Letting go of a request its response already removed still marks the breaker (as it leaves a
// tombstone and records telemetry): the pipeline's cancel after a failed write relies on it.
TEST_F(MemdClientMemcachedTest, CancelAfterTheResponseStillMarksTheBreaker) {
  CircuitBreakerConfig config;
  config.enabled = true;
  // A threshold of 1 lets a single timeout trip the breaker, so the state change can be put down
  // to the one CancelRequest below.
  config.volume_threshold = 1;
  auto client = Open(config);
  ASSERT_TRUE(client);
  auto req = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  ASSERT_FALSE(client->SendRequest(req));
  ASSERT_TRUE(calls_.WaitFor(1));
  EXPECT_EQ(client->Breaker().State(), CircuitBreakerStateClosed);
  // Returns false because the response has already removed the request, yet the timeout is still
  // reported to the breaker, which opens.
  EXPECT_FALSE(client->CancelRequest(*req, errTimeout));
  EXPECT_EQ(client->Breaker().State(), CircuitBreakerStateOpen);
}

// Records what the telemetry component hands on.
class RecordingStore final : public telemetryStore {
 public:
  // Completions can be recorded from a client thread as well as the test's, so ops is touched only
  // under mu, by the test too.
  void recordOperationCompletion(telemetryOutcome outcome, const telemetryOperationAttributes& attrs) override {
    std::lock_guard l(mu);
    ops.emplace_back(outcome, attrs);
  }
  void recordOrphanedResponse(const telemetryOperationAttributes&) override {}
  std::string serialize() override { return ""; }

  std::mutex mu;
  std::vector<std::pair<telemetryOutcome, telemetryOperationAttributes>> ops;
};

// Claims that a connection has been started without making one, so the reporter runs with no
// telemetry service behind it.
class ConnectingClient final : public telemetryClient {
 public:
  void Close() override {}
  void connectIfNotStarted() override {}
  bool connectionInitiated() const override { return true; }
  void updateEndpoints(telemetryEndpoints) override {}
};

TEST_F(MemdClientMemcachedTest, TelemetryRecordsReadsAndWritesWithTheConnectionsLabels) {
  auto store = std::make_shared<RecordingStore>();
  auto component = newTelemetryComponent(
      std::make_shared<TelemetryReporter>(std::make_shared<ConnectingClient>(), store), "agent", "bucket", nullptr,
      nullptr, nullptr);
  std::unique_ptr<memdConn> conn = testutil::Dial(server_->port());
  ASSERT_TRUE(conn);
  // Built directly because Open passes no telemetry component. Storing it in client_ still leaves
  // the cleanup to TearDown.
  client_ = newMemdClient({.ClientID = "test", .CanonicalAddress = "db1:11210", .NodeUUID = "u1"}, std::move(conn),
                          {}, calls_.Handler(), nullptr, nullptr, component.get(), nullptr);
  auto set = NewReq(memd::CmdSet, "t", "v", calls_.Callback());
  auto get = NewReq(memd::CmdGet, "t", "", calls_.Callback());
  auto noop = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  for (const auto& r : {set, get, noop}) ASSERT_FALSE(client_->SendRequest(r));
  ASSERT_TRUE(calls_.WaitFor(3));
  // Both requests have been answered, so neither cancel finds one to remove, but each adds a
  // further telemetry record with the outcome its error maps to.
  EXPECT_FALSE(client_->CancelRequest(*get, errRequestCanceled));
  EXPECT_FALSE(client_->CancelRequest(*set, errTimeout));
  // The client was given a raw pointer to component, a local that is gone by the time TearDown
  // runs, so the close belongs here.
  ASSERT_FALSE(client_->Close());

  std::lock_guard l(store->mu);
  // Outcome and mutation flag in the expected order: the set and the get succeeding, then the get
  // cancelled and the set timed out.
  const std::vector<std::pair<telemetryOutcome, bool>> want = {{telemetryOutcomeSuccess, true},
                                                               {telemetryOutcomeSuccess, false},
                                                               {telemetryOutcomeCanceled, false},
                                                               {telemetryOutcomeTimedout, true}};
  ASSERT_EQ(store->ops.size(), want.size());  // nothing for the NOOP
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [outcome, attrs] = store->ops[i];
    EXPECT_EQ(outcome, want[i].first) << i;
    EXPECT_EQ(attrs.mutation, want[i].second) << i;
    // The node label is the canonical address without its port, while altNode is the host actually
    // connected to.
    EXPECT_EQ(attrs.node, "db1");
    EXPECT_EQ(attrs.altNode, "127.0.0.1");
    EXPECT_EQ(attrs.nodeUUID, "u1");
    EXPECT_EQ(attrs.service, MemdService);
    EXPECT_FALSE(attrs.durable);
  }
}

TEST_F(MemdClientMemcachedTest, ServerStoppedMidStreamOffersEveryRequestWithEndOfFileOnce) {
  auto client = Open();
  ASSERT_TRUE(client);
  std::vector<std::shared_ptr<memdQRequest>> reqs(60);
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      // Three threads stride through the 60 slots, thread 1 taking 1, 4, 7 up to 58, so each slot
      // has one writer.
      for (std::size_t i = static_cast<std::size_t>(t); i < reqs.size(); i += 3) {
        reqs[i] = NewReq(kCmdGetQ, "gone-" + std::to_string(i), "", calls_.Callback());
        EXPECT_FALSE(client->SendRequest(reqs[i]));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  // A NOOP answered after every quiet get: all of them have been read by the server.
  auto noop = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  ASSERT_FALSE(client->SendRequest(noop));
  ASSERT_TRUE(calls_.WaitFor(1));

  // Stopping the server ends the connection from the far side. The client must notice this itself,
  // as nothing here has called Close yet.
  server_.reset();
  ASSERT_TRUE(Closed(client->CloseNotify()));
  for (const auto& req : reqs) {
    // Each request left in flight is offered to the handler once and completed once, both with
    // end-of-file. The NOOP was answered earlier, so it is not offered.
    ASSERT_EQ(calls_.Offered(*req).size(), 1u);
    EXPECT_TRUE(base::Is(calls_.Offered(*req)[0], base::ErrEOF));
    ASSERT_EQ(calls_.Calls(*req).size(), 1u);
    EXPECT_TRUE(base::Is(calls_.Calls(*req)[0].err, base::ErrEOF));
    EXPECT_EQ(req->waitingIn.Load(), nullptr);
  }
  EXPECT_TRUE(calls_.Offered(*noop).empty());
  EXPECT_TRUE(base::Is(client->SendRequest(Unanswered()), ErrMemdClientClosed));
  EXPECT_FALSE(client->Close());
}

TEST_F(MemdClientMemcachedTest, GracefulCloseWithNothingInFlightClosesAtOnce) {
  auto client = Open();
  ASSERT_TRUE(client);
  // A persistent request does not count as outstanding work. If it did, the graceful close would
  // wait for an answer that never comes.
  auto persistent = Unanswered(true);
  ASSERT_FALSE(client->SendRequest(persistent));

  client->GracefulClose({});
  client->GracefulClose(errTimeout);  // does nothing
  ASSERT_TRUE(Closed(client->CloseNotify()));
  // The persistent request was cancelled with end-of-file, not offered to the handler.
  ASSERT_EQ(calls_.Calls(*persistent).size(), 1u);
  EXPECT_TRUE(base::Is(calls_.Calls(*persistent)[0].err, base::ErrEOF));
  EXPECT_TRUE(calls_.Offered(*persistent).empty());
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
}

TEST_F(MemdClientMemcachedTest, GracefulCloseWaitsForTheAnswersOutstanding) {
  auto client = Open();
  ASSERT_TRUE(client);
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (int i = 0; i < 200; ++i) {
    reqs.push_back(NewReq(memd::CmdSet, "g" + std::to_string(i), "value", calls_.Callback()));
    ASSERT_FALSE(client->SendRequest(reqs.back()));
  }
  client->GracefulClose({});
  // No WaitFor is needed after this: the close is signalled only once the 200 answers have been
  // delivered, which the checks below depend on.
  ASSERT_TRUE(Closed(client->CloseNotify()));
  for (const auto& req : reqs) {
    ASSERT_EQ(calls_.Calls(*req).size(), 1u);
    EXPECT_FALSE(calls_.Calls(*req)[0].err) << calls_.Calls(*req)[0].err.Message();
  }
}

// The breaker opened by 20 timeouts (the default volume), then the sleep window passed on the
// fake clock: the next request is refused and starts the canary.
class MemdClientCanaryTest : public MemdClientMemcachedTest {
 protected:
  // drain: a request stays in flight and a graceful close begins, so the canary cannot be taken.
  std::shared_ptr<memdClient> OpenTripped(bool drain = false) {
    CircuitBreakerConfig config;
    config.enabled = true;
    config.canary_timeout = 200ms;
    auto client = Open(config, seams_.Options());
    if (!client) return nullptr;
    // Sent while the breaker is still closed and never cancelled, so a graceful close has
    // something to wait for.
    held_ = Unanswered();
    EXPECT_FALSE(client->SendRequest(held_));
    for (int i = 0; i < 20; ++i) {
      auto req = Unanswered();
      EXPECT_FALSE(client->SendRequest(req));
      // Each cancel completes its request with a timeout at once and counts as one failure, so the
      // breaker trips without any real waiting.
      req->cancelWithCallback(errTimeout);
    }
    EXPECT_EQ(client->Breaker().State(), CircuitBreakerStateOpen);
    // This must follow the sends above, since a draining client refuses new requests.
    if (drain) client->GracefulClose({});
    seams_.Advance(6s);
    return client;
  }

  // A refused request starts the canary; true when the refusal completed it.
  bool Refused(memdClient& client) {
    auto req = Unanswered();
    const std::size_t before = calls_.Calls(*req).size();
    // The refusal does not show in the return value: SendRequest reports no error and the callback
    // has received the breaker's error by the time it returns. That error matches
    // ErrCircuitBreakerOpen through Is but is not equal to it.
    EXPECT_FALSE(client.SendRequest(req));
    const std::vector<testutil::Completion> got = calls_.Calls(*req);
    return got.size() == before + 1 && base::Is(got.back().err, ErrCircuitBreakerOpen) &&
           got.back().err != ErrCircuitBreakerOpen;
  }

  testutil::BreakerSeams seams_;
  std::shared_ptr<memdQRequest> held_;
};

TEST_F(MemdClientCanaryTest, AnsweredCanaryClosesTheCircuit) {
  auto client = OpenTripped();
  ASSERT_TRUE(client);
  EXPECT_TRUE(Refused(*client));
  // The canary runs as a separate task. Joining it makes the state check wait for its outcome,
  // here an answer from the live server.
  seams_.JoinTasks();
  EXPECT_EQ(client->Breaker().State(), CircuitBreakerStateClosed);
  auto after = NewReq(memd::CmdNoop, "", "", calls_.Callback());
  // The record already holds the twenty timeouts and the refusal, so the wait is for one
  // completion more than the present total.
  const std::size_t before = calls_.Total();
  ASSERT_FALSE(client->SendRequest(after));
  ASSERT_TRUE(calls_.WaitFor(before + 1));
  EXPECT_FALSE(calls_.Calls(*after)[0].err) << calls_.Calls(*after)[0].err.Message();
}

TEST_F(MemdClientCanaryTest, CanaryOfADrainingClientFailsAtOnceAndAtItsTimeout) {
  auto client = OpenTripped(/*drain=*/true);
  ASSERT_TRUE(client);
  // The breaker is consulted before the draining state; otherwise SendRequest would return
  // ErrMemdClientClosed and no canary would start.
  EXPECT_TRUE(Refused(*client));
  seams_.JoinTasks();
  // A canary that cannot be sent counts as a failure, so the circuit stays open.
  EXPECT_EQ(client->Breaker().State(), CircuitBreakerStateOpen);
}

// Uses a peer that withholds its reading until released, so a write can be held half done while
// other requests are submitted behind it.
TEST(MemdClientWriteQueueTest, ABurstQueuedWhileTheWriterIsBlockedGoesOutInOrderAndARefusalFailsAlone) {
  HoldingPeer peer;
  CallRecord calls;
  auto client = newMemdClient({.ClientID = "burst"}, testutil::Dial(peer.port()), CircuitBreakerConfig{},
                              calls.Handler(), nullptr, nullptr, nullptr, nullptr);
  // A value larger than the socket buffers of both ends: its writer blocks until the peer reads.
  auto big = NewReq(memd::CmdSet, "big", std::string(64 << 20, 'v'), calls.Callback());
  std::thread writer([&] { EXPECT_FALSE(client->SendRequest(big)); });
  // Wait until the peer has the big packet's header. From then on that write is under way, and
  // everything submitted later must come after it on the wire.
  ASSERT_TRUE(peer.AwaitHeldHeader());
  // A direct write never waits behind a write under way: it leaves its request as it was.
  auto direct = NewReq(memd::CmdSet, "direct", "v", calls.Callback());
  EXPECT_FALSE(client->TrySendRequest(direct));
  EXPECT_EQ(direct->waitingIn.Load(), nullptr);

  std::vector<std::shared_ptr<memdQRequest>> burst;
  for (int i = 0; i < 40; ++i) burst.push_back(NewReq(memd::CmdSet, "k" + std::to_string(i), "v", calls.Callback()));
  // The packet header holds the key length in 16 bits, at most 65535, so a key of 70000 cannot be
  // encoded.
  auto tooLong = NewReq(memd::CmdSet, std::string(70000, 'k'), "v", calls.Callback());
  // Index 20 puts good requests on both sides, k0 to k19 before it and k20 to k39 after, to show
  // that the refusal stops neither group.
  burst.insert(burst.begin() + 20, tooLong);
  std::vector<base::Error> errs;
  client->SendRequests(burst, errs);  // queued behind the blocked write: returns at once
  for (std::size_t i = 0; i < burst.size(); ++i) {
    if (burst[i] == tooLong) {
      EXPECT_TRUE(base::Is(errs[i], memd::ErrUnencodable)) << errs[i].Message();
      EXPECT_EQ(tooLong->waitingIn.Load(), nullptr);
    } else {
      EXPECT_FALSE(errs[i]) << errs[i].Message();
    }
  }

  // The release must precede the join, because the writer thread cannot return until the peer
  // reads the rest of the big value.
  peer.Release();
  writer.join();
  // The 41 expected completions are 40 good requests and the big one; tooLong takes a place in
  // burst but is not completed.
  ASSERT_TRUE(calls.WaitFor(burst.size()));  // every good one and the big one
  // The opaque is a plain integer shared with the client's threads, hence the atomic loads. The
  // list starts with big, whose write began first.
  std::vector<uint32_t> want{std::atomic_ref<uint32_t>(big->opaque).load()};
  for (const auto& req : burst) {
    if (req == tooLong) continue;
    want.push_back(std::atomic_ref<uint32_t>(req->opaque).load());
    ASSERT_EQ(calls.Calls(*req).size(), 1u);
    EXPECT_FALSE(calls.Calls(*req)[0].err);
  }
  // The peer saw the opaques in submission order with no gap for the refused request and no trace
  // of direct.
  EXPECT_EQ(peer.Opaques(), want);
  EXPECT_TRUE(calls.Calls(*tooLong).empty());
  EXPECT_EQ(calls.Total(), burst.size());
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace quillon
