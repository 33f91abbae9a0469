/*
 * Checks the query component in two parts: parseQERVAError is fed error bodies directly, then
 * whole queries run over scriptedHTTP, which answers from a queue in place of a server. A test
 * queues its answers before it starts a query, since a request that finds the queue empty gets an
 * error. run carries a query through its callback and reads its rows, while start returns the
 * reader unread. Requests are recorded over the life of a test, so later checks index into that
 * list or compare its size with an earlier one.
 */
#include "quillon/http/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "quillon/core/errors.h"
#include "quillon/core/log_test_util.h"
#include "quillon/topology/route_config.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// ---- Classification

TEST(ParseQERVAError, ClassifiesTheFirstEntryByCodeAndMessage) {
  struct row {
    uint32_t code;
    std::string msg;
    // Leaving the member out is not the same case as an empty object, so the table has a row for
    // each.
    std::string reason;  // raw JSON of "reason"; empty: none
    const base::Error* want;  // nullptr: nothing classified
    std::string text;         // the error's text when it must match too
  };
  // Two codes lead to this text: 1065 when the parameter it names is query_context, and 1197
  // whatever its message.
  const std::string ctxNeeded =
      "this server requires that a query context be used for queries: feature is not available";
  // Rows that share a code differ in message or reason. For 12009 a reason with members decides
  // alone: 17012.9 is cut to 17012 and means an existing document, while a code given as the
  // string "12033" counts for nothing, even beside the message "CAS mismatch". With an empty or
  // absent reason the message decides, without regard to letter case. For 5000 the message decides
  // too: "not found" is an index error, but "notfound" falls through to the internal server
  // failure.
  const std::vector<row> rows = {
      {1065, "Unrecognized parameter in request: query_context", "", &ErrFeatureNotAvailable, ctxNeeded},
      {1065, "Unrecognized parameter in request: PRESERVE_EXPIRY", "", &ErrFeatureNotAvailable,
       "this server does not support preserve expiry: feature is not available"},
      {1065, "Unrecognized parameter in request: use_replica", "", &ErrFeatureNotAvailable,
       "this server does not support use replica: feature is not available"},
      {1065, "Unrecognized parameter in request: foo", "", nullptr, ""},
      {1080, "Timeout 1ms exceeded", "", &ErrUnambiguousTimeout, "unambiguous timeout"},
      {1191, "", "", &ErrRateLimitedFailure, ""},
      {1194, "", "", &ErrRateLimitedFailure, ""},
      {1197, "", "", &ErrFeatureNotAvailable, ctxNeeded},
      {1050, "", "", nullptr, ""},
      {3000, "syntax error", "", &ErrParsingFailure, "parsing failure"},
      {3230, "Index Advisor is enterprise only", "", &ErrFeatureNotAvailable,
       "query index advisor is not supported on community edition: feature is not available"},
      {3230, "ADVISE is not allowed", "", &ErrFeatureNotAvailable,
       "query index advisor is not supported on community edition: feature is not available"},
      {3230, "Query Window Functions are enterprise only", "", &ErrFeatureNotAvailable,
       "query window functions are not supported on community edition: feature is not available"},
      {3230, "something else", "", nullptr, ""},
      {3100, "", "", nullptr, ""},
      {4040, "", "", &ErrPreparedStatementFailure, "prepared statement failure"},
      {4090, "", "", &ErrPreparedStatementFailure, ""},
      {4045, "", "", &ErrPlanningFailure, ""},
      {4300, "", "", &ErrIndexExists, ""},
      {4100, "", "", &ErrPlanningFailure, "planning failure"},
      {5000, "GSI Index xyz not found.", "", &ErrIndexNotFound, "index not found"},
      {5000, "GSI CreateIndex() - cause: Index does not exist", "", &ErrIndexNotFound, ""},
      {5000, "Index xyz already exists", "", &ErrIndexExists, "index exists"},
      {5000, "Limit for number of indexes that can be created per scope has been reached. Limit : 1", "",
       &ErrQuotaLimitedFailure, "quota limited failure"},
      {5000, "index xyz notfound", "", &ErrInternalServerFailure, "internal server failure"},
      {5001, "", "", &ErrInternalServerFailure, ""},
      {10000, "", "", &ErrAuthenticationFailure, ""},
      {10999, "", "", &ErrAuthenticationFailure, ""},
      {12004, "", "", &ErrIndexNotFound, ""},
      {12016, "", "", &ErrIndexNotFound, ""},
      {12009, "DML Error", R"({"code": 12033})", &ErrCasMismatch, "cas mismatch"},
      {12009, "DML Error", R"({"code": 17014})", &ErrDocumentNotFound, "document not found"},
      {12009, "DML Error", R"({"code": 17012.9, "caller": "x"})", &ErrDocumentExists, "document exists"},
      {12009, "DML Error", R"({"code": 5})", &ErrDMLFailure, ""},
      {12009, "CAS mismatch", R"({"caller": "x"})", &ErrDMLFailure, ""},
      {12009, "CAS mismatch", R"({"code": "12033"})", &ErrDMLFailure, ""},
      {12009, "DML Error, possible causes include Cas MISMATCH", "{}", &ErrCasMismatch, ""},
      {12009, "DML Error, possible causes include CAS mismatch", "", &ErrCasMismatch, ""},
      {12009, "DML Error", "", &ErrDMLFailure,
       "data service returned an error during execution of DML statement"},
      {12000, "", "", &ErrIndexFailure, "index failure"},
      {13014, "", "", &ErrAuthenticationFailure, ""},
      {13000, "", "", nullptr, ""},
      {14000, "", "", &ErrIndexFailure, ""},
      {999, "", "", nullptr, ""},
      {2000, "", "", nullptr, ""},
      {6000, "", "", nullptr, ""},
      {11000, "", "", nullptr, ""},
      {15000, "", "", nullptr, ""},
  };
  for (const row& r : rows) {
    nlohmann::json entry = {{"code", r.code}, {"msg", r.msg}};
    if (!r.reason.empty()) entry["reason"] = nlohmann::json::parse(r.reason);
    // A second entry never classifies.
    nlohmann::json body = {{"errors", {entry, {{"code", 3000}, {"msg", "second"}}}}};
    parsedQERVAError got = parseQERVAError(body.dump());
    SCOPED_TRACE(body.dump());
    // Both entries are kept even though only the first classifies. The check is fatal because the
    // next lines index into the list.
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[0].Code, r.code);
    EXPECT_EQ(got.entries[0].Message, r.msg);
    // If the second entry counted, its 3000 would turn these rows into parsing failures. With
    // nothing classified, the text of the errors member is kept so that the caller can still see
    // what the service said; a classified error leaves it empty, as checked at the end of the
    // loop.
    if (r.want == nullptr) {
      EXPECT_FALSE(got.classified) << got.classified.Message();
      EXPECT_EQ(got.errorText, body["errors"].dump());
      continue;
    }
    EXPECT_TRUE(base::Is(got.classified, *r.want)) << got.classified.Message();
    EXPECT_NE(got.classified, *r.want);  // the package's twin, never the public value
    if (!r.text.empty()) {
      EXPECT_EQ(got.classified.Message(), r.text);
    }
    EXPECT_EQ(got.errorText, "");
  }
}

