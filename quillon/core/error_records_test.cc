/*
 * Checks the two JSON forms of the error records byte for byte, and how records behave inside an
 * error chain. Builders fill a KeyValueError or a TimeoutError completely; the service records go
 * through one table that holds actual and expected texts side by side. TimeoutError is also read
 * back, both from input that succeeds and from input that must leave the record as it was. The
 * last tests cover the JSON of bare error values and a writer failure caused by invalid raw JSON,
 * whose log lines are captured and counted.
 */
#include "quillon/core/error_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/core/log_test_util.h"

namespace quillon {
namespace {

// A marshalling failure is recorded without ending the test, and the empty string returned in its
// place then fails the caller's comparison as well. The streamed json.error() is evaluated only
// when the expectation fails, so it is not reached on a result that holds a value.
template <class R>
std::string Serialised(const R& record) {
  base::Result<std::string> json = base::Marshal(record);
  EXPECT_TRUE(json.has_value()) << json.error().Message();
  return json.value_or("");
}

// Gives every field a non-empty value, so a key that goes missing from either form shows up as a
// difference. The resource units are set for the opposite reason: they must appear in neither
// output.
KeyValueError FullKeyValueError() {
  KeyValueError e;
  e.InnerError = errDocumentNotFound;
  e.StatusCode = memd::StatusKeyNotFound;
  e.DocumentKey = "a<b>&c";
  e.BucketName = "default";
  e.ScopeName = "_default";
  e.CollectionName = "_default";
  e.CollectionID = 8;
  e.ErrorName = "KEY_ENOENT";
  e.ErrorDescription = "Not Found";
  e.Opaque = 42;
  e.Context = "ctx";
  e.Ref = "ref-1";
  e.RetryReasons = {&KVLockedRetryReason, &KVTemporaryFailureRetryReason};
  e.RetryAttempts = 3;
  e.LastDispatchedTo = "127.0.0.1:11210";
  e.LastDispatchedFrom = "127.0.0.1:50000";
  e.LastConnectionID = "abc/def";
  e.Internal.ResourceUnits = ResourceUnitResult{1, 2};
  return e;
}

// StatusCode stays at StatusSuccess here, which counts as empty, so not even a status key remains
// between the braces.
TEST(KeyValueErrorTest, OnlyAnInnerErrorPrintsAnEmptyObject) {
  KeyValueError e;
  e.InnerError = errDocumentNotFound;
  EXPECT_EQ(e.Error(), "document not found | {}");
  EXPECT_EQ(Serialised(e), R"({"msg":"document not found"})");
}

TEST(KeyValueErrorTest, EveryFieldInOrderBothForms) {
  const KeyValueError e = FullKeyValueError();
  // Both forms share everything after the inner error's text, so one expected string serves twice:
  // after "document not found | {" in the text and after the "msg" member in the serialised form.
  const std::string fields =
      R"("status_code":1,"document_key":"a\u003cb\u003e\u0026c","bucket":"default","scope":"_default",)"
      R"("collection":"_default","collection_id":8,"error_name":"KEY_ENOENT","error_description":"Not Found",)"
      R"("opaque":42,"context":"ctx","ref":"ref-1","retry_reasons":["KV_LOCKED","KV_TEMPORARY_FAILURE"],)"
      R"("retry_attempts":3,"last_dispatched_to":"127.0.0.1:11210","last_dispatched_from":"127.0.0.1:50000",)"
      R"("last_connection_id":"abc/def")";
  EXPECT_EQ(e.Error(), "document not found | {" + fields + "}");
  const std::string serialised = Serialised(e);
  EXPECT_EQ(serialised, R"({"msg":"document not found",)" + fields + "}");

  const nlohmann::json back = nlohmann::json::parse(serialised);
  EXPECT_EQ(back.at("document_key"), "a<b>&c");
  EXPECT_EQ(back.at("retry_reasons"), nlohmann::json::array({"KV_LOCKED", "KV_TEMPORARY_FAILURE"}));
  EXPECT_EQ(back.at("opaque"), 42);
}

TEST(KeyValueErrorTest, IsFoundInAChainAndUnwrapsToItsInnerError) {
  // The chain is the "get" wrapper, the record, the twin errDocumentNotFound, then
  // ErrDocumentNotFound. As stops at the second link and Is walks on to the last, which works only
  // because MakeError puts the record's InnerError into the chain.
  base::Error err = base::Wrap("get", MakeError(FullKeyValueError()));
  const KeyValueError* found = base::As<KeyValueError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->DocumentKey, "a<b>&c");
  EXPECT_TRUE(base::Is(err, ErrDocumentNotFound));
  EXPECT_EQ(err.Message(), "get: " + FullKeyValueError().Error());
}

struct RecordCase {
  const char* name;
  std::string text;
  std::string serialised;
  std::string want_text;
  std::string want_serialised;
};

template <class R>
RecordCase MakeCase(const char* name, const R& r, std::string want_text, std::string want_serialised) {
  return {name, r.Error(), Serialised(r), std::move(want_text), std::move(want_serialised)};
}

TEST(ServiceErrorsTest, TextAndSerialisedForms) {
  QERVAError q;
  q.InnerError = errPlanningFailure;
  q.Statement = "SELECT 1";
  q.ClientContextID = "ctx1";
  // The first entry sets the optional members and the second leaves them at false and empty, so
  // one list shows both outcomes. The raw message 12 comes out as a bare number, not as a quoted
  // string.
  q.Errors = {{4000, "no plan", true, {{"code", base::RawMessage{"12"}}}}, {5000, "m", false, {}}};
  q.Endpoint = "http://127.0.0.1:8093";
  q.RetryReasons = {&QueryIndexNotFoundRetryReason};
  q.RetryAttempts = 1;
  q.ErrorText = "raw";
  q.HTTPResponseCode = 500;
  // The forms part only after this shared portion: the text goes on with error_text and
  // status_code, the serialised form with status_code alone.
  const std::string q_head =
      R"("statement":"SELECT 1","client_context_id":"ctx1","errors":[{"code":4000,"message":"no plan","retry":true,)"
      R"("reason":{"code":12}},{"code":5000,"message":"m"}],"endpoint":"http://127.0.0.1:8093",)"
      R"("retry_reasons":["QUERY_INDEX_NOT_FOUND"],"retry_attempts":1)";

  AnalyticsError a;
  a.InnerError = errJobQueueFull;
  a.Statement = "s";
  a.Errors = {{23007, "full"}};
  a.ErrorText = "t";
  a.HTTPResponseCode = 503;

  ViewError v;
  v.InnerError = errViewNotFound;
  v.DesignDocumentName = "dd";
  v.ViewName = "v";
  v.Errors = {{"n1", "not_found"}};
  v.Endpoint = "e";
  v.ErrorText = "x";
  v.HTTPResponseCode = 404;

  SearchError bare;
  bare.InnerError = errIndexNotFound;
  SearchError s = bare;
  s.IndexName = "idx";
  // The expected output has no space after the colon, so this also pins that the writer compacts
  // raw JSON rather than copying it through.
  s.Query = base::RawMessage{R"({"match": "x"})"};
  s.HTTPResponseCode = 400;
  s.Endpoint = "e";
  s.RetryReasons = {&SearchTooManyRequestsRetryReason};
  s.RetryAttempts = 2;
  const std::string s_body =
      R"("index_name":"idx","query":{"match":"x"},"error_text":"","status_code":400,"endpoint":"e",)"
      R"("retry_reasons":["SEARCH_TOO_MANY_REQUESTS"],"retry_attempts":2})";

  HTTPError h;
  h.InnerError = errServiceNotAvailable;
  h.UniqueID = "u1";
  h.Endpoint = "e";

  const RecordCase cases[] = {
      MakeCase("query", q, "planning failure | {" + q_head + R"(,"error_text":"raw","status_code":500})",
           R"({"msg":"planning failure",)" + q_head + R"(,"status_code":500})"),
      MakeCase("analytics", a,
           R"(job queue full | {"statement":"s","errors":[{"Code":23007,"Message":"full"}],"error_text":"t",)"
           R"("status_code":503})",
           R"({"msg":"job queue full","statement":"s","errors":[{"Code":23007,"Message":"full"}],"status_code":503})"),
      MakeCase("view", v,
           R"(view not found | {"design_document_name":"dd","view_name":"v","errors":[{"SourceNode":"n1",)"
           R"("Message":"not_found"}],"endpoint":"e","error_text":"x","status_code":404})",
           R"({"msg":"view not found","design_document_name":"dd","view_name":"v","errors":[{"SourceNode":"n1",)"
           R"("Message":"not_found"}],"endpoint":"e","status_code":404})"),
      MakeCase("search, error_text always", bare, R"(index not found | {"error_text":""})",
           R"({"msg":"index not found","error_text":""})"),
      MakeCase("search", s, "index not found | {" + s_body, R"({"msg":"index not found",)" + s_body),
      MakeCase("http", h, R"(service not available | {"unique_id":"u1","endpoint":"e"})",
           R"({"msg":"service not available","unique_id":"u1","endpoint":"e"})"),
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want_text);
    EXPECT_EQ(c.serialised, c.want_serialised);
    EXPECT_TRUE(nlohmann::json::accept(c.serialised));
  }
}

