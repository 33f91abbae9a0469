// Search of Cluster and Scope end to end over the core client, against the simulated cluster's
// search service: the request bodies the options make, the scoped path, hits, metadata and facets
// read back, a row that does not decode, retries of a 429, the cluster's capability refusals and
// the search service's ping.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/search_options.h"
#include "plover/search_result.h"
#include "plover/sim_connect_test_util.h"
#include "plover/wait_until_ready.h"
#include "quillon/kv/kv_sim_fixture.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture that adds the account connect logs in with. Tests script the search service's replies
// and read back the requests it received through the simulator's own endpoints.
class SearchSimTest : public quillon::testutil::kvSimSuite<1> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it is checked here
    // before anything is posted to a simulator that may not be running.
    if (HasFatalFailure()) return;
    Post("/_sim/kv/set", {{"users", {{"alice", "pw"}}}, {"mechs", "SCRAM-SHA512 PLAIN"}});
  }

  // Connects with the cluster's search capabilities set first, and waits for the search service
  // (its ping), so that the cluster map is known.
  std::unique_ptr<Cluster> connect(const std::vector<std::string>& capabilities) {
    Post("/_sim/search/set", {{"capabilities", capabilities}});
    std::unique_ptr<Cluster> cluster = testutil::connectWithPassword(KvPort(), "alice", "pw");
    if (!cluster) return nullptr;
    const WaitUntilReadyOptions wait{.ServiceTypes = {ServiceTypeSearch}};
    base::Error err = cluster->WaitUntilReady(60s, &wait);
    // ASSERT cannot be used in a function that returns a value, so a failed wait is recorded and
    // the cluster still returned. The null checks in the tests therefore catch a failed
    // connection, not a failed wait.
    EXPECT_FALSE(err) << err.Message();
    return cluster;
  }

  static void Script(const json& script) { Post("/_sim/search/script", script); }

  static std::vector<json> Requests() { return sim_->Send("GET", "/_sim/search/requests").body; }

  // The bodies received, without the time-out the core client adds (and "ctl" when that was all).
  static std::vector<json> Bodies() {
    std::vector<json> out;
    for (const json& r : Requests()) {
      json body = json::parse(r["body"].get<std::string>());
      // Each body must carry a time-out, but it is then erased, because the tests compare whole
      // bodies and its exact value is not fixed.
      EXPECT_TRUE(body["ctl"].contains("timeout")) << body.dump();
      body["ctl"].erase("timeout");
      if (body["ctl"].empty()) body.erase("ctl");
      out.push_back(body);
    }
    return out;
  }
};

