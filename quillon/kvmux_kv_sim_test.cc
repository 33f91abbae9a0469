// The key-value multiplexer over the real dialer against a three-node simulated cluster: which
// connections a new configuration keeps, closes or remakes, and how not-my-vBucket answers, end of
// stream and requests queued before the first configuration are routed.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/config.h"
#include "quillon/errmap.h"
#include "quillon/kvmux.h"
#include "quillon/memdclient_dialer.h"
#include "quillon/memdclient_test_util.h"
#include "quillon/retry.h"
#include "quillon/retry_reason.h"
#include "quillon/route_config.h"
#include "toolshed/testutil/cluster_sim.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolshed::testutil::ClusterSim;

constexpr const char* kBucket = "default";
constexpr int kNodes = 3;

// Answers with no client certificate and a single pair of empty user name and password. Both
// transport queries return true, so this provider by itself rules out neither kind of connection.
class noAuth final : public AuthProvider {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"", ""}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

// Applies each configuration newer than the last applied one to the multiplexer, as the
// configuration manager does; the dials' bootstrap configurations come here too.
class applyingManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher*) override {}
  void RemoveConfigWatcher(routeConfigWatcher*) override {}
  // Returns true only for a valid configuration that is the first one or newer than the last.
  // Callers may ignore the result, so a stale configuration vanishes without an error; tests that
  // depend on a new one check the multiplexer's revision.
  bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) override {
    auto route = BuildRouteConfig(cfg, false, "default", false, std::nullopt);
    if (!route->IsValid()) return false;
    {
      // Comparing and storing happen under one lock, so two dials delivering the same revision
      // cannot both pass. The scope ends before the multiplexer is called, because a call from
      // there back into this manager would block on a mutex that is still held.
      std::lock_guard l(mu);
      if (last && !route->IsNewerThan(*last)) return false;
      last = route;
    }
    // The pointer is null before Start and again after TearDown has closed the multiplexer. A
    // configuration arriving then is still recorded as the last one, but goes no further.
    if (kvMux* m = mux.load()) m->OnNewRouteConfig(route);
    return true;
  }
  // Not owned. Atomic because a configuration may arrive on a dial's thread while the test thread
  // sets or clears it.
  std::atomic<kvMux*> mux{nullptr};
  std::mutex mu;  // guards last
  std::shared_ptr<const routeConfig> last;
};

// Allows the retry of a request closed in flight, after 1 ms.
class closedInFlightStrategy final : public RetryStrategy {
 public:
  // Reasons are told apart by the address of the global reason object, not by their content. A
  // null action means the request is not retried and completes with its error.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason& reason) const override {
    // A retry can still meet the dropped connection's client while it closes ("memdclient
    // closed"): that is a socket that is not available, which any retrying strategy allows.
    if (&reason != &SocketCloseInFlightRetryReason && &reason != &SocketNotAvailableRetryReason) return nullptr;
    return std::make_shared<WithDurationRetryAction>(1ms);
  }
};

// One completion per request, awaited without polling.
class completions {
 public:
  // The callback holds a bare pointer to this object, so it must outlive every request given one.
  // Errors are appended rather than overwritten, so a second completion of the same request would
  // show up as a second entry.
  memdQRequestCallback Callback() {
    return [this](const memdQResponse*, memdQRequest& req, const base::Error& err) {
      std::lock_guard l(mu_);
      got_[&req].push_back(err);
      cv_.notify_all();
    };
  }
  // Counts completions since the fixture was built, not since the last wait, which is why tests
  // pass keep_.size(). After TouchEveryNode has completed three GETs, one more Dispatch makes the
  // target 4. Returns false if the total is not reached within 10 seconds.
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] {
      std::size_t total = 0;
      for (const auto& [_, errs] : got_) total += errs.size();
      return total >= n;
    });
  }
  // Returns a copy, empty while the request has not completed. Call WaitFor first, since at(0) on
  // an empty result throws.
  std::vector<base::Error> Of(const memdQRequest& req) {
    std::lock_guard l(mu_);
    auto it = got_.find(&req);
    return it == got_.end() ? std::vector<base::Error>{} : it->second;
  }

 private:
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::map<const memdQRequest*, std::vector<base::Error>> got_;
};

