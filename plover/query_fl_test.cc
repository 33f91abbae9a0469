// The gRPC call runner and query over gRPC against testing/farlight_sim with scripted replies: the
// retry loop's waits, records and failures, the request's field presence as the server received
// it, the watcher of the first response, and the row reader's ends.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "plover/auth.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_call_runner.h"
#include "plover/fl_connection_mgr.h"
#include "plover/fl_providers.h"
#include "plover/fl_sim_test_util.h"
#include "plover/logging_test_util.h"
#include "plover/query_provider_fl.h"
#include "quillonrpc/routingclient.h"
#include "quillonrpc/services.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// Full gRPC method names in the form "/package.Service/Method". Scripts, recorded calls and awaits
// in the simulator are all looked up by these strings, so a test must use the same one for its
// script and for its checks.
constexpr std::string_view kQueryPath = "/orvelle.query.v1.QueryService/Query";
constexpr std::string_view kGetPath = "/orvelle.kv.v1.KvService/Get";

// Every span it made, with its attributes and how often it ended.
class RecordingTracer final : public RequestTracer {
 public:
  // One recorded span. Ends are counted rather than flagged, so a span ended twice shows as 2 and
  // fails a check for exactly 1.
  struct Span final : RequestSpan {
    void AddEvent(std::string_view, base::Time) override {}
    RequestSpanContext Context() override { return {}; }
    void End() override { ++ends; }
    // A second write to the same key replaces the first, so the tests see the last value set for
    // an attribute.
    void SetAttribute(std::string_view key, SpanAttributeValue value) override {
      std::lock_guard lock(mu);
      attributes[std::string(key)] = std::move(value);
    }
    std::string name;
    std::atomic<int> ends{0};
    std::mutex mu;  // guards attributes
    std::map<std::string, SpanAttributeValue> attributes;
  };

  // The tracer keeps a shared reference to the span it hands out, so a test can still inspect it
  // after the code under test has dropped its own. The parent context is ignored, so nesting is
  // not recorded. The return type is qualified because the method's name hides the type's name
  // inside the class.
  std::shared_ptr<plover::RequestSpan> RequestSpan(const RequestSpanContext&, std::string_view name) override {
    auto span = std::make_shared<Span>();
    span->name = std::string(name);
    std::lock_guard lock(mu_);
    spans_.push_back(span);
    return span;
  }

  // Copies the matching pointers under mu_, so the caller can go on using the spans without that
  // lock. Reading a span's attributes still takes the span's own mu. The name needs no lock
  // because it is set before the span enters spans_.
  std::vector<std::shared_ptr<Span>> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Span>> out;
    for (const auto& s : spans_)
      if (s->name == name) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;  // guards spans_
  std::vector<std::shared_ptr<Span>> spans_;
};

// Protobuf JSON carries bytes fields as base64 text, so rows and signatures have to be encoded
// before they go into a script.
std::string b64(std::string_view s) { return base::Base64Encode(s); }

// A response message of rows (JSON texts) and, when given, metadata (protobuf JSON).
json response(std::vector<std::string> rows, json meta = nullptr) {
  json msg = json::object();
  json encoded = json::array();
  for (const auto& r : rows) encoded.push_back(b64(r));
  // With no rows the key is left out altogether, so response({}, meta) is a message holding
  // metadata alone, the shape that the metadata tests send last.
  if (!rows.empty()) msg["rows"] = encoded;
  if (!meta.is_null()) msg["meta_data"] = meta;
  return msg;
}

// A reply that is only a status, without any message: the call fails with this code. The same
// shape serves unary and streaming calls.
json statusReply(std::string code, std::string message = "") {
  return {{"status", {{"code", code}, {"message", message}}}};
}

std::vector<flQueryRequest> receivedQueries(const testing::FarlightSimProcess& sim) {
  return testing::receivedRequests<flQueryRequest>(sim, kQueryPath);
}

// Drains the result, taking one Row after each Next that returned true. It stops at the first
// false without asking why, so a caller that cares whether the stream failed has to check Err
// afterwards.
std::vector<std::string> readRows(QueryResult& result) {
  std::vector<std::string> rows;
  while (result.Next()) {
    base::RawMessage row;
    EXPECT_FALSE(result.Row(row));
    rows.push_back(row.bytes);
  }
  return rows;
}

class QueryFlTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, which would otherwise use a
  // null cluster_. The tracer has to be in the options before Connect, which receives them there.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(sim_.ok());
    ClusterOptions opts = testing::simClusterOptions(certs_);
    ASSERT_TRUE(opts.SecurityConfig.TLSRootCAs);
    opts.Tracer = tracer_;
    auto cluster = Connect(sim_.connStr(), opts);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    cluster_ = std::move(*cluster);
  }

  // Sends the fixed statement "SELECT 1", the text that tests later look for in the received
  // request and in the error context. Failing to get a provider and failing to query both come
  // back as the error of the one result.
  base::Result<QueryResult> query(const QueryOptions& opts, const keyspace* scope = nullptr) {
    auto provider = cluster_->connectionMgr->getQueryProvider();
    EXPECT_TRUE(provider);
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->Query("SELECT 1", scope, opts);
  }

  // The one "query" span: ended exactly once, with its retry count when a request was made.
  void expectQuerySpanEndedOnce(std::optional<uint32_t> retries) {
    auto spans = tracer_->Named("query");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0]->ends.load(), 1);
    // Held to the end of the function, because the iterator found below points into the guarded
    // map.
    std::lock_guard lock(spans[0]->mu);
    auto it = spans[0]->attributes.find("db.orvelle.retries");
    // No count and a count of zero are different outcomes: a request that succeeded at its first
    // attempt has to carry the attribute with the value 0, and only a query that sent nothing
    // lacks it.
    if (!retries) {
      EXPECT_EQ(it, spans[0]->attributes.end());
    } else {
      ASSERT_NE(it, spans[0]->attributes.end());
      // std::get also checks the stored type: an attribute saved as another integer type throws
      // instead of comparing equal.
      EXPECT_EQ(std::get<uint32_t>(it->second), *retries);
    }
  }

  // The order of these members matters. sim_ is built from certs_, so the certificates come first,
  // and cluster_ comes last so that it is destroyed first, while the server and the tracer still
  // exist.
  toolshed::testutil::TestCerts certs_;
  testing::FarlightSimProcess sim_{certs_};
  std::shared_ptr<RecordingTracer> tracer_ = std::make_shared<RecordingTracer>();
  std::unique_ptr<Cluster> cluster_;
};

// ---- The call runner on a unary call.

class CallRunnerTest : public QueryFlTest {
 protected:
  // Makes a manager for an operation named "get", a name that returns in the log lines and in the
  // timeout record. The timeout is the provider's default for the operation. Without a strategy
  // the provider's best-effort one applies. Each call replaces provider_.
  std::unique_ptr<flOpManagerDefault> manager(base::Duration timeout,
                                              std::shared_ptr<const RetryStrategy> strategy = nullptr) {
    provider_ = std::make_shared<flOpManagerProvider>(NewBestEffortRetryStrategy(),
                                                      std::make_shared<tracerWrapper>(tracer_), timeout,
                                                      std::make_shared<meterWrapper>(NewLoggingMeter()), "kv");
    auto m = provider_->NewManager(nullptr, "get", {});
    if (strategy) m->SetRetryStrategy(std::move(strategy));
    return m;
  }

  // Dials the simulator directly instead of going through cluster_, so the runner is tested on its
  // own. The client is stored in client_ to outlive this function, since the returned callable is
  // used later. The callable takes context and options from the runner, which can then call it
  // once per attempt.
  flSendFunc<::orvelle::kv::v1::GetRequest, ::orvelle::kv::v1::GetResponse> get() {
    auto pool = testing::testAuthority(certs_);
    auto client = quillonrpc::Dial(sim_.target(), {.ClientCertificate = pool});
    EXPECT_TRUE(client);
    client_ = std::shared_ptr<quillonrpc::RoutingClient>(std::move(*client));
    auto kv = client_->KvV1();
    return [kv](const base::Context& ctx, const ::orvelle::kv::v1::GetRequest& req,
                const quillonrpc::CallOptions& opts) { return kv->Get(ctx, req, opts); };
  }

  std::shared_ptr<flOpManagerProvider> provider_;
  std::shared_ptr<quillonrpc::RoutingClient> client_;
};

TEST_F(CallRunnerTest, UnavailableTwiceThenSuccessWaitsOneThenTwoMillisecondsOnNewCalls) {
  // Replies are used up in order, one per attempt: two failures, then an empty object, which is a
  // successful response with no fields set.
  ASSERT_TRUE(sim_.script(kGetPath, {statusReply("UNAVAILABLE"), statusReply("UNAVAILABLE"), json::object()}));
  auto send = get();
  auto m = manager(10 * base::kSecond);
  // The recorder is not handed to the runner, so it has to exist before the call for the call's
  // lines to be captured.
  testutil::RecordingLogger logs;

  auto resp = wrapFLOp(*m, ::orvelle::kv::v1::GetRequest(), send);
  ASSERT_TRUE(resp) << resp.error().Message();

  const retriedRequestInfo* info = m->RetryInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->RetryAttempts(), 2u);
  // Two retries but one reason: a reason that repeats is recorded once, while the attempts are
  // counted separately.
  ASSERT_EQ(info->RetryReasons().size(), 1u);
  EXPECT_EQ(info->RetryReasons()[0]->Description(), "SERVICE_NOT_AVAILABLE");
  // No operation id: six characters of a random UUID name the request in the logs.
  const std::string id = info->Identifier();
  EXPECT_EQ(id.size(), 6u);

  // Sorts the captured lines into the announced waits and the requests written. Other lines are
  // ignored, so extra logging does not break the test.
  std::vector<std::string> waits, writes;
  for (const auto& line : logs.Take()) {
    if (line.text.starts_with("Will retry request.")) waits.push_back(line.text);
    if (line.level == LogSched && line.text.starts_with("Writing request")) writes.push_back(line.text);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "Will retry request. Backoff=1ms, OperationID=" + id + ". Reason=SERVICE_NOT_AVAILABLE",
                       "Will retry request. Backoff=2ms, OperationID=" + id + ". Reason=SERVICE_NOT_AVAILABLE"}));
  // Three writes, the first attempt and two retries, all under one ID: a retry keeps the identity
  // of its operation.
  EXPECT_EQ(writes, std::vector<std::string>(3, "Writing request ID=" + id + ", OP=get"));
  EXPECT_EQ(sim_.calls(kGetPath).size(), 3u);
}