TimeoutError FullTimeoutError() {
  TimeoutError t;
  t.InnerError = errAmbiguousTimeout;
  t.OperationID = "Get";
  t.Opaque = "42";
  // 1500 nanoseconds is not a whole number of microseconds: the text form prints 1500, while the
  // serialised form truncates it to 1.
  t.TimeObserved = base::Duration(1500);
  t.RetryReasons = {&KVNotMyVBucketRetryReason};
  t.RetryAttempts = 2;
  t.LastDispatchedTo = "127.0.0.1:11210";
  t.LastDispatchedFrom = "127.0.0.1:50000";
  t.LastConnectionID = "c1";
  t.Internal.ResourceUnits = ResourceUnitResult{3, 4};
  return t;
}

TEST(TimeoutErrorTest, TextFormHasEveryFieldUnderItsName) {
  EXPECT_EQ(FullTimeoutError().Error(),
            R"(ambiguous timeout | {"InnerError":{"InnerError":{"InnerError":{},"Message":"ambiguous timeout"}},)"
            R"("OperationID":"Get","Opaque":"42","TimeObserved":1500,"RetryReasons":["KV_NOT_MY_VBUCKET"],)"
            R"("RetryAttempts":2,"LastDispatchedTo":"127.0.0.1:11210","LastDispatchedFrom":"127.0.0.1:50000",)"
            R"("LastConnectionID":"c1","Internal":{"ResourceUnits":{"ReadUnits":3,"WriteUnits":4}}})");

  TimeoutError bare;
  // An error without a kind renders as {}, so its text survives only in front of the separator.
  // The empty reason list is written as null here, not as [].
  bare.InnerError = base::Error::New("plain");
  EXPECT_EQ(bare.Error(),
            R"(plain | {"InnerError":{},"OperationID":"","Opaque":"","TimeObserved":0,"RetryReasons":null,)"
            R"("RetryAttempts":0,"LastDispatchedTo":"","LastDispatchedFrom":"","LastConnectionID":"",)"
            R"("Internal":{"ResourceUnits":null}})");
}

