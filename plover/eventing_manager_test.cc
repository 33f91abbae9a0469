// The eventing manager's REST form over a scripted executor: each operation's request and span at
// both levels, the body sent, the reply codes, the scope filter, and secrets kept to the body.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/eventing_manager.h"
#include "plover/logging_test_util.h"
#include "plover/mgmt_rest.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"

namespace plover {
namespace {

using testutil::recordedSpan;
using testutil::scriptedMgmt;

// Drives the core provider directly, without managers or runner: requests end in a scripted
// executor that records them and plays back queued replies, and spans end in a recorder.
class EventingManagerCoreTest : public ::testing::Test {
 protected:
  EventingManagerCoreTest() {
    provider_.mgmt = mgmt_;
    provider_.tracer = std::make_shared<tracerWrapper>(spans_);
  }
  // Queues one reply; requests take them in the order queued.
  void Reply(uint32_t status, std::string body) { mgmt_->replies.push_back({.status = status, .body = std::move(body)}); }

  std::shared_ptr<scriptedMgmt> mgmt_ = std::make_shared<scriptedMgmt>();
  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  eventingManagementProviderCore provider_;
};

using eventingCall = std::function<bool(eventingManagementProviderCore&, const keyspace*)>;

// One row per operation: what it should send, and a call that returns true on success, whichever
// of Error or Result the operation gives back.
struct eventingOpCase {
  const char* shortName;
  const char* method;
  std::string path;  // before the scope query
  bool scoped;       // the scope query is added
  eventingCall call;
};

// Builds the table for one function name. The escaped form is passed in rather than computed, so
// the expected paths don't depend on the escaping being tested.
std::vector<eventingOpCase> eventingOps(const std::string& name, const std::string& escaped) {
  const std::string fn = "/api/v1/functions/" + escaped;
  return {
      {"upsert_function", "POST", fn, true,
       [name](auto& p, const keyspace* s) {
         EventingFunction f;
         f.Name = name;
         // An Error is true when it holds a failure, hence the negation; the operations that
         // return a Result use has_value() instead.
         return !p.UpsertFunction(s, f, {});
       }},
      {"drop_function", "DELETE", fn, true, [name](auto& p, const keyspace* s) { return !p.DropFunction(s, name, {}); }},
      {"deploy_function", "POST", fn + "/deploy", true,
       [name](auto& p, const keyspace* s) { return !p.DeployFunction(s, name, {}); }},
      {"undeploy_function", "POST", fn + "/undeploy", true,
       [name](auto& p, const keyspace* s) { return !p.UndeployFunction(s, name, {}); }},
      {"pause_function", "POST", fn + "/pause", true,
       [name](auto& p, const keyspace* s) { return !p.PauseFunction(s, name, {}); }},
      {"resume_function", "POST", fn + "/resume", true,
       [name](auto& p, const keyspace* s) { return !p.ResumeFunction(s, name, {}); }},
      {"get_all_functions", "GET", "/api/v1/functions", false,
       [](auto& p, const keyspace* s) { return p.GetAllFunctions(s, {}).has_value(); }},
      {"get_function", "GET", fn, true,
       [name](auto& p, const keyspace* s) { return p.GetFunction(s, name, {}).has_value(); }},
      {"functions_status", "GET", "/api/v1/status", false,
       [](auto& p, const keyspace* s) { return p.FunctionsStatus(s, {}).has_value(); }},
  };
}

// Runs nine operations at two levels. The names contain a space and a slash, the characters that
// would split or break a path if sent raw: "a b/c" must become a%20b%2Fc as one path segment.
TEST_F(EventingManagerCoreTest, EachOperationsRequestAndSpanAtBothLevels) {
  const std::string name = "a b/c";
  const keyspace scope{"b 1", "s/1", ""};
  // The cast gives both list elements the same type; a bare nullptr beside &scope would not let
  // the loop deduce one.
  for (const keyspace* s : {static_cast<const keyspace*>(nullptr), &scope}) {
    SCOPED_TRACE(s ? "scope level" : "cluster level");
    for (const eventingOpCase& c : eventingOps(name, "a%20b%2Fc")) {
      SCOPED_TRACE(c.shortName);
      // Cleared for each operation so that the counts of one below mean this call alone.
      mgmt_->requests.clear();
      spans_->spans.clear();
      // The body must fit what the operation decodes: an object with apps for the status and an
      // array for the list. Wrapping in std::string compares the text, not the pointers.
      Reply(200, c.shortName == std::string("functions_status") ? R"({"apps":[]})" : "[]");
      // A single function is decoded from an object, so the array queued above is replaced before
      // the call.
      if (c.shortName == std::string("get_function")) mgmt_->replies.back().body = "{}";
      ASSERT_TRUE(c.call(provider_, s));
      ASSERT_EQ(mgmt_->requests.size(), 1u);
      const mgmtRequest& r = mgmt_->requests[0];
      // The list and the status stay without a query even with a scope; their replies are filtered
      // instead. The others get bucket and scope, each escaped.
      const std::string path = c.path + (s && c.scoped ? "?bucket=b%201&scope=s%2F1" : "");
      EXPECT_EQ(r.Service, ServiceTypeEventing);
      EXPECT_EQ(r.Method, c.method);
      EXPECT_EQ(r.Path, path);
      EXPECT_EQ(r.ContentType, "");
      EXPECT_EQ(r.UniqueID, "");
      // Holds for the GETs as well: no eventing request is marked idempotent.
      EXPECT_FALSE(r.IsIdempotent);
      ASSERT_EQ(spans_->spans.size(), 1u);
      const recordedSpan& span = *spans_->spans[0];
      EXPECT_EQ(span.name, std::string("manager_eventing_") + c.shortName);
      // The span must be closed by the time the call returns.
      EXPECT_TRUE(span.ended);
      EXPECT_EQ(span.attr("db.orvelle.service"), "management");
      EXPECT_EQ(span.attr("db.name"), s ? "b 1" : "*");
      EXPECT_EQ(span.attr("db.orvelle.scope"), s ? "s/1" : "*");
      EXPECT_EQ(span.attr("db.operation"), std::string(c.method) + " " + path);
      // The request carries the operation's own span as parent, so spans made further down hang
      // under it. The cast throws if the context holds another type, which also fails the test.
      EXPECT_EQ(std::any_cast<recordedSpan*>(r.parentSpanCtx), &span);
    }
  }
}

TEST_F(EventingManagerCoreTest, TheOptionsReachTheRequest) {
  DropEventingFunctionOptions opts;
  opts.Timeout = std::chrono::seconds(7);
  opts.ParentSpan = std::make_shared<recordedSpan>();
  // No reply is queued: the scripted executor answers such a request with a success, which the
  // upsert test relies on too.
  ASSERT_FALSE(provider_.DropFunction(nullptr, "f", opts));
  ASSERT_EQ(mgmt_->requests.size(), 1u);
  EXPECT_EQ(mgmt_->requests[0].Timeout, base::Duration(std::chrono::seconds(7)));
  ASSERT_EQ(spans_->spans.size(), 1u);
  // Compared by address: the operation's span must be a child of the very span given in the
  // options.
  EXPECT_EQ(spans_->spans[0]->parent, opts.ParentSpan.get());
}

// Checks the body byte by byte for an almost empty function, then that a function which can't be
// encoded never reaches the executor.
TEST_F(EventingManagerCoreTest, TheUpsertBodyAndItsRefusal) {
  EventingFunction f;
  f.Name = "f";
  const keyspace scope{"b1", "s1", ""};
  ASSERT_FALSE(provider_.UpsertFunction(nullptr, f, {}));
  ASSERT_FALSE(provider_.UpsertFunction(&scope, f, {}));
  ASSERT_EQ(mgmt_->requests.size(), 2u);
  // The expected text leaves off the closing brace so that both levels can share it. The cluster
  // body just closes, while the scope body first adds function_scope. Comparing strings also pins
  // the field order.
  const std::string form = R"({"appname":"f","appcode":"","version":"","settings":{"deployment_status":false,)"
                           R"("processing_status":false},"depcfg":{"metadata_bucket":"","source_bucket":""})";
  EXPECT_EQ(mgmt_->requests[0].Body, form + "}");
  EXPECT_EQ(mgmt_->requests[1].Body, form + R"(,"function_scope":{"bucket":"b1","scope":"s1"}})");

  // The binding has a null auth. Encoding refuses it with an error that names the binding, so a
  // caller with several can find the one at fault.
  f.UrlBindings = {{"http://h", "noAuthGiven", nullptr, false, false}};
  base::Error err = provider_.UpsertFunction(&scope, f, {});
  EXPECT_TRUE(base::Is(err, ErrInvalidArgument));
  EXPECT_NE(err.Message().find("noAuthGiven"), std::string::npos) << err.Message();
  EXPECT_EQ(mgmt_->requests.size(), 2u) << "nothing sent";
}

// Each row is one reply to the same DropFunction call. The error must match the code found in the
// body, and in every row carry an HTTPError with the status and text as received.
TEST_F(EventingManagerCoreTest, ErrorReplies) {
  struct Case {
    uint32_t status;
    std::string body;
    const base::Error* want;  // none: a plain error whose text is the body
  };
  // The first two rows differ only in status, showing that the code decides. In the row with two
  // codes the later one in the text wins, so the choice follows the mapping's own order of checks,
  // not the position. Status 201 fails although it is a 2xx.
  const Case cases[] = {
      {404, R"({"name":"ERR_APP_NOT_FOUND_TS"})", &ErrEventingFunctionNotFound},
      {400, R"({"name":"ERR_APP_NOT_FOUND_TS"})", &ErrEventingFunctionNotFound},
      {500, "ERR_APP_NOT_DEPLOYED", &ErrEventingFunctionNotDeployed},
      {400, "ERR_HANDLER_COMPILATION", &ErrEventingFunctionCompilationFailure},
      {400, "ERR_SRC_MB_SAME", &ErrEventingFunctionIdenticalKeyspace},
      {400, "ERR_APP_NOT_BOOTSTRAPPED", &ErrEventingFunctionNotBootstrapped},
      {400, "ERR_APP_NOT_UNDEPLOYED", &ErrEventingFunctionDeployed},
      {400, "ERR_COLLECTION_MISSING", &ErrCollectionNotFound},
      {400, "ERR_BUCKET_MISSING", &ErrBucketNotFound},
      {400, "ERR_COLLECTION_MISSING then ERR_APP_NOT_DEPLOYED", &ErrEventingFunctionNotDeployed},
      {200 + 1, "{}", nullptr},
      {429, "too many requests", nullptr},
      {400, "err_app_not_found_ts", nullptr},  // codes are matched case-sensitively
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply(c.status, c.body);
    base::Error err = provider_.DropFunction(nullptr, "f", {});
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    } else {
      // Status 429 gets no special meaning here: without a known code it stays a plain error
      // carrying the body's text.
      EXPECT_FALSE(base::Is(err, ErrRateLimitedFailure));
      EXPECT_NE(err.Message().find(c.body), std::string::npos) << err.Message();
    }
    auto* rec = base::As<HTTPError>(err);
    ASSERT_TRUE(rec) << err.Message();
    EXPECT_EQ(rec->StatusCode, c.status);
    EXPECT_EQ(rec->ErrorText, c.body);
  }
  // Every reply's body is closed once, error replies included; thirteen rows make thirteen closes.
  EXPECT_EQ(mgmt_->closes, static_cast<int>(std::size(cases)));

