// The configuration pollers over fakes: the CCCP pass over pipelines whose features and dial
// errors the test sets, with a scripted fetcher; the fetch's wait on a pipeline that never sends;
// the HTTP streaming loop over a scripted stream opener; the endpoint choice of both HTTP pollers.
#include "quillon/pollers/pollers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/kv/fake_pipeline_conn.h"
#include "quillon/kv/pipeline_snapshot.h"
#include "quillon/ops/collections.h"
#include "quillon/pollers/pollers_stream.h"
#include "quillon/topology/config.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-node bucket configuration; the node's host is the source host.
std::string cfgDoc(int64_t rev, int64_t epoch = 0) {
  // Documents from here differ in rev and revEpoch alone, so a test recognises a configuration by
  // its revision: cfgDoc(7, 2) and cfgDoc(7) share rev 7 but not the epoch. Both vBuckets map to
  // server 0 without replicas.
  return R"({"rev":)" + std::to_string(rev) + R"(,"revEpoch":)" + std::to_string(epoch) +
         R"(,"name":"default","uuid":"u","nodeLocator":"vbucket",)"
         R"("nodesExt":[{"services":{"kv":11210,"mgmt":8091},"thisNode":true}],)"
         R"("nodes":[{"hostname":"$HOST:8091","ports":{"direct":11210}}],)"
         R"("vBucketServerMap":{"hashAlgorithm":"CRC","numReplicas":0,"serverList":["$HOST:11210"],)"
         R"("vBucketMap":[[0],[0]]}})";
}

// Checks cond before looking at the clock, so a condition that already holds costs no sleep; one
// that stays false gives up after about 10 s. It runs cond on the calling thread and takes no
// lock, so state shared with a loop thread must be atomic or locked inside cond.
template <class F>
bool eventually(F cond) {
  const auto deadline = Clock::now() + 10s;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a fake was handed, in order; waits without polling.
template <class T>
class callLog {
 public:
  // The entry's index.
  int Add(T entry) {
    std::lock_guard l(mu);
    entries.push_back(std::move(entry));
    cv.notify_all();
    // The index is taken under the same lock as the insertion, so it is the entry's own position
    // even when several threads add. Scripts rely on this to choose their answer by call number.
    return static_cast<int>(entries.size()) - 1;
  }
  std::vector<T> All() {
    std::lock_guard l(mu);
    // Hands out a copy, so a test can walk the entries while a loop thread goes on adding.
    return entries;
  }
  // Until there are n entries; false after 10 s.
  bool Wait(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return entries.size() >= n; });
  }

 private:
  std::mutex mu;  // guards entries
  std::condition_variable cv;
  std::vector<T> entries;
};

// ---- CCCP fixtures

// What a pipeline's one client is: connected with these features, or failing its dials.
struct pipeSetup {
  std::vector<memd::HelloFeature> features{};
  // An empty error means the dial succeeds. A set one makes the dials fail, and features then goes
  // unused.
  base::Error dialErr{};
};

// Returns after the client has settled, either connected or with its dial error recorded, so that
// a poller started afterwards does not race with the first dial.
std::shared_ptr<memdPipeline> makePipe(const std::string& address, const pipeSetup& setup) {
  newMemdPipelineOptions o;
  o.endpoint.Address = address;
  o.maxClients = 1;
  o.maxItems = 16;
  // An atomic cannot be copied, so the flag is held by a shared pointer; every copy of the closure
  // then sees the same first attempt.
  auto first = std::make_shared<std::atomic<bool>>(true);
  o.getClientFn = [setup, first](const memdClientSignal& cancel) -> base::Result<std::shared_ptr<memdPipelineConn>> {
    if (!setup.dialErr) return std::make_shared<testutil::refusingConn>(setup.features);
    // Fails once at once, then each time the slot closes, so that the slot does not spin.
    if (!first->exchange(false)) (void)cancel.Receive(base::Context::Background());
    return std::unexpected(setup.dialErr);
  };
  auto p = newPipeline(std::move(o));
  p->StartClients();
  // A failing client is never counted as connected, so its recorded error is what to wait for.
  // Index 0 is the whole list because maxClients is 1.
  EXPECT_TRUE(eventually(
      [&] { return setup.dialErr ? static_cast<bool>(p->Clients()[0]->Error()) : p->ConnectedClients() == 1; }));
  return p;
}

// Gives the poller its pipelines through PipelineSnapshot; the dispatch calls merely answer with
// an error. The loop thread reads pipes and shutdown without a lock, so tests change them only
// while no loop is running. The counter is atomic because a test reads it during the loop.
class fakeDispatcher final : public dispatcher {
 public:
  bool CollectionsEnabled() const override { return false; }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirect(const std::shared_ptr<memdQRequest>&) override {
    return std::unexpected(errCliInternalError);
  }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>&,
                                                                   const std::string&) override {
    return std::unexpected(errCliInternalError);
  }
  base::Result<pipelineSnapshot> PipelineSnapshot() const override {
    // Counted before the shutdown check, so refused snapshots count too.
    ++snapshots;
    if (shutdown) return std::unexpected(errShutdown);
    // Every snapshot gets its own state object and pipeline list, but the pipelines in it are
    // shared with pipes.
    auto state = std::make_shared<pipelineSnapshotState>();
    state->pipelines = pipes;
    return pipelineSnapshot(state);
  }
  void RequeueDirect(const std::shared_ptr<memdQRequest>&, bool) override {}
  void SetPostCompleteErrorHandler(postCompleteErrorHandler) override {}
  bool SupportsCollections() const override { return false; }

  std::vector<std::shared_ptr<memdPipeline>> pipes;
  bool shutdown = false;
  mutable std::atomic<int> snapshots{0};
};

