// Query and AnalyticsQuery of Cluster end to end over the core client, against the simulated cluster
// and its key-value service, with the query and analytics services on the listeners the cluster map
// names: the request bodies, the failures as the SDK's records, analytics' priority, retries and
// code classification, reading a small result, and the restore's use leaving nothing open.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/json.h"
#include "plover/analytics.h"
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

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct numberRow {
  int64_t n = 0;
  static constexpr auto kFields = std::make_tuple(base::F("N", &numberRow::n, "n"));
};

// Lets the core client make one attempt only.
class querySimNoRetry final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return nullptr;
  }
};

class QuerySimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    if (HasFatalFailure()) return;
    Post("/_sim/cluster", {{"auth", nullptr}});  // the listeners are asked for without credentials
    Post("/_sim/nodes/set", {{"own_query_port", true}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    auto services = sim_->Send("GET", "/pools/default/nodeServices").body;
    const json& node = services["nodesExt"][0]["services"];
    queryPort_ = node.value("qerva", 0);
    analyticsPort_ = node.value("wrenq", 0);
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
  }

  // Connects with fixed credentials and waits for the query service, so that the cluster map is
  // known.
  std::unique_ptr<Cluster> connect() {
    std::unique_ptr<Cluster> cluster = testutil::connectWithPassword(KvPort(), "alice", "pw");
    if (!cluster) return nullptr;
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeQuery}};
    base::Error err = cluster->WaitUntilReady(60s, &wait);
    EXPECT_FALSE(err) << err.Message();
    return cluster;
  }

  static QueryOptions adhoc(std::string clientContextID) {
    QueryOptions o;
    o.Adhoc = true;
    o.ClientContextID = std::move(clientContextID);
    return o;
  }

  static void Script(const json& script) { Post("/_sim/query/script", script); }

  // The requests of one service, in arrival order.
  static std::vector<json> Requests(const std::string& service) {
    std::vector<json> out;
    for (const json& r : sim_->Send("GET", "/_sim/query/requests").body)
      if (r["service"] == service) out.push_back(r);
    return out;
  }

  // Until the listener has no connection open; false after 10 s.
  static bool Drained(int port) {
    return sim_->Send("POST", "/_sim/connections", {{"port", port}, {"open", 0}, {"timeout", 10}}).status == 200;
  }

  int queryPort_ = 0;
  int analyticsPort_ = 0;
};

TEST_F(QuerySimTest, AdhocAndPreparedStatementBodies) {
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);

  QueryOptions plain = adhoc("ctx-1");
  plain.NamedParameters = std::map<std::string, AnyValue>{{"x", MakeAnyValue(1)}};
  ASSERT_TRUE(cluster->Query("SELECT $x", &plain));

  QueryOptions prepared;  // Adhoc false: the prepared-statement path
  prepared.PositionalParameters = std::vector<AnyValue>{MakeAnyValue("a")};
  ASSERT_TRUE(cluster->Query("SELECT $1", &prepared));
  ASSERT_TRUE(cluster->Query("SELECT $1", &prepared));  // the name prepared the first time
  QueryOptions scoped = adhoc("ctx-scope");
  ASSERT_TRUE(cluster->Bucket("b")->Scope("s").Query("SELECT 1", &scoped));
  EXPECT_FALSE(cluster->Close());

  std::vector<json> reqs = Requests("query");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(json::parse(reqs[3]["body"].get<std::string>())["query_context"], "default:`b`.`s`");
  json body = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(reqs[0]["kind"], "statement");
  EXPECT_EQ(reqs[0]["port"], queryPort_);
  EXPECT_EQ(body["statement"], "SELECT $x");
  EXPECT_EQ(body["client_context_id"], "ctx-1");
  EXPECT_EQ(body["$x"], 1);
  EXPECT_TRUE(body["timeout"].is_string());
  EXPECT_FALSE(body.contains("prepared"));
  EXPECT_FALSE(body.contains("query_context"));  // a cluster-level statement

  body = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(reqs[1]["kind"], "prepare_execute");
  EXPECT_EQ(body["statement"], "PREPARE SELECT $1");
  EXPECT_EQ(body["auto_execute"], true);
  EXPECT_EQ(body["args"], json::array({"a"}));
  EXPECT_EQ(body["client_context_id"].get<std::string>().size(), 36u);  // a drawn UUID

  body = json::parse(reqs[2]["body"].get<std::string>());
  EXPECT_EQ(reqs[2]["kind"], "execute_prepared");
  EXPECT_EQ(body["prepared"], reqs[1]["prepared"]);
  EXPECT_EQ(body["args"], json::array({"a"}));
}

