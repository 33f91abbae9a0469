// The key-value multiplexer over the real dialer against a three-node simulated cluster: which
// connections a new configuration keeps, closes or remakes, and how not-my-vBucket answers, end of
// stream and requests queued before the first configuration are routed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/retry.h"
#include "quillon/core/retry_reason.h"
#include "quillon/kv/kvmux_sim_fixture.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Allows the retry of a request closed in flight, after 1 ms.
class closedInFlightStrategy final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason& reason) const override {
    // A retry can still meet the dropped connection's client while it closes ("memdclient
    // closed"): that is a socket that is not available, which any retrying strategy allows.
    if (&reason != &SocketCloseInFlightRetryReason && &reason != &SocketNotAvailableRetryReason) return nullptr;
    return std::make_shared<WithDurationRetryAction>(1ms);
  }
};

class KvMuxSimTest : public testutil::kvMuxSimFixture {};

constexpr int kGet = 0x00, kSet = 0x01;

TEST_F(KvMuxSimTest, SameEndpointsKeepEveryConnectionAndDialNothing) {
  Start();
  Bootstrap();
  TouchEveryNode();
  const auto before = Connections();
  ASSERT_EQ(OpenOnes(before).size(), static_cast<std::size_t>(kNodes));
  const int64_t rev = mux_->ConfigRev().value();

  Post("/_sim/kv/map", json::object());  // a new revision, the same members
  Refresh();
  ASSERT_EQ(mux_->ConfigRev().value(), rev + 1);
  TouchEveryNode();
  EXPECT_EQ(Connections(), before);
}

TEST_F(KvMuxSimTest, DroppedNodeClosesOnlyItsConnections) {
  Start();
  Bootstrap();
  TouchEveryNode();
  const auto all = Connections();
  const auto before = OpenOnes(all);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kNodes));

  Post("/_sim/kv/map", {{"remove", 2}});
  Refresh();
  Post("/_sim/kv/await", {{"closed", static_cast<int>(all.size() - before.size()) + 1}, {"timeout", 10}});
  EXPECT_EQ(mux_->NumPipelines(), kNodes - 1);
  const auto after = Connections();
  EXPECT_EQ(after.size(), all.size());  // nothing dialled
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
  Post("/_sim/kv/map", {{"move", {{{"vbuckets", {vb}}, {"to", {1, 2}}}}}, {"notify", false}});
  auto req = Dispatch(memd::CmdSet, moved);
  ASSERT_TRUE(calls_.WaitFor(keep_.size()));
  EXPECT_EQ(req->RetryAttempts(), 0u);
  auto sets = Requests(kSet);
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
  for (std::size_t i = 0; i < 3; ++i) EXPECT_GE(times[i + 1] - times[i], least[i] * 0.9) << i;
}

TEST_F(KvMuxSimTest, CollectionsChangeReconnectsEveryPipeline) {
  Post("/_sim/kv/set", {{"bucket_capabilities", {"durableWrite"}}});
  Start(/*collections=*/true);
  Bootstrap();
  ASSERT_FALSE(mux_->SupportsCollections());
  TouchEveryNode();
  const auto all = Connections();
  const auto before = OpenOnes(all);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kNodes));

  Post("/_sim/kv/set", {{"bucket_capabilities", {"durableWrite", "collections"}}});
  Post("/_sim/kv/map", json::object());
  Refresh();
  EXPECT_TRUE(mux_->SupportsCollections());
  Post("/_sim/kv/await", {{"closed", static_cast<int>(all.size() - before.size()) + kNodes}, {"timeout", 10}});
  TouchEveryNode();
  const auto after = Connections();
  std::set<int> openNodes;
  for (const auto& [id, c] : after) {
    if (all.contains(id)) {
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
    for (const std::string& k : keys)
      if (std::find(got.begin(), got.end(), k) != got.end()) want.push_back(k);
    EXPECT_EQ(got, want);
    seen += got.size();
  }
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
    const std::string key = KeyOn(1, c.retried ? 1 : 0);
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
    EXPECT_EQ(sets, c.retried ? 2u : 1u);
  }
}

}  // namespace
}  // namespace quillon
