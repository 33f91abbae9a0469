#include "quillon/pollers/poller_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "quillon/core/errors.h"
#include "quillon/kv/config_manager.h"
#include "quillon/topology/config.h"
#include "quillon/topology/route_config.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Signal = base::Channel<std::monostate>;

// Long enough for any wait that should end; a fault shows as a failed expectation, not a hang.
constexpr auto kPatience = 10s;

// What the pollers did, in order: "cccp start", "cccp end", "http start", "http end".
class EventLog {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  // Once there are n events (or after kPatience): the events so far.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The stop signal, error and stop calls a fake poller shares with its loop.
template <class Base>
class fakePoller : public Base {
 public:
  fakePoller(EventLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  base::Error Error() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Reset() override {
    std::lock_guard lock(mu_);
    sig_ = Signal::New();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    stopThread_ = std::this_thread::get_id();
    sig_.Close();
  }

  void SetError(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  std::thread::id StopThread() const {
    std::lock_guard lock(mu_);
    return stopThread_;
  }
  int Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // What run number n (from 0) does with the stop signal current at its start; runs past the
  // script wait for their stop signal.
  void Script(std::vector<std::function<base::Error(const Signal&)>> steps) {
    std::lock_guard lock(mu_);
    steps_.assign(steps.begin(), steps.end());
  }

 protected:
  base::Error runOnce() {
    std::function<base::Error(const Signal&)> step = untilStopped;
    Signal sig;
    {
      std::lock_guard lock(mu_);
      ++runs_;
      sig = sig_;
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    log_.Add(name_ + " start");
    base::Error err = step(sig);
    log_.Add(name_ + " end");
    return err;
  }

 public:
  static base::Error untilStopped(const Signal& sig) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPatience);
    (void)sig.Receive(ctx);
    cancel();
    return base::Error();
  }

 private:
  EventLog& log_;
  const std::string name_;
  mutable std::mutex mu_;  // guards the fields below
  Signal sig_ = Signal::New();
  base::Error err_;
  int stops_ = 0;
  int runs_ = 0;
  std::thread::id stopThread_;
  std::deque<std::function<base::Error(const Signal&)>> steps_;
};

class fakeCCCP final : public fakePoller<cccpConfigPoller> {
 public:
  explicit fakeCCCP(EventLog& log) : fakePoller(log, "cccp") {}
  base::Error DoLoop() override { return runOnce(); }
};

class fakeHTTP final : public fakePoller<httpConfigPoller> {
 public:
  explicit fakeHTTP(EventLog& log) : fakePoller(log, "http") {}
  void DoLoop() override { (void)runOnce(); }
  bool CanPoll() const override { return canPoll.load(); }
  std::atomic<bool> canPoll{true};
};

class fakeConfigManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher* watcher) override { watchers.push_back(watcher); }
  void RemoveConfigWatcher(routeConfigWatcher* watcher) override { std::erase(watchers, watcher); }
  std::vector<routeConfigWatcher*> watchers;
};

std::shared_ptr<const routeConfig> bucketConfig(bucketType type, int64_t rev = 5) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = rev;
  cfg->bktType = type;
  return cfg;
}

// A step that ends the CCCP loop at once with err.
std::function<base::Error(const Signal&)> endWith(base::Error err) {
  return [err](const Signal&) { return err; };
}

using Events = std::vector<std::string>;

// A controller over the fakes, with Run on a thread of its own; Stop is the test's to call.
class PollerControllerTest : public ::testing::Test {
 protected:
  void Make(bool withCCCP, bool withHTTP, base::Duration pollPeriod = 1h) {
    if (withCCCP) cccp = std::make_shared<fakeCCCP>(log);
    if (withHTTP) http = std::make_shared<fakeHTTP>(log);
    pc = newPollerController(cccp, http, &mgr, [](const base::Error&) { return true; }, pollPeriod);
  }
  void Start() {
    runner = std::thread([this] { pc->Run(); });
  }
  void StopAndJoin() {
    pc->Stop();
    runner.join();
  }
  void TearDown() override {
    if (runner.joinable()) StopAndJoin();
  }

  EventLog log;
  fakeConfigManager mgr;
  std::shared_ptr<fakeCCCP> cccp;
  std::shared_ptr<fakeHTTP> http;
  std::unique_ptr<pollerController> pc;
  std::thread runner;
};

