#include "quillonrpc/routing_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/slog_capture.h"
#include "orvelle/routing/v1/routing.pb.h"
#include "quillonrpc/routingconn.h"
#include "quillonrpc/routingtable.h"
#include "quillonrpc/services.h"
#include "quillonrpc/status.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/farlight_sim.h"
#include "toolshed/testutil/test_certs.h"

namespace quillonrpc {

namespace rv1 = orvelle::routing::v1;
using namespace std::chrono_literals;

// Builds a routing client over one fake connection and reads its bucket table.
class RoutingWatchTestPeer {
 public:
  static std::unique_ptr<RoutingClient> New(std::shared_ptr<RoutingServiceClient> routing, base::slog::Logger logger,
                                            routingSleeper sleep) {
    routingConnServices services;
    services.routingV1 = std::move(routing);
    auto conn = std::make_shared<routingConn>([] { return ConnStateOnline; }, std::move(services));
    auto table = std::make_shared<routingTable>();
    table->Conns = std::make_shared<routingConnPool>(std::vector<std::shared_ptr<routingConn>>{conn});
    auto holder = std::make_shared<atomicRoutingTable>();
    holder->Store(std::move(table));
    std::unique_ptr<RoutingClient> client(new RoutingClient(std::move(holder), std::move(logger)));
    client->watchSleep_ = std::move(sleep);
    return client;
  }

  static void SetSleep(RoutingClient& client, routingSleeper sleep) { client.watchSleep_ = std::move(sleep); }

  // The bucket's open count; none without an entry.
  static std::optional<uint32_t> RefCount(RoutingClient& client, const std::string& bucket) {
    std::lock_guard lock(client.lock_);
    auto it = client.buckets_.find(bucket);
    if (it == client.buckets_.end()) return std::nullopt;
    return it->second.RefCount;
  }
};

namespace {

// How one stream of the fake goes: `updates` messages, then `end`, or with no end a read that
// blocks until the call is cancelled (as gRPC's, a cancelled call fails every read at once).
struct Script {
  int updates = 0;
  base::Error end;
};

const base::Error kRefused = StatusError(StatusCode::Unavailable, "refused");

// A routing service that plays one script per stream opened, in order, and `after` for every
// stream past the last one (by default a stream that blocks). Update i of stream n carries the revision {n, i}.
class FakeRouting final : public RoutingServiceClient {
 public:
  struct Record {
    std::vector<rv1::WatchRoutingRequest> requests;  // one per stream opened
    int live = 0;                                    // readers not yet destroyed
    int blocked = 0;                                 // reads waiting for their cancellation
  };

  explicit FakeRouting(std::vector<Script> scripts, Script after = {}) : shared_(std::make_shared<Shared>()) {
    shared_->scripts = std::move(scripts);
    shared_->after = std::move(after);
  }

  StreamResult<rv1::WatchRoutingResponse> WatchRouting(const base::Context& ctx, const rv1::WatchRoutingRequest& req,
                                                      const CallOptions&) override {
    std::lock_guard lock(shared_->mu);
    const size_t n = shared_->record.requests.size();
    Script script = n < shared_->scripts.size() ? shared_->scripts[n] : shared_->after;
    shared_->record.requests.push_back(req);
    ++shared_->record.live;
    shared_->cv.notify_all();
    return std::make_unique<Stream>(shared_, ctx, std::move(script), static_cast<uint64_t>(n));
  }

  // Waits (10 s at most) until pred holds of the record, and returns the record.
  template <class Pred>
  Record Await(Pred pred) const {
    std::unique_lock lock(shared_->mu);
    EXPECT_TRUE(shared_->cv.wait_for(lock, 10s, [&] { return pred(shared_->record); }));
    return shared_->record;
  }
  Record Now() const {
    return Await([](const Record&) { return true; });
  }

 private:
  struct Shared {
    std::mutex mu;  // guards the rest
    std::condition_variable cv;
    std::vector<Script> scripts;
    Script after;
    Record record;

    void Change(int Record::*field, int delta) {
      std::lock_guard lock(mu);
      record.*field += delta;
      cv.notify_all();
    }
  };

