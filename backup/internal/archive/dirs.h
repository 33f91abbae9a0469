// The tree below a backup archive directory, as a mount reads it into memory: repositories, their
// backups and the bucket backups of each, with the records their resource files hold and the
// version rules of a backup directory. The archive (archive.h) builds and owns the tree; its
// queries and the backup view (traditional_backup.h) read it.
//
// Layout:
//   {archive}/{repository}/         "backup-meta.json", ".info", ".retention_info.json",
//                                   ".merge_status", ".merge/", ".restore/" and one directory per
//                                   backup, named by its RFC 3339 time with "_" for ":"
//   {repository}/{backup}/          ".version", ".info", "plan.json", "cluster-config.json" and
//                                   one directory per bucket: {bucket name}-{32 hex digit uuid}
//   {backup}/{bucket}-{uuid}/       "range.json" (versions below 7) or "ranges/" (7), and "data/"
//
// Opening a repository opens all its backups and their buckets; a failure anywhere fails the
// whole opening. After that the tree is only read, except for RemoveBackup and MoveMergeFiles,
// which a locked mount runs while nothing else reads the tree. Readers need no lock. Opening may
// change the archive on disk: zipped per-vBucket metadata is inflated beside its zip files, and in
// an object-store staging area (staging.h) stale backup directories are removed and the
// repository's ".info" is marked complete.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/archive/data_range_bc.h"
#include "backup/internal/archive/staging.h"
#include "backup/internal/storage/storage.h"
#include "backup/internal/storage/version.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/transfer.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::archive {

using storage::BackupDirectoryVersion;
using storage::BackupDirectoryVersion0;
using storage::BackupDirectoryVersion1;
using storage::BackupDirectoryVersion2;
using storage::BackupDirectoryVersion3;
using storage::BackupDirectoryVersion4;
using storage::BackupDirectoryVersion5;
using storage::BackupDirectoryVersion6;
using storage::BackupDirectoryVersionCurrent;
using storage::BackupDirectoryVersionMinSupported;

// A repository's ".info"; written only for an object-store staging area.
struct RepositoryInfoFile {
  bool cloud_staging = false;
  uint64_t cloud_revision_id = 0;
  bool cloud_staging_complete = false;

  static constexpr std::string_view kGoName = "archive.RepositoryInfoFile";
  static constexpr auto kFields = std::make_tuple(
      base::F("CloudStaging", &RepositoryInfoFile::cloud_staging, "cloud_staging,omitempty"),
      base::F("CloudRevisionID", &RepositoryInfoFile::cloud_revision_id, "cloud_revision_id,omitempty"),
      base::F("CloudStagingComplete", &RepositoryInfoFile::cloud_staging_complete, "cloud_staging_complete,omitempty"));
};

// A backup's ".info".
struct BackupInfo {
  std::string source{};
  std::vector<std::string> range{};
  std::string type{};

  static constexpr std::string_view kGoName = "archive.BackupInfo";
  static constexpr auto kFields = std::make_tuple(base::F("Source", &BackupInfo::source, "source"),
                                                  base::F("Range", &BackupInfo::range, "range,omitempty"),
                                                  base::F("Type", &BackupInfo::type, "type"));
};

inline constexpr int64_t RetentionInfoVersionOne = 1;

// A repository's ".retention_info.json".
struct RetentionInfo {
  int64_t version = 0;
  int64_t default_retention = 0;
  std::map<std::string, int64_t> non_default_backups{};

  static constexpr std::string_view kGoName = "archive.RetentionInfo";
  static constexpr auto kFields =
      std::make_tuple(base::F("Version", &RetentionInfo::version, "version"),
                      base::F("DefaultRetention", &RetentionInfo::default_retention, "default_retention"),
                      base::F("NonDefaultBackups", &RetentionInfo::non_default_backups, "non_default_backups"));
};

// A backup's "cluster-config.json": the cluster it was taken of.
struct ClusterConfig {
  std::string uuid{};

