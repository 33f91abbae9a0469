// Search over gRPC against testing/farlight_sim with scripted replies: the refusals before
// anything is sent, the request's field presence as the server received it, hits over several
// messages with facets and metadata on the last, a later message without hits, a stream ending in
// an error, and a first response later than the timeout.
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "plover/auth.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_sim_test_util.h"
#include "plover/search_options.h"
#include "plover/search_provider_fl.h"
#include "plover/search_result.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Scripted replies, recorded calls and waits are all looked up by this full gRPC method path, so
// it has to match the method the client really calls.
constexpr std::string_view kSearchPath = "/orvelle.search.v1.SearchService/SearchQuery";

// The smallest hit the tests need, in the JSON form the simulator is scripted with; tests add
// further members to the returned object.
json hit(std::string id) { return {{"id", id}, {"index", "i"}, {"score", 1}}; }

// GoogleTest builds a new fixture for each test, so each one gets its own simulator and
// connection, and no script or recorded call carries over from another test.
class SearchFlTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the bodies can use cluster_
  // without checking it for null.
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(sim_.ok());
    ClusterOptions opts = testing::simClusterOptions(certs_);
    ASSERT_TRUE(opts.SecurityConfig.TLSRootCAs);
    auto cluster = Connect(sim_.connStr(), opts);
    ASSERT_TRUE(cluster) << cluster.error().Message();
    cluster_ = std::move(*cluster);
  }

  std::vector<flSearchRequest> received() { return testing::receivedRequests<flSearchRequest>(sim_, kSearchPath); }

  // Reads the remaining rows and so uses the result up. Next() returns false after a failure as
  // well as at a normal end, so a caller that cares has to look at Err() afterwards.
  static std::vector<std::string> ids(SearchResult& r) {
    std::vector<std::string> out;
    while (r.Next()) out.push_back(r.Row().ID);
    return out;
  }

  // Declaration order matters: sim_ is constructed from certs_, and cluster_ comes last so that
  // the client is destroyed before the server it is connected to.
  toolshed::testutil::TestCerts certs_;
  testing::FarlightSimProcess sim_{certs_};
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(SearchFlTest, RefusalsBeforeAnythingIsSent) {
  // Search is refused outright on this connection, even for a plain match-all request; the other
  // tests go through SearchQuery.
  base::Result<SearchResult> r = cluster_->Search("i", SearchRequest{search::MatchAllQuery(), std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFeatureNotAvailable));

  SearchOptions consistent;
  // An empty state is enough, since the refusal depends on the option being set and not on what
  // the state contains.
  consistent.ConsistentWith = std::make_shared<const MutationState>();
  r = cluster_->SearchQuery("i", search::MatchAllQuery(), &consistent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFeatureNotAvailable));
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(r.error().Message().rfind("the ConsistentWith search option is not supported by the orvelle2 protocol", 0),
            0u);
  SearchOptions raw;
  raw.Raw = {{"size", MakeAnyValue(1)}};
  r = cluster_->SearchQuery("i", search::MatchAllQuery(), &raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("the Raw search option is not supported by the orvelle2 protocol", 0), 0u);

  struct Case {
    search::Query query;
    SearchOptions opts;
    const char* want;
  };
  // The remaining refusals come from values that cannot be put into the request; their messages
  // are compared in full, including whether the "invalid arguments: " prefix is there.
  SearchOptions badConsistency;
  badConsistency.ScanConsistency = static_cast<SearchScanConsistency>(3);
  SearchOptions badStyle;
  badStyle.Highlight = SearchHighlightOptions{"HTML", std::nullopt};
  // 1ull << 32 is 4294967296, the first value past the uint32 maximum of 4294967295. A plain
  // narrowing cast would send it as size 0, so it has to be refused.
  SearchOptions bigFacet;
  bigFacet.Facets = std::map<std::string, search::Facet>{{"t", search::TermFacet("f", 1ull << 32)}};
  const Case cases[] = {
      {base::RawMessage{R"({"match":"x"})"}, {}, "invalid query option specified"},
      {search::MatchAllQuery(), badConsistency, "invalid arguments: invalid scan consistency option specified"},
      {search::MatchAllQuery(), badStyle, "invalid arguments: invalid highlight option specified"},
      {search::MatchAllQuery(), bigFacet, "value: 4294967296 overflows uint32"},
  };
  for (const Case& c : cases) {
    r = cluster_->SearchQuery("i", c.query, &c.opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // One check at the end covers all seven refusals above: had any of them been raised only after
  // sending, the simulator would have a call on record.
  EXPECT_TRUE(sim_.calls(kSearchPath).empty());
}

TEST_F(SearchFlTest, RequestFieldsAsTheServerReceivedThem) {
  // No reply is scripted for either call and the results are dropped unread, because only the
  // recorded requests are of interest here.
  ASSERT_TRUE(cluster_->SearchQuery("plain", search::MatchQuery("x").Operator("AND")));
  SearchOptions all;
  all.Limit = 3;
  all.Skip = 1;
  all.Explain = true;
  all.Fields = {"a"};
  all.Sort = {search::SearchSortID().Descending(true)};
  all.Facets = std::map<std::string, search::Facet>{{"t", search::TermFacet("f", 7)}};
  all.Highlight = SearchHighlightOptions{"ansi", std::vector<std::string>{"h"}};
  all.ScanConsistency = SearchScanConsistencyNotBounded;
  all.DisableScoring = true;
  all.Collections = {"c"};
  all.IncludeLocations = true;
  ASSERT_TRUE(cluster_->SearchQuery("all", search::BooleanQuery().Must({search::TermRangeQuery("t").Min("a", true)}),
                                    &all));

  std::vector<flSearchRequest> got = received();
  ASSERT_EQ(got.size(), 2u);
  // The call without options shows what must stay absent. The has_ accessors tell a field that was
  // not sent from one sent with its default value, which comparing values alone could not do.
  const flSearchRequest& d = got[0];
  EXPECT_EQ(d.index_name(), "plain");
  ASSERT_TRUE(d.query().has_match_query());
  // The "AND" given above does not reach the server: the operator field is absent from the
  // request.
  EXPECT_FALSE(d.query().match_query().has_operator_());
  EXPECT_FALSE(d.query().match_query().has_boost() || d.query().match_query().has_field());
  EXPECT_FALSE(d.has_bucket_name() || d.has_scope_name());
  // These three are compared by value and not by presence; a sum of 0 stands for all of them being
  // at their defaults.
  EXPECT_EQ(d.limit() + d.skip() + static_cast<uint32_t>(d.highlight_style()), 0u);
  EXPECT_TRUE(d.sort().empty() && d.facets().empty() && d.fields().empty());

  const flSearchRequest& a = got[1];
  EXPECT_EQ(a.limit(), 3u);
  EXPECT_EQ(a.skip(), 1u);
  EXPECT_TRUE(a.include_explanation() && a.disable_scoring() && a.include_locations());
  EXPECT_EQ(a.highlight_style(), flSearchRequest::HIGHLIGHT_STYLE_ANSI);
  ASSERT_EQ(a.highlight_fields_size(), 1);
  ASSERT_EQ(a.sort_size(), 1);
  EXPECT_TRUE(a.sort(0).id_sorting().descending());
  EXPECT_EQ(a.facets().at("t").term_facet().size(), 7u);
  EXPECT_EQ(a.collections(0), "c");
  // The boolean query carries a boost of 0 although none was set, whereas the match query above
  // leaves its unset boost out. Clauses that were not given stay absent.
  const auto& b = a.query().boolean_query();
  EXPECT_TRUE(b.has_boost() && b.boost() == 0);
  ASSERT_TRUE(b.has_must() && !b.has_should() && !b.has_must_not());
  const auto& tr = b.must().queries(0).term_range_query();
  // Min sets the bound together with its inclusive flag, and neither field of the max side may
  // appear along with them.
  EXPECT_TRUE(tr.has_inclusive_min() && tr.inclusive_min());
  EXPECT_FALSE(tr.has_inclusive_max() || tr.has_max());
}

TEST_F(SearchFlTest, HitsOverSeveralMessagesWithFacetsAndMetaDataOnTheLast) {
  json first = hit("d1");
  // Bytes fields are written as base64 in protobuf's JSON form, so the script has to encode them
  // itself.
  first["explanation"] = base::Base64Encode(R"({"v":1})");
  // Two locations share one field and term, and the row has to gather both under
  // Locations["name"]["ann"] in this order. The second has no array positions or offsets.
  first["locations"] = {{{"field", "name"}, {"term", "ann"}, {"position", 1}, {"start", 0}, {"end", 3},
                         {"arrayPositions", {4}}},
                        {{"field", "name"}, {"term", "ann"}, {"position", 2}}};
  first["fragments"] = {{"name", {{"content", {"<b>ann</b>"}}}}};
  first["fields"] = {{"name", base::Base64Encode("\"Ann\"")}};
  json last = {
      {"hits", {hit("d3")}},
      {"facets",
       {{"types", {{"termFacet", {{"field", "type"}, {"total", 5}, {"terms", {{{"name", "a"}, {"size", 2}}}}}}}},
        {"when",
         {{"dateRangeFacet",
           {{"field", "d"},
            {"dateRanges",
             {{{"name", "y"}, {"size", 1}, {"start", "2020-01-02T03:04:05.678Z"}, {"end", "2021-01-01T00:00:00Z"}}}}}}}},
        {"num", {{"numericRangeFacet", {{"field", "n"}, {"numericRanges", {{{"name", "r"}, {"min", 1}, {"max", 9}}}}}}}}}},
      {"metaData",
       {{"metrics", {{"executionTime", "2.500s"}, {"totalRows", 3}, {"maxScore", 1.5}, {"errorPartitionCount", 4}}},
        {"errors", {{"p", "slow"}}}}}};
  // One reply with two messages: d1 and d2 arrive in the first, d3 together with the facets and
  // metadata in the second. The rows must run on across the message boundary.
  ASSERT_TRUE(sim_.script(kSearchPath, {{{"messages", {{{"hits", {first, hit("d2")}}}, last}}}}));

  base::Result<SearchResult> r = cluster_->SearchQuery("i", search::MatchAllQuery());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Next());
  SearchRow row = r->Row();
  EXPECT_EQ(row.ID, "d1");
  // The explanation stays a JSON string holding the base64 text, quotes included. It is not
  // decoded to {"v":1}, so a reader of the row has to do that.
  EXPECT_EQ(row.Explanation.bytes, "\"" + base::Base64Encode(R"({"v":1})") + "\"");
  ASSERT_EQ(row.Locations["name"]["ann"].size(), 2u);
  EXPECT_EQ(row.Locations["name"]["ann"][0].ArrayPositions, std::vector<uint32_t>{4});
  EXPECT_EQ(row.Locations["name"]["ann"][1].Position, 2u);
  EXPECT_EQ(row.Fragments["name"], std::vector<std::string>{"<b>ann</b>"});
  std::map<std::string, std::string> fields;
  // Fields returns an error object that tests false on success; Err() and Close() are checked in
  // the same way.
  EXPECT_FALSE(row.Fields(fields));
  EXPECT_EQ(fields["name"], base::Base64Encode("\"Ann\""));  // the bytes as base64 text
  // d1 was already taken by the Next() above, so only the other two are left. Draining them is
  // also what makes the metadata readable below.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"d2", "d3"}));
  EXPECT_FALSE(r->Err());

  base::Result<SearchMetaData> md = r->MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->Metrics.Took, std::chrono::milliseconds(2500));
  EXPECT_EQ(md->Metrics.TotalRows, 3u);
  EXPECT_EQ(md->Metrics.MaxScore, 1.5);
  EXPECT_EQ(md->Metrics.ErrorPartitionCount, 0u);  // not carried
  EXPECT_EQ(md->Errors.at("p"), "slow");
  auto facets = r->Facets();
  ASSERT_TRUE(facets) << facets.error().Message();
  EXPECT_EQ(facets->at("types").Name, "types");
  EXPECT_EQ(facets->at("types").Total, 5u);
  EXPECT_EQ(facets->at("types").Terms.at(0).Term, "a");
  EXPECT_EQ(facets->at("types").Terms.at(0).Count, 2);
  // Fractions of a second are cut off: 05.678Z was scripted and 05Z is read back.
  EXPECT_EQ(facets->at("when").DateRanges.at(0).Start, "2020-01-02T03:04:05Z");
  EXPECT_EQ(facets->at("when").DateRanges.at(0).End, "2021-01-01T00:00:00Z");
  EXPECT_EQ(facets->at("num").NumericRanges.at(0).Max, 9);
  EXPECT_FALSE(r->Close());
  // The server records the end of a call in its own time, so the test waits for that before it
  // reads the status. OK means that Close() did not cancel a stream already read to its end.
  EXPECT_TRUE(sim_.await(kSearchPath, {{"ended", 1}}));
  EXPECT_EQ(sim_.calls(kSearchPath)[0]["status"], "OK");
}