// Answers each GET_CLUSTER_CONFIG by script and records what was asked.
class scriptedFetcher final : public cccpConfigFetcher {
 public:
  struct call {
    std::string address;
    int64_t revID = 0;
    int64_t revEpoch = 0;
  };
  using answerFn = std::function<base::Result<std::string>(int index, const std::string& address,
                                                           const memdClientSignal& cancel)>;
  explicit scriptedFetcher(answerFn fn) : answer(std::move(fn)) {}

  base::Result<std::string> GetClusterConfig(const std::shared_ptr<memdPipeline>& pipeline, int64_t revID,
                                             int64_t revEpoch, const memdClientSignal& cancel) override {
    // Add runs while the arguments are evaluated, before the script is entered. A call whose
    // script blocks is therefore already visible to WaitCalls, which the cancellation test depends
    // on.
    return answer(calls.Add({pipeline->Address(), revID, revEpoch}), pipeline->Address(), cancel);
  }
  std::vector<call> Calls() { return calls.All(); }
  bool WaitCalls(std::size_t n) { return calls.Wait(n); }

 private:
  const answerFn answer;
  callLog<call> calls;
};

// The predicate that StartLoop gives the controller accepts this error as a fallback error and
// does not match the others used here.
const base::Error errFallbackForTest = base::Error::New("bucket not found (test)");

// Runs the controller's DoLoop on its own thread against the fake dispatcher and a real
// configuration manager. A test calls Pipes first, then StartLoop, and finishes with StopLoop, or
// with Ended and a join when the loop should end by itself.
class CccpPollerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The loop uses these pipelines, so it must be joined before they close. This also covers a
    // test that left early through a failed assertion.
    StopLoop();
    for (auto& p : mux.pipes) EXPECT_FALSE(p->Close());
  }

  void Pipes(const std::vector<pipeSetup>& setups) {
    for (std::size_t i = 0; i < setups.size(); ++i)
      mux.pipes.push_back(makePipe("10.0.0." + std::to_string(i + 1) + ":11210", setups[i]));
  }
  int IndexOf(const std::string& address) {
    for (std::size_t i = 0; i < mux.pipes.size(); ++i)
      if (mux.pipes[i]->Address() == address) return static_cast<int>(i);
    return -1;
  }

  // May be called again in one test, but only after the previous thread was joined: assigning over
  // a joinable std::thread terminates the program, and the old controller is destroyed here as
  // well.
  void StartLoop(scriptedFetcher::answerFn fn) {
    fetcher = std::make_shared<scriptedFetcher>(std::move(fn));
    poller = std::make_unique<cccpConfigController>(
        &mux, &mgr, 1ms, fetcher, [](const base::Error& e) { return base::Is(e, errFallbackForTest); });
    poller->Reset();
    loop = std::thread([this] {
      // loopErr has no lock. It is written before loopDone closes, and the tests read it after
      // joining the thread.
      loopErr = poller->DoLoop();
      loopDone.Close();
    });
  }
  // Waits at most 10 s for the loop to finish by itself. It neither stops nor joins the thread, so
  // the caller still has to join.
  bool Ended() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    const bool ended = loopDone.Receive(ctx).has_value();
    cancel();
    return ended;
  }
  void StopLoop() {
    // Makes a second stop harmless, such as the one in TearDown after a test has already joined
    // the loop.
    if (!loop.joinable()) return;
    poller->Stop();
    loop.join();
  }

  // The controller receives the addresses of mux and mgr. They are declared before it and so are
  // destroyed after it.
  fakeDispatcher mux;
  configManagementComponent mgr{{.NetworkType = "default"}};
  std::shared_ptr<scriptedFetcher> fetcher;
  std::unique_ptr<cccpConfigController> poller;
  std::thread loop;
  base::Error loopErr;
  memdClientSignal loopDone = memdClientSignal::New();
};

TEST_F(CccpPollerTest, PipelinesWithBriefNotificationsAreNeverAsked) {
  Pipes({{.features = {memd::FeatureClustermapChangeNotificationBrief}},
         {.features = {memd::FeatureClustermapChangeNotificationBrief, memd::FeatureClusterMapKnownVersion}}});
  StartLoop([](int, const std::string&, const memdClientSignal&) { return std::string(); });
  // Five snapshots show that the loop has really been at work. Without this wait, an empty call
  // list could just mean that the thread had not started yet.
  ASSERT_TRUE(eventually([&] { return mux.snapshots.load() >= 5; }));
  StopLoop();
  EXPECT_TRUE(fetcher->Calls().empty());
  EXPECT_FALSE(loopErr);
}

