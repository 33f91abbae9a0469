// The core query and analytics providers over a fake of the core client's calls: what they send,
// and what their failures become.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "plover/analytics.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"
#include "plover/query_result.h"
#include "quillon/core/row_streamer.h"

namespace plover {
namespace {

using namespace std::chrono_literals;

using testutil::memoryBody;
using recorded = testutil::recordedSpan;
using queryRecordingTracer = testutil::spanRecorder;

// Runs the core client's own streamer over an in-memory body, with the rows under "results", so
// the fake below hands out real core readers and the tests go through the same reading code as a
// live reply.
std::unique_ptr<quillon::queryStreamer> streamerOver(std::string body) {
  return std::move(*quillon::newQueryStreamer(std::make_unique<memoryBody>(std::move(body)), "results"));
}

// The agent group's query and analytics calls answer at once with a reader over `body`, or with
// `failure`; the rest is never called.
class fakeGroup final : public coreAgentGroup {
 public:
  // Both query entry points share answerQuery and differ only in the label they record, which is
  // how a test tells whether the provider took the ad hoc or the prepared route.
  base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions opts,
                                                               quillon::QERVAQueryCallback cb) override {
    return answerQuery("adhoc", std::move(opts), cb);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions opts,
                                                                       quillon::QERVAQueryCallback cb) override {
    return answerQuery("prepared", std::move(opts), cb);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> AnalyticsQuery(quillon::AnalyticsQueryOptions opts,
                                                                   quillon::AnalyticsQueryCallback cb) override {
    // Recorded before the answer, so the options can be inspected after a failure as well as after
    // a success.
    analytics = std::move(opts);
    if (failure) {
      // The callback runs before this method returns, so the provider gets its answer while it
      // does not yet hold the pending operation.
      cb(nullptr, failure);
    } else {
      cb(std::make_unique<quillon::AnalyticsRowReader>(streamerOver(body), "", 200, [] {}), {});
    }
    // The answer has already been delivered, so the caller gets an operation that does nothing.
    return std::make_shared<quillon::noopPendingOp>();
  }

  std::string path;  // "adhoc" or "prepared"
  // Empty until a query arrives. Tests rely on that to show that bad options are rejected before
  // anything reaches the core client.
  std::optional<quillon::QERVAQueryOptions> query;
  std::optional<quillon::AnalyticsQueryOptions> analytics;
  // Two rows and a success status by default. A test that needs another reply replaces this before
  // it calls the provider, since each call streams whatever is here at that moment.
  std::string body = R"({"results":[{"n":1},{"n":2}],"status":"success"})";
  // Unset means success. Once set, query and analytics calls alike pass it to the callback with a
  // null reader and ignore the body.
  base::Error failure;

  // Not used by these providers.
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest,
                                                                  quillon::DoHTTPRequestCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions&) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions, quillon::PingCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Error OpenBucket(const std::string&) override { return base::Error::New("unused"); }
  std::shared_ptr<coreBucketAgent> GetAgent(const std::string&) override { return nullptr; }
  base::Error Close() override { return {}; }
  quillon::ClusterLabels ClusterLabels() override { return {}; }
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability) override { return {}; }
  quillon::OpResult SearchQuery(quillon::SearchQueryOptions, quillon::SearchQueryCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline,
                                                                   quillon::WaitUntilReadyOptions,
                                                                   quillon::WaitUntilReadyCallback) override {
    return std::unexpected(base::Error::New("unused"));
  }

 private:
  // Stores the label and the options first, then answers through the callback. A later query
  // overwrites both, so they describe the latest one.
  base::Result<std::shared_ptr<quillon::PendingOp>> answerQuery(std::string which, quillon::QERVAQueryOptions opts,
                                                                const quillon::QERVAQueryCallback& cb) {
    path = std::move(which);
    query = std::move(opts);
    if (failure) {
      cb(nullptr, failure);
    } else {
      // The address given here belongs to the reader, and it is the one the query result later
      // reports as its endpoint.
      cb(std::make_unique<quillon::QERVARowReader>(streamerOver(body), "10.0.0.7:8093", "", 200), {});
    }
    return std::make_shared<quillon::noopPendingOp>();
  }
};