TEST(IsPollingFallbackError, ErrorsAnywhereInTheChainAndOnlyWithABucket) {
  struct Case {
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {ErrDocumentNotFound, true},
      {ErrUnsupportedOperation, true},
      {errNoCCCPHosts, true},
      {ErrBucketNotFound, true},
      {base::Error::Wrapping("fetch failed", {base::Error::Wrapping("inner", {ErrBucketNotFound})}), true},
      {errUnsupportedOperation, true},
      {ErrTimeout, false},
      {ErrRequestCanceled, false},
      {base::Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPollingFallbackError(c.err, "default"), c.want) << fmt::format("{}", c.err);
    EXPECT_FALSE(isPollingFallbackError(c.err, "")) << fmt::format("{}", c.err);
  }
}

TEST_F(PollerControllerTest, RegistersAsWatcherAndRemovesItselfWhenGone) {
  Make(true, true);
  ASSERT_EQ(mgr.watchers.size(), 1u);
  EXPECT_EQ(mgr.watchers[0], pc.get());
  pc.reset();
  EXPECT_TRUE(mgr.watchers.empty());
}

TEST_F(PollerControllerTest, WithoutPollersRunReturnsAtOnce) {
  Make(false, false);
  pc->Run();
  EXPECT_FALSE(pc->PollerError());
  pc->Stop();  // Run has returned: at once
}

TEST_F(PollerControllerTest, CCCPOnlyPausesForThePollPeriodBeforeARestart) {
  // A loop that ends at once (no pipelines) is not restarted until the poll period has passed;
  // Stop cuts the pause short.
  Make(true, false, 1h);
  cccp->Script({endWith(errNoCCCPHosts)});
  cccp->SetError(ErrTimeout);
  Start();
  EXPECT_EQ(log.WaitFor(2), (Events{"cccp start", "cccp end"}));
  EXPECT_TRUE(base::Is(pc->PollerError(), ErrTimeout));
  StopAndJoin();
  EXPECT_EQ(cccp->Runs(), 1);
  EXPECT_EQ(log.Now(), (Events{"cccp start", "cccp end"}));
}

TEST_F(PollerControllerTest, CCCPOnlyRestartsAfterEachPauseAndNeverFallsBack) {
  Make(true, false, 2ms);
  cccp->Script({endWith(errNoCCCPHosts), endWith(errNoCCCPHosts), endWith(base::Error())});
  Start();
  EXPECT_EQ(log.WaitFor(7), (Events{"cccp start", "cccp end", "cccp start", "cccp end", "cccp start", "cccp end",
                                    "cccp start"}));
  pc->ForceHTTPPoller();  // no HTTP poller: nothing
  pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(cccp->Stops(), 0);
  StopAndJoin();
  EXPECT_EQ(cccp->Stops(), 1);
  EXPECT_EQ(cccp->Runs(), 4);
}

TEST_F(PollerControllerTest, HTTPOnlyStreamsUntilStopped) {
  Make(false, true);
  Start();
  EXPECT_EQ(log.WaitFor(1), (Events{"http start"}));
  pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));  // no CCCP poller to go back to
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(http->Stops(), 0);
  StopAndJoin();
  EXPECT_EQ(log.Now(), (Events{"http start", "http end"}));
}

TEST_F(PollerControllerTest, CCCPLoopEndFallsBackToHTTP) {
  // Whatever ended the CCCP loop (a fallback error, no key-value node, the multiplexer's
  // shutdown), HTTP streaming follows when no bucket configuration came meanwhile.
  const std::vector<base::Error> ends = {ErrBucketNotFound,
                                         base::Error::Wrapping("poll failed", {ErrUnsupportedOperation}),
                                         ErrDocumentNotFound, errNoCCCPHosts, base::Error()};
  for (const base::Error& end : ends) {
    SCOPED_TRACE(end ? end.Message() : "no error");
    EventLog events;
    auto c = std::make_shared<fakeCCCP>(events);
    auto h = std::make_shared<fakeHTTP>(events);
    c->Script({endWith(end)});
    c->SetError(end);
    h->SetError(ErrAuthenticationFailure);
    auto ctl = newPollerController(c, h, &mgr, [](const base::Error&) { return true; }, 1h);
    std::thread run([&] { ctl->Run(); });
    EXPECT_EQ(events.WaitFor(3), (Events{"cccp start", "cccp end", "http start"}));
    EXPECT_TRUE(base::Is(ctl->PollerError(), ErrAuthenticationFailure));
    ctl->Stop();
    run.join();
    EXPECT_EQ(events.Now(), (Events{"cccp start", "cccp end", "http start", "http end"}));
  }
}

