// The backup location: the directory tree into which the continuous backup copies the storage
// engine's SSTables, and the per-vBucket-UUID, per-node history records "metadata.json" that say
// what is there.
//
//   location / <bucket name>-<bucket UUID> / <vBucket> / <vBucket UUID> / <node UUID> /
//     metadata.json, and part files "<backup file id>.<part>" (12.0, 12.1, ...)
//
// Part p of a file holds the SSTable's bytes from part p-1's recorded size (0 for part 0) up to
// its own, so the parts in order make the table as of its last part.
//
// Copying: an action copies all its parts first (in the kernel where the file system can and the
// part starts at a page boundary of its table, else through a buffer; each part's writeback
// started as its chunks land) and then syncs them, so the device writes while the copy goes on
// and one part's sync overlaps the others'.
//
// Durability: every part file is synced before the record that lists it is written; the record is
// replaced atomically (temporary file, sync, rename, directory sync), and directories that an
// action creates are synced into their parents. Until the rename the previous record stands, so a
// failed or interrupted action changes nothing a reader sees; its part files are rewritten by the
// next attempt, which computes the same part numbers from the unchanged record. Readers only read
// "metadata.json" and always see a whole record.
//
// Modes: directories 0755 and part files 0666, less the process's file-creation mask;
// "metadata.json" exactly 0660.
//
// Names from outside (bucket names and UUIDs, node UUIDs) are checked before they become path
// components: none may be empty, "." or "..", or hold "/" or NUL.
//
// Records are checked when they are read (files ascending without repeats, every file with parts
// numbered 0, 1, 2 ... whose sizes do not shrink): a damaged record is an error naming the file
// (ErrInvalidRecord), never an assertion, so the action fails and is retried like any other.
//
// Record cache: a node's worker is the only writer of its records, so ActionBackup keeps each
// record it wrote, parsed, and starts the next action of that vBucket UUID from it instead of
// reading and parsing the whole history again. A cached record is used only while "metadata.json"
// is still the file that was written (same inode, size and times); a record replaced, damaged or
// removed on disk meanwhile is read afresh. An action that fails leaves nothing cached, so the
// cache is never ahead of the file. Each vBucket keeps the record of the vBucket UUID it last
// wrote; the cache lives as long as the FilesystemDest, i.e. until the bucket stops.
//
// Cancellation: ActionBackup and DownloadSSTableCoveringSeqno look at their context before each
// table and copy in bounded chunks, and ActionBackup syncs its parts in bounded chunks too, so a
// cancelled or expired context ends them after at most one chunk with the context's error; the
// record is then unchanged. The lookups do not watch it.
//
// Thread safety: a FilesystemDest is shared by a bucket's workers, each vBucket being written by
// one worker at a time. Its only mutable state is the record cache, whose map has a mutex; each
// record in it is guarded by a mutex of its own, held for the whole action.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/internal/continuous/destinations/metadata.h"
#include "backup/internal/continuous/stats/statistician.h"
#include "backup/internal/value/bucket.h"
#include "base/context.h"
#include "base/error.h"

namespace backup::continuous::destinations {

// The vBucket has no directory in the bucket directory: "no such vBucket %d" (base::As).
struct ErrNoSuchVBucket {
  uint16_t vb = 0;
  std::string Error() const;
};

// A staged SSTable shorter than what its backup file already holds (base::Is).
inline const base::Error ErrSSTableShrank = base::Error::New("staged SSTable is smaller than its backed-up parts");
// A record on disk that breaks a record's invariants (base::Is); the error names the file.
inline const base::Error ErrInvalidRecord = base::Error::New("invalid record");
// A record whose failover table is not the one an action brings for it (base::Is).
inline const base::Error ErrFailoverTableMismatch =
    base::Error::New("stored failover table differs from the action's");
// A name that cannot be one path component (base::Is).
inline const base::Error ErrInvalidPathComponent = base::Error::New("invalid path component");

struct CoveringSSTable {
  uint64_t id = 0;    // the backup file id, which names the reassembled file
  bool last = false;  // the record's last file
};

class Dest {
 public:
  virtual ~Dest() = default;

