/*
 * Checks the protobuf mappers by comparing the text form of each result with an expected string.
 * Tables and literals cover the kinds and the values that are dropped on the way, and further
 * cases check the exact error messages. The cases build their input with the setters of the search
 * model, so the implicit conversions to Query, Sort and Facet are exercised as well.
 */
#include "plover/search/internal_fl.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

namespace plover::search {
namespace {

// The message's text form, for readable tables.
template <class Msg>
std::string text(const Msg& m) {
  std::string out;
  google::protobuf::TextFormat::Printer p;
  // Single-line output ends in a space, which the loop below strips so that the expected strings
  // can end at the brace.
  p.SetSingleLineMode(true);
  // Fields are printed by field number, not in the order the mapper set them; expected strings
  // must follow that, as in fuzziness, operator, prefix_length for a match query.
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(MapQueryToFlTest, EachKindByItsTable) {
  // The expected text also serves as the failure label of its case.
  struct Case {
    Query query;
    const char* want;
  };
  // Several rows pin down what is not carried: ShouldMin(3), the doc-id field "ignored", the
  // operator "AND" and the term "dropped" are all missing from the expected text. The geo rows
  // check that a point given as {1, 2} comes out as latitude 2, longitude 1. Conjunction,
  // match-all and match-none queries are reached through the lists of the boolean row.
  const Case cases[] = {
      {BooleanFieldQuery(true).Field("f"), R"(boolean_field_query { field: "f" value: true })"},
      {BooleanQuery(), "boolean_query { boost: 0 }"},
      {BooleanQuery().Must({MatchAllQuery()}).Should({MatchNoneQuery()}).ShouldMin(3).Boost(2),
       "boolean_query { boost: 2 must { queries { match_all_query { } } } should { queries { match_none_query { } } } }"},
      {BooleanQuery().MustNot({TermQuery("t")}), R"(boolean_query { boost: 0 must_not { queries { term_query { term: "t" } } } })"},
      {DateRangeQuery().Start("a", true).End("b", false).DateTimeParser("p").Boost(1),
       R"(date_range_query { boost: 1 date_time_parser: "p" start_date: "a" end_date: "b" })"},
      {DisjunctionQuery({PrefixQuery("p")}).Min(1).Boost(0),
       R"(disjunction_query { boost: 0 queries { prefix_query { prefix: "p" } } minimum: 1 })"},
      {DocIDQuery({"a", "b"}).Field("ignored"), R"(doc_id_query { ids: "a" ids: "b" })"},
      {GeoBoundingBoxQuery({1, 2}, {3, 4}),
       "geo_bounding_box_query { top_left { latitude: 2 longitude: 1 } bottom_right { latitude: 4 longitude: 3 } }"},
      {GeoDistanceQuery({-71.5, 42.25}, "10mi").Field("g"),
       R"(geo_distance_query { field: "g" center { latitude: 42.25 longitude: -71.5 } distance: "10mi" })"},
      {GeoPolygonQuery({{1, 2}, {3, 4}}),
       "geo_polygon_query { vertices { latitude: 2 longitude: 1 } vertices { latitude: 4 longitude: 3 } }"},
      {MatchPhraseQuery("a b").Analyzer("en"), R"(match_phrase_query { phrase: "a b" analyzer: "en" })"},
      {MatchQuery("x").Operator("or").Fuzziness(1).PrefixLength(2),
       R"(match_query { value: "x" fuzziness: 1 operator: OPERATOR_OR prefix_length: 2 })"},
      {MatchQuery("x").Operator("and"), R"(match_query { value: "x" operator: OPERATOR_AND })"},
      {MatchQuery("x").Operator("AND"), R"(match_query { value: "x" })"},
      {NumericRangeQuery().Min(1, true).Max(2, false),
       "numeric_range_query { min: 1 max: 2 inclusive_min: true inclusive_max: false }"},
      {PhraseQuery({"a"}), R"(phrase_query { terms: "a" })"},
      {QueryStringQuery("q").Boost(3), R"(query_string_query { boost: 3 query_string: "q" })"},
      {RegexpQuery("r"), R"(regexp_query { regexp: "r" })"},
      {TermQuery("t").Fuzziness(0), R"(term_query { term: "t" fuzziness: 0 })"},
      {TermRangeQuery("dropped").Min("a", false).Max("z", true),
       R"(term_range_query { min: "a" max: "z" inclusive_min: false inclusive_max: true })"},
      {WildcardQuery("w*"), R"(wildcard_query { wildcard: "w*" })"},
  };
  for (const Case& c : cases) {
    base::Result<flQuery> q = MapQueryToFl(c.query);
    // An assertion, because reading *q needs a value; it ends the test at the first query that
    // fails to map.
    ASSERT_TRUE(q) << c.want;
    EXPECT_EQ(text(*q), c.want);
  }
}

// Three inputs are refused alike: raw JSON, although its text is itself a match query, an absent
// query, and a conjunction whose first child maps but whose second is raw. The last shows that a
// child's error reaches the top unchanged.
TEST(MapQueryToFlTest, ValuesOfNoKindAreRefusedAlsoInsideAList) {
  for (const Query& q : {Query(base::RawMessage{R"({"match":"x"})"}), Query(),
                         Query(ConjunctionQuery({MatchAllQuery(), base::RawMessage{"{}"}}))}) {
    base::Result<flQuery> m = MapQueryToFl(q);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "invalid query option specified");
  }
}

TEST(MapSortToFlTest, EachKindInOrderAndNoOther) {
  base::Result<std::vector<flSorting>> s =
      MapSortToFl({SearchSortField("f").Type("number").Mode("min").Missing("last").Descending(true),
                   SearchSortGeoDistance("g", {1, 2}).Unit("km"), SearchSortID(), SearchSortScore().Descending(true)});
  ASSERT_TRUE(s);
  // Guards the indexing below.
  ASSERT_EQ(s->size(), 4u);
  EXPECT_EQ(text((*s)[0]), R"(field_sorting { field: "f" descending: true missing: "last" mode: "min" type: "number" })");
  EXPECT_EQ(text((*s)[1]), R"(geo_distance_sorting { field: "g" center { latitude: 2 longitude: 1 } unit: "km" })");
  // Descending was left false, and the expected text has no entry for it; the score sort below,
  // set to true, shows one.
  EXPECT_EQ(text((*s)[2]), "id_sorting { }");
  EXPECT_EQ(text((*s)[3]), "score_sorting { descending: true }");
  for (const Sort& bad : {Sort(), Sort(base::RawMessage{R"({"by":"score"})"})}) {
    // The valid first sort makes sure that one bad element fails the whole list instead of giving
    // a shortened result.
    base::Result<std::vector<flSorting>> r = MapSortToFl({SearchSortID(), bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid sort option specified");
  }
}

TEST(MapFacetsToFlTest, EachKindAndTheSizeLimit) {
  // 4294967295 is the largest size that fits in 32 bits and must pass. The ranges show that a zero
  // minimum and an empty end are still present in the message.
  base::Result<std::map<std::string, flFacet>> f = MapFacetsToFl(
      {{"t", TermFacet("type", 4294967295u)},
       {"n", NumericFacet("n", 2).AddRange("low", 0, 1.5)},
       {"d", DateFacet("d", 1).AddRange("y", "2020", "")}});
  ASSERT_TRUE(f);
  EXPECT_EQ(text(f->at("t")), R"(term_facet { field: "type" size: 4294967295 })");
  EXPECT_EQ(text(f->at("n")), R"(numeric_range_facet { field: "n" size: 2 numeric_ranges { name: "low" min: 0 max: 1.5 } })");
  EXPECT_EQ(text(f->at("d")), R"(date_range_facet { field: "d" size: 1 date_ranges { name: "y" start: "2020" end: "" } })");

  // One above the limit. The constructor takes 64 bits, so the value reaches the mapper whole and
  // the refusal comes from its check.
  base::Result<std::map<std::string, flFacet>> over = MapFacetsToFl({{"t", TermFacet("type", 4294967296u)}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "value: 4294967296 overflows uint32");
  // A raw facet is refused for its kind, before any size is looked at.
  base::Result<std::map<std::string, flFacet>> raw = MapFacetsToFl({{"r", base::RawMessage{"{}"}}});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "invalid facet option specified");
}

}  // namespace
}  // namespace plover::search