TEST(ParseQERVAError, ReadsTheErrorsMemberOfAnObjectOnly) {
  // The member's name is matched without regard to letter case, and the values inside reason stay
  // raw JSON, so code 1 is held as the bytes "1".
  parsedQERVAError got = parseQERVAError(R"({"ERRORS": [{"code": 3000, "msg": "m", "retry": true,
                                             "reason": {"code": 1}}], "status": "fatal"})");
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_TRUE(got.entries[0].Retry);
  EXPECT_EQ(got.entries[0].Reason.at("code").bytes, "1");
  EXPECT_TRUE(base::Is(got.classified, ErrParsingFailure));

  // In turn: JSON that is not an object, text that is not JSON, an errors member that is not a
  // list, and an object without one. None may yield an entry or a classification.
  for (std::string_view body : {"[1]", "not json", R"({"errors": 5})", R"({"status": "ok"})"}) {
    got = parseQERVAError(body);
    EXPECT_TRUE(got.entries.empty()) << body;
    EXPECT_FALSE(got.classified) << body;
  }
  EXPECT_EQ(parseQERVAError("[1]").errorText, "");
  // A member of the wrong type still has its raw text kept, whereas a body that is not an object
  // has no member to take it from.
  EXPECT_EQ(parseQERVAError(R"({"errors": 5})").errorText, "5");
}

// ---- The component over a scripted HTTP component

// A body over fixed text, which records its closing.
class textBody final : public base::ReadCloser {
 public:
  textBody(std::string text, std::shared_ptr<std::atomic<int>> closes) : text_(std::move(text)), closes_(closes) {}
  // Hands out at most buf.size() bytes a call and reports the end by itself, with no bytes, on the
  // call after the last data. Reading after Close is an error and not an end, so a reader that
  // closes too early cannot pass for one that finished.
  base::ReadResult Read(std::span<char> buf) override {
    if (closed_) return {0, base::Error::New("read on closed body")};
    if (pos_ >= text_.size()) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }
  base::Error Close() override {
    // Only the first Close counts, so the counter gives the number of bodies closed, however often
    // each was told to.
    if (!closed_) ++*closes_;
    closed_ = true;
    return {};
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  // Shared with scriptedHTTP and the other bodies, so the count can be read after the body itself
  // is gone.
  std::shared_ptr<std::atomic<int>> closes_;
};

struct answer {
  int status = 200;
  std::string body;
  bool hang = false;  // wait until the request is cancelled
};

struct sentQuery {
  nlohmann::json body;
  // Kept beside the parsed body because parsing loses how a number was written: 1.10 and 1.1
  // become the same value.
  std::string rawBody;
  bool idempotent = false;
  std::string uniqueID;
  std::string endpoint;
  std::string path;
};

// Each request takes the next answer from the front of the queue, whatever it asks for, so a test
// must queue answers in the order in which the component will send. The mutex guards script and
// sent, as requests may come from several threads while the test adds or inspects.
class scriptedHTTP final : public httpComponentInterface {
 public:
  base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<httpRequest>& req,
                                                   bool skipConfigCheck) override {
    EXPECT_FALSE(skipConfigCheck);
    answer a;
    {
      std::lock_guard lock(mu);
      // Recorded before the queue is looked at, so a request nobody scripted still shows in the
      // count of sends.
      sent.push_back(sentQuery{nlohmann::json::parse(req->Body), req->Body, req->IsIdempotent, req->UniqueID,
                                 req->Endpoint, req->Path});
      EXPECT_EQ(req->Service, QervaService);
      EXPECT_EQ(req->Method, "POST");
      // An unexpected extra send ends in an error the test can see, where front() on an empty
      // queue would be undefined.
      if (script.empty()) return std::unexpected(base::Error::New("nothing scripted"));
      a = script.front();
      script.pop_front();
    }
    // The lock has been released by now. Waiting with it held would block the test's own calls to
    // add and requests until the cancellation.
    if (a.hang) {
      req->Context->Wait();
      return std::unexpected(errRequestCanceled);
    }
    return HTTPResponse{.Endpoint = "http://127.0.0.1:1", .StatusCode = a.status,
                        .ContentLength = static_cast<int64_t>(a.body.size()),
                        .Body = std::make_unique<textBody>(a.body, closes)};
  }

