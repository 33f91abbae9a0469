// The analytics component over a scripted HTTP component: the request it sends (priority header,
// "timeout", body members kept byte for byte, idempotency from "readonly"), the classification of
// the service's errors, the retry of temporary failures, passed deadlines, cancellation and the
// row reader's errors and release of the request.
#include "quillon/http/analytics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_value.h"
#include "quillon/core/errors.h"
#include "quillon/http/service_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a finished query delivered. A query refused at once gives a null reader and the error of
// the call.
struct outcome {
  std::unique_ptr<AnalyticsRowReader> reader;
  base::Error err;
};

// Each test gets a fresh fake, so scripted replies and the list of sent requests start empty. http
// is declared before comp because comp is constructed with a reference to it.
class AnalyticsTest : public ::testing::Test {
 protected:
  // Runs one query and waits for its callback.
  outcome Run(AnalyticsQueryOptions opts) {
    std::promise<outcome> p;
    auto op = comp.AnalyticsQuery(std::move(opts), [&](std::unique_ptr<AnalyticsRowReader> r, const base::Error& e) {
      p.set_value({std::move(r), e});
    });
    // A refusal comes back from the call itself and not through the callback, so waiting on the
    // promise here would block for good.
    if (!op) return {nullptr, op.error()};
    return p.get_future().get();
  }

  // Doubled braces are the formatter's escape for a single one: the list [1] becomes
  // {"errors":[1]}. The list goes in as raw text, so tests can pass malformed entries or compare
  // it byte for byte.
  static std::string errorsBody(std::string_view list) { return fmt::format(R"({{"errors":{}}})", list); }

  fakeHTTP http;
  analyticsQueryComponent comp{http, nullptr};
};

TEST_F(AnalyticsTest, RequestCarriesPriorityTimeoutAndTheCallersMembersByteForByte) {
  // A 500 without error entries ends the query after one send, which is enough to look at the
  // request.
  http.Script({500, "{}"});
  const auto deadline = Clock::now() + 90s;
  outcome o = Run({.Payload = R"({"statement":"SELECT 1","n":9223372036854775807,"f":1.10,)"
                              R"("client_context_id":"cc-1","a":{"z": 1, "y":[ 1.0 ]}})",
                   .Priority = 0,
                   .Deadline = deadline});
  ASSERT_TRUE(o.err);
  std::vector<sentRequest> sent = http.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].service, WrenqService);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/query/service");
  // Compares the whole map, so an additional header would fail the test too.
  EXPECT_EQ(sent[0].headers, (std::map<std::string, std::string>{{"Analytics-Priority", "0"}}));
  // The caller's client_context_id doubles as the unique ID of the HTTP request.
  EXPECT_EQ(sent[0].uniqueID, "cc-1");
  // The payload has no readonly member, so the request counts as not idempotent.
  EXPECT_FALSE(sent[0].idempotent);

  // Members sorted and compact; the numbers exactly as written.
  const std::string& body = sent[0].body;
  // Sorting applies to the top level alone: inside "a", "z" still comes before "y". The nested
  // value loses its spaces but keeps 1.0 as written. "timeout" sorts last here, which lets the
  // test cut its value off the end.
  const std::string prefix =
      R"({"a":{"z":1,"y":[1.0]},"client_context_id":"cc-1","f":1.10,"n":9223372036854775807,)"
      R"("statement":"SELECT 1","timeout":")";
  ASSERT_EQ(body.substr(0, prefix.size()), prefix) << body;
  // Cuts the duration out between the prefix and the closing quote and brace, hence the 2. With a
  // body ending in "timeout":"89.5s"} the length works out as 5 and the text as 89.5s.
  const std::string timeoutText = body.substr(prefix.size(), body.size() - prefix.size() - 2);
  base::Result<base::Duration> left = base::ParseDuration(timeoutText);
  ASSERT_TRUE(left) << timeoutText;
  // The time left is a little under 90 s when the body is built; the lower bound allows 5 s for a
  // slow run.
  EXPECT_GT(*left, 85s);
  EXPECT_LE(*left, 90s);
  EXPECT_EQ(body.substr(body.size() - 2), "\"}");
}