  // Copies one generation's data of the vBucket into this node's record of the vBucket UUID. Every
  // file is checked against the record before anything is copied.
  virtual base::Error ActionBackup(const base::Context& ctx, uint16_t vbid, uint64_t uuid, const Backup& backup) const = 0;
  // Reassembles, as dst / <vBucket> / <vBucket UUID> / "sstable.<backup file id>.data", the file of
  // node's record that covers seqno.
  virtual base::Result<CoveringSSTable> DownloadSSTableCoveringSeqno(const base::Context& ctx, uint16_t vbid,
                                                                     uint64_t uuid, const std::string& node,
                                                                     uint64_t seqno, const std::string& dst) const = 0;
  // Every readable record of the vBucket UUID. ErrNoSuchVBucket when the vBucket has no directory;
  // toolshed::fs::util::ErrNotExist in the chain when the vBucket UUID has none or no readable
  // record.
  virtual base::Result<NodeMetadatas> GetVBucketUUIDMetadata(const base::Context& ctx, uint16_t vbid,
                                                             uint64_t uuid) const = 0;
  // The vBucket UUIDs that have a directory, in name order. ErrNoSuchVBucket as above.
  virtual base::Result<std::vector<uint64_t>> GetVBucketUUIDs(const base::Context& ctx, uint16_t vbid) const = 0;
  // The number of vBucket directories, which must be 0 to n-1.
  virtual base::Result<uint16_t> NumVBuckets(const base::Context& ctx) const = 0;
};

class DestLister {
 public:
  virtual ~DestLister() = default;

  // A Dest for reading the bucket's directory (no Statistician, no node UUID).
  virtual base::Result<std::shared_ptr<Dest>> GetDest(const base::Context& ctx,
                                                      const value::BucketUUID& bucket) const = 0;
  // The buckets that have a directory, in name order; other names are skipped with a warning.
  virtual base::Result<std::vector<value::BucketUUID>> ListBuckets(const base::Context& ctx) const = 0;
};

class FilesystemDest final : public Dest {
 public:
  base::Error ActionBackup(const base::Context& ctx, uint16_t vbid, uint64_t uuid, const Backup& backup) const override;
  base::Result<CoveringSSTable> DownloadSSTableCoveringSeqno(const base::Context& ctx, uint16_t vbid, uint64_t uuid,
                                                             const std::string& node, uint64_t seqno,
                                                             const std::string& dst) const override;
  base::Result<NodeMetadatas> GetVBucketUUIDMetadata(const base::Context& ctx, uint16_t vbid,
                                                     uint64_t uuid) const override;
  base::Result<std::vector<uint64_t>> GetVBucketUUIDs(const base::Context& ctx, uint16_t vbid) const override;
  base::Result<uint16_t> NumVBuckets(const base::Context& ctx) const override;

  // The bucket directory: the location joined with "<name>-<UUID>".
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<FilesystemDest> NewFilesystemDest(std::optional<stats::Statistician>, value::BucketUUID,
                                                        const std::string&, std::string);
  struct RecordCache;
  FilesystemDest(std::optional<stats::Statistician> stats, value::BucketUUID bucket, std::string node_uuid,
                 std::string path);

  std::string VBucketDir(uint16_t vbid) const;
  std::string NodeDir(uint16_t vbid, uint64_t uuid, const std::string& node) const;

  std::optional<stats::Statistician> stats_;
  value::BucketUUID bucket_;
  std::string node_uuid_;  // empty when only reading
  std::string path_;
  std::shared_ptr<RecordCache> cache_;  // shared by copies of this destination
};

// The manager passes the bucket's location and this node's UUID; readers an empty node UUID.
// Fails with ErrInvalidPathComponent when the bucket's directory name or the node UUID cannot be
// a path component.
base::Result<FilesystemDest> NewFilesystemDest(std::optional<stats::Statistician> stats, value::BucketUUID bucket,
                                               const std::string& location, std::string node_uuid);

class FilesystemDestLister final : public DestLister {
 public:
  explicit FilesystemDestLister(std::string location) : location_(std::move(location)) {}

  base::Result<std::shared_ptr<Dest>> GetDest(const base::Context& ctx, const value::BucketUUID& bucket) const override;
  base::Result<std::vector<value::BucketUUID>> ListBuckets(const base::Context& ctx) const override;

 private:
  std::string location_;
};

FilesystemDestLister NewFilesystemDestLister(std::string location);

}  // namespace backup::continuous::destinations