// Sends four searches and then compares their complete bodies in the order sent, so a member too
// many fails the test just as a missing one does.
TEST_F(SearchSimTest, RequestBodiesFromTheOptions) {
  auto cluster = connect({"vectorSearch", "scopedSearchIndex"});
  ASSERT_NE(cluster, nullptr);

  ASSERT_TRUE(cluster->SearchQuery("i", search::MatchQuery("a")));  // no options at all

  SearchOptions all;
  all.Limit = 10;
  all.Skip = 5;
  all.Explain = true;
  all.Fields = {"f1"};
  all.Sort = {search::SearchSortScore().Descending(true), search::SearchSortField("name")};
  // A field list that is present but empty is sent as "fields": [], whereas the default highlight
  // options further down send no "fields" member.
  all.Highlight = SearchHighlightOptions{"", std::vector<std::string>{}};
  all.Facets = std::map<std::string, search::Facet>{{"t", search::TermFacet("type", 3)}};
  all.ScanConsistency = SearchScanConsistencyNotBounded;
  all.DisableScoring = true;
  // Raw entries compete with the typed options: "size" 99 replaces the 10 from Limit, but
  // "collections" gives way to Collections, so ["c1"] is sent. "extra", which no option sets,
  // passes through as its JSON text.
  all.Raw = {{"size", MakeAnyValue(99)}, {"collections", MakeAnyValue("raw")}, {"extra", AnyValue{"[1]"}}};
  all.Collections = {"c1"};
  all.IncludeLocations = true;
  all.Timeout = 5 * base::kSecond;
  ASSERT_TRUE(cluster->SearchQuery("i", search::TermQuery("t"), &all));

  SearchOptions highlightOnly;
  highlightOnly.Highlight = SearchHighlightOptions{};
  // A map that is set but empty still sends the member, as "facets": {}.
  highlightOnly.Facets = std::map<std::string, search::Facet>{};
  // Neither a query nor a candidate count is given. The body expected for this request fills in
  // both: match_none as the query, so that the hits come from the vector part, and 3 as "k".
  SearchRequest vectorOnly{.SearchQuery = {},
                           .VectorSearch = vector::NewSearch({vector::NewQuery("v", {1, 2})})};
  ASSERT_TRUE(cluster->Search("i", vectorOnly, &highlightOnly));

  // The token becomes an entry under the index name: partition 7 and UUID 1234 form the key
  // "7/1234", the sequence number 99 is its value, and the consistency level becomes "at_plus".
  MutationState state({{.PartitionID = 7, .PartitionUUID = 1234, .SequenceNumber = 99, .BucketName = "b"}});
  SearchOptions consistent;
  consistent.ConsistentWith = std::make_shared<const MutationState>(state);
  // With a query and a vector search together, both appear in the body. The vector is given in two
  // forms and both are sent, NumCandidates(1) becomes "k": 1, and the Or combination becomes
  // "knn_operator".
  SearchRequest both{.SearchQuery = search::MatchAllQuery(),
                     .VectorSearch = vector::NewSearch({vector::Query("v", {1}, "AACAPw==").NumCandidates(1)},
                                                       vector::VectorQueryCombinationOr)};
  ASSERT_TRUE(cluster->Bucket("b")->Scope("s").Search("idx/1", both, &consistent));
  // An Error tests true when it holds a failure, so EXPECT_FALSE asks for a clean close.
  EXPECT_FALSE(cluster->Close());

  std::vector<json> bodies = Bodies();
  // Fatal, because the comparisons below index the list.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], json::parse(R"({"query":{"match":"a"}})"));
  EXPECT_EQ(bodies[1], json::parse(R"({
      "size": 99, "from": 5, "explain": true, "fields": ["f1"],
      "sort": [{"by": "score", "desc": true}, {"by": "field", "field": "name", "desc": false}],
      "highlight": {"style": "", "fields": []}, "facets": {"t": {"field": "type", "size": 3}},
      "ctl": {"consistency": {"level": ""}}, "score": "none", "extra": [1], "collections": ["c1"],
      "includeLocations": true, "query": {"term": "t"}})"));
  // The two requests made with Search carry "showrequest": false, which the two made with
  // SearchQuery do not.
  EXPECT_EQ(bodies[2], json::parse(R"({"highlight": {"style": ""}, "facets": {}, "showrequest": false,
      "query": {"match_none": null}, "knn": [{"field": "v", "vector": [1, 2], "k": 3}]})"));
  EXPECT_EQ(bodies[3], json::parse(R"({"ctl": {"consistency": {"level": "at_plus",
      "vectors": {"idx/1": {"7/1234": 99}}}}, "showrequest": false, "query": {"match_all": null},
      "knn": [{"field": "v", "vector": [1], "vector_base64": "AACAPw==", "k": 1}], "knn_operator": "or"})"));

  // Bodies keeps no paths or time-outs, so the full records are fetched again; reading them does
  // not clear the simulator's list.
  std::vector<json> reqs = Requests();
  EXPECT_EQ(reqs[0]["path"], "/api/index/i/query");
  // The connection's search timeout (75 s by default) unless the options give one.
  EXPECT_GT(reqs[0]["timeout"].get<int64_t>(), 60000);
  EXPECT_LE(reqs[0]["timeout"].get<int64_t>(), 75000);
  // The figures are in milliseconds: the 5 s set in the options cap this request at 5000, well
  // below the default's range.
  EXPECT_LE(reqs[1]["timeout"].get<int64_t>(), 5000);
  // The slash in "idx/1" has to be escaped, or it would split the name into two path segments. The
  // "index" member shows that the simulator got the whole name back.
  EXPECT_EQ(reqs[3]["path"], "/api/bucket/b/scope/s/index/idx%2F1/query");
  EXPECT_EQ(reqs[3]["index"], "idx/1");
}

