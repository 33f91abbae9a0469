// The sink's statement operations end to end: the REST client's service checks, then the
// statements through the client SDK against the simulated cluster's query and analytics services,
// and what the sink makes of their failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/orvelle/sink.h"
#include "plover/error_records.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::orvelle {
namespace {

using nlohmann::json;

// Builds a scripted reply: status 500 with the entry {5000, "x"} becomes
// {"status":500,"errors":[{"code":5000,"msg":"x"}]}. The order of the entries is kept.
json SinkFailure(int status, std::vector<std::pair<int, std::string>> entries) {
  json errors = json::array();
  for (auto& [code, msg] : entries) errors.push_back({{"code", code}, {"msg", msg}});
  return {{"status", status}, {"errors", errors}};
}

std::vector<value::QERVAQuery> SinkStatements(std::initializer_list<const char*> texts) {
  std::vector<value::QERVAQuery> out;
  for (const char* t : texts) out.push_back({t, ""});
  return out;
}

// A test scripts replies for particular statements, runs a list of statements through the sink,
// and then asks the simulator which ones arrived. Warnings are read from the captured log.
class SinkStatementsTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  // A cluster without the services listed (nodeServices members), and a sink over a REST client
  // connected to it.
  std::unique_ptr<Sink> SinkWithout(const json& without = json::array()) {
    sim_->Reset();
    // Authentication is turned off while the cluster is being set up and turned on last. The pair
    // alice/pw has to be the same in the key-value users, the cluster's auth setting and the
    // provider below.
    Post("/_sim/cluster", {{"auth", nullptr}});
    Post("/_sim/nodes/set", {{"own_query_port", true}, {"without", without}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
    auto provider = auth::NewBaseProvider("alice", "pw", "127.0.0.1", nullptr);
    // The ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded here and the null result makes the caller's ASSERT_TRUE(sink) stop the test.
    EXPECT_TRUE(provider) << provider.error().Message();
    if (!provider) return nullptr;
    auto client = rest::NewClient(sim_->ConnStr(), *provider, std::nullopt);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return nullptr;
    SinkOptions options;
    options.Rest = std::move(*client);
    options.BaseProvider = *provider;
    // Empties the capture, so lines logged while connecting do not count as the sink's own.
    log_.Take();
    return NewSink(std::move(options));
  }

  static void Script(const std::string& service, const std::string& statement, const json& reply) {
    Post("/_sim/query/script", {{"service", service}, {"statement", statement}, {"replies", json::array({reply})}});
  }
  // Covers everything the simulator recorded, so a test that wants only its own statements depends
  // on the reset in SinkWithout. The order is the order of arrival.
  static std::vector<std::string> Received(const std::string& service) {
    std::vector<std::string> out;
    for (const json& r : sim_->Send("GET", "/_sim/query/requests").body)
      if (r["service"] == service) out.push_back(r["statement"].get<std::string>());
    return out;
  }
  // The WARN lines logged so far.
  std::string Warnings() const {
    std::string out;
    const std::string log = log_.Text();
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
      if (log.compare(at, 5, "WARN:") == 0) out += log.substr(at, end + 1 - at);
    return out;
  }

  toolshed::testutil::ConsoleLogCapture log_;
};

TEST_F(SinkStatementsTest, NothingToRunSendsNothing) {
  std::unique_ptr<Sink> sink = SinkWithout();
  ASSERT_TRUE(sink);
  // Counts requests of every kind, so an empty list must also skip the checks for missing services
  // and not just the statements.
  const std::size_t before = sim_->Requests().size();
  EXPECT_FALSE(sink->ExecuteQueries("b", "u", {}));
  EXPECT_FALSE(sink->ExecuteAnalyticsQueries("b", "u", {}));
  EXPECT_EQ(sim_->Requests().size(), before);
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(SinkStatementsTest, AMissingServiceIsAWarningAndSuccess) {
  struct Case {
    std::string without;
    bool analytics;
    std::string warning;
  };
  // The tag in the warning tells where the problem was found: (Rest) is the check made before any
  // statement is sent, while (Query) in the next test comes from a statement's own failure.
  const std::vector<Case> cases = {
      {"qerva", false, "(Orvelle) (Sink) (Rest) Queries could not be executed because the target cluster has no Query Service"},
      {"indexHttp", false,
       "(Orvelle) (Sink) (Rest) Failed to create GSI indexes, there are no nodes running the Index Service"},
      {"wrenq", true,
       "(Orvelle) (Sink) (Rest) Analytics queries could not be executed because the target cluster has no Analytics "
       "Service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.without);
    std::unique_ptr<Sink> sink = SinkWithout({c.without});
    ASSERT_TRUE(sink);
    const std::vector<value::QERVAQuery> statements = SinkStatements({"CREATE X"});
    const base::Error err =
        c.analytics ? sink->ExecuteAnalyticsQueries("b", "u", statements) : sink->ExecuteQueries("b", "u", statements);
    EXPECT_FALSE(err) << err.Message();
    // Equality rather than a search, so a second warning about the same missing service would
    // fail.
    EXPECT_EQ(Warnings(), "WARN: " + c.warning + "\n");
    // Neither service may receive the statement, so the check really does come first.
    EXPECT_TRUE(Received("query").empty());
    EXPECT_TRUE(Received("analytics").empty());
  }
}

TEST_F(SinkStatementsTest, QueryStatementFailures) {
  const std::string noIndex = "GSI CreateIndex() - cause: There is no available index service";
  struct Case {
    std::string name;
    json failure;
    bool tolerated;
    std::string warning;
  };
  // The case with two entries holds a tolerated message next to a syntax error. It must fail,
  // otherwise the missing index service would hide the second problem.
  const std::vector<Case> cases = {
      {"no index service: the list stops, the restore goes on", SinkFailure(500, {{5000, noIndex}}), true,
       "WARN: (Orvelle) (Sink) (Query) Failed to create GSI indexes, there are no nodes running the Index Service\n"},
      {"no storage mode", SinkFailure(500, {{5000, "Please Set Indexer Storage Mode Before Create Index"}}), true,
       "WARN: (Orvelle) (Sink) (Query) Failed to create GSI indexes, an index storage mode hasn't been selected\n"},
      {"two entries, one of them the index message", SinkFailure(500, {{5000, noIndex}, {3000, "syntax error"}}), false,
       ""},
      {"another failure", SinkFailure(400, {{3000, "syntax error - at CREATE"}}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Sink> sink = SinkWithout();
    ASSERT_TRUE(sink);
    // Only the first of the two statements is scripted to fail, so whether the second arrives
    // shows if the list went on.
    Script("query", "CREATE INDEX a ON b(n)", c.failure);
    const base::Error err = sink->ExecuteQueries("b", "u", SinkStatements({"CREATE INDEX a ON b(n)", "CREATE INDEX z ON b(n)"}));
    EXPECT_EQ(!err, c.tolerated) << err.Message();
    if (err) {
      EXPECT_TRUE(err.Message().starts_with("failed to execute query: ")) << err.Message();
      EXPECT_NE(base::As<plover::QueryError>(err), nullptr) << err.Message();
    }
    // Holds for tolerated failures too: the sink reports success, yet the statements after the
    // failing one are not sent.
    EXPECT_EQ(Received("query"), std::vector<std::string>{"CREATE INDEX a ON b(n)"});
    EXPECT_EQ(Warnings(), c.warning);
  }

  // With nothing scripted both statements succeed, which shows that the second one was held back
  // above by the failure and not by the list itself.
  std::unique_ptr<Sink> sink = SinkWithout();
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->ExecuteQueries("b", "u", SinkStatements({"CREATE INDEX a ON b(n)", "CREATE INDEX z ON b(n)"})));
  EXPECT_EQ(Received("query"), (std::vector<std::string>{"CREATE INDEX a ON b(n)", "CREATE INDEX z ON b(n)"}));
}

TEST_F(SinkStatementsTest, AnalyticsStatementsAndAFailure) {
  std::unique_ptr<Sink> sink = SinkWithout();
  ASSERT_TRUE(sink);
  // The first statement fails because the dataset already exists. Unlike a tolerated query failure
  // this does not end the list: the second statement is still sent and the call succeeds.
  Script("analytics", "CREATE DATASET d ON b", SinkFailure(400, {{24040, "A dataset with name d already exists"}}));
  EXPECT_FALSE(sink->ExecuteAnalyticsQueries("b", "u", SinkStatements({"CREATE DATASET d ON b", "CREATE DATASET e ON b"})));
  EXPECT_EQ(Received("analytics"), (std::vector<std::string>{"CREATE DATASET d ON b", "CREATE DATASET e ON b"}));

  // Another code from the same service does fail the call, so analytics errors are not passed over
  // in general.
  Script("analytics", "CREATE DATASET f ON b", SinkFailure(400, {{24000, "Syntax error"}}));
  const base::Error err = sink->ExecuteAnalyticsQueries("b", "u", SinkStatements({"CREATE DATASET f ON b"}));
  EXPECT_TRUE(err.Message().starts_with("failed to execute query: ")) << err.Message();
  // The error keeps its analytics type under the same "failed to execute query" context that
  // queries use, so the type and not the text tells the two apart.
  EXPECT_NE(base::As<plover::AnalyticsError>(err), nullptr) << err.Message();
}

}  // namespace
}  // namespace backup::orvelle
