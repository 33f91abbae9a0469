/*
 * Pins the exact text and JSON of the error records, the small wrapping kinds, the HTTP and
 * management constructors, and the conversion of core client records. Goldens builds a table of
 * errors with their two expected strings, and a parameterised test compares each row with what the
 * record writes. The remaining tests build one failure at a time. Expected strings are mostly
 * compared whole, so a change in key order, escaping or omission of empty keys fails them. Where
 * logging matters, a RecordingLogger collects the lines and Take hands them over and empties it.
 */
#include "plover/error_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "plover/logging_test_util.h"
#include "quillon/core/error_records.h"
#include "quillon/http/httpcomponent.h"

namespace plover {
namespace {

// The JSON of the record of type R held directly by err. A wrong kind is reported with ADD_FAILURE
// because gtest's ASSERT macros work only in functions returning void; the empty string returned
// then fails the caller's comparison too.
template <class R>
std::string Serialised(const base::Error& err) {
  const R* record = err.Payload<R>();
  if (record == nullptr) {
    ADD_FAILURE() << "not the expected record: " << err.Message();
    return "";
  }
  base::Result<std::string> json = base::Marshal(*record);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(json.has_value()) << json.error().Message();
  return json.value_or("");
}

// One row of the table. The record is held as a base::Error, which lets records of different types
// share one vector.
struct Golden {
  std::string name;
  base::Error err;
  std::string text;
  std::string json;  // the serialised form
};

// A query record with all its fields set, used to show where the two forms part over "error_text".
QueryError FullQueryError() {
  QueryError e;
  e.InnerError = ErrPlanningFailure;
  e.Statement = "SELECT 1 < 2";
  e.ClientContextID = "ctx-1";
  // The first entry has retry false and no reason, so both keys are left out. The second has an
  // empty message, which is still written, and a reason map given as b, a that comes out as a, b.
  e.Errors = {QueryErrorDesc{4000, "no plan", false, {}},
              QueryErrorDesc{5000, "", true, {{"b", MakeAnyValue(2)}, {"a", MakeAnyValue("x")}}}};
  e.Endpoint = "127.0.0.1:8093";
  e.RetryReasons = {&QueryErrorRetryable, &ServiceNotAvailableRetryReason};
  e.RetryAttempts = 2;
  e.ErrorText = "raw body";
  e.HTTPStatusCode = 500;
  return e;
}

// gtest finds this by argument-dependent lookup, so it has to stay in Golden's namespace. It makes
// failures show the row's name instead of the raw bytes of the struct.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

// Builds the records first and the rows after them. MakeError gets named records here, so a record
// can be filled field by field before it goes into its row.
std::vector<Golden> Goldens() {
  // Three fields set and the rest at their defaults: the expected strings show that an unset
  // status, collection id or opaque leaves no key behind.
  KeyValueError kv;
  kv.InnerError = ErrDocumentNotFound;
  kv.DocumentID = "doc-1";
  kv.BucketName = "default";

  KeyValueError kv_full;
  kv_full.InnerError = ErrDocumentLocked;
  // Written as the number 9, not as a name.
  kv_full.StatusCode = quillon::memd::StatusLocked;
  kv_full.DocumentID = "a<b>&c";
  kv_full.BucketName = "b";
  kv_full.ScopeName = "s";
  kv_full.CollectionName = "c";
  kv_full.CollectionID = 8;
  kv_full.ErrorName = "LOCKED";
  kv_full.ErrorDescription = "locked";
  kv_full.Opaque = 7;
  kv_full.Context = "x";
  kv_full.Ref = "r";
  kv_full.RetryReasons = {&KVLockedRetryReason};
  kv_full.RetryAttempts = 1;
  kv_full.LastDispatchedTo = "to";
  kv_full.LastDispatchedFrom = "from";
  kv_full.LastConnectionID = "conn";
  // Both forms of the key-value record share these members, so the rows add just the opening: the
  // inner text and separator for one, "msg" for the other.
  const std::string kv_full_keys =
      R"("status_code":9,"document_id":"a\u003cb\u003e\u0026c","bucket":"b","scope":"s","collection":"c",)"
      R"("collection_id":8,"error_name":"LOCKED","error_description":"locked","opaque":7,"context":"x",)"
      R"("ref":"r","retry_reasons":["KV_LOCKED"],"retry_attempts":1,"last_dispatched_to":"to",)"
      R"("last_dispatched_from":"from","last_connection_id":"conn")";

  // Stops before "error_text", the point where the two forms of a query record part.
  const std::string query_keys =
      R"("statement":"SELECT 1 \u003c 2","client_context_id":"ctx-1","errors":[{"code":4000,"message":"no plan"},)"
      R"({"code":5000,"message":"","retry":true,"reason":{"a":"x","b":2}}],"endpoint":"127.0.0.1:8093",)"
      R"("retry_reasons":["QUERY_ERROR_RETRYABLE","SERVICE_NOT_AVAILABLE"],"retry_attempts":2)";

  AnalyticsError analytics;
  analytics.InnerError = ErrDatasetNotFound;
  analytics.Statement = "SELECT 1";
  // The default entry shows that analytics entries write a zero code and an empty message, unlike
  // the record's own keys, which vanish when empty.
  analytics.Errors = {AnalyticsErrorDesc{24045, "no dataset"}, AnalyticsErrorDesc{}};
  analytics.ErrorText = "body";
  analytics.HTTPStatusCode = 400;

  ViewError view;
  view.InnerError = ErrViewNotFound;
  view.DesignDocumentName = "dd";
  view.ViewName = "v";
  // The default entry again proves that both keys of an entry are written when empty.
  view.Errors = {ViewErrorDesc{"node-1", "not_found"}, ViewErrorDesc{}};
  view.ErrorText = "body";
  view.HTTPStatusCode = 404;

  SearchError search;
  search.InnerError = ErrIndexNotFound;
  search.IndexName = "idx";
  search.Query = AnyValue{R"({"match": "a&b"})"};
  search.Endpoint = "e";
  search.HTTPStatusCode = 400;

  TimeoutError timeout;
  timeout.InnerError = ErrUnambiguousTimeout;
  timeout.OperationID = "Get";
  timeout.Opaque = "0x1";
  // 2500 microseconds and 999 nanoseconds make 2500999 nanoseconds. Division by 1000 gives 2500,
  // while rounding would give 2501, so this value tells the two apart.
  timeout.TimeObserved = std::chrono::microseconds(2500) + std::chrono::nanoseconds(999);
  timeout.RetryReasons = {&NotReadyRetryReason};
  timeout.RetryAttempts = 4;
  timeout.LastDispatchedTo = "to";

  HTTPError http;
  http.InnerError = ErrInternalServerFailure;
  http.UniqueID = "u-1";
  http.Endpoint = "http://127.0.0.1:8091";
  http.RetryReasons = {&ServiceResponseCodeIndicatedRetryReason};
  http.RetryAttempts = 1;
  // Error text is escaped like any other string and appears in both forms here, as HTTP records do
  // not drop it.
  http.ErrorText = "<oops>";
  http.StatusCode = 500;

  GenericError generic;
  generic.InnerError = ErrCasMismatch;
  generic.Context = {{"server", MakeAnyValue("a<b")}, {"details", MakeAnyValue(1)}};

  return {
      {"KeyValueMinimal", MakeError(kv), R"(document not found | {"document_id":"doc-1","bucket":"default"})",
       R"({"msg":"document not found","document_id":"doc-1","bucket":"default"})"},
      {"KeyValueEveryKey", MakeError(kv_full), "document locked | {" + kv_full_keys + "}",
       R"({"msg":"document locked",)" + kv_full_keys + "}"},
      // The text form holds "error_text", the serialised form does not.
      {"QueryErrorText", MakeError(FullQueryError()),
       "planning failure | {" + query_keys + R"(,"error_text":"raw body","http_status_code":500})",
       R"({"msg":"planning failure",)" + query_keys + R"(,"http_status_code":500})"},
      {"AnalyticsEntriesWriteBothKeys", MakeError(analytics),
       R"(dataset not found | {"statement":"SELECT 1","errors":[{"Code":24045,"Message":"no dataset"},)"
       R"({"Code":0,"Message":""}],"error_text":"body","http_status_code":400})",
       R"({"msg":"dataset not found","statement":"SELECT 1","errors":[{"Code":24045,"Message":"no dataset"},)"
       R"({"Code":0,"Message":""}],"http_status_code":400})"},
      {"ViewEntriesWriteBothKeys", MakeError(view),
       R"(view not found | {"design_document_name":"dd","view_name":"v","errors":[{"SourceNode":"node-1",)"
       R"("Message":"not_found"},{"SourceNode":"","Message":""}],"error_text":"body","http_status_code":404})",
       R"({"msg":"view not found","design_document_name":"dd","view_name":"v","errors":[{"SourceNode":"node-1",)"
       R"("Message":"not_found"},{"SourceNode":"","Message":""}],"http_status_code":404})"},
      // Index name first, and "error_text" even when empty.
      {"SearchWithoutErrorText", MakeError(search),
       R"(index not found | {"index_name":"idx","query":{"match":"a\u0026b"},"error_text":"","endpoint":"e",)"
       R"("http_status_code":400})",
       R"({"msg":"index not found","index_name":"idx","query":{"match":"a\u0026b"},"error_text":"",)"
       R"("endpoint":"e","http_status_code":400})"},
      // 2.500999 ms: whole microseconds.
      {"TimeoutInMicroseconds", MakeError(timeout),
       R"(unambiguous timeout | {"operation_id":"Get","opaque":"0x1","time_observed":2500,)"
       R"("retry_reasons":["NOT_READY"],"retry_attempts":4,"last_dispatched_to":"to"})",
       R"({"msg":"unambiguous timeout","operation_id":"Get","opaque":"0x1","time_observed":2500,)"
       R"("retry_reasons":["NOT_READY"],"retry_attempts":4,"last_dispatched_to":"to"})"},
      {"HTTPEveryKey", MakeError(http),
       R"(internal server failure | {"unique_id":"u-1","endpoint":"http://127.0.0.1:8091",)"
       R"("retry_reasons":["SERVICE_RESPONSE_CODE_INDICATED"],"retry_attempts":1,)"
       R"("error_text":"\u003coops\u003e","status_code":500})",
       R"({"msg":"internal server failure","unique_id":"u-1","endpoint":"http://127.0.0.1:8091",)"
       R"("retry_reasons":["SERVICE_RESPONSE_CODE_INDICATED"],"retry_attempts":1,)"
       R"("error_text":"\u003coops\u003e","status_code":500})"},
      // Context keys sorted.
      {"GenericContext", MakeError(generic), R"(cas mismatch | {"context":{"details":1,"server":"a\u003cb"}})",
       R"({"msg":"cas mismatch","context":{"details":1,"server":"a\u003cb"}})"},
      {"GenericEmptyContext", MakeError(GenericError{ErrTimeout, {}}), "operation has timed out | {}",
       R"({"msg":"operation has timed out"})"},
      {"GenericWithoutInnerError", MakeError(GenericError{{}, {{"server", MakeAnyValue("")}}}),
       R"({"context":{"server":""}})", R"({"context":{"server":""}})"},
  };
}

// Needs no set-up; it exists to bind TEST_P to the Golden parameter.
class RecordGoldenTest : public ::testing::TestWithParam<Golden> {};

// Finds the record's type at run time, since Marshal needs it at compile time. The generic record
// comes last without a check, so an error of an unlisted kind reaches Serialised and fails there
// with its message. A new record kind in the table needs a line here.
std::string SerialisedAny(const base::Error& err) {
  if (err.Payload<KeyValueError>()) return Serialised<KeyValueError>(err);
  if (err.Payload<QueryError>()) return Serialised<QueryError>(err);
  if (err.Payload<AnalyticsError>()) return Serialised<AnalyticsError>(err);
  if (err.Payload<ViewError>()) return Serialised<ViewError>(err);
  if (err.Payload<SearchError>()) return Serialised<SearchError>(err);
  if (err.Payload<TimeoutError>()) return Serialised<TimeoutError>(err);
  if (err.Payload<HTTPError>()) return Serialised<HTTPError>(err);
  return Serialised<GenericError>(err);
}

TEST_P(RecordGoldenTest, TextAndSerialisedForm) {
  const Golden& g = GetParam();
  // Message() of an error made by MakeError is the record's Error(), so this covers the text form.
  EXPECT_EQ(g.err.Message(), g.text);
  EXPECT_EQ(SerialisedAny(g.err), g.json);
}

// The row's name becomes part of the test's name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, RecordGoldenTest, ::testing::ValuesIn(Goldens()),
                         [](const auto& p) { return p.param.name; });

TEST(RecordTest, MatchesItsInnerValueThroughAnyWrapping) {
  KeyValueError kv;
  kv.InnerError = quillon::errDocumentNotFound;  // the core client's twin of the value
  // The extra layer puts the record one step down the chain, where base::As still finds it.
  base::Error err = base::Wrap("get", MakeError(kv));
  EXPECT_TRUE(base::Is(err, ErrDocumentNotFound));
  EXPECT_FALSE(base::Is(err, ErrDocumentExists));
  ASSERT_NE(base::As<KeyValueError>(err), nullptr);
}

// A raw value that is no valid JSON makes the writer fail. The text then keeps the inner message
// and the separator, and one line is logged for each failed attempt.
TEST(RecordTest, AValueTheWriterRefusesLeavesTheTextEndingInTheSeparator) {
  testutil::RecordingLogger log;
  GenericError bad{ErrInternalServerFailure, {{"server", AnyValue{"not json"}}}};
  EXPECT_EQ(bad.Error(), "internal server failure | ");
  std::vector<testutil::LogLine> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogError);
  // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
  // line is the writer's own wording and is left open.
  EXPECT_EQ(lines[0].text.rfind("failed to serialize error to json: ", 0), 0u) << lines[0].text;

