// A mounted traditional backup archive: the directory that the backup-manager tool fills with
// repositories of backups, read by the restore to learn where it starts.
//
// MountArchive reads the archive's version file ".backup", takes the archive's lock file
// "{archive}/lock.lk" when asked (and then completes interrupted merges), and reads every opened
// repository with all its backups and buckets into memory. The queries then answer from memory,
// reading only the files a query needs (configurations, plans, manifests, data ranges); nothing
// they do writes to the archive. Mounting may write: a new ".backup" and "logs" with Create, and
// zipped per-vBucket metadata inflated beside its zips. Given an ObjectStoreClient (staging.h),
// the archive is the local staging area of an archive in an object store: repositories and
// backups with nothing remote are removed, every repository's metadata is inflated and its
// ".info" marked complete. The object store is only listed, never written.
//
// Thread safety: the queries only read the tree, so any number of tasks may call them at once.
// Close is called once by the owner after the last query; an Archive destroyed without Close
// releases its lock all the same. A failed mount holds no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/archive/dirs.h"
#include "backup/internal/archive/errors.h"
#include "backup/internal/archive/staging.h"
#include "backup/internal/archive/traditional_backup.h"
#include "backup/internal/utils/lockfile/lockfile.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/manifest.h"
#include "base/error.h"
#include "base/fields.h"
#include "toolshed/cloud/objstore/client.h"

namespace backup::archive {

inline constexpr int64_t DefaultLogSize = 209715200;  // 200 MiB
inline constexpr int64_t DefaultLogRotation = 5;

using ArchiveVersion = int64_t;
inline constexpr ArchiveVersion ArchiveVersionOne = 1;
inline constexpr ArchiveVersion ArchiveVersionCurrent = ArchiveVersionOne;

struct LogRotationOptions {
  int64_t size = 0;
  int64_t count = 0;
};

struct MountOptions {
  bool create = false;  // create the archive when the directory is missing or has no readable ".backup"
  bool lock = false;    // take the lock file and complete interrupted merges
  std::string repo{};   // when set, only this repository is opened
  std::optional<LogRotationOptions> log_rotation_options{};  // written into a newly created archive
  bool read_only = false;  // the caller only reads; allows an archive marked read-only
  bool allow_missing_version_file = false;  // backups without ".version" are accepted
};

// ".backup"; keys missing from the file keep the defaults below.
struct ArchiveVersionFile {
  std::string archive_uuid{};
  std::string cloud_provider{};
  uint64_t cloud_revision_id = 0;
  bool cloud_staging = false;
  bool cloud_staging_complete = false;
  int64_t log_rotation_size = DefaultLogSize;
  int64_t max_log_count = DefaultLogRotation;
  ArchiveVersion version = ArchiveVersionCurrent;
  bool read_only = false;

  static constexpr std::string_view kGoName = "archive.ArchiveVersionFile";
  static constexpr auto kFields = std::make_tuple(
      base::F("ArchiveUUID", &ArchiveVersionFile::archive_uuid, "uuid,omitempty"),
      base::F("CloudProvider", &ArchiveVersionFile::cloud_provider, "cloud_provider,omitempty"),
      base::F("CloudRevisionID", &ArchiveVersionFile::cloud_revision_id, "cloud_revision_id,omitempty"),
      base::F("CloudStaging", &ArchiveVersionFile::cloud_staging, "cloud_staging,omitempty"),
      base::F("CloudStagingComplete", &ArchiveVersionFile::cloud_staging_complete, "cloud_staging_complete,omitempty"),
      base::F("LogRotationSize", &ArchiveVersionFile::log_rotation_size, "rotation_size"),
      base::F("MaxLogCount", &ArchiveVersionFile::max_log_count, "max_log_count"),
      base::F("Version", &ArchiveVersionFile::version, "version"),
      base::F("ReadOnly", &ArchiveVersionFile::read_only, "read_only"));
};

// The archive directory as mounted.
struct ArchiveDir {
  std::string uuid{};
  std::string path{};
  std::string log_path{};  // {archive}/logs
  ArchiveVersion version = 0;
  std::map<std::string, RepoDir> repos{};  // by directory name
  int64_t rotation_size = 0;
  int64_t rotation_count = 0;
  bool read_only = false;
};

struct RepoInfo {
  value::BackupConfig config{};  // read afresh; the caller may change it
  int num_backups = 0;
};

// Accepted and not used.
struct TraditionalBackupOptions {
  std::string last_backup{};
};

class Archive {
 public:
  Archive(std::string path, ArchiveDir dir, std::optional<utils::lockfile::Lockfile> lock)
      : path_(std::move(path)), dir_(std::move(dir)), lock_(std::move(lock)) {}
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string& Path() const { return path_; }
  const ArchiveDir& Dir() const { return dir_; }

  // NotFoundError ("Backup Repository", repo) for a repository that was not opened.
  base::Result<archive::RepoInfo> RepoInfo(const std::string& repo) const;
  // Oldest first; NotFoundError ("Backup Repository", repo).
  base::Result<std::vector<std::string>> ListBackups(const std::string& repo) const;
  // utils::FilterBackups over ListBackups; EmptyRangeError for a repository without backups.
  base::Result<std::vector<std::string>> ListBackupRange(const std::string& repo, std::string_view start,
                                                         std::string_view end, bool allow_empty, bool allow_single,
                                                         bool disable_exact_backup_check) const;
  // These four wrap a failed lookup in "failed to get backup: %w" around "failed to get repo
  // '%s': %w" or "failed to get backup '%s' from repo '%s': %w".
  base::Result<bool> IsPartialBackup(const std::string& repo, const std::string& backup) const;
  base::Result<std::optional<ClusterConfig>> GetClusterConfigFromBackup(const std::string& repo,
                                                                        const std::string& backup) const;
  base::Result<std::map<std::string, std::string>> GetBucketsFromBackup(const std::string& repo,
                                                                        const std::string& backup) const;
  base::Result<std::map<std::string, std::optional<value::Manifest>>> GetBucketManifestsFromBackup(
      const std::string& repo, const std::string& backup) const;
  // The bare NotFoundError ("Backup Repository", repo) or ("Cluster Backup", backup) when missing.
  base::Result<std::unique_ptr<TraditionalBackup>> GetTraditionalBackup(const std::string& repo,
                                                                        const std::string& backup,
                                                                        const TraditionalBackupOptions& options) const;

  // Releases the lock, when the mount took one.
  base::Error Close();

 private:
  base::Result<std::shared_ptr<const BackupDir>> GetBackupFromRepo(const std::string& repo,
                                                                   const std::string& backup) const;

  std::string path_;
  ArchiveDir dir_;
  std::optional<utils::lockfile::Lockfile> lock_;
};

// Mounts the archive at path; client is null for a plain local archive, else it names the object
// store whose staging area path is (and must outlive the call). Errors: "failed to lock archive: %w", the OpenError records and texts of the archive directory,
// ErrUnknownArchiveVersion, ErrMountedStagingDirectoryAsArchive, "write access required but
// archive is read-only", "failed to handle stale repository: %w", "failed to mark repo
// population as complete: %w", and the repositories' errors wrapped in "failed to open repository %q,
// please make sure every subdirectory in %q is a valid repository: %w".
base::Result<std::unique_ptr<Archive>> MountArchive(const std::string& path, ObjectStoreClient* client,
                                                    const MountOptions& options);

}  // namespace backup::archive
