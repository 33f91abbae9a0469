// The search model: the query, facet and sort kinds a search request is made of, and their JSON
// forms for the search service.
//
// Query, Facet and Sort are open: each holds a shared, immutable value of any kind derived from
// QueryKind, FacetKind or SortKind, or a JSON value given as it stands (base::RawMessage). Over the
// core client every value is sent as its own JSON form; the gRPC mappers (internal_fl.h) know the
// kinds below and refuse any other value. A default-made holder is absent (JSON null).
//
// JSON forms, keys in this order, optional fields left out when absent (texts of a sort left out
// when empty):
//   MatchQuery           {"match", "field", "analyzer", "prefix_length", "fuzziness", "boost", "operator"}
//   MatchPhraseQuery     {"match_phrase", "field", "analyzer", "boost"}
//   RegexpQuery          {"regexp", "field", "boost"}
//   QueryStringQuery     {"query", "boost"}
//   NumericRangeQuery    {"min", "inclusive_min", "max", "inclusive_max", "field", "boost"}
//   DateRangeQuery       {"start", "inclusive_start", "end", "inclusive_end", "date_time_parser", "field", "boost"}
//   ConjunctionQuery     {"conjuncts": [queries], "boost"}
//   DisjunctionQuery     {"disjuncts": [queries], "boost", "min"}
//   BooleanQuery         {"must", "should", "must_not", "boost"}, each left out when not set (boost when
//                        0); ShouldMin, when not 0, is the "min" of the should disjunction it sends
//   WildcardQuery        {"wildcard", "field", "boost"}
//   DocIDQuery           {"ids", "field", "boost"}
//   BooleanFieldQuery    {"val", "field", "boost"}
//   TermQuery            {"term", "field", "boost", "prefix_length", "fuzziness"}
//   PhraseQuery          {"terms", "field", "boost"}
//   PrefixQuery          {"prefix", "field", "boost"}
//   MatchAllQuery        {"match_all": null}
//   MatchNoneQuery       {"match_none": null}
//   TermRangeQuery       {"term", "field", "min", "inclusive_min", "max", "inclusive_max", "boost"}
//   GeoDistanceQuery     {"location": [lon, lat], "distance", "field", "boost"}
//   GeoBoundingBoxQuery  {"top_left": [lon, lat], "bottom_right": [lon, lat], "field", "boost"}
//   GeoPolygonQuery      {"poly_points": [[lon, lat], ...], "field", "boost"}
//   SearchSortScore      {"by": "score", "desc"}
//   SearchSortID         {"by": "id", "desc"}
//   SearchSortField      {"by": "field", "field", "sort_type", "mode", "missing", "desc"}
//   SearchSortGeoDistance {"by": "geo_distance", "field", "location": [lon, lat], "unit", "desc"}
//   TermFacet            {"field", "size"}
//   NumericFacet         {"field", "size", "numeric_ranges": [{"name", "min", "max"}]}
//   DateFacet            {"field", "size", "date_ranges": [{"name", "start", "end"}]}
// A facet's keys (those of its ranges too) are left out when empty or zero.
//
// Points are fixed pairs, so no query or sort can hold a point without both numbers.
//
// Thread safety: plain values; a holder shares its value, which is never changed once held.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace plover::search {

// A location: longitude first, as the service's JSON has it.
struct Point {
  double Longitude = 0;
  double Latitude = 0;
};

class QueryKind {
 public:
  virtual ~QueryKind() = default;
  virtual void MarshalJSON(base::JsonWriter& w) const = 0;
};
class FacetKind {
 public:
  virtual ~FacetKind() = default;
  virtual void MarshalJSON(base::JsonWriter& w) const = 0;
};
class SortKind {
 public:
  virtual ~SortKind() = default;
  virtual void MarshalJSON(base::JsonWriter& w) const = 0;
};

