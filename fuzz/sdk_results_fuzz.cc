// The SDK's results over outside bytes, as each connection hands them to the result types. The
// first byte picks the reader, the rest is its input:
//   0  a gRPC query response: its rows (an empty one ends them), and its metadata converted to the
//      JSON QueryResult reads;
//   1  a gRPC search response: its hits and metadata converted to the rows and JSON SearchResult
//      reads, its facets included;
//   2  HTTP metadata text as QueryResult reads it, 3 as AnalyticsResult does, 4 as SearchResult does.
//
// A gRPC conversion that succeeds writes what its own reader takes: every row it made decodes and
// the metadata and facets read back. Nothing else may fail loudly; a reader of text either reads it
// or reports an error with a text.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "plover/analytics.h"
#include "plover/query_provider_fl.h"
#include "plover/query_result.h"
#include "plover/search_provider_fl.h"
#include "plover/search_result.h"

namespace {

// Rows in memory, then the metadata text, as every reader presents a finished response.
class memoryRows final : public plover::queryRowReader {
 public:
  memoryRows(std::vector<std::string> rows, std::string meta) : rows_(std::move(rows)), meta_(std::move(meta)) {}
  base::Error Close() override { return {}; }
  base::Error Err() override { return {}; }
  base::Result<std::string> MetaData() override { return meta_; }
  std::optional<std::string> NextRow() override {
    if (next_ == rows_.size()) return std::nullopt;
    return rows_[next_++];
  }
  std::string Endpoint() override { return "127.0.0.1:8093"; }
  base::Result<std::string> PreparedName() override { return std::string(); }

 private:
  std::vector<std::string> rows_;
  std::size_t next_ = 0;
  std::string meta_;
};

template <class T>
void checkFailure(const base::Result<T>& r) {
  if (!r) TW_FUZZ_CHECK(!r.error().Message().empty());
}

void grpcQuery(std::string_view bytes) {
  plover::flQueryResponse resp;
  if (!resp.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  std::vector<std::string> rows(resp.rows().begin(), resp.rows().end());
  std::string meta = "{}";
  bool converted = false;
  if (resp.has_meta_data()) {
    base::Result<std::string> text = plover::flQueryMetaDataJSON(resp.meta_data());
    checkFailure(text);
    if (!text) return;
    meta = std::move(*text);
    converted = true;
  }
  plover::QueryResult result = plover::newQueryResult(std::make_unique<memoryRows>(rows, meta));
  std::size_t n = 0;
  while (result.Next()) {
    base::RawMessage row;
    (void)result.Row(row);
    ++n;
  }
  // An empty row ends the rows, as the query result reads them.
  const std::size_t firstEmpty = static_cast<std::size_t>(
      std::find(rows.begin(), rows.end(), std::string()) - rows.begin());
  TW_FUZZ_CHECK(n == firstEmpty);
  base::Result<plover::QueryMetaData> md = result.MetaData();
  if (converted && firstEmpty == rows.size()) TW_FUZZ_CHECK(md.has_value());
  checkFailure(md);
}

void grpcSearch(std::string_view bytes) {
  plover::flSearchResponse resp;
  if (!resp.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
  std::vector<std::string> rows;
  for (const auto& hit : resp.hits()) {
    base::Result<std::string> row = plover::flSearchHitJSON(hit);
    checkFailure(row);
    if (row) rows.push_back(std::move(*row));
  }
  std::optional<plover::flSearchResponse::MetaData> meta;
  if (resp.has_meta_data()) meta = resp.meta_data();
  base::Result<std::string> text = plover::flSearchMetaDataJSON(meta, resp.facets());
  checkFailure(text);
  plover::SearchResult result(std::make_unique<memoryRows>(rows, text ? *text : "{}"));
  std::size_t n = 0;
  while (result.Next()) ++n;
  TW_FUZZ_CHECK(n == rows.size());
  TW_FUZZ_CHECK(!result.Err());
  if (!text) return;
  base::Result<plover::SearchMetaData> md = result.MetaData();
  TW_FUZZ_CHECK(md.has_value());
  TW_FUZZ_CHECK(md->Metrics.Took >= base::Duration::zero());
  TW_FUZZ_CHECK(result.Facets().has_value());
}

void httpMetaData(uint8_t reader, std::string_view text) {
  auto over = [&] { return std::make_unique<memoryRows>(std::vector<std::string>{}, std::string(text)); };
  switch (reader) {
    case 2: {
      plover::QueryResult r = plover::newQueryResult(over());
      TW_FUZZ_CHECK(!r.Next());
      checkFailure(r.MetaData());
      break;
    }
    case 3: {
      plover::AnalyticsResult r(over());
      TW_FUZZ_CHECK(!r.Next());
      checkFailure(r.MetaData());
      break;
    }
    default: {
      plover::SearchResult r(over());
      TW_FUZZ_CHECK(!r.Next());
      base::Result<plover::SearchMetaData> md = r.MetaData();
      checkFailure(md);
      if (md) TW_FUZZ_CHECK(md->Metrics.Took >= base::Duration::zero());
      checkFailure(r.Facets());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = tw_fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      grpcQuery(input);
      break;
    case 1:
      grpcSearch(input);
      break;
    default:
      httpMetaData(data[0] % 5, input);
      break;
  }
  return 0;
}
