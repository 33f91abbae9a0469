// ActionBackup of one generation whose table is large, as a worker's first copy of a table: every
// iteration copies the whole table as part 0 into a fresh node record (a new vBucket UUID), syncs
// it and writes the record. The copy stays in the kernel (copy_file_range), so memory does not
// grow with the table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "base/slog.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::continuous::destinations {
namespace {

namespace sw = standin::vorrik::writer;

void BM_ActionBackupLargeTable(benchmark::State& state) {
  auto scratch = sw::ScratchStager::New();
  if (!scratch) return state.SkipWithError(scratch.error().Message().c_str());
  const sw::VBucketUUID at{{"bench", "b1"}, 0, 1};
  const uint64_t want = static_cast<uint64_t>(state.range(0)) << 20;

  // 64 KiB documents, appended in batches until the table is big enough.
  uint64_t seqno = 0;
  std::vector<sw::Document> batch(256);
  for (uint64_t size = 0; size < want;) {
    for (auto& d : batch) {
      ++seqno;
      d = {.seqno = seqno, .key = "key-" + std::to_string(seqno), .cas = seqno, .value = std::string(64 << 10, 'v')};
    }
    if (base::Error err = (*scratch)->AppendDocuments(at, 1, batch)) return state.SkipWithError(err.Message().c_str());
    base::Result<sw::TableState> t = (*scratch)->Table(at, 1);
    if (!t) return state.SkipWithError(t.error().Message().c_str());
    size = t->size;
  }
  const std::vector<uint64_t> tables = {1};
  base::Result<std::string> dir =
      (*scratch)->StageGeneration(at, 1, {.kvstore_uuid = "kv", .failovers = {{at.uuid, 0}}}, tables);
  if (!dir) return state.SkipWithError(dir.error().Message().c_str());
  base::Result<vorrik::Metadata> md = vorrik::ReadMetadata(*dir + "/metadata");
  if (!md) return state.SkipWithError(md.error().Message().c_str());

  const FileIDsInfo ids{.vorrik_id = 1, .our_id = 1, .kv_store_uuid = "kv", .rollbacks = 0};
  Backup b;
  b.generation_id = 1;
  b.max_cas = md->max_cas;
  b.failover_table = md->failover_table;
  b.files.push_back({.our_id = 1, .path = *dir + "/" + md->files[0].Filename(), .size = md->files[0].size,
                     .range = {md->files[0].low_seqno, md->files[0].high_seqno}});
  b.range = b.files[0].range;
  b.file_ids = &ids;

  const std::string location = scratch->Root() + "/backup";
  base::Result<FilesystemDest> dest = NewFilesystemDest(std::nullopt, at.bucket, location, "node");
  if (!dest) return state.SkipWithError(dest.error().Message().c_str());
  // The logger's lines are not what is measured.
  base::slog::SetDefault(base::slog::Logger(
      base::slog::NewTextHandler([](std::string_view) { return base::Error(); }, {.level = base::slog::Level::Error, .replace_attr = {}})));

  uint64_t uuid = 0;
  for (auto _ : state) {
    if (base::Error err = dest->ActionBackup(base::Context::Background(), 0, ++uuid, b))
      return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(dest->Path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.files[0].size));
}
BENCHMARK(BM_ActionBackupLargeTable)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace backup::continuous::destinations
