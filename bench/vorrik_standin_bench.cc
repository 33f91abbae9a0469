// Walking a table through the stand-in engine library, as the restore does for every table it
// reassembles: seek, then every record in sequence-number order.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backup/internal/value/bucket.h"
#include "standin/vorrik/vorrik_shared.h"
#include "standin/vorrik/writer/stager.h"

namespace standin::vorrik {
namespace {

// Table 1 of a single vBucket is filled once, before the timed loop, so an iteration measures only
// opening, walking and closing it.
void BM_TraverseTable(benchmark::State& state) {
  auto scratch = writer::ScratchStager::New();
  if (!scratch) return state.SkipWithError(scratch.error().Message().c_str());
  const writer::VBucketUUID at{{"bench", "b1"}, 0, 1};
  std::vector<writer::Document> docs(static_cast<std::size_t>(state.range(0)));
  // Sequence numbers start at 1: document 0 gets 1 and, with Arg(10000), the last one gets 10000.
  for (std::size_t i = 0; i < docs.size(); ++i)
    docs[i] = {.seqno = i + 1, .key = "key-" + std::to_string(i), .cas = i, .value = std::string(256, 'v')};
  if (base::Error err = (*scratch)->AppendDocuments(at, 1, docs)) return state.SkipWithError(err.Message().c_str());
  // The reader takes the directory and the table number separately, so the file name is cut off
  // the path.
  const std::string dir = std::filesystem::path((*scratch)->TablePath(at, 1)).parent_path();

  int64_t bytes = 0;
  for (auto _ : state) {
    _vorrikSSTableReader* r = NewVorrikSSTableReader(dir.c_str(), 1);
    VorrikSlice key, meta, value;
    uint64_t seqno;
    // Seeking to 0, below the lowest sequence number, starts the walk at the first record.
    for (VSR_SeekTo(r, 0); VSR_Valid(r); VSR_Next(r)) {
      VSR_GetRecord(r, &key, &meta, &value, &seqno);
      bytes += static_cast<int64_t>(key.len + meta.len + value.len);
    }
    // Without this check, a walk cut short by a reader error would pass for a fast one.
    if (VSR_HasError(r)) state.SkipWithError("reader failed");
    DeleteVorrikSSTableReader(r);
  }
  state.SetBytesProcessed(bytes);
  // An item is one record, so the rate reads as records per second.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TraverseTable)->Arg(10000);

}  // namespace
}  // namespace standin::vorrik
