/*
 * Runs WaitUntilReady, Ping and Diagnostics over in-memory sources and checks what they report. A
 * fixture joins a key-value fake, an HTTP fake and a poller error to one component; the first
 * hands out snapshots of real pipelines whose dials follow a script, the second answers probes
 * through a function set by the test. A test fills the sources, starts an operation and blocks on
 * a promise that the callback fulfils, or destroys the component, which ends what is still open.
 * The component calls the fakes from its own threads, so their state is behind mutexes or atomic,
 * apart from a few values that must be set before an operation starts.
 */
#include "quillon/ops/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/kv/fake_pipeline_conn.h"
#include "quillon/kv/memdpipeline.h"
#include "toolshed/testutil/threads.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls cond every 100 µs for at most 10 s. It has to return void because ASSERT_LT leaves through
// a plain return; that return ends this helper only, not the test that called it. The condition
// runs on the test's thread, so what it reads must be atomic or locked by its accessor.
template <class F>
void waitFor(F cond) {
  const auto deadline = Clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(Clock::now(), deadline) << "condition never held";
    std::this_thread::sleep_for(100us);
  }
}

// The dials of one pipeline's slots: each slot's first dial takes the next scripted diagOutcome (an
// error, or a connection); later dials, and first ones with nothing scripted, wait until the slot
// closes or the test offers a connection.
class scriptedDials {
 public:
  using diagOutcome = std::variant<base::Error, std::monostate>;  // monostate: connect
  explicit scriptedDials(std::deque<diagOutcome> script) : script_(std::move(script)) {}

  // Counts the offer instead of just signalling, so an offer made before a slot begins to wait is
  // not lost. One offer lets one waiting dial connect.
  void OfferConnection() {
    std::lock_guard guard(mu_);
    ++offered_;
    cv_.notify_all();
  }
  // The returned function keeps a raw pointer to this object and is called from the pipeline's
  // client threads. The object must therefore stay at its address and outlive those clients.
  memdGetClientFn Fn() {
    return [this](const memdClientSignal& cancel) -> base::Result<std::shared_ptr<memdPipelineConn>> {
      {
        std::lock_guard guard(mu_);
        // A slot is recognised by its dialling thread: insert reports true only the first time a
        // thread id is seen. With the script {error, connect} and two clients, whichever thread
        // dials first gets the error and the other connects, so the script does not fix which
        // client index fails.
        if (dialed_.insert(std::this_thread::get_id()).second && !script_.empty()) {
          diagOutcome next = script_.front();
          script_.pop_front();
          if (auto* err = std::get_if<base::Error>(&next)) return std::unexpected(*err);
          return std::make_shared<testutil::refusingConn>();
        }
      }
      for (;;) {
        {
          std::unique_lock guard(mu_);
          // The wait is cut into 1 ms slices because the cancel signal does not notify this
          // condition variable; each time a slice runs out, the loop gets to look at the signal
          // below.
          cv_.wait_for(guard, 1ms, [&] { return offered_ > 0; });
          // The wait may also have ended by its time limit, so the count is tested again. Testing
          // and decrementing under the same lock keeps two slots from taking one offer.
          if (offered_ > 0) {
            --offered_;
            return std::make_shared<testutil::refusingConn>();
          }
        }
        if (cancel.TryReceive().has_value()) return std::unexpected(errRequestCanceled);  // closed
      }
    };
  }

 private:
  // Guards the script, the set of threads that have dialled and the open offers, which the client
  // threads share with the test.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<diagOutcome> script_;
  std::set<std::thread::id> dialed_;
  int offered_ = 0;
};

// Pipelines over scripted dials, closed when the test ends.
class pipelines {
 public:
  // Closing comes before the members go away, because dials that are still waiting run inside the
  // scriptedDials objects held here. A slot with nothing scripted leaves its loop only through the
  // signal or an offer.
  ~pipelines() {
    for (auto& p : list) (void)p->Close();
  }
  // Adds a pipeline with its own dial script and starts its clients at once. The port is 11210
  // plus the pipeline's index, so the third one gets 11212; nothing listens there, the address
  // just tells the pipelines apart. When this returns the scripted outcomes may not have happened
  // yet, so tests that depend on them wait for them.
  std::shared_ptr<memdPipeline> Add(std::deque<scriptedDials::diagOutcome> script, int clients) {
    dials.push_back(std::make_unique<scriptedDials>(std::move(script)));
    newMemdPipelineOptions o;
    o.endpoint.Address = "127.0.0.1:" + std::to_string(11210 + list.size());
    o.maxClients = clients;
    o.maxItems = 4;
    o.getClientFn = dials.back()->Fn();
    list.push_back(newPipeline(std::move(o)));
    list.back()->StartClients();
    return list.back();
  }

  // Held by pointer, since the dial functions keep the address of their scriptedDials while the
  // vector may move its elements as it grows. Declared before the list so that it is destroyed
  // after it.
  std::vector<std::unique_ptr<scriptedDials>> dials;
  std::vector<std::shared_ptr<memdPipeline>> list;
};

// A key-value source whose state the test replaces as a whole. A null state stands for a closed
// multiplexer, and that is also how it starts: a test that needs an open one must call Set first.
class fakeKv final : public diagnosticsKvSource {
 public:
  // Builds the new state completely and swaps the pointer under the lock, never editing a
  // published state. A reader thus sees a revision together with the pipelines that belong to it,
  // even if Set runs while a check is in progress.
  void Set(int64_t rev, const std::vector<std::shared_ptr<memdPipeline>>& p) {
    auto st = std::make_shared<pipelineSnapshotState>();
    st->pipelines = p;
    st->revID = rev;
    std::lock_guard guard(mu);
    state = std::move(st);
  }
  void Close() {
    std::lock_guard guard(mu);
    state = nullptr;
  }
  base::Result<pipelineSnapshot> PipelineSnapshot() const override {
    const int n = ++snapshots;
    // Runs before the lock is taken, because the hook may call Set, which takes the same mutex. It
    // also runs before the state is read, so a change made by the hook for call n is already
    // visible in the result of call n.
    if (beforeSnapshot) beforeSnapshot(n);
    std::lock_guard guard(mu);
    if (!state) return std::unexpected(errShutdown);
    return pipelineSnapshot(state);
  }
  base::Result<std::shared_ptr<PendingOp>> DispatchDirectToAddress(const std::shared_ptr<memdQRequest>& req,
                                                                   const std::string& address) override {
    // The function is copied out under the lock and called without it, so it may take locks of its
    // own and other calls are not held up meanwhile. With no function set, a dispatch fails with
    // the shutdown error.
    dispatchFn fn;
    {
      std::lock_guard guard(mu);
      fn = dispatch;
    }
    if (!fn) return std::unexpected(errShutdown);
    return fn(req, address);
  }
  using dispatchFn = std::function<base::Result<std::shared_ptr<PendingOp>>(const std::shared_ptr<memdQRequest>&,
                                                                            const std::string&)>;
  void OnDispatch(dispatchFn fn) {
    std::lock_guard guard(mu);
    dispatch = std::move(fn);
  }