TEST_F(AnalyticsTest, PriorityAndReadonly) {
  struct tc {
    std::string payload;
    int priority;
    std::string header;
    bool idempotent;
  };
  // The JSON value true makes the request idempotent. The string "true", false and a missing
  // member do not.
  for (const tc& c : std::vector<tc>{{R"({"readonly":true})", 5, "5", true},
                                     {R"({"readonly":"true"})", -1, "-1", false},
                                     {R"({"readonly":false})", 0, "0", false},
                                     {R"({})", 0, "0", false}}) {
    http.Script({500, "{}"});
    Run({.Payload = c.payload, .Priority = c.priority});
    // The fake is shared by the rounds of this loop, so the last sent request is the one of this
    // round.
    const sentRequest last = http.Sent().back();
    EXPECT_EQ(last.headers.at("Analytics-Priority"), c.header) << c.payload;
    EXPECT_EQ(last.idempotent, c.idempotent) << c.payload;
    // No deadline, no "timeout": the body goes as it was.
    EXPECT_EQ(last.body.find("timeout"), std::string::npos) << last.body;
  }
}

TEST_F(AnalyticsTest, ServiceErrorsAreClassifiedByTheFirstCode) {
  struct tc {
    std::string list;
    base::Error want;  // nil: "analytics error" with the raw list as ErrorText
  };
  // Of the codes from 24000 up, 24000, 24006, 24045 and 24047 have errors of their own here, while
  // 24999 gives the general compilation failure. 21002 stays unclassified although its message
  // speaks of a timeout: the number decides, not the text.
  const std::vector<tc> cases = {
      {R"([{"code":24000,"msg":"syntax error"}])", ErrParsingFailure},
      {R"([{"code":24999,"msg":"x"}])", ErrCompilationFailure},
      {R"([{"code":21002,"msg":"request timed out"}])", {}},
      {R"([{"code":25000,"msg":"x"}])", ErrInternalServerFailure},
      {R"([{"code":20001,"msg":"x"}])", ErrAuthenticationFailure},
      {R"([{"code":24045,"msg":"x"}])", ErrDatasetNotFound},
      {R"([{"code":24006,"msg":"x"}])", ErrLinkNotFound},
      {R"([{"code":24047,"msg":"x"}])", ErrIndexNotFound},
      // Only the first entry counts.
      {R"([{"code":21002,"msg":"a"},{"code":24000,"msg":"b"}])", {}},
  };
  for (const tc& c : cases) {
    http.Script({500, errorsBody(c.list)});
    outcome o = Run({.Payload = R"({"statement":"SELECT 2","client_context_id":"id7"})"});
    ASSERT_TRUE(o.err) << c.list;
    // The record sits inside the error chain, so it is found with As, while Is further down finds
    // the classified cause in the same chain.
    const AnalyticsError* rec = base::As<AnalyticsError>(o.err);
    ASSERT_NE(rec, nullptr) << o.err.Message();
    EXPECT_EQ(rec->Statement, "SELECT 2");
    EXPECT_EQ(rec->ClientContextID, "id7");
    EXPECT_EQ(rec->HTTPResponseCode, 500);
    ASSERT_FALSE(rec->Errors.empty()) << c.list;
    // A classified error leaves ErrorText empty. An unclassified one keeps the raw list there, so
    // the service's answer is not lost.
    if (c.want) {
      EXPECT_TRUE(base::Is(o.err, c.want)) << c.list << ": " << o.err.Message();
      EXPECT_EQ(rec->ErrorText, "");
    } else {
      EXPECT_EQ(rec->InnerError.Message(), "analytics error") << c.list;
      EXPECT_EQ(rec->ErrorText, c.list);
    }
  }
  // The fake counts sends over the whole loop: 9 cases, 9 sends. One retry would make it 10.
  EXPECT_EQ(http.Sent().size(), cases.size());  // none of them is retried
}

