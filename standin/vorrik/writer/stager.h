// Stages generations the way the storage engine does, for tests, the demo and benchmarks: under
// the staging path, <bucket name>-<bucket UUID>/<vBucket>/<vBucket UUID>/<generation>/ holding
// "metadata" and one "sstable.<id>.data" per listed table, as the table stood when staged.
//
// The engine's own tables live in a work directory, outside the staging tree, where they grow by
// appended records across generations; a generation holds copies of them.
//
// Atomic appearance: a watcher of the staging tree never sees a half-made directory. Everything is
// built in a temporary directory under the work directory, which must be on the staging path's
// file system, and moved into place with one rename; whichever of the bucket, vBucket and vBucket
// UUID directories do not exist yet move in with the generation, so every directory appears
// complete at every depth. Temporary names never appear in the staging tree (the manager takes any
// new directory at bucket or vBucket depth for a real one). A rename into a watched directory is
// reported by inotify as IN_MOVED_TO, not IN_CREATE.
//
// Durability: the metadata file is synced; table copies are not.
//
// Thread safety: a Stager belongs to one thread at a time, and one work directory to one Stager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vorrikdefs/bucket.h"
#include "base/error.h"
#include "standin/vorrik/writer/metadata.h"
#include "standin/vorrik/writer/record.h"
#include "standin/vorrik/writer/table.h"

namespace standin::vorrik::writer {

// Staging a generation that the staging tree already holds.
inline const base::Error ErrGenerationExists = base::Error::New("generation is staged already");

// A vBucket UUID of a bucket: where its tables and generations live.
struct VBucketUUID {
  vorrikdefs::BucketUUID bucket;
  uint16_t vbid = 0;
  uint64_t uuid = 0;
};

class Stager {
 public:
  // Creates both directories when missing. Fails when the work directory is on another file
  // system than the staging path, or lies inside the staging tree.
  static base::Result<Stager> Open(std::string staging, std::string work);

  // Appends to table `table_id` of the vBucket UUID, creating the table on first use.
  base::Error Append(const VBucketUUID& at, uint64_t table_id, std::span<const Record> records);
  base::Error AppendDocuments(const VBucketUUID& at, uint64_t table_id, std::span<const Document> docs);

  // The table's state now; a table not yet written is created empty.
  base::Result<TableState> Table(const VBucketUUID& at, uint64_t table_id);
  // Ids of the vBucket UUID's tables in the work directory, ascending.
  base::Result<std::vector<uint64_t>> TableIDs(const VBucketUUID& at) const;

  // Stages a generation listing the given tables, in that order, with their current sizes and
  // sequence-number ranges (replacing meta.tables), and copies of them. A max_cas of 0 becomes the
  // highest CAS of those tables. A listed table without records fails. Returns the directory.
  base::Result<std::string> StageGeneration(const VBucketUUID& at, uint64_t generation, GenerationMetadata meta,
                                            std::span<const uint64_t> table_ids);

  // Stages a generation whose content `fill` writes into the directory it is given (a temporary
  // twin of the generation directory): for files the engine would never write. A failure of fill
  // stages nothing and is returned as it is. Fails with ErrGenerationExists in the chain when the
  // generation directory exists.
  base::Result<std::string> StageRaw(const VBucketUUID& at, uint64_t generation,
                                     const std::function<base::Error(const std::string& dir)>& fill);

  const std::string& StagingPath() const { return staging_; }
  // <staging>/<bucket>/<vbid>/<uuid>/<generation>.
  std::string GenerationPath(const VBucketUUID& at, uint64_t generation) const;
  // The live table in the work directory.
  std::string TablePath(const VBucketUUID& at, uint64_t table_id) const;

 private:
  Stager(std::string staging, std::string work) : staging_(std::move(staging)), work_(std::move(work)) {}
  base::Result<TableWriter*> Writer(const VBucketUUID& at, uint64_t table_id);

  std::string staging_;
  std::string work_;
  std::map<std::string, TableWriter> tables_;  // by path
};

// A Stager over a fresh directory under the system's temporary directory, with the staging path
// and the work directory side by side in it ("staging", "work"); the directory is removed with
// everything in it when the ScratchStager goes. For tests and benchmarks.
class ScratchStager {
 public:
  static base::Result<ScratchStager> New();
  ScratchStager(ScratchStager&& other) noexcept;
  ScratchStager& operator=(ScratchStager&&) = delete;
  ~ScratchStager();

  Stager& operator*() { return stager_; }
  Stager* operator->() { return &stager_; }
  const Stager& operator*() const { return stager_; }
  const Stager* operator->() const { return &stager_; }
  // The directory that holds both; free for other files of the caller's.
  const std::string& Root() const { return root_; }

 private:
  ScratchStager(std::string root, Stager stager) : root_(std::move(root)), stager_(std::move(stager)) {}
  std::string root_;
  Stager stager_;
};

}  // namespace standin::vorrik::writer
