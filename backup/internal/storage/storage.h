// Readers of a traditional bucket backup's store metadata: the store description ".storage_meta"
// and the per-vBucket files of the bucket's "data" directory (failover logs, snapshot markers,
// chunk statistics). The archive reader opens one per call and closes it after use; nothing here
// writes to the archive.
//
// Files (vBucket id in decimal):
//   ".storage_meta"        {"version","num_vbuckets","storage_type","vbucket_filter","encryption_key"},
//                          or the older {"extension": ".sqlite", "num_shards": n} without "version"
//   ".collection_manifest" the bucket's collection manifest (read for store versions above 4)
//   "failoverlog_%d.fol"   packed failover log, 16 bytes an entry
//   "snapshot_%d.snp"      24 bytes (25 accepted, the last ignored): big-endian snapshot start,
//                          snapshot end and last sequence number written
//   "stats_%d.json"        {"Count": {chunk id: ChunkStats}}
//   "shard_%d.sqlite.%d"   a document shard of an "sqlite" store; only its size is read
// A missing per-vBucket file reads as empty (no log, zero positions, no statistics).
//
// Thread safety: a reader belongs to one task; ShardInfo fans out on its own worker pool and
// returns after the pool has stopped. Different readers share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/storage/version.h"
#include "backup/internal/value/failover.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/transfer.h"
#include "backup/internal/value/vbucket.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::storage {

inline const base::Error ErrInvalidSnapshot = base::Error::New("invalid snapshot");

inline constexpr std::string_view StorageMetaFile = ".storage_meta";
inline constexpr std::string_view CollectionManifestFile = ".collection_manifest";

// The store description.
struct Meta {
  BackupDirectoryVersion version = 0;  // 0 for the older form
  int64_t num_vbuckets = 0;
  value::StorageType storage_type{};
  value::VBucketFilter vbucket_filter{};
  std::string encryption_key{};  // carried, not used

  // The filter's ids when it is not empty, otherwise 0 to num_vbuckets - 1 (at most the 65536 ids
  // a vBucket id can take).
  std::vector<uint16_t> GetVBucketList() const;
  // In the filter when it is not empty, otherwise below num_vbuckets taken as a 16-bit number.
  bool VBucketExists(uint16_t vb) const;

  // Either form. Errors: "failed to unmarshal storage meta into overlay: %w" when the value is not
  // a store description, "failed to parse storage type '%s': %w" for an older form whose
  // extension names no store. The value is kept on failure.
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// One vBucket's position: its last snapshot marker (no purge sequence number), its failover log
// and the last sequence number written.
struct PartitionInfo {
  value::Snapshot snapshot;
  value::FailoverLog log;
  uint64_t last_seqno = 0;
};

using CollectionInfos = std::map<uint32_t, value::CollectionInfo>;

// One vBucket's totals over its store chunks.
struct ShardInfo {
  uint64_t file_size = 0;
  uint64_t items = 0;
  uint64_t mutations = 0;
  uint64_t deletions = 0;
  CollectionInfos collections;
};

using ShardInfos = std::map<uint16_t, ShardInfo>;

// Statistics of one store chunk of a vBucket.
struct ChunkStats {
  uint64_t file_size = 0;
  uint64_t items = 0;
  uint64_t mutations = 0;
  uint64_t deletions = 0;
  uint64_t total_mutations = 0;
  uint64_t total_deletions = 0;
  CollectionInfos collections;

  static constexpr std::string_view kGoName = "storage.ChunkStats";
  static constexpr auto kFields = std::make_tuple(
      base::F("FileSize", &ChunkStats::file_size, "size"), base::F("Items", &ChunkStats::items, "items"),
      base::F("Mutations", &ChunkStats::mutations, "mutations"),
      base::F("Deletions", &ChunkStats::deletions, "deletions"),
      base::F("TotalMutations", &ChunkStats::total_mutations, "total_mutations"),
      base::F("TotalDeletions", &ChunkStats::total_deletions, "total_deletions"),
      base::F("Collections", &ChunkStats::collections, "collections"));
};

// "stats_%d.json": chunk id -> statistics, under the key "Count" (any letter case).
struct DataStats {
  std::map<int64_t, ChunkStats> count;

  static constexpr std::string_view kGoName = "storage.DataStats";
  static constexpr auto kFields = std::make_tuple(base::F("Count", &DataStats::count));
};

// A bucket store's metadata. Open comes first; Close releases what Open read.
class MetaDataReader {
 public:
  virtual ~MetaDataReader() = default;
  virtual base::Error Close() = 0;
  // The collection manifest; value::ErrUnsupported when the store has none.
  virtual base::Result<value::Manifest> GetManifest() = 0;
  virtual const Meta& GetMetaData() const = 0;
  virtual base::Result<PartitionInfo> GetPartitionInfo(uint16_t vb) = 0;
  virtual base::Error Open() = 0;
  // Totals of every vBucket of GetMetaData().GetVBucketList().
  virtual base::Result<ShardInfos> ShardInfo() = 0;
};

// The per-vBucket files of one "data" directory.
class VBucketFileMetaDataReader {
 public:
  VBucketFileMetaDataReader(std::string base, value::StorageType storage_type)
      : base_(std::move(base)), storage_type_(storage_type) {}

  // Errors: "failed to read failover file: %w", "failed to read snapshot file: %w".
  base::Result<PartitionInfo> GetPartitionInfo(uint16_t vb) const;
  // Error: "failed to read stats file from disk: %w".
  base::Result<storage::ShardInfo> ShardInfo(uint16_t vb) const;

  // An empty log when the file is missing.
  base::Result<value::FailoverLog> TryReadFailoverLog(uint16_t vb) const;
  struct SnapshotFile {
    value::Snapshot snapshot;
    uint64_t last_seqno = 0;
  };
  // Zeros when the file is missing; ErrInvalidSnapshot for a length other than 24 or 25 bytes.
  base::Result<SnapshotFile> TryReadSnapshotFile(uint16_t vb) const;

 private:
  std::string Path(std::string_view name) const;

  std::string base_;
  value::StorageType storage_type_;
};

// The MetaDataReader of a bucket backup's "data" directory.
class VBucketBackupMetaDataReader final : public MetaDataReader {
 public:
  explicit VBucketBackupMetaDataReader(std::string base) : base_(std::move(base)) {}

  // Reads ".storage_meta" ("failed to read '.storage_meta': %w") and, for store versions above 4,
  // ".collection_manifest" when there is one (its read error unchanged).
  base::Error Open() override;
  base::Error Close() override;
  base::Result<value::Manifest> GetManifest() override;
  const Meta& GetMetaData() const override { return meta_; }
  // "attempted to get partition info for non-existent vBucket %d" for a vBucket the store does
  // not hold; "failed to get partition info: %w" around a file's failure.
  base::Result<PartitionInfo> GetPartitionInfo(uint16_t vb) override;
  // Read on a pool of one worker per processor; the first failure is returned as "failed to get
  // stats for vBucket %d: %w".
  base::Result<ShardInfos> ShardInfo() override;

 private:
  std::string base_;
  Meta meta_;
  std::optional<value::Manifest> manifest_;
};

}  // namespace backup::storage