TEST(ParseAnalyticsError, BodyShapes) {
  // The member is spelled "Errors" here and "errors" further down; the parser takes both.
  analyticsErrorParse p = parseAnalyticsError(R"({"Errors":[{"code":23007,"msg":"full","retriable":true}]})");
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0].Code, 23007u);
  EXPECT_EQ(p.errors[0].Message, "full");
  EXPECT_TRUE(base::Is(p.classified, ErrJobQueueFull));

  // Valid JSON that is not an object yields no entries, no classification and no text, the same as
  // an object without a list.
  p = parseAnalyticsError("[1]");
  EXPECT_TRUE(p.errors.empty());
  EXPECT_FALSE(p.classified);
  EXPECT_EQ(p.errorText, "");

  // A list that does not decode gives no entries; its text is kept.
  p = parseAnalyticsError(R"({"errors":[{"code":"x"}]})");
  EXPECT_TRUE(p.errors.empty());
  EXPECT_FALSE(p.classified);
  // The kept text is the list alone, without the object around it.
  EXPECT_EQ(p.errorText, R"([{"code":"x"}])");

  p = parseAnalyticsError("{}");
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.errorText, "");
}

// The strategy grants the retry, but with no deadline the query ends in a timeout in place of a
// second send. The timeout and the analytics record are both found in the one error.
TEST_F(AnalyticsTest, TemporaryFailureWithoutADeadlineEndsInATimeoutAndIsNotResent) {
  auto strategy = std::make_shared<grantingStrategy>(1ms);
  http.Script({503, errorsBody(R"([{"code":23000,"msg":"busy"}])")});
  // This reply must stay unused: if the request were sent again, the query would succeed and the
  // test would fail.
  http.Script({200, R"({"results":[]})"});
  outcome o = Run({.Payload = R"({"statement":"S","readonly":true})", .RetryStrategy = strategy});
  ASSERT_TRUE(o.err);
  const AnalyticsError* rec = base::As<AnalyticsError>(o.err);
  ASSERT_NE(rec, nullptr) << o.err.Message();
  const TimeoutError* te = base::As<TimeoutError>(o.err);
  ASSERT_NE(te, nullptr) << o.err.Message();
  // The operation is "http" here, while a deadline that has passed before the first send reports
  // "AnalyticsQuery".
  EXPECT_EQ(te->OperationID, "http");
  EXPECT_TRUE(base::Is(o.err, ErrUnambiguousTimeout));
  // The attempt is counted once the strategy grants it, even though no second send follows.
  EXPECT_EQ(te->RetryAttempts, 1u);
  EXPECT_EQ(rec->Statement, "S");
  EXPECT_EQ(http.Sent().size(), 1u);
  // "readonly" made the request idempotent for the retry decision.
  EXPECT_EQ(strategy->sawIdempotent, std::vector<bool>{true});
}

// Each send writes the time left until the same deadline, so the value shrinks with each retry.
// Two temporary failures are retried and the syntax error then ends the query.
TEST_F(AnalyticsTest, TemporaryFailuresAreRetriedWithAFreshTimeout) {
  // The 20 ms wait separates the sends, so the three timeouts differ clearly: about 60 s, then at
  // least 20 ms and 40 ms less.
  auto strategy = std::make_shared<grantingStrategy>(20ms);
  http.Script({503, errorsBody(R"([{"code":23003,"msg":"a"}])")});
  http.Script({503, errorsBody(R"([{"code":23007,"msg":"b"}])")});
  http.Script({500, errorsBody(R"([{"code":24000,"msg":"c"}])")});
  outcome o = Run({.Payload = R"({"statement":"S"})", .RetryStrategy = strategy, .Deadline = Clock::now() + 60s});
  EXPECT_TRUE(base::Is(o.err, ErrParsingFailure)) << o.err.Message();
  std::vector<sentRequest> sent = http.Sent();
  ASSERT_EQ(sent.size(), 3u);
  auto timeoutOf = [](const std::string& body) {
    base::Result<nlohmann::json> j = base::ParseJson(body);
    return *base::ParseDuration(j->at("timeout").get<std::string>());
  };
  EXPECT_GT(timeoutOf(sent[0].body), timeoutOf(sent[1].body));
  EXPECT_GT(timeoutOf(sent[1].body), timeoutOf(sent[2].body));
  // Three sends make two retries; the first send is not counted.
  EXPECT_EQ(http.lastRequest->RetryAttempts(), 2u);
  // The strategy was asked twice and not about the last error, which is not temporary. A request
  // that is not idempotent is still retried when the strategy grants it.
  EXPECT_EQ(strategy->sawIdempotent, (std::vector<bool>{false, false}));
}

