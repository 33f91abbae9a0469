// The application-telemetry websocket client against the simulated cluster manager's collector:
// commands and their answers, Basic authentication against the cluster's credentials, a new
// endpoint after a drop, the read deadline when pongs stop, and recording while the collector asks.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "quillon/telemetry/telemetry_metrics.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "quillon/telemetry/telemetry_ws_client.h"
#include "toolshed/testutil/cluster_sim.h"

namespace quillon {
namespace {

using nlohmann::json;
using testutil::Ep;
using testutil::FixedAuth;
using toolshed::testutil::ClusterSim;

class TelemetryCollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new ClusterSim(2); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "the cluster simulator did not start";
    sim_->Reset();
    // The cluster's credentials outlive a reset: every test sets the same.
    sim_->Cluster({{"auth", {"alice", "s3cret"}}});
  }

  static std::string Addr(size_t node) { return fmt::format("ws://127.0.0.1:{}/telemetry/app", sim_->port(node)); }

  // A client of the given nodes' endpoints with these credentials; pings as given.
  static std::unique_ptr<telemetryWebsocketClient> Client(std::vector<size_t> nodes, UserPassPair creds,
                                                          std::function<std::string()> metrics = {},
                                                          base::Duration pingInterval = base::kSecond * 30,
                                                          base::Duration pingTimeout = base::kSecond * 5) {
    auto client = std::make_unique<telemetryWebsocketClient>(telemetryWebsocketClientOptions{
        .pingInterval = pingInterval, .pingTimeout = pingTimeout, .getMetricsFn = std::move(metrics)});
    telemetryEndpoints eps{.auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{std::move(creds)})};
    for (size_t n : nodes) eps.epList.push_back(Ep(Addr(n)));
    client->updateEndpoints(std::move(eps));
    client->connectIfNotStarted();
    return client;
  }

  // Waits for the counts (all nodes without "node"); the reply's counts.
  static json Await(json counts) {
    counts["timeout"] = 5;
    ClusterSim::Reply r = sim_->Send("POST", "/_sim/telemetry/await", counts);
    EXPECT_EQ(r.status, 200) << counts.dump() << " -> " << r.body.dump();
    return r.body;
  }

  static json Send(json msg) {
    msg["wait"] = true;
    ClusterSim::Reply r = sim_->Send("POST", "/_sim/telemetry/send", msg);
    EXPECT_EQ(r.status, 200) << msg.dump() << " -> " << r.body.dump();
    return r.body.value("reply", json());
  }

  static json Connections() { return sim_->Control("GET", "/_sim/telemetry/connections"); }

  static ClusterSim* sim_;
};

ClusterSim* TelemetryCollectorTest::sim_ = nullptr;

TEST_F(TelemetryCollectorTest, AnswersCommandsWithBasicAuthenticationAgainstTheCluster) {
  auto client = Client({0}, {"alice", "s3cret"}, [] { return std::string("sdk_kv_r_total{} 1"); });
  Await({{"node", 0}, {"open", 1}});

  struct Case {
    json msg;
    json status;
    std::string data;
  };
  const Case cases[] = {
      {{{"command", 0}}, 0, "sdk_kv_r_total{} 1"},
      {{{"command", 0}, {"data_hex", "ffff"}}, 0, "sdk_kv_r_total{} 1"},  // further bytes ignored
      {{{"command", 1}}, 1, ""},
      {{{"command", 200}}, 1, ""},
      {{{"hex", ""}}, 1, ""},  // no command at all
  };
  for (const Case& c : cases) {
    const json reply = Send(c.msg);
    EXPECT_EQ(reply.value("kind", ""), "binary") << c.msg.dump();
    EXPECT_EQ(reply.value("status", json()), c.status) << c.msg.dump();
    EXPECT_EQ(reply.value("data", ""), c.data) << c.msg.dump();
  }

  const json conns = Connections();
  ASSERT_EQ(conns["connections"].size(), 1u);
  EXPECT_EQ(conns["connections"][0]["authorization"], "Basic " + base::Base64Encode("alice:s3cret"));
  EXPECT_EQ(conns["nodes"][0]["total"], 1);
  EXPECT_EQ(conns["nodes"][1]["total"], 0);
}