class KvMuxSimTest : public ::testing::Test {
 protected:
  // One simulator serves the whole suite. Its first output line holds the key-value ports,
  // separated by whitespace; if the line is missing or too short, the last port stays 0, which
  // SetUp turns into a failure.
  static void SetUpTestSuite() {
    sim_ = new ClusterSim({.nodes = kNodes, .args = {"--kv"}});
    if (!sim_->ok()) return;
    std::istringstream in(sim_->ReadLine().value_or(""));
    for (int& p : kvPorts_) in >> p;
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "the cluster simulator did not start";
    ASSERT_NE(kvPorts_[kNodes - 1], 0) << "no key-value ports line";
    // The simulator outlives each test, so its state is reset before the bucket is added again;
    // the other order would not leave a fresh bucket in place.
    sim_->Reset();
    Post("/_sim/buckets/add", {{"name", kBucket}});
    Post("/_sim/kv/set", {{"not_my_vbucket", "config"}});
  }
  void TearDown() override {
    // The order matters: the multiplexer is closed first, then the manager's pointer is cleared,
    // and only then is the object destroyed. The test's own connection is still open at this
    // point, and nothing it delivers may reach a destroyed multiplexer.
    if (mux_) {
      EXPECT_FALSE(mux_->Close());
      mgr_.mux = nullptr;
      mux_.reset();
    }
    if (probe_) {
      EXPECT_FALSE(probe_->Close());
    }
  }

  // A multiplexer over the real dialer; no configuration yet.
  void Start(bool collections = false) {
    bootstrapProps bprops;
    bprops.Bucket = kBucket;
    bprops.ErrMapManager = &errMap_;
    bprops.HelloProps.CollectionsEnabled = collections;
    dialer_ = newMemdClientDialerComponent({.KVConnectTimeout = 7s, .ServerWaitTimeout = 5s, .ClientID = "0123456789abcdef"},
                                           std::move(bprops), {}, nullptr, nullptr, nullptr, &mgr_);
    kvMux::Components comps;
    comps.cfgMgr = &mgr_;
    comps.errMapMgr = &errMap_;
    comps.dial = kvMuxDialerOf(*dialer_);
    // With a pool of one, each node has exactly one connection, which the tests rely on when they
    // compare connection counts with kNodes. The queue of 64 leaves room for the 30 requests that
    // one test dispatches before any real configuration.
    mux_ = std::make_unique<kvMux>(kvMuxProps{.CollectionsEnabled = collections, .QueueSize = 64, .PoolSize = 1}, std::move(comps),
                                   kvMux::InitialState(kBucket, nullptr, {}, auth_, 64), nullptr);
    mgr_.mux = mux_.get();
    // What the agent applies first: the seed node, revision -1, until a real configuration.
    auto seed = std::make_shared<routeConfig>();
    // The seed goes straight to the multiplexer and bypasses the manager, whose last configuration
    // stays empty. The first real one is therefore accepted whatever its revision.
    seed->revID = -1;
    seed->kvServerList.NonSSLEndpoints = {
        {.Address = "127.0.0.1:" + std::to_string(kvPorts_[0]), .IsSeedNode = true}};
    mux_->OnNewRouteConfig(seed);
  }