TEST(TimeoutErrorTest, SerialisedFormHasShortKeysAndMicroseconds) {
  EXPECT_EQ(Serialised(FullTimeoutError()),
            R"({"-":{"InnerError":{"InnerError":{},"Message":"ambiguous timeout"}},"s":"Get","i":"42","t":1,)"
            R"("rr":["KV_NOT_MY_VBUCKET"],"ra":2,"r":"127.0.0.1:11210","l":"127.0.0.1:50000","c":"c1"})");
  EXPECT_EQ(Serialised(TimeoutError{}), "{}");
}

TEST(TimeoutErrorTest, RoundTripTruncatesToMicrosecondsAndKeepsInternal) {
  TimeoutError sent = FullTimeoutError();
  sent.InnerError = base::Error();
  sent.RetryReasons.clear();
  const std::string json = Serialised(sent);
  EXPECT_EQ(json, R"({"s":"Get","i":"42","t":1,"ra":2,"r":"127.0.0.1:11210","l":"127.0.0.1:50000","c":"c1"})");

  TimeoutError got;
  // Stale values are planted in the target. The JSON has no "-" and no "rr", and reading it must
  // still clear both fields, while the resource units 5 and 6 must survive.
  got.InnerError = errTimeout;
  got.RetryReasons = {&KVLockedRetryReason};
  got.Internal.ResourceUnits = ResourceUnitResult{5, 6};
  ASSERT_TRUE(got.UnmarshalJSON(json));
  EXPECT_TRUE(got.InnerError.IsNil());
  EXPECT_TRUE(got.RetryReasons.empty());
  EXPECT_EQ(got.TimeObserved, base::Duration(1000));
  EXPECT_EQ(got.OperationID, "Get");
  EXPECT_EQ(got.Opaque, "42");
  EXPECT_EQ(got.RetryAttempts, 2u);
  EXPECT_EQ(got.LastDispatchedTo, "127.0.0.1:11210");
  EXPECT_EQ(got.LastDispatchedFrom, "127.0.0.1:50000");
  EXPECT_EQ(got.LastConnectionID, "c1");
  EXPECT_EQ(got.Internal.ResourceUnits, (ResourceUnitResult{5, 6}));

  // Through base::Unmarshal, which finds the method.
  TimeoutError via;
  // The upper-case "S" fills the field written as "s", so key matching ignores case, as Go's
  // decoder does; 7 microseconds become 7000 nanoseconds.
  ASSERT_TRUE(base::Unmarshal(R"({"S":"Upsert","t":7})", via));
  EXPECT_EQ(via.OperationID, "Upsert");
  EXPECT_EQ(via.TimeObserved, base::Duration(7000));
}

