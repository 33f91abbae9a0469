// Writes a continuous-backup location for the restore benchmark: documents with values of one
// size spread over the vBuckets of one bucket, staged in generations by the storage engine's
// stand-in writer and copied into the location by the backup's own ActionBackup, as a node's
// worker would. Every document is new (16-byte keys "doc-<n>", vBucket n modulo the vBuckets),
// its CAS rises by a microsecond from --cas-start, and its value is printable noise, so
// compression gains nothing that memcaslap's values would not.
//
// Prints "documents: N" and "last CAS: NS" for bench/restore/restore_vs_memcaslap.sh.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/vorrik/metadata.h"
#include "backup/internal/value/bucket.h"
#include "base/context.h"
#include "standin/vorrik/writer/stager.h"

namespace {

namespace dest = backup::continuous::destinations;
namespace sw = standin::vorrik::writer;

int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  return 1;
}

// What the worker would hand ActionBackup for the generation staged in dir.
base::Result<dest::Backup> backupOf(uint64_t generation, const std::string& dir, dest::SeqnoRange range,
                                    dest::FileIDsInfo& ids) {
  base::Result<backup::continuous::vorrik::Metadata> md = backup::continuous::vorrik::ReadMetadata(dir + "/metadata");
  if (!md) return std::unexpected(md.error());
  dest::Backup b{.generation_id = generation, .max_cas = md->max_cas, .failover_table = md->failover_table,
                 .open_collections = md->open_collections, .scopes = md->scopes, .manifest_uid = md->manifest_uid};
  for (const backup::continuous::vorrik::FileMetadata& f : md->files)
    b.files.push_back({.our_id = f.id, .path = dir + "/" + f.Filename(), .size = f.size,
                       .range = {f.low_seqno, f.high_seqno}});
  b.range = range;
  ids.our_id = b.files.back().our_id;
  b.file_ids = &ids;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"a continuous-backup location for the restore benchmark"};
  std::string location;
  std::string bucketText;
  std::string node = "bench-node";
  uint64_t docs = 100'000;
  uint16_t vbuckets = 16;
  uint64_t generations = 4;
  std::size_t valueSize = 256;
  uint64_t casStart = 0;
  app.add_option("--location", location)->required();
  app.add_option("--bucket", bucketText, "NAME-UUID")->required();
  app.add_option("--node", node, "the node UUID the records are filed under");
  app.add_option("--docs", docs);
  app.add_option("--vbuckets", vbuckets)->check(CLI::Range(1, 1024));
  app.add_option("--generations", generations, "per vBucket")->check(CLI::PositiveNumber);
  app.add_option("--value-size", valueSize);
  app.add_option("--cas-start", casStart, "the first document's CAS, Unix nanoseconds")->required();
  CLI11_PARSE(app, argc, argv);

  base::Result<backup::value::BucketUUID> bucket = backup::value::ParseBucketUUID(bucketText);
  if (!bucket) return fail("--bucket", bucket.error());
  base::Result<sw::ScratchStager> scratch = sw::ScratchStager::New();
  if (!scratch) return fail("stager", scratch.error());
  base::Result<dest::FilesystemDest> out = dest::NewFilesystemDest(std::nullopt, *bucket, location, node);
  if (!out) return fail("location", out.error());

  // The documents of each vBucket in sequence-number order, a generation at a time.
  std::mt19937_64 noise(54);
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::vector<uint64_t> count(vbuckets, 0);
  for (uint64_t n = 0; n < docs; ++n) ++count[n % vbuckets];
  uint64_t lastCas = 0;
  const base::Context ctx = base::Context::Background();
  for (uint16_t vb = 0; vb < vbuckets; ++vb) {
    const sw::VBucketUUID at{*bucket, vb, 60000u + vb};
    dest::FileIDsInfo ids{.kv_store_uuid = "bench"};
    uint64_t seqno = 0;
    for (uint64_t g = 1; g <= generations; ++g) {
      const uint64_t upTo = count[vb] * g / generations;
      if (upTo == seqno) continue;
      std::vector<sw::Document> batch;
      batch.reserve(upTo - seqno);
      const uint64_t first = seqno + 1;
      for (; seqno < upTo; ++seqno) {
        const uint64_t n = seqno * vbuckets + vb;
        sw::Document d{.seqno = seqno + 1, .key = fmt::format("doc-{:012}", n), .cas = casStart + n * 1000,
                       .rev_seqno = 1};
        d.value.resize(valueSize);
        for (char& c : d.value) c = kAlphabet[noise() % 64];
        lastCas = std::max(lastCas, d.cas);
        batch.push_back(std::move(d));
      }
      if (base::Error err = (*scratch)->AppendDocuments(at, 1, batch)) return fail("append", err);
      sw::GenerationMetadata meta{.kvstore_uuid = "bench", .failovers = {{at.uuid, 0}},
                                  .collections = {{.collection_id = 0, .name = "_default"}},
                                  .scopes = {{0, "_default"}}};
      const uint64_t tables[] = {1};
      base::Result<std::string> dir = (*scratch)->StageGeneration(at, g, meta, tables);
      if (!dir) return fail("stage", dir.error());
      base::Result<dest::Backup> b = backupOf(g, *dir, {first, seqno}, ids);
      if (!b) return fail("generation metadata", b.error());
      if (base::Error err = out->ActionBackup(ctx, vb, at.uuid, *b)) return fail("backup", err);
      // The staged copy has been backed up; only the live table grows on.
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }
  }
  std::printf("documents: %llu\nlast CAS: %llu\n", static_cast<unsigned long long>(docs),
              static_cast<unsigned long long>(lastCas));
  return 0;
}
