// The query component against the simulated cluster's query service, through the real HTTP
// component and mux.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillon/core/errors.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/httpmux.h"
#include "quillon/http/query.h"
#include "quillon/kv/circuitbreaker.h"
#include "quillon/kv/kvmux_sim_fixture.h"
#include "quillon/topology/route_config.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/threads.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolshed::testutil::ClusterSim;

// Ignores its watchers: the fixture's apply hands each configuration straight to routing and
// query, so none depends on a registration to arrive.
class watcherList final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher*) override {}
  void RemoveConfigWatcher(routeConfigWatcher*) override {}
};

class retryAfter5ms final : public RetryStrategy {
 public:
  // Grants a retry whatever the request or reason, so the strategy itself does not limit the
  // sends. What ends a query that keeps failing is the deadline that run sets.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    return std::make_shared<WithDurationRetryAction>(base::Duration(5ms));
  }
};

// err is the callback's error, or that of a query refused before it started. late can be set only
// when a reader was handed over, so an answer that fails midway leaves err empty, rows partly
// filled and late set.
struct result {
  base::Error err;
  std::vector<std::string> rows;
  base::Error late;  // the reader's Err after the rows
};

class QERVAQuerySimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new ClusterSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which is why that one checks http
    // for null.
    ASSERT_TRUE(sim_->ok()) << "the cluster simulator did not start";
    // One simulator serves the whole suite, and the tests count its requests from zero, so each
    // has to begin with a reset.
    sim_->Reset();
    routing = std::make_shared<httpMux>(httpMux::InitialState(nullptr, std::make_shared<testutil::noAuth>()),
                                        CircuitBreakerConfig{}, nullptr, false);
    http = newHTTPComponent({.UserAgent = "tester"}, httpClientProps{}, routing, nullptr, nullptr);
    query = newQERVAQueryComponent(*http, manager, nullptr);
    apply({});
  }
  void TearDown() override {
    if (http) {
      EXPECT_FALSE(http->Close());
    }
  }

  // A configuration whose query endpoint is the simulator's (its management port serves the query
  // service), with these "qerva" capabilities.
  void apply(std::vector<std::string> caps) {
    auto cfg = std::make_shared<routeConfig>();
    // Counts up over the life of a test, so a second apply, as in the enhanced preparation test,
    // carries revID 2 after SetUp's 1.
    cfg->revID = ++rev;
    cfg->mgmtEpList.NonSSLEndpoints = {{.Address = sim_->Base(0)}};
    cfg->qervaEpList.NonSSLEndpoints = {{.Address = sim_->Base(0)}};
    cfg->clusterCapabilitiesVer = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{1});
    cfg->clusterCapabilities = std::make_shared<const std::map<std::string, std::vector<std::string>>>(
        std::map<std::string, std::vector<std::string>>{{"qerva", std::move(caps)}});
    routing->OnNewRouteConfig(cfg);
    query->OnNewRouteConfig(cfg);
  }

  // A component over a client that keeps up to `idle` connections per host.
  void keepIdle(int idle) {
    // query was built over *http, and the assignment below destroys the component it refers to, so
    // query has to go first. Its successor has seen no configuration, hence the apply at the end.
    query.reset();
    http = newHTTPComponent({.UserAgent = "tester"}, httpClientProps{.maxIdleConnsPerHost = idle}, routing, nullptr,
                            nullptr);
    query = newQERVAQueryComponent(*http, manager, nullptr);
    apply({});
  }

  result run(const std::string& payload, bool prepared = false) {
    QERVAQueryOptions opts{.Payload = payload, .RetryStrategy = std::make_shared<retryAfter5ms>(),
                           .Deadline = std::chrono::steady_clock::now() + 20s};
    // Owned by the callback as well, because the waiting thread can wake and leave run while the
    // callback is still inside set_value.
    auto done = std::make_shared<std::promise<result>>();
    auto cb = [done](std::unique_ptr<QERVARowReader> reader, const base::Error& err) {
      result r{err, {}, {}};
      if (reader) {
        while (auto row = reader->NextRow()) r.rows.push_back(*row);
        // Asked only after NextRow has returned nothing: until the rows are through, Err cannot
        // tell how the answer ended.
        r.late = reader->Err();
      }
      done->set_value(std::move(r));
    };
    auto op = prepared ? query->PreparedQERVAQuery(opts, cb) : query->QERVAQuery(opts, cb);
    // A query refused at once gets no callback, so waiting on the future would block. Its error is
    // returned in the same place as a callback's.
    if (!op) return result{op.error(), {}, {}};
    auto f = done->get_future();
    // Longer than the 20 s deadline above, so a query that runs out of time can report its own
    // timeout before this check gives up.
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  static json post(const std::string& path, const json& body) {
    ClusterSim::Reply r = sim_->Send("POST", path, body);
    // Reports a script the simulator refused at the point where it was sent, instead of later as
    // unexpected rows.
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << ": " << r.body.dump();
    return r.body;
  }
  static json requests() { return sim_->Control("GET", "/_sim/query/requests"); }

  static inline ClusterSim* sim_ = nullptr;
  int64_t rev = 0;
  watcherList manager;
  std::shared_ptr<httpMux> routing;
  std::unique_ptr<httpComponent> http;
  // Declared last and so destroyed first, while http and manager, which it was built with, still
  // exist.
  std::unique_ptr<qervaQueryComponent> query;
};