  SearchError search;
  search.InnerError = ErrIndexNotFound;
  // An object that is opened and not closed: the search record's query goes through the same check
  // as a context value.
  search.Query = AnyValue{"{"};
  EXPECT_EQ(search.Error(), "index not found | ");
  // The earlier Take emptied the log, so the count of 1 belongs to the search record alone.
  EXPECT_EQ(log.Take().size(), 1u);
}

// Checks the text of both small kinds and that each still matches the catalogue value it stands
// for, wrappedError through its InnerError and invalidArgumentsError through the value given to
// From.
TEST(SmallKindsTest, Texts) {
  base::Error wrapped = MakeError(wrappedError{"could not frob", ErrTimeout});
  EXPECT_EQ(wrapped.Message(), "could not frob: operation has timed out");
  EXPECT_TRUE(base::Is(wrapped, ErrTimeout));

  base::Error invalid = makeInvalidArgumentsError("bad thing");
  EXPECT_EQ(invalid.Message(), "invalid arguments: bad thing");
  EXPECT_TRUE(base::Is(invalid, ErrInvalidArgument));
}

// ---- The HTTP and management constructors

struct FakeMgmtRequest {
  // The management constructors are templates that read fields by name, so a struct with just
  // UniqueID will do as a request.
  std::string UniqueID;
};

