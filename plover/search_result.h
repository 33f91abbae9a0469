// The streaming result of one search, what it decodes (rows, metadata, facets), and the row
// reader every search provider answers with.
//
// SearchResult reads no row ahead. A row that does not decode does not end the iteration: Next
// still answers true with an empty row, and Err reports the most recent such failure after the
// reader's own error (a later good row does not clear it). MetaData and Facets decode the object
// that follows the hits; over the core client they give the core client's own error until the rows
// were read to the end. Raw detaches the reader once: the result then reports "result object is
// no longer valid", and a second Raw gives a raw result whose calls report the same. A result (or
// raw result) destroyed without Close closes its reader.
//
// Thread safety: one caller at a time; no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "plover/error_records.h"
#include "plover/query_rows.h"
#include "quillon/http/search.h"

namespace plover {

// NextRow gives one hit's JSON text (the record jsonSearchRow reads); MetaData the object after
// the hits (the record jsonSearchResponse reads).
using searchRowReader = rowSource;

// The core client's reader, its Err and Close errors made the SDK's records.
using searchProviderCoreRowReader = coreRowSource<quillon::SearchRowReader>;

// ---- Wire records read from the service.

struct jsonRowLocation {
  std::string Field;
  std::string Term;
  uint32_t Position = 0;
  uint32_t Start = 0;
  uint32_t End = 0;
  std::vector<uint32_t> ArrayPositions;
  static constexpr std::string_view kGoName = "plover.jsonRowLocation";
  static constexpr auto kFields = std::make_tuple(
      base::F("Field", &jsonRowLocation::Field, "field"), base::F("Term", &jsonRowLocation::Term, "term"),
      base::F("Position", &jsonRowLocation::Position, "position"), base::F("Start", &jsonRowLocation::Start, "start"),
      base::F("End", &jsonRowLocation::End, "end"),
      base::F("ArrayPositions", &jsonRowLocation::ArrayPositions, "array_positions"));
};

using jsonSearchRowLocations = std::map<std::string, std::map<std::string, std::vector<jsonRowLocation>>>;

struct jsonSearchRow {
  std::string Index;
  std::string ID;
  double Score = 0;
  AnyValue Explanation;
  jsonSearchRowLocations Locations;
  std::map<std::string, std::vector<std::string>> Fragments;
  AnyValue Fields;
  static constexpr std::string_view kGoName = "plover.jsonSearchRow";
  static constexpr auto kFields = std::make_tuple(
      base::F("Index", &jsonSearchRow::Index, "index"), base::F("ID", &jsonSearchRow::ID, "id"),
      base::F("Score", &jsonSearchRow::Score, "score"),
      base::F("Explanation", &jsonSearchRow::Explanation, "explanation"),
      base::F("Locations", &jsonSearchRow::Locations, "locations"),
      base::F("Fragments", &jsonSearchRow::Fragments, "fragments"), base::F("Fields", &jsonSearchRow::Fields, "fields"));
};

struct jsonSearchResponseStatus {
  std::map<std::string, std::string> Errors;
  uint64_t Failed = 0;
  uint64_t Successful = 0;
  static constexpr std::string_view kGoName = "plover.jsonSearchResponseStatus";
  static constexpr auto kFields = std::make_tuple(
      base::F("Errors", &jsonSearchResponseStatus::Errors, "errors"),
      base::F("Failed", &jsonSearchResponseStatus::Failed, "failed"),
      base::F("Successful", &jsonSearchResponseStatus::Successful, "successful"));
};

struct jsonSearchTermFacet {
  std::string Term;
  int64_t Count = 0;
  static constexpr std::string_view kGoName = "plover.jsonSearchTermFacet";
  static constexpr auto kFields = std::make_tuple(base::F("Term", &jsonSearchTermFacet::Term, "term,omitempty"),
                                                  base::F("Count", &jsonSearchTermFacet::Count, "count,omitempty"));
};

struct jsonSearchNumericFacet {
  std::string Name;
  double Min = 0;
  double Max = 0;
  int64_t Count = 0;
  static constexpr std::string_view kGoName = "plover.jsonSearchNumericFacet";
  static constexpr auto kFields = std::make_tuple(base::F("Name", &jsonSearchNumericFacet::Name, "name,omitempty"),
                                                  base::F("Min", &jsonSearchNumericFacet::Min, "min,omitempty"),
                                                  base::F("Max", &jsonSearchNumericFacet::Max, "max,omitempty"),
                                                  base::F("Count", &jsonSearchNumericFacet::Count, "count,omitempty"));
};

struct jsonSearchDateFacet {
  std::string Name;
  std::string Start;
  std::string End;
  int64_t Count = 0;
  static constexpr std::string_view kGoName = "plover.jsonSearchDateFacet";
  static constexpr auto kFields = std::make_tuple(base::F("Name", &jsonSearchDateFacet::Name, "name,omitempty"),
                                                  base::F("Start", &jsonSearchDateFacet::Start, "start,omitempty"),
                                                  base::F("End", &jsonSearchDateFacet::End, "end,omitempty"),
                                                  base::F("Count", &jsonSearchDateFacet::Count, "count,omitempty"));
};

struct jsonSearchFacet {
  std::string Name;
  std::string Field;
  uint64_t Total = 0;
  uint64_t Missing = 0;
  uint64_t Other = 0;
  std::vector<jsonSearchTermFacet> Terms;
  std::vector<jsonSearchNumericFacet> NumericRanges;
  std::vector<jsonSearchDateFacet> DateRanges;
  static constexpr std::string_view kGoName = "plover.jsonSearchFacet";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &jsonSearchFacet::Name, "name"), base::F("Field", &jsonSearchFacet::Field, "field"),
      base::F("Total", &jsonSearchFacet::Total, "total"), base::F("Missing", &jsonSearchFacet::Missing, "missing"),
      base::F("Other", &jsonSearchFacet::Other, "other"), base::F("Terms", &jsonSearchFacet::Terms, "terms"),
      base::F("NumericRanges", &jsonSearchFacet::NumericRanges, "numeric_ranges"),
      base::F("DateRanges", &jsonSearchFacet::DateRanges, "date_ranges"));
};