TEST_F(CccpPollerTest, AnEmptyValueEndsThePassAndTheNextPassBeginsAfterTheNodeAsked) {
  Pipes({{}, {.features = {memd::FeatureClustermapChangeNotificationBrief}}, {}, {}});
  StartLoop([](int, const std::string&, const memdClientSignal&) { return std::string(); });
  // Three nodes can be asked, so nine calls go round the ring three times and include the step
  // from the last node back to the first.
  ASSERT_TRUE(fetcher->WaitCalls(9));
  StopLoop();
  const auto calls = fetcher->Calls();
  // One node per pass (the poll period is 1 ms, so passes follow each other fast), in ring order
  // with the notifying node left out.
  const std::vector<int> ring = {0, 2, 3};
  for (std::size_t k = 0; k + 1 < calls.size(); ++k) {
    const int at = IndexOf(calls[k].address);
    const int next = IndexOf(calls[k + 1].address);
    // For node 3 the position is 2, and (2 + 1) % 3 is 0, so node 0 must follow. For node 0 the
    // position is 0 and node 2 must follow, which skips the notifying node 1.
    const auto pos = std::find(ring.begin(), ring.end(), at) - ring.begin();
    EXPECT_EQ(next, ring[static_cast<std::size_t>(pos + 1) % ring.size()]) << "call " << k;
  }
  EXPECT_FALSE(loopErr);
}

TEST_F(CccpPollerTest, AFallbackErrorOnOneNodeGivesWayToAConfigurationFromTheNext) {
  Pipes({{}, {}, {}});
  StartLoop([](int index, const std::string&, const memdClientSignal&) -> base::Result<std::string> {
    if (index == 0) return std::unexpected(errFallbackForTest);
    if (index == 1) return cfgDoc(7, 2);
    return std::string();
  });
  // The third request goes out after the second answer was dealt with, so the accepted revision
  // can be checked while the loop is still running.
  ASSERT_TRUE(fetcher->WaitCalls(3));
  EXPECT_EQ(mgr.CurrentRev().revID, 7);
  StopLoop();
  EXPECT_FALSE(loopErr) << "the loop went on after the configuration";
  const auto calls = fetcher->Calls();
  EXPECT_EQ(calls[0].revID, -1) << "nothing accepted yet";
  EXPECT_EQ(calls[2].revID, 7) << "the next pass asks with the revision just accepted";
  EXPECT_EQ(calls[2].revEpoch, 2);
  EXPECT_FALSE(poller->Error());
}

TEST_F(CccpPollerTest, AFallbackErrorLeftAfterThePassEndsTheLoop) {
  Pipes({{}, {}});
  StartLoop([](int, const std::string&, const memdClientSignal&) -> base::Result<std::string> {
    return std::unexpected(errFallbackForTest);
  });
  // The loop has to end unaided here. Calling StopLoop instead would also pass for a loop that
  // ended merely because it was stopped.
  ASSERT_TRUE(Ended());
  loop.join();
  EXPECT_TRUE(base::Is(loopErr, errFallbackForTest));
  EXPECT_EQ(fetcher->Calls().size(), 2u) << "every node was asked once";
}

// Two ways to end without asking a node: an empty snapshot gives errNoCCCPHosts, while a snapshot
// refused with errShutdown ends the loop without an error.
TEST_F(CccpPollerTest, NoPipelinesAndAShutDownMultiplexerEndTheLoop) {
  StartLoop([](int, const std::string&, const memdClientSignal&) { return std::string(); });
  ASSERT_TRUE(Ended());
  loop.join();
  EXPECT_EQ(loopErr, errNoCCCPHosts);
  EXPECT_EQ(loopErr.Message(), "no cccp hosts available");

  // A plain bool may be changed here because the first loop has been joined and the second has not
  // started.
  mux.shutdown = true;
  // The old signal is already closed, and with it Ended would return before the second loop had
  // finished.
  loopDone = memdClientSignal::New();
  StartLoop([](int, const std::string&, const memdClientSignal&) { return std::string(); });
  ASSERT_TRUE(Ended());
  loop.join();
  EXPECT_FALSE(loopErr);
}

TEST_F(CccpPollerTest, ATimeOutIsReplacedByTheClientsDialError) {
  const base::Error dialErr = base::Error::New("dial tcp 10.0.0.1:11210: connection refused");
  Pipes({{.dialErr = dialErr}});
  StartLoop([](int, const std::string&, const memdClientSignal&) -> base::Result<std::string> {
    return std::unexpected(errUnambiguousTimeout);
  });
  // The second request shows that the outcome of the first has been handled, so the error is in
  // place by the time the loop stops.
  ASSERT_TRUE(fetcher->WaitCalls(2));
  StopLoop();
  EXPECT_EQ(poller->Error(), dialErr);
}

TEST_F(CccpPollerTest, AnOtherErrorIsRecordedAndTheWalkGoesOn) {
  Pipes({{}, {}});
  StartLoop([](int index, const std::string&, const memdClientSignal&) -> base::Result<std::string> {
    if (index == 0) return std::unexpected(errUnambiguousTimeout);
    // Every answer after the first is this error, so the last error recorded is the same however
    // many calls fit in before the stop.
    return std::unexpected(errCliInternalError);
  });
  ASSERT_TRUE(fetcher->WaitCalls(2));
  StopLoop();
  EXPECT_NE(fetcher->Calls()[0].address, fetcher->Calls()[1].address) << "the pass moved on to the next node";
  EXPECT_TRUE(base::Is(poller->Error(), ErrCliInternalError)) << poller->Error().Message();
}