  // Counted from const calls on worker threads and read by the test, hence mutable and atomic.
  // Tests use it to tell how far a check has come: a count that keeps rising shows that passes are
  // being repeated. It is never reset, so it runs on across several operations on one fixture.
  mutable std::atomic<int> snapshots{0};
  std::function<void(int)> beforeSnapshot;  // set before the component runs; called with the count

 private:
  mutable std::mutex mu;
  std::shared_ptr<const pipelineSnapshotState> state;
  dispatchFn dispatch;
};

// An HTTP source with scripted endpoints and answers. It starts open but at revision -1, so until
// Set is called its services count as not yet configured, not as missing.
class fakeHTTP final : public diagnosticsHTTPSource {
 public:
  using probeFn = std::function<base::Result<probeResponse>(const base::Context&, const probeRequest&)>;

  // Also reopens a source that was closed, since the closed flag is cleared together with the new
  // revision, bucket and endpoints.
  void Set(int64_t rev, std::string bucketName, std::map<ServiceType, std::vector<routeEndpoint>> endpoints) {
    std::lock_guard guard(mu);
    closed = false;
    revID = rev;
    bucket = std::move(bucketName);
    eps = std::move(endpoints);
  }
  void Close() {
    std::lock_guard guard(mu);
    closed = true;
  }
  void OnProbe(probeFn fn) {
    std::lock_guard guard(mu);
    probe = std::move(fn);
  }
  // Returns a copy, so the caller can walk the list while further probes are being recorded.
  std::vector<probeRequest> Seen() {
    std::lock_guard guard(mu);
    return seen;
  }

  std::optional<serviceEndpoints> ServiceEndpoints(ServiceType service) const override {
    std::lock_guard guard(mu);
    if (closed) return std::nullopt;
    auto it = eps.find(service);
    // A service that was not listed gives an empty endpoint list, not an empty optional. The
    // difference matters: the empty optional means the mux is closed and ends a wait with the
    // shutdown error, whereas an empty list is a service without endpoints.
    return serviceEndpoints{revID, bucket, it == eps.end() ? std::vector<routeEndpoint>{} : it->second};
  }
  base::Result<probeResponse> Probe(const base::Context& ctx, const probeRequest& req) override {
    probeFn fn;
    {
      std::lock_guard guard(mu);
      // Recorded before the answer is worked out, so Seen also lists probes that are still blocked
      // in the test's function. That function runs outside the lock, because it may block for
      // seconds and several probes have to be in it at the same time.
      seen.push_back(req);
      fn = probe;
    }
    // Without a scripted answer each probe succeeds with 200, so tests about paths or endpoint
    // lists need no function.
    if (!fn) return probeResponse{200};
    return fn(ctx, req);
  }

 private:
  mutable std::mutex mu;
  bool closed = false;
  int64_t revID = -1;
  std::string bucket;
  std::map<ServiceType, std::vector<routeEndpoint>> eps;
  probeFn probe;
  std::vector<probeRequest> seen;
};

// Answers with a fixed action and notes the reasons it was asked about.
class recordingStrategy final : public RetryStrategy {
 public:
  // A zero duration makes the strategy decline, and then the error it was asked about ends the
  // wait. Any other value is the pause before the next attempt.
  explicit recordingStrategy(base::Duration retryAfter) : after(retryAfter) {}
  // Called on the component's threads while the test may be reading the list, so both sides lock.
  // The list holds one entry per question, repeats included, which lets a test count the retries
  // as well as check the reasons.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason& reason) const override {
    std::lock_guard guard(mu);
    asked.emplace_back(reason.Description());
    if (after == base::Duration::zero()) return std::make_shared<NoRetryRetryAction>();
    return std::make_shared<WithDurationRetryAction>(after);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard guard(mu);
    return asked;
  }

 private:
  const base::Duration after;
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;
};

// The diagOutcome of one wait; counts the callbacks.
struct diagOutcome {
  // Counts each call, but only the first one fulfils the promise: a second set_value would throw
  // on a component thread instead of showing up as a wrong count.
  std::atomic<int> calls{0};
  std::promise<base::Error> done;  // nil error: success

  // The callback keeps a pointer to this object, so the object must live until the wait has
  // completed or the component is destroyed.
  WaitUntilReadyCallback Callback() {
    return [this](const WaitUntilReadyResult* result, const base::Error& err) {
      EXPECT_EQ(result == nullptr, static_cast<bool>(err)) << "a result exactly on success";
      if (calls.fetch_add(1) == 0) done.set_value(err);
    };
  }
  // Can be used once per object, because a promise gives out its future a single time. Tests that
  // start several waits create a new object for each.
  base::Error Get() {
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << "the wait never completed";
    return f.get();
  }
};

// Owns the sources and the component under test. The component is the last member and so is
// destroyed first, while the fakes and the poller error that its steps read are still there. Its
// default strategy fails fast, so a test that wants retries or a record of the questions passes
// its own.
struct fixture {
  std::shared_ptr<fakeKv> kv = std::make_shared<fakeKv>();
  std::shared_ptr<fakeHTTP> http = std::make_shared<fakeHTTP>();
  std::atomic<int> pollerCalls{0};
  base::Error pollerError;  // set before the component runs
  std::unique_ptr<diagnosticsComponent> comp;

  explicit fixture(diagnosticsComponent::deadlineTimer deadlines = {})
      : comp(std::make_unique<diagnosticsComponent>(
            kv, http, "default", std::make_shared<failFastRetryStrategy>(),
            [this] {
              // Runs on the component's threads and reads pollerError without a lock, which is why
              // that field may be assigned only before an operation starts.
              ++pollerCalls;
              return pollerError;
            },
            std::move(deadlines))) {}

  // Takes the desired state as a plain int so that tests can pass values outside the enum, such as
  // 0 (online) and 4 (never met). A default time point as the deadline means none. The outcome is
  // held by reference and has to outlive the wait; the result is null if the wait was refused.
  std::shared_ptr<PendingOp> Start(diagOutcome& out, std::vector<ServiceType> services, int desired,
                                   Clock::time_point deadline, bool forceWait = true,
                                   std::shared_ptr<const RetryStrategy> strategy = nullptr) {
    WaitUntilReadyOptions opts;
    opts.DesiredState = static_cast<ClusterState>(desired);
    opts.ServiceTypes = std::move(services);
    opts.RetryStrategy = std::move(strategy);
    auto op = comp->WaitUntilReady(deadline, forceWait, std::move(opts), out.Callback());
    EXPECT_TRUE(op.has_value()) << (op ? "" : op.error().Message());
    return op ? *op : nullptr;
  }
};

// Null when the error carries no TimeoutError, so callers assert on it before they read its
// fields.
const TimeoutError* timeoutOf(const base::Error& err) { return base::As<TimeoutError>(err); }

TEST(WaitUntilReadyTest, OfflineIsRefusedAtOnceWithoutACallback) {
  fixture f;
  diagOutcome out;
  WaitUntilReadyOptions opts;
  opts.DesiredState = ClusterStateOffline;
  opts.ServiceTypes = {MemdService};
  auto op = f.comp->WaitUntilReady(Clock::now() + 10s, false, opts, out.Callback());
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().Message(), "cannot use offline as a desired state: invalid argument");
  EXPECT_TRUE(base::Is(op.error(), ErrInvalidArgument));
  // The destructor returns only after the component's steps have ended, so a callback that was
  // wrongly queued would have been counted by the check that follows.
  f.comp.reset();
  EXPECT_EQ(out.calls.load(), 0);
}

