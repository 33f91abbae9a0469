// Documents per second through the restore's key-value writer pool into the sink: a number of
// documents with values of one size, made in memory before the clock starts, spread over the
// workers by vBucket as the restore does. Prints "docs/s: N" (measured from the sink's first to
// its last write) for bench/kv_sink/kv_sink_vs_memcaslap.sh, and "allocs/doc: N": every operator
// new of the process while the documents were written (the pool, the core client, and the sink,
// which allocates one body per packet it reads), per document.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/pool.h"
#include "backup/internal/value/document.h"
#include "base/context.h"
#include "bench/count_allocs.h"
#include "bench/kv_sink/sink.h"
#include "quillon/core/log.h"

namespace {
struct stderrLogger final : quillon::Logger {
  base::Error Log(quillon::LogLevel level, int, fmt::string_view f, fmt::format_args args) override {
    if (level <= quillon::LogDebug) std::fprintf(stderr, "quillon: %s\n", fmt::vformat(f, args).c_str());
    return {};
  }
};
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"key-value writer pool into the sink"};
  std::size_t docs = 1'000'000;
  std::size_t keySize = 16;
  std::size_t valueSize = 256;
  int workers = 4;
  bool log = false;
  int metaOptions = -1;
  app.add_option("--docs", docs);
  app.add_option("--key-size", keySize, "keys: \"doc-\" and the number, zero-padded to this length");
  app.add_option("--value-size", valueSize);
  app.add_option("--workers", workers);
  app.add_option("--meta-options", metaOptions, "the with-metadata writes' options word; -1: plain sets");
  app.add_flag("--log", log, "the core client's log, up to debug, on standard error");
  CLI11_PARSE(app, argc, argv);
  if (log) quillon::SetLogger(std::make_shared<stderrLogger>());

  constexpr uint16_t kVBuckets = 1024;
  auto sink = bench::kvsink::Sink::Start(kVBuckets);
  if (!sink) {
    std::fprintf(stderr, "sink: %s\n", sink.error().Message().c_str());
    return 1;
  }

  std::vector<std::shared_ptr<const backup::value::Document>> made;
  made.reserve(docs);
  for (std::size_t i = 0; i < docs; ++i) {
    auto d = std::make_shared<backup::value::Document>();
    std::string number = std::to_string(i);
    const std::string key = "doc-" + std::string(keySize > number.size() + 4 ? keySize - number.size() - 4 : 0, '0') + number;
    d->key.assign(key.begin(), key.end());
    d->value.assign(valueSize, static_cast<uint8_t>('a' + i % 26));
    made.push_back(std::move(d));
  }

  // Empty credentials: the bootstrap then authenticates with nothing.
  auto provider = backup::orvelle::auth::NewBaseProvider("", "", "", nullptr);
  if (!provider) {
    std::fprintf(stderr, "provider: %s\n", provider.error().Message().c_str());
    return 1;
  }
  backup::orvelle::MemcachedWorkerPoolOptions opts;
  opts.Host = "orvelle://127.0.0.1:" + std::to_string((*sink)->Port());
  opts.Bucket = "default";
  opts.BaseProvider = *provider;
  opts.NumWorkers = workers;
  opts.MetaOptions = metaOptions;
  auto pool = backup::orvelle::NewMemcachedWorkerPool(opts);
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().Message().c_str());
    return 1;
  }
  (*pool)->Start();
  backup::orvelle::moduloWorkerAllocator alloc(workers);
  const auto& streams = (*pool)->IngestionStreams();
  const base::Context ctx = base::Context::Background();
  const auto start = std::chrono::steady_clock::now();
  const uint64_t allocsBefore = g_allocs.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto vb = static_cast<uint16_t>(i % kVBuckets);
    if (base::Error err = streams[alloc.getWorkerID(vb)].Send(ctx, {vb, std::move(made[i])})) {
      std::fprintf(stderr, "queue: %s\n", err.Message().c_str());
      return 1;
    }
  }
  (*pool)->Stop();
  const auto end = std::chrono::steady_clock::now();
  const uint64_t allocs = g_allocs.load(std::memory_order_relaxed) - allocsBefore;
  uint64_t failed = 0;
  for (auto e = (*pool)->ErrorStream().TryReceive(); e && *e; e = (*pool)->ErrorStream().TryReceive()) ++failed;
  if (base::Error err = (*pool)->Close()) std::fprintf(stderr, "close: %s\n", err.Message().c_str());

  const bench::kvsink::Counts n = (*sink)->Count();
  const double seconds = std::chrono::duration<double>(n.last - n.first).count();
  std::printf("writes at the sink: %llu of %zu (errors reported: %llu); %.3f s from first to last, %.3f s in all\n",
              static_cast<unsigned long long>(n.writes), docs, static_cast<unsigned long long>(failed), seconds,
              std::chrono::duration<double>(end - start).count());
  if (n.writes != docs || seconds <= 0) return 1;
  std::printf("docs/s: %.0f\n", static_cast<double>(n.writes) / seconds);
  std::printf("allocs/doc: %.2f\n", static_cast<double>(allocs) / static_cast<double>(docs));
  return 0;
}