  static constexpr std::string_view kGoName = "archive.ClusterConfig";
  static constexpr auto kFields = std::make_tuple(base::F("UUID", &ClusterConfig::uuid, "uuid"));
};

// A repository's ".merge_status", present while a merge is unfinished.
struct MergeStatus {
  std::string merge_dir{};
  std::string final_name{};
  std::vector<std::string> to_merge{};
  bool initial_merge_complete = false;
  bool dir_removal_complete = false;

  static constexpr std::string_view kGoName = "archive.MergeStatus";
  static constexpr auto kFields =
      std::make_tuple(base::F("MergeDir", &MergeStatus::merge_dir, "merge_dir"),
                      base::F("FinalName", &MergeStatus::final_name, "name"),
                      base::F("ToMerge", &MergeStatus::to_merge, "merging"),
                      base::F("InitialMergeComplete", &MergeStatus::initial_merge_complete, "initial_merge_complete"),
                      base::F("DirRemovalComplete", &MergeStatus::dir_removal_complete, "dir_removal_complete"));
};

// A backup's ".version".
struct BackupDirectoryVersionFile {
  BackupDirectoryVersion version = 0;

  static constexpr std::string_view kGoName = "archive.backupDirectoryVersionFile";
  static constexpr auto kFields = std::make_tuple(base::F("Version", &BackupDirectoryVersionFile::version, "version"));
};

// One bucket backup.
struct BucketDir {
  std::string path{};
  std::string name{};  // the bucket's name
  std::string uuid{};  // the bucket's UUID
  value::StorageType storage_type{};  // not known from the directory alone
  BackupDirectoryVersion version = 0;  // the backup's

  // Inflates "ranges/ranges.zip" and "data/{failoverlogs,snapshots,stats}.zip" beside themselves,
  // on a pool of five workers; versions below 4 never, version 4 only with force. A missing zip is
  // no failure; any other is "failed to inflate '%s': %w" (the first one).
  base::Error InflateMetaData(bool force) const;

  // The store metadata of "data", opened.
  base::Result<std::unique_ptr<storage::MetaDataReader>> GetReadOnlyMetaDataStore() const;
  // The range files of "ranges" for version 7, else the converted "range.json".
  base::Result<value::DataRanges> ReadDataRanges() const;
  // "range.json" with each vBucket's position completed from the store's files. Errors: "failed
  // to read data ranges: %w", "failed to create metadata reader: %w", "failed to get last position
  // for vBucket %d: %w"; a vBucket id of 1024 or more fails the read.
  base::Result<value::DataRanges> ReadDataRangesBC() const;
};

// The vBucket's last position: entry.last when the store's files have no last sequence number,
// otherwise the files' snapshot and sequence number with the current purge sequence number. A
// failover log in the files replaces entry.last's in place. Error: "failed to get partition info:
// %w".
base::Result<LastPositionBC> GetVBLPS(storage::MetaDataReader& store, uint16_t vb, VBDataRangeBC& entry);

// One backup.
struct BackupDir {
  std::string name{};
  std::string path{};
  std::map<std::string, BucketDir> buckets{};  // by bucket name
  BackupDirectoryVersion version = 0;
  std::optional<BackupInfo> info{};

  // NotFoundError ("Bucket Backup", name) for a bucket the backup does not hold.
  base::Result<const BucketDir*> GetBucket(std::string_view name) const;
  // Bucket name -> bucket UUID.
  std::map<std::string, std::string> GetBuckets() const;
  // Whether "plan.json" does not mark the transfer complete. NotFoundError ("plan", path) without
  // a plan; "failed to decode backwards compatible plan: %w" (versions below 4) or "failed to
  // unmarshal plan: %w".
  base::Result<bool> IsPartialBackup() const;
  // The cluster configuration; none, and no error, without the file.
  base::Result<std::optional<ClusterConfig>> ReadConfig() const;
  // The bucket's collection manifest from its store; value::ErrUnsupported when it has none.
  base::Result<value::Manifest> GetBucketManifest(std::string_view bucket) const;
  // Every bucket's manifest, none for a bucket whose store has none.
  base::Result<std::map<std::string, std::optional<value::Manifest>>> GetBucketManifests() const;
};