// Answers one fixed wait, and may cancel a context when asked.
class FixedWaitStrategy final : public RetryStrategy {
 public:
  FixedWaitStrategy(base::Duration wait, base::CancelFunc onAsk = nullptr) : wait_(wait), onAsk_(std::move(onAsk)) {}
  // The callback runs before the wait is returned, so a context cancelled by it has already ended
  // when the runner begins to wait.
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    if (onAsk_) onAsk_();
    return std::make_shared<WithDurationRetryAction>(wait_);
  }

 private:
  base::Duration wait_;
  base::CancelFunc onAsk_;
};

TEST_F(CallRunnerTest, TheContextEndingDuringTheWaitIsATimeoutOrACancellation) {
  auto send = get();
  // One failure for each half of the test. Each operation is refused once and then enters a
  // one-minute wait that its context cuts short, so neither sends a second request.
  ASSERT_TRUE(sim_.script(kGetPath, {statusReply("UNAVAILABLE"), statusReply("UNAVAILABLE")}));

  // The operation's deadline passes during a long wait: the unambiguous timeout, with the retry made.
  // The first attempt's answer must come before that deadline, also on a loaded machine.
  auto m = manager(2 * base::kSecond, std::make_shared<FixedWaitStrategy>(base::kMinute));
  m->SetOperationID("op-1");
  auto timedOut = wrapFLOp(*m, ::orvelle::kv::v1::GetRequest(), send);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), ErrUnambiguousTimeout)) << timedOut.error().Message();
  const auto* rec = base::As<TimeoutError>(timedOut.error());
  ASSERT_NE(rec, nullptr);
  // The record's OperationID is the operation's name, "get", while the ID set on the manager,
  // "op-1", appears as Opaque.
  EXPECT_EQ(rec->OperationID, "get");
  EXPECT_EQ(rec->Opaque, "op-1");
  // The retry counts once it has been decided on: the deadline passed during the wait before it,
  // yet the record says 1.
  EXPECT_EQ(rec->RetryAttempts, 1u);
  // The observed time covers the whole operation, including the interrupted wait, so it cannot be
  // less than the 2 s timeout.
  EXPECT_GE(rec->TimeObserved, 2 * base::kSecond);

  // Cancelled while waiting: a GenericError around ErrRequestCanceled, no context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The strategy cancels the context as soon as it is asked about the first failure. The 10 s
  // timeout is far off, so the cancellation is what ends the wait.
  auto c = manager(10 * base::kSecond, std::make_shared<FixedWaitStrategy>(base::kMinute, cancel));
  auto canceled = wrapFLOpCtx(ctx, *c, ::orvelle::kv::v1::GetRequest(), send);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), ErrRequestCanceled));
  EXPECT_EQ(base::As<TimeoutError>(canceled.error()), nullptr);
  const auto* generic = base::As<GenericError>(canceled.error());
  ASSERT_NE(generic, nullptr);
  EXPECT_TRUE(generic->Context.empty());
  cancel();
}

// A span of a tracing library: the calls made under it carry its identity.
class LibrarySpan final : public OtelAwareRequestSpan {
 public:
  void AddEvent(std::string_view, base::Time) override {}
  RequestSpanContext Context() override { return {}; }
  void End() override {}
  void SetAttribute(std::string_view, SpanAttributeValue) override {}
  // Sets only the last byte of each ID, so that they read in hex as a row of zeros ending in 1 and
  // in 2, and sets flags to 1. The traceparent expected in the test below is these values written
  // out.
  quillonrpc::SpanContext Wrapped() override {
    quillonrpc::SpanContext c;
    c.trace_id[15] = 1;
    c.span_id[7] = 2;
    c.flags = 1;
    return c;
  }
};

TEST_F(CallRunnerTest, ALibraryBackedParentSpanBecomesTheCallsTraceContext) {
  auto send = get();
  auto m = manager(10 * base::kSecond);
  auto resp = wrapFLOpCtxWithPeek<::orvelle::kv::v1::GetRequest, ::orvelle::kv::v1::GetResponse>(
      base::Context::Background(), *m, ::orvelle::kv::v1::GetRequest(), std::make_shared<LibrarySpan>(), send,
      nullptr);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto calls = sim_.calls(kGetPath);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> traceparents;
  // Metadata entries are key and value pairs, and a key may repeat. Collecting all the matches
  // makes the comparison fail on a duplicate header as well as on a missing one.
  for (const auto& entry : calls[0]["metadata"])
    if (entry[0] == "traceparent") traceparents.push_back(entry[1]);
  // The W3C form is version, trace ID in 32 hex digits, parent span ID in 16, and flags, joined by
  // hyphens: 00, then ...01, then ...02, then 01.
  EXPECT_EQ(traceparents, std::vector<std::string>{"00-00000000000000000000000000000001-0000000000000002-01"});
}

// ---- Query: the request.

