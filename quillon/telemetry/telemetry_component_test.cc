#include "quillon/telemetry/telemetry_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/telemetry/telemetry_test_util.h"

namespace quillon {
namespace {

using testutil::Ep;

using std::chrono::milliseconds;

// Records what the component asks of the client.
class FakeClient final : public telemetryClient {
 public:
  void Close() override { ++closes; }
  void connectIfNotStarted() override { ++connects; }
  bool connectionInitiated() const override { return initiated; }
  void updateEndpoints(telemetryEndpoints eps) override { handed.push_back(std::move(eps)); }

  int closes = 0;
  int connects = 0;
  bool initiated = false;
  std::vector<telemetryEndpoints> handed;
};

class FakeConfigManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(routeConfigWatcher* w) override {
    if (auto it = std::find(watchers.begin(), watchers.end(), w); it != watchers.end()) watchers.erase(it);
  }
  std::vector<routeConfigWatcher*> watchers;
};

std::shared_ptr<const routeConfig> Map(std::vector<std::string> tls, std::vector<std::string> plain) {
  auto cfg = std::make_shared<routeConfig>();
  for (auto& a : tls) cfg->appTelemetryEpList.SSLEndpoints.push_back(Ep(a));
  for (auto& a : plain) cfg->appTelemetryEpList.NonSSLEndpoints.push_back(Ep(a));
  return cfg;
}

std::vector<std::string> Addresses(const telemetryEndpoints& eps) {
  std::vector<std::string> out;
  for (const auto& ep : eps.epList) out.push_back(ep.Address);
  return out;
}

struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<telemetryMetrics> metrics = std::make_shared<telemetryMetrics>();
  std::shared_ptr<TelemetryReporter> reporter = std::make_shared<TelemetryReporter>(client, metrics);
  FakeConfigManager mgr;
};

TEST(TelemetryComponent, EndpointsFollowTheMapAndTheTLSSetting) {
  Fixture f;
  auto tls = std::make_shared<const dynTLSConfig>();
  {
    auto c = newTelemetryComponent(f.reporter, "agent", "b", &f.mgr, nullptr, nullptr);
    ASSERT_EQ(f.mgr.watchers, std::vector<routeConfigWatcher*>{c.get()});

    // No endpoints: an empty list is handed on and nothing starts.
    c->OnNewRouteConfig(Map({}, {}));
    ASSERT_EQ(f.client->handed.size(), 1u);
    EXPECT_TRUE(f.client->handed[0].epList.empty());
    EXPECT_EQ(f.client->connects, 0);

    c->OnNewRouteConfig(Map({"wss://n1:18091/t"}, {"ws://n1:8091/t"}));
    EXPECT_EQ(Addresses(f.client->handed.back()), std::vector<std::string>{"ws://n1:8091/t"});
    EXPECT_EQ(f.client->connects, 1);

    // Security reconfigured: the same map's TLS list, with the new settings, and no new start.
    c->UpdateTLS(tls, nullptr);
    EXPECT_EQ(Addresses(f.client->handed.back()), std::vector<std::string>{"wss://n1:18091/t"});
    EXPECT_EQ(f.client->handed.back().tlsConfig, tls);
    EXPECT_EQ(f.client->connects, 1);
  }
  EXPECT_TRUE(f.mgr.watchers.empty());

  // TLS before any map: stored only.
  auto c = newTelemetryComponent(f.reporter, "agent", "b", &f.mgr, nullptr, nullptr);
  const size_t before = f.client->handed.size();
  c->UpdateTLS(tls, nullptr);
  EXPECT_EQ(f.client->handed.size(), before);
  c->OnNewRouteConfig(Map({"wss://n2:18091/t"}, {"ws://n2:8091/t"}));
  EXPECT_EQ(Addresses(f.client->handed.back()), std::vector<std::string>{"wss://n2:18091/t"});
}

TEST(TelemetryComponent, WithoutReporterNothingIsWatchedOrRecorded) {
  FakeConfigManager mgr;
  auto c = newTelemetryComponent(nullptr, "agent", "b", &mgr, nullptr, nullptr);
  EXPECT_FALSE(c->TelemetryEnabled());
  EXPECT_TRUE(mgr.watchers.empty());
  c->OnNewRouteConfig(Map({}, {"ws://n1:8091/t"}));
  c->RecordOp(telemetryOutcomeSuccess, {.service = MemdService});
}

TEST(TelemetryComponent, RecordsOnlyOnceConnectingWithItsAgentAndBucket) {
  Fixture f;
  auto c = newTelemetryComponent(f.reporter, "quillon/v10.9.0 app", "travel", &f.mgr, nullptr, nullptr);
  const telemetryOperationAttributes kv{.duration = milliseconds(3), .node = "n1", .agent = "x", .service = MemdService,
                                        .bucket = "other"};
  c->RecordOp(telemetryOutcomeSuccess, kv);
  c->RecordOrphanedResponse(kv);
  EXPECT_EQ(f.metrics->serialize(), "");

  f.client->initiated = true;
  c->RecordOp(telemetryOutcomeTimedout, kv);
  // Other services keep the bucket they were given.
  c->RecordOp(telemetryOutcomeTimedout, {.node = "n1", .service = QervaService, .bucket = "q"});
  EXPECT_EQ(f.metrics->serialize(),
            "sdk_kv_r_total{agent=\"quillon/v10.9.0 app\",node=\"n1\",node_uuid=\"\",bucket=\"travel\"} 1\n"
            "sdk_query_r_total{agent=\"quillon/v10.9.0 app\",node=\"n1\",node_uuid=\"\"} 1\n"
            "sdk_kv_r_timedout{agent=\"quillon/v10.9.0 app\",node=\"n1\",node_uuid=\"\",bucket=\"travel\"} 1\n"
            "sdk_query_r_timedout{agent=\"quillon/v10.9.0 app\",node=\"n1\",node_uuid=\"\"} 1");
}

TEST(TelemetryReporter, ClosesItsClientOnce) {
  Fixture f;
  f.reporter->Close();
  f.reporter->Close();
  EXPECT_EQ(f.client->closes, 1);
  TelemetryReporter{nullptr, f.metrics}.Close();  // no client: nothing to do
}

}  // namespace
}  // namespace quillon
