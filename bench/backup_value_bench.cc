// Packing and unpacking document metadata: once per document on the restore path.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "backup/internal/value/document.h"

namespace backup::value {
namespace {

const MetaData kMeta{0x02000006, 1700000000, 0, 0x17a5c3e1d2b40000, 42, DataTypeJSON | DataTypeXATTRS};

void BM_MetaDataPackInto(benchmark::State& state) {
  std::array<uint8_t, PackedMetaDataSizeCurrent> buf{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kMeta.PackInto(buf));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_MetaDataPackInto);

void BM_MetaDataPackIntoWithXattrs(benchmark::State& state) {
  const std::vector<uint8_t> xattrs(state.range(0), 'x');
  std::vector<uint8_t> buf(PackedMetaDataSize(std::span<const uint8_t>(xattrs)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kMeta.PackMetaDataInto(buf, std::span<const uint8_t>(xattrs)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_MetaDataPackIntoWithXattrs)->Arg(0)->Arg(64)->Arg(1024);

void BM_MetaDataUnpack(benchmark::State& state) {
  const std::vector<uint8_t> xattrs(state.range(0) < 0 ? 0 : state.range(0), 'x');
  const std::vector<uint8_t> packed =
      state.range(0) < 0 ? *kMeta.PackMetaData() : *kMeta.PackMetaData(std::span<const uint8_t>(xattrs));
  for (auto _ : state) {
    auto got = UnpackMetaData(packed);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * packed.size());
}
// -1: no attributes (29 bytes); otherwise that many attribute bytes, viewed in place.
BENCHMARK(BM_MetaDataUnpack)->Arg(-1)->Arg(0)->Arg(1024);

}  // namespace
}  // namespace backup::value