// Pipeline A has a failing and a connected client, pipeline B only a failing one. The visit starts
// at the second pipeline.
TEST(WaitUntilReadyKvTest, DegradedNeedsOneConnectedClientWhileOnlineFailsFastAtTheFirstError) {
  pipelines ps;
  const base::Error errA = base::Error::New("dial a refused"), errB = base::Error::New("dial b refused");
  auto a = ps.Add({errA, std::monostate{}}, 2);
  auto b = ps.Add({errB}, 1);
  // Both scripts must have played out before the wait starts. Were B's dial still pending, the
  // online check would find no error there and could report A's error first, or go round again.
  waitFor([&] { return a->ConnectedClients() == 1 && b->Clients()[0]->Error(); });
  waitFor([&] {
    // All clients of A are searched, because either of its two slots may have drawn the scripted
    // error.
    for (const auto& c : a->Clients())
      if (c->Error()) return true;
    return false;
  });

  fixture f;
  f.kv->Set(5, ps.list);
  {
    diagOutcome out;
    f.Start(out, {MemdService}, ClusterStateDegraded, Clock::now() + 10s);
    EXPECT_FALSE(out.Get()) << "a failing client elsewhere does not hold degraded back";
  }
  {
    diagOutcome out;
    // Declines the first question, so the wait ends with the very error it was asked about. The
    // expected error is B's because B is the second pipeline, and one recorded question shows that
    // A's error was never offered.
    auto strategy = std::make_shared<recordingStrategy>(base::Duration::zero());
    f.Start(out, {MemdService}, 0, Clock::now() + 10s, true, strategy);
    const base::Error err = out.Get();
    EXPECT_EQ(err, errB) << err.Message();
    EXPECT_EQ(strategy->Asked(), std::vector<std::string>{"CONNECTION_ERROR"});
  }
}

TEST(WaitUntilReadyKvTest, OnlineNeedsEveryPipeline) {
  pipelines ps;
  auto a = ps.Add({std::monostate{}}, 1);
  auto b = ps.Add({}, 1);  // connecting until the test offers a connection
  waitFor([&] { return a->ConnectedClients() == 1; });
  fixture f;
  f.kv->Set(1, ps.list);
  diagOutcome out;
  f.Start(out, {MemdService}, ClusterStateOnline, Clock::now() + 20s);
  // Four snapshots mean the check has gone round several times. The client of B has neither a
  // connection nor an error, so there is nothing to offer to the fail-fast strategy and the wait
  // stays open.
  waitFor([&] { return f.kv->snapshots.load() >= 4; });
  EXPECT_EQ(out.calls.load(), 0) << "one pipeline of two is not online";
  ps.dials[1]->OfferConnection();
  EXPECT_FALSE(out.Get());
}

TEST(WaitUntilReadyKvTest, NoPipelinesIsOnlineAtOnceAndNeverDegraded) {
  fixture f;
  // Revision 0 already counts as a configuration, unlike -1. With no pipelines, "all are
  // connected" holds trivially and online is met, but degraded needs one connected client and can
  // never be met, so the second wait runs into its 30 ms deadline.
  f.kv->Set(0, {});
  {
    diagOutcome out;
    f.Start(out, {MemdService}, 0, Clock::now() + 20s);
    EXPECT_FALSE(out.Get());
  }
  {
    diagOutcome out;
    f.Start(out, {MemdService}, ClusterStateDegraded, Clock::now() + 30ms);
    EXPECT_TRUE(base::Is(out.Get(), ErrUnambiguousTimeout));
  }
}