  void add(answer a) {
    std::lock_guard lock(mu);
    script.push_back(std::move(a));
  }
  std::vector<sentQuery> requests() {
    std::lock_guard lock(mu);
    // A copy made under the lock, so a test can go on using it while further requests are
    // recorded.
    return sent;
  }
  std::size_t remaining() {
    std::lock_guard lock(mu);
    return script.size();
  }

  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

 private:
  std::mutex mu;
  std::deque<answer> script;
  std::vector<sentQuery> sent;
};

// Keeps the registered watchers but calls none of them; the tests pass configurations to the
// component's OnNewRouteConfig themselves.
class noManager final : public configManager {
 public:
  void AddConfigWatcher(routeConfigWatcher* w) override { watchers.push_back(w); }
  void RemoveConfigWatcher(routeConfigWatcher* w) override { std::erase(watchers, w); }
  std::vector<routeConfigWatcher*> watchers;
};

// Retries every reason after 1 ms.
class retryQuickly final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    // Two tests rely on these 20 ms: one measures them as the least difference between the
    // timeouts of two sends, the other expects them in a log line as Backoff=20ms.
    return std::make_shared<WithDurationRetryAction>(base::Duration(20ms));
  }
};

struct queryOutcome {
  std::unique_ptr<QERVARowReader> reader;
  base::Error err;
  std::vector<std::string> rows;
};

std::shared_ptr<const routeConfig> configWith(std::vector<std::string> qervaCaps) {
  auto cfg = std::make_shared<routeConfig>();
  // The same revision for each configuration. Tests that pass two in a row expect the second to
  // take effect, so the component must not skip one for an unchanged revID.
  cfg->revID = 1;
  cfg->clusterCapabilitiesVer = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{1});
  cfg->clusterCapabilities = std::make_shared<const std::map<std::string, std::vector<std::string>>>(
      std::map<std::string, std::vector<std::string>>{{"qerva", std::move(qervaCaps)}});
  return cfg;
}

// The retry flag is written even when false. It is what makes a code such as 5000 count as
// retryable in the tests below.
std::string errorsBody(uint32_t code, bool retry = false, std::string msg = "failed") {
  return nlohmann::json{{"errors", {{{"code", code}, {"msg", msg}, {"retry", retry}}}}}.dump();
}

class QERVAQueryTest : public ::testing::Test {
 protected:
  // http and manager are declared before component, so they exist when it is built over them and
  // are still there when it is destroyed.
  QERVAQueryTest() : component(newQERVAQueryComponent(http, manager, nullptr)) {}

  // Runs one query to its callback and reads its rows.
  queryOutcome run(QERVAQueryOptions opts, bool prepared = false) {
    std::promise<queryOutcome> done;
    auto cb = [&done](std::unique_ptr<QERVARowReader> reader, const base::Error& err) {
      done.set_value(queryOutcome{std::move(reader), err, {}});
    };
    auto op =
        prepared ? component->PreparedQERVAQuery(std::move(opts), cb) : component->QERVAQuery(std::move(opts), cb);
    // A refused query brings no callback, so its error goes into the outcome here. A test that
    // must tell the two ways apart calls the component directly.
    if (!op) return queryOutcome{nullptr, op.error(), {}};
    std::future<queryOutcome> f = done.get_future();
    // After a minute the test is marked as failed and the query cancelled, so that the callback
    // comes and the get below can return instead of hanging the whole run.
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no callback";
      (*op)->Cancel();
    }
    queryOutcome o = f.get();
    // Read on the test's thread after the callback has returned. The reader stays in the outcome,
    // so that a test can still ask for its Err or Endpoint.
    if (o.reader)
      while (auto row = o.reader->NextRow()) o.rows.push_back(*row);
    return o;
  }

  // Runs one ad hoc query to its callback and hands its reader over unread.
  std::unique_ptr<QERVARowReader> start(QERVAQueryOptions o) {
    std::promise<std::unique_ptr<QERVARowReader>> done;
    auto op = component->QERVAQuery(std::move(o), [&](std::unique_ptr<QERVARowReader> r, const base::Error& err) {
      EXPECT_FALSE(err) << err.Message();
      done.set_value(std::move(r));
    });
    EXPECT_TRUE(op);
    // Without an operation there will be no callback, and waiting for the promise would not end.
    if (!op) return nullptr;
    return done.get_future().get();
  }

  static QERVAQueryOptions opts(std::string payload) {
    // Sets no deadline, which matters for retries: one that is granted then ends as a timeout
    // without a second send. Tests that need a retry to go out set Deadline themselves.
    return QERVAQueryOptions{.Payload = std::move(payload), .RetryStrategy = std::make_shared<retryQuickly>()};
  }

  scriptedHTTP http;
  noManager manager;
  std::unique_ptr<qervaQueryComponent> component;
};