TEST_F(SearchFlTest, ALaterMessageWithoutHitsEndsTheRowsUntilClose) {
  json meta = {{"metrics", {{"totalRows", 1}}}};
  // The hang keeps the stream open after its last message, so the client never sees an end of
  // stream. The rows must stop at the message without hits, or ids() would block.
  ASSERT_TRUE(sim_.script(kSearchPath,
                          {{{"messages", {{{"hits", {hit("d1")}}}, {{"metaData", meta}}}}, {"hang", true}}}));
  base::Result<SearchResult> r = cluster_->SearchQuery("i", search::MatchAllQuery());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ids(*r), std::vector<std::string>{"d1"});
  // Running out of rows is not enough here: while the stream is still open the metadata is
  // refused, although its message has already been sent. Close() ends the call and releases it.
  base::Result<SearchMetaData> md = r->MetaData();
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().Message(), "the result must be fully read before accessing the meta-data");
  EXPECT_FALSE(r->Close());
  md = r->MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->Metrics.TotalRows, 1u);
  EXPECT_TRUE(sim_.await(kSearchPath, {{"ended", 1}}));  // the hanging call was let go
}

TEST_F(SearchFlTest, AStreamEndingInAnErrorReportsItThroughErrAndClose) {
  // The hit is delivered before the failure and stays readable; the error surfaces only once the
  // rows have run out.
  ASSERT_TRUE(sim_.script(kSearchPath, {{{"messages", {{{"hits", {hit("d1")}}}}},
                                         {"status", {{"code", "INTERNAL"}, {"message", "broke"}}}}}));
  base::Result<SearchResult> r = cluster_->SearchQuery("i", search::MatchAllQuery());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ids(*r), std::vector<std::string>{"d1"});
  base::Error err = r->Err();
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<GenericError>(err), nullptr) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrInternalServerFailure)) << err.Message();
  // MetaData() fails with the stream's own error, not with the complaint about a result that was
  // not fully read.
  EXPECT_EQ(r->MetaData().error().Message(), err.Message());
  base::Error closeErr = r->Close();
  ASSERT_TRUE(closeErr);
  EXPECT_EQ(base::As<GenericError>(closeErr), nullptr);  // as it came
}