  class Stream final : public RoutingService_WatchRoutingClient {
   public:
    Stream(std::shared_ptr<Shared> shared, const base::Context& ctx, Script script, uint64_t n)
        : shared_(std::move(shared)), script_(std::move(script)), n_(n) {
      std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    }
    ~Stream() override {
      cancel_();
      shared_->Change(&Record::live, -1);
    }

    base::Result<rv1::WatchRoutingResponse> Recv() override {
      if (!ctx_.IsDone() && sent_ < script_.updates) {
        rv1::WatchRoutingResponse resp;
        resp.add_revision(n_);
        resp.add_revision(static_cast<uint64_t>(sent_++));
        return resp;
      }
      if (!ctx_.IsDone() && script_.end) return std::unexpected(script_.end);
      shared_->Change(&Record::blocked, 1);
      ctx_.Wait();
      shared_->Change(&Record::blocked, -1);
      return std::unexpected(StatusError(StatusCode::Canceled, "context canceled"));
    }
    base::Error CloseSend() override { return {}; }
    void Cancel() override { cancel_(); }

   private:
    std::shared_ptr<Shared> shared_;
    Script script_;
    uint64_t n_;
    int sent_ = 0;
    base::Context ctx_;
    base::CancelFunc cancel_;
  };

  std::shared_ptr<Shared> shared_;
};

// Records the delays asked for and never sleeps. A topology task may still ask after its test.
class Sleeps {
 public:
  routingSleeper Sleeper() const {
    return [s = s_](const base::Context& ctx, base::Duration d) {
      std::lock_guard lock(s->mu);
      s->delays.push_back(d);
      return ctx.Err();
    };
  }
  std::vector<base::Duration> Delays() const {
    std::lock_guard lock(s_->mu);
    return s_->delays;
  }

 private:
  struct State {
    std::mutex mu;  // guards delays
    std::vector<base::Duration> delays;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

std::vector<base::Duration> Millis(std::initializer_list<int> ms) {
  std::vector<base::Duration> out;
  for (int m : ms) out.push_back(m * base::kMillisecond);
  return out;
}

std::vector<uint64_t> RevisionOf(const base::Result<std::optional<Topology>>& got) {
  if (!got || !*got) return {};
  return (*got)->Revision;
}

class WatchTest : public ::testing::Test {
 protected:
  void Start(std::vector<Script> scripts, Script after = {}) {
    routing_ = std::make_shared<FakeRouting>(std::move(scripts), std::move(after));
    client_ = RoutingWatchTestPeer::New(routing_, logs_.logger(), sleeps_.Sleeper());
  }

