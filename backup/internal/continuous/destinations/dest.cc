#include "backup/internal/continuous/destinations/dest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/assert/assert.h"
#include "backup/internal/utils/logging/plumelog_handler.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/slog.h"
#include "base/strconv.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"

namespace backup::continuous::destinations {

namespace fsutil = toolshed::fs::util;
namespace slog = base::slog;
using fsutil::DirEntry;
using fsutil::Join;
using fsutil::ReadDir;
using utils::logging::UserDataAttr;

namespace {

constexpr mode_t kDirMode = 0755;   // less the file-creation mask
constexpr mode_t kPartMode = 0666;  // less the file-creation mask
constexpr mode_t kRecordMode = 0660;
constexpr const char* kRecordName = "metadata.json";

base::Error CheckComponent(std::string_view what, std::string_view name) {
  if (!fsutil::IsPathComponent(name))
    return base::Errorf("{}: {} {} must not be empty, \".\" or \"..\", nor hold \"/\" or NUL", ErrInvalidPathComponent,
                        what, base::Quote(name));
  return {};
}

base::Result<fsutil::File> CreateReadWrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kPartMode);
  if (fd < 0) return std::unexpected(fsutil::NewPathError("open", path, errno));
  return fsutil::File(fd, path);
}

// What every record ActionBackup writes holds; records are files from outside, so a damaged one
// must fail the caller, not an assertion.
base::Error ValidateRecord(const Metadata& m) {
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const SSTableMetadata& f = m.files[i];
    if (i > 0 && m.files[i - 1].id >= f.id)
      return base::Errorf("{}: table {} follows table {} (ids must ascend without repeats)", ErrInvalidRecord, f.id,
                          m.files[i - 1].id);
    if (f.parts.empty()) return base::Errorf("{}: no parts for table {}", ErrInvalidRecord, f.id);
    for (std::size_t p = 0; p < f.parts.size(); ++p) {
      if (f.parts[p].id != p)
        return base::Errorf("{}: part {} of table {} is numbered {}", ErrInvalidRecord, p, f.id, f.parts[p].id);
      if (p > 0 && f.parts[p].size < f.parts[p - 1].size)
        return base::Errorf("{}: part {} of table {} is smaller than part {}", ErrInvalidRecord, p, f.id, p - 1);
    }
  }
  return {};
}

// Reads and checks a record; a missing file fails with ErrNotExist in the chain, every failure
// names the file.
base::Result<Metadata> ReadRecord(const std::string& path) {
  base::Result<std::string> text = fsutil::ReadIfProvided(path);
  if (!text) return std::unexpected(text.error());
  Metadata m;
  if (auto r = base::Unmarshal(*text, m); !r) return std::unexpected(base::Errorf("{}: {}", path, r.error()));
  if (base::Error err = ValidateRecord(m)) return std::unexpected(base::Errorf("{}: {}", path, err));
  return m;
}

// Which file a path names as of a stat: a rename gives a new inode, and any write in place changes
// the change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// One line of compact JSON, replaced atomically; the temporary file is synced by Atomic.
base::Error WriteRecord(const std::string& path, const Metadata& m) {
  base::Result<std::string> text = MarshalRecord(m);
  if (!text) return text.error();
  text->push_back('\n');
  return fsutil::Atomic(path, [&](const std::string& temp) -> base::Error {
    base::Result<fsutil::File> f = fsutil::CreateFile(temp, O_WRONLY, kRecordMode);
    if (!f) return f.error();
    if (base::Error err = f->Write(*text)) return err;
    return f->Close();
  });
}

// ErrNoSuchVBucket when the vBucket has no directory, "could not stat vBucket dir: %w" for any
// other failure.
base::Error StatVBucket(const std::string& vb_dir, uint16_t vbid, bool log) {
  struct stat st;
  if (::stat(vb_dir.c_str(), &st) == 0) return {};
  const base::Error err = fsutil::NewPathError("stat", vb_dir, errno);
  if (log)
    slog::Default().Error("error stating vBucket directory for given vbid", "vbid", vbid, UserDataAttr("path", vb_dir),
                          "err", err);
  if (base::Is(err, fsutil::ErrNotExist)) return base::Error::From(ErrNoSuchVBucket{vbid});
  return base::Errorf("could not stat vBucket dir: {}", err);
}

}  // namespace

