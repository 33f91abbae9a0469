// The search index manager's REST form over a scripted executor (the JSON form, the vector check,
// requests and spans as sent, the capability gates, the replies and the error table) and the
// facades' checks.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/provider_test_util.h"
#include "plover/providers_core.h"
#include "plover/search_index_manager.h"
#include "plover/search_index_provider.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using quillon::CapabilityStatusSupported;
using quillon::CapabilityStatusUnknown;
using quillon::CapabilityStatusUnsupported;
using testutil::scriptedMgmt;

// Stands in for the cluster's capability check: a test sets the two answers and reads back how
// often each was asked. Both start as Unknown, which the provider lets through, so a test sets
// just the answer it wants to matter.
struct searchIndexFakeVerifier final : searchCapabilityVerifier {
  quillon::CapabilityStatus scoped = CapabilityStatusUnknown;
  quillon::CapabilityStatus vector = CapabilityStatusUnknown;
  int scopedAsked = 0;
  int vectorAsked = 0;
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability cap) override {
    // Whatever is not the scoped question counts as a vector question, so a check that asked for
    // the wrong capability would upset one of the two counters.
    if (cap == quillon::SearchCapabilityScopedIndexes) {
      ++scopedAsked;
      return scoped;
    }
    ++vectorAsked;
    return vector;
  }
};

// Parses a test's literal into an object map. A bad literal marks the test as failed and prints
// the text, but does not stop it: the caller goes on with whatever out holds.
JsonObjectMap searchIndexObject(std::string_view text) {
  JsonObjectMap out;
  EXPECT_TRUE(base::Unmarshal(text, out)) << text;
  return out;
}

TEST(SearchIndexJsonTest, WritesEveryKeyInOrder) {
  // A default index still writes all nine keys: unset maps come out as null and unset texts as "",
  // so no key is dropped for being empty.
  EXPECT_EQ(*base::Marshal(SearchIndex{}),
            R"({"uuid":"","name":"","sourceName":"","type":"","params":null,"sourceUUID":"","sourceParams":null,)"
            R"("sourceType":"","planParams":null})");
  // Each value guards one trait of the form. 12345678901234567890 is above the signed 64-bit
  // maximum (9223372036854775807) and would lose digits as a double. The empty sourceParams map
  // must stay apart from an unset one, and -3 and 1.5 cover signed and fractional numbers.
  SearchIndex full{"u", "n", "sn", "fulltext-index", searchIndexObject(R"({"z":1,"a":{"big":12345678901234567890}})"),
                   "su", JsonObjectMap{}, "st", searchIndexObject(R"({"maxPartitionsPerPIndex":-3,"f":1.5})")};
  // Keys inside the maps come out sorted, "a" before "z" although the input had "z" first, while
  // the outer keys keep their fixed order. sourceParams is {} here and null above.
  EXPECT_EQ(*base::Marshal(full),
            R"({"uuid":"u","name":"n","sourceName":"sn","type":"fulltext-index",)"
            R"("params":{"a":{"big":12345678901234567890},"z":1},"sourceUUID":"su","sourceParams":{},)"
            R"("sourceType":"st","planParams":{"f":1.5,"maxPartitionsPerPIndex":-3}})");
  // Equality after the round trip also proves that {} reads back as an empty map and not as an
  // unset one.
  SearchIndex back;
  ASSERT_TRUE(base::Unmarshal(*base::Marshal(full), back));
  EXPECT_EQ(back, full);
}

