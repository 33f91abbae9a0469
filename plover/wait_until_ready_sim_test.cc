// Wait until ready end to end over the core client, against the simulated cluster and its key-value
// service, with the query and analytics services on listeners of their own: Connect with a user
// name and password, wait for the query service, run a statement left unread, Close, and nothing
// left open; a wait that times out and one cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <future>

#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/retry.h"
#include "plover/sim_connect_test_util.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "toolshed/testutil/eventually.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

class WaitUntilReadySimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/cluster", {{"auth", nullptr}});  // a reset keeps the last test's
    Post("/_sim/nodes/set", {{"own_query_port", true}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    ports_ = servicePorts();  // asked before the cluster wants credentials
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
  }

  // Connect with fixed credentials.
  std::unique_ptr<Cluster> connect() { return testutil::connectWithPassword(KvPort(), "alice", "pw"); }

  // The query and analytics listeners, as the cluster map names them.
  static std::vector<int> servicePorts() {
    auto r = sim_->Send("GET", "/pools/default/nodeServices");
    std::vector<int> ports;
    for (const auto& node : r.body.value("nodesExt", nlohmann::json::array()))
      for (const char* service : {"qerva", "wrenq"})
        if (node["services"].contains(service)) ports.push_back(node["services"][service].get<int>());
    return ports;
  }

  static int queryPings() {
    auto hits = sim_->Send("GET", "/_sim/health/hits").body;
    return hits.contains("query") ? hits["query"][0].get<int>() : 0;
  }

  static WaitUntilReadyOptions queryOnly() { return {.ServiceTypes = {ServiceTypeQuery}}; }

  std::vector<int> ports_;
};

TEST_F(WaitUntilReadySimTest, TheRestoresWaitForTheQueryServiceThenCloseLeavesNothingOpen) {
  ASSERT_EQ(ports_.size(), 2u);
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  const WaitUntilReadyOptions opts = queryOnly();
  base::Error err = cluster->WaitUntilReady(60s, &opts);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GE(queryPings(), 1);
  EXPECT_FALSE(cluster->Close());

  EXPECT_EQ(sim_->Send("POST", "/_sim/kv/connections", {{"open", 0}, {"timeout", 10}}).status, 200);
  for (int port : ports_)
    EXPECT_EQ(sim_->Send("POST", "/_sim/connections", {{"port", port}, {"open", 0}, {"timeout", 10}}).status, 200)
        << "listener " << port;
}

// The restore's whole use: wait, one ad-hoc statement with a timeout and the best-effort strategy
// whose result it never reads (the service still streaming its rows), Close.
TEST_F(WaitUntilReadySimTest, TheRestoresStatementLeftUnreadThenCloseLeavesNothingOpen) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"n", i}});
  Post("/_sim/query/script", {{"statement", "CREATE INDEX i ON b(n)"},
                              {"replies", {{{"results", rows}, {"chunked", true}, {"chunk_delay", 0.05}}}}});
  ASSERT_EQ(ports_.size(), 2u);
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  const WaitUntilReadyOptions wopts = queryOnly();
  ASSERT_FALSE(cluster->WaitUntilReady(60s, &wopts));

  QueryOptions qopts;
  qopts.Adhoc = true;
  qopts.Timeout = 30s;
  qopts.RetryStrategy = NewBestEffortRetryStrategy();
  {
    auto provider = cluster->connectionMgr->getQueryProvider();
    ASSERT_TRUE(provider) << provider.error().Message();
    auto result = (*provider)->Query("CREATE INDEX i ON b(n)", nullptr, qopts);
    ASSERT_TRUE(result) << result.error().Message();
  }  // dropped unread, as the restore drops it
  EXPECT_FALSE(cluster->Close());

  auto requests = sim_->Send("GET", "/_sim/query/requests").body;
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(body["statement"], "CREATE INDEX i ON b(n)");
  EXPECT_FALSE(body.contains("prepared"));
  EXPECT_TRUE(requests[0]["timeout"].is_string());

  EXPECT_EQ(sim_->Send("POST", "/_sim/kv/connections", {{"open", 0}, {"timeout", 10}}).status, 200);
  for (int port : ports_)
    EXPECT_EQ(sim_->Send("POST", "/_sim/connections", {{"port", port}, {"open", 0}, {"timeout", 10}}).status, 200)
        << "listener " << port;
}

TEST_F(WaitUntilReadySimTest, BucketLevelWaitsAndTheirRefusals) {
  Post("/_sim/buckets/add", {{"name", "b"}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);

  base::Error err = cluster->Bucket("b")->WaitUntilReady(30s);
  EXPECT_FALSE(err) << err.Message();

  // An empty name fails to open; its wait provider counts as cluster level, so the stored error
  // comes back, as it does from the getters that check it, while the search-index one works.
  auto unnamed = cluster->Bucket("");
  ASSERT_TRUE(unnamed->bootstrapError());
  EXPECT_TRUE(base::Is(unnamed->bootstrapError(), ErrInvalidArgument)) << unnamed->bootstrapError().Message();
  EXPECT_EQ(unnamed->WaitUntilReady(30s).Message(), unnamed->bootstrapError().Message());
  EXPECT_EQ(unnamed->getKvProvider().error().Message(), unnamed->bootstrapError().Message());
  EXPECT_TRUE(unnamed->getSearchIndexProvider().has_value());

  // The key-value service is refused at cluster level before any waiting.
  const WaitUntilReadyOptions kv{.ServiceTypes = {ServiceTypeKeyValue}};
  EXPECT_TRUE(base::Is(cluster->WaitUntilReady(30s, &kv), ErrInvalidArgument));
  EXPECT_FALSE(cluster->Close());
}

TEST_F(WaitUntilReadySimTest, AQueryServiceThatNeverAnswersTimesOut) {
  Post("/_sim/health/set", {{"service", "query"}, {"status", 503}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  const WaitUntilReadyOptions opts = queryOnly();
  base::Error err = cluster->WaitUntilReady(300ms, &opts);
  EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
  const auto* rec = base::As<TimeoutError>(err);  // the SDK's record, not the core client's
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->OperationID, "WaitUntilReady");
  EXPECT_FALSE(cluster->Close());
}

TEST_F(WaitUntilReadySimTest, CancellingTheContextEndsTheWait) {
  Post("/_sim/health/set", {{"service", "query"}, {"status", 503}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WaitUntilReadyOptions opts = queryOnly();
  opts.Context = ctx;
  // The wait runs aside; the test thread, which alone talks to the simulator, cancels once the
  // wait has asked the query service at least once.
  auto waited = std::async(std::launch::async, [&] { return cluster->WaitUntilReady(60s, &opts); });
  EXPECT_TRUE(toolshed::testutil::Eventually([] { return queryPings() >= 1; }, 30 * base::kSecond));
  cancel();
  base::Error err = waited.get();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  EXPECT_FALSE(cluster->Close());
}

}  // namespace
}  // namespace plover