// A record this destination wrote, as it was written. A slot is used by the one worker of its
// vBucket, under its own mutex; `mu` guards the map.
struct FilesystemDest::RecordCache {
  struct Slot {
    std::mutex mu;
    std::optional<Metadata> record;  // what `stamp` names on disk
    FileStamp stamp;
  };

  // The slot of the vBucket UUID. A vBucket keeps only the one it last wrote: after a failover
  // the older UUIDs are written no more (gap-fill goes on to newer ones), so memory stays at one
  // record per vBucket.
  std::shared_ptr<Slot> Get(uint16_t vbid, uint64_t uuid) {
    std::lock_guard lock(mu);
    auto it = slots.lower_bound({vbid, 0});
    while (it != slots.end() && it->first.first == vbid) it = it->first.second == uuid ? std::next(it) : slots.erase(it);
    std::shared_ptr<Slot>& slot = slots[{vbid, uuid}];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
  }

  std::mutex mu;
  std::map<std::pair<uint16_t, uint64_t>, std::shared_ptr<Slot>> slots;
};

FilesystemDest::FilesystemDest(std::optional<stats::Statistician> stats, value::BucketUUID bucket,
                               std::string node_uuid, std::string path)
    : stats_(std::move(stats)),
      bucket_(std::move(bucket)),
      node_uuid_(std::move(node_uuid)),
      path_(std::move(path)),
      cache_(std::make_shared<RecordCache>()) {}

std::string ErrNoSuchVBucket::Error() const { return fmt::format("no such vBucket {}", vb); }

base::Result<FilesystemDest> NewFilesystemDest(std::optional<stats::Statistician> stats, value::BucketUUID bucket,
                                               const std::string& location, std::string node_uuid) {
  const std::string dir_name = bucket.String();
  if (base::Error err = CheckComponent("bucket directory name", dir_name)) return std::unexpected(err);
  if (!node_uuid.empty())
    if (base::Error err = CheckComponent("node UUID", node_uuid)) return std::unexpected(err);
  std::string path = fsutil::Join(location, dir_name);
  return FilesystemDest(std::move(stats), std::move(bucket), std::move(node_uuid), std::move(path));
}

std::string FilesystemDest::VBucketDir(uint16_t vbid) const { return Join(path_, std::to_string(vbid)); }

std::string FilesystemDest::NodeDir(uint16_t vbid, uint64_t uuid, const std::string& node) const {
  return Join(Join(VBucketDir(vbid), std::to_string(uuid)), node);
}