TEST_F(QERVAQuerySimTest, StreamedRowsAndTheCallersNumbersAsWritten) {
  post("/_sim/query/script",
       {{"statement", "SELECT $1"}, {"replies", {{{"results", {{{"a", 1}}, 2, "x"}}, {"chunked", true}}}}});
  // The first argument is the largest int64, which a double cannot hold exactly, and 1.10 read as
  // a number would be written back as 1.1. Finding both unchanged in the body shows that they
  // travelled as text.
  result r = run(R"({"statement": "SELECT $1", "args": [9223372036854775807, 1.10], "client_context_id": "c1"})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.late) << r.late.Message();
  EXPECT_EQ(r.rows, (std::vector<std::string>{R"({"a":1})", "2", R"("x")"}));
  json reqs = requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  const std::string body = reqs[0]["body"];
  EXPECT_NE(body.find(R"("args":[9223372036854775807,1.10])"), std::string::npos) << body;
  // The deadline is 20 s ahead when run starts, so the time left at the send is slightly less,
  // such as 19.99 s.
  EXPECT_TRUE(reqs[0]["timeout"].get<std::string>().starts_with("19.")) << reqs[0].dump();
}

TEST_F(QERVAQuerySimTest, ServiceErrorsAreClassifiedBeforeAndAfterTheRows) {
  post("/_sim/query/script",
       {{"statement", "UPSERT 1"},
        {"replies",
         {{{"status", 500}, {"errors", {{{"code", 12009}, {"msg", "DML Error"}, {"reason", {{"code", 17012}}}}}}},
          {{"results", {1}}, {"errors", {{{"code", 5000}, {"msg", "GSI index ix not found"}}}}}}}});
  // The replies are used in order. A retry here would have consumed the second one and returned
  // its row, so getting the error also shows that this failure was not sent again.
  result r = run(R"({"statement": "UPSERT 1"})");
  EXPECT_TRUE(base::Is(r.err, ErrDocumentExists)) << r.err.Message();
  ASSERT_NE(base::As<QERVAError>(r.err), nullptr);
  EXPECT_EQ(base::As<QERVAError>(r.err)->HTTPResponseCode, 500);

  r = run(R"({"statement": "UPSERT 1"})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.rows, std::vector<std::string>{"1"});
  // The answer was already accepted with its row when the error list arrived, so the error can
  // only surface through the reader.
  EXPECT_TRUE(base::Is(r.late, ErrIndexNotFound)) << r.late.Message();
}

TEST_F(QERVAQuerySimTest, PreparedTheOldWayThenAgainWhenTheNameGoesBad) {
  const std::string payload = R"({"statement": "SELECT 1", "query_context": "default:b.s"})";
  result r = run(payload, true);
  ASSERT_FALSE(r.err) << r.err.Message();
  r = run(payload, true);
  ASSERT_FALSE(r.err) << r.err.Message();
  post("/_sim/query/stale", {{"statement", "SELECT 1"}});
  r = run(payload, true);
  ASSERT_FALSE(r.err) << r.err.Message();

  std::vector<std::string> kinds;
  for (const json& q : requests()) kinds.push_back(q["kind"].get<std::string>() + ":" + q["status"].dump());
  // The first run prepares and executes, the second executes under the cached name. Once the name
  // is stale, the third run's execution fails with 500, and the same call prepares again and
  // executes, so its caller sees no error.
  EXPECT_EQ(kinds, (std::vector<std::string>{"prepare:200", "execute_prepared:200", "execute_prepared:200",
                                             "execute_prepared:500", "prepare:200", "execute_prepared:200"}));
  json prepared = sim_->Control("GET", "/_sim/query/prepared");
  ASSERT_FALSE(prepared.empty());
  EXPECT_EQ(prepared.back()["query_context"], "default:b.s");
}

TEST_F(QERVAQuerySimTest, EnhancedPreparationPreparesAndExecutesAtOnce) {
  apply({"enhancedPreparedStatements"});
  result r = run(R"({"statement": "SELECT 2"})", true);
  ASSERT_FALSE(r.err) << r.err.Message();
  r = run(R"({"statement": "SELECT 2"})", true);
  ASSERT_FALSE(r.err) << r.err.Message();
  std::vector<std::string> kinds;
  for (const json& q : requests()) kinds.push_back(q["kind"]);
  // With the capability the first run takes one request where the old way takes two, and the
  // second run needs only the name learned from it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"prepare_execute", "execute_prepared"}));
}

TEST_F(QERVAQuerySimTest, AnAnswerCutInsideTheRowsIsAnError) {
  post("/_sim/query/script", {{"statement", "SELECT 3"}, {"replies", {{{"results", {1, 2, 3}}, {"cut_row", 1}}}}});
  result r = run(R"({"statement": "SELECT 3"})");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The row received whole is still delivered. By the time of the cut the callback had its reader
  // and no error, so the loss shows in late.
  EXPECT_EQ(r.rows, std::vector<std::string>{"1"});
  EXPECT_TRUE(r.late) << "a cut answer read as a complete one";
}

// An answer read to its end hands its connection back: sequential queries, answered with a
// length or chunked, with rows or an error list, all arrive on one TCP connection. The chunked
// answer ends a while after its closing brace, as a service's may.
TEST_F(QERVAQuerySimTest, SequentialQueriesShareOneConnection) {
  post("/_sim/query/script",
       {{"statement", "SELECT 5"},
        {"keep", true},
        {"replies", {{{"results", {1, 2}}, {"chunked", true}, {"chunk_delay", 0.05}}}}});
  post("/_sim/query/script",
       {{"statement", "SELECT 6"}, {"keep", true},
        {"replies", {{{"status", 500}, {"errors", {{{"code", 5000}, {"msg", "boom"}}}}}}}});
  // Each kind of answer is followed by another query, so a connection not handed back would show
  // as a second peer.
  for (const char* statement : {"SELECT 4", "SELECT 5", "SELECT 6", "SELECT 5", "SELECT 4"}) {
    result r = run(fmt::format(R"({{"statement": "{}"}})", statement));
    // The string_view makes this a comparison of text, where two plain pointers would compare
    // addresses.
    EXPECT_EQ(!r.err, std::string_view(statement) != "SELECT 6") << statement << ": " << r.err.Message();
  }
  std::vector<std::string> peers;
  for (const json& req : sim_->Requests("/query/service")) peers.push_back(req["peer"]);
  // Must hold before peers.front() is used. Five requests for five queries also means that the
  // failing SELECT 6 was not repeated.
  ASSERT_EQ(peers.size(), 5u);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), peers.front()), 5) << json(peers).dump();
}