// Before the first configuration the connection error comes from the bootstrap, else from the
// poller (unless the poll timed out); it goes to the strategy with its reason.
TEST(WaitUntilReadyKvTest, ErrorsBeforeTheFirstConfigurationGoToTheStrategy) {
  const base::Error other = base::Error::New("authentication failure");
  const base::Error bucketMissing = wrapError(errBucketNotFound, "select bucket");
  struct testCase {
    const char* name;
    base::Error bootstrap, poller;
    std::vector<std::string> asked;  // empty: never asked, the wait ends at its deadline
    base::Error want;
  };
  // Each row gives the bootstrap error, the poller error, the reasons the strategy should hear and
  // the final error. In the third row both sources hold an error and only the bootstrap's is
  // offered. In the last, the poller's own time-out is not offered, so the wait ends at its
  // deadline with NOT_READY as the recorded reason.
  const testCase cases[] = {
      {"missing bucket", bucketMissing, {}, {"BUCKET_NOT_FOUND"}, bucketMissing},
      {"bootstrap error", other, {}, {"CONNECTION_ERROR"}, other},
      {"bootstrap before poller", bucketMissing, other, {"BUCKET_NOT_FOUND"}, bucketMissing},
      {"poller error", {}, other, {"CONNECTION_ERROR"}, other},
      {"poller time-out", {}, wrapError(errUnambiguousTimeout, "cccp"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.kv->Set(-1, {});
    f.pollerError = c.poller;
    // Reported before the wait starts, so the first check already finds it. The strategy declines
    // its first question, and a report that came later could let the poller's error decide the
    // case.
    if (c.bootstrap) f.comp->onBootstrapFail(c.bootstrap);
    auto strategy = std::make_shared<recordingStrategy>(base::Duration::zero());
    diagOutcome out;
    // The deadline only ends the time-out case: long enough that the first check has run and
    // asked the strategy first, even with timers armed by other threads firing late.
    f.Start(out, {MemdService}, ClusterStateDegraded, Clock::now() + 2s, true, strategy);
    const base::Error err = out.Get();
    EXPECT_EQ(strategy->Asked(), c.asked);
    if (c.want) {
      EXPECT_EQ(err, c.want) << err.Message();
    } else {
      const TimeoutError* te = timeoutOf(err);
      ASSERT_NE(te, nullptr) << err.Message();
      ASSERT_EQ(te->RetryReasons.size(), 1u);
      EXPECT_EQ(te->RetryReasons[0]->Description(), "NOT_READY");
    }
  }
}

TEST(WaitUntilReadyKvTest, ARetriedBucketNotFoundEndsWhenTheBucketArrives) {
  pipelines ps;
  ps.Add({std::monostate{}}, 1);
  fixture f;
  f.kv->Set(-1, {});
  f.comp->onBootstrapFail(errBucketNotFound);
  auto strategy = std::make_shared<recordingStrategy>(base::kMillisecond);
  diagOutcome out;
  f.Start(out, {MemdService}, ClusterStateDegraded, Clock::now() + 20s, true, strategy);
  // A second question can only come from a second pass, so this shows that the 1 ms retry was
  // taken and the wait is still open.
  waitFor([&] { return strategy->Asked().size() >= 2; });
  // The bootstrap error is not withdrawn. A snapshot of revision 3 with a pipeline that connects
  // is enough, because bootstrap errors count only before the first configuration.
  f.kv->Set(3, ps.list);
  EXPECT_FALSE(out.Get());
}

// Without forceWait an HTTP service without endpoints is ready at once; with it, never.
TEST(WaitUntilReadyHTTPTest, ReadinessByEndpointsAndForceWait) {
  struct testCase {
    const char* name;
    bool forceWait;
    std::vector<int> statuses;  // one endpoint each
    int desired;
    bool ready;
  };
  // Degraded needs one good answer and online needs all of them: {503, 200} meets degraded, {200,
  // 503} does not meet online. The first four rows show that forceWait alone decides about an
  // empty endpoint list. State 4 is not met even by an endpoint that answers 200.
  const testCase cases[] = {
      {"no endpoints, online", false, {}, ClusterStateOnline, true},
      {"no endpoints, degraded", false, {}, ClusterStateDegraded, true},
      {"no endpoints, forced online", true, {}, ClusterStateOnline, false},
      {"no endpoints, forced degraded", true, {}, ClusterStateDegraded, false},
      {"all answer, online", true, {200, 200}, ClusterStateOnline, true},
      {"one of two, online", true, {200, 503}, ClusterStateOnline, false},
      {"one of two, degraded", true, {503, 200}, ClusterStateDegraded, true},
      {"none, degraded", false, {500, 404}, ClusterStateDegraded, false},
      {"desired state above offline", false, {200}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    std::vector<routeEndpoint> eps;
    std::map<std::string, int> status;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      eps.push_back({.Address = "http://127.0.0.1:" + std::to_string(9000 + i)});
      status[eps.back().Address] = c.statuses[i];
    }
    f.http->Set(7, "default", {{QervaService, eps}});
    // The status map is captured by value, since probes read it on worker threads and the local
    // map is destroyed before the fixture is.
    f.http->OnProbe([status](const base::Context&, const diagnosticsHTTPSource::probeRequest& req)
                        -> base::Result<diagnosticsHTTPSource::probeResponse> {
      return diagnosticsHTTPSource::probeResponse{status.at(req.Endpoint)};
    });
    diagOutcome out;
    // Rows that should not become ready have to sit out their deadline, so it is a short 40 ms.
    // For the others 20 s is just an upper limit that a loaded machine should not reach.
    f.Start(out, {QervaService}, c.desired, Clock::now() + (c.ready ? 20s : 40ms), c.forceWait);
    const base::Error err = out.Get();
    if (c.ready) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
    }
  }
}

// Each service asks its own path; views pin the bucket form of the endpoint and ask "/" below it.
TEST(WaitUntilReadyHTTPTest, PathsAndPinnedEndpoints) {
  fixture f;
  const routeEndpoint ep{.Address = "http://127.0.0.1:8092", .NodeUUID = "node-1"};
  // The space in the bucket name makes the escaping visible: the views request has to carry it as
  // %20 in the pinned endpoint. The other services get the address unchanged.
  f.http->Set(2, "my bucket",
              {{MgmtService, {ep}}, {CapiService, {ep}}, {QervaService, {ep}}, {FtsService, {ep}}, {WrenqService, {ep}}});
  diagOutcome out;
  f.Start(out, {MgmtService, CapiService, QervaService, FtsService, WrenqService}, ClusterStateOnline,
          Clock::now() + 20s);
  ASSERT_FALSE(out.Get());
  std::map<ServiceType, diagnosticsHTTPSource::probeRequest> byService;
  // Keeps the last request of each service. With one endpoint per service, a repeated pass would
  // differ only in its unique id, so the expectations below still hold.
  for (const auto& r : f.http->Seen()) byService[r.Service] = r;
  ASSERT_EQ(byService.size(), 5u);
  const std::map<ServiceType, std::pair<std::string, std::string>> want = {
      {MgmtService, {"http://127.0.0.1:8092", "/whoami"}},
      {CapiService, {"http://127.0.0.1:8092/my%20bucket", "/"}},
      {QervaService, {"http://127.0.0.1:8092", "/admin/ping"}},
      {FtsService, {"http://127.0.0.1:8092", "/api/ping"}},
      {WrenqService, {"http://127.0.0.1:8092", "/admin/ping"}},
  };
  for (const auto& [service, endpointAndPath] : want) {
    const auto& r = byService[service];
    EXPECT_EQ(r.Endpoint, endpointAndPath.first) << service;
    EXPECT_EQ(r.Path, endpointAndPath.second) << service;
    EXPECT_EQ(r.NodeUUID, "node-1");
    EXPECT_EQ(r.UniqueID.size(), 36u);
    // A UUID is 36 characters long, 32 hex digits and 4 hyphens. Two groups of 8 and 4 digits with
    // their hyphens fill indexes 0 to 13, so index 14 is the version digit, and 4 marks a random
    // UUID.
    EXPECT_EQ(r.UniqueID[14], '4') << r.UniqueID;
  }
}

// Deadlines that the test fires, instead of the timer thread at a time.
struct firedDeadlines {
  std::mutex mu;  // guards fns
  std::vector<base::TimerFn> fns;

  // Only stores the function, since a deadlineTimer must not run it before returning. The time is
  // ignored and the returned timer is empty. The result points to this object, which is therefore
  // declared before the fixture.
  diagnosticsComponent::deadlineTimer Arm() {
    return [this](WaitUntilReadyDeadline, base::TimerFn fn) {
      std::lock_guard guard(mu);
      fns.push_back(std::move(fn));
      return base::Timer();
    };
  }
  void FireAll() {
    std::vector<base::TimerFn> due;
    {
      std::lock_guard guard(mu);
      // The functions are taken out under the lock and run without it. Running one completes a
      // wait and may call its callback, which must not happen with this mutex held.
      due.swap(fns);
    }
    for (const auto& fn : due) fn();
  }
};

// Online: a failing endpoint ends the pass early, cancelling the requests still running; no
// connection error is carried into the retry decision, so the wait goes on until its deadline.
TEST(WaitUntilReadyHTTPTest, AFailingEndpointCancelsThePassWhenOnline) {
  firedDeadlines deadlines;
  fixture f(deadlines.Arm());
  f.http->Set(1, "default", {{MgmtService, {{.Address = "http://a:1"}, {.Address = "http://b:1"}}}});
  // Only a failing endpoint can cut a probe short, and the second pass cut short shows that the
  // first one was retried, not ended; the deadline comes when the test fires it.
  std::atomic<int> cancelledEarly{0};
  std::promise<void> secondCut;
  f.http->OnProbe([&](const base::Context& ctx, const diagnosticsHTTPSource::probeRequest& req)
                      -> base::Result<diagnosticsHTTPSource::probeResponse> {
    // The first endpoint fails at once while the second sleeps until its context is cancelled,
    // with 20 s as the limit. A sleep that runs its full length is not counted, because the &&
    // stops before the increment. Comparing with exactly 2 sets the promise once, although further
    // passes may follow.
    if (req.Endpoint == "http://a:1") return std::unexpected(base::Error::New("connection refused"));
    if (base::SleepContext(ctx, 20 * base::kSecond) && ++cancelledEarly == 2) secondCut.set_value();
    return std::unexpected(errRequestCanceled);
  });
  auto strategy = std::make_shared<recordingStrategy>(base::Duration::zero());
  diagOutcome out;
  ASSERT_NE(f.Start(out, {MgmtService}, ClusterStateOnline, Clock::now() + 60s, true, strategy), nullptr);
  ASSERT_EQ(secondCut.get_future().wait_for(30s), std::future_status::ready);
  deadlines.FireAll();
  const base::Error err = out.Get();
  EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
  const TimeoutError* te = timeoutOf(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->OperationID, "WaitUntilReady");
  // The refused connection never reached the strategy. Had it been offered, this strategy would
  // have declined and the wait would have ended with that error in the first pass.
  EXPECT_TRUE(strategy->Asked().empty());
}

TEST(WaitUntilReadyTest, AClosedMultiplexerOrHTTPMuxEndsTheWaitWithShutdown) {
  for (const ServiceType service : {MemdService, FtsService}) {
    SCOPED_TRACE(service);
    fixture f;
    f.kv->Close();
    f.http->Close();
    diagOutcome out;
    f.Start(out, {service}, ClusterStateOnline, Clock::now() + 20s);
    // Equality, not base::Is: the shutdown error arrives unwrapped for the key-value service as
    // well as for an HTTP one.
    EXPECT_EQ(out.Get(), errShutdown);
  }
}

TEST(WaitUntilReadyTest, APastDeadlineTimesOutAtOnce) {
  fixture f;
  f.kv->Set(-1, {});
  diagOutcome out;
  const auto started = Clock::now();
  f.Start(out, {MemdService, MgmtService}, ClusterStateDegraded, started - 1s);
  const base::Error err = out.Get();
  // A loose bound: it shows that the wait did not sit through a long pause, without demanding
  // exact timing from a loaded machine. Neither source has a configuration, so no service could
  // have ended the wait first.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(base::Is(err, ErrTimeout));
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout));
  const TimeoutError* te = timeoutOf(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->OperationID, "WaitUntilReady");
}

