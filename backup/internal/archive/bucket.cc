// Bucket backups: their data ranges, store metadata and zipped per-vBucket metadata.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/archive/dirs.h"
#include "backup/internal/archive/errors.h"
#include "backup/internal/archive/resource.h"
#include "backup/internal/utils/logging/plumelog_handler.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/sync/hofp/hofp.h"

namespace backup::archive {

namespace fsutil = toolshed::fs::util;

namespace {

// Zero or one snapshot marker.
value::Snapshots SnapshotIf(bool present, uint64_t start, uint64_t end) {
  // The empty value is what lets a reader tell a position without a snapshot from one whose
  // snapshot starts at zero.
  if (!present) return {};
  return value::Snapshots{value::Snapshot{start, end, std::nullopt}};
}

}  // namespace

// The initial snapshot ends at last.seqno, the current one at lps.snap_end. With start 10, end 20
// and seqno 15 in both positions, initial gets the snapshot 10 to 15 and current gets 10 to 20,
// while both have 15 as their high sequence number.
value::DataRange ConvertDataRange(const VBDataRangeBC& entry, const LastPositionBC& lps) {
  auto source = std::make_shared<value::SourceDataRange>(
      value::SourceDataRange{.low_seq_no = 0, .high_seq_no = entry.cur.seqno, .purge_seq_no = entry.cur.purge,
                             .failover_log = entry.cur.log});
  // The two rules differ on purpose: they are the ones the stored positions were written with.
  auto initial = std::make_shared<value::SinkDataRangeCommon>(value::SinkDataRangeCommon{
      .snapshots = SnapshotIf(entry.last.snap_start != 0 || entry.last.snap_end != 0, entry.last.snap_start,
                              entry.last.seqno),
      .high_seq_no = entry.last.seqno,
      .purge_seq_no = entry.last.purge,
      .failover_log = entry.last.log});
  // Presence hangs on the start or the sequence number here, and the end is not looked at. A
  // position with start 0, end 8 and seqno 5 gets the snapshot 0 to 8; one with start and seqno
  // both zero gets none.
  auto current = std::make_shared<value::SinkDataRangeCommon>(value::SinkDataRangeCommon{
      .snapshots = SnapshotIf(lps.snap_start != 0 || lps.seqno != 0, lps.snap_start, lps.snap_end),
      .high_seq_no = lps.seqno,
      .purge_seq_no = lps.purge,
      .failover_log = lps.log});
  return value::DataRange{.version = 0,
                          .source = std::move(source),
                          .sink = std::make_shared<value::SinkDataRange>(
                              value::SinkDataRange{.initial = std::move(initial), .current = std::move(current)})};
}

// Changes entry besides returning a position, so it has to run before entry.last is used.
// ReadDataRangesBC relies on this when it hands the same entry to ConvertDataRange afterwards.
base::Result<LastPositionBC> GetVBLPS(storage::MetaDataReader& store, uint16_t vb, VBDataRangeBC& entry) {
  base::Result<storage::PartitionInfo> info = store.GetPartitionInfo(vb);
  if (!info) return std::unexpected(base::Errorf("failed to get partition info: {}", info.error()));
  // This comes ahead of the zero check so that the fallback position returned below carries the
  // store's log too. An empty log in the store leaves the one from the range file standing.
  if (!info->log.empty()) entry.last.log = value::FailoverLogBC(info->log);
  // With last.seqno at 40 in the range file and zero in the store, the result is the position at
  // 40, not an empty one.
  if (info->last_seqno == 0) return entry.last;
  return LastPositionBC{.snap_start = info->snapshot.start,
                        .snap_end = info->snapshot.end,
                        .snap_complete = false,
                        .seqno = info->last_seqno,
                        .purge = entry.cur.purge,
                        .log = value::FailoverLogBC(info->log)};
}

// The caller has to close the reader. ReadDataRangesBC does so through its Closer,
// GetBucketManifest by an explicit call.
base::Result<std::unique_ptr<storage::MetaDataReader>> BucketDir::GetReadOnlyMetaDataStore() const {
  auto reader = std::make_unique<storage::VBucketBackupMetaDataReader>(fmt::format("{}/data", path));
  if (base::Error err = reader->Open()) return std::unexpected(err);
  return reader;
}

base::Result<value::DataRanges> BucketDir::ReadDataRanges() const {
  if (version > BackupDirectoryVersion5) return value::RetrieveDataRanges(fmt::format("{}/ranges", path));
  return ReadDataRangesBC();
}

base::Result<value::DataRanges> BucketDir::ReadDataRangesBC() const {
  DataRangesBC ranges;
  if (base::Error err = fsutil::ReadJSONFileInto(resourceDataRange.Path(path), ranges))
    return std::unexpected(base::Errorf("failed to read data ranges: {}", err));

  base::Result<std::unique_ptr<storage::MetaDataReader>> store = GetReadOnlyMetaDataStore();
  if (!store) return std::unexpected(base::Errorf("failed to create metadata reader: {}", store.error()));
  struct Closer {
    storage::MetaDataReader& r;
    // Runs on every return below, errors included. Closer is declared after store and so is
    // destroyed first, which means the reader still exists when Close is called.
    ~Closer() { (void)r.Close(); }
  } closer{**store};

  value::DataRanges out;
  // The entries are taken by mutable reference because GetVBLPS may replace the failover log
  // inside them. The changes stay in this local map and are not written back.
  for (auto& [vb, entry] : ranges) {
    base::Result<LastPositionBC> lps = GetVBLPS(**store, vb, entry);
    if (!lps) return std::unexpected(base::Errorf("failed to get last position for vBucket {}: {}", vb, lps.error()));
    if (base::Error err = out.Set(vb, std::make_shared<value::DataRange>(ConvertDataRange(entry, *lps))))
      return std::unexpected(base::Errorf("failed to read data ranges: {}", err));
  }
  return out;
}

base::Error BucketDir::InflateMetaData(bool force) const {
  // At exactly this version the zips are left alone unless the caller forces it, as
  // RepoDir::AutoInflateMetadata does; later versions inflate either way.
  if (version < BackupDirectoryVersion3 || (version == BackupDirectoryVersion3 && !force)) return {};

  const std::string ranges = fmt::format("{}/ranges", path);
  const std::string data = fmt::format("{}/data", path);
  const std::pair<std::string, std::string> zips[] = {
      {resourceCompressedRangeFiles.Path(ranges), ranges},
      {resourceCompressedFailoverLogs.Path(data), data},
      {resourceCompressedSnapshotFiles.Path(data), data},
      {resourceCompressedStatsFiles.Path(data), data},
  };
  std::unique_ptr<toolshed::sync::hofp::Pool> pool =
      toolshed::sync::hofp::NewPool({.size = 5, .logger = utils::logging::NewPlumelogLogger("(Archive)")});
  for (const auto& [zip, destination] : zips) {
    // The task copies both strings, so it does not depend on the loop's references while it runs
    // on a worker.
    base::Error err = pool->Queue([zip, destination](const base::Context&) -> base::Error {
      base::Error inflate_err = InflateArchive(zip, destination);
      // Older backups, and buckets without some kinds of metadata, have no zip to inflate.
      if (!inflate_err || IsMissingZip(inflate_err, zip)) return {};
      return base::Errorf("failed to inflate '{}': {}", zip, inflate_err);
    });
    // A refused task just ends the queueing. The error itself is dropped here, and the method's
    // result is what Stop returns.
    if (err) break;
  }
  // Stop has to be reached on both ways out of the loop, since it is the one place where a failure
  // of a task comes back to the caller.
  return pool->Stop();
}

base::Result<value::Manifest> BackupDir::GetBucketManifest(std::string_view bucket) const {
  base::Result<const BucketDir*> dir = GetBucket(bucket);
  if (!dir) return std::unexpected(dir.error());
  base::Result<std::unique_ptr<storage::MetaDataReader>> store = (*dir)->GetReadOnlyMetaDataStore();
  if (!store) return std::unexpected(store.error());
  // The result is held until the store is closed, so a failed read closes the store as well.
  base::Result<value::Manifest> manifest = (*store)->GetManifest();
  (void)(*store)->Close();
  return manifest;
}

base::Result<std::map<std::string, std::optional<value::Manifest>>> BackupDir::GetBucketManifests() const {
  std::map<std::string, std::optional<value::Manifest>> out;
  for (const auto& [bucket_name, bucket] : buckets) {
    base::Result<value::Manifest> manifest = GetBucketManifest(bucket_name);
    if (manifest) {
      out[bucket_name] = std::move(*manifest);
    } else if (base::Is(manifest.error(), value::ErrUnsupported)) {
      // The bucket keeps its key with an empty value, so a caller can tell a bucket without a
      // manifest from one the backup does not hold. Any other error discards the manifests
      // gathered so far.
      out[bucket_name] = std::nullopt;
    } else {
      return std::unexpected(manifest.error());
    }
  }
  return out;
}

}  // namespace backup::archive
