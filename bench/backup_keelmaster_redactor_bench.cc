// Redacting collected logs: the streaming replacement alone, and a whole zip whose log is far
// larger than the memory the redaction may hold (the peak resident-size growth is reported).
#include <stdlib.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "backup/internal/keelmaster/redactor/redactor.h"
#include "backup/internal/keelmaster/redactor/stream.h"
#include "backup/internal/utils/messages.h"

namespace backup::keelmaster::redactor {
namespace {

std::string LogLines(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "2025-03-07T10:00:00.000+00:00 INFO (Plan) Restoring bucket <ud>bucket-" + std::to_string(i % 50) +
            "</ud> vBucket " + std::to_string(i % 1024) + " from <ud>/data/archive</ud>\n";
  return text;
}

void BM_StreamRedactor(benchmark::State& state) {
  const std::string text = LogLines(1 << 20);
  std::string out;
  for (auto _ : state) {
    StreamRedactor stream("salt", nullptr);
    out.clear();
    stream.Write(text, out);
    stream.Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StreamRedactor);

// An entry of `size` log bytes produced on demand, so the source zip is made in little memory.
struct Generated {
  std::string block = LogLines(1 << 16);
  zip_uint64_t size = 0;
  zip_uint64_t sent = 0;

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* g = static_cast<Generated*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        g->sent = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        zip_uint64_t n = 0;
        while (n < len && g->sent < g->size) {
          const zip_uint64_t at = g->sent % g->block.size();
          const zip_uint64_t k = std::min({len - n, g->size - g->sent, g->block.size() - at});
          std::memcpy(static_cast<char*>(data) + n, g->block.data() + at, k);
          n += k;
          g->sent += k;
        }
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_STAT:
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return sizeof(zip_stat_t);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        return 0;
    }
  }
};

long MaxRSSKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_RedactZip(benchmark::State& state) {
  utils::SetMessagesOutput(nullptr);
  std::string dir = (std::filesystem::temp_directory_path() / "redactor_bench_XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string source = dir + "/logs.zip";
  Generated generated;
  generated.size = static_cast<zip_uint64_t>(state.range(0)) << 20;
  int code = 0;
  zip_t* z = zip_open(source.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  zip_file_add(z, "top/restore.log", zip_source_function(z, Generated::Callback, &generated), 0);
  zip_close(z);

  base::Result<Redactor> redactor = Redactor::New(source, "salt");
  const long before = MaxRSSKiB();
  for (auto _ : state) {
    base::Result<std::string> copy = redactor->Redact();
    if (!copy) state.SkipWithError(copy.error().Message().c_str());
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(MaxRSSKiB() - before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(MaxRSSKiB()) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(generated.size));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RedactZip)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace backup::keelmaster::redactor