// Null when the error holds no QERVAError, which the cancellation test uses to show that nothing
// was wrapped around it.
const QERVAError* record(const base::Error& err) { return base::As<QERVAError>(err); }

TEST_F(QERVAQueryTest, RowsStreamAndTheBodyCarriesTheCallersNumbersByteForByte) {
  http.add({200, R"({"requestID": "r", "results": [{"a": 1}, 2], "status": "success"})"});
  queryOutcome o = run(opts(R"({"statement": "SELECT $1, $2", "args": [9223372036854775807, 1.10],
                           "client_context_id": "ctx-1", "readonly": true})"));
  ASSERT_FALSE(o.err) << o.err.Message();
  // Rows come back as the service wrote them, here with the space after the colon.
  EXPECT_EQ(o.rows, (std::vector<std::string>{R"({"a": 1})", "2"}));
  EXPECT_FALSE(o.reader->Err());
  EXPECT_EQ(o.reader->Endpoint(), "http://127.0.0.1:1");
  auto sent = http.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The members are sent in sorted order and without the spaces between them, but the numbers
  // inside args keep their digits. No timeout appears because the query has no deadline.
  EXPECT_EQ(sent[0].rawBody, R"({"args":[9223372036854775807,1.10],"client_context_id":"ctx-1",)"
                             R"("readonly":true,"statement":"SELECT $1, $2"})");
  // Follows from "readonly": true in the payload, just as the unique ID is taken from
  // client_context_id.
  EXPECT_TRUE(sent[0].idempotent);
  EXPECT_EQ(sent[0].uniqueID, "ctx-1");
  EXPECT_EQ(sent[0].path, "/query/service");
}

TEST_F(QERVAQueryTest, ABadPayloadFailsAdHocAtOnceAndPreparedThroughTheCallback) {
  // Both are valid JSON but not objects, so it is the kind of value that is refused and not the
  // syntax.
  for (std::string_view payload : {"[1, 2]", "null"}) {
    std::atomic<int> calls{0};
    auto op = component->QERVAQuery(opts(std::string(payload)), [&](auto, const base::Error&) { ++calls; });
    ASSERT_FALSE(op) << payload;
    EXPECT_TRUE(op.error().Message().starts_with("expected a JSON payload: ")) << op.error().Message();
    ASSERT_NE(record(op.error()), nullptr);
    EXPECT_EQ(calls.load(), 0);

    queryOutcome o = run(opts(std::string(payload)), true);
    ASSERT_NE(record(o.err), nullptr) << payload;
    EXPECT_TRUE(o.err.Message().starts_with("expected a JSON payload: ")) << o.err.Message();
  }
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(QERVAQueryTest, UseReplicaFollowsTheClustersSupport) {
  const std::string payload = R"({"statement": "SELECT 1", "use_replica": "on"})";
  http.add({200, R"({"results": []})"});
  EXPECT_FALSE(run(opts(payload)).err);  // no configuration seen yet: sent
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].body["use_replica"], "on");

  // From here on the cluster's capabilities are known and readFromReplica is not among them, so
  // the option is refused before anything is sent, for prepared queries too.
  component->OnNewRouteConfig(configWith({"enhancedPreparedStatements"}));
  auto refused = component->QERVAQuery(opts(payload), [](auto, const base::Error&) { ADD_FAILURE(); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrFeatureNotAvailable));
  EXPECT_EQ(record(refused.error())->InnerError.Message(),
            "use replica is not supported by this cluster version: feature is not available");
  EXPECT_TRUE(base::Is(run(opts(payload), true).err, ErrFeatureNotAvailable));

  component->OnNewRouteConfig(configWith({"readFromReplica"}));
  http.add({200, R"({"results": []})"});
  EXPECT_FALSE(run(opts(payload)).err);
  // One send before any configuration and one after the capability appeared; the two refused
  // queries added none.
  EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(QERVAQueryTest, TimeoutIsTheTimeLeftAsDurationTextBeforeEverySend) {
  struct row {
    base::Duration ahead;
    std::string prefix;
  };
  // Some time always passes between setting the deadline and sending, so the prefixes lie just
  // below the full figure: 90 s becomes 1m29.9 s and 800 ms becomes 799 ms or a little less. They
  // cover the forms with hours, with minutes, with seconds alone and with milliseconds.
  for (const row& r : {row{90s, "1m29."}, row{2h, "1h59m59."}, row{45s, "44."}, row{800ms, "79"}}) {
    http.add({200, R"({"results": []})"});
    QERVAQueryOptions o = opts(R"({"statement": "SELECT 1"})");
    o.Deadline = std::chrono::steady_clock::now() + r.ahead;
    ASSERT_FALSE(run(o).err);
    std::string timeout = http.requests().back().body["timeout"];
    EXPECT_TRUE(timeout.starts_with(r.prefix)) << timeout;
    auto d = base::ParseDuration(timeout);
    ASSERT_TRUE(d) << timeout;
    EXPECT_LE(*d, r.ahead);
    EXPECT_GT(*d, r.ahead - 5s);
  }
  // The last row was the 800 ms one, and less than a second is written in milliseconds.
  EXPECT_TRUE(http.requests().back().body["timeout"].get<std::string>().ends_with("ms"));
}