TEST_F(QuerySimTest, AFailingStatementIsAQueryErrorWithTheServicesEntries) {
  Script({{"statement", "SELEC 1"},
          {"replies",
           {{{"status", 400},
             {"errors",
              {{{"code", 3000}, {"msg", "syntax error - line 1"}}, {{"code", 4100}, {"msg", "second"}}}}}}}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  const QueryOptions opts = adhoc("ctx-e");
  auto r = cluster->Query("SELEC 1", &opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrParsingFailure)) << r.error().Message();
  const QueryError* qe = base::As<QueryError>(r.error());
  ASSERT_NE(qe, nullptr) << r.error().Message();
  EXPECT_EQ(qe->Statement, "SELEC 1");
  EXPECT_EQ(qe->ClientContextID, "ctx-e");
  EXPECT_EQ(qe->HTTPStatusCode, 400);
  ASSERT_EQ(qe->Errors.size(), 2u);
  EXPECT_EQ(qe->Errors[0].Code, 3000u);
  EXPECT_EQ(qe->Errors[0].Message, "syntax error - line 1");
  EXPECT_EQ(qe->Errors[1].Code, 4100u);
  EXPECT_FALSE(cluster->Close());
}

TEST_F(QuerySimTest, AnalyticsPriorityHeaderAndATemporaryFailureRetried) {
  Script({{"service", "analytics"},
          {"statement", "SELECT VALUE 1"},
          {"replies",
           {{{"status", 503}, {"errors", {{{"code", 23000}, {"msg", "busy"}}}}},
            {{"results", {1}}}}}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);

  AnalyticsOptions urgent;
  urgent.Priority = true;
  auto r = cluster->AnalyticsQuery("SELECT VALUE 1", &urgent);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<int64_t> rows;
  for (int64_t v = 0; r->Next();) {
    ASSERT_FALSE(r->Row(v));
    rows.push_back(v);
  }
  EXPECT_EQ(rows, std::vector<int64_t>{1});
  EXPECT_FALSE(r->Err());
  ASSERT_TRUE(cluster->AnalyticsQuery("SELECT VALUE 2"));
  EXPECT_FALSE(cluster->Close());

  std::vector<json> reqs = Requests("analytics");
  ASSERT_EQ(reqs.size(), 3u);  // the 23000 answer, its retry, the plain statement
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(reqs[i]["port"], analyticsPort_);
    EXPECT_EQ(reqs[i]["priority"], "-1");
    EXPECT_EQ(json::parse(reqs[i]["body"].get<std::string>())["statement"], "SELECT VALUE 1");
  }
  EXPECT_EQ(reqs[0]["status"], 503);
  EXPECT_EQ(reqs[1]["status"], 200);
  EXPECT_EQ(reqs[2]["priority"], "0");
  json body = json::parse(reqs[2]["body"].get<std::string>());
  EXPECT_FALSE(body.contains("priority"));  // a header, never the body
  EXPECT_EQ(body["client_context_id"].get<std::string>().size(), 36u);
}

// What the restore's sink decides by: the one entry, and the catalogue value it classifies as.
TEST_F(QuerySimTest, AnalyticsCodesClassifyTheError) {
  struct Case {
    uint32_t code;
    int status;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {24039, 400, &ErrDataverseExists}, {24040, 400, &ErrDatasetExists},   {24045, 400, &ErrDatasetNotFound},
      {24034, 400, &ErrDataverseNotFound}, {24006, 400, &ErrLinkNotFound},  {24000, 400, &ErrParsingFailure},
      {23007, 503, &ErrJobQueueFull},    {20001, 401, &ErrAuthenticationFailure},
      {25000, 500, &ErrInternalServerFailure},
  };
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  AnalyticsOptions opts;
  opts.RetryStrategy = std::make_shared<querySimNoRetry>();  // 23007 would otherwise be retried to the deadline
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string statement = "CREATE DATAVERSE d" + std::to_string(c.code);
    Script({{"service", "analytics"},
            {"statement", statement},
            {"replies", {{{"status", c.status}, {"errors", {{{"code", c.code}, {"msg", "it failed"}}}}}}}});
    auto r = cluster->AnalyticsQuery(statement, &opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().Message();
    const AnalyticsError* ae = base::As<AnalyticsError>(r.error());
    ASSERT_NE(ae, nullptr) << r.error().Message();
    EXPECT_EQ(ae->Statement, statement);
    EXPECT_EQ(ae->HTTPStatusCode, c.status);
    ASSERT_EQ(ae->Errors.size(), 1u);
    EXPECT_EQ(ae->Errors[0].Code, c.code);
    EXPECT_EQ(ae->Errors[0].Message, "it failed");
  }
  EXPECT_FALSE(cluster->Close());
}

// Duration::max() is no limit of the caller's own: the query runs, and the service is told the
// time left, not a deadline wrapped into the past.
TEST_F(QuerySimTest, NoTimeoutOfTheCallersOwn) {
  Script({{"statement", "SELECT 1"}, {"keep", true}, {"replies", {{{"results", {{{"n", 1}}}}}}}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  QueryOptions opts = adhoc("ctx-unlimited");
  opts.Timeout = base::Duration::max();
  auto rows = cluster->Query("SELECT 1", &opts);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::size_t n = 0;
  while (rows->Next()) ++n;
  EXPECT_FALSE(rows->Err()) << rows->Err().Message();
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(cluster->Close());

  std::vector<json> reqs = Requests("query");
  ASSERT_EQ(reqs.size(), 1u);
  base::Result<base::Duration> told =
      base::ParseDuration(json::parse(reqs[0]["body"].get<std::string>())["timeout"].get<std::string>());
  ASSERT_TRUE(told) << told.error().Message();
  EXPECT_GT(*told, 24h * 365 * 100);
}

TEST_F(QuerySimTest, RowsOneRawAndMetadataOfASmallResult) {
  Script({{"statement", "SELECT n FROM t"}, {"keep", true}, {"replies", {{{"results", {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}}}}}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);
  const QueryOptions opts = adhoc("ctx-rows");

  auto all = cluster->Query("SELECT n FROM t", &opts);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> raw;
  std::vector<int64_t> decoded;
  while (all->Next()) {
    base::RawMessage bytes;
    numberRow row;
    ASSERT_FALSE(all->Row(row));
    ASSERT_FALSE(all->Row(bytes));  // takes the row's buffer over
    raw.push_back(bytes.bytes);
    decoded.push_back(row.n);
  }
  EXPECT_EQ(raw, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(decoded, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(all->Err());
  auto md = all->MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_FALSE(md->RequestID.empty());
  EXPECT_EQ(md->ClientContextID, "ctx-rows");
  EXPECT_EQ(md->Status, "success");
  EXPECT_EQ(md->Metrics.ResultCount, 3u);
  EXPECT_EQ(md->Metrics.ElapsedTime, 1500us);
  EXPECT_EQ(md->Metrics.ExecutionTime, 1200us);
  EXPECT_FALSE(all->Close());

  // One decodes the first row that Next has not taken, and reads the rest to the end.
  auto one = cluster->Query("SELECT n FROM t", &opts);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_TRUE(one->Next());
  numberRow second;
  ASSERT_FALSE(one->One(second));
  EXPECT_EQ(second.n, 2);
  EXPECT_FALSE(one->Err());
  EXPECT_TRUE(one->MetaData());

  // Raw takes the reader over, the prefetched first row included.
  auto detached = cluster->Query("SELECT n FROM t", &opts);
  ASSERT_TRUE(detached) << detached.error().Message();
  QueryResultRaw rows = detached->Raw();
  EXPECT_EQ(detached->Err().Message(), "result object is no longer valid");
  EXPECT_FALSE(detached->Next());
  std::vector<std::string> streamed;
  while (std::optional<std::string> b = rows.NextBytes()) streamed.push_back(*b);
  EXPECT_EQ(streamed, raw);
  EXPECT_FALSE(rows.Err());
  auto rawMd = rows.MetaData();
  ASSERT_TRUE(rawMd) << rawMd.error().Message();
  EXPECT_EQ(json::parse(*rawMd)["clientContextID"], "ctx-rows");
  EXPECT_FALSE(rows.Close());
  EXPECT_FALSE(cluster->Close());
}

// The restore's whole use: connect, wait for the query service, one ad-hoc statement and one
// analytics statement with a timeout and the best-effort strategy, whose results it never reads
// (the services still streaming their rows), Close; afterwards nothing is left open.
TEST_F(QuerySimTest, TheRestoresUseLeavesNoConnectionOpen) {
  json rows = json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"n", i}});
  const json slow = {{"results", rows}, {"chunked", true}, {"chunk_delay", 0.05}};
  Script({{"statement", "CREATE INDEX i ON b(n)"}, {"replies", {slow}}});
  Script({{"service", "analytics"}, {"statement", "CREATE DATASET d ON b"}, {"replies", {slow}}});
  auto cluster = connect();
  ASSERT_NE(cluster, nullptr);

  QueryOptions qopts;
  qopts.Adhoc = true;
  qopts.Timeout = 75s;
  qopts.RetryStrategy = NewBestEffortRetryStrategy(quillon::ExponentialBackoff(1ms, 500ms, 2));
  ASSERT_TRUE(cluster->Query("CREATE INDEX i ON b(n)", &qopts));  // dropped unread

  AnalyticsOptions aopts;
  aopts.Timeout = 60s;
  aopts.RetryStrategy = qopts.RetryStrategy;
  ASSERT_TRUE(cluster->AnalyticsQuery("CREATE DATASET d ON b", &aopts));  // dropped unread
  // A dropped result lets its response go at once, not only when the cluster closes.
  EXPECT_TRUE(Drained(queryPort_));
  EXPECT_TRUE(Drained(analyticsPort_));
  EXPECT_FALSE(cluster->Close());

  std::vector<json> queries = Requests("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0]["kind"], "statement");
  EXPECT_TRUE(queries[0]["timeout"].is_string());
  ASSERT_EQ(Requests("analytics").size(), 1u);

  EXPECT_EQ(sim_->Send("POST", "/_sim/kv/connections", {{"open", 0}, {"timeout", 10}}).status, 200);
  EXPECT_TRUE(Drained(queryPort_));
  EXPECT_TRUE(Drained(analyticsPort_));
}

}  // namespace
}  // namespace plover