// Each case has to fail inside the SDK. The empty request list at the end proves that none reached
// the search service; the ping made while connecting does not show up in that list.
TEST_F(SearchSimTest, RefusalsBeforeAnythingIsSent) {
  auto cluster = connect({"vectorSearch", "scopedSearchIndex"});
  ASSERT_NE(cluster, nullptr);

  base::Result<SearchResult> empty = cluster->Search("i", SearchRequest{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::Is(empty.error(), ErrInvalidArgument));
  EXPECT_EQ(empty.error().Message(), "invalid arguments: the search request cannot be empty");

  SearchOptions both;
  both.ScanConsistency = SearchScanConsistencyNotBounded;
  // A state without tokens is enough here: having both options set is what gets refused, whatever
  // the state contains.
  both.ConsistentWith = std::make_shared<const MutationState>();
  base::Result<SearchResult> r = cluster->SearchQuery("i", search::MatchAllQuery(), &both);
  ASSERT_FALSE(r);
  // Errors from building the options come wrapped in a SearchError. Its InnerError has the full
  // text, and base::Is still finds the invalid-argument kind through the wrapper.
  ASSERT_NE(base::As<SearchError>(r.error()), nullptr);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
  EXPECT_EQ(base::As<SearchError>(r.error())->InnerError.Message(),
            "failed to generate query options: invalid arguments: ScanConsistency and ConsistentWith must be used "
            "exclusively");

  SearchOptions odd;
  // The cast forces in a value that the options' mapping has no case for, to reach its fallback
  // error.
  odd.ScanConsistency = static_cast<SearchScanConsistency>(2);
  r = cluster->SearchQuery("i", search::MatchAllQuery(), &odd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to generate query options: invalid arguments: unexpected consistency "
                                     "option"),
            std::string::npos);

  // Unlike the empty request at the top, this one does have a vector search, but one with no
  // queries in it, which gets a message of its own.
  r = cluster->Search("i", SearchRequest{.SearchQuery = {}, .VectorSearch = vector::NewSearch({})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidArgument));
  EXPECT_EQ(r.error().Message(), "invalid arguments: at least one vector query must be specified");

  // JSON has no NaN, so this range bound passes as an option and fails only when the body is
  // encoded.
  SearchOptions nan;
  nan.Facets = std::map<std::string, search::Facet>{
      {"n", search::NumericFacet("n", 1).AddRange("r", std::numeric_limits<double>::quiet_NaN(), 1)}};
  r = cluster->SearchQuery("i", search::TermQuery("t"), &nan);
  ASSERT_FALSE(r);
  const SearchError* e = base::As<SearchError>(r.error());
  ASSERT_NE(e, nullptr);
  // rfind with position 0 tests for a prefix; the encoder's own wording after it is left open.
  EXPECT_EQ(e->InnerError.Message().rfind("failed to marshall query body: ", 0), 0u) << e->InnerError.Message();
  // The error carries the query alone, without the facets that could not be encoded.
  EXPECT_EQ(e->Query.bytes, R"({"term":"t"})");

  // The older form with no query at all.
  r = cluster->SearchQuery("i", search::Query());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid arguments: must specify either a search query or a vector search");
  EXPECT_FALSE(cluster->Close());
  EXPECT_TRUE(Requests().empty());
}

// The same kinds of search that succeed elsewhere are refused once the cluster announces no
// capabilities, again before a request goes out.
TEST_F(SearchSimTest, TheClustersCapabilityRefusals) {
  auto cluster = connect({});
  ASSERT_NE(cluster, nullptr);
  // Each search here lacks one capability: this one is scoped but has no vector part, the next is
  // a vector search at cluster level. Each message can then be tied to its cause.
  base::Result<SearchResult> scoped =
      cluster->Bucket("b")->Scope("s").Search("i", SearchRequest{.SearchQuery = search::MatchAllQuery(), .VectorSearch = std::nullopt});
  ASSERT_FALSE(scoped);
  EXPECT_TRUE(base::Is(scoped.error(), ErrFeatureNotAvailable));
  EXPECT_NE(scoped.error().Message().find("scoped search indexes are not supported by this cluster version"),
            std::string::npos);

  base::Result<SearchResult> knn = cluster->Search(
      "i", SearchRequest{.SearchQuery = {}, .VectorSearch = vector::NewSearch({vector::NewQuery("v", {1})})});
  ASSERT_FALSE(knn);
  EXPECT_TRUE(base::Is(knn.error(), ErrFeatureNotAvailable));
  EXPECT_NE(knn.error().Message().find("vector search is not supported by this cluster version"), std::string::npos);
  EXPECT_FALSE(cluster->Close());
  EXPECT_TRUE(Requests().empty());
}

