// A million query rows read through QueryResult into a raw-JSON target, next to the same rows
// read straight from the core client's row reader (the baseline) over the same in-memory body,
// read 16 KiB at a time. The result adds one row read ahead and the hand-over of each row's
// buffer; the aim is at most 1.10 times the baseline's time.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "plover/query_result.h"
#include "quillon/core/row_streamer.h"
#include "quillon/http/query.h"

namespace plover {
namespace {

constexpr int kRows = 1000000;

const std::string& responseBody() {
  static const std::string body = [] {
    std::string b = R"({"requestID":"5c1d3a9e","signature":{"*":"*"},"results":[)";
    for (int i = 0; i < kRows; ++i) {
      if (i > 0) b += ",";
      b += fmt::format(R"({{"id":"doc::{0}","type":"order","qty":{1},"price":{0}.25,"note":"row {0}"}})", i, i % 17);
    }
    return b + R"(],"status":"success","metrics":{"resultCount":)" + std::to_string(kRows) + "}}";
  }();
  return body;
}

class stringBody final : public base::ReadCloser {
 public:
  explicit stringBody(std::string_view bytes) : data(bytes) {}
  base::ReadResult Read(std::span<char> buf) override {
    if (data.empty()) return {0, base::ErrEOF};
    const std::size_t n = std::min({buf.size(), std::size_t{16384}, data.size()});
    std::copy_n(data.data(), n, buf.data());
    data.remove_prefix(n);
    return {n, {}};
  }
  base::Error Close() override { return {}; }

 private:
  std::string_view data;
};

std::unique_ptr<quillon::QERVARowReader> coreReader() {
  auto streamer = quillon::newQueryStreamer(std::make_unique<stringBody>(responseBody()), "results");
  return std::make_unique<quillon::QERVARowReader>(std::move(*streamer), "127.0.0.1:8093", "SELECT *", 200);
}

void BM_CoreRowReader(benchmark::State& state) {
  responseBody();  // built once, outside the timing
  for (auto _ : state) {
    std::unique_ptr<quillon::QERVARowReader> reader = coreReader();
    std::size_t bytes = 0;
    while (std::optional<std::string> row = reader->NextRow()) bytes += row->size();
    benchmark::DoNotOptimize(bytes);
    if (!reader->MetaData()) state.SkipWithError("no metadata");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_QueryResultRawTarget(benchmark::State& state) {
  responseBody();
  for (auto _ : state) {
    QueryResult res = newQueryResult(std::make_unique<queryProviderCoreRowReader>(coreReader()));
    std::size_t bytes = 0;
    base::RawMessage row;
    while (res.Next()) {
      if (res.Row(row)) state.SkipWithError("row failed");
      bytes += row.bytes.size();
    }
    benchmark::DoNotOptimize(bytes);
    if (!res.MetaData()) state.SkipWithError("no metadata");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_CoreRowReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryResultRawTarget)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plover