TEST_F(CccpPollerTest, StopCancelsTheFetchInFlightAndEndsTheWalk) {
  Pipes({{}, {}, {}});
  // The script waits with no time limit of its own, so only the cancel signal frees it. If Stop
  // did not reach the running fetch, Ended would time out.
  StartLoop([](int, const std::string&, const memdClientSignal& cancel) -> base::Result<std::string> {
    (void)cancel.Receive(base::Context::Background());
    return std::unexpected(errRequestCanceled);
  });
  ASSERT_TRUE(fetcher->WaitCalls(1));
  poller->Stop();
  ASSERT_TRUE(Ended());
  loop.join();
  EXPECT_FALSE(loopErr);
  // Two of the three nodes are left unasked: the cancelled fetch ends the whole walk and does not
  // move it on to the next node.
  EXPECT_EQ(fetcher->Calls().size(), 1u);
}

// ---- the fetch's wait, on a pipeline without connections (requests stay queued)

class CccpFetchWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    newMemdPipelineOptions o;
    o.endpoint.Address = "10.0.0.1:11210";
    o.maxItems = 4;
    o.getClientFn = [](const memdClientSignal&) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      return std::unexpected(errShutdown);
    };
    // StartClients is deliberately not called, so no client takes requests off the queue. A fetch
    // can then end only through its timer, its cancel signal or the closed queue.
    pipe = newPipeline(std::move(o));
  }
  // The result is ignored because the test closes the pipeline itself before this second Close.
  void TearDown() override { (void)pipe->Close(); }
  std::shared_ptr<memdPipeline> pipe;
};

TEST_F(CccpFetchWaitTest, TimerCancelAndAClosedQueue) {
  // The short timer serves the time-out case. The cancel case below uses a 10 s fetcher, so that
  // the timer cannot fire before the signal does.
  auto fetcher = newCccpConfigFetcher(20ms);
  const memdClientSignal never = memdClientSignal::New();

  base::Result<std::string> timedOut = fetcher->GetClusterConfig(pipe, 5, 1, never);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), ErrUnambiguousTimeout)) << timedOut.error().Message();
  EXPECT_EQ(pipe->Queue()->Len(), 0u) << "the timed-out request left the queue";

  const memdClientSignal cancel = memdClientSignal::New();
  // Waits for the request to be queued before cancelling, so the signal meets a fetch that is
  // already waiting and not one that has yet to begin.
  std::thread canceller([&] {
    eventually([&] { return pipe->Queue()->Len() == 1; });
    cancel.Close();
  });
  base::Result<std::string> cancelled = newCccpConfigFetcher(10s)->GetClusterConfig(pipe, 5, 1, cancel);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), ErrRequestCanceled)) << cancelled.error().Message();

  EXPECT_FALSE(pipe->Close());
  // Uses the same 20 ms fetcher as the first case, yet expects errPipelineClosed: a closed queue
  // refuses the request at once and no time-out is involved.
  base::Result<std::string> refused = fetcher->GetClusterConfig(pipe, 5, 1, never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), errPipelineClosed);
}

// ---- HTTP fixtures

// A streamed body the test writes to; Abort and Close end a blocked Read.
struct fakeStream {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool ended = false, aborted = false, closed = false;

  void Push(std::string chunk) {
    std::lock_guard l(mu);
    chunks.push_back(std::move(chunk));
    cv.notify_all();
  }
  void End() {
    std::lock_guard l(mu);
    ended = true;
    cv.notify_all();
  }
  void Abort() {
    std::lock_guard l(mu);
    aborted = true;
    cv.notify_all();
  }
  bool Closed() {
    std::lock_guard l(mu);
    return closed;
  }
};

class fakeBody final : public base::ReadCloser {
 public:
  explicit fakeBody(std::shared_ptr<fakeStream> s) : s_(std::move(s)) {}
  base::ReadResult Read(std::span<char> buf) override {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return !s_->chunks.empty() || s_->ended || s_->aborted || s_->closed; });
    // Abort and Close win over chunks not yet read, which are dropped. End is gentler: the
    // remaining chunks are still delivered, and ErrEOF follows when none are left.
    if (s_->aborted || s_->closed) return {0, base::Error::New("context canceled")};
    if (s_->chunks.empty()) return {0, base::ErrEOF};
    std::string& front = s_->chunks.front();
    // One read takes from one chunk at most, so a test decides with its Push calls where reads are
    // split. A 10-byte chunk read into a 4-byte buffer comes out as 4, 4 and 2 bytes.
    const std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(0, n);
    if (front.empty()) s_->chunks.pop_front();
    return {n, {}};
  }
  base::Error Close() override {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<fakeStream> s_;
};

// The body and the Abort closure share ownership of the stream, so the test can still look at its
// flags after the controller has dropped the response.
configStreamResponse streamed(const std::shared_ptr<fakeStream>& s) {
  configStreamResponse r;
  r.StatusCode = 200;
  r.Body = std::make_unique<fakeBody>(s);
  r.Abort = [s] { s->Abort(); };
  return r;
}

