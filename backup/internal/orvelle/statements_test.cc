// The restore's statements against the simulated cluster's query and analytics services: the
// retry and tolerance rules on scripted error bodies, the pauses and warning lines, the timeout
// settings, a failing connect and readiness wait, and nothing left open afterwards.
#include "backup/internal/orvelle/statements.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "toolshed/testutil/log_capture.h"
#include "toolshed/utils/retry/retry.h"

namespace backup::orvelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Holds an environment variable for the lifetime of the object. The destructor removes the
// variable rather than putting back an earlier value. name_ keeps only the pointer, so the name
// must outlive the object; the test here passes constants.
struct statementsEnv {
  statementsEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~statementsEnv() { unsetenv(name_); }
  // A copy would unset the variable when it died, while the first object still counts on it.
  statementsEnv(const statementsEnv&) = delete;
  statementsEnv& operator=(const statementsEnv&) = delete;
  const char* name_;
};

// The second field of each query gets a fixed filler text; the expectations in these tests look
// only at the statement text that reaches the service.
std::vector<value::QERVAQuery> Statements(std::initializer_list<const char*> texts) {
  std::vector<value::QERVAQuery> out;
  for (const char* t : texts) out.push_back({t, "ignored"});
  return out;
}

// Builds one scripted reply. Failure(500, {{12003, "x"}}) gives {"status": 500, "errors":
// [{"code": 12003, "msg": "x"}]}. Starting from json::array() keeps "errors" a list even when
// there are no entries.
json Failure(int status, std::vector<std::pair<int, std::string>> entries) {
  json errors = json::array();
  for (auto& [code, msg] : entries) errors.push_back({{"code", code}, {"msg", msg}});
  return {{"status", status}, {"errors", errors}};
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test a prepared cluster, a provider for the user alice, and settings whose sleep hook
// records a pause instead of waiting. Run passes those settings on, so the retry tests finish
// without the real backoff and can still check its durations.
class StatementsTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before the simulator is used.
    if (HasFatalFailure()) return;
    Prepare();
    auto provider = auth::NewBaseProvider("alice", "pw", "127.0.0.1", nullptr);
    ASSERT_TRUE(provider) << provider.error().Message();
    provider_ = *provider;
    // The hook returns at once, and after its false the run carries on: the retry test sees the
    // statement sent again. The lock is needed because a test may call Run from another thread.
    settings_.sleep = [this](const base::Context&, base::Duration d) {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
      return false;
    };
  }

  // The cluster of every test, again after a reset: the query service on a listener of its own,
  // one user.
  void Prepare() {
    Post("/_sim/cluster", {{"auth", nullptr}});  // the listeners are asked for without credentials
    // With a port of its own, the query service's connections can be counted apart from the
    // others.
    Post("/_sim/nodes/set", {{"own_query_port", true}});
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
    // Read after the listener change above, so that ports_ holds the ports now in use. A service
    // missing from the answer gets port 0.
    const json node = sim_->Send("GET", "/pools/default/nodeServices").body["nodesExt"][0]["services"];
    ports_ = {{"query", node.value("qerva", 0)}, {"analytics", node.value("wrenq", 0)}};
    // Credentials are switched on last, once the port lookup that goes without them is done.
    Post("/_sim/cluster", {{"auth", {"alice", "pw"}}});
  }
  // Gives a table-driven test a fresh simulator for each case, without scripts or recorded
  // requests from the one before. Prepare has to follow, since users, listeners and ports_ must be
  // set up again. log_ and sleeps_ are not touched, so they carry over between cases.
  void Reset() {
    sim_->Reset();
    Prepare();
  }

  std::string Host() const { return "orvelle://127.0.0.1:" + std::to_string(KvPort()); }

  // Every service name other than "query" goes to analytics.
  base::Error Run(const std::string& service, const std::vector<value::QERVAQuery>& statements) {
    return service == "query" ? queryWith(settings_, Host(), provider_, nullptr, statements)
                              : analyticsWith(settings_, Host(), provider_, nullptr, statements);
  }

  // The replies answer successive sendings of the same statement text in order: a failure followed
  // by an empty object means that the first attempt fails and the second succeeds. A statement
  // without a script succeeds.
  static void Script(const std::string& service, const std::string& statement, const json& replies) {
    Post("/_sim/query/script", {{"service", service}, {"statement", statement}, {"replies", replies}});
  }

  // The statements the service received, in arrival order.
  static std::vector<std::string> Received(const std::string& service) {
    std::vector<std::string> out;
    for (const json& r : sim_->Send("GET", "/_sim/query/requests").body)
      if (r["service"] == service) out.push_back(r["statement"].get<std::string>());
    return out;
  }
  // Selects like Received but keeps the whole record, whose "body" is the request's JSON held as a
  // string and has to be parsed again.
  static std::vector<json> Requests(const std::string& service) {
    std::vector<json> out;
    for (const json& r : sim_->Send("GET", "/_sim/query/requests").body)
      if (r["service"] == service) out.push_back(r);
    return out;
  }

  // Until the listener has exactly `open` connections; false after the timeout.
  static bool OpenConnections(int port, int open, double timeout = 10) {
    return sim_->Send("POST", "/_sim/connections", {{"port", port}, {"open", open}, {"timeout", timeout}}).status == 200;
  }
  // The call's connection is gone: no key-value connection, nothing open on the service listeners.
  void ExpectNothingOpen() const {
    // Both checks wait for the count to reach zero instead of reading it once, because a close may
    // reach the simulator only after the call has returned.
    EXPECT_EQ(sim_->Send("POST", "/_sim/kv/connections", {{"open", 0}, {"timeout", 10}}).status, 200);
    for (const auto& [name, port] : ports_) EXPECT_TRUE(OpenConnections(port, 0)) << name;
  }

  std::vector<base::Duration> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

  // Text() leaves the captured output in place, while Take() also empties it, so a loop that
  // compares whole logs per case must use Take().
  toolshed::testutil::ConsoleLogCapture log_;
  std::shared_ptr<auth::BaseProvider> provider_;
  statementRunSettings settings_;
  std::map<std::string, int> ports_;
  std::mutex mu_;  // guards sleeps_
  std::vector<base::Duration> sleeps_;
};