// A shared value of a kind derived from Base, or a JSON value as given.
template <class Base>
class openValue {
 public:
  openValue() = default;
  template <class T>
    requires std::derived_from<std::decay_t<T>, Base>
  openValue(T&& v) : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(v))) {}  // NOLINT: implicit
  openValue(base::RawMessage json) : value_(std::make_shared<const rawValue>(std::move(json))) {}  // NOLINT

  bool present() const { return value_ != nullptr; }
  // The value as kind T; null when absent or of another kind.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(value_.get());
  }
  void MarshalJSON(base::JsonWriter& w) const {
    if (value_) {
      value_->MarshalJSON(w);
    } else {
      w.Null();
    }
  }

 private:
  class rawValue final : public Base {
   public:
    explicit rawValue(base::RawMessage json) : json_(std::move(json)) {}
    void MarshalJSON(base::JsonWriter& w) const override { json_.MarshalJSON(w); }

   private:
    base::RawMessage json_;
  };
  std::shared_ptr<const Base> value_;
};

using Query = openValue<QueryKind>;
using Facet = openValue<FacetKind>;
using Sort = openValue<SortKind>;

// The setters every kind with a field and a boost has.
template <class Self>
class fieldBoost {
 public:
  Self& Field(std::string f) {
    field = std::move(f);
    return static_cast<Self&>(*this);
  }
  Self& Boost(float b) {
    boost = b;
    return static_cast<Self&>(*this);
  }
  std::optional<std::string> field;
  std::optional<float> boost;
};

// ---- Queries.

using MatchOperator = std::string;
inline const MatchOperator MatchOperatorOr = "or";
inline const MatchOperator MatchOperatorAnd = "and";