configStreamResponse status(int code) {
  configStreamResponse r;
  r.StatusCode = code;
  auto s = std::make_shared<fakeStream>();
  // Ended from the start, so a caller that reads the body of a refused response gets ErrEOF at
  // once and does not block.
  s->End();
  r.Body = std::make_unique<fakeBody>(s);
  r.Abort = [s] { s->Abort(); };
  return r;
}

class fakeOpener final : public configStreamOpener {
 public:
  struct call {
    std::string endpoint, path;
    base::Duration maxWait{};  // the deadline, from the moment of the call
    Clock::time_point at{};
  };
  using answerFn = std::function<base::Result<configStreamResponse>(int index, const call&)>;
  explicit fakeOpener(answerFn fn) : answer(std::move(fn)) {}

  base::Result<configStreamResponse> OpenConfigStream(const std::string& endpoint, const std::string& path,
                                                      Clock::time_point deadline) override {
    // One clock reading serves both fields, so at + maxWait is exactly the deadline that was
    // passed in.
    const auto now = Clock::now();
    call c{endpoint, path, deadline - now, now};
    // Recorded before the script runs, so WaitCalls can return while the answer is still being
    // made. A test that needs the effect of an answer has to wait for something later.
    return answer(calls.Add(c), c);
  }
  std::vector<call> Calls() { return calls.All(); }
  bool WaitCalls(std::size_t n) { return calls.Wait(n); }

 private:
  const answerFn answer;
  callLog<call> calls;
};

// Records each configuration handed to it.
class recordingManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher*) override {}
  void RemoveConfigWatcher(routeConfigWatcher*) override {}
  // Accepts whatever arrives without comparing revisions, so repeated or older configurations
  // would show up in Got as well.
  bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) override {
    got.Add(std::move(cfg));
    return true;
  }
  bool WaitConfigs(std::size_t n) { return got.Wait(n); }
  std::vector<std::shared_ptr<const cfgBucket>> Got() { return got.All(); }

 private:
  callLog<std::shared_ptr<const cfgBucket>> got;
};

// Empty until Set is called, which is distinct from a list with no entries; the endpoint test
// checks both. The lock lets a test replace the list while a loop reads it.
class fixedEndpoints final : public mgmtEndpointSource {
 public:
  std::optional<std::vector<std::string>> MgmtEndpointAddresses() const override {
    std::lock_guard l(mu);
    return eps;
  }
  void Set(std::optional<std::vector<std::string>> next) {
    std::lock_guard l(mu);
    eps = std::move(next);
  }

 private:
  mutable std::mutex mu;  // guards eps
  std::optional<std::vector<std::string>> eps;
};

// The two nodes share a host and differ in the port, so tests tell them apart by the whole
// endpoint string.
constexpr const char* kNode1 = "http://127.0.0.1:8091";
constexpr const char* kNode2 = "http://127.0.0.1:9091";

// Runs httpConfigController on its own thread over a scripted opener. StartLoop hands props to the
// controller, so a test that needs other periods changes them before calling it.
class HttpPollerTest : public ::testing::Test {
 protected:
  void TearDown() override { StopLoop(); }

  void StartLoop(fakeOpener::answerFn fn, std::vector<std::string> endpoints = {kNode1},
                 std::string bucket = "default") {
    opener = std::make_shared<fakeOpener>(std::move(fn));
    eps->Set(std::move(endpoints));
    poller = std::make_unique<httpConfigController>(std::move(bucket), props, opener, &mgr, eps);
    poller->Reset();
    loop = std::thread([this] { poller->DoLoop(); });
  }
  void StopLoop() {
    if (!loop.joinable()) return;
    poller->Stop();
    loop.join();
  }

  // With an hour for both the redial and the retry delay, neither happens within a test unless the
  // test shortens it. A further call to the opener then comes from trying another path or another
  // node.
  ConfigPollerConfig props = configPollerConfigWithDefaults(
      {.HTTPRedialPeriod = 1h, .HTTPRetryDelay = 1h, .HTTPMaxWait = 50ms});
  std::shared_ptr<fixedEndpoints> eps = std::make_shared<fixedEndpoints>();
  recordingManager mgr;
  std::shared_ptr<fakeOpener> opener;
  std::unique_ptr<httpConfigController> poller;
  std::thread loop;
};

TEST_F(HttpPollerTest, BsAnswering404GivesWayToBucketsStreamingWithTheNameAsOneSegment) {
  auto s = std::make_shared<fakeStream>();
  s->Push(cfgDoc(3));
  StartLoop(
      [&](int index, const fakeOpener::call&) -> base::Result<configStreamResponse> {
        return index == 0 ? status(404) : streamed(s);
      },
      {kNode1}, "my bucket/x");
  ASSERT_TRUE(mgr.WaitConfigs(1));
  const auto calls = opener->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The blank becomes %20 and the slash %2F. Left as it is, the slash would split the bucket name
  // into two path segments.
  EXPECT_EQ(calls[0].path, "/pools/default/bs/my%20bucket%2Fx");
  EXPECT_EQ(calls[1].path, "/pools/default/bucketsStreaming/my%20bucket%2Fx");
  EXPECT_EQ(calls[1].endpoint, kNode1);
  EXPECT_FALSE(poller->Error());
}