TEST(TimeoutErrorTest, WhatCannotBeReadBackFailsAndLeavesTheRecordUnchanged) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"s":"x","-":{}})", "json: cannot unmarshal object into Go struct field jsonTimeoutError.- of type error"},
      {R"({"rr":["KV_LOCKED"]})",
       "json: cannot unmarshal string into Go struct field jsonTimeoutError.rr of type quillon.RetryReason"},
      {R"({"t":"1"})", "json: cannot unmarshal string into Go struct field jsonTimeoutError.t of type int64"},
      {R"({"s":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TimeoutError t = FullTimeoutError();
    base::Result<void> r = t.UnmarshalJSON(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // Comparing the text form covers the whole record, since for a TimeoutError it writes every
    // field, including Internal and the ones holding defaults.
    EXPECT_EQ(t.Error(), FullTimeoutError().Error());
  }
  TimeoutError t;
  EXPECT_TRUE(t.UnmarshalJSON(R"({"-":null,"rr":[]})"));
}

TEST(SerializeErrorTest, KindsAsTheirFieldsRecordsAsTheirSerialisedForm) {
  KeyValueError kv;
  kv.InnerError = errDocumentNotFound;
  kv.Opaque = 7;
  // Wrapping with base::Wrap adds no kind, so its JSON is {} and the word "context" is lost,
  // whereas wrapError keeps its message as a field. The last case nests a record in a kind and
  // shows it taking its serialised form there, with "msg".
  const struct {
    base::Error err;
    const char* json;
  } cases[] = {
      {base::Error(), "null"},
      {ErrTimeout, "{}"},
      {base::Wrap("context", ErrTimeout), "{}"},
      {errTimeout, R"({"InnerError":{}})"},
      {wrapError(ErrTimeout, "while <reading>"), R"({"Message":"while \u003creading\u003e","InnerError":{}})"},
      {MakeError(SubDocumentError{errPathNotFound, 1}), R"({"InnerError":{"InnerError":{}},"Index":1})"},
      {newNcError(MakeError(kv)), R"({"InnerError":{"msg":"document not found","opaque":7}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serializeError(c.err), c.json) << c.err.Message();
}

TEST(RecordTextTest, AWriterFailureIsLoggedAndTheTextEndsInTheSeparator) {
  // Kept in an optional so that capturing can end at a chosen point: the lines are taken first,
  // then the logger is destroyed before any expectation runs.
  std::optional<testutil::RecordingLogger> logger;
  logger.emplace();
  SearchError s;
  s.InnerError = errIndexNotFound;
  s.Query = base::RawMessage{"{not json"};
  const std::string text = s.Error();
  const std::string serialised = serializeError(MakeError(s));
  const std::vector<testutil::LogLine> lines = logger->Take();
  logger.reset();

  EXPECT_EQ(text, "index not found | ");
  EXPECT_EQ(serialised, "");
  // The text, the error value's own text (MakeError prints the record) and serializeError.
  ASSERT_EQ(lines.size(), 3u);
  for (const testutil::LogLine& line : lines) {
    EXPECT_EQ(line.level, LogError);
    EXPECT_TRUE(line.text.starts_with("failed to serialize error to json: ")) << line.text;
  }
}

}  // namespace
}  // namespace quillon