TEST_F(AnalyticsTest, RetryRefusedReturnsTheServiceError) {
  http.Script({503, errorsBody(R"([{"code":23000,"msg":"busy"}])")});
  outcome o = Run({.Payload = R"({})", .Deadline = Clock::now() + 60s});  // no strategy: no retry
  EXPECT_TRUE(base::Is(o.err, ErrTemporaryFailure)) << o.err.Message();
  // A refused retry hands back the service's own error and does not turn it into a timeout,
  // although a deadline was set.
  EXPECT_EQ(base::As<TimeoutError>(o.err), nullptr);
  EXPECT_EQ(http.Sent().size(), 1u);
}

TEST_F(AnalyticsTest, PassedDeadlineSendsNothing) {
  // The deadline is already 1 ms in the past when the query starts.
  outcome o = Run({.Payload = R"({"statement":"S","client_context_id":"c9"})", .Deadline = Clock::now() - 1ms});
  ASSERT_TRUE(o.err);
  const TimeoutError* te = base::As<TimeoutError>(o.err);
  ASSERT_NE(te, nullptr) << o.err.Message();
  EXPECT_EQ(te->OperationID, "AnalyticsQuery");
  // The client context ID is carried as the timeout's opaque value, so the two can be matched in
  // logs.
  EXPECT_EQ(te->Opaque, "c9");
  // Nothing went out, so the service cannot have run the statement; the timeout is therefore
  // unambiguous.
  EXPECT_TRUE(base::Is(o.err, ErrUnambiguousTimeout));
  const AnalyticsError* rec = base::As<AnalyticsError>(o.err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->ClientContextID, "c9");
  EXPECT_EQ(rec->Statement, "S");
  EXPECT_TRUE(http.Sent().empty());
}

TEST_F(AnalyticsTest, NullPayloadStartsFromAnEmptyObject) {
  http.Script({500, "{}"});
  // JSON null, with spaces around it, is accepted and treated as {}.
  Run({.Payload = " null ", .Deadline = Clock::now() + 30s});
  base::Result<nlohmann::json> body = base::ParseJson(http.Sent().at(0).body);
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->is_object()) << body->dump();
  // The timeout is the one member: no client context ID is made up for a payload without one.
  EXPECT_EQ(body->size(), 1u);
  EXPECT_TRUE(body->contains("timeout"));
}

TEST_F(AnalyticsTest, NonObjectPayloadIsAnImmediateError) {
  // An array, a string, a truncated object and empty text: the first two are valid JSON but not
  // objects, the others do not parse.
  for (const char* payload : {"[1]", "\"s\"", "{", ""}) {
    bool called = false;
    // Calls the component directly because Run would hide whether the error came from the call or
    // from the callback.
    auto op = comp.AnalyticsQuery({.Payload = payload}, [&](auto, const base::Error&) { called = true; });
    ASSERT_FALSE(op) << payload;
    const AnalyticsError* rec = base::As<AnalyticsError>(op.error());
    ASSERT_NE(rec, nullptr) << payload;
    EXPECT_TRUE(rec->InnerError.Message().starts_with("expected a JSON payload: ")) << rec->InnerError.Message();
    // A refused query does not also run the callback, so the caller sees the error once.
    EXPECT_FALSE(called);
  }
  EXPECT_TRUE(http.Sent().empty());
}

TEST_F(AnalyticsTest, CancellationReachesTheCallbackUnchanged) {
  // While the send is in flight.
  http.Script({0, "", true});
  std::promise<base::Error> p;
  auto op = comp.AnalyticsQuery({.Payload = "{}"}, [&](auto, const base::Error& e) { p.set_value(e); });
  ASSERT_TRUE(op);
  // Without this wait the cancellation could come before the request was handed to the HTTP
  // component, which is a different case.
  http.WaitSent(1);
  (*op)->Cancel();
  // Compared with equality and not with Is: the cancellation arrives as it is, without an
  // analytics record around it.
  EXPECT_EQ(p.get_future().get(), errRequestCanceled);

  // While waiting to retry.
  http.Script({503, errorsBody(R"([{"code":23000,"msg":"busy"}])")});
  std::promise<base::Error> p2;
  // The wait of 1 h ends before the 2 h deadline, so neither a retry nor a timeout can finish the
  // query during the test; cancellation has to.
  auto op2 = comp.AnalyticsQuery(
      {.Payload = "{}", .RetryStrategy = std::make_shared<grantingStrategy>(1h), .Deadline = Clock::now() + 2h},
      [&](auto, const base::Error& e) { p2.set_value(e); });
  ASSERT_TRUE(op2);
  // The count runs over the whole test, so the second send is the first one of this query.
  http.WaitSent(2);
  (*op2)->Cancel();
  EXPECT_EQ(p2.get_future().get(), errRequestCanceled);
}

