/*
 * Writes the JSON form of each query, facet and sort kind straight into a JsonWriter. Small
 * helpers decide whether a key appears: optional members by presence, plain ones by being
 * non-empty or non-zero. Compound queries write their children through the same MarshalJSON call,
 * so nesting needs no intermediate tree. The order of the calls in a method is the order of the
 * keys, which makes it part of the output.
 */
#include "plover/search/search.h"

namespace plover::search {

namespace {

// Tests presence only, so a text that was set to empty is still written as "".
void optText(base::JsonWriter& w, const char* key, const std::optional<std::string>& v) {
  if (v) w.Key(key).String(*v);
}
void optFloat(base::JsonWriter& w, const char* key, const std::optional<float>& v) {
  if (v) w.Key(key).Float(*v);
}
void optUint(base::JsonWriter& w, const char* key, const std::optional<uint64_t>& v) {
  if (v) w.Key(key).Uint(*v);
}
void optBool(base::JsonWriter& w, const char* key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}
// The key is written even for an empty list, giving [].
void texts(base::JsonWriter& w, const char* key, const std::vector<std::string>& v) {
  w.Key(key).BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}
// Each child writes itself: a raw one passes on its given JSON, an absent one becomes null and
// keeps its place in the array.
void queries(base::JsonWriter& w, const char* key, const std::vector<Query>& v) {
  w.Key(key).BeginArray();
  for (const Query& q : v) q.MarshalJSON(w);
  w.EndArray();
}
// Longitude comes first: Point{-71.5, 42.25} gives [-71.5,42.25].
void point(base::JsonWriter& w, const Point& p) { w.BeginArray().Double(p.Longitude).Double(p.Latitude).EndArray(); }

// Usable only where boost directly follows field; kinds with other keys between the two write them
// separately to keep their order.
template <class Self>
void fieldAndBoost(base::JsonWriter& w, const fieldBoost<Self>& q) {
  optText(w, "field", q.field);
  optFloat(w, "boost", q.boost);
}

// For plain strings, where empty stands for not set.
void nonEmptyText(base::JsonWriter& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// Opens every facet's keys. A size of 0 counts as not set, so a facet with no field and size 0
// starts out as an empty object.
void facetHead(base::JsonWriter& w, const std::string& field, uint64_t size) {
  nonEmptyText(w, "field", field);
  if (size != 0) w.Key("size").Uint(size);
}

}  // namespace

void MatchQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("match").String(match);
  optText(w, "field", field);
  optText(w, "analyzer", analyzer);
  optUint(w, "prefix_length", prefixLength);
  optUint(w, "fuzziness", fuzziness);
  optFloat(w, "boost", boost);
  optText(w, "operator", matchOperator);
  w.EndObject();
}

void MatchPhraseQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("match_phrase").String(matchPhrase);
  optText(w, "field", field);
  optText(w, "analyzer", analyzer);
  optFloat(w, "boost", boost);
  w.EndObject();
}

void RegexpQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("regexp").String(regexp);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void QueryStringQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("query").String(query);
  optFloat(w, "boost", boost);
  w.EndObject();
}

// Each bound and its flag are set together by the setters, so Min(0, true) writes "min" as 0 and
// "inclusive_min" as true; zero is not mistaken for absent.
void NumericRangeQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  optFloat(w, "min", min);
  optBool(w, "inclusive_min", inclusiveMin);
  optFloat(w, "max", max);
  optBool(w, "inclusive_max", inclusiveMax);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void DateRangeQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  optText(w, "start", start);
  optBool(w, "inclusive_start", inclusiveStart);
  optText(w, "end", end);
  optBool(w, "inclusive_end", inclusiveEnd);
  optText(w, "date_time_parser", dateTimeParser);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void ConjunctionQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  queries(w, "conjuncts", conjuncts);
  optFloat(w, "boost", boost);
  w.EndObject();
}

void DisjunctionQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  queries(w, "disjuncts", disjuncts);
  optFloat(w, "boost", boost);
  // An explicit Min(0) is written here, unlike a boolean query's ShouldMin(0), which counts as not
  // set.
  if (min) w.Key("min").Uint(*min);
  w.EndObject();
}

// Repeated calls add to the same conjunction rather than replace it. Calling it with an empty list
// still creates the part, which is then written with an empty "conjuncts" array.
BooleanQuery& BooleanQuery::Must(std::vector<Query> more) {
  if (!must) must.emplace();
  must->And(std::move(more));
  return *this;
}
// Adds alternatives to one disjunction; the minimum is kept apart in shouldMin and joined in when
// writing.
BooleanQuery& BooleanQuery::Should(std::vector<Query> more) {
  if (!should) should.emplace();
  should->Or(std::move(more));
  return *this;
}
BooleanQuery& BooleanQuery::MustNot(std::vector<Query> more) {
  if (!mustNot) mustNot.emplace();
  mustNot->Or(std::move(more));
  return *this;
}

void BooleanQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  // Key() returns the writer, so the part writes its object as the value of the key just written.
  if (must) must->MarshalJSON(w.Key("must"));
  if (should) {
    // Works on a copy because the method is const and the minimum belongs only in the output. A
    // non-zero shouldMin replaces the disjunction's own min; at 0 that min is kept.
    // Should({q}).ShouldMin(2) gives a "should" object with "min" 2, while ShouldMin without any
    // Should writes nothing.
    DisjunctionQuery s = *should;
    if (shouldMin != 0) s.min = shouldMin;
    s.MarshalJSON(w.Key("should"));
  }
  if (mustNot) mustNot->MarshalJSON(w.Key("must_not"));
  // With a plain float, 0 means not set, so a boost of 0 can't be told from none.
  if (boost != 0) w.Key("boost").Float(boost);
  w.EndObject();
}

void WildcardQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("wildcard").String(wildcard);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void DocIDQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  texts(w, "ids", ids);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void BooleanFieldQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("val").Bool(val);
  fieldAndBoost(w, *this);
  w.EndObject();
}

// Field and boost come before the prefix length and fuzziness here, the reverse of a match query,
// where boost follows them.
void TermQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("term").String(term);
  fieldAndBoost(w, *this);
  optUint(w, "prefix_length", prefixLength);
  optUint(w, "fuzziness", fuzziness);
  w.EndObject();
}

void PhraseQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  texts(w, "terms", terms);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void PrefixQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("prefix").String(prefix);
  fieldAndBoost(w, *this);
  w.EndObject();
}

// The key alone names the query; null fills the place of its value.
void MatchAllQuery::MarshalJSON(base::JsonWriter& w) const { w.BeginObject().Key("match_all").Null().EndObject(); }

void MatchNoneQuery::MarshalJSON(base::JsonWriter& w) const { w.BeginObject().Key("match_none").Null().EndObject(); }

// The term is written even when empty. The bounds stand between field and boost, so the shared
// helper does not fit.
void TermRangeQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("term").String(term);
  optText(w, "field", field);
  optText(w, "min", min);
  optBool(w, "inclusive_min", inclusiveMin);
  optText(w, "max", max);
  optBool(w, "inclusive_max", inclusiveMax);
  optFloat(w, "boost", boost);
  w.EndObject();
}

void GeoDistanceQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("location");
  // Supplies the value for the "location" key opened just above; nothing may be written between
  // the two.
  point(w, location);
  w.Key("distance").String(distance);
  fieldAndBoost(w, *this);
  w.EndObject();
}

void GeoBoundingBoxQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("top_left");
  point(w, topLeft);
  w.Key("bottom_right");
  point(w, bottomRight);
  fieldAndBoost(w, *this);
  w.EndObject();
}

// Vertices are written in the order given, without closing the ring or checking their number.
void GeoPolygonQuery::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("poly_points").BeginArray();
  for (const Point& p : polyPoints) point(w, p);
  w.EndArray();
  fieldAndBoost(w, *this);
  w.EndObject();
}

void TermFacet::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  facetHead(w, field, size);
  w.EndObject();
}

void NumericFacet::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  facetHead(w, field, size);
  if (!ranges.empty()) {
    w.Key("numeric_ranges").BeginArray();
    for (const NumericRange& r : ranges) {
      w.BeginObject();
      nonEmptyText(w, "name", r.Name);
      // A zero bound is left out, so the range ("low", 0, 1.5) becomes {"name":"low","max":1.5}.
      if (r.Min != 0) w.Key("min").Double(r.Min);
      if (r.Max != 0) w.Key("max").Double(r.Max);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void DateFacet::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  facetHead(w, field, size);
  // An empty range list drops the key altogether, where the query kinds write an empty array. A
  // range ("y", "2020", "") is written with just its name and start.
  if (!ranges.empty()) {
    w.Key("date_ranges").BeginArray();
    for (const DateRange& r : ranges) {
      w.BeginObject();
      nonEmptyText(w, "name", r.Name);
      nonEmptyText(w, "start", r.Start);
      nonEmptyText(w, "end", r.End);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The direction is written even when false, as in every sort kind.
void SearchSortScore::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("by").String("score").Key("desc").Bool(desc).EndObject();
}

void SearchSortID::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("by").String("id").Key("desc").Bool(desc).EndObject();
}

// The field name is written even if empty, the three settings after it only when given:
// SearchSortField("f").Mode("min") gives "by", "field", "mode" and "desc".
void SearchSortField::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("by").String("field").Key("field").String(field);
  nonEmptyText(w, "sort_type", sortType);
  nonEmptyText(w, "mode", mode);
  nonEmptyText(w, "missing", missing);
  w.Key("desc").Bool(desc).EndObject();
}

void SearchSortGeoDistance::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject().Key("by").String("geo_distance").Key("field").String(field).Key("location");
  point(w, location);
  nonEmptyText(w, "unit", unit);
  w.Key("desc").Bool(desc).EndObject();
}

}  // namespace plover::search