base::Error FilesystemDest::ActionBackup(const base::Context& ctx, uint16_t vbid, uint64_t uuid,
                                         const Backup& backup) const {
  if (node_uuid_.empty())
    return base::Errorf("{}: a destination without a node UUID is for reading only", ErrInvalidPathComponent);
  assert::True(backup.file_ids != nullptr, "backup of generation {} has no file ids", backup.generation_id);
  if (base::Error err = ctx.Err()) return err;

  const std::string node_dir = NodeDir(vbid, uuid, node_uuid_);
  const std::string record_path = Join(node_dir, kRecordName);
  const std::shared_ptr<RecordCache::Slot> slot = cache_->Get(vbid, uuid);
  std::lock_guard lock(slot->mu);

  // Taken out of the cache: until the new record is written it is no longer what the file holds.
  std::optional<Metadata> cached = std::exchange(slot->record, std::nullopt);
  Metadata record;
  if (cached && StampOf(record_path) == slot->stamp) {
    record = std::move(*cached);
  } else if (base::Result<Metadata> read = ReadRecord(record_path)) {
    record = std::move(*read);
  } else if (base::Is(read.error(), fsutil::ErrNotExist)) {
    if (base::Error err = fsutil::MkdirAll(node_dir, kDirMode, /*sync=*/true))
      return base::Errorf("could not get this node's metadata: {}",
                          base::Errorf("could not create destination dirs: {}", err));
    record.failover_table = backup.failover_table;
  } else {
    return base::Errorf("could not get this node's metadata: {}", read.error());
  }

  if (record.failover_table.Items() != backup.failover_table)
    return base::Errorf("{}: {}: {} is not {}", record_path, ErrFailoverTableMismatch,
                        base::V(record.failover_table.Items()), base::V(backup.failover_table));
  // Every file is checked before any is copied, so a refused action copies and counts nothing.
  std::map<uint64_t, uint64_t> sizes;  // by backup file id, as the action leaves them
  for (const BackupFile& f : backup.files) {
    auto [it, first] = sizes.try_emplace(f.our_id, 0);
    if (first) it->second = record.GetPreviousPart(f.our_id).size;
    const uint64_t previous_size = std::exchange(it->second, f.size);
    // A table only grows; recording a smaller size would make the parts overlap.
    if (f.size < previous_size)
      return base::Errorf("{}: {} is {} bytes, but backup file {} holds {}", ErrSSTableShrank, f.path, f.size, f.our_id,
                          previous_size);
    if (f.size - previous_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::Errorf("could not copy sstable file: {} bytes is more than a file can hold", f.size - previous_size);
  }

  record.file_ids = *backup.file_ids;
  const slog::Logger logger = slog::Default().With("vbid", vbid, "uuid", uuid);

  // Every part is copied first, its writeback started chunk by chunk, and synced after the last
  // copy: the device writes one part while the next is copied, and the syncs, which mostly wait
  // for writes already in flight, share the file system's journal commits. None is named by the
  // record before all are synced.
  struct Part {
    fsutil::File file;  // open until the action ends
    std::chrono::steady_clock::time_point opened;
    uint64_t length = 0;
  };
  std::vector<Part> parts;
  if (!backup.files.empty()) {
    const uint64_t manifest_id = record.AddGenerationManifestMetadata(
        {.open_collections = backup.open_collections, .scopes = backup.scopes, .manifest_uid = backup.manifest_uid});

    for (const BackupFile& f : backup.files) {
      if (base::Error err = ctx.Err()) return err;
      uint32_t part_id = 0;
      uint64_t previous_size = 0;
      if (record.GetTable(f.our_id)) {
        const PartPosition previous = record.GetPreviousPart(f.our_id);
        part_id = previous.id + 1;
        previous_size = previous.size;
      } else {
        // Ids are given out in ascending order, so this is the end of the list; any other id
        // still goes where the binary searches will look for it.
        auto at = std::lower_bound(record.files.begin(), record.files.end(), f.our_id,
                                   [](const SSTableMetadata& t, uint64_t id) { return t.id < id; });
        record.files.insert(at, SSTableMetadata{.id = f.our_id, .parts = {}});
      }
      auto file = std::lower_bound(record.files.begin(), record.files.end(), f.our_id,
                                   [](const SSTableMetadata& t, uint64_t id) { return t.id < id; });
      file->parts.push_back({.id = part_id, .low_seqno = f.range.start, .high_seqno = f.range.end, .size = f.size});

      const std::string part_path = Join(node_dir, fmt::format("{}.{}", f.our_id, part_id));
      base::Result<fsutil::File> part = CreateReadWrite(part_path);
      if (!part) return base::Errorf("could not create destination file: {}", part.error());
      const auto opened = std::chrono::steady_clock::now();
      const uint64_t length = f.size - previous_size;

      logger.Info("copying SSTable file", "src", f.path, "dst", part_path, "seqnoRange", f.range,
                  slog::Group("byteRange", {slog::Uint64("from", previous_size), slog::Uint64("to", f.size - 1),
                                            slog::Uint64("len", length)}));
      // A table that did not grow gets an empty part (a length of 0 would copy to the end).
      if (length > 0)
        if (base::Error err = fsutil::CopyFileRangeWriteBehind(ctx, f.path, static_cast<int64_t>(previous_size),
                                                               static_cast<int64_t>(length), *part))
          return base::Errorf("could not copy sstable file: {}", err);
      parts.push_back({.file = std::move(*part), .opened = opened, .length = length});
    }
    for (Part& part : parts) {
      // A stop does not wait for syncs of parts this action will no longer record (a retry writes
      // them again): it ends the action between chunks of a sync, with the context's error.
      if (base::Error err = part.file.Sync(ctx)) {
        if (base::Error done = ctx.Err()) return done;
        return base::Errorf("could not sync SSTable destination file to disk: {}", err);
      }
      if (stats_) {
        stats_->BackedUpPart(bucket_.name);
        stats_->BackedUpBytes(
            bucket_.name, part.length,
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - part.opened).count());
      }
    }
    record.generations.push_back(
        {.id = backup.generation_id, .range = backup.range, .max_cas = backup.max_cas, .manifest_meta_id = manifest_id});
  }
  for (const SeqnoRange& gap : backup.gaps) record.gaps.push_back(gap);

  if (base::Error err = WriteRecord(record_path, record)) {
    logger.Error("could not update metadata file", "path", record_path);
    return base::Errorf("could not update metadata file: {}", err);
  }
  if (std::optional<FileStamp> stamp = StampOf(record_path)) {
    slot->record = std::move(record);
    slot->stamp = *stamp;
  }
  return {};
}