  // A connection of the test's own to node 0, whose bootstrap hands the first configuration on.
  void Bootstrap() {
    // Needs Start first, because it uses the dialer created there. That dialer was given the
    // manager, and through it the bootstrap's configuration reaches the multiplexer.
    auto client = dialer_->SlowDialMemdClient(
        base::Context::Background(), {.Address = "127.0.0.1:" + std::to_string(kvPorts_[0])}, nullptr,
        [this]() -> base::Result<std::shared_ptr<AuthProvider>> { return auth_; }, {},
        [](const memdQResponse*, memdQRequest&, const base::Error& err) { return std::pair{false, err}; }, nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    probe_ = *client;
  }

  // Fetches the current configuration on the test's connection and hands it on.
  void Refresh() {
    // Room for one value lets the callback deliver without blocking even if it runs before
    // Receive. An error or a missing response is sent as an empty string, so the wait ends at once
    // and the check below fails.
    auto got = base::Channel<std::string>::New(1);
    auto req = testutil::NewReq(memd::CmdGetClusterConfig, {}, {},
                                [got](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
                                  got.TrySend(err || !resp ? std::string() : std::string(resp->packet->value.view()));
                                });
    ASSERT_FALSE(probe_->SendRequest(req));
    auto value = got.Receive(base::Context::Background());
    ASSERT_TRUE(value && *value && !(*value)->empty());
    auto cfg = parseConfig(**value, "127.0.0.1");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    mgr_.onNewConfig(*cfg);
  }

  std::shared_ptr<memdQRequest> Dispatch(memd::CmdCode cmd, const std::string& key,
                                         std::shared_ptr<const RetryStrategy> strategy = nullptr) {
    auto req = testutil::NewReq(cmd, key, cmd == memd::CmdSet ? "v" : "", calls_.Callback());
    req->RetryStrategy = std::move(strategy);
    auto op = mux_->DispatchDirect(req);
    EXPECT_TRUE(op) << op.error().Message();
    // Keeps the request alive for the whole test. Results are looked up by request address, so a
    // freed and reused address would mix up two requests; the vector's size also serves as the
    // number of completions to expect.
    keep_.push_back(req);
    return req;
  }

  // A key whose vBucket's active copy is on node (by the simulator's map).
  std::string KeyOn(int node, int skip = 0) {
    // The map comes from the simulator, while the key's vBucket comes from the multiplexer, so a
    // configuration must be applied first. The search has no upper bound and ends only if the node
    // owns enough matching keys. skip drops only if a key matches: with skip 1 the first match
    // lowers it to 0 and the second is returned.
    const json vbmap = sim_->Control("GET", "/_sim/kv/map")["vbmaps"][kBucket];
    for (int i = 0;; ++i) {
      const std::string key = "key-" + std::to_string(i);
      auto vb = mux_->KeyToVbucket(key);
      if (vb && vbmap[*vb][0] == node && skip-- == 0) return key;
    }
  }

  static json Post(const std::string& path, const json& body) {
    ClusterSim::Reply r = sim_->Send("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << ": " << r.body.dump();
    return r.body;
  }
  // The multiplexer's connections (the test's own left out): id -> {node, open}.
  std::map<int, std::pair<int, bool>> Connections() const {
    // Closed connections stay in the simulator's record with open set to false. A changed flag
    // therefore means a close, and an additional id means a new dial.
    std::map<int, std::pair<int, bool>> out;
    const std::string own = probe_ ? probe_->LocalAddress() : "";
    for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
      if (c["peer"] != own) out[c["id"].get<int>()] = {c["node"].get<int>(), c["open"].get<bool>()};
    return out;
  }
  // The requests of one opcode each node read, in arrival order.
  static std::vector<std::vector<json>> Requests(int opcode) {
    std::vector<std::vector<json>> out;
    for (const json& node : sim_->Control("GET", "/_sim/kv/requests")) {
      // Added before filtering, so the index equals the node number even for a node that read no
      // such request.
      out.emplace_back();
      for (const json& r : node)
        if (r["opcode"] == opcode) out.back().push_back(r);
    }
    return out;
  }
  // One GET completed on every node, so that each pipeline has its connection.
  void TouchEveryNode() {
    // Waits for completion, not success, so a GET for a key that was never stored is enough to
    // prove that the pipeline is connected.
    std::vector<std::shared_ptr<memdQRequest>> reqs;
    for (int n = 0; n < kNodes; ++n) reqs.push_back(Dispatch(memd::CmdGet, KeyOn(n)));
    ASSERT_TRUE(calls_.WaitFor(keep_.size()));
  }

  static inline ClusterSim* sim_ = nullptr;
  static inline int kvPorts_[kNodes] = {};

  std::shared_ptr<AuthProvider> auth_ = std::make_shared<noAuth>();
  errMapComponent errMap_{kBucket};
  applyingManager mgr_;
  std::unique_ptr<memdClientDialerComponent> dialer_;
  std::unique_ptr<kvMux> mux_;
  std::shared_ptr<memdClient> probe_;
  completions calls_;
  std::vector<std::shared_ptr<memdQRequest>> keep_;
};

// Used to filter the simulator's records, so they must equal the opcodes that CmdGet and CmdSet
// put on the wire.
constexpr int kGet = 0x00, kSet = 0x01;

TEST_F(KvMuxSimTest, SameEndpointsKeepEveryConnectionAndDialNothing) {
  Start();
  Bootstrap();
  TouchEveryNode();
  const auto before = Connections();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kNodes));
  const int64_t rev = mux_->ConfigRev().value();