TEST_F(PollerControllerTest, BucketBeingCreatedGoesCCCPThenHTTPThenCCCPAgain) {
  // CCCP finds no bucket; the HTTP stream brings the bucket's first configuration, delivered on
  // the loop's own thread as the configuration manager does; the switch runs on a task of its own.
  Make(true, true);
  cccp->Script({endWith(ErrBucketNotFound)});
  http->Script({[this](const Signal& sig) {
    pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));
    return fakeHTTP::untilStopped(sig);
  }});
  Start();
  EXPECT_EQ(log.WaitFor(5), (Events{"cccp start", "cccp end", "http start", "http end", "cccp start"}));
  EXPECT_EQ(http->Stops(), 1);
  EXPECT_NE(http->StopThread(), runner.get_id());
  StopAndJoin();
  EXPECT_EQ(log.Now(), (Events{"cccp start", "cccp end", "http start", "http end", "cccp start", "cccp end"}));
}

TEST_F(PollerControllerTest, SwitchBackRunsOnATaskOfItsOwn) {
  Make(true, true);
  cccp->Script({endWith(ErrBucketNotFound)});
  Start();
  EXPECT_EQ(log.WaitFor(3), (Events{"cccp start", "cccp end", "http start"}));
  pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));
  EXPECT_EQ(log.WaitFor(5), (Events{"cccp start", "cccp end", "http start", "http end", "cccp start"}));
  EXPECT_NE(http->StopThread(), std::this_thread::get_id());
}

TEST_F(PollerControllerTest, MemcachedBucketStaysOnHTTP) {
  Make(true, true);
  cccp->Script({endWith(ErrUnsupportedOperation)});
  Start();
  EXPECT_EQ(log.WaitFor(3), (Events{"cccp start", "cccp end", "http start"}));
  pc->OnNewRouteConfig(bucketConfig(bktTypeMemcached, 1));
  pc->OnNewRouteConfig(bucketConfig(bktTypeMemcached, 2));
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(http->Stops(), 0);
  EXPECT_EQ(log.Now(), (Events{"cccp start", "cccp end", "http start"}));
}

// The configuration manager delivers what the stream brings on the loop's own thread: a vBucket
// bucket's configuration takes the controller back to CCCP, a memcached bucket's keeps HTTP.
TEST(PollerControllerWithConfigManager, StreamedBucketTypeDecidesTheSwitchBack) {
  const std::string node =
      R"("nodesExt":[{"services":{"kv":11210,"mgmt":8091},"hostname":"127.0.0.1","thisNode":true}],)"
      R"("nodes":[{"hostname":"127.0.0.1:8091","ports":{"direct":11210}}])";
  struct Case {
    std::string name, doc;
    Events want;
  };
  const std::vector<Case> cases = {
      {"vbucket",
       R"({"rev":7,"name":"b","uuid":"u","nodeLocator":"vbucket",)" + node +
           R"(,"vBucketServerMap":{"hashAlgorithm":"CRC","numReplicas":0,"serverList":["127.0.0.1:11210"],)"
           R"("vBucketMap":[[0],[0]]}})",
       {"cccp start", "cccp end", "http start", "applied", "http end", "cccp start"}},
      {"memcached", R"({"rev":7,"name":"m","uuid":"u","nodeLocator":"ketama",)" + node + "}",
       {"cccp start", "cccp end", "http start", "applied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::shared_ptr<const cfgBucket>> doc = parseConfig(c.doc, "127.0.0.1");
    ASSERT_TRUE(doc) << doc.error().Message();
    configManagementComponent mgr(configManagerProperties{});
    EventLog events;
    auto cccp = std::make_shared<fakeCCCP>(events);
    auto http = std::make_shared<fakeHTTP>(events);
    cccp->Script({endWith(ErrBucketNotFound)});
    http->Script({[&](const Signal& sig) {
      events.Add(mgr.onNewConfig(*doc) ? "applied" : "dropped");
      return fakeHTTP::untilStopped(sig);
    }});
    auto pc = newPollerController(cccp, http, &mgr, [](const base::Error&) { return true; }, 1h);
    std::thread run([&] { pc->Run(); });
    EXPECT_EQ(events.WaitFor(c.want.size()), c.want);
    pc->waitForSwitchTasksForTest();
    EXPECT_EQ(events.Now(), c.want);
    pc->Stop();
    run.join();
  }
}

TEST_F(PollerControllerTest, IgnoredConfigurationsNeitherSwitchNorCount) {
  // A placeholder (revision -1) or a cluster-level configuration is no bucket configuration: it
  // neither switches back nor keeps a ForceHTTPPoller from acting.
  Make(true, true);
  cccp->Script({endWith(ErrBucketNotFound)});
  Start();
  EXPECT_EQ(log.WaitFor(3), (Events{"cccp start", "cccp end", "http start"}));
  pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle, -1));
  pc->OnNewRouteConfig(bucketConfig(bktTypeNone));
  pc->OnNewRouteConfig(bucketConfig(bktTypeInvalid));
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(http->Stops(), 0);
}

