/*
 * Pins the JSON text that search queries, sort orders and facets marshal to, and shows that a
 * concrete query can be got back out of the Query holder. Builder chains are converted to the
 * holder types, go through one marshalling helper and are compared as whole strings. Member order
 * therefore counts as much as member presence, so a reordered field in a marshaller fails these
 * tests.
 */
#include "plover/search/search.h"

#include <gtest/gtest.h>

namespace plover::search {
namespace {

// A marshalling failure comes back as text, so it shows up as an ordinary mismatch in EXPECT_EQ
// and the empty result is not dereferenced.
template <class T>
std::string json(const T& v) {
  base::Result<std::string> out = base::Marshal(v);
  return out ? *out : "error: " + out.error().Message();
}

TEST(SearchModelTest, QueryJSONForms) {
  struct Case {
    Query query;
    const char* want;
  };
  // Members left unset are omitted, but an explicit zero is kept, as with Fuzziness(0) and
  // Boost(0). Output order does not follow the calls: the second case sets Operator first and
  // expects it last. ShouldMin becomes min inside the should clause, so ShouldMin(4) without
  // Should leaves no trace.
  const Case cases[] = {
      {MatchQuery("x"), R"({"match":"x"})"},
      {MatchQuery("x").Operator("and").Fuzziness(2).Field("f").Boost(1.5f).PrefixLength(1).Analyzer("a"),
       R"({"match":"x","field":"f","analyzer":"a","prefix_length":1,"fuzziness":2,"boost":1.5,"operator":"and"})"},
      {NumericRangeQuery().Max(5, false).Field("n"), R"({"max":5,"inclusive_max":false,"field":"n"})"},
      {DateRangeQuery().Start("2020", true).DateTimeParser("p"),
       R"({"start":"2020","inclusive_start":true,"date_time_parser":"p"})"},
      {ConjunctionQuery({TermQuery("t").Fuzziness(0), MatchAllQuery()}).Boost(2),
       R"({"conjuncts":[{"term":"t","fuzziness":0},{"match_all":null}],"boost":2})"},
      {DisjunctionQuery({MatchNoneQuery()}).Min(1), R"({"disjuncts":[{"match_none":null}],"min":1})"},
      {BooleanQuery(), R"({})"},
      {BooleanQuery().Should({PrefixQuery("p")}).ShouldMin(2).MustNot({WildcardQuery("w*")}).Boost(3),
       R"({"should":{"disjuncts":[{"prefix":"p"}],"min":2},"must_not":{"disjuncts":[{"wildcard":"w*"}]},"boost":3})"},
      {BooleanQuery().Must({BooleanFieldQuery(true)}).ShouldMin(4),
       R"({"must":{"conjuncts":[{"val":true}]}})"},
      {DocIDQuery({"a"}).AddDocIds({"b"}), R"({"ids":["a","b"]})"},
      {TermRangeQuery("t").Min("a", true).Max("b", false),
       R"({"term":"t","min":"a","inclusive_min":true,"max":"b","inclusive_max":false})"},
      {GeoDistanceQuery({1.5, -2}, "10km").Field("g"), R"({"location":[1.5,-2],"distance":"10km","field":"g"})"},
      {GeoBoundingBoxQuery({0, 1}, {2, 3}), R"({"top_left":[0,1],"bottom_right":[2,3]})"},
      {GeoPolygonQuery({{0, 1}, {2, 3}}), R"({"poly_points":[[0,1],[2,3]]})"},
      {QueryStringQuery("q").Boost(0), R"({"query":"q","boost":0})"},
      {PhraseQuery({"a", "b"}), R"({"terms":["a","b"]})"},
      {MatchPhraseQuery("m p").Analyzer("en"), R"({"match_phrase":"m p","analyzer":"en"})"},
      {RegexpQuery("r.*").Field("f"), R"({"regexp":"r.*","field":"f"})"},
      {base::RawMessage{R"({"match": "raw"})"}, R"({"match":"raw"})"},
      {Query(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json(c.query), c.want);
}

TEST(SearchModelTest, SortAndFacetJSONForms) {
  EXPECT_EQ(json(Sort(SearchSortScore())), R"({"by":"score","desc":false})");
  EXPECT_EQ(json(Sort(SearchSortID().Descending(true))), R"({"by":"id","desc":true})");
  EXPECT_EQ(json(Sort(SearchSortField("f").Type("number").Missing("last"))),
            R"({"by":"field","field":"f","sort_type":"number","missing":"last","desc":false})");
  EXPECT_EQ(json(Sort(SearchSortGeoDistance("g", {4, 5}).Unit("km"))),
            R"({"by":"geo_distance","field":"g","location":[4,5],"unit":"km","desc":false})");

  // Unlike the zero query options above, a facet size of 0 counts as unset and is dropped.
  EXPECT_EQ(json(Facet(TermFacet("t", 0))), R"({"field":"t"})");
  // A bound of 0 is dropped too: the range 0 to 10 keeps only its max, and 1.5 to 0 only its min.
  EXPECT_EQ(json(Facet(NumericFacet("n", 3).AddRange("low", 0, 10).AddRange("", 1.5, 0))),
            R"({"field":"n","size":3,"numeric_ranges":[{"name":"low","max":10},{"min":1.5}]})");
  EXPECT_EQ(json(Facet(DateFacet("d", 1).AddRange("y", "2020", ""))),
            R"({"field":"d","size":1,"date_ranges":[{"name":"y","start":"2020"}]})");
}

TEST(SearchModelTest, KindsAreFoundThroughTheHolder) {
  Query q = MatchQuery("x");
  ASSERT_NE(q.as<MatchQuery>(), nullptr);
  EXPECT_EQ(q.as<MatchQuery>()->match, "x");
  EXPECT_EQ(q.as<TermQuery>(), nullptr);
  // Raw JSON is held as a kind of its own, so asking for another kind gives null.
  EXPECT_EQ(Query(base::RawMessage{"{}"}).as<MatchQuery>(), nullptr);
  EXPECT_FALSE(Query().present());
}

}  // namespace
}  // namespace plover::search