  base::slog::Capture logs_;
  Sleeps sleeps_;
  std::shared_ptr<FakeRouting> routing_;
  std::unique_ptr<RoutingClient> client_;
};

TEST(RoutingWatchBackoff, DoublesFromTheMinimumAndStaysBetweenTheBounds) {
  backoffCalculator watch = exponentialBackoff(1ms, 500ms, 2);
  std::vector<base::Duration> got;
  for (uint32_t n = 1; n <= 10; ++n) got.push_back(watch(n));
  EXPECT_EQ(got, Millis({2, 4, 8, 16, 32, 64, 128, 256, 500, 500}));
  EXPECT_EQ(watch(0), 1ms);
  EXPECT_EQ(watch(4000), 500ms);  // far past overflowing a double

  backoffCalculator shrinking = exponentialBackoff(10ms, 1s, 0.5);
  EXPECT_EQ(shrinking(3), 10ms);
  EXPECT_EQ(exponentialBackoff(1ms, 1s, 1.5)(3), 3375us);  // whole nanoseconds
}

TEST(RoutingWatchTranslate, CarriesRevisionAndNodesInOrderButNoVbucketRouting) {
  rv1::WatchRoutingResponse resp;
  resp.add_revision(7);
  resp.add_revision(3);
  for (auto [id, group, addr] : {std::tuple{"n1", "g1", "10.0.0.1:18098"}, {"n0", "g0", "10.0.0.0:18098"}}) {
    rv1::RoutingEndpoint* ep = resp.add_endpoints();
    ep->set_id(id);
    ep->set_server_group(group);
    ep->set_address(addr);
  }
  rv1::DataRoutingEndpoint* data = resp.mutable_vbucket_data_routing()->add_endpoints();
  data->set_endpoint_idx(1);
  data->add_local_vbuckets(0);
  data->add_group_vbuckets(1);
  resp.mutable_vbucket_data_routing()->set_num_vbuckets(1024);
  resp.mutable_query_routing()->add_endpoints()->set_endpoint_idx(0);
  resp.mutable_views_routing()->add_endpoints()->set_endpoint_idx(1);

  Topology t = translateTopology(resp);
  EXPECT_EQ(t.Revision, (std::vector<uint64_t>{7, 3}));
  ASSERT_EQ(t.Nodes.size(), 2u);
  EXPECT_EQ(t.Nodes[0].NodeID, "n1");
  EXPECT_EQ(t.Nodes[0].ServerGroup, "g1");
  EXPECT_EQ(t.Nodes[1].NodeID, "n0");
  EXPECT_EQ(t.Nodes[1].ServerGroup, "g0");
  EXPECT_FALSE(t.VbucketRouting.has_value());
}

// A refusal shows at the first read; a stream that ends normally before any update is no better.
TEST_F(WatchTest, RefusingServerGetsGrowingDelaysWithTheCountKept) {
  std::vector<Script> scripts{{0, base::ErrEOF}};
  scripts.insert(scripts.end(), 10, Script{0, kRefused});
  Start(scripts);
  client_->OpenBucket("travel");
  FakeRouting::Record rec = routing_->Await([](const FakeRouting::Record& r) { return r.blocked == 1; });

  EXPECT_EQ(sleeps_.Delays(), Millis({2, 4, 8, 16, 32, 64, 128, 256, 500, 500, 500}));
  EXPECT_EQ(logs_.Count("failed to watch routing", {{"level", "ERROR"}}), 11u);
  EXPECT_EQ(logs_.Count("failed to watch routing", {{"error", "rpc error: code = Unavailable desc = refused"}}), 10u);
  ASSERT_EQ(rec.requests.size(), 12u);
  for (const rv1::WatchRoutingRequest& req : rec.requests) {
    EXPECT_TRUE(req.has_bucket_name());
    EXPECT_EQ(req.bucket_name(), "travel");
  }
  client_->CloseBucket("travel");
  EXPECT_EQ(routing_->Now().live, 0);
}

TEST_F(WatchTest, StreamEndingAfterUpdatesReopensAtOnceWithTheCountReset) {
  Start({{0, kRefused}, {0, kRefused}, {2, base::ErrEOF}, {0, kRefused}});
  client_->OpenBucket("travel");
  FakeRouting::Record rec = routing_->Await([](const FakeRouting::Record& r) { return r.blocked == 1; });

  EXPECT_EQ(rec.requests.size(), 5u);
  EXPECT_EQ(sleeps_.Delays(), Millis({2, 4, 2}));
  EXPECT_EQ(logs_.Count("failed to recv updated topology", {{"level", "ERROR"}, {"error", "EOF"}}), 1u);
  EXPECT_EQ(logs_.Count("failed to watch routing"), 3u);
}

TEST_F(WatchTest, TwoOpensShareOneWatcherAndTheSecondCloseStopsItWhileItsReadBlocks) {
  Start({});
  client_->OpenBucket("travel");
  client_->OpenBucket("travel");
  routing_->Await([](const FakeRouting::Record& r) { return r.blocked == 1; });
  EXPECT_EQ(RoutingWatchTestPeer::RefCount(*client_, "travel"), 2u);

  client_->CloseBucket("travel");
  EXPECT_EQ(RoutingWatchTestPeer::RefCount(*client_, "travel"), 1u);
  FakeRouting::Record rec = routing_->Now();
  EXPECT_EQ(rec.blocked, 1);  // still watching
  EXPECT_EQ(rec.requests.size(), 1u);

  client_->CloseBucket("travel");  // returns only once the task has ended
  EXPECT_EQ(RoutingWatchTestPeer::RefCount(*client_, "travel"), std::nullopt);
  rec = routing_->Now();
  EXPECT_EQ(rec.live, 0);
  EXPECT_EQ(rec.requests.size(), 1u);
  EXPECT_FALSE(logs_.Has("closed an unopened bucket"));

  client_->CloseBucket("travel");
  EXPECT_EQ(logs_.Count("closed an unopened bucket", {{"level", "INFO"}}), 1u);
  EXPECT_EQ(routing_->Now().requests.size(), 1u);
}

// Cancelling reaches the stream in hand and fails those opened after it, so the watcher ends even
// though it never waits between streams.
TEST_F(WatchTest, CloseBucketStopsAWatcherThatReopensAfterEveryUpdate) {
  Start({}, {1, kRefused});
  client_->OpenBucket("travel");
  routing_->Await([](const FakeRouting::Record& r) { return r.requests.size() >= 3; });
  client_->CloseBucket("travel");
  EXPECT_EQ(routing_->Now().live, 0);
  EXPECT_EQ(RoutingWatchTestPeer::RefCount(*client_, "travel"), std::nullopt);
}

TEST_F(WatchTest, ClientCloseStopsEveryWatcher) {
  Start({});
  client_->OpenBucket("a");
  client_->OpenBucket("a");
  client_->OpenBucket("b");
  routing_->Await([](const FakeRouting::Record& r) { return r.blocked == 2; });
  EXPECT_FALSE(client_->Close());
  EXPECT_EQ(routing_->Now().live, 0);
  EXPECT_EQ(RoutingWatchTestPeer::RefCount(*client_, "a"), std::nullopt);
}

TEST_F(WatchTest, WatchTopologyWithoutBucketHandsOverEveryUpdateInOrder) {
  Start({{1, {}}, {0, kRefused}, {2, {}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<base::Channel<Topology>> ch = client_->WatchTopology(ctx, "");
  ASSERT_TRUE(ch) << ch.error().Message();
  // The first stream's update was read before the return, and that stream let go.
  FakeRouting::Record rec = routing_->Now();
  EXPECT_EQ(rec.live, 0);
  ASSERT_EQ(rec.requests.size(), 1u);

  EXPECT_EQ(RevisionOf(ch->Receive(ctx)), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(RevisionOf(ch->Receive(ctx)), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(RevisionOf(ch->Receive(ctx)), (std::vector<uint64_t>{2, 1}));
  rec = routing_->Await([](const FakeRouting::Record& r) { return r.blocked == 1; });
  EXPECT_EQ(sleeps_.Delays(), Millis({2}));
  EXPECT_TRUE(logs_.Has("failed to watch routing", {{"error", "rpc error: code = Unavailable desc = refused"}}));
  ASSERT_EQ(rec.requests.size(), 3u);
  for (const rv1::WatchRoutingRequest& req : rec.requests) EXPECT_FALSE(req.has_bucket_name());

  cancel();
  routing_->Await([](const FakeRouting::Record& r) { return r.live == 0 && r.requests.size() >= 4; });
}

TEST_F(WatchTest, WatchTopologyReturnsAnErrorBeforeTheFirstUpdate) {
  Start({{0, kRefused}});
  base::Result<base::Channel<Topology>> ch = client_->WatchTopology(base::Context::Background(), "travel");
  ASSERT_FALSE(ch);
  EXPECT_EQ(CodeOf(ch.error()), StatusCode::Unavailable);
  FakeRouting::Record rec = routing_->Now();
  ASSERT_EQ(rec.requests.size(), 1u);  // no task started
  EXPECT_EQ(rec.requests[0].bucket_name(), "travel");
  EXPECT_EQ(rec.live, 0);
}

TEST_F(WatchTest, WatchTopologyGivesUpAHandOverWhenTheContextEnds) {
  Start({{1, {}}, {3, {}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<base::Channel<Topology>> ch = client_->WatchTopology(ctx, "travel");
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(RevisionOf(ch->Receive(ctx)), (std::vector<uint64_t>{0, 0}));
  // The task now holds the second stream's first update and waits for a reader that never comes.
  ASSERT_TRUE(toolshed::testutil::Eventually([&] { return ch->Waiting() == 1; }));
  EXPECT_EQ(routing_->Now().live, 1);
  cancel();
  FakeRouting::Record rec = routing_->Await([](const FakeRouting::Record& r) { return r.live == 0; });
  EXPECT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.blocked, 0);
}

// The watches over the wire, against testing/farlight_sim: a verified TLS client of one
// connection, the simulator's routing module answering unscripted streams.
class WatchSimTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kWatchRouting = "/orvelle.routing.v1.RoutingService/WatchRouting";

  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    sim_.emplace(certs_);
    ASSERT_TRUE(sim_->ok());

    auto pool = toolshed::testutil::testAuthority(certs_);
    ASSERT_TRUE(pool);
    DialOptions opts;
    opts.ClientCertificate = pool;
    opts.Logger = logs_.logger();
    auto client = Dial(sim_->target(), opts);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    RoutingWatchTestPeer::SetSleep(*client_, sleeps_.Sleeper());
  }

  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    return sim_->control(method, path, body).second;
  }
  // The watch calls, once there are `calls` of them and `active` still run (10 s at most).
  nlohmann::json AwaitCalls(int calls, int active) {
    nlohmann::json got = Control("POST", "/_sim/await",
                                 {{"path", kWatchRouting}, {"calls", calls}, {"active", active}, {"timeout", 10}});
    EXPECT_EQ(got.value("calls", -1), calls) << got;
    EXPECT_EQ(got.value("active", -1), active) << got;
    return Control("GET", "/_sim/calls?path=" + std::string(kWatchRouting));
  }

  toolshed::testutil::TestCerts certs_;
  std::optional<toolshed::testutil::FarlightSimProcess> sim_;
  base::slog::Capture logs_;
  Sleeps sleeps_;
  std::unique_ptr<RoutingClient> client_;
};

TEST_F(WatchSimTest, WatchTopologyReadsTheFirstUpdateThenFollowsAStreamOfItsOwn) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30 * base::kSecond);
  base::Result<base::Channel<Topology>> ch = client_->WatchTopology(ctx, "");
  ASSERT_TRUE(ch) << ch.error().Message();
  base::Result<std::optional<Topology>> first = ch->Receive(ctx);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Revision, std::vector<uint64_t>{1});
  ASSERT_EQ((*first)->Nodes.size(), 1u);
  EXPECT_EQ((*first)->Nodes[0].NodeID, "node-0");
  EXPECT_EQ((*first)->Nodes[0].ServerGroup, "group-0");

  // The first stream is cancelled once read; the task's stream waits for updates.
  nlohmann::json calls = AwaitCalls(2, 1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], "CANCELLED");
  for (const auto& call : calls) EXPECT_EQ(call["request"], nlohmann::json::object());

  nlohmann::json update = {{"revision", {"2"}}, {"endpoints", {{{"id", "node-1"}, {"server_group", "group-1"}}}}};
  ASSERT_EQ(Control("POST", "/_sim/routing/update", {{"bucket", nullptr}, {"update", update}}).value("streams", -1), 1);
  // The task's stream sends the latest update first, then the pushed one.
  EXPECT_EQ(RevisionOf(ch->Receive(ctx)), std::vector<uint64_t>{1});
  base::Result<std::optional<Topology>> pushed = ch->Receive(ctx);
  EXPECT_EQ(RevisionOf(pushed), std::vector<uint64_t>{2});
  ASSERT_TRUE(pushed && *pushed && (*pushed)->Nodes.size() == 1);
  EXPECT_EQ((*pushed)->Nodes[0].NodeID, "node-1");

  cancel();
  AwaitCalls(2, 0);
}

// A refusal reaches the client at the first read; the watcher waits the growing delays, then
// holds the stream that is answered until CloseBucket cancels it.
TEST_F(WatchSimTest, RefusedBucketWatchBacksOffThenHoldsUntilClosed) {
  nlohmann::json refusal = {{"status", {{"code", "UNAVAILABLE"}, {"message", "not yet"}}}};
  Control("POST", "/_sim/script", {{"path", kWatchRouting}, {"replies", {refusal, refusal, refusal}}});
  client_->OpenBucket("travel");
  nlohmann::json calls = AwaitCalls(4, 1);
  EXPECT_EQ(sleeps_.Delays(), Millis({2, 4, 8}));
  EXPECT_EQ(logs_.Count("failed to watch routing", {{"error", "rpc error: code = Unavailable desc = not yet"}}), 3u);
  for (const auto& call : calls) EXPECT_EQ(call["request"], (nlohmann::json{{"bucket_name", "travel"}}));

  client_->CloseBucket("travel");
  calls = AwaitCalls(4, 0);
  EXPECT_EQ(calls.back()["status"], "CANCELLED");
}

}  // namespace
}  // namespace quillonrpc