TEST_F(QueryFlTest, RequestFieldsArePresentExactlyAsTheOptionsSay) {
  // Defaults: prepared, an empty tuning record but for disable_metrics, a generated id.
  ASSERT_TRUE(query({}));
  // In order the token holds the vbucket ID 7, its UUID 99, the sequence number 12 and the bucket
  // name, as the checks on consistent_with below read them back.
  auto mutations = std::make_shared<MutationState>(std::vector<MutationToken>{{7, 99, 12, "travel"}});
  QueryOptions full;
  full.Adhoc = true;
  full.Readonly = true;
  full.Metrics = true;
  full.MaxParallelism = 4;
  full.ScanCap = 5;
  full.ScanWait = 1500 * base::kMillisecond;
  full.ClientContextID = "ctx-1";
  full.ScanConsistency = QueryScanConsistencyRequestPlus;
  full.ConsistentWith = mutations;
  full.PositionalParameters = std::vector<AnyValue>{AnyValue{"1"}, AnyValue{R"( {"a": "<b>"} )"}};
  full.NamedParameters = std::map<std::string, AnyValue>{{"name", AnyValue{R"("x")"}}};
  full.FlexIndex = true;
  full.Profile = QueryProfileModeTimings;
  keyspace scope{"travel", "inventory", ""};
  auto fullResult = query(full, &scope);
  ASSERT_TRUE(fullResult) << fullResult.error().Message();

  // The queries ran one after the other, so index 0 is the one with default options and index 1
  // the one with everything set.
  auto got = receivedQueries(sim_);
  ASSERT_EQ(got.size(), 2u);
  const flQueryRequest& d = got[0];
  EXPECT_EQ(d.statement(), "SELECT 1");
  EXPECT_TRUE(d.has_prepared() && d.prepared());
  // The has_ accessors tell an absent field from one sent with its default value. An option left
  // alone must not reach the server as an explicit false or zero.
  EXPECT_FALSE(d.has_bucket_name() || d.has_scope_name() || d.has_read_only() || d.has_scan_consistency() ||
               d.has_profile_mode() || d.has_flex_index() || d.has_preserve_expiry());
  ASSERT_TRUE(d.has_tuning_options());
  const auto& t = d.tuning_options();
  EXPECT_FALSE(t.has_max_parallelism() || t.has_pipeline_batch() || t.has_pipeline_cap() || t.has_scan_cap() ||
               t.has_scan_wait());
  // The field is the inverse of the Metrics option. With Metrics off it is sent as true, and with
  // Metrics on it is left out, as checked for the second request, rather than sent as false.
  EXPECT_TRUE(t.has_disable_metrics() && t.disable_metrics());
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(d.client_context_id().size(), 36u);
  EXPECT_EQ(d.positional_parameters_size(), 0);
  EXPECT_EQ(d.named_parameters_size(), 0);

  const flQueryRequest& f = got[1];
  // Adhoc sends prepared as an explicit false. The field is present in both requests, unlike the
  // optional ones that are dropped when not set.
  EXPECT_TRUE(f.has_prepared() && !f.prepared());
  EXPECT_EQ(f.bucket_name(), "travel");
  EXPECT_EQ(f.scope_name(), "inventory");
  EXPECT_TRUE(f.has_read_only() && f.read_only());
  EXPECT_EQ(f.tuning_options().max_parallelism(), 4u);
  EXPECT_EQ(f.tuning_options().scan_cap(), 5u);
  EXPECT_FALSE(f.tuning_options().has_pipeline_batch());
  // The 1500 ms wait is split into whole seconds and the rest in nanoseconds: 1 s and 500,000,000
  // ns.
  EXPECT_EQ(f.tuning_options().scan_wait().seconds(), 1);
  EXPECT_EQ(f.tuning_options().scan_wait().nanos(), 500'000'000);
  EXPECT_FALSE(f.tuning_options().has_disable_metrics());
  EXPECT_EQ(f.client_context_id(), "ctx-1");
  // Both consistency options travel.
  EXPECT_EQ(f.scan_consistency(), flQueryRequest::SCAN_CONSISTENCY_REQUEST_PLUS);
  ASSERT_EQ(f.consistent_with_size(), 1);
  EXPECT_EQ(f.consistent_with(0).bucket_name(), "travel");
  EXPECT_EQ(f.consistent_with(0).vbucket_id(), 7u);
  EXPECT_EQ(f.consistent_with(0).vbucket_uuid(), 99u);
  EXPECT_EQ(f.consistent_with(0).seq_no(), 12u);
  ASSERT_EQ(f.positional_parameters_size(), 2);
  EXPECT_EQ(f.positional_parameters(0), "1");
  EXPECT_EQ(f.positional_parameters(1), R"({"a":"\u003cb\u003e"})");
  ASSERT_EQ(f.named_parameters().count("name"), 1u);
  // Parameters travel as JSON text, so a string value keeps its quotes.
  EXPECT_EQ(f.named_parameters().at("name"), R"("x")");
  EXPECT_TRUE(f.flex_index());
  EXPECT_EQ(f.profile_mode(), flQueryRequest::PROFILE_MODE_TIMINGS);
}