TEST_F(HttpPollerTest, RefusedStreamsRecordTheirErrorAndMoveOnToTheNextNode) {
  const base::Error dialErr = base::Error::New("dial tcp: connection refused");
  struct testCase {
    const char* name;
    std::vector<base::Result<int>> answers;  // per attempt on the first node: a status or an error
    base::Error want;
    std::size_t attempts;
  };
  // A 404 on the first path is not final, as the second path is tried on the same node; hence two
  // attempts in those rows. A 404 on both counts as an authentication failure, like a 401.
  const std::vector<testCase> cases = {
      {"401", {401}, ErrAuthenticationFailure, 1},
      {"404 on both paths", {404, 404}, ErrAuthenticationFailure, 2},
      {"500", {500}, ErrCliInternalError, 1},
      {"404, then 500", {404, 500}, ErrCliInternalError, 2},
      {"request error", {std::unexpected(dialErr)}, dialErr, 1},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays open and silent until the Push below, so the controller remains on node 2 and makes no
    // further calls in the meantime.
    auto good = std::make_shared<fakeStream>();
    recordingManager localMgr;
    auto local = std::make_shared<fakeOpener>(
        [&](int index, const fakeOpener::call& call) -> base::Result<configStreamResponse> {
          if (call.endpoint == kNode2) return streamed(good);
          // The index counts calls to both nodes. Node 1 is asked first, so up to the move to node
          // 2 it equals the attempt number on node 1.
          const base::Result<int>& a = c.answers[static_cast<std::size_t>(index)];
          if (!a) return std::unexpected(a.error());
          return status(*a);
        });
    auto localEps = std::make_shared<fixedEndpoints>();
    localEps->Set(std::vector<std::string>{kNode1, kNode2});
    httpConfigController p("default", props, local, &localMgr, localEps);
    p.Reset();
    std::thread t([&] { p.DoLoop(); });
    // The extra call is the one to node 2. For a 404 on both paths that is the third call, at
    // index 2.
    ASSERT_TRUE(local->WaitCalls(c.attempts + 1));
    // The failure is recorded before the next node is asked; the stream of node 2 clears it.
    EXPECT_EQ(local->Calls()[c.attempts].endpoint, kNode2);
    good->Push(cfgDoc(1));
    ASSERT_TRUE(localMgr.WaitConfigs(1));
    EXPECT_FALSE(p.Error());
    p.Stop();
    t.join();
  }
  // The recorded error itself, with only the failing node.
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    recordingManager localMgr;
    auto local =
        std::make_shared<fakeOpener>([&](int index, const fakeOpener::call&) -> base::Result<configStreamResponse> {
          // The modulo keeps the index in range if the node is asked again, in which case the same
          // answers are replayed.
          const base::Result<int>& a = c.answers[static_cast<std::size_t>(index) % c.answers.size()];
          if (!a) return std::unexpected(a.error());
          return status(*a);
        });
    auto localEps = std::make_shared<fixedEndpoints>();
    localEps->Set(std::vector<std::string>{kNode1});
    httpConfigController p("default", props, local, &localMgr, localEps);
    p.Reset();
    std::thread t([&] { p.DoLoop(); });
    ASSERT_TRUE(local->WaitCalls(c.attempts));
    // WaitCalls returns once the last attempt has been recorded, which is before its answer is
    // handled, so the error may take a moment longer to appear.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(p.Error()); }));
    EXPECT_TRUE(base::Is(p.Error(), c.want)) << p.Error().Message();
    p.Stop();
    t.join();
    EXPECT_EQ(local->Calls().size(), c.attempts) << "one try per iteration, then the retry delay";
  }
}

TEST_F(HttpPollerTest, ValuesSeparatedByWhitespaceAcrossReadsAreParsedWithTheEndpointsHost) {
  auto s = std::make_shared<fakeStream>();
  const std::string a = cfgDoc(1), b = cfgDoc(2);
  // The first value is cut after 10 bytes, inside the document, so neither read holds all of it.
  // The mixed blanks in the next chunk must not become a value.
  s->Push(a.substr(0, 10));
  s->Push(a.substr(10) + "\n\n \t");
  // Holds back the closing brace, so the second configuration cannot complete until the later Push
  // delivers that one byte.
  s->Push(b.substr(0, b.size() - 1));
  StartLoop([&](int, const fakeOpener::call&) -> base::Result<configStreamResponse> { return streamed(s); },
            {"http://[::1]:8091"});
  ASSERT_TRUE(mgr.WaitConfigs(1));
  s->Push(b.substr(b.size() - 1) + "\n");
  ASSERT_TRUE(mgr.WaitConfigs(2));
  const auto got = mgr.Got();
  EXPECT_EQ(got[0]->Rev, 1);
  EXPECT_EQ(got[1]->Rev, 2);
  // The port is dropped, but the brackets of the IPv6 address stay, since a port can be appended
  // to the host again only in that form.
  EXPECT_EQ(got[0]->SourceHostname, "[::1]");
}