// Starts from an index with all its fields set, so that both a partial write and a leftover value
// would show.
TEST(SearchIndexJsonTest, ReadingReplacesEveryFieldOrNothing) {
  SearchIndex target{"u", "n", "sn", "t", JsonObjectMap{}, "su", JsonObjectMap{}, "st", JsonObjectMap{}};
  const SearchIndex before = target;
  // "name" is good and "params" is bad. Had the reader written fields as it met them, Name would
  // now be "other"; the comparison with before shows that a failed read leaves the target
  // untouched.
  EXPECT_FALSE(target.UnmarshalJSON(R"({"name":"other","params":"not a map"})"));
  EXPECT_EQ(target, before);
  EXPECT_FALSE(target.UnmarshalJSON("{"));
  EXPECT_EQ(target, before);
  // A successful read replaces the whole index: keys absent from the text go back to their
  // defaults instead of keeping the old values, so "{}" clears everything.
  ASSERT_TRUE(target.UnmarshalJSON(R"({"name":"other"})"));
  EXPECT_EQ(target, (SearchIndex{.Name = "other"}));
  ASSERT_TRUE(target.UnmarshalJSON("{}"));
  EXPECT_EQ(target, SearchIndex{});
}

TEST(SearchIndexVectorCheckTest, Table) {
  // One row per shape of mapping. asked pins how often the verifier was consulted, which tells a
  // mapping passed because it has no vector field (0) from one passed because of the verifier's
  // answer (1 or more).
  struct Case {
    const char* what;
    std::string params;  // empty: no map
    quillon::CapabilityStatus status;
    bool refused;
    int asked;
  };
  // A complete property, not just a field list, so rows can place it under any property name at
  // any level.
  const std::string vectorField = R"({"fields":[{"type":"vector"}]})";
  // Wraps a properties object in the mapping and one type named "t". The four closing braces match
  // the four objects opened before props.
  const auto typed = [](const std::string& props) {
    return R"({"mapping":{"types":{"t":{"properties":)" + props + "}}}}";
  };
  const std::vector<Case> cases = {
      {"no map", "", CapabilityStatusUnsupported, false, 0},
      {"no mapping", R"({"other":1})", CapabilityStatusUnsupported, false, 0},
      {"mapping not a map", R"({"mapping":[1]})", CapabilityStatusUnsupported, false, 0},
      {"types not a map", R"({"mapping":{"types":"x"}})", CapabilityStatusUnsupported, false, 0},
      {"a vector field, unsupported", typed(R"({"v":)" + vectorField + "}"), CapabilityStatusUnsupported, true, 1},
      {"a vector field, unknown", typed(R"({"v":)" + vectorField + "}"), CapabilityStatusUnknown, false, 1},
      {"base64, unsupported", typed(R"({"v":{"fields":[{"type":"vector_base64"}]}})"), CapabilityStatusUnsupported,
       true, 1},
      {"upper case is no vector", typed(R"({"v":{"fields":[{"type":"VECTOR"}]}})"), CapabilityStatusUnsupported,
       false, 0},
      {"type not text", typed(R"({"v":{"fields":[{"type":1},"x",{"name":"y"}]}})"), CapabilityStatusUnsupported,
       false, 0},
      {"nested under properties", typed(R"({"p":{"properties":{"c":)" + vectorField + "}}}"),
       CapabilityStatusUnsupported, true, 1},
      {"a property with fields is not descended into",
       typed(R"({"p":{"fields":[{"type":"text"}],"properties":{"c":)" + vectorField + "}}}"),
       CapabilityStatusUnsupported, false, 0},
      {"two vector fields, supported: asked for each",
       typed(R"({"v":{"fields":[{"type":"vector"},{"type":"vector_base64"}]},"w":)" + vectorField + "}"),
       CapabilityStatusSupported, false, 3},
      {"no vector field", typed(R"({"t":{"fields":[{"type":"text"}]}})"), CapabilityStatusUnsupported, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh verifier for each row keeps the counters from adding up across rows.
    searchIndexFakeVerifier v;
    v.vector = c.status;
    std::optional<JsonObjectMap> params;
    // An empty params text leaves the optional unset, which is a different input from a map
    // without "mapping"; the table has a row for each.
    if (!c.params.empty()) params = searchIndexObject(c.params);
    base::Error err = search_index_detail::validateIndexVectorMappings(params, v);
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    if (c.refused) {
      EXPECT_TRUE(base::Is(err, ErrFeatureNotAvailable));
      EXPECT_EQ(err.Message(), "indexes with vectors cannot be used with this server version: feature is not available");
    }
    // In the row with three vector fields a Supported answer does not end the walk: two fields
    // under "v" and one under "w" make three questions.
    EXPECT_EQ(v.vectorAsked, c.asked);
    EXPECT_EQ(v.scopedAsked, 0);
  }
}

// Puts the one vector field below 100000 nested properties. The check has to find it there without
// recursing once per level, or the call stack would run out.
TEST(SearchIndexVectorCheckTest, DeepNestingDoesNotOverflow) {
  constexpr int depth = 100000;
  std::string text = R"({"types":{"t":{"properties":)";
  // Each round opens two objects, the properties map and "p", and the second loop closes both with
  // "}}". The last three braces close "t", "types" and the mapping itself.
  for (int i = 0; i < depth; ++i) text += R"({"p":{"properties":)";
  text += R"({"v":{"fields":[{"type":"vector"}]}})";
  for (int i = 0; i < depth; ++i) text += "}}";
  text += "}}}";
  std::optional<JsonObjectMap> params(std::in_place);
  params->emplace("mapping", nlohmann::json::parse(text));  // emplaced: a copy would recurse
  searchIndexFakeVerifier v;
  v.vector = CapabilityStatusUnsupported;
  EXPECT_TRUE(base::Is(search_index_detail::validateIndexVectorMappings(params, v), ErrFeatureNotAvailable));
}

class SearchIndexCoreTest : public ::testing::Test {
 protected:
  // The default member initializers below run before this body, so the three fakes and the
  // provider already exist when they are wired together. Each test gets its own set.
  SearchIndexCoreTest() {
    provider_->mgmt = mgmt_;
    provider_->tracer = std::make_shared<tracerWrapper>(spans_);
    provider_->searchCapVerifier = caps_;
  }

  // Queues one answer for the executor. Tests queue it right before the call that is to receive
  // it.
  void Reply(uint32_t status, std::string body) { mgmt_->replies.push_back({.status = status, .body = std::move(body)}); }

  SearchIndexManager Cluster() const { return SearchIndexManager(mgr_, controller(nullptr)); }
  // Hands a manager the fixture's provider without any lookup. The lambda holds its own shared
  // pointer to the provider, but opController and keyspace are raw pointers, so the fixture's
  // manager and the scope must outlive the result.
  providerController<std::shared_ptr<searchIndexProvider>> controller(const keyspace* ks) const {
    providerController<std::shared_ptr<searchIndexProvider>> c;
    c.opController = mgr_.get();
    c.keyspace = ks;
    c.get = [p = provider_]() -> base::Result<std::shared_ptr<searchIndexProvider>> { return p; };
    return c;
  }

  std::shared_ptr<testutil::fakeManager> mgr_ = std::make_shared<testutil::fakeManager>();
  std::shared_ptr<scriptedMgmt> mgmt_ = std::make_shared<scriptedMgmt>();
  std::shared_ptr<testutil::spanRecorder> spans_ = std::make_shared<testutil::spanRecorder>();
  std::shared_ptr<searchIndexFakeVerifier> caps_ = std::make_shared<searchIndexFakeVerifier>();
  std::shared_ptr<searchIndexProviderCore> provider_ = std::make_shared<searchIndexProviderCore>();
  // The slash, space and question mark would each break a URL if they were not escaped: "b/k t"
  // must appear as "b%2Fk%20t" and "s?c" as "s%3Fc".
  const keyspace scope_{"b/k t", "s?c", ""};
};

// Runs twelve operations, first at cluster level and then within a scope, and compares the request
// and the span of each with one table.
TEST_F(SearchIndexCoreTest, EachOperationsRequestAndSpan) {
  searchIndexProviderCore& p = *provider_;
  const std::string name = "a/b c";
  struct Case {
    const char* opName;
    // Returns true on success. Operations that return a plain Error are negated in the rows, since
    // a set Error converts to true.
    std::function<bool(const keyspace*)> run;
    const char* method;
    std::string suffix;  // after the prefix
    bool idempotent;
    std::string reply;
  };
  // Name and Type are the least an upsert accepts; without either it would be refused before a
  // request is made.
  const SearchIndex def{.Name = name, .Type = "fulltext-index"};
  const std::vector<Case> cases = {
      {"manager_search_get_all_indexes", [&](const keyspace* s) { return p.GetAllIndexes(s, {}).has_value(); }, "GET",
       "", true, R"({"status":"ok"})"},
      {"manager_search_get_index", [&](const keyspace* s) { return p.GetIndex(s, name, {}).has_value(); }, "GET",
       "/a%2Fb%20c", true, R"({"indexDef":{"name":"x"}})"},
      {"manager_search_upsert_index", [&](const keyspace* s) { return !p.UpsertIndex(s, def, {}); }, "PUT",
       "/a%2Fb%20c", false, "{}"},
      {"manager_search_drop_index", [&](const keyspace* s) { return !p.DropIndex(s, name, {}); }, "DELETE",
       "/a%2Fb%20c", false, "{}"},
      {"manager_search_analyze_document",
       [&](const keyspace* s) { return p.AnalyzeDocument(s, name, {{"text", "a b"}}, {}).has_value(); }, "POST",
       "/a%2Fb%20c/analyzeDoc", true, R"({"analyzed":[1]})"},
      {"manager_search_get_indexed_documents_count",
       [&](const keyspace* s) { return p.GetIndexedDocumentsCount(s, name, {}).has_value(); }, "GET",
       "/a%2Fb%20c/count", true, R"({"count":3})"},
      {"manager_search_pause_ingest", [&](const keyspace* s) { return !p.PauseIngest(s, name, {}); }, "POST",
       "/a%2Fb%20c/ingestControl/pause", true, "{}"},
      {"manager_search_resume_ingest", [&](const keyspace* s) { return !p.ResumeIngest(s, name, {}); }, "POST",
       "/a%2Fb%20c/ingestControl/resume", true, "{}"},
      {"manager_search_allow_querying", [&](const keyspace* s) { return !p.AllowQuerying(s, name, {}); }, "POST",
       "/a%2Fb%20c/queryControl/allow", true, "{}"},
      {"manager_search_disallow_querying", [&](const keyspace* s) { return !p.DisallowQuerying(s, name, {}); },
       "POST", "/a%2Fb%20c/queryControl/disallow", true, "{}"},
      {"manager_search_freeze_plan", [&](const keyspace* s) { return !p.FreezePlan(s, name, {}); }, "POST",
       "/a%2Fb%20c/planFreezeControl/freeze", true, "{}"},
      {"manager_search_unfreeze_plan", [&](const keyspace* s) { return !p.UnfreezePlan(s, name, {}); }, "POST",
       "/a%2Fb%20c/planFreezeControl/unfreeze", true, "{}"},
  };
  // The cast gives both list elements one type; a bare nullptr next to a const keyspace pointer
  // would not let the list's type be deduced.
  for (const keyspace* scope : {static_cast<const keyspace*>(nullptr), &scope_}) {
    const std::string prefix = scope ? "/api/bucket/b%2Fk%20t/scope/s%3Fc/index" : "/api/index";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.opName) + (scope ? " scoped" : ""));
      Reply(200, c.reply);
      // Drops what the previous row recorded, so the counts of exactly one request and one span
      // below belong to this row.
      mgmt_->requests.clear();
      spans_->spans.clear();
      ASSERT_TRUE(c.run(scope));
      ASSERT_EQ(mgmt_->requests.size(), 1u);
      const mgmtRequest& r = mgmt_->requests[0];
      EXPECT_EQ(r.Service, ServiceTypeSearch);
      EXPECT_EQ(r.Method, c.method);
      EXPECT_EQ(r.Path, prefix + c.suffix);
      EXPECT_EQ(r.IsIdempotent, c.idempotent);
      EXPECT_EQ(r.ContentType, "");
      EXPECT_EQ(r.UniqueID, "");
      EXPECT_EQ(r.Endpoint, "");
      // The upsert is the one operation in the table with a header of its own, and its body must
      // be the marshalled definition. The others must send no headers.
      if (std::string(c.method) == "PUT") {
        EXPECT_EQ(r.Headers, (std::map<std::string, std::string>{{"cache-control", "no-cache"}}));
        EXPECT_EQ(r.Body, *base::Marshal(def));
      } else {
        EXPECT_TRUE(r.Headers.empty());
      }
      ASSERT_EQ(spans_->spans.size(), 1u);
      EXPECT_EQ(spans_->spans[0]->name, c.opName);
      // The span carries the method and the escaped path, for example "DELETE
      // /api/index/a%2Fb%20c" for a drop at cluster level.
      EXPECT_EQ(spans_->spans[0]->attr("db.operation"), std::string(c.method) + " " + prefix + c.suffix);
      EXPECT_TRUE(spans_->spans[0]->ended);
    }
  }
  // Twelve operations at two levels make 24 replies, each closed once, including those of
  // operations that never read the body of a 200 reply.
  EXPECT_EQ(mgmt_->closes, 24);
  EXPECT_EQ(caps_->scopedAsked, 12);  // afresh by each scoped operation, never at cluster level
}