TEST_F(PollerControllerTest, CCCPEndAfterABucketConfigurationRestartsCCCP) {
  // The pass accepted a configuration before its loop ended: CCCP is restarted, not HTTP.
  Make(true, true);
  cccp->Script({[this](const Signal&) {
    pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));
    return ErrBucketNotFound;
  }});
  Start();
  EXPECT_EQ(log.WaitFor(3), (Events{"cccp start", "cccp end", "cccp start"}));
  StopAndJoin();
  EXPECT_EQ(http->Runs(), 0);
}

TEST_F(PollerControllerTest, ForceHTTPPollerBeforeABucketConfigurationMovesToHTTP) {
  Make(true, true);
  Start();
  EXPECT_EQ(log.WaitFor(1), (Events{"cccp start"}));
  http->canPoll.store(false);  // no management endpoint yet: nothing
  pc->ForceHTTPPoller();
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(cccp->Stops(), 0);

  http->canPoll.store(true);
  pc->ForceHTTPPoller();
  EXPECT_EQ(log.WaitFor(3), (Events{"cccp start", "cccp end", "http start"}));
  EXPECT_EQ(cccp->Stops(), 1);
  EXPECT_NE(cccp->StopThread(), std::this_thread::get_id());
  // Stop finds the HTTP poller active; the stopped CCCP poller is not stopped again.
  StopAndJoin();
  EXPECT_EQ(cccp->Stops(), 1);
  EXPECT_EQ(http->Stops(), 1);
}

TEST_F(PollerControllerTest, ForceHTTPPollerAfterABucketConfigurationDoesNothing) {
  Make(true, true);
  Start();
  EXPECT_EQ(log.WaitFor(1), (Events{"cccp start"}));
  pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));  // CCCP is active: nothing to switch back
  pc->ForceHTTPPoller();
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(cccp->Stops(), 0);
  EXPECT_EQ(log.Now(), (Events{"cccp start"}));
}

TEST_F(PollerControllerTest, StopDuringTheStreamReturnsAfterRunAndKeepsThePollerError) {
  // The HTTP loop winds down for a while after its stop signal: Stop still returns only after Run.
  Make(true, true);
  cccp->Script({endWith(errNoCCCPHosts)});
  std::atomic<bool> loopReturned{false};
  http->Script({[&](const Signal& sig) {
    (void)fakeHTTP::untilStopped(sig);
    std::this_thread::sleep_for(20ms);  // the stream's close and the redial task's end
    loopReturned.store(true);
    return base::Error();
  }});
  http->SetError(ErrAuthenticationFailure);
  Start();
  EXPECT_EQ(log.WaitFor(3), (Events{"cccp start", "cccp end", "http start"}));
  pc->Stop();
  EXPECT_TRUE(loopReturned.load());
  runner.join();
  // The last active poller stays the one PollerError reads.
  EXPECT_TRUE(base::Is(pc->PollerError(), ErrAuthenticationFailure));
  // A switch asked for after the stop changes nothing.
  pc->OnNewRouteConfig(bucketConfig(bktTypeOrvelle));
  pc->ForceHTTPPoller();
  pc->waitForSwitchTasksForTest();
  EXPECT_EQ(http->Stops(), 1);
  EXPECT_EQ(cccp->Stops(), 0);
}

TEST_F(PollerControllerTest, StopDuringCCCPEndsRunWithoutHTTP) {
  Make(true, true);
  Start();
  EXPECT_EQ(log.WaitFor(1), (Events{"cccp start"}));
  EXPECT_FALSE(pc->PollerError());
  StopAndJoin();
  EXPECT_EQ(log.Now(), (Events{"cccp start", "cccp end"}));
  EXPECT_EQ(http->Runs(), 0);
}

}  // namespace
}  // namespace quillon