// The older plan form, {"plan": {"complete": bool}}, of the plan at plan_path.
base::Result<bool> IsPartialBackupBC(const std::string& plan_path);

// One repository.
struct RepoDir {
  std::string source{};  // not used by this system
  std::string path{};
  std::string name{};
  std::map<std::string, std::shared_ptr<const BackupDir>> backups{};  // by directory name
  bool encrypted = false;  // the configuration carries encryption options
  std::optional<RetentionInfo> retention_info{};

  // Backup names, oldest first by the time each names; a name that is not a time counts as the
  // earliest.
  std::vector<std::string> BackupNames() const;
  // "backup-meta.json", with every include_buckets and exclude_buckets name also appended to
  // include_data and exclude_data as a bucket-level collection string.
  base::Result<value::BackupConfig> ReadBackupConfig() const;
  base::Result<RepositoryInfoFile> ReadInfoFile() const;
  base::Result<MergeStatus> ReadMergeStatus() const;
  // Completes a merge that ".merge_status" records as unfinished (locked mounts only).
  base::Error MoveMergeFiles();
  // Removes the backup's directory, then its record. NotFoundError ("Cluster Backup", name) for a
  // backup the repository does not hold.
  base::Error RemoveBackup(const std::string& name);
  // Inflates every bucket's zipped metadata (with force) unless this is no staging area and the
  // repository's ".info" says revision 0.
  base::Error AutoInflateMetadata(bool staging) const;
  base::Error InflateMetaData(bool force) const;
  // In a staging area, sets "cloud_staging_complete" in the repository's ".info" (a missing file
  // becomes one marked as staging). Nothing without staging. Errors: "repo directory path not
  // set", "failed to read repo info file: %w", and the replacement's own.
  base::Error MarkRepoPopulationComplete(bool staging) const;
};

// A repository info file by path, as plain JSON; a missing file is fsutil::ErrNotExist.
base::Result<RepositoryInfoFile> ReadRepoInfoFile(const std::string& path);

// {archive}/{name}. With a client (a staging area), backup directories with nothing remote are
// removed and skipped, and a backup holding only its plan opens. Errors are those documented at
// each step, "failed to handle stale backup: %w", the backups' and buckets' own unchanged, and
// "cannot read backup config: %w" without a readable configuration.
base::Result<RepoDir> OpenRepoDir(const std::string& archive_path, const std::string& name, ObjectStoreClient* client,
                                  bool lock, bool always_allow_missing_version_file);
// {repository}/{name}: versions 3 to 7, or 1 for a backup without ".version" where allowed
// (always_allow_missing_version_file, or cloud and a directory holding only "plan.json").
base::Result<BackupDir> OpenBackupDir(const std::string& repo_path, const std::string& name,
                                      bool always_allow_missing_version_file, bool cloud);
// {backup}/{name}, a directory named {bucket}-{uuid}.
base::Result<BucketDir> OpenBucketDir(const std::string& backup_path, const std::string& name,
                                      BackupDirectoryVersion version);

// Inflates every entry of the zip into destination: entries already there with their uncompressed
// size are skipped, others are written through a synced temporary file renamed into place. An
// entry whose target would lie outside destination (an absolute name, "..", or a path through a
// symbolic link) is refused.
base::Error InflateArchive(const std::string& zip_path, const std::string& destination);
// Whether err is the failure to open a zip file that does not exist (which inflation skips).
bool IsMissingZip(const base::Error& err, const std::string& zip_path);

namespace detail {
// Removes path and everything below it; a missing path is no error.
base::Error RemoveAll(const std::string& path);
}  // namespace detail

}  // namespace backup::archive