// A response body served from a string, or one whose reads fail with a given error.
class StringBody : public base::ReadCloser {
 public:
  explicit StringBody(std::string text, base::Error fail = {}) : text_(std::move(text)), fail_(std::move(fail)) {}
  base::ReadResult Read(std::span<char> buf) override {
    // Checked ahead of the text, so a body built with an error delivers no bytes at all.
    if (fail_) return {0, fail_};
    // pos_ does not pass the end of the text, so the subtraction cannot wrap. For a text of 17
    // characters and a buffer of 10, the reads give 10 and then 7.
    std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    // The end is reported together with the last bytes, not by a further read. An empty text gives
    // 0 bytes and ErrEOF at once.
    return {n, pos_ == text_.size() ? base::ErrEOF : base::Error()};
  }
  base::Error Close() override { return {}; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  base::Error fail_;
};

// Body is a unique_ptr because the constructor tests it like a pointer and then dereferences it;
// an empty one means there is no body to read.
struct FakeMgmtResponse {
  std::string Endpoint;
  uint32_t StatusCode = 0;
  std::unique_ptr<base::ReadCloser> Body;
};

// Covers both ends: a request and response that fill the id, endpoint and status, and then nulls
// with an empty base error.
TEST(HTTPConstructorsTest, GenericHTTPErrorTakesTheRequestIdAndTheResponseNode) {
  quillon::HTTPRequest req;
  req.UniqueID = "u-1";
  quillon::HTTPResponse resp;
  resp.Endpoint = "http://127.0.0.1:8091";
  resp.StatusCode = 503;
  base::Error err = makeGenericHTTPError(ErrServiceNotAvailable, &req, &resp);
  EXPECT_EQ(err.Message(),
            R"(service not available | {"unique_id":"u-1","endpoint":"http://127.0.0.1:8091","status_code":503})");
  EXPECT_TRUE(base::Is(err, ErrServiceNotAvailable));

  testutil::RecordingLogger log;
  // Nothing is left to write, so the object is empty, and the missing base error shows up as
  // "unknown error" plus a log line naming the constructor.
  EXPECT_EQ(makeGenericHTTPError({}, nullptr, nullptr).Message(), "unknown error | {}");
  EXPECT_EQ(log.Take(), (std::vector<testutil::LogLine>{{LogError, "makeGenericHTTPError got an empty error"}}));
}

// The message passed in becomes the inner error, and the body is read in full and escaped like
// other text.
TEST(HTTPConstructorsTest, BadStatusCarriesTheBodyAsErrorText) {
  FakeMgmtRequest req{"u-2"};
  FakeMgmtResponse resp{"http://127.0.0.1:8091", 400, std::make_unique<StringBody>("bucket <b> is bad")};
  base::Error err = makeMgmtBadStatusError("failed to create bucket", &req, &resp);
  EXPECT_EQ(err.Message(), R"(failed to create bucket | {"unique_id":"u-2","endpoint":"http://127.0.0.1:8091",)"
                           R"("error_text":"bucket \u003cb\u003e is bad","status_code":400})");
}

TEST(HTTPConstructorsTest, BadStatusWithAnUnreadableBodyStillFails) {
  testutil::RecordingLogger log;
  // The body fails on its first read, so "error_text" has to end up empty while the status 500
  // survives.
  FakeMgmtResponse resp{"e", 500, std::make_unique<StringBody>("", base::ErrUnexpectedEOF)};
  // The null pointer is cast because the template deduces the request type from it, which a bare
  // nullptr does not allow.
  base::Error err = makeMgmtBadStatusError("failed to drop scope", static_cast<FakeMgmtRequest*>(nullptr), &resp);
  EXPECT_EQ(log.Take(), (std::vector<testutil::LogLine>{{LogDebug, "failed to read http body: unexpected EOF"}}));
  const HTTPError* record = err.Payload<HTTPError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->InnerError.Message(), "failed to drop scope");
  EXPECT_EQ(record->ErrorText, "");
  EXPECT_EQ(record->StatusCode, 500u);

  // Without a response there is no body to read and the status is 0, so no key is written and
  // nothing is logged.
  base::Error no_response =
      makeMgmtBadStatusError("failed", static_cast<FakeMgmtRequest*>(nullptr), static_cast<FakeMgmtResponse*>(nullptr));
  EXPECT_EQ(no_response.Message(), "failed | {}");
  FakeMgmtRequest req{"u"};
  // The text is passed in directly here and is kept although there is no response.
  EXPECT_EQ(makeGenericMgmtError({}, &req, static_cast<FakeMgmtResponse*>(nullptr), "t").Message(),
            R"(unknown error | {"unique_id":"u","error_text":"t"})");
  // Just one line: the two calls since the last Take differ in that the first had a message and
  // the second an empty base error.
  EXPECT_EQ(log.Take(), (std::vector<testutil::LogLine>{{LogError, "makeGenericMgmtError got an empty error"}}));
}

// ---- The enhancement of the core client's records

TEST(EnhanceTest, EachCoreRecordBecomesTheSDKRecordOfItsKind) {
  // The core's DocumentKey comes out under "document_id", and its own not-found value still
  // matches the SDK's ErrDocumentNotFound.
  quillon::KeyValueError kv;
  kv.InnerError = quillon::errDocumentNotFound;
  kv.DocumentKey = "k";
  kv.BucketName = "b";
  // An entry that is no reason is dropped by the translation, which logs it.
  kv.RetryReasons = {&quillon::KVLockedRetryReason, nullptr, &quillon::KVTemporaryFailureRetryReason};
  kv.RetryAttempts = 2;
  // Set so that the expected text proves the units are not carried over.
  kv.Internal.ResourceUnits = quillon::ResourceUnitResult{1, 2};
  base::Error got = maybeEnhanceCoreErr(quillon::MakeError(kv));
  EXPECT_EQ(got.Message(), R"(document not found | {"document_id":"k","bucket":"b",)"
                           R"("retry_reasons":["KV_LOCKED","KV_TEMPORARY_FAILURE"],"retry_attempts":2})");
  EXPECT_TRUE(base::Is(got, ErrDocumentNotFound));

  quillon::ViewError view;
  view.InnerError = ErrViewNotFound;
  view.Errors = {{"n", "m"}};
  view.HTTPResponseCode = 404;
  // The text alone would not show which type was built, so the payload type is asserted as well.
  got = maybeEnhanceCoreErr(quillon::MakeError(view));
  ASSERT_NE(got.Payload<ViewError>(), nullptr);
  EXPECT_EQ(got.Message(), R"(view not found | {"errors":[{"SourceNode":"n","Message":"m"}],"http_status_code":404})");

  quillon::AnalyticsError analytics;
  analytics.InnerError = ErrJobQueueFull;
  // Entries keep the core's types, so the vector is copied as it is and its keys stay "Code" and
  // "Message".
  analytics.Errors = {{23007, "full"}};
  analytics.ErrorText = "t";
  analytics.HTTPResponseCode = 503;
  got = maybeEnhanceCoreErr(quillon::MakeError(analytics));
  ASSERT_NE(got.Payload<AnalyticsError>(), nullptr);
  EXPECT_EQ(got.Message(), R"(job queue full | {"errors":[{"Code":23007,"Message":"full"}],"error_text":"t",)"
                           R"("http_status_code":503})");

  quillon::SearchError search;
  search.InnerError = ErrIndexNotFound;
  search.IndexName = "i";
  // Raw JSON is passed on as a value, not as a quoted string. The empty error text still gets its
  // key.
  search.Query = base::RawMessage{R"({"q":1})"};
  search.HTTPResponseCode = 400;
  got = maybeEnhanceCoreErr(quillon::MakeError(search));
  ASSERT_NE(got.Payload<SearchError>(), nullptr);
  EXPECT_EQ(got.Message(),
            R"(index not found | {"index_name":"i","query":{"q":1},"error_text":"","http_status_code":400})");

  // Status and error text are not taken over from the core's HTTP record, so the id and endpoint
  // are all that is written.
  quillon::HTTPError http;
  http.InnerError = ErrRequestCanceled;
  http.UniqueID = "u";
  http.Endpoint = "e";
  got = maybeEnhanceCoreErr(quillon::MakeError(http));
  ASSERT_NE(got.Payload<HTTPError>(), nullptr);
  EXPECT_EQ(got.Message(), R"(request canceled | {"unique_id":"u","endpoint":"e"})");

  quillon::TimeoutError timeout;
  timeout.InnerError = ErrAmbiguousTimeout;
  timeout.OperationID = "Upsert";
  // 3 milliseconds are 3000000 nanoseconds and are written as 3000 microseconds.
  timeout.TimeObserved = std::chrono::milliseconds(3);
  timeout.Internal.ResourceUnits = quillon::ResourceUnitResult{1, 2};
  got = maybeEnhanceCoreErr(quillon::MakeError(timeout));
  ASSERT_NE(got.Payload<TimeoutError>(), nullptr);
  EXPECT_EQ(got.Message(), R"(ambiguous timeout | {"operation_id":"Upsert","time_observed":3000})");
  // An ambiguous timeout also matches the general ErrTimeout, and the conversion keeps that.
  EXPECT_TRUE(base::Is(got, ErrTimeout));
}

// A core query failure with a chosen inner error and first code. The second entry is fixed at
// 1197, so a rule that searched the whole list would wrongly fire for other first codes.
quillon::QERVAError CoreQueryError(base::Error inner, uint32_t first_code) {
  quillon::QERVAError q;
  q.InnerError = std::move(inner);
  q.Statement = "SELECT 1";
  q.Errors = {{first_code, "m", true, {{"k", base::RawMessage{"[1]"}}}}, {1197, "later", false, {}}};
  q.RetryReasons = {&quillon::QueryErrorRetryable};
  q.ErrorText = "t";
  q.HTTPResponseCode = 400;
  return q;
}

// Three cases of the rule: neither condition holds, both hold, and the inner error fits but the
// first code does not.
TEST(EnhanceTest, QueryRecordAndTheScopeLevelRule) {
  base::Error plain = maybeEnhanceCoreErr(quillon::MakeError(CoreQueryError(ErrPlanningFailure, 4000)));
  const QueryError* record = plain.Payload<QueryError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(plain.Message(),
            R"(planning failure | {"statement":"SELECT 1","errors":[{"code":4000,"message":"m","retry":true,)"
            R"("reason":{"k":[1]}},{"code":1197,"message":"later"}],"retry_reasons":["QUERY_ERROR_RETRYABLE"],)"
            R"("error_text":"t","http_status_code":400})");

  // The core client hands out its twin of the value; the rule matches through it.
  base::Error scoped = maybeEnhanceCoreErr(quillon::MakeError(CoreQueryError(quillon::errFeatureNotAvailable, 1197)));
  // Only the start is compared, up to the opening brace; the members after it are covered by the
  // plain case above.
  EXPECT_EQ(scoped.Message().rfind(
                "this server requires that scope.Query() is used rather than cluster.Query(), if this is a "
                "transaction then pass a Scope within TransactionQueryOptions: feature is not available | {",
                0),
            0u)
      << scoped.Message();
  EXPECT_TRUE(base::Is(scoped, ErrFeatureNotAvailable));

  // Another first code (1197 later in the list does not count).
  base::Error other = maybeEnhanceCoreErr(quillon::MakeError(CoreQueryError(ErrFeatureNotAvailable, 1198)));
  ASSERT_NE(other.Payload<QueryError>(), nullptr);
  // Equality with the bare value shows that no explaining message was wrapped around it, which
  // base::Is alone could not tell.
  EXPECT_EQ(other.Payload<QueryError>()->InnerError, ErrFeatureNotAvailable);
}

TEST(EnhanceTest, AnythingElseComesBackUnchanged) {
  EXPECT_EQ(maybeEnhanceCoreErr(ErrDocumentNotFound), ErrDocumentNotFound);
  // An empty error is false in a condition, so this checks that success stays success.
  EXPECT_FALSE(maybeEnhanceCoreErr(base::Error()));
  // Only the error itself is looked at, not its chain.
  quillon::KeyValueError kv;
  kv.InnerError = ErrDocumentNotFound;
  // The core record sits one level down, and converting it would lose the "context" layer, so the
  // wrapped error must come back as it is.
  base::Error wrapped = base::Wrap("context", quillon::MakeError(kv));
  EXPECT_EQ(maybeEnhanceCoreErr(wrapped), wrapped);
  EXPECT_EQ(maybeEnhanceCollKVErr(wrapped, "c", "k"), wrapped);
  // The unwrapped record is converted, which shows that the key-value entry does pass its error
  // on.
  EXPECT_NE(maybeEnhanceCollKVErr(quillon::MakeError(kv), "c", "k").Payload<KeyValueError>(), nullptr);
}

}  // namespace
}  // namespace plover