struct jsonSearchResponse {
  jsonSearchResponseStatus Status;
  uint64_t TotalHits = 0;
  double MaxScore = 0;
  uint64_t Took = 0;
  std::map<std::string, jsonSearchFacet> Facets;
  static constexpr std::string_view kGoName = "plover.jsonSearchResponse";
  static constexpr auto kFields = std::make_tuple(
      base::F("Status", &jsonSearchResponse::Status, "status,omitempty"),
      base::F("TotalHits", &jsonSearchResponse::TotalHits, "total_hits"),
      base::F("MaxScore", &jsonSearchResponse::MaxScore, "max_score"), base::F("Took", &jsonSearchResponse::Took, "took"),
      base::F("Facets", &jsonSearchResponse::Facets, "facets"));
};

// ---- What a result gives.

struct SearchRowLocation {
  uint32_t Position = 0;
  uint32_t Start = 0;
  uint32_t End = 0;
  std::vector<uint32_t> ArrayPositions;
};

struct SearchRow {
  std::string Index;
  std::string ID;
  double Score = 0;
  AnyValue Explanation;
  std::map<std::string, std::map<std::string, std::vector<SearchRowLocation>>> Locations;
  std::map<std::string, std::vector<std::string>> Fragments;

  // The row's "fields" object decoded into target.
  template <class T>
  base::Error Fields(T& target) const {
    base::Result<void> r = base::Unmarshal(fields.bytes, target);
    return r ? base::Error{} : r.error();
  }

  AnyValue fields;  // as received
};

struct SearchMetrics {
  base::Duration Took{};
  uint64_t TotalRows = 0;
  uint64_t TotalPartitionCount = 0;
  uint64_t SuccessPartitionCount = 0;
  uint64_t ErrorPartitionCount = 0;
  double MaxScore = 0;
};

struct SearchMetaData {
  SearchMetrics Metrics;
  std::map<std::string, std::string> Errors;
};

struct SearchTermFacetResult {
  std::string Term;
  int64_t Count = 0;
};
struct SearchNumericRangeFacetResult {
  std::string Name;
  double Min = 0;
  double Max = 0;
  int64_t Count = 0;
};
struct SearchDateRangeFacetResult {
  std::string Name;
  std::string Start;
  std::string End;
  int64_t Count = 0;
};

struct SearchFacetResult {
  std::string Name;
  std::string Field;
  uint64_t Total = 0;
  uint64_t Missing = 0;
  uint64_t Other = 0;
  std::vector<SearchTermFacetResult> Terms;
  std::vector<SearchNumericRangeFacetResult> NumericRanges;
  std::vector<SearchDateRangeFacetResult> DateRanges;
};

// The reader alone: rows and metadata as their bytes.
using SearchResultRaw = rawRows<searchRowReader>;

class SearchResult {
 public:
  SearchResult() = default;  // detached
  explicit SearchResult(std::unique_ptr<searchRowReader> reader) : rows_(std::move(reader), false) {}

  bool Next();
  SearchRow Row() const { return row_; }
  base::Error Err() const;
  base::Error Close();
  base::Result<SearchMetaData> MetaData() const;
  // Keyed by the "facets" member names.
  base::Result<std::map<std::string, SearchFacetResult>> Facets() const;
  SearchResultRaw Raw();

 private:
  base::Result<jsonSearchResponse> decodeMetaData() const;

  rowCursor<searchRowReader> rows_;
  SearchRow row_;
  base::Error decodeErr_;  // the most recent row that did not decode
};

}  // namespace plover