TEST_F(QERVAQueryTest, ARetrySendsTheSmallerTimeThenLeft) {
  // Two different grounds for a retry follow each other: the retry flag on the first failure, and
  // on the second, which lacks the flag, the message queryport.indexNotFound.
  http.add({503, errorsBody(5000, true, "busy")});
  http.add({500, errorsBody(12003, false, "queryport.indexNotFound")});
  http.add({200, R"({"results": [1]})"});
  QERVAQueryOptions o = opts(R"({"statement": "SELECT 1"})");
  o.Deadline = std::chrono::steady_clock::now() + 90s;
  queryOutcome got = run(o);
  ASSERT_FALSE(got.err) << got.err.Message();
  auto sent = http.requests();
  ASSERT_EQ(sent.size(), 3u);
  auto first = *base::ParseDuration(sent[0].body["timeout"].get<std::string>());
  auto second = *base::ParseDuration(sent[1].body["timeout"].get<std::string>());
  auto third = *base::ParseDuration(sent[2].body["timeout"].get<std::string>());
  EXPECT_GT(first, second);
  EXPECT_GT(second, third);
  // The timeout is computed anew before each send, so the wait of 20 ms between the two must be
  // missing from the second. A value computed once would give a difference of zero.
  EXPECT_GE(first - second, base::Duration(20ms));  // the strategy's wait
}

TEST_F(QERVAQueryTest, RetryReasonsComeFromTheFirstEntry) {
  struct row {
    std::string body;
    std::size_t sends;
  };
  const std::vector<row> rows = {
      {errorsBody(5000, true), 2},                                      // retryable
      {errorsBody(12016, true, "index gone"), 1},                       // 12016 is not retryable
      {errorsBody(12016, true, "queryport.indexNotFound"), 2},          // but its message may be
      {errorsBody(12016, true, "QUERYPORT.INDEXNOTFOUND"), 1},          // in this letter case only
      {errorsBody(3000, false), 1},
  };
  for (const row& r : rows) {
    // Requests pile up over the rows of the table, so each row counts from where the one before it
    // stopped.
    const std::size_t before = http.requests().size();
    http.add({500, r.body});
    // The second answer is queued only for a row that should retry. A row that wrongly retried
    // would find the queue empty and raise its count to 2; one that wrongly gave up would leave
    // this answer behind for the check after the loop.
    if (r.sends == 2) http.add({200, R"({"results": []})"});
    QERVAQueryOptions o = opts(R"({"statement": "SELECT 1"})");
    o.Deadline = std::chrono::steady_clock::now() + 30s;
    queryOutcome got = run(o);
    EXPECT_EQ(http.requests().size() - before, r.sends) << r.body;
    EXPECT_EQ(static_cast<bool>(got.err), r.sends == 1) << r.body;
    if (r.sends == 1) {
      ASSERT_NE(record(got.err), nullptr);
      EXPECT_EQ(record(got.err)->HTTPResponseCode, 500);
      EXPECT_EQ(record(got.err)->Errors.size(), 1u);
    }
  }
  EXPECT_EQ(http.remaining(), 0u);
}

TEST_F(QERVAQueryTest, DeadlinesEndTheQueryWithATimeoutError) {
  // Passed before the first send: nothing goes out.
  QERVAQueryOptions o = opts(R"({"statement": "SELECT 1", "client_context_id": "c"})");
  o.Deadline = std::chrono::steady_clock::now() - 1ms;
  queryOutcome got = run(o);
  EXPECT_TRUE(http.requests().empty());
  ASSERT_NE(record(got.err), nullptr);
  EXPECT_EQ(record(got.err)->Statement, "SELECT 1");
  EXPECT_EQ(record(got.err)->ClientContextID, "c");
  // The timeout sits inside the query's own error, so a caller can reach both the statement and
  // the timeout's details from one value.
  const TimeoutError* t = base::As<TimeoutError>(got.err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->OperationID, "QERVAQuery");
  EXPECT_EQ(t->Opaque, "c");
  EXPECT_TRUE(base::Is(got.err, ErrUnambiguousTimeout));

  // Reached during the retry wait, which is an hour. Only a run whose first send came after the
  // deadline (a loaded machine) misses the point: it sent nothing and runs again with more time.
  class retryInAnHour final : public RetryStrategy {
   public:
    std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
      return std::make_shared<WithDurationRetryAction>(base::Duration(1h));
    }
  };
  // Queued once, outside the loop, because a run that passes its deadline before the first send
  // leaves the answer for the next run.
  http.add({500, errorsBody(5000, true)});
  // The allowance doubles from 100 ms. The last one that may be skipped is 6.4 s; at 12.8 s the
  // run goes on to the checks even if it sent nothing, so the loop must end.
  for (base::Duration allowed = 100ms;; allowed *= 2) {
    o = opts(R"({"statement": "SELECT 1"})");
    o.RetryStrategy = std::make_shared<retryInAnHour>();
    o.Deadline = std::chrono::steady_clock::now() + allowed;
    got = run(o);
    if (http.requests().empty() && allowed < 10s) continue;
    EXPECT_EQ(http.requests().size(), 1u);
    ASSERT_NE(base::As<TimeoutError>(got.err), nullptr) << got.err.Message();
    // The retry counts once it is granted, although its send did not happen before the deadline.
    EXPECT_EQ(record(got.err)->RetryAttempts, 1u);
    break;
  }

  // Without a deadline a granted retry ends at once.
  http.add({500, errorsBody(5000, true)});
  // opts sets no deadline, so the retry granted for 5000 is not sent: the total rises from 1 to 2
  // by this query's single request.
  got = run(opts(R"({"statement": "SELECT 1"})"));
  EXPECT_EQ(http.requests().size(), 2u);
  EXPECT_NE(base::As<TimeoutError>(got.err), nullptr) << got.err.Message();
}

