// The view of one traditional backup through which the continuous restore learns where each
// vBucket's history continues: per bucket, the collection manifest and the sequence number up to
// which the backup holds each vBucket.
//
// TraditionalBackup is the interface the restore's source takes; the archive's
// GetTraditionalBackup hands out an implementation over a backup of its mounted tree. The view
// keeps the backup's record alive, reads the tree only and opens its own readers per call, so
// calls may run on several tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backup/internal/archive/dirs.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/vbucket.h"
#include "base/error.h"

namespace backup::archive {

// Per vBucket id, the sequence number a backed-up vBucket continues after; absent for a vBucket
// the backup does not hold.
using HighSeqnos = std::array<std::optional<uint64_t>, value::MaxVBuckets>;

class TraditionalBackup {
 public:
  virtual ~TraditionalBackup() = default;
  // The bucket's collection manifest; value::ErrUnsupported when its store has none.
  virtual base::Result<value::Manifest> GetCollectionManifest(const std::string& bucket,
                                                              const std::string& uuid) const = 0;
  // The end of the last snapshot of each vBucket's current sink state. Errors: "could not get
  // bucket: %w", "could not read data ranges from backup: %w".
  virtual base::Result<HighSeqnos> GetHighSeqnos(const std::string& bucket, const std::string& uuid) const = 0;
  // Bucket name -> bucket UUID.
  virtual base::Result<std::map<std::string, std::string>> ListBuckets() const = 0;
};

// The implementation over one backup of a mounted archive.
class BackupView final : public TraditionalBackup {
 public:
  explicit BackupView(std::shared_ptr<const BackupDir> backup) : backup_(std::move(backup)) {}

  // The UUID is not looked at: buckets are found by name.
  base::Result<value::Manifest> GetCollectionManifest(const std::string& bucket, const std::string& uuid) const override;
  base::Result<HighSeqnos> GetHighSeqnos(const std::string& bucket, const std::string& uuid) const override;
  // Never fails.
  base::Result<std::map<std::string, std::string>> ListBuckets() const override;

 private:
  std::shared_ptr<const BackupDir> backup_;
};

}  // namespace backup::archive