  Post("/_sim/kv/map", json::object());  // a new revision, the same members
  Refresh();
  // Proves that the new revision was applied; otherwise unchanged connections would prove nothing.
  ASSERT_EQ(mux_->ConfigRev().value(), rev + 1);
  TouchEveryNode();
  EXPECT_EQ(Connections(), before);
}

TEST_F(KvMuxSimTest, DroppedNodeClosesOnlyItsConnections) {
  Start();
  Bootstrap();
  TouchEveryNode();
  const auto before = Connections();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kNodes));

  Post("/_sim/kv/map", {{"remove", 2}});
  Refresh();
  // The multiplexer may close the connection after Refresh has returned, so the test waits for the
  // simulator to see it before reading the record.
  Post("/_sim/kv/await", {{"closed", 1}, {"timeout", 10}});
  EXPECT_EQ(mux_->NumPipelines(), kNodes - 1);
  const auto after = Connections();
  EXPECT_EQ(after.size(), before.size());  // nothing dialled
  for (const auto& [id, c] : before) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(after.contains(id));
    EXPECT_EQ(after.at(id).second, c.first != 2);
  }
}

TEST_F(KvMuxSimTest, NotMyVbucketReroutesToANewOwnerAtOnceAndRetriesTheSameOnTheLadder) {
  Start();
  Bootstrap();
  TouchEveryNode();

  // vBucket moved from node 0 to node 1, unknown to the multiplexer: node 0's answer carries
  // the new map and the request goes to node 1 without a wait.
  const std::string moved = KeyOn(0, 1);
  const uint16_t vb = mux_->KeyToVbucket(moved).value();
  // The first entry of "to" becomes the active copy, the position KeyOn reads in the map.
  Post("/_sim/kv/map", {{"move", {{{"vbuckets", {vb}}, {"to", {1, 2}}}}}, {"notify", false}});
  auto req = Dispatch(memd::CmdSet, moved);
  ASSERT_TRUE(calls_.WaitFor(keep_.size()));
  // Zero attempts shows that the request was sent on to the new owner without passing through the
  // retry delays.
  EXPECT_EQ(req->RetryAttempts(), 0u);
  auto sets = Requests(kSet);
  // Captures sets by reference, so assigning a fresh snapshot further down also changes what this
  // reads.
  auto statuses = [&](int node, const std::string& key) {
    std::vector<int> out;
    for (const json& r : sets[static_cast<std::size_t>(node)])
      if (r["key"] == key) out.push_back(r["status"].get<int>());
    return out;
  };
  EXPECT_EQ(statuses(0, moved), std::vector<int>{7});
  EXPECT_EQ(statuses(1, moved), std::vector<int>{0});

  // Node 0 still owns this one but says otherwise three times, with the same map: the retries
  // wait 1, 10 and 50 ms.
  const std::string stays = KeyOn(0, 2);
  Post("/_sim/kv/fault", {{"opcode", kSet}, {"node", 0}, {"key", stays}, {"status", 7}, {"config", true}, {"count", 3}});
  auto retried = Dispatch(memd::CmdSet, stays);
  ASSERT_TRUE(calls_.WaitFor(keep_.size()));
  EXPECT_FALSE(calls_.Of(*retried).at(0));
  EXPECT_EQ(retried->RetryAttempts(), 3u);
  sets = Requests(kSet);
  EXPECT_EQ(statuses(0, stays), (std::vector<int>{7, 7, 7, 0}));
  std::vector<double> times;
  for (const json& r : sets[0])
    if (r["key"] == stays) times.push_back(r["time"].get<double>());
  ASSERT_EQ(times.size(), 4u);
  const double least[] = {0.001, 0.010, 0.050};
  // Only lower bounds are checked, with a tenth of slack: 0.9, 9 and 45 ms. A slow machine
  // lengthens the gaps and cannot fail this.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(times[i + 1] - times[i], least[i] * 0.9) << i;
}