TEST_F(HttpPollerTest, AParseFailureEndsTheStreamAndTheNextNodeIsTaken) {
  auto bad = std::make_shared<fakeStream>();
  // Well-formed JSON, so the splitter passes it on. It is the configuration parser that refuses
  // it, because rev is a string.
  bad->Push("{\"rev\": \"not a number\"}\n");
  auto good = std::make_shared<fakeStream>();
  good->Push(cfgDoc(4));
  StartLoop(
      [&](int, const fakeOpener::call& c) -> base::Result<configStreamResponse> {
        return streamed(c.endpoint == kNode1 ? bad : good);
      },
      {kNode1, kNode2});
  ASSERT_TRUE(mgr.WaitConfigs(1));
  EXPECT_EQ(mgr.Got()[0]->Rev, 4);
  // The configuration from node 2 and the closing of the first body are waited for separately, so
  // the test does not depend on their order.
  EXPECT_TRUE(eventually([&] { return bad->Closed(); }));
}

TEST_F(HttpPollerTest, TheRedialReopensTheSameNodeWithoutWaiting) {
  props.HTTPRedialPeriod = 20ms;  // the retry delay stays an hour: a wait would stall the test
  std::vector<std::shared_ptr<fakeStream>> streams;
  std::mutex mu;
  StartLoop([&](int index, const fakeOpener::call&) -> base::Result<configStreamResponse> {
    auto s = std::make_shared<fakeStream>();
    s->Push(cfgDoc(index + 1));
    // The vector grows on the loop thread and is read by the test thread, so both sides take this
    // lock.
    std::lock_guard l(mu);
    streams.push_back(s);
    return streamed(s);
  });
  // Three calls mean that two redials have happened, so the first stream was given up by a redial
  // and not by the stop that follows.
  ASSERT_TRUE(opener->WaitCalls(3));
  StopLoop();
  for (const auto& c : opener->Calls()) EXPECT_EQ(c.endpoint, kNode1);
  std::lock_guard l(mu);
  // mu guards the vector, not the streams. Their flags can be read without the stream's own lock
  // because the loop has been joined.
  EXPECT_TRUE(streams[0]->aborted && streams[0]->closed);
}

TEST_F(HttpPollerTest, AnIterationWithNoReachableNodeTriesEachOnceThenWaitsTheRetryDelay) {
  props.HTTPRetryDelay = 30ms;
  StartLoop([](int, const fakeOpener::call&) -> base::Result<configStreamResponse> {
    return std::unexpected(base::Error::New("dial tcp: connection refused"));
  }, {kNode1, kNode2});
  // Two nodes in each of three iterations, which leaves two retry delays to measure.
  ASSERT_TRUE(opener->WaitCalls(6));
  StopLoop();
  const auto calls = opener->Calls();
  for (std::size_t i = 0; i + 1 < 6; i += 2) {
    EXPECT_EQ(calls[i].endpoint, kNode1);
    EXPECT_EQ(calls[i + 1].endpoint, kNode2);
    if (i >= 2) {
      // Compares the first call of an iteration with the last call of the one before: at i == 2,
      // call 2 against call 1. It is only a lower bound, so a slow machine does not fail it.
      EXPECT_GE(calls[i].at - calls[i - 1].at, 30ms) << "iteration " << i / 2;
    }
  }
}

TEST_F(HttpPollerTest, TheDeadlineBoundsOnlyObtainingTheResponse) {
  auto s = std::make_shared<fakeStream>();
  StartLoop([&](int, const fakeOpener::call&) -> base::Result<configStreamResponse> { return streamed(s); });
  ASSERT_TRUE(opener->WaitCalls(1));
  const auto c = opener->Calls()[0];
  EXPECT_GT(c.maxWait, 0ms);
  // The limit is HTTPMaxWait from the fixture. Time passes between choosing the deadline and this
  // call, so the remainder can only be smaller.
  EXPECT_LE(c.maxWait, 50ms);
  std::this_thread::sleep_for(80ms);  // time itself is the point: well past the deadline
  s->Push(cfgDoc(9));
  ASSERT_TRUE(mgr.WaitConfigs(1));
  EXPECT_EQ(opener->Calls().size(), 1u) << "the stream was still open";
}

TEST_F(HttpPollerTest, StopDuringAStreamEndsTheLoopAndClosesTheBody) {
  auto s = std::make_shared<fakeStream>();
  s->Push(cfgDoc(1));
  StartLoop([&](int, const fakeOpener::call&) -> base::Result<configStreamResponse> { return streamed(s); });
  ASSERT_TRUE(mgr.WaitConfigs(1));
  StopLoop();  // joins the loop: a stop that missed the stream would hang here
  // Stop has to reach a Read that is blocked on an open stream with no data left, and the body
  // must be closed before the loop returns.
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(opener->Calls().size(), 1u);
}

