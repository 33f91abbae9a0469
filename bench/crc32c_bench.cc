// CRC-32C over record-sized and table-sized buffers: every table record is checked on reading.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "crc32c/crc32c.h"

namespace crc32c {
namespace {

template <uint32_t (*Fn)(uint32_t, const void*, std::size_t)>
void BM_Crc32c(benchmark::State& state) {
  if (Fn == detail::ExtendHardware && !HardwareAccelerated()) return state.SkipWithError("no SSE 4.2");
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Fn(0, data.data(), data.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32c<detail::ExtendHardware>)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<detail::ExtendPortable>)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace crc32c