// The next test shows that this address makes a connect fail. Success here therefore proves that
// an empty list returns before connecting, and the empty log that not even the connection line is
// written.
TEST_F(StatementsTest, NothingToRunConnectsToNothing) {
  for (const char* service : {"query", "analytics"}) {
    SCOPED_TRACE(service);
    const base::Error err = service == std::string("query") ? query("http://127.0.0.1:1", provider_, nullptr, {})
                                                            : analytics("http://127.0.0.1:1", provider_, nullptr, {});
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(StatementsTest, AFailingConnectEndsTheCallBeforeAnyStatement) {
  for (const char* service : {"query", "analytics"}) {
    SCOPED_TRACE(service);
    const base::Error err = service == std::string("query")
                                ? query("http://127.0.0.1:1", provider_, nullptr, Statements({"SELECT 1"}))
                                : analytics("http://127.0.0.1:1", provider_, nullptr, Statements({"SELECT 1"}));
    EXPECT_EQ(err.Message(), "failed to create plover connection: http scheme is not supported");
  }
  // One line for two calls: the query call announces its connection before trying it, while the
  // analytics call writes nothing until it has connected.
  EXPECT_EQ(log_.Take(), "(Orvelle) Creating Query connection to cluster 'http://127.0.0.1:1'\n");
}

TEST_F(StatementsTest, AReadinessWaitThatFailsEndsTheCallAndClosesTheConnection) {
  // Keeps the wait short, since in this test it is bound to run into its timeout.
  settings_.readyTimeout = 300ms;
  for (const char* service : {"query", "analytics"}) {
    SCOPED_TRACE(service);
    // Only the service under test reports itself unhealthy; the connection itself can still be
    // made, so the failure comes from the readiness wait.
    Post("/_sim/health/set", {{"service", service}, {"status", 503}});
    const base::Error err = Run(service, Statements({"SELECT 1"}));
    EXPECT_TRUE(err.Message().starts_with("failed to ensure plover is connected to the cluster: ")) << err.Message();
    EXPECT_TRUE(base::Is(err, plover::ErrUnambiguousTimeout)) << err.Message();
    EXPECT_TRUE(Received(service).empty());
    ExpectNothingOpen();
    // A null status takes the override away again, so that the next round fails because of its own
    // service alone.
    Post("/_sim/health/set", {{"service", service}, {"status", nullptr}});
  }
  // The success line belongs after the readiness wait, so neither service may have logged it.
  EXPECT_EQ(log_.Text().find("Successfully created"), std::string::npos) << log_.Text();
}

TEST_F(StatementsTest, TimeoutSettingsAndConnectionLines) {
  struct Case {
    std::string service;
    const char* variable;  // null: unset
    std::string wantLog;
    std::string wantTimeoutPrefix;  // of the remaining time the request carries
  };
  // Computed once, before the first Reset, so the cases rely on the key-value port staying the
  // same across resets.
  const std::string host = Host();
  // The log gives the changed timeout in nanoseconds, so 90s reads as 90000000000. Without the
  // variable no timeout line appears, and analytics has no "Creating" line.
  const std::vector<Case> cases = {
      {"query", nullptr,
       "(Orvelle) Creating Query connection to cluster '" + host +
           "'\n(Orvelle) Successfully created Query connection to cluster '" + host + "'\n",
       "59."},
      {"query", "90s",
       "(Orvelle) Query timeout changed to: 90000000000\n(Orvelle) Creating Query connection to cluster '" +
           host + "'\n(Orvelle) Successfully created Query connection to cluster '" + host + "'\n",
       "1m29."},
      {"analytics", "90s",
       "(Orvelle) Analytics query timeout changed to: 90000000000\n(Orvelle) Successfully created "
       "Analytics connection to cluster '" +
           host + "'\n",
       "1m29."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + (c.variable ? c.variable : "unset"));
    Reset();
    // The optional lets a case go without the variable. When there is one, it is set before Run
    // and stays set until the end of the iteration, so it cannot leak into the next case.
    std::optional<statementsEnv> env;
    if (c.variable) env.emplace(c.service == "query" ? kEnvQueryTimeout : kEnvAnalyticsTimeout, c.variable);
    ASSERT_FALSE(Run(c.service, Statements({"CREATE INDEX i ON b(n)"})));
    EXPECT_EQ(log_.Take(), c.wantLog);
    std::vector<json> reqs = Requests(c.service);
    // Exactly one request, because Reset dropped those of the earlier cases.
    ASSERT_EQ(reqs.size(), 1u);
    const json body = json::parse(reqs[0]["body"].get<std::string>());
    EXPECT_EQ(body["statement"], "CREATE INDEX i ON b(n)");
    EXPECT_FALSE(body.contains("prepared"));  // ad hoc
    // The request carries the time left, not the full setting: slightly less than 60s prints as
    // "59." and slightly less than 90s as "1m29.". The check therefore also needs the request to
    // go out within a second of the timeout's start.
    EXPECT_TRUE(body["timeout"].get<std::string>().starts_with(c.wantTimeoutPrefix)) << body["timeout"];
    ExpectNothingOpen();
  }
}

// The retry loop: a statement failing once with a keyspace that does not exist yet is sent again
// after the jitter and the first backoff, with one warning; the next statement then runs.
TEST_F(StatementsTest, ARetryableFailureIsTriedAgain) {
  // The text contains "does not exist", one of the phrases that StatementRulesTest shows to be
  // retryable.
  const std::string missing = "Keyspace not found in datastore: default:b.s.c - cause: b.s.c does not exist";
  Script("query", "CREATE INDEX a ON b.s.c(n)", json::array({Failure(500, {{12003, missing}}), json::object()}));
  ASSERT_FALSE(Run("query", Statements({"CREATE INDEX a ON b.s.c(n)", "CREATE INDEX z ON b(n)"})));
  EXPECT_EQ(Received("query"),
            (std::vector<std::string>{"CREATE INDEX a ON b.s.c(n)", "CREATE INDEX a ON b.s.c(n)", "CREATE INDEX z ON b(n)"}));
  const std::vector<base::Duration> sleeps = Sleeps();
  // One failed attempt makes two pauses, first a jitter between 50ms and 250ms, then the backoff
  // of 500ms. The successful second attempt and the next statement add none.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0], 50ms);
  EXPECT_LE(sleeps[0], 250ms);
  EXPECT_EQ(sleeps[1], 500ms);
  const std::string log = log_.Text();
  EXPECT_EQ(Count(log, "WARN: (Orvelle) (Attempt 1) Failed to execute query due to error '"), 1u) << log;
  EXPECT_NE(log.find(missing), std::string::npos) << log;
  EXPECT_EQ(Count(log, "will retry"), 1u) << log;
}

// Three failures that read as transient: the pauses of every attempt, warnings before the second and third
// only, the exhaustion error around the last one, and the statements after it never sent.
TEST_F(StatementsTest, AStatementFailingThreeTimesEndsTheList) {
  // With "keep" the single reply answers every attempt, so it need not be listed three times.
  // "Scope Not Found" is retryable in spite of its capitals.
  Post("/_sim/query/script", {{"service", "analytics"}, {"statement", "CREATE DATASET d ON b"}, {"keep", true},
                              {"replies", json::array({Failure(400, {{24045, "Cannot find dataset d: Scope Not Found"}})})}});
  const base::Error err = Run("analytics", Statements({"CREATE DATASET d ON b", "CREATE DATASET e ON b"}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to execute query: exhausted retry count after 3 attempts: "))
      << err.Message();
  EXPECT_TRUE(toolshed::utils::retry::IsRetriesExhausted(err));
  // The service's error must stay reachable through both wrappers, the "failed to execute query"
  // text and the exhaustion error, so that callers can still test for it.
  EXPECT_TRUE(base::Is(err, plover::ErrDatasetNotFound)) << err.Message();
  EXPECT_EQ(Received("analytics"), std::vector<std::string>(3, "CREATE DATASET d ON b"));
  const std::vector<base::Duration> sleeps = Sleeps();
  // Three failures with two pauses each: the even indexes are jitters, the odd ones backoffs that
  // double from 500ms to 1s to 2s. The third failure pauses as well, although no attempt follows
  // it.
  ASSERT_EQ(sleeps.size(), 6u);
  EXPECT_EQ(sleeps[1], 500ms);
  EXPECT_EQ(sleeps[3], 1s);
  EXPECT_EQ(sleeps[5], 2s);
  const std::string log = log_.Text();
  EXPECT_EQ(Count(log, "(Attempt 1) Failed to execute query"), 1u) << log;
  EXPECT_EQ(Count(log, "(Attempt 2) Failed to execute query"), 1u) << log;
  EXPECT_EQ(Count(log, "(Attempt 3)"), 0u) << log;
  ExpectNothingOpen();
}

// The tolerance rules on the service's error bodies: what is tolerated goes on to the next
// statement with its warnings; anything else ends the list with the error.
TEST_F(StatementsTest, ErrorsToleratedAndNot) {
  // These are whole log lines with their newline, because the warnings of a case are joined and
  // compared exactly. Where both apply, the "already exists" line comes first.
  const std::string exists = "WARN: (Orvelle) (Sink) (Query) Failed to create GSI index, an index with the same "
                             "name already exists\n";
  const std::string transient = "WARN: (Orvelle) (Sink) (Query) Failed to create GSI index, encountered a transient "
                                "error which will be retried\n";
  const std::string analyticsExists = "WARN: (Orvelle) (Sink) (Analytics) Failed to execute Analytics query, a "
                                      "scope/collection with the same name already exists\n";
  struct Case {
    std::string name;
    std::string service;
    json failure;
    bool tolerated;
    std::string wantWarnings;
  };
  // Codes count only for their own service: 4300 and 5000 for query, 24039 and 24040 for
  // analytics, and the last two cases swap them. Code 5000 also needs one of its texts, matched
  // with letter case, unlike the retry rules. An error with two entries is not tolerated even when
  // one of them would be on its own.
  const std::vector<Case> cases = {
      {"4300, no retry text", "query", Failure(500, {{4300, "The index i already exists."}}), true, exists},
      {"5000 already exists", "query", Failure(500, {{5000, "GSI CreateIndex() - cause: Index i already exists."}}),
       true, exists},
      {"5000 transient", "query",
       Failure(500, {{5000, "Encountered transient error.  Index creation will be retried in background."}}), true,
       transient},
      {"5000 with both texts: both warnings", "query",
       Failure(500, {{5000, "Encountered transient error: index i already exists"}}), true, exists + transient},
      {"5000 matched case-sensitively", "query", Failure(500, {{5000, "Index i Already Exists"}}), false, ""},
      {"two entries: neither retried nor tolerated", "query",
       Failure(500, {{4300, "The index i already exists."}, {5000, "no such keyspace: it does not exist"}}), false, ""},
      {"analytics 24040", "analytics", Failure(400, {{24040, "A dataset with name d already exists"}}), true,
       analyticsExists},
      {"analytics 24039", "analytics", Failure(400, {{24039, "A scope with name s already exists"}}), true,
       analyticsExists},
      {"24040 from the query service", "query", Failure(500, {{24040, "A dataset with name d already exists"}}), false,
       ""},
      {"analytics 4300", "analytics", Failure(400, {{4300, "it already exists"}}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Reset leaves the captured log alone, so the previous case's lines are dropped here.
    log_.Take();
    Script(c.service, "CREATE X", json::array({c.failure}));
    const base::Error err = Run(c.service, Statements({"CREATE X", "CREATE Y"}));
    EXPECT_EQ(!err, c.tolerated) << err.Message();
    const std::vector<std::string> want =
        c.tolerated ? std::vector<std::string>{"CREATE X", "CREATE Y"} : std::vector<std::string>{"CREATE X"};
    EXPECT_EQ(Received(c.service), want);  // and no retry of "CREATE X"
    if (err) {
      EXPECT_TRUE(err.Message().starts_with("failed to execute query: ")) << err.Message();
    }
    // Walks the log line by line and keeps those that start with "WARN:", newline included, so the
    // connection lines do not disturb the comparison.
    std::string warnings;
    for (std::size_t at = 0, end; (end = log_.Text().find('\n', at)) != std::string::npos; at = end + 1)
      if (log_.Text().compare(at, 5, "WARN:") == 0) warnings += log_.Text().substr(at, end + 1 - at);
    EXPECT_EQ(warnings, c.wantWarnings);
    // sleeps_ is never cleared between cases, so this holds for every case run so far: a tolerated
    // error moves on without a pause.
    EXPECT_TRUE(Sleeps().empty());
  }
}

// Each statement's result is released before the next statement is sent: while the second is
// waiting for its answer, the first one's unread stream is no longer open.
TEST_F(StatementsTest, EachResultIsReleasedBeforeTheNextStatement) {
  // Many rows sent in slow chunks keep the first answer streaming, so that a result left
  // unreleased would still hold its connection when the second statement arrives.
  json rows = json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"n", i}});
  Script("query", "CREATE INDEX a ON b(n)", json::array({{{"results", rows}, {"chunked", true}, {"chunk_delay", 0.05}}}));
  Script("query", "CREATE INDEX z ON b(n)", json::array({{{"delay", 3}}}));
  // Run blocks until the list is done, so it gets a thread of its own while the test looks at the
  // connections halfway through.
  std::future<base::Error> run =
      std::async(std::launch::async, [&] { return Run("query", Statements({"CREATE INDEX a ON b(n)", "CREATE INDEX z ON b(n)"})); });
  EXPECT_EQ(Post("/_sim/query/await", {{"service", "query"}, {"requests", 2}, {"timeout", 20}})["requests"], 2);
  // The wait of 2.5 seconds ends before the second answer's delay of 3, so the one connection
  // counted is that of the statement still waiting. A second one would be the first statement's
  // stream.
  EXPECT_TRUE(OpenConnections(ports_["query"], 1, 2.5));
  const base::Error err = run.get();
  EXPECT_FALSE(err) << err.Message();
  ExpectNothingOpen();
}

TEST(StatementRulesTest, RetryRulesReadTheOneEntryInAnyLetterCase) {
  struct Case {
    std::vector<std::pair<uint32_t, std::string>> entries;
    bool want;
  };
  // The rules want exactly one entry: two entries that would each be retried alone give false, and
  // so does an empty list. The code plays no part in these cases; the text decides.
  const std::vector<Case> cases = {
      {{{12003, "Keyspace DOES NOT EXIST"}}, true},
      {{{5000, "Temporarily Unavailable"}}, true},
      {{{5000, "Please retry the operation at a later time"}}, true},
      {{{12003, "scope NOT found"}}, true},
      {{{12003, "Collection not found"}}, true},
      {{{5000, "index exists"}}, false},
      {{{12003, "does not exist"}, {12003, "does not exist"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    plover::QueryError q;
    q.InnerError = plover::ErrIndexFailure;
    plover::AnalyticsError a;
    a.InnerError = plover::ErrCompilationFailure;
    for (const auto& [code, msg] : c.entries) {
      // Retry stays false, so a positive answer can only come from the message text.
      q.Errors.push_back({.Code = code, .Message = msg, .Retry = false, .Reason = {}});
      a.Errors.push_back({.Code = code, .Message = msg});
    }
    // The extra wrapper checks that the rules look through wrapped errors for the service's
    // record.
    const base::Error qe = base::Wrap("wrapped", plover::MakeError(q));
    const base::Error ae = base::Wrap("wrapped", plover::MakeError(a));
    EXPECT_EQ(retryQueryError(qe), c.want) << qe.Message();
    EXPECT_EQ(retryAnalyticsError(ae), c.want) << ae.Message();
    // Both records hold the same messages, so only the type of the record can make these two calls
    // answer false.
    EXPECT_FALSE(retryQueryError(ae)) << "the other service's record";
    EXPECT_FALSE(retryAnalyticsError(qe)) << "the other service's record";
  }
  // The right words in a plain error are not enough; without a service record nothing is retried.
  EXPECT_FALSE(retryQueryError(base::Error::New("does not exist")));
}

}  // namespace
}  // namespace backup::orvelle