// A caller's own type for a row's fields: the kFields table is what lets base::Unmarshal fill it,
// with "name" as the JSON member read.
struct docFields {
  std::string name;
  static constexpr auto kFields = std::make_tuple(base::F("Name", &docFields::name, "name"));
};

TEST_F(SearchSimTest, HitsMetaDataAndFacetsReadBack) {
  // Three hits: one with all its members, one whose score is a string and cannot be decoded into a
  // double, and one with just an id. "after" holds the members that follow the hits, which
  // MetaData and Facets read.
  Script({{"index", "i"},
          {"replies",
           {{{"hits",
              {{{"index", "i_1"},
                {"id", "d1"},
                {"score", 1.5},
                {"explanation", {{"value", 1}}},
                {"locations",
                 {{"name", {{"ann", {{{"field", "name"}, {"term", "ann"}, {"position", 1}, {"start", 0}, {"end", 3},
                                      {"array_positions", {2}}}}}}}}},
                {"fragments", {{"name", {"<mark>ann</mark>"}}}},
                {"fields", {{"name", "Ann"}}}},
               {{"id", "d2"}, {"score", "not a number"}},
               {{"id", "d3"}}}},
             {"after",
              {{"status", {{"errors", {{"p1", "timeout"}}}, {"failed", 1}, {"successful", 2}}},
               {"total_hits", 3},
               {"max_score", 1.5},
               {"took", 2500000000},
               {"facets",
                {{"types",
                  {{"name", "inner"},
                   {"field", "type"},
                   {"total", 5},
                   {"missing", 1},
                   {"other", 2},
                   {"terms", {{{"term", "a"}, {"count", 2}}}},
                   {"numeric_ranges", {{{"name", "low"}, {"min", 0.5}, {"max", 9}, {"count", 1}}}},
                   {"date_ranges", {{{"name", "y"}, {"start", "2020-01-01"}, {"count", 4}}}}}}}}}}}}}});
  auto cluster = connect({"vectorSearch", "scopedSearchIndex"});
  ASSERT_NE(cluster, nullptr);
  base::Result<SearchResult> r = cluster->SearchQuery("i", search::MatchQuery("ann"));
  ASSERT_TRUE(r) << r.error().Message();

  ASSERT_TRUE(r->Next());
  SearchRow row = r->Row();
  EXPECT_EQ(row.ID, "d1");
  EXPECT_EQ(row.Index, "i_1");
  EXPECT_EQ(row.Score, 1.5);
  // The explanation is kept as undecoded JSON text, so the comparison is byte for byte, spacing
  // included.
  EXPECT_EQ(row.Explanation.bytes, R"({"value":1})");
  // operator[] inserts what is missing, so absent locations show up as size 0 and stop the test
  // here, before element 0 is read.
  ASSERT_EQ(row.Locations["name"]["ann"].size(), 1u);
  EXPECT_EQ(row.Locations["name"]["ann"][0].End, 3u);
  EXPECT_EQ(row.Locations["name"]["ann"][0].ArrayPositions, std::vector<uint32_t>{2});
  EXPECT_EQ(row.Fragments["name"], std::vector<std::string>{"<mark>ann</mark>"});
  docFields fields;
  EXPECT_FALSE(row.Fields(fields));
  EXPECT_EQ(fields.name, "Ann");

  ASSERT_TRUE(r->Next());  // the broken row: an empty row, the iteration goes on
  // The broken hit did have the id "d2". Its absence shows that a failed decode drops the whole
  // row and not just the bad member.
  EXPECT_EQ(r->Row().ID, "");
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Row().ID, "d3");
  EXPECT_FALSE(r->Next());
  ASSERT_TRUE(r->Err());  // the decode failure stays
  // The rows had to be read to the end first. The decode failure that Err still reports does not
  // block the metadata, which is parsed on its own.
  base::Result<SearchMetaData> md = r->MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  // "took" is in nanoseconds: 2500000000 is 2500 ms.
  EXPECT_EQ(md->Metrics.Took, 2500ms);
  EXPECT_EQ(md->Metrics.TotalRows, 3u);
  // Derived from the reply's 2 successful and 1 failed partitions.
  EXPECT_EQ(md->Metrics.TotalPartitionCount, 3u);
  EXPECT_EQ(md->Metrics.ErrorPartitionCount, 1u);
  EXPECT_EQ(md->Errors, (std::map<std::string, std::string>{{"p1", "timeout"}}));
  auto facets = r->Facets();
  ASSERT_TRUE(facets);
  ASSERT_EQ(facets->count("types"), 1u);
  const SearchFacetResult& f = facets->at("types");
  EXPECT_EQ(f.Name, "inner");
  EXPECT_EQ(f.Total, 5u);
  ASSERT_EQ(f.Terms.size(), 1u);
  EXPECT_EQ(f.Terms[0].Count, 2);
  ASSERT_EQ(f.NumericRanges.size(), 1u);
  EXPECT_EQ(f.NumericRanges[0].Min, 0.5);
  ASSERT_EQ(f.DateRanges.size(), 1u);
  // The scripted range has no "end"; a missing member leaves its default and does not fail the
  // decode.
  EXPECT_EQ(f.DateRanges[0].Start, "2020-01-01");
  EXPECT_FALSE(r->Close());

  // Raw detaches the reader.
  base::Result<SearchResult> again = cluster->SearchQuery("i", search::MatchQuery("ann"));
  ASSERT_TRUE(again);
  SearchResultRaw raw = again->Raw();
  // From here each call on the old result has to fail, while the raw result below goes on with the
  // same stream.
  EXPECT_FALSE(again->Next());
  EXPECT_EQ(again->Err().Message(), "result object is no longer valid");
  EXPECT_EQ(again->MetaData().error().Message(), "result object is no longer valid");
  EXPECT_EQ(again->Facets().error().Message(), "result object is no longer valid");
  EXPECT_EQ(again->Close().Message(), "result object is no longer valid");
  // The script held a single reply, used up by the first query, so this one has no hits. The call
  // is still needed before MetaData, which the core client refuses until the rows were read to the
  // end.
  EXPECT_FALSE(raw.NextBytes());
  EXPECT_TRUE(raw.MetaData());
  EXPECT_FALSE(raw.Close());
  EXPECT_FALSE(cluster->Close());
}

