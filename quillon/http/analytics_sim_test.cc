// Analytics requests through the real HTTP component against the simulated cluster manager's
// analytics listener: streamed rows and metadata, what the service received (priority, timeout,
// numbers byte for byte), a temporary failure retried and a service error classified.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/http/analytics.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "quillon/topology/config.h"
#include "quillon/topology/route_config.h"
#include "toolshed/testutil/cluster_sim.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Grants each retry after one millisecond, whatever the request or reason, so a test with a
// retried failure does not wait long. It keeps no state.
class retryAfterMs final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(base::kMillisecond);
  }
};

// Gives each test its own one-node simulator, mux, HTTP component and analytics component. The
// analytics component is built on a reference to the HTTP component, so it must go first.
class AnalyticsSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok());
    auto services = sim.Send("GET", "/pools/default/nodeServices");
    ASSERT_EQ(services.status, 200);
    // The same user name and password go into FixedAuth below; change the two together.
    sim.Cluster({{"auth", {"Administrator", "password"}}});
    auto cfg = parseConfig(services.body.dump(), "127.0.0.1");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto auth = std::make_shared<testutil::FixedAuth>(std::vector<UserPassPair>{{"Administrator", "password"}});
    mux = std::make_shared<httpMux>(httpMux::InitialState(nullptr, auth), CircuitBreakerConfig{}, nullptr, false);
    // The mux starts without a route configuration, so its endpoints come from this one. The
    // assertion after it stops the set-up when the analytics listener is not among them.
    mux->OnNewRouteConfig(BuildRouteConfig(*cfg, false, "default", true, std::nullopt));
    ASSERT_EQ(mux->WrenqEps().size(), 1u);
    http = newHTTPComponent({.UserAgent = "sim"}, httpClientProps{}, mux, nullptr, nullptr);
    analytics = newAnalyticsQueryComponent(*http, nullptr);
  }
  // Also runs when an assertion in SetUp failed, in which case http may still be null. The
  // analytics component is dropped before the HTTP component it refers to is closed.
  void TearDown() override {
    analytics.reset();
    if (http) {
      EXPECT_FALSE(http->Close());
    }
  }

  void Script(const json& script) { EXPECT_EQ(sim.Send("POST", "/_sim/query/script", script).status, 200); }

  // Turns the callback interface into a blocking call. The callback captures the local promise by
  // reference, so this function must wait for it before returning; a refused query returns its
  // error without waiting.
  std::pair<std::unique_ptr<AnalyticsRowReader>, base::Error> Run(AnalyticsQueryOptions opts) {
    std::promise<std::pair<std::unique_ptr<AnalyticsRowReader>, base::Error>> p;
    auto op = analytics->AnalyticsQuery(std::move(opts), [&](std::unique_ptr<AnalyticsRowReader> r,
                                                             const base::Error& e) { p.set_value({std::move(r), e}); });
    if (!op) return {nullptr, op.error()};
    return p.get_future().get();
  }

  toolshed::testutil::ClusterSim sim{1};
  std::shared_ptr<httpMux> mux;
  std::unique_ptr<httpComponent> http;
  std::unique_ptr<analyticsQueryComponent> analytics;
};

TEST_F(AnalyticsSimTest, RowsStreamAndTheServiceSeesTheBodyAsWritten) {
  Script({{"service", "analytics"},
          {"statement", "SELECT VALUE d FROM ds d"},
          {"replies", {{{"results", {{{"a", 1}}, 2}}, {"chunked", true}}}}});
  // 9223372036854775807 is the largest signed 64-bit integer, which a double cannot hold, and 1.10
  // would lose its zero if printed again. Parsing and rewriting the numbers would therefore show
  // up in the body check below.
  auto [reader, err] = Run({.Payload = R"({"statement":"SELECT VALUE d FROM ds d","args":[9223372036854775807,1.10],)"
                                       R"("client_context_id":"ctx-1"})",
                            .Priority = 0,
                            .Deadline = Clock::now() + 20s});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reader->NextRow(), R"({"a":1})");
  EXPECT_EQ(reader->NextRow(), "2");
  // The empty result marks the end of the rows. Err and MetaData are asked after it because the
  // metadata is refused while rows are outstanding.
  EXPECT_EQ(reader->NextRow(), std::nullopt);
  EXPECT_FALSE(reader->Err());
  base::Result<std::string> meta = reader->MetaData();
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(json::parse(*meta).value("clientContextID", ""), "ctx-1");

  json requests = sim.Control("GET", "/_sim/query/requests");
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  const json& got = requests[0];
  EXPECT_EQ(got["service"], "analytics");
  // Priority 0 is sent as a value of its own and not treated as unset.
  EXPECT_EQ(got["priority"], "0");
  // The payload has no timeout member; the component adds it because a deadline was given.
  ASSERT_TRUE(got["timeout"].is_string()) << got.dump();
  const std::string body = got["body"].get<std::string>();
  // Searches the recorded text and not parsed JSON, since a parser would treat 1.10 and 1.1 as
  // equal.
  EXPECT_NE(body.find(R"("args":[9223372036854775807,1.10])"), std::string::npos) << body;
}

TEST_F(AnalyticsSimTest, TemporaryFailureIsRetriedAndServiceErrorsAreClassified) {
  // The replies are used in order: the 503 answers the first send and the row answers the retry.
  Script({{"service", "analytics"},
          {"statement", "SELECT 1"},
          {"replies",
           {{{"status", 503}, {"errors", {{{"code", 23000}, {"msg", "busy"}}}}}, {{"results", {{{"x", 1}}}}}}}});
  auto [reader, err] =
      Run({.Payload = R"({"statement":"SELECT 1"})", .RetryStrategy = std::make_shared<retryAfterMs>(),
           .Deadline = Clock::now() + 20s});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reader->NextRow(), R"({"x":1})");
  EXPECT_FALSE(reader->Close());
  // Two requests for one query: the failed send and its retry. The caller saw no trace of the
  // first.
  EXPECT_EQ(sim.Control("GET", "/_sim/query/requests").size(), 2u);

  Script({{"service", "analytics"},
          {"statement", "SELEC"},
          {"replies", {{{"status", 400}, {"errors", {{{"code", 24000}, {"msg", "syntax error"}}}}}}}});
  // No deadline and no retry strategy here, unlike the query above.
  auto [none, perr] = Run({.Payload = R"({"statement":"SELEC"})", .Priority = -1});
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(base::Is(perr, ErrParsingFailure)) << perr.Message();
  const AnalyticsError* rec = base::As<AnalyticsError>(perr);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->HTTPResponseCode, 400);
  EXPECT_EQ(rec->Statement, "SELEC");
  json requests = sim.Control("GET", "/_sim/query/requests");
  // A negative priority goes out unchanged as well.
  EXPECT_EQ(requests.back()["priority"], "-1");
  // Without a deadline the body gets no timeout, which the simulator reports as null.
  EXPECT_TRUE(requests.back()["timeout"].is_null());
}

}  // namespace
}  // namespace quillon