// Everything a provider is wired to, held by shared pointer so that a test can still look at the
// recorded request and spans after the provider has used them.
struct queryProviderFixture {
  std::shared_ptr<fakeGroup> group = std::make_shared<fakeGroup>();
  std::shared_ptr<queryRecordingTracer> tracer = std::make_shared<queryRecordingTracer>();
  // Kept as a member because the tests compare pointers: the same wrapper in the sent options
  // means the default was used, another one means the call's own strategy was wrapped.
  std::shared_ptr<coreRetryStrategyWrapper> defaultRetry =
      newCoreRetryStrategyWrapper(std::make_shared<BestEffortRetryStrategy>(nullptr));

  // Works for the query and the analytics provider because it touches only fields that both have.
  // Whatever is particular to one of them is set by the caller afterwards.
  template <class Provider>
  std::shared_ptr<Provider> make() {
    auto p = std::make_shared<Provider>();
    p->group = group;
    p->tracer = std::make_shared<tracerWrapper>(tracer);
    p->retryStrategyWrapper = defaultRetry;
    // The deadline expected when a query's options give no timeout.
    p->timeouts.QueryTimeout = 75s;
    return p;
  }

  // The latest span of that name.
  std::shared_ptr<recorded> spanNamed(const std::string& name) const {
    // Searched from the back, so after several queries through one fixture the span found is that
    // of the last one. The result is null when no span has the name.
    for (auto it = tracer->spans.rbegin(); it != tracer->spans.rend(); ++it) {
      if ((*it)->name == name) return *it;
    }
    return nullptr;
  }
};

// Splits a JSON object into its top-level members and leaves each value as raw bytes, so a string
// is compared with its quotes: SELECT 1 appears as "SELECT 1" in quotes. Indexing the map with a
// missing name inserts an empty entry, so a test has to check the size, or count a name, before it
// indexes.
std::map<std::string, base::RawMessage> members(const std::string& payload) {
  std::map<std::string, base::RawMessage> m;
  EXPECT_TRUE(base::Unmarshal(payload, m)) << payload;
  return m;
}

// The deadline is an absolute time, so what is left has already shrunk a little when this runs.
// The ten-second window absorbs that: for 75s, more than 65s and at most 75s may be left, so a
// deadline made from a 5s timeout does not pass.
bool near(quillon::HTTPDeadline deadline, base::Duration after) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left <= after && left > after - 10s;
}

// Sets nearly every option that has to reach the core client, then checks the body, the options
// beside it, the spans and finally the rows.
TEST(QueryProviderCore, AnAdHocScopeStatement) {
  queryProviderFixture f;
  auto provider = f.make<queryProviderCore>();
  QueryOptions opts;
  opts.Adhoc = true;
  opts.Timeout = 5s;
  opts.RetryStrategy = std::make_shared<BestEffortRetryStrategy>(nullptr);
  // A raw option under the statement's own name. The body check below expects the statement
  // argument to win over it.
  opts.Raw = {{"statement", AnyValue{R"("not this")"}}};
  opts.Internal = {.User = "alice", .Endpoint = "10.0.0.7:8093"};
  // The query context is built from the bucket and the scope alone, each quoted in backticks, so
  // the empty collection name leaves no trace in it.
  const keyspace scope{.bucketName = "travel", .scopeName = "inventory", .collectionName = ""};

  base::Result<QueryResult> res = provider->Query("SELECT 1", &scope, opts);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(f.group->path, "adhoc");
  const quillon::QERVAQueryOptions& sent = *f.group->query;
  auto body = members(sent.Payload);
  EXPECT_EQ(body["statement"].bytes, R"("SELECT 1")");
  EXPECT_EQ(body["query_context"].bytes, R"("default:`travel`.`inventory`")");
  // Sent explicitly as false although the options did not ask for metrics.
  EXPECT_EQ(body["metrics"].bytes, "false");
  EXPECT_EQ(body.count("client_context_id"), 1u);
  EXPECT_EQ(sent.User, "alice");
  EXPECT_EQ(sent.Endpoint, "10.0.0.7:8093");
  EXPECT_TRUE(near(sent.Deadline, 5s));
  EXPECT_NE(sent.RetryStrategy, f.defaultRetry);  // the options' own, wrapped

  auto query = f.spanNamed("query");
  auto encoding = f.spanNamed("request_encoding");
  ASSERT_TRUE(query && encoding);
  EXPECT_EQ(query->attr("db.statement"), "SELECT 1");
  EXPECT_EQ(query->attr("db.name"), "travel");
  EXPECT_EQ(query->attr("db.orvelle.scope"), "inventory");
  EXPECT_EQ(encoding->parent, query.get());
  // any_cast throws when the stored type differs, so this line checks that the trace context holds
  // exactly the recorder's span pointer as well as which span it is.
  EXPECT_EQ(std::any_cast<recorded*>(sent.TraceContext), query.get());
  EXPECT_TRUE(query->ended && encoding->ended);  // ended before the rows are read

  EXPECT_EQ(res->Internal().Endpoint(), "10.0.0.7:8093");
  // The rows are read to the end before Err is asked, because over the core client an earlier Err
  // reports that the result must be closed.
  int rows = 0;
  while (res->Next()) ++rows;
  EXPECT_EQ(rows, 2);
  // An error converts to true when it is set, so EXPECT_FALSE is the check for success here and in
  // the tests below.
  EXPECT_FALSE(res->Err());
}