TEST_F(QueryFlTest, BadOptionsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here because the lambdas in the table capture nothing.
    void (*set)(QueryOptions&);
    // Empty means that the message is not compared. That is the case for the malformed parameter,
    // which is also not an ErrInvalidArgument.
    std::string text;
    bool invalidArgument;
  } cases[] = {
      {"profile in capitals", [](QueryOptions& o) { o.Profile = "TIMINGS"; },
       "invalid arguments: unexpected profile mode option", true},
      {"consistency", [](QueryOptions& o) { o.ScanConsistency = QueryScanConsistency(7); },
       "invalid arguments: unexpected consistency option", true},
      {"parameter", [](QueryOptions& o) { o.PositionalParameters = std::vector<AnyValue>{AnyValue{"{nope"}}; }, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOptions opts;
    c.set(opts);
    auto got = query(opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(base::Is(got.error(), ErrInvalidArgument), c.invalidArgument) << got.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Message(), c.text);
    }
    // Errors in the options come back bare, without the GenericError and its context that failures
    // of a sent request carry.
    EXPECT_EQ(base::As<GenericError>(got.error()), nullptr);
  }
  // Checked after the loop, so it covers all the cases together: none of them may have reached the
  // server.
  EXPECT_TRUE(sim_.calls(kQueryPath).empty());
  // A span that was started has to be ended on the early return too, and carries no retry count
  // because no request was made.
  for (const auto& span : tracer_->Named("query")) {
    EXPECT_EQ(span->ends.load(), 1);
    std::lock_guard lock(span->mu);
    EXPECT_EQ(span->attributes.count("db.orvelle.retries"), 0u);
  }
}

// ---- Query: the first response.

TEST_F(QueryFlTest, AFirstMessageFailingUnavailableIsSentAgainOnANewStream) {
  // The first attempt fails without a message. The second streams one message that holds both the
  // rows and the metadata.
  ASSERT_TRUE(sim_.script(kQueryPath, {statusReply("UNAVAILABLE", "busy"),
                                       {{"messages", {response({"1", "2"}, {{"status", "STATUS_SUCCESS"}})}}}}));
  QueryOptions opts;
  opts.ClientContextID = "ctx-u";
  auto result = query(opts);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(readRows(*result), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(result->Err());
  auto got = receivedQueries(sim_);
  ASSERT_EQ(got.size(), 2u);
  // The retry repeats the request byte for byte, client context ID included. Comparing serialized
  // bytes works here because the request has no map entries, whose order could differ.
  EXPECT_EQ(got[0].SerializeAsString(), got[1].SerializeAsString());
  // The span has ended although Close was not called: reading the stream to its end is enough.
  expectQuerySpanEndedOnce(1u);
}

TEST_F(QueryFlTest, DeadlineExceededIsATimeoutWhoseKindFollowsReadonly) {
  for (bool readonly : {true, false}) {
    SCOPED_TRACE(readonly);
    // The array is spelled out because a braced list around a single json value can be taken as a
    // copy of that value instead of an array holding it.
    ASSERT_TRUE(sim_.script(kQueryPath, json::array({statusReply("DEADLINE_EXCEEDED", "slow")})));
    QueryOptions opts;
    opts.Readonly = readonly;
    opts.ClientContextID = "ctx-d";
    auto result = query(opts);
    ASSERT_FALSE(result);
    const base::Error& err = result.error();
    // A read-only statement changes nothing, so its timeout is unambiguous. For any other, the
    // server may have carried the statement out before the deadline, and the caller has to be told
    // that the outcome is unknown.
    EXPECT_EQ(base::Is(err, ErrUnambiguousTimeout), readonly) << err.Message();
    EXPECT_EQ(base::Is(err, ErrAmbiguousTimeout), !readonly) << err.Message();
    const auto* rec = base::As<TimeoutError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->OperationID, "query");
    EXPECT_EQ(rec->Opaque, "ctx-d");
    const auto* generic = base::As<GenericError>(err);
    ASSERT_NE(generic, nullptr);
    // Context values are raw JSON, so the statement appears with its quotes.
    EXPECT_EQ(generic->Context.at("statement").bytes, R"("SELECT 1")");
  }
}

