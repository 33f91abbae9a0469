/*
 * Turns search queries, sorts and facets into protobuf messages by testing each open value against
 * the known kinds. Queries are mapped recursively: the compound kinds go through helpers that call
 * MapQueryToFl again for every child. Failures travel back as base::Error values, and a partly
 * filled message is dropped on the way, so a caller gets either a full result or an error. Facet
 * sizes are checked before they are narrowed to the protocol's 32 bits.
 */
#include "plover/search/internal_fl.h"

#include <cstdint>
#include <limits>

#include "fmt/format.h"

namespace plover::search {

namespace pb = ::orvelle::search::v1;

namespace {

// Returned as they are from any depth, so the message doesn't tell which nested query, sort or
// facet was refused.
const base::Error errInvalidQuery = base::Error::New("invalid query option specified");
const base::Error errInvalidSort = base::Error::New("invalid sort option specified");
const base::Error errInvalidFacet = base::Error::New("invalid facet option specified");

// Copies by name, so the longitude-first order of Point does not matter here: Point{1, 2} becomes
// latitude 2, longitude 1.
void setPoint(pb::LatLng* out, const Point& p) {
  out->set_latitude(p.Latitude);
  out->set_longitude(p.Longitude);
}

// boost and field, each when set.
template <class Msg, class Self>
void fieldAndBoost(Msg* out, const fieldBoost<Self>& q) {
  // Presence decides, not value: a boost explicitly set to 0 is still put in the message.
  if (q.boost) out->set_boost(*q.boost);
  if (q.field) out->set_field(*q.field);
}

// Works for any message with a repeated queries field, which conjunctions and disjunctions both
// have. It recurses through MapQueryToFl, so the call depth follows the nesting of the query. On
// an error, out keeps the children mapped so far; MapQueryToFl then returns the error in place of
// the message.
template <class Msg>
base::Error mapQueries(Msg* out, const std::vector<Query>& queries) {
  for (const Query& q : queries) {
    base::Result<flQuery> m = MapQueryToFl(q);
    if (!m) return m.error();
    *out->add_queries() = std::move(*m);
  }
  // An empty Error means success; callers test it as a bool. An empty list succeeds too and adds
  // nothing.
  return {};
}

// Takes the concrete kind rather than a Query so that it serves both a conjunction on its own and
// the must part of a boolean query.
base::Error mapConjunction(pb::ConjunctionQuery* out, const ConjunctionQuery& q) {
  if (q.boost) out->set_boost(*q.boost);
  return mapQueries(out, q.conjuncts);
}

// Shared in the same way by plain disjunctions and the should and must_not parts.
base::Error mapDisjunction(pb::DisjunctionQuery* out, const DisjunctionQuery& q) {
  if (q.boost) out->set_boost(*q.boost);
  if (q.min) out->set_minimum(*q.min);
  return mapQueries(out, q.disjuncts);
}

base::Error mapBoolean(pb::BooleanQuery* out, const BooleanQuery& q) {
  // This boost is a plain float with no absent state, so it is set even at its default:
  // BooleanQuery() maps to a message with boost 0.
  out->set_boost(q.boost);
  // mutable_must() creates the part, so it is called only when the part is set. A part that was
  // set with an empty list still appears, as an empty message.
  if (q.must) {
    if (base::Error err = mapConjunction(out->mutable_must(), *q.must)) return err;
  }
  if (q.mustNot) {
    if (base::Error err = mapDisjunction(out->mutable_must_not(), *q.mustNot)) return err;
  }
  if (q.should) {
    if (base::Error err = mapDisjunction(out->mutable_should(), *q.should)) return err;
  }
  return {};
}

}  // namespace

// The kinds are final and unrelated to one another, so at most one cast succeeds and the order of
// the tests does not affect the result. An absent query and a raw JSON one fail every cast and end
// in the last branch. A new kind needs a branch here, or it is refused.
base::Result<flQuery> MapQueryToFl(const Query& query) {
  flQuery out;
  base::Error err;
  if (auto* q = query.as<BooleanFieldQuery>()) {
    auto* m = out.mutable_boolean_field_query();
    fieldAndBoost(m, *q);
    m->set_value(q->val);
  } else if (auto* b = query.as<BooleanQuery>()) {
    // The compound kinds can fail through a child, so their result is kept in err and checked once
    // after the chain.
    err = mapBoolean(out.mutable_boolean_query(), *b);
  } else if (auto* c = query.as<ConjunctionQuery>()) {
    err = mapConjunction(out.mutable_conjunction_query(), *c);
  } else if (auto* d = query.as<DateRangeQuery>()) {
    auto* m = out.mutable_date_range_query();
    fieldAndBoost(m, *d);
    if (d->dateTimeParser) m->set_date_time_parser(*d->dateTimeParser);
    if (d->start) m->set_start_date(*d->start);
    if (d->end) m->set_end_date(*d->end);
  } else if (auto* dj = query.as<DisjunctionQuery>()) {
    err = mapDisjunction(out.mutable_disjunction_query(), *dj);
  } else if (auto* ids = query.as<DocIDQuery>()) {
    auto* m = out.mutable_doc_id_query();
    if (ids->boost) m->set_boost(*ids->boost);
    for (const std::string& id : ids->ids) m->add_ids(id);
  } else if (auto* box = query.as<GeoBoundingBoxQuery>()) {
    auto* m = out.mutable_geo_bounding_box_query();
    fieldAndBoost(m, *box);
    setPoint(m->mutable_top_left(), box->topLeft);
    setPoint(m->mutable_bottom_right(), box->bottomRight);
  } else if (auto* dist = query.as<GeoDistanceQuery>()) {
    auto* m = out.mutable_geo_distance_query();
    fieldAndBoost(m, *dist);
    setPoint(m->mutable_center(), dist->location);
    m->set_distance(dist->distance);
  } else if (auto* poly = query.as<GeoPolygonQuery>()) {
    auto* m = out.mutable_geo_polygon_query();
    fieldAndBoost(m, *poly);
    for (const Point& p : poly->polyPoints) setPoint(m->add_vertices(), p);
  } else if (query.as<MatchAllQuery>()) {
    // The message has no fields to fill; calling the mutable accessor is what selects this kind.
    out.mutable_match_all_query();
  } else if (query.as<MatchNoneQuery>()) {
    out.mutable_match_none_query();
  } else if (auto* mp = query.as<MatchPhraseQuery>()) {
    auto* m = out.mutable_match_phrase_query();
    fieldAndBoost(m, *mp);
    m->set_phrase(mp->matchPhrase);
    if (mp->analyzer) m->set_analyzer(*mp->analyzer);
  } else if (auto* mq = query.as<MatchQuery>()) {
    auto* m = out.mutable_match_query();
    fieldAndBoost(m, *mq);
    m->set_value(mq->match);
    if (mq->analyzer) m->set_analyzer(*mq->analyzer);
    if (mq->fuzziness) m->set_fuzziness(*mq->fuzziness);
    if (mq->prefixLength) m->set_prefix_length(*mq->prefixLength);
    // An absent operator equals neither text, so the protocol field stays unset, as it does for
    // any other spelling such as "AND".
    if (mq->matchOperator == MatchOperatorOr) m->set_operator_(pb::MatchQuery::OPERATOR_OR);
    if (mq->matchOperator == MatchOperatorAnd) m->set_operator_(pb::MatchQuery::OPERATOR_AND);
  } else if (auto* nr = query.as<NumericRangeQuery>()) {
    auto* m = out.mutable_numeric_range_query();
    fieldAndBoost(m, *nr);
    if (nr->min) m->set_min(*nr->min);
    if (nr->max) m->set_max(*nr->max);
    if (nr->inclusiveMin) m->set_inclusive_min(*nr->inclusiveMin);
    if (nr->inclusiveMax) m->set_inclusive_max(*nr->inclusiveMax);
  } else if (auto* ph = query.as<PhraseQuery>()) {
    auto* m = out.mutable_phrase_query();
    fieldAndBoost(m, *ph);
    for (const std::string& t : ph->terms) m->add_terms(t);
  } else if (auto* pre = query.as<PrefixQuery>()) {
    auto* m = out.mutable_prefix_query();
    fieldAndBoost(m, *pre);
    m->set_prefix(pre->prefix);
  } else if (auto* qs = query.as<QueryStringQuery>()) {
    auto* m = out.mutable_query_string_query();
    // This kind has no field member and so can't go through fieldAndBoost.
    if (qs->boost) m->set_boost(*qs->boost);
    m->set_query_string(qs->query);
  } else if (auto* re = query.as<RegexpQuery>()) {
    auto* m = out.mutable_regexp_query();
    fieldAndBoost(m, *re);
    m->set_regexp(re->regexp);
  } else if (auto* t = query.as<TermQuery>()) {
    auto* m = out.mutable_term_query();
    fieldAndBoost(m, *t);
    m->set_term(t->term);
    if (t->fuzziness) m->set_fuzziness(*t->fuzziness);
    if (t->prefixLength) m->set_prefix_length(*t->prefixLength);
  } else if (auto* tr = query.as<TermRangeQuery>()) {
    auto* m = out.mutable_term_range_query();
    fieldAndBoost(m, *tr);
    if (tr->min) m->set_min(*tr->min);
    if (tr->max) m->set_max(*tr->max);
    if (tr->inclusiveMin) m->set_inclusive_min(*tr->inclusiveMin);
    if (tr->inclusiveMax) m->set_inclusive_max(*tr->inclusiveMax);
  } else if (auto* w = query.as<WildcardQuery>()) {
    auto* m = out.mutable_wildcard_query();
    fieldAndBoost(m, *w);
    m->set_wildcard(w->wildcard);
  } else {
    err = errInvalidQuery;
  }
  // Covers both an unknown kind and a failed child; out is discarded in either case.
  if (err) return std::unexpected(err);
  return out;
}

// Keeps the order of the input, one message per sort. An empty list gives an empty result, while a
// single bad element fails the whole call.
base::Result<std::vector<flSorting>> MapSortToFl(const std::vector<Sort>& sorts) {
  std::vector<flSorting> out;
  out.reserve(sorts.size());
  for (const Sort& s : sorts) {
    flSorting m;
    if (auto* f = s.as<SearchSortField>()) {
      auto* fs = m.mutable_field_sorting();
      fs->set_field(f->field);
      // Plain members are copied without a test for empty text, unlike the JSON form, which leaves
      // empty ones out.
      fs->set_descending(f->desc);
      fs->set_missing(f->missing);
      fs->set_mode(f->mode);
      fs->set_type(f->sortType);
    } else if (auto* g = s.as<SearchSortGeoDistance>()) {
      auto* gs = m.mutable_geo_distance_sorting();
      gs->set_field(g->field);
      gs->set_descending(g->desc);
      setPoint(gs->mutable_center(), g->location);
      gs->set_unit(g->unit);
    } else if (auto* id = s.as<SearchSortID>()) {
      m.mutable_id_sorting()->set_descending(id->desc);
    } else if (auto* sc = s.as<SearchSortScore>()) {
      m.mutable_score_sorting()->set_descending(sc->desc);
    } else {
      return std::unexpected(errInvalidSort);
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// The largest accepted size is 4294967295. One more, 4294967296, is refused; a bare cast would
// turn it into 0.
base::Result<uint32_t> facetSize(uint64_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(base::Error::New(fmt::format("value: {} overflows uint32", size)));
  }
  return static_cast<uint32_t>(size);
}

}  // namespace

// Goes over each facet twice: first to learn its kind and size, then, once the size has passed, to
// fill the message. The map is walked in name order, so with several bad facets the error is that
// of the lowest name.
base::Result<std::map<std::string, flFacet>> MapFacetsToFl(const std::map<std::string, Facet>& facets) {
  std::map<std::string, flFacet> out;
  for (const auto& [name, facet] : facets) {
    flFacet m;
    uint64_t size = 0;
    if (auto* t = facet.as<TermFacet>()) {
      size = t->size;
    } else if (auto* n = facet.as<NumericFacet>()) {
      size = n->size;
    } else if (auto* d = facet.as<DateFacet>()) {
      size = d->size;
    } else {
      return std::unexpected(errInvalidFacet);
    }
    base::Result<uint32_t> size32 = facetSize(size);
    if (!size32) return std::unexpected(size32.error());
    // The kind is already known to be one of the three, so this second chain needs no final else.
    if (auto* t = facet.as<TermFacet>()) {
      auto* tf = m.mutable_term_facet();
      tf->set_field(t->field);
      tf->set_size(*size32);
    } else if (auto* n = facet.as<NumericFacet>()) {
      auto* nf = m.mutable_numeric_range_facet();
      nf->set_field(n->field);
      nf->set_size(*size32);
      for (const NumericRange& r : n->ranges) {
        auto* range = nf->add_numeric_ranges();
        range->set_name(r.Name);
        // The bounds are doubles in the model and floats in the message: 1.5 passes unchanged, 0.1
        // becomes the nearest float.
        range->set_min(static_cast<float>(r.Min));
        range->set_max(static_cast<float>(r.Max));
      }
    } else if (auto* d = facet.as<DateFacet>()) {
      auto* df = m.mutable_date_range_facet();
      df->set_field(d->field);
      df->set_size(*size32);
      for (const DateRange& r : d->ranges) {
        auto* range = df->add_date_ranges();
        range->set_name(r.Name);
        // Start and end are set even when empty, so an open end travels as an empty text.
        range->set_start(r.Start);
        range->set_end(r.End);
      }
    }
    // Names are unique in the source map, so this always inserts.
    out.emplace(name, std::move(m));
  }
  return out;
}

}  // namespace plover::search
