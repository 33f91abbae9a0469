// ActionBackup of one generation whose table is large, as a worker's first copy of a table: every
// iteration copies the whole table as part 0 into a fresh node record (a new vBucket UUID), syncs
// it and writes the record. The copy stays in the kernel (copy_file_range), so memory does not
// grow with the table.
//
// ActionBackup of one small generation into a record that already holds a long history, with the
// record kept between actions (a worker's steady state) and, as the baseline, read and parsed
// afresh for every action (what each action cost before records were kept, and what the first
// action after a start still costs).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/value/bucket.h"
#include "base/slog.h"
#include "toolshed/fs/util/util.h"
#include "standin/vorrik/writer/stager.h"

namespace backup::continuous::destinations {
namespace {

namespace sw = standin::vorrik::writer;

void SilenceLogs();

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
  SilenceLogs();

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

void SilenceLogs() {
  base::slog::SetDefault(base::slog::Logger(base::slog::NewTextHandler(
      [](std::string_view) { return base::Error(); }, {.level = base::slog::Level::Error, .replace_attr = {}})));
}

void BM_ActionBackupLongHistory(benchmark::State& state) {
  const auto history = static_cast<uint64_t>(state.range(0));
  const bool kept = state.range(1) != 0;
  auto scratch = sw::ScratchStager::New();
  if (!scratch) return state.SkipWithError(scratch.error().Message().c_str());
  const std::string location = scratch->Root() + "/backup";
  const value::BucketUUID bucket{"bench", "b1"};
  constexpr uint16_t kVB = 0;
  constexpr uint64_t kUUID = 1;
  constexpr uint64_t kTableSize = 4096;
  base::Result<FilesystemDest> dest = NewFilesystemDest(std::nullopt, bucket, location, "node");
  if (!dest) return state.SkipWithError(dest.error().Message().c_str());

  // A record of `history` generations, each of which backed up a small table of ten documents.
  Metadata record;
  record.failover_table.push_back({.seqno = 0, .uuid = kUUID});
  record.generation_manifests.push_back({.open_collections = {}, .scopes = {}, .manifest_uid = 1});
  for (uint64_t g = 1; g <= history; ++g) {
    const SeqnoRange range{g * 10 - 9, g * 10};
    record.files.push_back(
        {.id = g, .parts = {{.id = 0, .low_seqno = range.start, .high_seqno = range.end, .size = kTableSize}}});
    record.generations.push_back(
        {.id = g, .range = range, .max_cas = 1'700'000'000'000'000'000 + g, .manifest_meta_id = 0});
  }
  const std::string node_dir = dest->Path() + "/0/1/node";
  std::filesystem::create_directories(node_dir);
  if (base::Error err = toolshed::fs::util::WriteJSONFile(node_dir + "/metadata.json", record, 0660))
    return state.SkipWithError(err.Message().c_str());
  const std::string src = scratch->Root() + "/table";
  if (base::Error err = toolshed::fs::util::WriteFile(src, std::string(kTableSize, 't'), 0644))
    return state.SkipWithError(err.Message().c_str());
  SilenceLogs();

  FileIDsInfo ids{.vorrik_id = history, .our_id = history, .kv_store_uuid = "kv", .rollbacks = 0};
  uint64_t g = history;
  const auto next = [&] {
    ++g;
    ids.vorrik_id = ids.our_id = g;
    const SeqnoRange range{g * 10 - 9, g * 10};
    return dest->ActionBackup(
        base::Context::Background(), kVB, kUUID,
        {.generation_id = g, .max_cas = 1'700'000'000'000'000'000 + g, .failover_table = {{0, kUUID}},
         .manifest_uid = 1, .range = range, .files = {{.our_id = g, .path = src, .size = kTableSize, .range = range}},
         .file_ids = &ids});
  };
  // The worker's first action after a start reads the record; the steady state starts after it.
  if (base::Error err = next()) return state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    if (!kept) {
      state.PauseTiming();
      dest = NewFilesystemDest(std::nullopt, bucket, location, "node");
      state.ResumeTiming();
    }
    if (base::Error err = next()) return state.SkipWithError(err.Message().c_str());
  }
  state.counters["record_bytes"] =
      static_cast<double>(std::filesystem::file_size(node_dir + "/metadata.json"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ActionBackupLongHistory)
    ->ArgNames({"generations", "kept"})
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace backup::continuous::destinations