TEST_F(QueryFlTest, AFirstResponseLaterThanTheTimeoutOrTheCallersContextCancelsTheRequest) {
  struct Case {
    const char* name;
    bool readonly;
    bool callerDeadline;  // the caller's context ends first, by its deadline
    bool callerCancel;    // the caller's context is cancelled
    // Points at the error constant itself. A check below compares this address to tell the
    // cancelled case, which must not carry a TimeoutError, from the three timeouts.
    const base::Error* want;
  } cases[] = {
      {"timeout", false, false, false, &ErrAmbiguousTimeout},
      {"timeout, read-only", true, false, false, &ErrUnambiguousTimeout},
      {"caller's deadline", false, true, false, &ErrAmbiguousTimeout},
      {"caller cancelled", false, false, true, &ErrRequestCanceled},
  };
  // The connection is up before the 150 ms start: a TLS handshake slowed by a sanitizer could
  // otherwise take most of them, and a cancel that reaches the server before its handler has read
  // the request leaves no record there (the cancel at that moment: ACancelAsTheStreamOpens...).
  ASSERT_TRUE(sim_.script(kQueryPath, {{{"messages", {response({"1"})}}}}));
  {
    auto warm = query({});
    ASSERT_TRUE(warm) << warm.error().Message();
    readRows(*warm);
    EXPECT_FALSE(warm->Close());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case with fresh records. The wait for one ended call and the look at the first
    // call below would otherwise match the warm-up or an earlier case.
    ASSERT_TRUE(sim_.control("POST", "/_sim/clear").first == 200);
    // The first response is held back for 30 s, longer than the longest timeout used here, so the
    // query cannot succeed before something ends it.
    ASSERT_TRUE(sim_.script(kQueryPath, {{{"messages", {response({"1"})}}, {"delay_first", 30}}}));
    QueryOptions opts;
    opts.Readonly = c.readonly;
    // Where the caller's context is meant to end the request, the option's timeout is moved out to
    // 20 s so that it cannot fire first. Otherwise the 150 ms timeout is the one that fires.
    opts.Timeout = c.callerDeadline || c.callerCancel ? 20 * base::kSecond : 150 * base::kMillisecond;
    // Starts with a cancel function that does nothing, so the one at the end of the loop can be
    // called whichever case ran.
    std::pair<base::Context, base::CancelFunc> caller{base::Context::Background(), [] {}};
    if (c.callerDeadline) caller = base::WithTimeout(base::Context::Background(), 150 * base::kMillisecond);
    std::thread canceller;
    if (c.callerCancel) {
      caller = base::WithCancel(base::Context::Background());
      // Cancelled once the server holds the call.
      canceller = std::thread([&] {
        // query blocks until the first response, so the cancel has to come from another thread. If
        // the call never shows up as active nothing is cancelled, and the query ends in its 20 s
        // timeout, which fails the check on the error.
        if (sim_.await(kQueryPath, {{"active", 1}})) caller.second();
      });
    }
    opts.Context = caller.first;
    auto result = query(opts);
    // Joined before the first assertion that can return. Destroying a thread that is still
    // joinable terminates the process, and this one refers to caller, which lives only within the
    // iteration.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), *c.want)) << result.error().Message();
    EXPECT_EQ(base::As<TimeoutError>(result.error()) != nullptr, c.want != &ErrRequestCanceled);
    // The server saw its call cancelled.
    EXPECT_TRUE(sim_.await(kQueryPath, {{"ended", 1}}));
    EXPECT_EQ(sim_.calls(kQueryPath)[0]["status"], "CANCELLED");
    caller.second();
  }
}

// The service client with a hook run as the stream opens: `before` ahead of the open, `opened`
// once it is open and before its first response is read.
class openHookClient final : public quillonrpc::QueryServiceClient {
 public:
  openHookClient(std::shared_ptr<quillonrpc::QueryServiceClient> next, std::function<void()> before,
                 std::function<void()> opened)
      : next_(std::move(next)), before_(std::move(before)), opened_(std::move(opened)) {}
  quillonrpc::StreamResult<flQueryResponse> Query(const base::Context& ctx, const flQueryRequest& req,
                                                  const quillonrpc::CallOptions& opts) override {
    if (before_) before_();
    auto stream = next_->Query(ctx, req, opts);
    // A failed open skips the second hook and is returned unchanged, so the provider sees the same
    // error as without the wrapper.
    if (stream && opened_) opened_();
    return stream;
  }

 private:
  std::shared_ptr<quillonrpc::QueryServiceClient> next_;
  std::function<void()> before_, opened_;
};

TEST_F(QueryFlTest, ACancelAsTheStreamOpensCancelsTheRequest) {
  auto got = cluster_->connectionMgr->getQueryProvider();
  ASSERT_TRUE(got);
  // The concrete type is needed to reach the provider's parts. The pointer is borrowed from got,
  // which therefore has to outlive the loop.
  auto* real = dynamic_cast<queryProviderFl*>(got->get());
  ASSERT_NE(real, nullptr);
  for (bool beforeOpen : {true, false}) {
    SCOPED_TRACE(beforeOpen ? "before the stream opens" : "once it is open, before its first response");
    ASSERT_TRUE(sim_.control("POST", "/_sim/clear").first == 200);
    ASSERT_TRUE(sim_.script(kQueryPath, {{{"messages", {response({"1"})}}, {"delay_first", 30}}}));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A second provider built from the real one's manager provider. Only its service client is
    // replaced, so the hooks run inside the ordinary query path.
    queryProviderFl hooked;
    hooked.managerProvider = real->managerProvider;
    // The init capture gives the function its own copy of cancel instead of a reference to the
    // structured binding.
    std::function<void()> now = [cancel = cancel] { cancel(); };
    // Open: the server holds the call before the cancel, so it must see the call cancelled.
    std::function<void()> heldThenNow = [this, cancel = cancel] {
      // A failed assertion returns from this lambda only. The cancel is then skipped, and the
      // query runs into its 20 s timeout instead of hanging.
      ASSERT_TRUE(sim_.await(kQueryPath, {{"active", 1}}));
      cancel();
    };
    // Exactly one hook is set in each round. The null becomes an empty function, which the client
    // tests for before calling.
    hooked.provider = std::make_shared<openHookClient>(real->provider, beforeOpen ? now : nullptr,
                                                       beforeOpen ? nullptr : heldThenNow);
    QueryOptions opts;
    opts.Timeout = 20 * base::kSecond;
    opts.Context = ctx;
    auto result = hooked.Query("SELECT 1", nullptr, opts);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrRequestCanceled)) << result.error().Message();
    EXPECT_EQ(base::As<TimeoutError>(result.error()), nullptr);
    if (beforeOpen) {
      // Refused before anything was sent, so nothing can arrive later.
      EXPECT_TRUE(sim_.calls(kQueryPath).empty());
    } else {
      EXPECT_TRUE(sim_.await(kQueryPath, {{"ended", 1}}));
      EXPECT_EQ(sim_.calls(kQueryPath)[0]["status"], "CANCELLED");
    }
  }
}