TEST(HttpConfigController, EachNodeOncePerIterationInConfigurationOrder) {
  auto eps = std::make_shared<fixedEndpoints>();
  recordingManager mgr;
  // The opener has no script because this test asks for endpoints and does not run the loop; an
  // actual call would throw std::bad_function_call.
  httpConfigController c("default", configPollerConfigWithDefaults({}),
                         std::make_shared<fakeOpener>(nullptr), &mgr, eps);
  // No list has been set yet. The empty list below gives the same answer, so CanPoll needs at
  // least one endpoint.
  EXPECT_FALSE(c.CanPoll());
  EXPECT_EQ(c.GetEndpoint(1), "");
  eps->Set(std::vector<std::string>{});
  EXPECT_FALSE(c.CanPoll());
  eps->Set(std::vector<std::string>{kNode1, kNode2});
  EXPECT_TRUE(c.CanPoll());
  EXPECT_EQ(c.GetEndpoint(1), kNode1);
  EXPECT_EQ(c.GetEndpoint(1), kNode2);
  // An empty string means that both nodes were used up in iteration 1. A new iteration number
  // starts again from the first node.
  EXPECT_EQ(c.GetEndpoint(1), "");
  EXPECT_EQ(c.GetEndpoint(2), kNode1);
  // Iteration 2 has already taken kNode1. After the change the new first entry comes next, kNode1
  // is skipped, kNode2 follows, and then nothing is left.
  eps->Set(std::vector<std::string>{"http://127.0.0.1:7091", kNode1, kNode2});
  EXPECT_EQ(c.GetEndpoint(2), "http://127.0.0.1:7091") << "a new node is taken in the running iteration";
  EXPECT_EQ(c.GetEndpoint(2), kNode2);
  EXPECT_EQ(c.GetEndpoint(2), "");
}

TEST(SeedConfigController, TriesTheSeedOncePerIterationAndStopsAfterRun) {
  ConfigPollerConfig props = configPollerConfigWithDefaults({.HTTPRetryDelay = 5ms});
  const base::Error refused = base::Error::New("dial tcp: connection refused");
  auto opener = std::make_shared<fakeOpener>([&](int, const fakeOpener::call&) -> base::Result<configStreamResponse> {
    return std::unexpected(refused);
  });
  recordingManager mgr;
  seedConfigController seed("http://127.0.0.1:8091", "default", props, opener, &mgr);
  EXPECT_EQ(seed.GetEndpoint(1), "http://127.0.0.1:8091");
  EXPECT_EQ(seed.GetEndpoint(1), "");
  EXPECT_EQ(seed.GetEndpoint(2), "http://127.0.0.1:8091");

  // A fresh controller, because the one above has already handed out its seed for iterations 1 and
  // 2.
  seedConfigController running("http://127.0.0.1:8091", "default", props, opener, &mgr);
  std::thread run([&] { running.Run(); });
  ASSERT_TRUE(opener->WaitCalls(4));
  running.ForceHTTPPoller();  // does nothing
  running.Stop();
  // The count is taken right after Stop and compared after the join. A Run still working at that
  // point could add a call in between.
  const std::size_t atStop = opener->Calls().size();
  run.join();
  EXPECT_EQ(opener->Calls().size(), atStop) << "Run had returned when Stop did";
  const auto calls = opener->Calls();
  // There is a single seed, so any two neighbouring calls belong to different iterations and have
  // a full retry delay between them.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, 5ms);
  EXPECT_EQ(running.PollerError(), refused);
}

// ---- the stream splitter

TEST(JsonValueSplitter, SplitsValuesOfEveryKindAtAnyReadBoundary) {
  // The brackets and the escaped quote inside the first string must change neither the depth nor
  // the end of the string. "x\"y" follows a bracket with no blank between, and 12 and true are
  // complete only when the next blank arrives.
  const std::string body = " {\"a\":\"}{\\\"\"} [1,[2]]\"x\\\"y\" 12 true\n{\"b\":{}}";
  const std::vector<std::string> want = {"{\"a\":\"}{\\\"\"}", "[1,[2]]", "\"x\\\"y\"", "12", "true", "{\"b\":{}}"};
  // Piece sizes run from single bytes to the whole body in one read, so each cut position,
  // including the one after a backslash, is tried.
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    jsonValueSplitter s;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      // A new splitter is used for each size, and substr shortens the last piece to what remains
      // of the body.
      auto values = s.Feed(std::string_view(body).substr(at, piece));
      ASSERT_TRUE(values);
      got.insert(got.end(), values->begin(), values->end());
    }
    EXPECT_EQ(got, want) << "reads of " << piece;
  }
}

TEST(JsonValueSplitter, AValueBeyondTheLimitIsAnError) {
  jsonValueSplitter s(9);
  // "[1234567]" is exactly 9 bytes and just fits. The blank before the next value is not counted,
  // so "[12" leaves 3 bytes pending.
  auto fits = s.Feed("[1234567] [12");
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, std::vector<std::string>{"[1234567]"});
  // The 3 pending bytes and the digits 3 to 8 make 9; the 9 that follows is one too many.
  auto over = s.Feed("3456789");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), errConfigStreamValueTooLarge);
  EXPECT_FALSE(s.Feed("]")) << "the splitter is spent";
  // A value that would pass the limit with its very last byte.
  jsonValueSplitter last(9);
  // "[12345678" fills the 9 bytes, so the closing bracket is refused although it would have
  // completed the value. The limit is checked before a byte is stored.
  auto closing = last.Feed("[12345678]");
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(), errConfigStreamValueTooLarge);
}

}  // namespace
}  // namespace quillon