TEST_F(KvMuxSimTest, CollectionsChangeReconnectsEveryPipeline) {
  Post("/_sim/kv/set", {{"bucket_capabilities", {"durableWrite"}}});
  Start(/*collections=*/true);
  Bootstrap();
  // The client asks for collections, but the bucket does not offer them yet, so the multiplexer
  // must start without them.
  ASSERT_FALSE(mux_->SupportsCollections());
  TouchEveryNode();
  const auto before = Connections();
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kNodes));

  Post("/_sim/kv/set", {{"bucket_capabilities", {"durableWrite", "collections"}}});
  // Publishes a new revision, without which the manager would discard the refreshed configuration
  // as no newer.
  Post("/_sim/kv/map", json::object());
  Refresh();
  EXPECT_TRUE(mux_->SupportsCollections());
  Post("/_sim/kv/await", {{"closed", kNodes}, {"timeout", 10}});
  TouchEveryNode();
  const auto after = Connections();
  std::set<int> openNodes;
  // Every old connection must be closed. New ones count only while open, and a set is used because
  // what matters is that each node is covered.
  for (const auto& [id, c] : after) {
    if (before.contains(id)) {
      EXPECT_FALSE(c.second) << id;
    } else if (c.second) {
      openNodes.insert(c.first);
    }
  }
  EXPECT_EQ(openNodes, (std::set<int>{0, 1, 2}));
}

TEST_F(KvMuxSimTest, RequestsQueuedBeforeTheFirstConfigurationGoOutInDispatchOrder) {
  Start();
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) {
    keys.push_back("early-" + std::to_string(i));
    Dispatch(memd::CmdGet, keys.back());
  }
  Bootstrap();
  ASSERT_TRUE(calls_.WaitFor(keys.size()));
  std::size_t seen = 0;
  for (const auto& node : Requests(kGet)) {
    std::vector<std::string> got, want;
    for (const json& r : node) got.push_back(r["key"]);
    // Builds the expected order from the keys this node received, in dispatch order; order across
    // nodes is not compared. If a node read early-2 before early-0, want is early-0, early-2 and
    // the comparison fails. A key read twice also fails, since want lists it once.
    for (const std::string& k : keys)
      if (std::find(got.begin(), got.end(), k) != got.end()) want.push_back(k);
    EXPECT_EQ(got, want);
    seen += got.size();
  }
  // Together with the check for each node, this shows that none of the 30 requests was lost or
  // sent twice.
  EXPECT_EQ(seen, keys.size());
}

TEST_F(KvMuxSimTest, EndOfStreamOnAWrittenSetIsRetriedOnlyWhenTheStrategyAllowsIt) {
  Start();
  Bootstrap();
  const struct {
    const char* name;
    std::shared_ptr<const RetryStrategy> strategy;
    bool retried;
  } cases[] = {
      {"no strategy", nullptr, false},
      {"allows closed in flight", std::make_shared<closedInFlightStrategy>(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes its own key on node 1, so neither the fault nor the recorded requests of the
    // first case can affect the second.
    const std::string key = KeyOn(1, c.retried ? 1 : 0);
    // The node reads the SET and then drops the connection without answering, so the client cannot
    // tell whether the write took effect. That is why a retry needs the strategy's consent.
    Post("/_sim/kv/fault", {{"opcode", kSet}, {"key", key}, {"drop", "after_read"}});
    auto req = Dispatch(memd::CmdSet, key, c.strategy);
    ASSERT_TRUE(calls_.WaitFor(keep_.size()));
    const base::Error err = calls_.Of(*req).at(0);
    EXPECT_EQ(!err, c.retried) << (err ? err.Message() : "");
    if (!c.retried) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
    }
    const auto onNode1 = Requests(kSet)[1];
    std::size_t sets = 0;
    for (const json& r : onNode1) sets += r["key"] == key;
    // Counts what actually reached the node: the original alone without a strategy, the original
    // and one retry with it.
    EXPECT_EQ(sets, c.retried ? 2u : 1u);
  }
}

}  // namespace
}  // namespace quillon