// ---- Query: the stream after the first response.

TEST_F(QueryFlTest, AStreamSlowerThanTheTimeoutAfterItsFirstResponseIsReadToItsEnd) {
  // The metadata comes in a third message without rows, so the reader has to get through both
  // delays before it sees it.
  json meta = {{"request_id", "r"}, {"status", "STATUS_SUCCESS"}};
  ASSERT_TRUE(sim_.script(kQueryPath, {{{"messages", {response({"1"}), response({"2"}), response({}, meta)}},
                                        {"delay", 1.2}}}));
  // The first response must beat the timeout even on a loaded machine; the later ones come after it.
  QueryOptions opts;
  // The timeout bounds the wait for the first response only. The later messages come 1.2 s apart,
  // so the stream as a whole outlasts the 1 s given here, and reading it must still succeed.
  opts.Timeout = 1000 * base::kMillisecond;
  auto result = query(opts);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(readRows(*result), (std::vector<std::string>{"1", "2"}));
  // Nothing cancelled the call: the server ends it by itself after its last response. Awaited
  // before Close, which cancels the request and would race that end on a loaded machine.
  ASSERT_TRUE(sim_.await(kQueryPath, {{"ended", 1}}));
  EXPECT_EQ(sim_.calls(kQueryPath)[0]["status"], "OK");
  EXPECT_FALSE(result->Err());
  EXPECT_FALSE(result->Close());
  auto md = result->MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->RequestID, "r");
  expectQuerySpanEndedOnce(0u);
}

TEST_F(QueryFlTest, ALastMessageWithMetadataAndNoRowsNeedsCloseBeforeTheMetadata) {
  json meta = {{"request_id", "req-1"},
               {"client_context_id", "ctx-m"},
               {"status", "STATUS_COMPLETED"},
               {"warnings", {{{"code", 5}, {"message", "careful"}}}},
               {"metrics", {{"elapsed_time", "1.500s"}, {"result_count", "2"}}},
               {"signature", b64(R"({"*":"*"})")}};
  // After its last message the server keeps the stream open instead of ending it, so a reader that
  // waited for the end of the stream would block.
  ASSERT_TRUE(sim_.script(kQueryPath, {{{"messages", {response({"1", "2"}), response({}, meta)}},
                                        {"hang", true}}}));
  QueryOptions opts;
  opts.ClientContextID = "ctx-m";
  auto result = query(opts);
  ASSERT_TRUE(result) << result.error().Message();
  // Reading stops although the stream is still open: the message with metadata and no rows marks
  // the end of the rows.
  EXPECT_EQ(readRows(*result), (std::vector<std::string>{"1", "2"}));
  auto early = result->MetaData();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "the result must be fully read before accessing the meta-data");
  // The span is still running at this point, since neither the end of the stream nor a Close has
  // been seen. Close is what ends it below.
  EXPECT_EQ(tracer_->Named("query")[0]->ends.load(), 0);

  EXPECT_FALSE(result->Close());
  auto md = result->MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->RequestID, "req-1");
  EXPECT_EQ(md->ClientContextID, "ctx-m");
  EXPECT_EQ(md->Status, "completed");
  ASSERT_EQ(md->Warnings.size(), 1u);
  EXPECT_EQ(md->Warnings[0].Code, 5u);
  EXPECT_EQ(md->Warnings[0].Message, "careful");
  EXPECT_EQ(md->Metrics.ElapsedTime, 1500 * base::kMillisecond);
  // The reply has no execution time, and an absent duration reads as zero rather than as an error.
  EXPECT_EQ(md->Metrics.ExecutionTime, base::Duration::zero());
  EXPECT_EQ(md->Metrics.ResultCount, 2u);
  EXPECT_EQ(md->Signature.bytes, R"({"*":"*"})");
  // An absent profile reads as the JSON text null, not as empty bytes.
  EXPECT_EQ(md->Profile.bytes, "null");
  EXPECT_TRUE(result->Internal().Endpoint().empty());
  // Close ended the hanging call; a second Close finds nothing to do.
  EXPECT_TRUE(sim_.await(kQueryPath, {{"ended", 1}}));
  EXPECT_FALSE(result->Close());
  expectQuerySpanEndedOnce(0u);
}

TEST_F(QueryFlTest, AStreamEndingInAnErrorAfterRowsReportsItThroughErr) {
  // The status follows two messages, so the failure arrives once rows have been handed out. It is
  // not retried, though the same code on a first message is: the caller would get the first rows
  // twice. The span's count of 0 at the end confirms this.
  ASSERT_TRUE(sim_.script(kQueryPath, {{{"messages", {response({"1"}), response({"2"})}},
                                        {"status", {{"code", "UNAVAILABLE"}, {"message", "node gone"}}}}}));
  auto result = query({});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(readRows(*result), (std::vector<std::string>{"1", "2"}));
  // Reading on after the end reads nothing.
  EXPECT_FALSE(result->Next());

  base::Error err = result->Err();
  EXPECT_TRUE(base::Is(err, ErrServiceNotAvailable)) << err.Message();
  const auto* generic = base::As<GenericError>(err);
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->Context.at("statement").bytes, R"("SELECT 1")");
  // The server's own message is kept in the context, again as a JSON string with its quotes.
  EXPECT_EQ(generic->Context.at("server").bytes, R"("node gone")");
  // Close gives the stream's own error; MetaData the mapped one.
  base::Error closed = result->Close();
  EXPECT_EQ(closed.Message(), "rpc error: code = Unavailable desc = node gone");
  EXPECT_EQ(base::As<GenericError>(closed), nullptr);
  auto md = result->MetaData();
  ASSERT_FALSE(md);
  EXPECT_TRUE(base::Is(md.error(), ErrServiceNotAvailable));
  expectQuerySpanEndedOnce(0u);
}

