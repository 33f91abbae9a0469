// Cache hits of the credential lookups: every authenticated request asks one or more caches,
// mostly for keys they hold, from many threads at once.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "warden/utils/cache.h"

namespace warden::utils {
namespace {

constexpr int kKeys = 256;

Cache<std::string, std::string>& SharedCache() {
  static Cache<std::string, std::string>* cache = [] {
    auto* c = new Cache<std::string, std::string>(kKeys);
    for (int i = 0; i < kKeys; ++i) c->Add("user-" + std::to_string(i), "uuid-" + std::to_string(i));
    for (int i = 0; i < kKeys; ++i) c->Get("user-" + std::to_string(i));  // promote to the snapshot
    return c;
  }();
  return *cache;
}

void BM_CacheHit(benchmark::State& state) {
  Cache<std::string, std::string>& cache = SharedCache();
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("user-" + std::to_string((i * 7 + state.thread_index()) % kKeys));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get(keys[i++ % keys.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->ThreadRange(1, 8)->UseRealTime();

void BM_CacheAddEvicting(benchmark::State& state) {
  Cache<int, int> cache(kKeys);
  int key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Add(key, key));
    ++key;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheAddEvicting);

}  // namespace
}  // namespace warden::utils
