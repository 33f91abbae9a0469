// Reading a query response's rows: the streaming row reader over a body read 16 KiB at a time,
// next to nlohmann parsing the whole body at once and walking its "results" (the baseline: what a
// reader that holds the whole response would do). Both report rows per second; the streamer also
// hands each row out as its own text, the baseline only visits the parsed rows.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillon/core/row_streamer.h"

namespace quillon {
namespace {

std::string responseBody(int rows) {
  std::string body = R"({"requestID":"5c1d3a9e","signature":{"*":"*"},"results":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) body += ",";
    body += fmt::format(R"({{"id":"doc::{0}","cas":1735689600000{0},"type":"order","qty":{1},"price":{0}.25,)"
                        R"("tags":["a","b"],"shipped":true,"note":"row {0} of the benchmark"}})",
                        i, i % 17);
  }
  body += R"(],"status":"success","metrics":{"resultCount":)" + std::to_string(rows) + "}}";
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

void BM_QueryStreamerRows(benchmark::State& state) {
  const std::string body = responseBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto qs = newQueryStreamer(std::make_unique<stringBody>(body), "results");
    if (!qs) state.SkipWithError(qs.error().Message().c_str());
    std::size_t bytes = 0;
    while (std::optional<std::string> row = (*qs)->NextRow()) bytes += row->size();
    benchmark::DoNotOptimize(bytes);
    if (!(*qs)->MetaData()) state.SkipWithError("no metadata");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_NlohmannWholeBody(benchmark::State& state) {
  const std::string body = responseBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(body);
    std::size_t members = 0;
    for (const nlohmann::json& row : doc["results"]) members += row.size();
    benchmark::DoNotOptimize(members);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_QueryStreamerRows)->Arg(100)->Arg(100000);
BENCHMARK(BM_NlohmannWholeBody)->Arg(100)->Arg(100000);

}  // namespace
}  // namespace quillon