TEST_F(QueryFlTest, AMessageOverTheReceiveLimitEndsTheStreamWithTheTransportsError) {
  // The filled field alone has the size of the limit, so the tag and length that protobuf adds
  // around it take the message over.
  ASSERT_TRUE(sim_.script(
      kQueryPath, {{{"messages", {response({"1"}), {{"_fill", {{"field", "rows"}, {"size", quillonrpc::maxMsgSize}}}}}}}}));
  auto result = query({});
  ASSERT_TRUE(result) << result.error().Message();
  // The row that arrived ahead of the oversized message is still delivered. The failure shows only
  // afterwards, through Err.
  EXPECT_EQ(readRows(*result), (std::vector<std::string>{"1"}));
  base::Error err = result->Err();
  ASSERT_TRUE(err);
  // Only the code's name is looked for, since the rest of the text belongs to the transport.
  EXPECT_NE(err.Message().find("ResourceExhausted"), std::string::npos) << err.Message();
  expectQuerySpanEndedOnce(0u);
}

TEST(QueryFlMetaData, StatusTextsAndAbsentValues) {
  // Numbers with no status of their own, whether above the known ones or negative, read as
  // "unknown" instead of failing, so an unexpected value does not lose the metadata.
  EXPECT_EQ(flQueryStatusText(0), "running");
  EXPECT_EQ(flQueryStatusText(8), "aborted");
  EXPECT_EQ(flQueryStatusText(9), "unknown");
  EXPECT_EQ(flQueryStatusText(42), "unknown");
  EXPECT_EQ(flQueryStatusText(-1), "unknown");

  flQueryResponse::MetaData meta;
  meta.set_request_id("r<1>");
  // The cast puts in a number that has no name, to follow it through the whole conversion and not
  // just through the text function.
  meta.set_status(static_cast<flQueryResponse::MetaData::Status>(42));
  auto text = flQueryMetaDataJSON(meta);
  ASSERT_TRUE(text) << text.error().Message();
  // Shows how absence is written: missing strings are empty, missing warnings, profile and
  // signature are null, and the metrics key is left out entirely. Angle brackets in the request ID
  // are escaped.
  EXPECT_EQ(*text, R"({"requestID":"r\u003c1\u003e","clientContextID":"","status":"unknown","warnings":null,)"
                   R"("profile":null,"signature":null,"prepared":""})");
}


// A reply's durations beyond a Duration saturate at its ends, and the reader takes them back.
TEST(QueryFlMetaData, DurationsBeyondADurationSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // A Duration counts nanoseconds in 64 bits. 9,223,372,036 s is 9,223,372,036,000,000,000 ns, and
  // 854,775,807 more gives 2^63-1, the largest value; one further nanosecond no longer fits. The
  // lowest value is -2^63, so the negative side reaches its exact end at 854,775,808. With kMax
  // and kMin the seconds alone already overflow when turned into nanoseconds.
  struct Case {
    int64_t seconds;
    int32_t nanos;
    base::Duration want;
  } cases[] = {
      {1, 500'000'000, 1500 * base::kMillisecond},
      {-1, -500'000'000, -1500 * base::kMillisecond},
      {9'223'372'036, 854'775'807, base::Duration::max()},  // exactly the largest
      {9'223'372'036, 854'775'808, base::Duration::max()},  // the nanoseconds overflow
      {kMax, 999'999'999, base::Duration::max()},
      {-9'223'372'036, -854'775'808, base::Duration::min()},
      {-9'223'372'036, -854'775'809, base::Duration::min()},
      {kMin, -999'999'999, base::Duration::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}s {}ns", c.seconds, c.nanos));
    flQueryResponse::MetaData meta;
    auto* m = meta.mutable_metrics();
    m->mutable_elapsed_time()->set_seconds(c.seconds);
    m->mutable_elapsed_time()->set_nanos(c.nanos);
    *m->mutable_execution_time() = m->elapsed_time();
    // The value makes a round trip: written as text into the JSON, then parsed back. The lowest
    // Duration is the hard case for the parser, because its magnitude does not fit as a positive
    // value.
    auto text = flQueryMetaDataJSON(meta);
    ASSERT_TRUE(text) << text.error().Message();
    json metrics = json::parse(*text)["metrics"];
    // Both fields were given the same duration, so each is checked for saturating in the same way.
    for (const char* key : {"elapsedTime", "executionTime"}) {
      auto d = base::ParseDuration(metrics[key].get<std::string>());
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(*d, c.want) << key;
    }
  }
}

}  // namespace
}  // namespace plover