TEST_F(QERVAQueryTest, ACancellationReachesTheCallbackUnchanged) {
  for (bool prepared : {false, true}) {
    // The request blocks until its context is cancelled, so only Cancel can bring this query to
    // its callback.
    http.add({.status = 200, .body = "", .hang = true});
    std::promise<base::Error> done;
    auto cb = [&](std::unique_ptr<QERVARowReader>, const base::Error& err) { done.set_value(err); };
    QERVAQueryOptions o = opts(R"({"statement": "SELECT 1"})");
    auto op = prepared ? component->PreparedQERVAQuery(o, cb) : component->QERVAQuery(o, cb);
    ASSERT_TRUE(op);
    (*op)->Cancel();
    base::Error err = done.get_future().get();
    EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
    // Other failures arrive inside a QERVAError with the statement; a cancellation must come
    // through without one, from the ad hoc and the prepared flow alike.
    EXPECT_EQ(record(err), nullptr) << err.Message();
  }
}

TEST_F(QERVAQueryTest, ErrorsAfterTheRowsReachTheReadersErr) {
  http.add({200, R"({"results": [1, 2], "errors": [{"code": 12009, "msg": "x", "reason": {"code": 17012}}]})"});
  std::unique_ptr<QERVARowReader> reader = start(opts(R"({"statement": "UPSERT"})"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->NextRow(), "1");
  // Between rows the end of the answer has not been read, so Err gives this fixed message and not
  // yet the service's error.
  EXPECT_EQ(reader->Err().Message(), "the result must be closed before accessing the meta-data");
  EXPECT_EQ(reader->NextRow(), "2");
  EXPECT_EQ(reader->NextRow(), std::nullopt);
  base::Error err = reader->Err();
  EXPECT_TRUE(base::Is(err, ErrDocumentExists)) << err.Message();
  ASSERT_NE(record(err), nullptr);
  EXPECT_EQ(record(err)->Statement, "UPSERT");
  // The failure came in the body of an answer whose status was a success, and that status is what
  // is recorded.
  EXPECT_EQ(record(err)->HTTPResponseCode, 200);
  // Nobody called Close: reading to the end of the rows closed the body, and did so once.
  EXPECT_EQ(http.closes->load(), 1);
}

TEST_F(QERVAQueryTest, AFailedAnswerIsClassifiedWithItsRawTextWhenUnknown) {
  http.add({400, errorsBody(1065, false, "Unrecognized parameter in request: foo")});
  queryOutcome got = run(opts(R"({"statement": "SELECT 1"})"));
  ASSERT_NE(record(got.err), nullptr);
  // An unclassified failure still needs an inner error, so it gets this general one, and the
  // service's own words go into ErrorText.
  EXPECT_EQ(record(got.err)->InnerError.Message(), "query error");
  const std::string body = errorsBody(1065, false, "Unrecognized parameter in request: foo");
  EXPECT_EQ(record(got.err)->ErrorText, nlohmann::json::parse(body)["errors"].dump());
  EXPECT_EQ(record(got.err)->HTTPResponseCode, 400);
  // No reader reaches the caller when the query fails, so the component itself has to close the
  // body.
  EXPECT_EQ(http.closes->load(), 1);
}

// ---- Prepared statements

const char* kStatement = R"({"statement": "SELECT x FROM b", "query_context": "default:b.s"})";

TEST_F(QERVAQueryTest, TheOldWayPreparesThenExecutesAndCachesTheName) {
  // The old way takes two requests: this answer's only row holds the plan and the name, and the
  // execution sends both back in place of the statement.
  http.add({200, R"({"results": [{"encoded_plan": "plan1", "name": "n1"}]})"});
  http.add({200, R"({"results": [{"x": 1}]})"});
  queryOutcome got = run(opts(kStatement), true);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.rows, std::vector<std::string>{R"({"x": 1})"});
  auto sent = http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body["statement"], "PREPARE SELECT x FROM b");
  EXPECT_FALSE(sent[0].body.contains("auto_execute"));
  EXPECT_FALSE(sent[1].body.contains("statement"));
  EXPECT_EQ(sent[1].body["prepared"], "n1");
  EXPECT_EQ(sent[1].body["encoded_plan"], "plan1");
  // The preparation's body is closed by the component, the execution's by reading its rows to the
  // end.
  EXPECT_EQ(http.closes->load(), 2);

  // Cached: straight to the execution; another query context is another statement.
  http.add({200, R"({"results": []})"});
  EXPECT_FALSE(run(opts(kStatement), true).err);
  sent = http.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body["prepared"], "n1");
  http.add({200, R"({"results": [{"encoded_plan": "plan2", "name": "n2"}]})"});
  http.add({200, R"({"results": []})"});
  // The same statement without the query context is not found in the cache, so it is prepared
  // afresh and takes two more answers.
  EXPECT_FALSE(run(opts(R"({"statement": "SELECT x FROM b"})"), true).err);
  EXPECT_EQ(http.requests()[3].body["statement"], "PREPARE SELECT x FROM b");
}