TEST_F(SearchFlTest, AFirstResponseLaterThanTheTimeoutIsAnUnambiguousTimeout) {
  // The connection is up before the 150 ms start: a TLS handshake slowed by a sanitizer could take
  // most of them, and a cancel that reaches the server before its handler has read the request
  // leaves no end in its record.
  ASSERT_TRUE(sim_.script(kSearchPath, {{{"messages", {{{"hits", {hit("d0")}}}}}}}));
  {
    base::Result<SearchResult> warm = cluster_->SearchQuery("i", search::MatchAllQuery());
    ASSERT_TRUE(warm) << warm.error().Message();
    EXPECT_EQ(ids(*warm), std::vector<std::string>{"d0"});
    EXPECT_FALSE(warm->Close());
  }
  // Clearing drops the warm-up's script and its recorded call. Otherwise the wait for one ended
  // call would be met at once, and calls(...)[0] would be the warm-up with status OK.
  ASSERT_TRUE(sim_.control("POST", "/_sim/clear").first == 200);
  ASSERT_TRUE(sim_.script(kSearchPath, {{{"messages", {{{"hits", {hit("d1")}}}}}, {"delay_first", 30}}}));
  SearchOptions opts;
  opts.Timeout = 150 * base::kMillisecond;
  base::Result<SearchResult> r = cluster_->SearchQuery("i", search::MatchAllQuery(), &opts);
  // SearchQuery itself fails, without handing out a result, because it waits for the first
  // response before returning.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnambiguousTimeout)) << r.error().Message();
  EXPECT_NE(base::As<TimeoutError>(r.error()), nullptr);
  // The cancel travels to the server on its own, so its arrival has to be awaited. CANCELLED shows
  // that the client gave the call up and did not leave it running.
  EXPECT_TRUE(sim_.await(kSearchPath, {{"ended", 1}}));
  EXPECT_EQ(sim_.calls(kSearchPath)[0]["status"], "CANCELLED");
}


