// Routing a key-value request through the multiplexer (load the published state, the key's
// vBucket, its active server's pipeline) from one thread and from 8 at once. Every thread routes
// its own requests against the one state, once through RouteRequest and once as dispatch does; items_per_second of the 8-thread run against the
// single-thread run says whether loading the state scales.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "quillon/kv/kvmux.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {
namespace {

std::shared_ptr<const routeConfig> fourServerConfig() {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = 1;
  cfg->name = "default";
  cfg->bktType = bktTypeOrvelle;
  for (int i = 0; i < 4; ++i) {
    routeEndpoint ep;
    ep.Address = "10.0.0." + std::to_string(i + 1) + ":11210";
    cfg->kvServerList.NonSSLEndpoints.push_back(ep);
  }
  auto entries = std::make_shared<vbucketEntries>();
  for (int vb = 0; vb < 1024; ++vb) entries->push_back({vb % 4, (vb + 1) % 4});
  cfg->vbMap = std::make_shared<const vbucketMap>(newVbucketMap(entries, 1));
  return cfg;
}

kvMux& sharedMux() {
  static kvMux* mux = [] {
    kvMuxProps props;
    props.QueueSize = 2048;
    props.PoolSize = 0;  // routing only: nothing connects
    auto* m = new kvMux(props, {}, kvMux::InitialState("default", nullptr, {}, nullptr, 2048), {});
    m->OnNewRouteConfig(fourServerConfig());
    return m;
  }();
  return *mux;
}

template <bool kShared>
void routeLoop(benchmark::State& state) {
  kvMux& mux = sharedMux();
  std::vector<std::shared_ptr<memdQRequest>> reqs;
  for (int i = 0; i < 256; ++i) {
    auto r = std::make_shared<memdQRequest>();
    r->key = memd::Bytes::Copy("doc-" + std::to_string(i + state.thread_index() * 256));
    reqs.push_back(std::move(r));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if constexpr (kShared) {
      auto p = mux.RouteRequest(*reqs[i++ & 255]);
      benchmark::DoNotOptimize(p);
    } else {
      auto p = mux.routeRequest(*reqs[i++ & 255]);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// RouteRequest hands out a reference to the pipeline; dispatch routes without one.
void BM_RouteRequest(benchmark::State& state) { routeLoop<true>(state); }
void BM_RouteForDispatch(benchmark::State& state) { routeLoop<false>(state); }
BENCHMARK(BM_RouteRequest)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RouteForDispatch)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace quillon