TEST_F(AnalyticsTest, ReaderReportsMetadataErrorsAndReleasesTheRequest) {
  http.Script({200, R"({"requestID":"r","results":[{"a":1},2],"errors":[{"code":24045,"msg":"gone"}]})"});
  outcome o = Run({.Payload = R"({"statement":"S"})"});
  ASSERT_FALSE(o.err) << o.err.Message();
  // Copied out so that the test can still ask about the request's context once the reader is done
  // with it.
  const base::Context ctx = *http.lastRequest->Context;
  // The metadata follows the rows in the stream, so it is refused until they have been read.
  EXPECT_EQ(o.reader->MetaData().error().Message(), "the result must be closed before accessing the meta-data");
  EXPECT_EQ(o.reader->NextRow(), R"({"a":1})");
  // One of two rows has been read, so the request must still be alive.
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(o.reader->NextRow(), "2");
  EXPECT_EQ(o.reader->NextRow(), std::nullopt);
  EXPECT_TRUE(ctx.IsDone());  // read to the end: the request is over

  // The 200 and the rows arrived before the errors did, so a failure can surface after good rows.
  // Callers must check Err after the last row.
  base::Error err = o.reader->Err();
  const AnalyticsError* rec = base::As<AnalyticsError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrDatasetNotFound));
  EXPECT_EQ(rec->Statement, "S");
  EXPECT_EQ(rec->HTTPResponseCode, 200);
  ASSERT_EQ(rec->Errors.size(), 1u);
  EXPECT_EQ(rec->Errors[0].Message, "gone");

  // Without errors in the metadata, no error; Close releases the request.
  http.Script({200, R"({"results":[3,4],"status":"success"})"});
  o = Run({.Payload = "{}"});
  ASSERT_FALSE(o.err);
  const base::Context ctx2 = *http.lastRequest->Context;
  EXPECT_EQ(o.reader->NextRow(), "3");
  // Row 4 is still unread: closing early must also end the request, and without an error.
  EXPECT_FALSE(o.reader->Close());
  EXPECT_TRUE(ctx2.IsDone());

  http.Script({200, R"({"results":[],"status":"success"})"});
  o = Run({.Payload = "{}"});
  EXPECT_EQ(o.reader->NextRow(), std::nullopt);
  EXPECT_FALSE(o.reader->Err());
  // The metadata is the response object without its results member.
  EXPECT_EQ(*o.reader->MetaData(), R"({"status":"success"})");
}

TEST_F(AnalyticsTest, MalformedSuccessBodyIsAnAnalyticsErrorWithItsStatus) {
  // Valid JSON with a success status, but an array where the reader needs an object. The error
  // arrives through the callback, before a reader exists.
  http.Script({200, R"([1,2])"});
  outcome o = Run({.Payload = R"({"statement":"S"})"});
  ASSERT_TRUE(o.err);
  const AnalyticsError* rec = base::As<AnalyticsError>(o.err);
  ASSERT_NE(rec, nullptr) << o.err.Message();
  EXPECT_EQ(rec->HTTPResponseCode, 200);
  EXPECT_EQ(rec->InnerError.Message(), "expected an opening brace for the result");
  // There was no error list to keep, and the body itself is not put here.
  EXPECT_EQ(rec->ErrorText, "");
}

TEST_F(AnalyticsTest, TransportErrorsAreWrapped) {
  // No reply scripted: the fake fails the send.
  outcome o = Run({.Payload = R"({"statement":"S"})"});
  const AnalyticsError* rec = base::As<AnalyticsError>(o.err);
  ASSERT_NE(rec, nullptr) << o.err.Message();
  EXPECT_EQ(rec->InnerError.Message(), "no reply scripted");
  // No response came, so the status stays 0.
  EXPECT_EQ(rec->HTTPResponseCode, 0);
}

}  // namespace
}  // namespace quillon