// Replies are handed out in order, so the first search on "i" meets a 429 and its retry gets the
// hit. The retry happens inside the SDK, and the caller sees only the success.
TEST_F(SearchSimTest, A429IsRetriedUnlessItNamesARateLimit) {
  Script({{"index", "i"},
          {"replies", {{{"status", 429}, {"error", "busy"}}, {{"status", 200}, {"hits", {{{"id", "d"}}}}}}}});
  Script({{"index", "limited"},
          {"replies", {{{"status", 429}, {"error", "num_concurrent_requests, value >= limit"}}}}});
  auto cluster = connect({"vectorSearch", "scopedSearchIndex"});
  ASSERT_NE(cluster, nullptr);

  base::Result<SearchResult> r = cluster->SearchQuery("i", search::MatchAllQuery());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Next());
  EXPECT_EQ(r->Row().ID, "d");
  EXPECT_FALSE(r->Close());

  base::Result<SearchResult> limited = cluster->SearchQuery("limited", search::MatchAllQuery());
  ASSERT_FALSE(limited);
  // The status is 429 as before, but the error text names a limit, which turns it into a
  // rate-limit failure instead of a retry.
  EXPECT_TRUE(base::Is(limited.error(), ErrRateLimitedFailure));
  const SearchError* e = base::As<SearchError>(limited.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPStatusCode, 429);
  EXPECT_FALSE(cluster->Close());

  std::vector<json> reqs = Requests();
  // Two requests for "i", the first try and its retry, and one for "limited". A retry of the
  // latter would make a fourth.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["index"], "i");
  EXPECT_EQ(reqs[1]["index"], "i");
  EXPECT_EQ(reqs[2]["index"], "limited");
}

}  // namespace
}  // namespace plover