TEST(QueryProviderCore, APreparedClusterStatementWithTheDefaults) {
  queryProviderFixture f;
  auto provider = f.make<queryProviderCore>();
  // Only the request matters here. The returned result is a temporary that is dropped at the end
  // of the statement, while the group keeps what was sent.
  ASSERT_TRUE(provider->Query("SELECT 2", nullptr, QueryOptions{}));
  EXPECT_EQ(f.group->path, "prepared");
  const quillon::QERVAQueryOptions& sent = *f.group->query;
  auto body = members(sent.Payload);
  EXPECT_EQ(body["statement"].bytes, R"("SELECT 2")");
  // Without a scope the member is left out altogether rather than sent empty. It is counted and
  // not indexed, since indexing would create it.
  EXPECT_EQ(body.count("query_context"), 0u);
  EXPECT_TRUE(near(sent.Deadline, 75s));
  EXPECT_EQ(sent.RetryStrategy, f.defaultRetry);
  EXPECT_EQ(f.spanNamed("query")->attr("db.name"), "<unset>");
}

// Three failures at three stages: building the options, encoding the body, and the core client's
// answer. Each must come back as a QueryError that carries the statement or the server's details.
TEST(QueryProviderCore, FailuresAreQueryErrors) {
  queryProviderFixture f;
  auto provider = f.make<queryProviderCore>();

  QueryOptions bad;
  // A number the provider does not accept as a replica level, so the options fail before there is
  // a body to encode.
  bad.UseReplica = static_cast<QueryUseReplicaLevel>(3);
  bad.ClientContextID = "ctx-1";
  base::Result<QueryResult> r = provider->Query("SELECT 3", nullptr, bad);
  ASSERT_FALSE(r);
  const QueryError* qe = base::As<QueryError>(r.error());
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(qe->Statement, "SELECT 3");
  EXPECT_EQ(qe->ClientContextID, "ctx-1");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
  // Only the beginning is compared, because the message goes on after the bar with further details
  // of the error.
  EXPECT_TRUE(r.error().Message().starts_with(
      "failed to generate query options: invalid arguments: Unexpected replica level option | "))
      << r.error().Message();

  QueryOptions unencodable;
  // A lone brace is not valid JSON. The options themselves are accepted and the failure comes one
  // step later, when the body is encoded, hence the different message prefix.
  unencodable.PositionalParameters = std::vector<AnyValue>{AnyValue{"{"}};
  r = provider->Query("SELECT 4", nullptr, unencodable);
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<QueryError>(r.error()), nullptr);
  EXPECT_EQ(base::As<QueryError>(r.error())->Statement, "SELECT 4");
  EXPECT_TRUE(r.error().Message().starts_with("failed to marshall query body: ")) << r.error().Message();
  EXPECT_FALSE(f.group->query);  // neither was sent

  // The core client's own error record. The provider has to turn it into the SDK's QueryError,
  // keep the inner error findable with Is, and carry over the error list, the endpoint and the
  // HTTP status.
  quillon::QERVAError core;
  core.InnerError = ErrParsingFailure;
  core.Statement = "SELEC 5";
  core.Errors = {{.Code = 3000, .Message = "syntax error", .Retry = false, .Reason = {}}};
  core.Endpoint = "10.0.0.7:8093";
  core.HTTPResponseCode = 400;
  f.group->failure = MakeError(core);
  r = provider->Query("SELEC 5", nullptr, QueryOptions{});
  ASSERT_FALSE(r);
  qe = base::As<QueryError>(r.error());
  ASSERT_NE(qe, nullptr);
  EXPECT_TRUE(base::Is(r.error(), ErrParsingFailure));
  ASSERT_EQ(qe->Errors.size(), 1u);
  EXPECT_EQ(qe->Errors[0].Code, 3000u);
  EXPECT_EQ(qe->Errors[0].Message, "syntax error");
  EXPECT_EQ(qe->Endpoint, "10.0.0.7:8093");
  EXPECT_EQ(qe->HTTPStatusCode, 400);
  // The span has to end on the failure path too. The lookup returns the latest span, so this is
  // the one of the query that the group refused.
  EXPECT_TRUE(f.spanNamed("query")->ended);
}