TEST_F(TelemetryCollectorTest, WrongCredentialsAreRefusedAndRetried) {
  auto client = Client({0}, {"alice", "wrong"});
  Await({{"node", 0}, {"upgrades", 2}});  // refused, then tried again after the backoff
  const json conns = Connections();
  EXPECT_TRUE(conns["connections"].empty()) << conns.dump();
  for (const json& u : conns["upgrades"]) EXPECT_EQ(u["status"], 401) << u.dump();
}

TEST_F(TelemetryCollectorTest, EmptyCredentialsSendNoAuthorizationHeader) {
  auto client = Client({0}, {"", ""});
  Await({{"node", 0}, {"upgrades", 1}});
  const json conns = Connections();
  ASSERT_FALSE(conns["upgrades"].empty());
  EXPECT_TRUE(conns["upgrades"][0]["authorization"].is_null()) << conns.dump();
  EXPECT_EQ(conns["upgrades"][0]["status"], 401) << conns.dump();
}

TEST_F(TelemetryCollectorTest, ReconnectsToTheOtherNodeAfterADrop) {
  auto client = Client({0, 1}, {"alice", "s3cret"}, [] { return std::string("m 1"); });
  Await({{"open", 1}});
  const json all = Connections()["connections"];
  ASSERT_EQ(all.size(), 1u);
  const json& first = all[0];
  const size_t firstNode = first["node"];
  const size_t otherNode = 1 - firstNode;

  sim_->Control("POST", "/_sim/telemetry/drop", {{"node", firstNode}});
  Await({{"node", otherNode}, {"open", 1}});
  EXPECT_EQ(Send({{"node", otherNode}}).value("data", ""), "m 1");

  const json conns = Connections();
  EXPECT_EQ(conns["nodes"][firstNode]["total"], 1) << conns.dump();
  EXPECT_EQ(conns["nodes"][otherNode]["total"], 1) << conns.dump();
}

TEST_F(TelemetryCollectorTest, UnansweredPingsEndTheConnectionAtTheReadDeadline) {
  auto client = Client({0}, {"alice", "s3cret"}, {}, base::kMillisecond * 100, base::kMillisecond * 100);
  // Answered pings keep the connection open past several deadlines.
  Await({{"node", 0}, {"open", 1}, {"pongs", 0}, {"pings", 5}});
  EXPECT_EQ(Connections()["nodes"][0]["total"], 1);

  sim_->Control("POST", "/_sim/telemetry/pings", {{"node", 0}, {"answer", false}});
  Await({{"node", 0}, {"closed", 1}, {"connections", 2}});  // ended by the client, then a new one
  const json conns = Connections();
  ASSERT_FALSE(conns["connections"].empty());
  const json& gone = conns["connections"][0];
  EXPECT_FALSE(gone["open"].get<bool>()) << conns.dump();
  EXPECT_TRUE(gone["error"].is_null()) << conns.dump();  // no protocol fault: the deadline ended it
  EXPECT_GE(gone["pings"].get<int>(), 5);
  EXPECT_EQ(gone["ping_bytes"], 0);
}

// The counts of the "sdk_kv_r_total" lines of a report.
int64_t KvTotal(const std::string& report) {
  int64_t sum = 0;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("sdk_kv_r_total{")) continue;
    sum += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

TEST_F(TelemetryCollectorTest, RecordingFromSeveralThreadsWhileTheCollectorAsks) {
  auto metrics = std::make_shared<telemetryMetrics>();
  auto client = Client({0}, {"alice", "s3cret"}, [metrics] { return metrics->serialize(); });
  Await({{"node", 0}, {"open", 1}});

  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&metrics, t] {
      for (int i = 0; i < kPerThread; ++i) {
        metrics->recordOperationCompletion(
            telemetryOutcomeSuccess,
            {.duration = base::kMillisecond * (i % 7), .nodeUUID = "u", .node = fmt::format("n{}", t % 2),
             .agent = "A", .service = MemdService, .bucket = "b"});
      }
    });
  }
  int64_t seen = 0;
  for (int ask = 0; ask < 10; ++ask) seen += KvTotal(Send({{"node", 0}}).value("data", ""));
  for (std::thread& r : recorders) r.join();
  seen += KvTotal(Send({{"node", 0}}).value("data", ""));
  // Every record is reported once, in whichever report covers it.
  EXPECT_EQ(seen, kThreads * kPerThread);
}

}  // namespace
}  // namespace quillon