TEST_F(QERVAQueryTest, ABadNameIsEvictedAndPreparedAgainButAnotherErrorKeepsIt) {
  http.add({200, R"({"results": [{"encoded_plan": "plan1", "name": "n1"}]})"});
  http.add({200, R"({"results": []})"});
  ASSERT_FALSE(run(opts(kStatement), true).err);

  QERVAQueryOptions o = opts(kStatement);
  o.Deadline = std::chrono::steady_clock::now() + 30s;
  // The retry flag is false, yet the query goes on: a bad prepared name is itself a reason to
  // retry. It needs both the deadline and the strategy set in o.
  http.add({500, errorsBody(4050, false)});
  http.add({200, R"({"results": [{"encoded_plan": "plan2", "name": "n2"}]})"});
  http.add({200, R"({"results": [7]})"});
  queryOutcome got = run(o, true);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.rows, std::vector<std::string>{"7"});
  auto sent = http.requests();
  ASSERT_EQ(sent.size(), 5u);
  // The failed execution used n1. The preparation after it must not carry the old name, and the
  // last execution must use the new name together with its new plan.
  EXPECT_EQ(sent[2].body["prepared"], "n1");
  EXPECT_EQ(sent[3].body["statement"], "PREPARE SELECT x FROM b");
  EXPECT_FALSE(sent[3].body.contains("prepared"));
  EXPECT_EQ(sent[4].body["prepared"], "n2");
  EXPECT_EQ(sent[4].body["encoded_plan"], "plan2");

  // 4300 says nothing against the prepared name, so the query fails after this one request and n2
  // stays cached for the next.
  http.add({500, errorsBody(4300, false)});
  got = run(o, true);
  EXPECT_TRUE(base::Is(got.err, ErrIndexExists)) << got.err.Message();
  EXPECT_EQ(http.requests().size(), 6u);
  http.add({200, R"({"results": []})"});
  EXPECT_FALSE(run(o, true).err);
  EXPECT_EQ(http.requests().back().body["prepared"], "n2");  // the entry stayed

  // Without a retry the eviction still happens, and the error is returned.
  http.add({500, errorsBody(4070, false)});
  // With no strategy nothing grants the retry, so the failure goes to the caller. The name must be
  // dropped all the same, or the next run would fail with it again.
  o.RetryStrategy = nullptr;
  EXPECT_TRUE(base::Is(run(o, true).err, ErrPreparedStatementFailure));
  http.add({200, R"({"results": [{"encoded_plan": "plan3", "name": "n3"}]})"});
  http.add({200, R"({"results": []})"});
  EXPECT_FALSE(run(o, true).err);
  // Index 8 because five requests came from the first two runs, then one each from the 4300, the
  // successful n2 and the 4070.
  EXPECT_EQ(http.requests()[8].body["statement"], "PREPARE SELECT x FROM b");
}

// With the log lines of the switch to enhanced preparation, of a preparation made again and of an
// enhanced preparation that names nothing.
TEST_F(QERVAQueryTest, EnhancedSupportAppearingEmptiesTheCacheOnce) {
  testutil::RecordingLogger logs;
  http.add({200, R"({"results": [{"encoded_plan": "plan1", "name": "n1"}]})"});
  http.add({200, R"({"results": []})"});
  ASSERT_FALSE(run(opts(kStatement), true).err);

  // n1 was cached the old way and must not be used from now on, which is why the next run prepares
  // although the statement is the same.
  component->OnNewRouteConfig(configWith({"enhancedPreparedStatements"}));
  EXPECT_EQ(logs.Take(), (std::vector<testutil::LogLine>{{LogDebug, "Enabling enhanced prepared statements"}}));
  // One answer does both jobs: the name stands before the results, and the rows are already those
  // of the query.
  http.add({200, R"({"prepared": "e1", "results": [5]})"});
  queryOutcome got = run(opts(kStatement), true);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.rows, std::vector<std::string>{"5"});
  auto sent = http.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body["statement"], "PREPARE SELECT x FROM b");
  EXPECT_EQ(sent[2].body["auto_execute"], true);

  // A later configuration without the capability neither empties the cache nor turns it off.
  component->OnNewRouteConfig(configWith({}));
  http.add({200, R"({"results": []})"});
  ASSERT_FALSE(run(opts(kStatement), true).err);
  sent = http.requests();
  // The name came from enhanced preparation, so it is sent without a plan, and the statement is
  // left out too. Had the cache been emptied by the last configuration, this would be a new
  // preparation.
  EXPECT_EQ(sent[3].body["prepared"], "e1");
  EXPECT_FALSE(sent[3].body.contains("encoded_plan"));
  EXPECT_FALSE(sent[3].body.contains("statement"));

  // e1 is refused and dropped, and the query prepares again within the same call. Its answer
  // brings rows but no name, so the caller gets a success while nothing new is cached.
  http.add({500, errorsBody(4080, false)});
  http.add({200, R"({"results": []})"});  // no name: the rows still count
  QERVAQueryOptions o = opts(kStatement);
  o.Deadline = std::chrono::steady_clock::now() + 30s;
  ASSERT_FALSE(run(o, true).err);
  sent = http.requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[5].body["auto_execute"], true);
  EXPECT_FALSE(sent[5].body.contains("prepared"));
  EXPECT_EQ(logs.Take(),
            (std::vector<testutil::LogLine>{
                {LogDebug, "Will retry request. Backoff=20ms, OperationID=. Reason=QUERY_PREPARED_STATEMENT_FAILURE"},
                {LogDebug, "Prepared statement failed, preparing it again"},
                {LogWarn, "Failed to read the prepared name of an enhanced prepared statement: "
                          "prepared name not found in metadata"}}));
  http.add({200, R"({"prepared": "e2", "results": []})"});
  ASSERT_FALSE(run(o, true).err);
  // With no name kept from the previous run, the statement has to be prepared once more; this time
  // a name arrives and nothing is logged.
  EXPECT_EQ(http.requests()[6].body["auto_execute"], true);
  EXPECT_TRUE(logs.Take().empty());
}

