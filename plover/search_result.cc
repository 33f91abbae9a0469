/*
 * Turns the JSON text a row reader hands over into the types a caller sees. Next pulls one hit
 * through the cursor and rebuilds the current row from it, while MetaData and Facets both go
 * through decodeMetaData, which parses the trailing object afresh on every call, so neither needs
 * the other to have run. Raw moves the reader out of the shared cursor and leaves the result
 * without a source.
 */
#include "plover/search_result.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace plover {

bool SearchResult::Next() {
  std::optional<std::string> bytes = rows_.NextBytes();
  if (!bytes) return false;
  // Reset before the decode: on the early return below, Row would otherwise still show the
  // previous hit.
  row_ = SearchRow{};
  jsonSearchRow r;
  if (base::Result<void> ok = base::Unmarshal(*bytes, r); !ok) {
    decodeErr_ = ok.error();
    return true;
  }
  row_.Index = std::move(r.Index);
  row_.ID = std::move(r.ID);
  row_.Score = r.Score;
  row_.Explanation = std::move(r.Explanation);
  row_.Fragments = std::move(r.Fragments);
  row_.fields = std::move(r.Fields);
  for (auto& [field, terms] : r.Locations) {
    auto& byTerm = row_.Locations[field];
    for (auto& [term, locations] : terms) {
      auto& list = byTerm[term];
      // The record's own Field and Term are not copied, as the two map keys already give them.
      for (jsonRowLocation& l : locations) list.push_back({l.Position, l.Start, l.End, std::move(l.ArrayPositions)});
    }
  }
  return true;
}

base::Error SearchResult::Err() const {
  if (base::Error err = rows_.Err()) return err;
  return decodeErr_;
}

base::Error SearchResult::Close() { return rows_.Close(); }

base::Result<jsonSearchResponse> SearchResult::decodeMetaData() const {
  // A detached result has no reader to ask, so the cursor's error is the answer.
  if (!rows_.reader()) return std::unexpected(rows_.Err());
  base::Result<std::string> bytes = rows_.MetaData();
  if (!bytes) return std::unexpected(bytes.error());
  jsonSearchResponse resp;
  if (base::Result<void> ok = base::Unmarshal(*bytes, resp); !ok) return std::unexpected(ok.error());
  return resp;
}

base::Result<SearchMetaData> SearchResult::MetaData() const {
  base::Result<jsonSearchResponse> resp = decodeMetaData();
  if (!resp) return std::unexpected(resp.error());
  SearchMetaData md;
  md.Metrics.TotalRows = resp->TotalHits;
  md.Metrics.MaxScore = resp->MaxScore;
  // A reply's "took" beyond a Duration, and a partition sum beyond uint64, saturate.
  constexpr auto maxNanos = static_cast<uint64_t>(base::Duration::max().count());
  // Clamped before the cast, since a value above int64's maximum would turn negative.
  md.Metrics.Took = base::Duration(static_cast<int64_t>(std::min(resp->Took, maxNanos)));
  md.Metrics.SuccessPartitionCount = resp->Status.Successful;
  md.Metrics.ErrorPartitionCount = resp->Status.Failed;
  // The reply carries no total: 2 successful and 1 failed partitions give 3.
  if (__builtin_add_overflow(resp->Status.Successful, resp->Status.Failed, &md.Metrics.TotalPartitionCount))
    md.Metrics.TotalPartitionCount = std::numeric_limits<uint64_t>::max();
  md.Errors = std::move(resp->Status.Errors);
  return md;
}

base::Result<std::map<std::string, SearchFacetResult>> SearchResult::Facets() const {
  base::Result<jsonSearchResponse> resp = decodeMetaData();
  if (!resp) return std::unexpected(resp.error());
  std::map<std::string, SearchFacetResult> out;
  for (auto& [key, f] : resp->Facets) {
    SearchFacetResult r{std::move(f.Name), std::move(f.Field), f.Total, f.Missing, f.Other, {}, {}, {}};
    for (jsonSearchTermFacet& t : f.Terms) r.Terms.push_back({std::move(t.Term), t.Count});
    for (jsonSearchNumericFacet& n : f.NumericRanges) r.NumericRanges.push_back({std::move(n.Name), n.Min, n.Max, n.Count});
    for (jsonSearchDateFacet& d : f.DateRanges) {
      r.DateRanges.push_back({std::move(d.Name), std::move(d.Start), std::move(d.End), d.Count});
    }
    // The key need not equal the facet's own Name: the reply's "types" may hold a facet named
    // "inner".
    out.emplace(key, std::move(r));
  }
  return out;
}

SearchResultRaw SearchResult::Raw() {
  auto [reader, next] = rows_.detach();
  // The last row goes too, so Row is empty once the reader has left.
  row_ = SearchRow{};
  return SearchResultRaw(rowCursor<searchRowReader>(std::move(reader), std::move(next), false));
}

}  // namespace plover