  // Swaps in an executor whose reply body fails while being read. The message must then still say
  // which operation failed.
  auto broken = std::make_shared<testutil::brokenBodyMgmt>();
  provider_.mgmt = broken;
  base::Error err = provider_.PauseFunction(nullptr, "f", {});
  EXPECT_NE(err.Message().find("failed eventing pause_function"), std::string::npos) << err.Message();
}

// One listing is read at both levels to show which entries each keeps, followed by the edge cases
// of empty, null and broken replies.
TEST_F(EventingManagerCoreTest, TheScopeFilter) {
  // The cluster level takes entries with no scope or with "*" for both parts. The entry b1star,
  // with a bucket but a starred scope, belongs to neither level asked for here, and B1 differs
  // from b1 since names are compared with case.
  const std::string listed =
      R"([{"appname":"none"},{"appname":"stars","function_scope":{"bucket":"*","scope":"*"}},)"
      R"({"appname":"b1star","function_scope":{"bucket":"b1","scope":"*"}},)"
      R"({"appname":"mine","function_scope":{"bucket":"b1","scope":"s1"}},)"
      R"({"appname":"case","function_scope":{"bucket":"B1","scope":"s1"}},)"
      R"({"appname":"mine2","function_scope":{"bucket":"b1","scope":"s1"}}])";
  const keyspace scope{"b1", "s1", ""};
  auto names = [](const base::Result<std::vector<EventingFunction>>& r) {
    std::vector<std::string> out;
    // Dereferences the result unchecked, so callers assert success first.
    for (const EventingFunction& f : *r) out.push_back(f.Name);
    return out;
  };
  Reply(200, listed);
  auto cluster = provider_.GetAllFunctions(nullptr, {});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  EXPECT_EQ(names(cluster), (std::vector<std::string>{"none", "stars"}));
  Reply(200, listed);
  auto scoped = provider_.GetAllFunctions(&scope, {});
  ASSERT_TRUE(scoped);
  EXPECT_EQ(names(scoped), (std::vector<std::string>{"mine", "mine2"}));

  // A JSON null counts as an empty list, not as a failure.
  for (const char* empty : {"[]", "null"}) {
    Reply(200, empty);
    auto r = provider_.GetAllFunctions(&scope, {});
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty());
  }
  // For a single function null is accepted as well and gives a record with its fields unset.
  Reply(200, "null");
  auto one = provider_.GetFunction(&scope, "f", {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Name, "");
  // Text that isn't complete JSON is an error even though the status is 200.
  Reply(200, "[");
  EXPECT_FALSE(provider_.GetAllFunctions(nullptr, {}));

  // Of five entries, b and d match the scope b1/s1; c has the right bucket but another scope, and
  // a and e have none.
  Reply(200, R"({"apps":[{"name":"a"},{"name":"b","function_scope":{"bucket":"b1","scope":"s1"}},)"
             R"({"name":"c","function_scope":{"bucket":"b1","scope":"s2"}},)"
             R"({"name":"d","function_scope":{"bucket":"b1","scope":"s1"}},{"name":"e"}],"num_eventing_nodes":4})");
  auto st = provider_.FunctionsStatus(&scope, {});
  ASSERT_TRUE(st);
  // The node count describes the whole service, so the filter leaves it at 4 although only two
  // functions remain.
  EXPECT_EQ(st->NumEventingNodes, 4);
  ASSERT_EQ(st->Functions.size(), 2u);
  EXPECT_EQ(st->Functions[0].Name, "b");
  EXPECT_EQ(st->Functions[1].Name, "d");
}

// A binding's password and key go in the body and nowhere else, a failed send included.
TEST_F(EventingManagerCoreTest, SecretsOnlyInTheBody) {
  // Created before any call so that whatever the provider logs during them is counted.
  testutil::RecordingLogger logs;
  EventingFunction f;
  f.Name = "f";
  f.UrlBindings = {
      {"http://h", "a", std::make_shared<EventingFunctionUrlAuthDigest>("u", "digestSecret77"), false, false},
      {"http://h", "b", std::make_shared<EventingFunctionUrlAuthBearer>("bearerSecret77"), false, false}};
  // Gathers the errors of two different failures, a send that never got a reply and a refusal by
  // the service, as each builds its message in its own way.
  std::vector<base::Error> errors;
  mgmt_->replies.push_back({.err = base::Error::New("connection refused")});
  errors.push_back(provider_.UpsertFunction(nullptr, f, {}));
  Reply(500, "ERR_APP_NOT_UNDEPLOYED");
  errors.push_back(provider_.UpsertFunction(nullptr, f, {}));
  ASSERT_EQ(mgmt_->requests.size(), 2u);
  // First makes sure that both values were really sent; without that, the searches below would
  // pass on a body that had lost them.
  EXPECT_NE(mgmt_->requests[0].Body.find("digestSecret77"), std::string::npos);
  EXPECT_NE(mgmt_->requests[0].Body.find("bearerSecret77"), std::string::npos);
  // Looks for each value in the places that outlive the request: error messages, log lines and
  // span attributes.
  for (const char* secret : {"digestSecret77", "bearerSecret77"}) {
    for (const base::Error& e : errors) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message().find(secret), std::string::npos) << e.Message();
    }
    EXPECT_EQ(logs.Count(secret), 0u);
    EXPECT_EQ(testutil::spanAttributeWith(*spans_, secret), "");
  }
}

}  // namespace
}  // namespace plover