base::Result<CoveringSSTable> FilesystemDest::DownloadSSTableCoveringSeqno(const base::Context& ctx, uint16_t vbid,
                                                                           uint64_t uuid, const std::string& node,
                                                                           uint64_t seqno,
                                                                           const std::string& dst) const {
  if (base::Error err = CheckComponent("node UUID", node)) return std::unexpected(err);
  const std::string node_dir = NodeDir(vbid, uuid, node);
  const slog::Logger logger = slog::Default().With("vbid", vbid, "uuid", uuid, "seqno", seqno, "dst", dst);

  base::Result<Metadata> record = ReadRecord(Join(node_dir, kRecordName));
  if (!record) return std::unexpected(base::Errorf("could not read metadata file: {}", record.error()));
  const std::optional<FileWithSeqno> found = record->GetFileWithSeqno(seqno);
  if (!found) return std::unexpected(base::Errorf("no SSTable file covering seqno {}", seqno));
  const SSTableMetadata& table = *found->file;
  logger.Info("found sstable covering seqno", "tableID", table.id);

  const std::string out_dir = Join(Join(dst, std::to_string(vbid)), std::to_string(uuid));
  // A scratch copy for one scan: nothing to make durable.
  if (base::Error err = fsutil::MkdirAll(out_dir, kDirMode, /*sync=*/false))
    return std::unexpected(base::Errorf("could not create destination directory: {}", err));
  base::Result<fsutil::File> out = CreateReadWrite(Join(out_dir, fmt::format("sstable.{}.data", table.id)));
  if (!out) return std::unexpected(base::Errorf("could not create destination file: {}", out.error()));

  uint64_t previous_size = 0;
  for (const SSTablePartMetadata& part : table.parts) {
    logger.Debug("copying part", "part", part);
    const std::string part_path = Join(node_dir, fmt::format("{}.{}", table.id, part.id));
    base::Result<int64_t> size = fsutil::FileSize(part_path);
    if (!size) return std::unexpected(base::Errorf("could not open source file: {}", size.error()));
    // A part that lost bytes would hand the reader a table that ends early, and the restore would
    // silently miss its last documents. (Checked records never let the sizes shrink.)
    const uint64_t want = part.size - previous_size;
    if (static_cast<uint64_t>(*size) != want)
      return std::unexpected(
          base::Errorf("part file {} holds {} bytes, but its record says {}", part_path, *size, want));
    if (want > 0)
      if (base::Error err = fsutil::CopyFileRangeTo(ctx, part_path, 0, *size, *out))
        return std::unexpected(base::Errorf("could not copy source file: {}", err));
    previous_size = part.size;
  }
  return CoveringSSTable{.id = table.id, .last = found->last};
}