// Queries beyond the component's workers wait for one instead of costing a thread each: while a
// thousand are in flight the process holds no more threads than the workers and a few of its own.
TEST_F(QERVAQuerySimTest, AThousandConcurrentQueriesCostABoundedNumberOfThreads) {
  keepIdle(kHTTPRequestWorkers);
  constexpr int kQueries = 1000;
  const int before = toolshed::testutil::ThreadCount();
  // Shared with the callbacks: the last one may still be leaving its lock when the wait below
  // returns and the test's frame goes.
  struct tally {
    std::mutex mu;
    int most = 0;
    int answered = 0;
    std::vector<std::string> failures;
    std::promise<void> all;
  };
  auto t = std::make_shared<tally>();
  std::future<void> allAnswered = t->all.get_future();
  for (int i = 0; i < kQueries; ++i) {
    // No deadline: a query that waits its turn long on a loaded machine still runs.
    QERVAQueryOptions opts{.Payload = fmt::format(R"({{"statement": "SELECT {}"}})", i)};
    auto op = query->QERVAQuery(opts, [t](std::unique_ptr<QERVARowReader> reader, const base::Error& err) {
      // Sampled in every callback, while other queries are still under way, so the highest figure
      // comes from the busy part of the run.
      const int now = toolshed::testutil::ThreadCount();
      base::Error failed = err;
      if (reader) {
        while (reader->NextRow()) {
        }
        failed = reader->Err();
      }
      std::lock_guard lock(t->mu);
      t->most = std::max(t->most, now);
      if (failed) t->failures.push_back(failed.Message());
      // Counting under the lock lets exactly one callback see 1000, so the promise is set once; a
      // second set_value would throw.
      if (++t->answered == kQueries) t->all.set_value();
    });
    ASSERT_TRUE(op) << op.error().Message();
  }
  allAnswered.wait();
  std::lock_guard lock(t->mu);
  const int most = t->most;
  const std::vector<std::string>& failures = t->failures;
  // The message is built only when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  // The timer thread and the like may start during the run; the figure does not grow with kQueries.
  EXPECT_LE(most, before + kHTTPRequestWorkers + 8) << "threads before: " << before;
  EXPECT_EQ(sim_->Requests("/query/service").size(), static_cast<std::size_t>(kQueries));
}

}  // namespace
}  // namespace quillon