TEST_F(SearchIndexCoreTest, RefusalsSendNothing) {
  // With both capabilities refused, rows that are not about scopes pass a null scope; otherwise
  // the scope refusal would come first and hide the one being tested.
  caps_->scoped = CapabilityStatusUnsupported;
  caps_->vector = CapabilityStatusUnsupported;
  const std::string vectorParams = R"({"mapping":{"types":{"t":{"properties":{"v":{"fields":[{"type":"vector"}]}}}}}})";
  struct Case {
    const char* what;
    base::Error err;
    std::string text;
  };
  // The calls run while this list is built, so all requests and spans have been recorded by the
  // time the loop compares texts. The second row lacks a name and a type as well, which shows that
  // the vector check comes before both.
  const std::vector<Case> cases = {
      {"scoped, unsupported", provider_->DropIndex(&scope_, "i", {}),
       "scoped indexes cannot be used with this server version: feature is not available"},
      {"vector before name", provider_->UpsertIndex(nullptr, {.Params = searchIndexObject(vectorParams)}, {}),
       "indexes with vectors cannot be used with this server version: feature is not available"},
      {"name before type", provider_->UpsertIndex(nullptr, {}, {}), "invalid arguments: index name cannot be empty"},
      {"type", provider_->UpsertIndex(nullptr, {.Name = "n"}, {}), "invalid arguments: index type cannot be empty"},
      {"control name", provider_->FreezePlan(nullptr, "", {}), "invalid arguments: indexName cannot be empty"},
      {"a document without JSON form",
       provider_->AnalyzeDocument(nullptr, "i", nlohmann::json(std::nan("")), {}).error(),
       "json: unsupported value: NaN"},
      {"a parameter without JSON form",
       provider_->UpsertIndex(nullptr, {.Name = "n", .Type = "t", .Params = JsonObjectMap{{"x", std::nan("")}}}, {}),
       "json: unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.Message(), c.text);
  }
  EXPECT_TRUE(mgmt_->requests.empty());
  // The two NaN rows fail after their operation has begun, when the body is marshalled. Their
  // spans must be ended all the same.
  for (const auto& s : spans_->spans) EXPECT_TRUE(s->ended);

  // Unknown and supported both let the request out.
  for (quillon::CapabilityStatus status : {CapabilityStatusUnknown, CapabilityStatusSupported}) {
    caps_->scoped = status;
    // No reply is queued here, yet success is expected, so the scripted executor has to answer 200
    // by itself: the provider accepts no other status.
    EXPECT_FALSE(provider_->DropIndex(&scope_, "i", {}));
  }
  EXPECT_EQ(mgmt_->requests.size(), 2u);
}

TEST_F(SearchIndexCoreTest, ErrorReplies) {
  struct Case {
    const char* what;
    uint32_t status;
    std::string body;
    const base::Error* is;  // null: a plain error
    std::string text;       // the error text of the HTTPError
  };
  // Rows come in pairs where status and text must agree: "num_fts_indexes" means a quota under 400
  // but nothing special under 429, and the rate texts the other way round. Mixed case in the
  // bodies shows that matching ignores case while ErrorText keeps the original spelling.
  const std::vector<Case> cases = {
      {"a 404", 404, "page not found", &ErrFeatureNotAvailable, "scoped indexes cannot be used with this server version"},
      {"index not found, any case", 400, R"({"error":"Index Not Found: x"})", &ErrIndexNotFound,
       R"({"error":"Index Not Found: x"})"},
      {"exists", 400, "cannot create: an INDEX WITH THE SAME NAME ALREADY EXISTS: x", &ErrIndexExists,
       "cannot create: an INDEX WITH THE SAME NAME ALREADY EXISTS: x"},
      {"quota under 400", 400, "limit NUM_FTS_INDEXES reached", &ErrQuotaLimitedFailure,
       "limit NUM_FTS_INDEXES reached"},
      {"quota text under 429", 429, "num_fts_indexes", nullptr, "num_fts_indexes"},
      {"rate under 429", 429, "Num_Queries_Per_Min", &ErrRateLimitedFailure, "Num_Queries_Per_Min"},
      {"egress under 429", 429, "egress_mib_per_min", &ErrRateLimitedFailure, "egress_mib_per_min"},
      {"rate text under 400", 400, "num_concurrent_requests", nullptr, "num_concurrent_requests"},
      {"anything else", 500, "Boom", nullptr, "Boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply(c.status, c.body);
    // GetIndex stands for the other operations too, as they all pass failed replies through the
    // same parser.
    base::Result<SearchIndex> r = provider_->GetIndex(nullptr, "i", {});
    ASSERT_FALSE(r);
    const HTTPError* h = base::As<HTTPError>(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->UniqueID, "");
    EXPECT_EQ(h->StatusCode, c.status);
    EXPECT_EQ(h->ErrorText, c.text);
    if (c.is) {
      EXPECT_TRUE(base::Is(r.error(), *c.is));
    } else {
      // A plain error must match none of these kinds, and its message must still carry the body so
      // that the caller sees what the service said.
      for (const base::Error* e : {&ErrIndexNotFound, &ErrRateLimitedFailure, &ErrQuotaLimitedFailure})
        EXPECT_FALSE(base::Is(r.error(), *e));
      EXPECT_NE(r.error().Message().find(c.body), std::string::npos) << r.error().Message();
    }
  }
  // An unreadable body: the operation's own message.
  provider_->mgmt = std::make_shared<testutil::brokenBodyMgmt>();
  // The broken body leaves the parser without a reason, so the text handed in by the control
  // request is used instead.
  base::Error err = provider_->PauseIngest(nullptr, "i", {});
  EXPECT_NE(err.Message().find("failed to perform the control request"), std::string::npos) << err.Message();
  // The executor's own failure comes back unchanged.
  provider_->mgmt = mgmt_;
  mgmt_->replies.push_back({.err = ErrTimeout});
  // Compared by equality, not with Is: an executor failure must not be wrapped in an HTTPError, as
  // there is no reply to describe.
  EXPECT_EQ(provider_->DropIndex(nullptr, "i", {}), ErrTimeout);
}

TEST_F(SearchIndexCoreTest, Replies) {
  // A reply without "indexDefs" and one with null both mean no indexes, and neither is an error.
  Reply(200, R"({"status":"ok"})");
  EXPECT_EQ(provider_->GetAllIndexes(nullptr, {})->size(), 0u);
  Reply(200, R"({"indexDefs":null})");
  EXPECT_EQ(provider_->GetAllIndexes(nullptr, {})->size(), 0u);
  Reply(200, R"({"indexDefs":{"implVersion":"5","indexDefs":{"k1":{"name":"a","uuid":"1"},"k2":{"name":"b"}}}})");
  base::Result<std::vector<SearchIndex>> all = provider_->GetAllIndexes(nullptr, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The first entry is the one under "k1", as the definitions come out in key order. Its name is
  // the "a" inside the definition, not the key.
  EXPECT_EQ((*all)[0], (SearchIndex{.UUID = "1", .Name = "a"}));

  Reply(200, R"({"status":"ok"})");
  base::Result<SearchIndex> one = provider_->GetIndex(nullptr, "i", {});
  // Unlike the list, a single lookup without a definition is an error, even under status 200.
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "the reply holds no index definition");
  // The largest unsigned 64-bit value. As a double it would round to 18446744073709551616, so the
  // exact digits prove that it was kept as an integer.
  Reply(200, R"({"indexDef":{"name":"i","params":{"n":18446744073709551615}}})");
  one = provider_->GetIndex(nullptr, "i", {});
  ASSERT_TRUE(one);
  EXPECT_EQ(*base::Marshal(*one->Params), R"({"n":18446744073709551615})");

  Reply(200, R"({"analyzed":null})");
  // The document is JSON null, which is a valid body; a null "analyzed" then reads as an empty
  // list.
  EXPECT_TRUE(provider_->AnalyzeDocument(nullptr, "i", nullptr, {})->empty());
  Reply(200, "{}");
  // A missing count reads as 0, but the text "3" in the next reply is refused rather than
  // converted.
  EXPECT_EQ(*provider_->GetIndexedDocumentsCount(nullptr, "i", {}), 0u);
  Reply(200, R"({"count":"3"})");
  EXPECT_FALSE(provider_->GetIndexedDocumentsCount(nullptr, "i", {}));
  Reply(200, "not json");
  EXPECT_FALSE(provider_->GetAllIndexes(nullptr, {}));
}

TEST_F(SearchIndexCoreTest, FacadeChecksAndOptionsHandedOn) {
  SearchIndexManager m = Cluster();
  // Refusals made through the manager keep the two spellings apart: "indexName" for operations
  // that take a name, "index name" for the one that takes a definition.
  EXPECT_EQ(m.GetIndex("").error().Message(), "invalid arguments: indexName cannot be empty");
  EXPECT_EQ(m.UpsertIndex({}).Message(), "invalid arguments: index name cannot be empty");
  EXPECT_EQ(m.UpsertIndex({.Name = "n"}).Message(), "invalid arguments: index type cannot be empty");
  EXPECT_EQ(m.UnfreezePlan("").Message(), "invalid arguments: indexName cannot be empty");
  EXPECT_TRUE(mgmt_->requests.empty());

  // One options object serves two different operations, so the timeout has to reach both requests
  // unchanged.
  AllowQueryingSearchIndexOptions opts;
  opts.Timeout = 5s;
  EXPECT_FALSE(m.DisallowQuerying("i", &opts));
  EXPECT_FALSE(m.FreezePlan("i", &opts));
  ASSERT_EQ(mgmt_->requests.size(), 2u);
  EXPECT_EQ(mgmt_->requests[0].Path, "/api/index/i/queryControl/disallow");
  EXPECT_EQ(mgmt_->requests[0].Timeout, base::Duration(5s));
  EXPECT_EQ(mgmt_->requests[1].Timeout, base::Duration(5s));
  // Back at zero after refused and sent operations alike: the manager must release its count on
  // every path tried here.
  EXPECT_EQ(mgr_->active, 0);
}

}  // namespace
}  // namespace plover
