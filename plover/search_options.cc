/*
 * Turns search options into a keyed JSON request body, encoding each value the moment it is put.
 * toSearchMap fills the body from the options, and addVectorSearch then adds the vector part to
 * the same body. The two small JSON adapters only borrow the options they write, which works
 * because put encodes them before it returns.
 */
#include "plover/search_options.h"

namespace plover {

namespace {

struct highlightJSON {
  const SearchHighlightOptions& h;
  void MarshalJSON(base::JsonWriter& w) const {
    w.BeginObject().Key("style").String(h.Style);
    if (h.Fields) {
      w.Key("fields").BeginArray();
      for (const std::string& f : *h.Fields) w.String(f);
      w.EndArray();
    }
    w.EndObject();
  }
};

struct consistencyJSON {
  const std::string& level;
  const std::map<std::string, std::map<std::string, uint64_t>>* vectors;  // none: no "vectors"
  void MarshalJSON(base::JsonWriter& w) const {
    w.BeginObject().Key("consistency").BeginObject().Key("level").String(level);
    // A null pointer leaves the key out, while an empty map would still be written as an object.
    if (vectors) {
      w.Key("vectors");
      base::MarshalTo(w, *vectors);
    }
    w.EndObject().EndObject();
  }
};

}  // namespace

base::Result<searchBody> toSearchMap(const SearchOptions& opts, const std::string& indexName) {
  searchBody b;
  if (opts.Limit != 0) b.put("size", opts.Limit);
  if (opts.Skip != 0) b.put("from", opts.Skip);
  if (opts.Explain) b.put("explain", true);
  if (!opts.Fields.empty()) b.put("fields", opts.Fields);
  if (!opts.Sort.empty()) b.put("sort", opts.Sort);
  if (opts.Highlight) b.put("highlight", highlightJSON{*opts.Highlight});
  if (opts.Facets) b.put("facets", *opts.Facets);
  if (opts.ScanConsistency != 0) {
    // Checked before the value itself, so an unknown consistency combined with ConsistentWith
    // reports the conflict.
    if (opts.ConsistentWith) {
      return std::unexpected(makeInvalidArgumentsError("ScanConsistency and ConsistentWith must be used exclusively"));
    }
    if (opts.ScanConsistency != SearchScanConsistencyNotBounded) {
      return std::unexpected(makeInvalidArgumentsError("unexpected consistency option"));
    }
    static const std::string notBounded;
    b.put("ctl", consistencyJSON{notBounded, nullptr});
  }
  if (opts.ConsistentWith) {
    static const std::string atPlus = "at_plus";
    const std::map<std::string, std::map<std::string, uint64_t>> vectors =
        toSearchMutationState(*opts.ConsistentWith, indexName);
    // The vectors are a local, read by put before they go out of scope.
    b.put("ctl", consistencyJSON{atPlus, &vectors});
  }
  if (opts.DisableScoring) b.put("score", std::string("none"));
  for (const auto& [key, value] : opts.Raw) b.putRaw(key, value);
  if (!opts.Collections.empty()) b.put("collections", opts.Collections);
  if (opts.IncludeLocations) b.put("includeLocations", true);
  return b;
}

base::Error addVectorSearch(searchBody& body, const vector::Search& search) {
  vector::InternalSearch s = search.Internal();
  if (base::Error err = s.Validate()) return makeInvalidArgumentsError(err.Message());
  for (vector::InternalQuery& q : s.Queries) {
    // Runs after validation and on the local search, so the default goes into the body and the
    // rest of the query stays as given.
    if (!q.NumCandidates) q.NumCandidates = vector::kDefaultNumCandidates;
  }
  body.put("knn", s.Queries);
  if (!s.VectorQueryCombination.empty()) body.put("knn_operator", s.VectorQueryCombination);
  return {};
}

}  // namespace plover