class MatchQuery final : public QueryKind, public fieldBoost<MatchQuery> {
 public:
  explicit MatchQuery(std::string text) : match(std::move(text)) {}
  MatchQuery& Analyzer(std::string a) {
    analyzer = std::move(a);
    return *this;
  }
  MatchQuery& PrefixLength(uint64_t n) {
    prefixLength = n;
    return *this;
  }
  MatchQuery& Fuzziness(uint64_t n) {
    fuzziness = n;
    return *this;
  }
  MatchQuery& Operator(MatchOperator op) {
    matchOperator = std::move(op);
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::string match;
  std::optional<std::string> analyzer;
  std::optional<uint64_t> prefixLength;
  std::optional<uint64_t> fuzziness;
  std::optional<MatchOperator> matchOperator;
};

class MatchPhraseQuery final : public QueryKind, public fieldBoost<MatchPhraseQuery> {
 public:
  explicit MatchPhraseQuery(std::string phrase) : matchPhrase(std::move(phrase)) {}
  MatchPhraseQuery& Analyzer(std::string a) {
    analyzer = std::move(a);
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::string matchPhrase;
  std::optional<std::string> analyzer;
};

class RegexpQuery final : public QueryKind, public fieldBoost<RegexpQuery> {
 public:
  explicit RegexpQuery(std::string re) : regexp(std::move(re)) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string regexp;
};

class QueryStringQuery final : public QueryKind {
 public:
  explicit QueryStringQuery(std::string q) : query(std::move(q)) {}
  QueryStringQuery& Boost(float b) {
    boost = b;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string query;
  std::optional<float> boost;
};

class NumericRangeQuery final : public QueryKind, public fieldBoost<NumericRangeQuery> {
 public:
  NumericRangeQuery& Min(float v, bool inclusive) {
    min = v;
    inclusiveMin = inclusive;
    return *this;
  }
  NumericRangeQuery& Max(float v, bool inclusive) {
    max = v;
    inclusiveMax = inclusive;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::optional<float> min;
  std::optional<bool> inclusiveMin;
  std::optional<float> max;
  std::optional<bool> inclusiveMax;
};

class DateRangeQuery final : public QueryKind, public fieldBoost<DateRangeQuery> {
 public:
  DateRangeQuery& Start(std::string s, bool inclusive) {
    start = std::move(s);
    inclusiveStart = inclusive;
    return *this;
  }
  DateRangeQuery& End(std::string e, bool inclusive) {
    end = std::move(e);
    inclusiveEnd = inclusive;
    return *this;
  }
  DateRangeQuery& DateTimeParser(std::string p) {
    dateTimeParser = std::move(p);
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::optional<std::string> start;
  std::optional<bool> inclusiveStart;
  std::optional<std::string> end;
  std::optional<bool> inclusiveEnd;
  std::optional<std::string> dateTimeParser;
};

class ConjunctionQuery final : public QueryKind {
 public:
  explicit ConjunctionQuery(std::vector<Query> queries = {}) : conjuncts(std::move(queries)) {}
  ConjunctionQuery& And(std::vector<Query> more) {
    for (Query& q : more) conjuncts.push_back(std::move(q));
    return *this;
  }
  ConjunctionQuery& Boost(float b) {
    boost = b;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::vector<Query> conjuncts;
  std::optional<float> boost;
};

class DisjunctionQuery final : public QueryKind {
 public:
  explicit DisjunctionQuery(std::vector<Query> queries = {}) : disjuncts(std::move(queries)) {}
  DisjunctionQuery& Or(std::vector<Query> more) {
    for (Query& q : more) disjuncts.push_back(std::move(q));
    return *this;
  }
  DisjunctionQuery& Min(uint32_t n) {
    min = n;
    return *this;
  }
  DisjunctionQuery& Boost(float b) {
    boost = b;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::vector<Query> disjuncts;
  std::optional<float> boost;
  std::optional<uint32_t> min;
};

class BooleanQuery final : public QueryKind {
 public:
  // Each adds to its part, making it when not set.
  BooleanQuery& Must(std::vector<Query> queries);
  BooleanQuery& Should(std::vector<Query> queries);
  BooleanQuery& MustNot(std::vector<Query> queries);
  BooleanQuery& ShouldMin(uint32_t n) {
    shouldMin = n;
    return *this;
  }
  BooleanQuery& Boost(float b) {
    boost = b;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::optional<ConjunctionQuery> must;
  std::optional<DisjunctionQuery> should;
  std::optional<DisjunctionQuery> mustNot;
  float boost = 0;
  uint32_t shouldMin = 0;
};

class WildcardQuery final : public QueryKind, public fieldBoost<WildcardQuery> {
 public:
  explicit WildcardQuery(std::string w) : wildcard(std::move(w)) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string wildcard;
};

class DocIDQuery final : public QueryKind, public fieldBoost<DocIDQuery> {
 public:
  explicit DocIDQuery(std::vector<std::string> docIDs = {}) : ids(std::move(docIDs)) {}
  DocIDQuery& AddDocIds(std::vector<std::string> more) {
    for (std::string& id : more) ids.push_back(std::move(id));
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;
  std::vector<std::string> ids;
};

class BooleanFieldQuery final : public QueryKind, public fieldBoost<BooleanFieldQuery> {
 public:
  explicit BooleanFieldQuery(bool value) : val(value) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  bool val = false;
};

class TermQuery final : public QueryKind, public fieldBoost<TermQuery> {
 public:
  explicit TermQuery(std::string t) : term(std::move(t)) {}
  TermQuery& PrefixLength(uint64_t n) {
    prefixLength = n;
    return *this;
  }
  TermQuery& Fuzziness(uint64_t n) {
    fuzziness = n;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::string term;
  std::optional<uint64_t> prefixLength;
  std::optional<uint64_t> fuzziness;
};

class PhraseQuery final : public QueryKind, public fieldBoost<PhraseQuery> {
 public:
  explicit PhraseQuery(std::vector<std::string> t) : terms(std::move(t)) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  std::vector<std::string> terms;
};

class PrefixQuery final : public QueryKind, public fieldBoost<PrefixQuery> {
 public:
  explicit PrefixQuery(std::string p) : prefix(std::move(p)) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string prefix;
};

class MatchAllQuery final : public QueryKind {
 public:
  void MarshalJSON(base::JsonWriter& w) const override;
};

class MatchNoneQuery final : public QueryKind {
 public:
  void MarshalJSON(base::JsonWriter& w) const override;
};

class TermRangeQuery final : public QueryKind, public fieldBoost<TermRangeQuery> {
 public:
  explicit TermRangeQuery(std::string t) : term(std::move(t)) {}
  TermRangeQuery& Min(std::string v, bool inclusive) {
    min = std::move(v);
    inclusiveMin = inclusive;
    return *this;
  }
  TermRangeQuery& Max(std::string v, bool inclusive) {
    max = std::move(v);
    inclusiveMax = inclusive;
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;

  std::string term;
  std::optional<std::string> min;
  std::optional<bool> inclusiveMin;
  std::optional<std::string> max;
  std::optional<bool> inclusiveMax;
};

class GeoDistanceQuery final : public QueryKind, public fieldBoost<GeoDistanceQuery> {
 public:
  GeoDistanceQuery(Point at, std::string dist) : location(at), distance(std::move(dist)) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  Point location;
  std::string distance;
};

class GeoBoundingBoxQuery final : public QueryKind, public fieldBoost<GeoBoundingBoxQuery> {
 public:
  GeoBoundingBoxQuery(Point tl, Point br) : topLeft(tl), bottomRight(br) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  Point topLeft;
  Point bottomRight;
};

class GeoPolygonQuery final : public QueryKind, public fieldBoost<GeoPolygonQuery> {
 public:
  explicit GeoPolygonQuery(std::vector<Point> points) : polyPoints(std::move(points)) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  std::vector<Point> polyPoints;
};

// ---- Facets.

class TermFacet final : public FacetKind {
 public:
  TermFacet(std::string f, uint64_t n) : field(std::move(f)), size(n) {}
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string field;
  uint64_t size = 0;
};

struct NumericRange {
  std::string Name;
  double Min = 0;
  double Max = 0;
};

class NumericFacet final : public FacetKind {
 public:
  NumericFacet(std::string f, uint64_t n) : field(std::move(f)), size(n) {}
  NumericFacet& AddRange(std::string name, double min, double max) {
    ranges.push_back({std::move(name), min, max});
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string field;
  uint64_t size = 0;
  std::vector<NumericRange> ranges;
};

struct DateRange {
  std::string Name;
  std::string Start;
  std::string End;
};

class DateFacet final : public FacetKind {
 public:
  DateFacet(std::string f, uint64_t n) : field(std::move(f)), size(n) {}
  DateFacet& AddRange(std::string name, std::string start, std::string end) {
    ranges.push_back({std::move(name), std::move(start), std::move(end)});
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string field;
  uint64_t size = 0;
  std::vector<DateRange> ranges;
};

// ---- Sorts.

template <class Self>
class sortBase : public SortKind {
 public:
  Self& Descending(bool d) {
    desc = d;
    return static_cast<Self&>(*this);
  }
  bool desc = false;
};

class SearchSortScore final : public sortBase<SearchSortScore> {
 public:
  void MarshalJSON(base::JsonWriter& w) const override;
};

class SearchSortID final : public sortBase<SearchSortID> {
 public:
  void MarshalJSON(base::JsonWriter& w) const override;
};

class SearchSortField final : public sortBase<SearchSortField> {
 public:
  explicit SearchSortField(std::string f) : field(std::move(f)) {}
  SearchSortField& Type(std::string t) {
    sortType = std::move(t);
    return *this;
  }
  SearchSortField& Mode(std::string m) {
    mode = std::move(m);
    return *this;
  }
  SearchSortField& Missing(std::string m) {
    missing = std::move(m);
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string field;
  std::string sortType;
  std::string mode;
  std::string missing;
};

class SearchSortGeoDistance final : public sortBase<SearchSortGeoDistance> {
 public:
  SearchSortGeoDistance(std::string f, Point at) : field(std::move(f)), location(at) {}
  SearchSortGeoDistance& Unit(std::string u) {
    unit = std::move(u);
    return *this;
  }
  void MarshalJSON(base::JsonWriter& w) const override;
  std::string field;
  Point location;
  std::string unit;
};

}  // namespace plover::search
