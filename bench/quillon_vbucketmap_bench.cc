// Routing a key-value request's key: its vBucket on a 1024-vBucket map and that vBucket's active
// server, next to zlib's bare crc32 over the same keys; and the ketama ring's lookup next to a
// bare MD5 of the same keys. Both read allocs_per_op: heap allocations inside the timed loop,
// through operator new and through OpenSSL's allocator.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillon/topology/ketama.h"
#include "quillon/topology/route_config.h"
#include "quillon/topology/vbucketmap.h"

namespace {
std::atomic<int64_t> gAllocs{0};
}  // namespace

// Out of line: inlined, g++ would see malloc() and free() under operator new and delete and warn.
[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillon {
namespace {

void* countedMalloc(std::size_t n, const char*, int) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plainFree(void* p, const char*, int) { std::free(p); }
// Before OpenSSL's first allocation, which it requires.
const bool kCountingOpenSSL = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, plainFree) == 1;

// Keys shaped like the restore's document keys.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 4096; ++i) v.push_back("airline_" + std::to_string(i % 97) + ":route-" + std::to_string(i));
    return v;
  }();
  return k;
}

const vbucketMap& map1024() {
  static const vbucketMap m = [] {
    vbucketEntries e(1024);
    for (std::size_t vb = 0; vb < e.size(); ++vb) e[vb] = {static_cast<int>(vb % 4), static_cast<int>((vb + 1) % 4)};
    return newVbucketMap(std::make_shared<const vbucketEntries>(std::move(e)), 1);
  }();
  return m;
}

template <class Body>
void run(benchmark::State& state, Body body) {
  const auto& k = keys();
  std::size_t i = 0;
  body(k[0]);  // a thread's first use may set up what later uses reuse
  const int64_t before = gAllocs.load();
  for (auto _ : state) {
    body(k[i]);
    i = (i + 1) % k.size();
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_BareCrc32(benchmark::State& state) {
  run(state, [](const std::string& key) {
    benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(key.data()), key.size()));
  });
}
BENCHMARK(BM_BareCrc32);

void BM_RouteByVbucket(benchmark::State& state) {
  const vbucketMap& m = map1024();
  run(state, [&](const std::string& key) {
    base::Result<int> server = m.NodeByVbucket(m.VbucketByKey(key), 0);
    benchmark::DoNotOptimize(server);
  });
}
BENCHMARK(BM_RouteByVbucket);

void BM_BareMD5(benchmark::State& state) {
  if (!kCountingOpenSSL) state.SkipWithError("OpenSSL allocated before its allocator could be counted");
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  run(state, [&](const std::string& key) {
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_BareMD5);

void BM_RouteByKetama(benchmark::State& state) {
  if (!kCountingOpenSSL) state.SkipWithError("OpenSSL allocated before its allocator could be counted");
  std::vector<routeEndpoint> eps(4);
  for (std::size_t i = 0; i < eps.size(); ++i) eps[i].Address = "orvelle://10.0.0." + std::to_string(i + 1) + ":11210";
  const ketamaContinuum c = newKetamaContinuum(eps);
  run(state, [&](const std::string& key) {
    base::Result<int> server = c.NodeByKey(key);
    benchmark::DoNotOptimize(server);
  });
}
BENCHMARK(BM_RouteByKetama);

}  // namespace
}  // namespace quillon