TEST(QueryProviderCore, ErrorsAfterTheRowsAreQueryErrors) {
  queryProviderFixture f;
  // The errors come after the rows in the body, so Query itself succeeds with the first row in
  // hand, and the failure shows only once the stream has been read to its end.
  f.group->body = R"({"results":[{"n":1}],"errors":[{"code":5000,"msg":"boom"}],"status":"errors"})";
  auto provider = f.make<queryProviderCore>();
  base::Result<QueryResult> res = provider->Query("SELECT 6", nullptr, QueryOptions{});
  ASSERT_TRUE(res);
  while (res->Next()) {
  }
  // Err returns by value, so the error is kept in a local for as long as the pointer taken from it
  // below is used.
  const base::Error err = res->Err();
  const QueryError* qe = base::As<QueryError>(err);
  ASSERT_NE(qe, nullptr);
  ASSERT_EQ(qe->Errors.size(), 1u);
  EXPECT_EQ(qe->Errors[0].Code, 5000u);
}

// Analytics has its own default timeout. It differs from the fixture's 75s on purpose of the
// checks: a deadline 75s away would fail the test for 60s.
std::shared_ptr<analyticsProviderCore> newAnalyticsProvider(queryProviderFixture& f) {
  auto p = f.make<analyticsProviderCore>();
  p->analyticsTimeout = 60s;
  return p;
}

TEST(AnalyticsProviderCore, BodyPriorityAndDefaults) {
  queryProviderFixture f;
  auto provider = newAnalyticsProvider(f);
  ASSERT_TRUE(provider->AnalyticsQuery("SELECT 1", nullptr, nullptr));
  auto body = members(f.group->analytics->Payload);
  // Checked before any member is indexed, because indexing a missing name would add to the size.
  // Two members also means that no query context and no other default was sent.
  EXPECT_EQ(body.size(), 2u);  // "client_context_id" and "statement"
  EXPECT_EQ(body["statement"].bytes, R"("SELECT 1")");
  EXPECT_EQ(f.group->analytics->Priority, 0);
  EXPECT_TRUE(near(f.group->analytics->Deadline, 60s));

  AnalyticsOptions opts;
  opts.Priority = true;
  opts.Timeout = 3s;
  opts.Internal.User = "bob";
  // Both raw members collide with values the provider sets itself, and the checks below expect the
  // statement argument and the scope to win.
  opts.Raw = {{"statement", AnyValue{R"("raw")"}}, {"query_context", AnyValue{R"("raw")"}}};
  const keyspace scope{.bucketName = "b", .scopeName = "s", .collectionName = ""};
  base::Result<AnalyticsResult> res = provider->AnalyticsQuery("SELECT 2", &scope, &opts);
  ASSERT_TRUE(res) << res.error().Message();
  body = members(f.group->analytics->Payload);
  EXPECT_EQ(body["statement"].bytes, R"("SELECT 2")");
  EXPECT_EQ(body["query_context"].bytes, R"("default:`b`.`s`")");
  EXPECT_EQ(f.group->analytics->Priority, -1);  // the core client's "Analytics-Priority" header
  EXPECT_EQ(f.group->analytics->User, "bob");
  EXPECT_TRUE(near(f.group->analytics->Deadline, 3s));
  auto analytics = f.spanNamed("analytics");
  EXPECT_EQ(analytics->attr("db.orvelle.scope"), "s");
  base::RawMessage row;
  // One decodes the first row and reads the rest of the stream, so the second row of the default
  // body is passed over without an error.
  ASSERT_FALSE(res->One(row));
  EXPECT_EQ(row.bytes, R"({"n":1})");
}