// Every pass of every checker counts; the reason is listed once.
TEST(WaitUntilReadyTest, RetriesAreSharedByTheCheckersAndTheReasonListedOnce) {
  fixture f;
  f.kv->Set(-1, {});
  diagOutcome out;
  // Long enough for each checker's ladder (1, 10, 50, 100, 500 ms, ...) to take several steps on a
  // loaded machine.
  f.Start(out, {MemdService, MgmtService, MgmtService}, ClusterStateDegraded, Clock::now() + 2s);
  const base::Error err = out.Get();
  const TimeoutError* te = timeoutOf(err);
  ASSERT_NE(te, nullptr);
  EXPECT_GE(te->RetryAttempts, 6u) << "three checkers climb the ladder together";
  ASSERT_EQ(te->RetryReasons.size(), 1u);
  EXPECT_EQ(te->RetryReasons[0]->Description(), "NOT_READY");
}

TEST(WaitUntilReadyTest, AnUncoveredServiceIsNeverReady) {
  fixture f;
  f.kv->Set(0, {});
  {
    diagOutcome out;
    // The key-value entry is ready at once, but the other service starts no check, so its entry
    // stays open and holds the whole wait until the deadline.
    f.Start(out, {MemdService, EventingService}, ClusterStateOnline, Clock::now() + 40ms);
    EXPECT_TRUE(base::Is(out.Get(), ErrUnambiguousTimeout));
  }
  {
    diagOutcome out;
    auto op = f.Start(out, {EventingService}, ClusterStateOnline, Clock::now() + 20s);
    op->Cancel();
    EXPECT_EQ(out.Get(), errRequestCanceled);
  }
}

TEST(WaitUntilReadyTest, CancelAfterSuccessDoesNothing) {
  fixture f;
  f.kv->Set(0, {});
  auto out = std::make_shared<diagOutcome>();
  auto op = f.Start(*out, {MemdService}, ClusterStateOnline, Clock::now() + 20s);
  EXPECT_FALSE(out->Get());
  op->Cancel();
  op->Cancel();
  // Destroying the component first waits for its remaining steps, so the count read afterwards is
  // final. The same order is used wherever a test claims exactly one callback.
  f.comp.reset();
  EXPECT_EQ(out->calls.load(), 1);
}

TEST(WaitUntilReadyTest, TheDestructorEndsOpenWaitsWithShutdown) {
  fixture f;
  f.kv->Set(-1, {});
  diagOutcome out;
  // No deadline is given and neither source can become ready, so only the destructor can end this
  // wait.
  f.Start(out, {MemdService, QervaService}, ClusterStateOnline, {});
  waitFor([&] { return f.kv->snapshots.load() >= 2; });
  f.comp.reset();
  EXPECT_EQ(out.Get(), errShutdown);
  EXPECT_EQ(out.calls.load(), 1);
}

// The last service turns ready at the deadline: whichever comes first closes the wait, once.
TEST(WaitUntilReadyTest, ADeadlineRacingTheLastReadyServiceCompletesOnce) {
  int successes = 0, timeouts = 0;
  for (int i = 0; i < 150; ++i) {
    fixture f;
    f.http->Set(1, "default", {{MgmtService, {{.Address = "http://a:1"}}}});
    // The same instant serves as the deadline and as the moment when the probe starts to answer
    // 200. The offset cycles through 0, 200, ... 1800 µs, which moves the meeting point across the
    // first pass and the early retries.
    const auto at = Clock::now() + std::chrono::microseconds(200 * (i % 10));
    f.http->OnProbe([at](const base::Context&, const diagnosticsHTTPSource::probeRequest&)
                        -> base::Result<diagnosticsHTTPSource::probeResponse> {
      return diagnosticsHTTPSource::probeResponse{Clock::now() >= at ? 200 : 503};
    });
    auto out = std::make_shared<diagOutcome>();
    f.Start(*out, {MgmtService}, ClusterStateOnline, at);
    const base::Error err = out->Get();
    f.comp.reset();
    ASSERT_EQ(out->calls.load(), 1);
    if (err) {
      ASSERT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
      ++timeouts;
    } else {
      ++successes;
    }
  }
  // Either outcome is accepted in each round, and no particular split is expected, since that
  // depends on scheduling. What must hold is one callback per round, and a time-out whenever there
  // is an error.
  EXPECT_EQ(successes + timeouts, 150);
}