base::Result<NodeMetadatas> FilesystemDest::GetVBucketUUIDMetadata(const base::Context&, uint16_t vbid,
                                                                   uint64_t uuid) const {
  const std::string vb_dir = VBucketDir(vbid);
  if (base::Error err = StatVBucket(vb_dir, vbid, /*log=*/true)) return std::unexpected(err);
  const std::string uuid_dir = Join(vb_dir, std::to_string(uuid));
  base::Result<std::vector<DirEntry>> entries = ReadDir(uuid_dir);
  if (!entries) return std::unexpected(base::Errorf("could not read uuid dir: {}", entries.error()));

  NodeMetadatas out;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    base::Result<Metadata> record = ReadRecord(Join(Join(uuid_dir, e.name), kRecordName));
    if (!record) {
      slog::Default().Warn("no metadata file in node directory", UserDataAttr("node", e.name), "vbid", vbid, "uuid",
                           uuid);
      continue;
    }
    out.emplace(e.name, std::move(*record));
  }
  if (out.empty()) return std::unexpected(fsutil::ErrNotExist);
  return out;
}

base::Result<std::vector<uint64_t>> FilesystemDest::GetVBucketUUIDs(const base::Context&, uint16_t vbid) const {
  const std::string vb_dir = VBucketDir(vbid);
  if (base::Error err = StatVBucket(vb_dir, vbid, /*log=*/false)) return std::unexpected(err);
  base::Result<std::vector<DirEntry>> entries = ReadDir(vb_dir);
  if (!entries) return std::unexpected(base::Errorf("could not read vBucket dir: {}", entries.error()));
  std::vector<uint64_t> out;
  for (const DirEntry& e : *entries)
    if (e.is_dir)
      if (base::Result<uint64_t> u = base::ParseUint(e.name, 10, 64)) out.push_back(*u);
  return out;
}

base::Result<uint16_t> FilesystemDest::NumVBuckets(const base::Context&) const {
  base::Result<std::vector<DirEntry>> entries = ReadDir(path_);
  if (!entries) return std::unexpected(base::Errorf("could not read backup destination directory: {}", entries.error()));
  uint64_t count = 0;
  uint16_t max = 0;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    const base::Result<uint64_t> vb = base::ParseUint(e.name, 10, 16);
    if (!vb) {
      slog::Default().Warn("found non vBucket directory", UserDataAttr("filename", e.name));
      continue;
    }
    ++count;
    max = std::max(max, static_cast<uint16_t>(*vb));
  }
  if (count != uint64_t{max} + 1) return std::unexpected(base::Errorf("found {} vBucket dirs with a max number of {}", count, max));
  return static_cast<uint16_t>(count);
}

base::Result<std::shared_ptr<Dest>> FilesystemDestLister::GetDest(const base::Context&,
                                                                  const value::BucketUUID& bucket) const {
  base::Result<FilesystemDest> dest = NewFilesystemDest(std::nullopt, bucket, location_, "");
  if (!dest) return std::unexpected(dest.error());
  return std::make_shared<FilesystemDest>(std::move(*dest));
}

base::Result<std::vector<value::BucketUUID>> FilesystemDestLister::ListBuckets(const base::Context&) const {
  base::Result<std::vector<DirEntry>> entries = ReadDir(location_);
  if (!entries) return std::unexpected(base::Errorf("could not read backup location: {}", entries.error()));
  std::vector<value::BucketUUID> out;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    base::Result<value::BucketUUID> bucket = value::ParseBucketUUID(e.name);
    if (!bucket) {
      slog::Default().Warn("could not parse bucket UUID, skipping", UserDataAttr("name", e.name), "err", bucket.error());
      continue;
    }
    out.push_back(std::move(*bucket));
  }
  return out;
}

FilesystemDestLister NewFilesystemDestLister(std::string location) { return FilesystemDestLister(std::move(location)); }

}  // namespace backup::continuous::destinations
