// Packing and unpacking document metadata, splitting stored keys and counting a document in the
// transfer statistics: once per document on the restore path.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "backup/internal/value/collection_key.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/stats.h"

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

void BM_DecodeKey(benchmark::State& state) {
  // The collection id 8 (one byte) or 0x12345 (three bytes), then a 32-byte document key.
  std::vector<uint8_t> stored = state.range(0) == 1 ? std::vector<uint8_t>{0x08} : std::vector<uint8_t>{0xc5, 0xc6, 0x04};
  stored.resize(stored.size() + 32, 'k');
  for (auto _ : state) {
    auto got = DecodeKey(stored);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * stored.size());
}
BENCHMARK(BM_DecodeKey)->Arg(1)->Arg(3);

// A received document and the resume check that follows it, inside one snapshot.
void BM_DocumentReceived(benchmark::State& state) {
  auto bucket = NewBucketStats("beer", "beer", {NewDummyDataRanges(), {}, {}});
  bucket->SnapshotMarkerReceived(0, {0, UINT64_MAX, std::nullopt}, true);
  Document doc;
  doc.key.assign(32, 'k');
  doc.value.assign(256, 'v');
  for (auto _ : state) {
    ++doc.seq_no;
    bucket->DocumentReceived(0, doc, true);
    benchmark::DoNotOptimize(bucket->UpdateLPS(0, doc.seq_no, false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DocumentReceived);

}  // namespace
}  // namespace backup::value