TEST_F(QERVAQueryTest, AnOldPreparationWithoutARowSaysWhy) {
  struct row {
    std::string body;
    const base::Error* want;
    std::string inner;
  };
  // The first three answers have no row: without any error it is an internal one, a known code is
  // classified, and an unknown code gives the general query error. The last has a row that is not
  // an object, and only the presence of a QERVAError is required there.
  const std::vector<row> rows = {
      {R"({"results": [], "status": "success"})", &ErrCliInternalError, "client internal error"},
      {R"({"results": [], "errors": [{"code": 4100, "msg": "no plan"}]})", &ErrPlanningFailure, "planning failure"},
      {R"({"results": [], "errors": [{"code": 2000, "msg": "odd"}]})", nullptr, "query error"},
      {R"({"results": ["no object"]})", nullptr, ""},
  };
  for (const row& r : rows) {
    http.add({200, r.body});
    queryOutcome got = run(opts(kStatement), true);
    ASSERT_NE(record(got.err), nullptr) << r.body;
    // The caller's own statement, without the PREPARE that was put in front of it for the service.
    EXPECT_EQ(record(got.err)->Statement, "SELECT x FROM b");
    if (r.want) {
      EXPECT_TRUE(base::Is(got.err, *r.want)) << got.err.Message();
    }
    if (!r.inner.empty()) {
      EXPECT_EQ(record(got.err)->InnerError.Message(), r.inner);
    }
  }
  // One request for each row of the table: a failed preparation is neither followed by an
  // execution nor cached, since the same statement is prepared again each time.
  EXPECT_EQ(http.requests().size(), rows.size());
}

TEST_F(QERVAQueryTest, PreparedNameNeedsAStringBeforeTheRows) {
  struct row {
    std::string body;
    std::string want;  // the name, or the error's text
  };
  // The name is decoded from its JSON form, so the escape for é becomes the two bytes C3 A9. A
  // missing name and one that is not a string give different errors.
  for (const row& r : {row{R"({"prepared": "p\u00e9", "results": []})", "p\xc3\xa9"},
                       row{R"({"results": []})", "prepared name not found in metadata"},
                       row{R"({"prepared": 5, "results": []})", "failed to parse prepared name"}}) {
    http.add({200, r.body});
    std::unique_ptr<QERVARowReader> reader = start(opts(R"({"statement": "s"})"));
    ASSERT_TRUE(reader);
    // Asked before a row has been read, as the name stands ahead of the results in the answer.
    base::Result<std::string> name = reader->PreparedName();
    EXPECT_EQ(name ? *name : record(name.error())->InnerError.Message(), r.want);
    EXPECT_FALSE(reader->Close());
  }
}

// Many prepared queries at once while enhanced support appears: every one ends, with rows.
TEST_F(QERVAQueryTest, ConcurrentPreparedQueriesShareTheCache) {
  constexpr int kQueries = 16;
  // Every answer fits both flows: a preparation row for the old way, a name for the enhanced one.
  for (int i = 0; i < 3 * kQueries; ++i)
    http.add({200, R"({"prepared": "e", "results": [{"encoded_plan": "p", "name": "n"}]})"});
  std::vector<std::future<queryOutcome>> runs;
  for (int i = 0; i < kQueries; ++i) {
    // i % 4 gives four statements with four queries each, so several threads look up and store the
    // same cache entry at the same time.
    runs.push_back(std::async(std::launch::async, [this, i] {
      return run(opts(R"({"statement": "SELECT )" + std::to_string(i % 4) + "\"}"), true);
    }));
    // Comes after nine of the sixteen queries have been launched, so the cache can be emptied
    // while some of them are between preparing and executing.
    if (i == kQueries / 2) component->OnNewRouteConfig(configWith({"enhancedPreparedStatements"}));
  }
  for (auto& f : runs) {
    queryOutcome o = f.get();
    EXPECT_FALSE(o.err) << o.err.Message();
    // The scripted answers all hold one row, so the count is the same whichever flow a query took
    // and whether or not it found a cached name.
    EXPECT_EQ(o.rows.size(), 1u);
  }
}

}  // namespace
}  // namespace quillon