// The callback runs with no lock of the wait held: it may cancel its own wait, after a success
// and after a time-out.
TEST(WaitUntilReadyTest, ACallbackMayCancelItsOwnWait) {
  for (const bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "success" : "time-out");
    fixture f;
    f.kv->Set(succeed ? 0 : -1, {});
    std::promise<std::shared_ptr<PendingOp>> handle;
    auto shared = handle.get_future().share();
    std::promise<base::Error> done;
    std::atomic<int> calls{0};
    WaitUntilReadyOptions opts;
    opts.ServiceTypes = {MemdService};
    auto op = f.comp->WaitUntilReady(succeed ? Clock::now() + 20s : Clock::now() - 1s, false, opts,
                                     [&](const WaitUntilReadyResult*, const base::Error& err) {
                                       ++calls;
                                       // The callback may start before WaitUntilReady has returned
                                       // the handle, so it blocks on the future until the test
                                       // passes the handle on. Cancel comes before done is set: if
                                       // it hung on a lock of the wait, the timed wait below would
                                       // fail.
                                       shared.get()->Cancel();
                                       done.set_value(err);
                                     });
    ASSERT_TRUE(op.has_value());
    handle.set_value(*op);
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(static_cast<bool>(fut.get()), !succeed);
    f.comp.reset();
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The diagOutcome of one ping; counts the callbacks.
struct pingOutcome {
  // Follows the pattern of the wait's outcome: repeated calls are counted, the promise is set
  // once, and the object must outlive the ping.
  std::atomic<int> calls{0};
  std::promise<PingResult> done;

  PingCallback Callback() {
    return [this](const PingResult& result, const base::Error& err) {
      EXPECT_FALSE(err) << "a ping never fails as a whole";
      if (calls.fetch_add(1) == 0) done.set_value(result);
    };
  }
  PingResult Get() {
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << "the ping never completed";
    return f.get();
  }
};

std::shared_ptr<PendingOp> startPing(fixture& f, pingOutcome& out, PingOptions opts) {
  auto op = f.comp->Ping(std::move(opts), out.Callback());
  EXPECT_TRUE(op.has_value());
  return op ? *op : nullptr;
}

routeEndpoint endpoint(std::string address, std::string node = "n1") {
  routeEndpoint ep;
  ep.Address = std::move(address);
  ep.NodeUUID = std::move(node);
  return ep;
}

// The defaults probe every service that has endpoints and say nothing of the others; a service
// named explicitly without endpoints gets one entry of state 0. Views are pinned in their bucket form.
TEST(PingTest, DefaultsSkipMissingServicesWhileANamedOneReportsIt) {
  fixture f;
  f.kv->Set(4, {});
  f.http->Set(4, "my bucket", {{QervaService, {endpoint("http://q1:8093")}},
                               {CapiService, {endpoint("http://c1:8092")}},
                               {MgmtService, {endpoint("http://m1:8091"), endpoint("http://m2:8091")}}});
  {
    pingOutcome out;
    // Empty options select the default set. Search and analytics have no endpoints and the
    // key-value side has no pipelines, so none of the three may appear in the result, not even as
    // an empty entry.
    startPing(f, out, {});
    const PingResult r = out.Get();
    EXPECT_EQ(r.ConfigRev, 4);
    std::set<ServiceType> services;
    for (const auto& [service, entries] : r.Services) services.insert(service);
    EXPECT_EQ(services, (std::set<ServiceType>{QervaService, CapiService, MgmtService}));
    ASSERT_EQ(r.Services.at(MgmtService).size(), 2u);
    for (const auto& [service, entries] : r.Services) {
      for (const auto& e : entries) {
        EXPECT_EQ(e.State, PingStateOK) << e.Endpoint;
        EXPECT_FALSE(e.Error);
        EXPECT_EQ(e.Scope, "<md>default</md>");
        EXPECT_EQ(e.ID.size(), 36u) << "a fresh UUID";
      }
    }
    // The report names the plain address, although the request itself went to the form with the
    // bucket, as the recorded request shows below.
    EXPECT_EQ(r.Services.at(CapiService)[0].Endpoint, "http://c1:8092");
    std::map<ServiceType, std::pair<std::string, std::string>> pinned;
    for (const auto& req : f.http->Seen()) pinned[req.Service] = {req.Endpoint, req.Path};
    EXPECT_EQ(pinned[CapiService], std::make_pair(std::string("http://c1:8092/my%20bucket"), std::string("/")));
    EXPECT_EQ(pinned[QervaService].second, "/admin/ping");
  }
  {
    pingOutcome out;
    PingOptions opts;
    opts.ServiceTypes = {FtsService, static_cast<ServiceType>(7)};  // 7 is not probed and not waited for
    startPing(f, out, opts);
    const PingResult r = out.Get();
    ASSERT_EQ(r.Services.size(), 1u);
    ASSERT_EQ(r.Services.at(FtsService).size(), 1u);
    const EndpointPingResult& e = r.Services.at(FtsService)[0];
    EXPECT_EQ(e.State, 0);
    EXPECT_TRUE(base::Is(e.Error, ErrServiceNotAvailable)) << e.Error.Message();
    EXPECT_EQ(e.Endpoint, "");
    EXPECT_EQ(e.Scope, "<md>default</md>");
  }
  {
    pingOutcome out;
    PingOptions opts;
    // With nothing to probe there is no last probe to trigger the callback, so the ping has to
    // complete by another way. Get would run into its limit if it did not.
    opts.ServiceTypes = {static_cast<ServiceType>(0)};
    startPing(f, out, opts);
    EXPECT_TRUE(out.Get().Services.empty()) << "nothing counted still completes";
  }
}

TEST(PingTest, AStatusAbove200ReportsTheBodyAsTheError) {
  fixture f;
  f.http->Set(2, "default", {{FtsService, {endpoint("http://s1:8094")}}});
  f.http->OnProbe([](const base::Context&, const diagnosticsHTTPSource::probeRequest& req)
                      -> base::Result<diagnosticsHTTPSource::probeResponse> {
    EXPECT_TRUE(req.ReadBody);
    return diagnosticsHTTPSource::probeResponse{.StatusCode = 503, .Body = "{\"status\":\"unavailable\"}"};
  });
  pingOutcome out;
  PingOptions opts;
  opts.ServiceTypes = {FtsService};
  startPing(f, out, opts);
  const PingResult r = out.Get();
  const EndpointPingResult& e = r.Services.at(FtsService).at(0);
  EXPECT_EQ(e.State, PingStateError);
  // The body becomes the error's message as it stands, with no wrapping text or status code added.
  EXPECT_EQ(e.Error.Message(), "{\"status\":\"unavailable\"}");
  EXPECT_EQ(e.Endpoint, "http://s1:8094");
}

TEST(PingTest, KeyValueBeforeAnyConfigurationEndsAtItsDeadlineOrCancel) {
  fixture f;
  f.kv->Set(-1, {});  // no configuration yet
  {
    pingOutcome out;
    PingOptions opts;
    opts.ServiceTypes = {MemdService};
    opts.KVDeadline = Clock::now() + 30ms;
    startPing(f, out, opts);
    const PingResult r = out.Get();
    EXPECT_EQ(r.ConfigRev, -1);
    const EndpointPingResult& e = r.Services.at(MemdService).at(0);
    EXPECT_EQ(e.State, PingStateTimeout);
    // The bare time-out error, because no request was ever sent. A no-op that was sent but not
    // answered is reported inside a TimeoutError instead.
    EXPECT_EQ(e.Error, errUnambiguousTimeout);
  }
  {
    pingOutcome out;
    PingOptions opts;
    opts.ServiceTypes = {MemdService, MgmtService};  // both wait for a configuration without deadline
    auto op = startPing(f, out, opts);
    // The count includes the snapshots of the ping above. Reaching 8 takes repeated reads by this
    // second ping, which shows that it keeps polling when no deadline is set.
    waitFor([&] { return f.kv->snapshots.load() >= 8; });
    EXPECT_EQ(out.calls.load(), 0);
    op->Cancel();
    const PingResult r = out.Get();
    for (const ServiceType s : {MemdService, MgmtService}) {
      const EndpointPingResult& e = r.Services.at(s).at(0);
      // A cancelled probe is reported in the time-out state too; the error tells the two apart,
      // here base::Canceled.
      EXPECT_EQ(e.State, PingStateTimeout);
      EXPECT_EQ(e.Error, base::Canceled) << e.Error.Message();
    }
    op->Cancel();
    EXPECT_EQ(out.calls.load(), 1);
  }
}

// One no-op per pipeline, pinned to its address: a failed dispatch is an "<sd>" entry of state 0,
// an unanswered one times out as "PingKV", an answered one is OK; the identity is the pipeline's.
TEST(PingTest, OneNoopPerPipelinePinnedToItsAddress) {
  pipelines ps;
  // None of the pipelines ever connects. That is enough here, because the fake dispatch never
  // touches them and the ping just takes their addresses and identities.
  ps.Add({}, 1);
  ps.Add({}, 1);
  ps.Add({}, 1);
  fixture f;
  f.kv->Set(9, ps.list);
  std::mutex mu;
  // Keeps the requests that were accepted alive, including the one for the third pipeline, which
  // is never answered.
  std::vector<std::shared_ptr<memdQRequest>> held;
  std::vector<std::thread> answers;
  f.kv->OnDispatch([&](const std::shared_ptr<memdQRequest>& req,
                       const std::string& address) -> base::Result<std::shared_ptr<PendingOp>> {
    EXPECT_EQ(req->command, memd::CmdNoop);
    EXPECT_EQ(req->magic, memd::CmdMagicReq);
    EXPECT_TRUE(req->key.empty());
    EXPECT_TRUE(req->user_impersonation_frame.has_value());
    if (address == ps.list[0]->Address()) return std::unexpected(errPipelineFull);
    std::lock_guard guard(mu);
    held.push_back(req);
    // Answered from another thread, so the reply may arrive before the dispatch has returned to
    // the ping. The ping has to cope with either order.
    if (address == ps.list[1]->Address()) answers.emplace_back([req] { req->tryCallback(nullptr, base::Error()); });
    return std::shared_ptr<PendingOp>(req);
  });
  std::vector<std::string> ids;
  // Two rounds over the same pipelines allow the identities to be compared. Each round lasts the
  // full 100 ms, because the third pipeline's no-op ends only at the deadline.
  for (int round = 0; round < 2; ++round) {
    pingOutcome out;
    PingOptions opts;
    opts.ServiceTypes = {MemdService};
    opts.User = "alice";
    opts.KVDeadline = Clock::now() + 100ms;
    startPing(f, out, opts);
    const PingResult r = out.Get();
    EXPECT_EQ(r.ConfigRev, 9);
    std::map<std::string, EndpointPingResult> by;
    for (const auto& e : r.Services.at(MemdService)) by[e.Endpoint] = e;
    ASSERT_EQ(by.size(), 3u);
    const auto& failed = by.at("<sd>" + ps.list[0]->Address() + "</sd>");
    EXPECT_EQ(failed.State, 0);
    EXPECT_EQ(failed.Error, errPipelineFull);
    EXPECT_EQ(failed.ID, "");
    const auto& ok = by.at(ps.list[1]->Address());
    EXPECT_EQ(ok.State, PingStateOK);
    EXPECT_EQ(ok.ID.rfind("0x", 0), 0u) << ok.ID;
    const auto& late = by.at(ps.list[2]->Address());
    EXPECT_EQ(late.State, PingStateTimeout);
    const TimeoutError* t = timeoutOf(late.Error);
    ASSERT_NE(t, nullptr) << late.Error.Message();
    EXPECT_EQ(t->OperationID, "PingKV");
    EXPECT_EQ(late.Scope, "<md>default</md>");
    ids.push_back(ok.ID + late.ID);
  }
  EXPECT_EQ(ids[0], ids[1]) << "a pipeline keeps its identity";
  // A std::thread that is still joinable when destroyed terminates the process, so the answering
  // threads are joined before the vector goes.
  for (auto& t : answers) t.join();
}

// The callback runs without the ping's lock, so cancelling its own ping there is safe.
TEST(PingTest, ACallbackMayCancelItsOwnPing) {
  fixture f;
  f.http->Set(1, "default", {{MgmtService, {endpoint("http://m1:8091")}}});
  std::promise<std::shared_ptr<PendingOp>> handle;
  auto handleF = handle.get_future().share();
  std::promise<void> returned;
  auto op = f.comp->Ping(PingOptions{.ServiceTypes = {MgmtService}}, [&](const PingResult&, const base::Error&) {
    handleF.get()->Cancel();
    returned.set_value();
  });
  ASSERT_TRUE(op.has_value());
  handle.set_value(*op);
  EXPECT_EQ(returned.get_future().wait_for(20s), std::future_status::ready);
}

TEST(PingTest, TheDestructorEndsOpenPings) {
  fixture f;
  f.kv->Set(-1, {});  // the probe waits for a configuration without a deadline
  pingOutcome out;
  startPing(f, out, PingOptions{.ServiceTypes = {MemdService}});
  // No Get is needed before the count is read: the destructor returns only after the ping has been
  // cancelled and its callback has run.
  f.comp.reset();
  EXPECT_EQ(out.calls.load(), 1);
}

// Probes that hold until as many are in flight as the executor has workers, so that a full
// executor is shown to drain: a step that waited for probes queued behind it would keep the count
// below the bound for good. Records the peaks.
struct heldProbes {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  int inFlight = 0;
  int mostInFlight = 0;
  int mostThreads = 0;
  bool open = false;
  bool openedByTimeout = false;

  // Every probe enters through one gate. It opens when as many probes are inside as there are
  // workers and then stays open, so later probes pass straight through. The status function runs
  // after the gate, so an answer reflects the moment the probe leaves, not when it came in.
  fakeHTTP::probeFn Fn(std::function<int()> status = [] { return 200; }) {
    return [this, status](const base::Context&, const diagnosticsHTTPSource::probeRequest&)
               -> base::Result<diagnosticsHTTPSource::probeResponse> {
      std::unique_lock guard(mu);
      mostThreads = std::max(mostThreads, toolshed::testutil::ThreadCount());
      mostInFlight = std::max(mostInFlight, ++inFlight);
      if (inFlight == kHTTPRequestWorkers) open = true;
      // Wakes the held probes and also a test that waits on the same condition variable for the
      // gate to open.
      cv.notify_all();
      // Bounded only so that a deadlock fails instead of hanging the suite.
      if (!cv.wait_for(guard, 20s, [&] { return open; })) openedByTimeout = open = true;
      --inFlight;
      return diagnosticsHTTPSource::probeResponse{.StatusCode = status()};
    };
  }
};

// A thousand pings of two services over three endpoints: at most the executor's workers probe at
// once, the process holds no more threads than those and a few of its own, and every ping ends.
TEST(PingTest, AThousandPingsCostABoundedNumberOfThreads) {
  constexpr int kPings = 1000;
  fixture f;
  f.http->Set(1, "default", {{MgmtService, {endpoint("http://m1:8091"), endpoint("http://m2:8091")}},
                             {FtsService, {endpoint("http://s1:8094")}}});
  heldProbes held;
  f.http->OnProbe(held.Fn());
  // Taken after the fixture is built but before the first ping, so the bound below covers just the
  // threads that the pings cause.
  const int before = toolshed::testutil::ThreadCount();
  std::vector<std::unique_ptr<pingOutcome>> outs;
  for (int i = 0; i < kPings; ++i) {
    outs.push_back(std::make_unique<pingOutcome>());
    // Each ping needs three probes, two for management and one for search, so 3000 steps compete
    // for the workers. With a thread per ping or per probe, the bound on threads below would be
    // far exceeded.
    startPing(f, *outs.back(), PingOptions{.ServiceTypes = {MgmtService, FtsService}});
  }
  for (auto& out : outs) {
    const PingResult r = out->Get();
    ASSERT_EQ(r.Services.at(MgmtService).size(), 2u);
    ASSERT_EQ(r.Services.at(FtsService).size(), 1u);
  }
  std::lock_guard guard(held.mu);
  EXPECT_FALSE(held.openedByTimeout) << "the executor never filled with probes";
  // Equality covers both directions: the executor fills up completely and never runs more probes
  // at once than it has workers.
  EXPECT_EQ(held.mostInFlight, kHTTPRequestWorkers);
  // base's timer threads (eight) may start during the run; the figure does not grow with kPings.
  EXPECT_LE(held.mostThreads, before + kHTTPRequestWorkers + 8) << "threads before: " << before;
}

// Waits that are not ready pause on timers, not on workers: with more of them open than the
// executor has workers, a ping still runs, and every wait ends once its service is ready.
TEST(WaitUntilReadyHTTPTest, ManyOpenWaitsHoldNoWorkersBetweenPasses) {
  // Four times as many waits as workers. If an open wait kept its worker during a pause, the ping
  // started later could not run at all.
  constexpr int kWaits = 4 * kHTTPRequestWorkers;
  fixture f;
  f.http->Set(1, "default", {{MgmtService, {endpoint("http://m1:8091")}}});
  std::atomic<bool> ready{false};
  heldProbes held;
  f.http->OnProbe(held.Fn([&] { return ready.load() ? 200 : 503; }));
  const int before = toolshed::testutil::ThreadCount();
  std::vector<std::unique_ptr<diagOutcome>> waits;
  for (int i = 0; i < kWaits; ++i) {
    waits.push_back(std::make_unique<diagOutcome>());
    // Without a deadline a wait cannot time out, so each one can end only through its service
    // becoming ready.
    f.Start(*waits.back(), {MgmtService}, ClusterStateOnline, Clock::time_point{});
  }
  {
    std::unique_lock guard(held.mu);
    held.cv.wait(guard, [&] { return held.open; });  // every worker has probed for a wait
  }
  pingOutcome ping;
  startPing(f, ping, PingOptions{.ServiceTypes = {MgmtService}});
  // The ping has to finish before ready is set, or its probe could get a 200. Its completion while
  // all waits are still open shows that workers are free between passes.
  EXPECT_EQ(ping.Get().Services.at(MgmtService).at(0).State, PingStateError) << "a 503 while not ready";
  ready.store(true);
  for (auto& w : waits) EXPECT_FALSE(w->Get());
  std::lock_guard guard(held.mu);
  EXPECT_FALSE(held.openedByTimeout);
  EXPECT_LE(held.mostInFlight, kHTTPRequestWorkers);
  EXPECT_LE(held.mostThreads, before + kHTTPRequestWorkers + 8) << "threads before: " << before;
}

TEST(DiagnosticsTest, StateByConnectedEntries) {
  struct row {
    std::deque<scriptedDials::diagOutcome> script;
    int clients;
  };
  const base::Error refused = base::Error::New("refused");
  // Each case lists pipelines by script and client count, and the state follows from the connected
  // entries. One of three connected gives degraded, none of three offline and two of two online;
  // no entries at all also counts as online.
  const struct {
    std::vector<row> rows;
    size_t entries;
    ClusterState want;
  } cases[] = {
      {{}, 0, ClusterStateOnline},
      {{{{std::monostate{}, refused, refused}, 3}}, 3, ClusterStateDegraded},
      {{{{refused}, 1}, {{refused, refused}, 2}}, 3, ClusterStateOffline},
      {{{{std::monostate{}}, 1}, {{std::monostate{}}, 1}}, 2, ClusterStateOnline},
  };
  for (const auto& c : cases) {
    pipelines ps;
    for (const auto& r : c.rows) ps.Add(r.script, r.clients);
    for (const auto& p : ps.list) {
      // Waits until each client is either connected or has failed once, so that the whole script
      // has been used before the state is read.
      waitFor([&] {
        for (const auto& cl : p->Clients())
          if (cl->State() != EndpointStateConnected && !cl->Error()) return false;
        return true;
      });
    }
    fixture f;
    f.kv->Set(6, ps.list);
    base::Result<DiagnosticInfo> d = f.comp->Diagnostics({});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ConfigRev, 6);
    EXPECT_EQ(d->MemdConns.size(), c.entries);
    EXPECT_EQ(d->State, c.want);
    for (const auto& conn : d->MemdConns) {
      EXPECT_EQ(conn.Scope, "<md>default</md>");
      EXPECT_EQ(conn.ID.rfind("0x", 0), 0u);
    }
    if (!d->MemdConns.empty()) {
      // The identity belongs to the client and not to the call: a second report over the same
      // pipelines repeats it.
      EXPECT_EQ(f.comp->Diagnostics({})->MemdConns[0].ID, d->MemdConns[0].ID) << "a client keeps its identity";
    }
  }
  fixture closed;
  closed.kv->Close();
  base::Result<DiagnosticInfo> d = closed.comp->Diagnostics({});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), errShutdown);
}

// A configuration that changes between the two snapshots is read again: the entries are all of
// the new revision.
TEST(DiagnosticsTest, AConfigurationChangeDuringTheCallIsReadAgain) {
  pipelines ps;
  ps.Add({}, 1);
  ps.Add({}, 2);
  fixture f;
  f.kv->Set(7, {ps.list[0]});
  f.kv->beforeSnapshot = [&](int n) {
    // The second snapshot is the first to see revision 8, because the hook runs before the state
    // is read. Snapshots 1 and 2 then carry revisions 7 and 8 and disagree, so both are read
    // again; 3 and 4 agree. That gives the four calls expected below, and three connections from
    // pipelines with one and two clients.
    if (n == 2) f.kv->Set(8, ps.list);
  };
  base::Result<DiagnosticInfo> d = f.comp->Diagnostics({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ConfigRev, 8);
  EXPECT_EQ(d->MemdConns.size(), 3u);
  EXPECT_EQ(f.kv->snapshots.load(), 4);
  f.kv->beforeSnapshot = nullptr;
}

}  // namespace
}  // namespace quillon
