#include "backup/internal/storage/storage.h"

#include <algorithm>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "backup/internal/utils/logging/plumelog_handler.h"
#include "backup/internal/value/bigendian.h"
#include "base/json.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/sync/hofp/hofp.h"

namespace backup::storage {

namespace fsutil = toolshed::fs::util;

namespace {

// Both forms of ".storage_meta" in one record.
struct Overlay {
  BackupDirectoryVersion version = 0;
  std::string extension;
  int64_t num_shards = 0;
  int64_t num_vbuckets = 0;
  value::StorageType storage_type;
  value::VBucketFilter vbucket_filter;
  std::string encryption_key;

  static constexpr std::string_view kGoName = "storage.overlay";
  static constexpr auto kFields = std::make_tuple(
      base::F("Version", &Overlay::version, "version"), base::F("Extension", &Overlay::extension, "extension"),
      base::F("NumShards", &Overlay::num_shards, "num_shards"),
      base::F("NumVBuckets", &Overlay::num_vbuckets, "num_vbuckets"),
      base::F("StorageType", &Overlay::storage_type, "storage_type"),
      base::F("VBucketFilter", &Overlay::vbucket_filter, "vbucket_filter"),
      base::F("EncryptionKey", &Overlay::encryption_key, "encryption_key"));
};

constexpr std::size_t kSnapshotFileSize = 24;

}  // namespace

std::vector<uint16_t> Meta::GetVBucketList() const {
  if (vbucket_filter.Enabled()) return vbucket_filter.ToSlice();
  // Ids are 16-bit: a larger count in a damaged file must not make a list of billions.
  const int64_t n = std::clamp<int64_t>(num_vbuckets, 0, int64_t{1} << 16);
  std::vector<uint16_t> ids(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = static_cast<uint16_t>(i);
  return ids;
}

bool Meta::VBucketExists(uint16_t vb) const {
  if (vbucket_filter.Enabled()) return vbucket_filter.Contains(vb);
  return vb < static_cast<uint16_t>(num_vbuckets);
}

base::Result<void> Meta::UnmarshalJSON(std::string_view raw) {
  Overlay o;
  if (base::Result<void> r = base::Unmarshal(raw, o); !r)
    return std::unexpected(base::Errorf("failed to unmarshal storage meta into overlay: {}", r.error()));
  if (o.version != 0) {
    version = o.version;
    num_vbuckets = o.num_vbuckets;
    storage_type = o.storage_type;
    vbucket_filter = std::move(o.vbucket_filter);
    encryption_key = std::move(o.encryption_key);
    return {};
  }
  std::string_view ext = o.extension;
  if (ext.starts_with('.')) ext.remove_prefix(1);
  base::Result<value::StorageType> type = value::ParseStorageType(ext);
  if (!type) return std::unexpected(base::Errorf("failed to parse storage type '{}': {}", ext, type.error()));
  *this = Meta{.num_vbuckets = o.num_shards, .storage_type = *type};
  return {};
}

std::string VBucketFileMetaDataReader::Path(std::string_view name) const { return fmt::format("{}/{}", base_, name); }

base::Result<value::FailoverLog> VBucketFileMetaDataReader::TryReadFailoverLog(uint16_t vb) const {
  base::Result<std::string> data = fsutil::ReadIfProvided(Path(fmt::format("failoverlog_{}.fol", vb)));
  if (!data) {
    if (base::Is(data.error(), fsutil::ErrNotExist)) return value::FailoverLog{};
    return std::unexpected(data.error());
  }
  return value::UnpackFailoverLog(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
}

base::Result<VBucketFileMetaDataReader::SnapshotFile> VBucketFileMetaDataReader::TryReadSnapshotFile(
    uint16_t vb) const {
  base::Result<std::string> data = fsutil::ReadIfProvided(Path(fmt::format("snapshot_{}.snp", vb)));
  if (!data) {
    if (base::Is(data.error(), fsutil::ErrNotExist)) return SnapshotFile{};
    return std::unexpected(data.error());
  }
  // Some writers added one byte after the three numbers.
  if (data->size() != kSnapshotFileSize && data->size() != kSnapshotFileSize + 1)
    return std::unexpected(ErrInvalidSnapshot);
  const auto* p = reinterpret_cast<const uint8_t*>(data->data());
  SnapshotFile out;
  out.snapshot.start = value::detail::GetBigEndian<uint64_t>(p);
  out.snapshot.end = value::detail::GetBigEndian<uint64_t>(p + 8);
  out.last_seqno = value::detail::GetBigEndian<uint64_t>(p + 16);
  return out;
}

base::Result<PartitionInfo> VBucketFileMetaDataReader::GetPartitionInfo(uint16_t vb) const {
  base::Result<value::FailoverLog> log = TryReadFailoverLog(vb);
  if (!log) return std::unexpected(base::Errorf("failed to read failover file: {}", log.error()));
  base::Result<SnapshotFile> snap = TryReadSnapshotFile(vb);
  if (!snap) return std::unexpected(base::Errorf("failed to read snapshot file: {}", snap.error()));
  return PartitionInfo{.snapshot = snap->snapshot, .log = std::move(*log), .last_seqno = snap->last_seqno};
}

base::Result<ShardInfo> VBucketFileMetaDataReader::ShardInfo(uint16_t vb) const {
  storage::ShardInfo info;
  DataStats stats;
  if (base::Error err = fsutil::ReadJSONFileInto(Path(fmt::format("stats_{}.json", vb)), stats)) {
    if (base::Is(err, fsutil::ErrNotExist)) return info;
    return std::unexpected(base::Errorf("failed to read stats file from disk: {}", err));
  }
  for (const auto& [chunk, c] : stats.count) {
    if (storage_type_ == value::StorageTypeSQLite) {
      // A shard that cannot be looked at adds nothing.
      if (base::Result<int64_t> size = fsutil::FileSize(Path(fmt::format("shard_{}.sqlite.{}", vb, chunk))))
        info.file_size += static_cast<uint64_t>(*size);
    } else if (storage_type_ == value::StorageTypeThrenn) {
      info.file_size += c.file_size;
    }
    info.items += c.items;
    info.mutations += c.mutations;
    info.deletions += c.deletions;
    for (const auto& [cid, ci] : c.collections) {
      value::CollectionInfo& sum = info.collections[cid];
      sum.mutations += ci.mutations;
      sum.deletions += ci.deletions;
    }
  }
  return info;
}

base::Error VBucketBackupMetaDataReader::Open() {
  Meta meta;
  if (base::Error err = fsutil::ReadJSONFileInto(fmt::format("{}/{}", base_, StorageMetaFile), meta))
    return base::Errorf("failed to read '{}': {}", StorageMetaFile, err);
  std::optional<value::Manifest> manifest;
  if (meta.version > BackupDirectoryVersion3) {
    value::Manifest m;
    base::Error err = fsutil::ReadJSONFileInto(fmt::format("{}/{}", base_, CollectionManifestFile), m);
    if (!err) {
      manifest = std::move(m);
    } else if (!base::Is(err, fsutil::ErrNotExist)) {
      return err;
    }
  }
  meta_ = std::move(meta);
  manifest_ = std::move(manifest);
  return {};
}

base::Error VBucketBackupMetaDataReader::Close() {
  meta_ = Meta{};
  return {};
}

base::Result<value::Manifest> VBucketBackupMetaDataReader::GetManifest() {
  if (!manifest_) return std::unexpected(value::ErrUnsupported);
  return *manifest_;
}

base::Result<PartitionInfo> VBucketBackupMetaDataReader::GetPartitionInfo(uint16_t vb) {
  if (!meta_.VBucketExists(vb))
    return std::unexpected(base::Errorf("attempted to get partition info for non-existent vBucket {}", vb));
  base::Result<PartitionInfo> info = VBucketFileMetaDataReader(base_, meta_.storage_type).GetPartitionInfo(vb);
  if (!info) return std::unexpected(base::Errorf("failed to get partition info: {}", info.error()));
  return info;
}

base::Result<ShardInfos> VBucketBackupMetaDataReader::ShardInfo() {
  const VBucketFileMetaDataReader files(base_, meta_.storage_type);
  ShardInfos out;
  std::mutex mu;  // guards out
  std::unique_ptr<toolshed::sync::hofp::Pool> pool =
      toolshed::sync::hofp::NewPool({.logger = utils::logging::NewPlumelogLogger("(Storage)")});
  for (uint16_t vb : meta_.GetVBucketList()) {
    base::Error err = pool->Queue([&files, &out, &mu, vb](const base::Context&) -> base::Error {
      base::Result<storage::ShardInfo> info = files.ShardInfo(vb);
      if (!info) return base::Errorf("failed to get stats for vBucket {}: {}", vb, info.error());
      std::lock_guard lock(mu);
      out[vb] = std::move(*info);
      return {};
    });
    if (err) break;
  }
  if (base::Error err = pool->Stop()) return std::unexpected(err);
  return out;
}

}  // namespace backup::storage
