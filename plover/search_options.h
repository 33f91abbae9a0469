// The options of one search, the request a search carries (a text query, a vector search or
// both), and toSearchMap: the request object the core client's search provider sends.
//
// toSearchMap is pure. It applies the options in a fixed order, later keys replacing earlier ones
// of the same name: "size", "from", "explain", "fields", "sort", "highlight", "facets", "ctl"
// (scan consistency, then ConsistentWith), "score", every Raw entry, "collections",
// "includeLocations". So Raw replaces everything before it and is itself replaced by the last two.
// The body never carries a time-out: the core client sets "ctl"."timeout" itself.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/mutation_state.h"
#include "plover/query_options.h"
#include "plover/retry.h"
#include "plover/search/search.h"
#include "plover/tracing.h"
#include "plover/vector/vector.h"

namespace plover {

enum SearchScanConsistency : uint32_t {
  SearchScanConsistencyNotBounded = 1,
};

using SearchHighlightStyle = std::string;
inline const SearchHighlightStyle DefaultHighlightStyle = "";
inline const SearchHighlightStyle HTMLHighlightStyle = "html";
inline const SearchHighlightStyle AnsiHightlightStyle = "ansi";

struct SearchHighlightOptions {
  SearchHighlightStyle Style;
  std::optional<std::vector<std::string>> Fields;  // a given empty list is sent as []
};

struct SearchOptionsInternal {
  std::string User;  // on whose behalf the request runs
};

// Every field is optional; zero values mean "not set".
struct SearchOptions {
  SearchScanConsistency ScanConsistency{};
  uint32_t Limit = 0;
  uint32_t Skip = 0;
  bool Explain = false;
  std::optional<SearchHighlightOptions> Highlight;
  std::vector<std::string> Fields;
  std::vector<search::Sort> Sort;
  std::optional<std::map<std::string, search::Facet>> Facets;  // given, even empty: sent
  std::shared_ptr<const MutationState> ConsistentWith;          // excludes ScanConsistency
  std::map<std::string, AnyValue> Raw;
  base::Duration Timeout{};                                       // zero: the connection's search timeout
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;  // null: the connection's
  bool DisableScoring = false;
  std::vector<std::string> Collections;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;  // ends the wait for the response
  bool IncludeLocations = false;
  SearchOptionsInternal Internal;
};

// A text query, a vector search, or both.
struct SearchRequest {
  search::Query SearchQuery;                      // absent: none
  std::optional<vector::Search> VectorSearch;
};

// "the search request cannot be empty" (an invalid-arguments error) for a request with neither part.
base::Error checkSearchRequest(const SearchRequest& r);

// A request object being built. A value that cannot be encoded (a NaN, say) is remembered under
// its key until another value replaces it, so the failure surfaces where the body is encoded, as
// it would for a value held unencoded.
struct searchBody {
  requestMap m;
  std::map<std::string, base::Error> unencodable;

  template <class T>
  void put(const std::string& key, const T& value) {
    base::Result<std::string> json = base::Marshal(value);
    if (json) {
      putRaw(key, AnyValue{std::move(*json)});
    } else {
      m[key] = AnyValue{};
      unencodable[key] = json.error();
    }
  }
  void putRaw(const std::string& key, AnyValue value) {
    m[key] = std::move(value);
    unencodable.erase(key);
  }
};

// The request object for the index (whose consistency vectors ConsistentWith gives), or the
// invalid-arguments error "ScanConsistency and ConsistentWith must be used exclusively" or
// "unexpected consistency option".
base::Result<searchBody> toSearchMap(const SearchOptions& opts, const std::string& indexName);

// Adds "knn" (every query without its own number of candidates asking for the default) and, when
// the combination is set, "knn_operator"; the validation's failure as an invalid-arguments error,
// the body then unchanged.
base::Error addVectorSearch(searchBody& body, const vector::Search& search);

}  // namespace plover