TEST(AnalyticsProviderCore, BadOptionsAreAnalyticsErrorsAndNothingIsSent) {
  queryProviderFixture f;
  AnalyticsOptions opts;
  // A number outside the accepted consistency levels, so the options are refused and the group's
  // record stays empty.
  opts.ScanConsistency = static_cast<AnalyticsScanConsistency>(3);
  base::Result<AnalyticsResult> r = newAnalyticsProvider(f)->AnalyticsQuery("SELECT 1", nullptr, &opts);
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<AnalyticsError>(r.error()), nullptr);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
  EXPECT_NE(r.error().Message().find("unexpected consistency option"), std::string::npos);
  EXPECT_FALSE(f.group->analytics);
}

// The service's error list as the core client reads it, through the provider.
TEST(AnalyticsProviderCore, TheFirstCodeClassifiesTheError) {
  // One service code and the SDK error it must be recognised as. The error is held by pointer so
  // that null can mark a code without a class of its own.
  struct Case {
    uint32_t code;
    const base::Error* want;  // null: the plain "analytics error"
  };
  // Neighbouring codes can mean different things: 24000 is a parsing failure and 24001 a
  // compilation failure, while 23007 is a full job queue although 23000 and 23003 are temporary
  // failures. A mapping by thousands would fail here.
  const std::vector<Case> cases = {
      {20001, &ErrAuthenticationFailure}, {24001, &ErrCompilationFailure}, {25000, &ErrInternalServerFailure},
      {23000, &ErrTemporaryFailure},      {23003, &ErrTemporaryFailure},   {24000, &ErrParsingFailure},
      {24047, &ErrIndexNotFound},         {24048, &ErrIndexExists},        {23007, &ErrJobQueueFull},
      {24025, &ErrDatasetNotFound},       {24044, &ErrDatasetNotFound},    {24045, &ErrDatasetNotFound},
      {24034, &ErrDataverseNotFound},     {24040, &ErrDatasetExists},      {24039, &ErrDataverseExists},
      {24006, &ErrLinkNotFound},          {21002, nullptr},
  };
  for (const Case& c : cases) {
    // Adds the code to each failure message, since all cases share the same checks.
    SCOPED_TRACE(c.code);
    queryProviderFixture f;
    // The second entry, code 1, is there to show that the first entry alone decides the class
    // while both are kept in the error list.
    const std::string reply =
        R"({"errors":[{"code":)" + std::to_string(c.code) + R"(,"msg":"it failed"},{"code":1,"msg":"second"}]})";
    quillon::analyticsErrorParse parsed = quillon::parseAnalyticsError(reply);
    quillon::AnalyticsError core;
    // For 21002 the parser gives no class, so the plain error takes its place, and the last branch
    // below looks for that text.
    core.InnerError = parsed.classified ? parsed.classified : base::Error::New("analytics error");
    core.Errors = parsed.errors;
    core.HTTPResponseCode = 400;
    f.group->failure = MakeError(core);

    base::Result<AnalyticsResult> r = newAnalyticsProvider(f)->AnalyticsQuery("CREATE DATASET d", nullptr, nullptr);
    ASSERT_FALSE(r);
    const AnalyticsError* ae = base::As<AnalyticsError>(r.error());
    ASSERT_NE(ae, nullptr);
    ASSERT_EQ(ae->Errors.size(), 2u);
    EXPECT_EQ(ae->Errors[0].Code, c.code);
    EXPECT_EQ(ae->Errors[0].Message, "it failed");
    if (c.want) {
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().Message();
    } else {
      // There is no error constant to compare with in this case, so the text of the inner error is
      // checked instead.
      EXPECT_EQ(ae->InnerError.Message(), "analytics error");
    }
  }
}

}  // namespace
}  // namespace plover