// A finished source of no rows whose metadata is the given text, as either connection hands it over.
class metaDataSource final : public searchRowReader {
 public:
  explicit metaDataSource(std::string meta) : meta_(std::move(meta)) {}
  base::Error Close() override { return {}; }
  base::Error Err() override { return {}; }
  // Hands back a copy of the unparsed text, so it can be asked for repeatedly; parsing and range
  // handling are left to SearchResult.
  base::Result<std::string> MetaData() override { return meta_; }
  std::optional<std::string> NextRow() override { return std::nullopt; }

 private:
  std::string meta_;
};

// The single Next() finds no row and marks the result as fully read; without it, MetaData() would
// refuse to answer.
SearchResult resultOver(std::string meta) {
  SearchResult r(std::make_unique<metaDataSource>(std::move(meta)));
  EXPECT_FALSE(r.Next());
  return r;
}

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// Numbers of a reply beyond what the result holds saturate, and leave the rest of the metadata and
// the facets readable.
TEST(SearchFlMetaData, ReplyNumbersOutsideTheResultsTypesSaturate) {
  struct Case {
    const char* name;
    int64_t tookSeconds;
    int32_t tookNanos;
    int64_t total;  // also missing and other
    uint64_t size;  // of the term, the numeric range and the date range
    int64_t dateSeconds;
    // In the "count at 2^63" case the seconds alone would fit, but with the nanoseconds they make
    // 9,223,372,036,999,999,999 ns, past the int64 maximum of 9,223,372,036,854,775,807. The
    // expected value is therefore the largest Duration. Negative times become 0.
    base::Duration wantTook;
    // Totals are signed in the reply and unsigned in the result, so negative ones become 0; a
    // plain cast would turn -1 into 18446744073709551615.
    uint64_t wantTotal;
    // Counts go the other way, from unsigned to signed: 2^63 is one more than int64 can hold and
    // becomes its maximum, where a cast would make it negative.
    int64_t wantCount;
    // Dates are not clamped. Even the int64 limits are written out, with a sign and more than four
    // year digits where needed.
    const char* wantDate;
  } cases[] = {
      {"in range", 2, 500'000'000, 5, 2, 0, 2500ms, 5, 2, "1970-01-01T00:00:00Z"},
      {"negative totals and took", -5, -1, -1, 0, -1, 0ns, 0, 0, "1969-12-31T23:59:59Z"},
      {"lowest", kMinInt64, -999'999'999, kMinInt64, 0, kMinInt64, 0ns, 0, 0, "-292277022657-01-27T08:29:52Z"},
      {"count at 2^63", 9'223'372'036, 999'999'999, kMaxInt64, uint64_t{1} << 63, 0, base::Duration::max(),
       uint64_t(kMaxInt64), kMaxInt64, "1970-01-01T00:00:00Z"},
      {"highest", kMaxInt64, 999'999'999, kMaxInt64, kMaxUint64, kMaxInt64, base::Duration::max(), uint64_t(kMaxInt64),
       kMaxInt64, "292277026596-12-04T15:30:07Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flSearchResponse::MetaData meta;
    meta.mutable_metrics()->mutable_execution_time()->set_seconds(c.tookSeconds);
    meta.mutable_metrics()->mutable_execution_time()->set_nanos(c.tookNanos);
    // This total is uint64 at both ends and must come through the JSON text digit for digit; a
    // detour through double would round it to 2^64.
    meta.mutable_metrics()->set_total_rows(kMaxUint64);
    google::protobuf::Map<std::string, flSearchResponse::FacetResult> facets;
    auto* term = facets["t"].mutable_term_facet();
    term->set_total(c.total);
    term->set_missing(c.total);
    term->set_other(c.total);
    term->add_terms()->set_size(c.size);
    facets["n"].mutable_numeric_range_facet()->add_numeric_ranges()->set_size(c.size);
    auto* date = facets["d"].mutable_date_range_facet()->add_date_ranges();
    date->set_size(c.size);
    date->mutable_start()->set_seconds(c.dateSeconds);
    date->mutable_end()->set_seconds(c.dateSeconds);

    // The protobuf reply is turned into metadata text and read back through SearchResult, so each
    // expectation below covers both the writing and the parsing.
    base::Result<std::string> text = flSearchMetaDataJSON(meta, facets);
    ASSERT_TRUE(text) << text.error().Message();
    SearchResult r = resultOver(*text);
    base::Result<SearchMetaData> md = r.MetaData();
    ASSERT_TRUE(md) << md.error().Message() << " in " << *text;
    EXPECT_EQ(md->Metrics.Took, c.wantTook);
    EXPECT_EQ(md->Metrics.TotalRows, kMaxUint64);
    auto read = r.Facets();
    ASSERT_TRUE(read) << read.error().Message() << " in " << *text;
    const SearchFacetResult& t = read->at("t");
    EXPECT_EQ(t.Total, c.wantTotal);
    EXPECT_EQ(t.Missing, c.wantTotal);
    EXPECT_EQ(t.Other, c.wantTotal);
    EXPECT_EQ(t.Terms.at(0).Count, c.wantCount);
    EXPECT_EQ(read->at("n").NumericRanges.at(0).Count, c.wantCount);
    EXPECT_EQ(read->at("d").DateRanges.at(0).Count, c.wantCount);
    EXPECT_EQ(read->at("d").DateRanges.at(0).Start, c.wantDate);
  }
}

// What the search service answers over HTTP: a "took" beyond a Duration and a partition total beyond
// uint64 saturate; a count outside the result's type is an error, not a wrapped number.
TEST(SearchResultMetaData, HTTPNumbersBeyondTheResultsTypes) {
  // The partition total is failed plus successful: 1 + 18446744073709551615 would wrap to 0 in
  // uint64, so it is held at the maximum, while the failed count stays 1.
  SearchResult r = resultOver(R"({"status":{"failed":1,"successful":18446744073709551615},"total_hits":1,)"
                              R"("max_score":0,"took":18446744073709551615,"facets":{}})");
  base::Result<SearchMetaData> md = r.MetaData();
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->Metrics.Took, base::Duration::max());
  EXPECT_EQ(md->Metrics.TotalPartitionCount, kMaxUint64);
  EXPECT_EQ(md->Metrics.ErrorPartitionCount, 1u);

  // A negative took in HTTP text makes MetaData() fail, whereas the negative execution time of a
  // protobuf reply is turned into 0 before the text is written.
  SearchResult negative = resultOver(R"({"total_hits":1,"max_score":0,"took":-1,"facets":{}})");
  EXPECT_FALSE(negative.MetaData());
}

}  // namespace
}  // namespace plover
