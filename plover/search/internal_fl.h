// The search model in the gRPC search service's terms: a query, the sorts and the facets of a
// request as its protocol messages.
//
// Each mapper knows the kinds of search.h and refuses any other value (a raw JSON one included);
// the first failure stops it and is returned. What the protocol has no field for is not carried: a
// match query's operator other than "or" and "and" (exact case), a boolean query's ShouldMin, a
// date range's inclusive flags, a doc-id query's field and a term range's term. Points become
// {latitude, longitude}. A facet's size must fit 32 bits.
//
// Internal to plover: it names generated protocol types. Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "orvelle/search/v1/search.pb.h"
#include "plover/search/search.h"

namespace plover::search {

using flQuery = ::orvelle::search::v1::Query;
using flSorting = ::orvelle::search::v1::Sorting;
using flFacet = ::orvelle::search::v1::Facet;

// "invalid query option specified" for a value of no query kind.
base::Result<flQuery> MapQueryToFl(const Query& query);
// "invalid sort option specified" for an absent element or one of no sort kind.
base::Result<std::vector<flSorting>> MapSortToFl(const std::vector<Sort>& sorts);
// "invalid facet option specified" for a value of no facet kind; "value: <size> overflows uint32".
base::Result<std::map<std::string, flFacet>> MapFacetsToFl(const std::map<std::string, Facet>& facets);

}  // namespace plover::search
