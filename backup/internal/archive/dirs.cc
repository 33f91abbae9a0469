/*
 * Loads a repository's directories into a tree in memory and reads or repairs the small JSON files
 * beside them. OpenRepoDir calls OpenBackupDir for each backup directory it keeps, which calls
 * OpenBucketDir for each subdirectory and hands down the version that later selects the file
 * formats. The first error ends the opening, and no partial tree is returned. With a lock, an
 * unfinished merge is completed after the backups are in the map, because its steps look them up
 * there. Methods that read JSON files do so afresh on each call, while the map changes only
 * through removal and merging.
 */
#include "backup/internal/archive/dirs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/archive/errors.h"
#include "backup/internal/archive/resource.h"
#include "backup/internal/utils/backups.h"
#include "backup/internal/value/regex.h"
#include "base/gofmt.h"
#include "base/time.h"
#include "plumelog/plumelog.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"

namespace backup::archive {

namespace fsutil = toolshed::fs::util;

namespace {

// The part before the final hyphen may itself hold hyphens and may be empty. The UUID digits must
// be lower case. OpenBucketDir cuts the name by length and depends on this match having succeeded.
constinit const value::Pattern bucketUUIDPattern{R"(^[a-zA-Z0-9_.%-]{0,100}-[a-f0-9]{32}$)"};

// Bucket directories end in "-" and the 32 digits of the UUID.
constexpr std::size_t kUUIDLength = 32;

// The completion flag of a plan, in either form.
struct CompleteFlag {
  // Starts as false, so a plan whose decoding leaves the flag untouched counts as partial.
  bool complete = false;
  static constexpr std::string_view kGoName = "archive.complete";
  static constexpr auto kFields = std::make_tuple(base::F("Complete", &CompleteFlag::complete, "complete"));
};

// plan.json before version 4: {"plan": {"complete": bool}}.
struct PlanOverlayBC {
  CompleteFlag plan;
  static constexpr std::string_view kGoName = "archive.overlay";
  static constexpr auto kFields = std::make_tuple(base::F("Plan", &PlanOverlayBC::plan, "plan"));
  bool Complete() const { return plan.complete; }
};

// From version 4: {"transfer_complete": {"complete": bool}}.
struct TransferCompleteOverlay {
  CompleteFlag transfer_complete;
  static constexpr std::string_view kGoName = "archive.transferCompleteOverlay";
  static constexpr auto kFields =
      std::make_tuple(base::F("TransferComplete", &TransferCompleteOverlay::transfer_complete, "transfer_complete"));
  bool Complete() const { return transfer_complete.complete; }
};

// Whether the plan at plan_path is not marked complete; failure_context wraps decoding errors.
template <class Overlay>
base::Result<bool> IsPartialPlan(const std::string& plan_path, std::string_view failure_context) {
  // Overlay picks the JSON form; it needs kFields for decoding and a Complete method for the
  // answer below.
  Overlay overlay;
  if (base::Error err = fsutil::ReadJSONFileInto(plan_path, overlay)) {
    // A missing plan becomes a NotFoundError without the context text, so callers can tell it from
    // a plan that exists but cannot be decoded.
    if (base::Is(err, fsutil::ErrNotExist)) return std::unexpected(NewNotFoundError("plan", plan_path));
    return std::unexpected(base::Errorf("{}: {}", failure_context, err));
  }
  return !overlay.Complete();
}

}  // namespace

namespace detail {

base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // The error_code overload does not report file system failures by throwing, so a failure has to
  // be picked up from ec and turned into a path error.
  if (ec) return fsutil::NewPathError("unlinkat", path, ec.value());
  return {};
}

}  // namespace detail

base::Result<const BucketDir*> BackupDir::GetBucket(std::string_view bucket_name) const {
  auto it = buckets.find(std::string(bucket_name));
  if (it == buckets.end()) return std::unexpected(NewNotFoundError("Bucket Backup", std::string(bucket_name)));
  // The pointer leads into the buckets map, so it is valid only while this BackupDir lives and the
  // entry stays in the map.
  return &it->second;
}

std::map<std::string, std::string> BackupDir::GetBuckets() const {
  std::map<std::string, std::string> out;
  for (const auto& [bucket_name, bucket] : buckets) out[bucket_name] = bucket.uuid;
  return out;
}

base::Result<bool> IsPartialBackupBC(const std::string& plan_path) {
  return IsPartialPlan<PlanOverlayBC>(plan_path, "failed to decode backwards compatible plan");
}

base::Result<bool> BackupDir::IsPartialBackup() const {
  const std::string plan_path = resourceBackupPlan.Path(path);
  // The version decides which overlay is read. The two forms keep the flag under different
  // top-level keys, so the wrong overlay would not find it.
  if (version < BackupDirectoryVersion3) return IsPartialBackupBC(plan_path);
  return IsPartialPlan<TransferCompleteOverlay>(plan_path, "failed to unmarshal plan");
}

base::Result<std::optional<ClusterConfig>> BackupDir::ReadConfig() const {
  ClusterConfig config;
  if (base::Error err = ReadResource(path, resourceClusterConfig, config)) {
    // Only a missing file becomes an empty optional. A file that exists but fails to read is still
    // an error.
    if (IsResourceNotFound(err)) return std::optional<ClusterConfig>();
    return std::unexpected(err);
  }
  return config;
}

std::vector<std::string> RepoDir::BackupNames() const {
  std::vector<std::pair<base::Time, std::string>> timed;
  for (const auto& [backup_name, backup] : backups)
    timed.emplace_back(utils::ConvertBackupNameToTime(backup_name).value_or(base::Time{}), backup_name);
  // Stability matters for equal times: the names arrive in the map's sorted order and keep it. Two
  // names that are not times, "a" and "b", both get the default time and come out as "a", then
  // "b".
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(timed.size());
  for (auto& [time, backup_name] : timed) names.push_back(std::move(backup_name));
  return names;
}

base::Result<value::BackupConfig> RepoDir::ReadBackupConfig() const {
  value::BackupConfig config;
  if (base::Error err = ReadResource(path, resourceBackupConfig, config)) return std::unexpected(err);
  // The bucket lists themselves are kept, and the additions exist only in the returned value. As
  // each call decodes the file again, they do not pile up over repeated calls.
  for (const std::string& bucket : config.include_buckets) config.include_data.push_back({bucket, "", ""});
  for (const std::string& bucket : config.exclude_buckets) config.exclude_data.push_back({bucket, "", ""});
  return config;
}

base::Result<RepositoryInfoFile> RepoDir::ReadInfoFile() const {
  RepositoryInfoFile info;
  if (base::Error err = ReadResource(path, resourceRepoInfo, info)) return std::unexpected(err);
  return info;
}

base::Result<MergeStatus> RepoDir::ReadMergeStatus() const {
  MergeStatus status;
  if (base::Error err = ReadResource(path, resourceMergeStatus, status)) return std::unexpected(err);
  return status;
}

base::Error RepoDir::RemoveBackup(const std::string& backup_name) {
  auto it = backups.find(backup_name);
  if (it == backups.end()) return NewNotFoundError("Cluster Backup", backup_name);
  // The directory goes first. If that fails, the record stays in the map and the removal can be
  // tried again.
  if (base::Error err = detail::RemoveAll(it->second->path)) return err;
  // This drops the map's share of the BackupDir. Anyone else holding the shared pointer keeps a
  // valid object whose directory is gone.
  backups.erase(it);
  return {};
}

// Resumes from the two flags in the status file, so it can be run again after stopping partway. An
// incomplete initial merge is thrown away and the source backups stay. A complete one is carried
// forward: remove the sources, record that, rename ".merge" to the final name, then delete the
// status file. That file goes last because its presence is what makes the next locked opening
// continue the work.
base::Error RepoDir::MoveMergeFiles() {
  const std::string status_path = resourceMergeStatus.Path(path);
  base::Result<bool> exists = fsutil::FileExists(status_path);
  if (!exists) return base::Errorf("failed to check if '.merge_status' exists: {}", exists.error());
  if (!*exists) return {};

  base::Result<MergeStatus> status = ReadMergeStatus();
  if (!status) return status.error();
  const std::string merge_dir = fsutil::Join(path, ".merge");

  if (!status->initial_merge_complete) {
    // The merge directory is removed before the status file. In the opposite order, an
    // interruption would leave ".merge" behind with nothing to prompt its removal.
    if (base::Error err = detail::RemoveAll(merge_dir)) return err;
    if (::unlink(status_path.c_str()) != 0) return fsutil::NewPathError("remove", status_path, errno);
    return {};
  }

  // The name comes from a file in the archive: it must name a directory of this repository.
  if (!fsutil::IsPathComponent(status->final_name))
    return base::Errorf("failed to move merge files: invalid backup name {} in '.merge_status'",
                        base::Quote(status->final_name));

  if (!status->dir_removal_complete) {
    for (const std::string& backup_name : status->to_merge) {
      base::Error err = RemoveBackup(backup_name);
      // A backup without a record is passed over, since an earlier run may have removed it before
      // it could set the flag. Names from the status file reach the disk only through a match in
      // the backups map.
      if (err && !base::As<NotFoundError>(err)) return err;
    }
    // The flag must be stored before the rename. If the final name is also one of the merged
    // names, a rerun after the rename would otherwise find the finished backup under that name and
    // delete it.
    status->dir_removal_complete = true;
    if (base::Error err = WriteResource(path, resourceMergeStatus, *status)) return err;
  }

  const std::string final_path = fsutil::Join(path, status->final_name);
  if (::rename(merge_dir.c_str(), final_path.c_str()) == 0) {
    // Opened after the rename so that the recorded paths point to the final directory. Both flags
    // are false, so a merged backup without a version file is an error.
    base::Result<BackupDir> merged = OpenBackupDir(path, status->final_name, false, false);
    if (!merged) return merged.error();
    backups[status->final_name] = std::make_shared<const BackupDir>(std::move(*merged));
  } else if (const int errnum = errno; errnum != ENOENT) {
    return base::Errorf("failed to move merge files: {}", fsutil::NewLinkError("rename", merge_dir, final_path, errnum));
  }

  if (::unlink(status_path.c_str()) != 0 && errno != ENOENT)
    return base::Errorf("failed to cleanup '.merge_status' file: {}", fsutil::NewPathError("remove", status_path, errno));
  return {};
}

base::Error RepoDir::AutoInflateMetadata(bool staging) const {
  base::Result<RepositoryInfoFile> info = ReadInfoFile();
  // A missing info file is let through, but any other read failure stops here, in a staging area
  // too.
  if (!info && !IsResourceNotFound(info.error())) return info.error();
  // Outside staging, a revision of 0 skips the work, while a revision of 7 or a missing info file
  // leads to inflation. In staging the revision is not considered.
  if (!staging && info && info->cloud_revision_id == 0) return {};
  return InflateMetaData(true);
}

base::Error RepoDir::MarkRepoPopulationComplete(bool staging) const {
  if (!staging) return {};
  if (path.empty()) return base::Error::New("repo directory path not set");
  const std::string info_path = resourceRepoInfo.Path(path);
  base::Result<RepositoryInfoFile> info = ReadRepoInfoFile(info_path);
  if (!info) {
    if (!base::Is(info.error(), fsutil::ErrNotExist))
      return base::Errorf("failed to read repo info file: {}", info.error());
    // Assigning a value also takes info out of its error state, which the access through the arrow
    // below needs.
    info = RepositoryInfoFile{.cloud_staging = true};
  }
  // The record is read first and changed in one field, so a stored revision such as 7 survives the
  // rewrite.
  info->cloud_staging_complete = true;
  // The JSON is written to the temporary path that Atomic passes in, not straight to the info
  // file.
  return fsutil::Atomic(info_path, [&info](const std::string& temp) { return fsutil::WriteJSONFile(temp, *info, 0); });
}

base::Result<RepositoryInfoFile> ReadRepoInfoFile(const std::string& path) {
  RepositoryInfoFile info;
  // The error is passed on unwrapped because MarkRepoPopulationComplete tests it for ErrNotExist.
  if (base::Error err = fsutil::ReadJSONFileInto(path, info)) return std::unexpected(err);
  return info;
}

base::Error RepoDir::InflateMetaData(bool force) const {
  // Buckets are handled one after another, and the first failure leaves the later ones untouched.
  // Files inflated before it stay on disk.
  for (const auto& [backup_name, backup] : backups)
    for (const auto& [bucket_name, bucket] : backup->buckets)
      if (base::Error err = bucket.InflateMetaData(force)) return err;
  return {};
}

base::Result<RepoDir> OpenRepoDir(const std::string& archive_path, const std::string& name, ObjectStoreClient* client,
                                  bool lock, bool always_allow_missing_version_file) {
  RepoDir repo{.path = fsutil::Join(archive_path, name), .name = name};
  base::Result<bool> exists = fsutil::DirExists(repo.path);
  if (!exists) return std::unexpected(base::Errorf("failed to check if repository '{}' exists: {}", name, exists.error()));
  if (!*exists) return std::unexpected(NewNotFoundError("repository", name));

  base::Result<std::vector<fsutil::DirEntry>> entries = fsutil::ReadDir(repo.path);
  if (!entries) return std::unexpected(base::Errorf("failed to read repository contents: {}", entries.error()));
  for (const fsutil::DirEntry& entry : *entries) {
    // Plain files are the repository's own records. The two named directories are working areas,
    // not backups, and opening them as backups could fail the whole repository.
    if (!entry.is_dir || entry.name == ".merge" || entry.name == ".restore") continue;
    // This must come before OpenBackupDir, because a stale directory may be deleted here and then
    // has nothing left to open.
    base::Result<bool> removed = HandleStaleDirectory(fsutil::Join(repo.path, entry.name), client);
    if (!removed) return std::unexpected(base::Errorf("failed to handle stale backup: {}", removed.error()));
    if (*removed) continue;
    base::Result<BackupDir> backup =
        OpenBackupDir(repo.path, entry.name, always_allow_missing_version_file, client != nullptr);
    if (!backup) return std::unexpected(backup.error());
    repo.backups[entry.name] = std::make_shared<const BackupDir>(std::move(*backup));
  }

  // Runs after the loop because RemoveBackup finds its targets in repo.backups. Without the lock,
  // an unfinished merge is left as it is.
  if (lock)
    if (base::Error err = repo.MoveMergeFiles()) return std::unexpected(err);

  // Unlike the retention file below, the configuration is required: a repository without a
  // readable one does not open.
  base::Result<value::BackupConfig> config = repo.ReadBackupConfig();
  if (!config) return std::unexpected(base::Errorf("cannot read backup config: {}", config.error()));
  repo.encrypted = config->encryption_options.has_value();

  const std::string retention_path = resourceRetentionInfo.Path(repo.path);
  base::Result<bool> has_retention = fsutil::FileExists(retention_path);
  if (!has_retention)
    return std::unexpected(base::Errorf("failed to check if retention info file exists: {}", has_retention.error()));
  // Without the file, retention_info stays empty, which differs from a file that holds zeros.
  if (*has_retention) {
    RetentionInfo retention;
    if (base::Error err = ReadResource(repo.path, resourceRetentionInfo, retention))
      return std::unexpected(base::Errorf("failed to read retention info file: {}", err));
    repo.retention_info = std::move(retention);
  }
  return repo;
}

base::Result<BackupDir> OpenBackupDir(const std::string& repo_path, const std::string& name,
                                      bool always_allow_missing_version_file, bool cloud) {
  BackupDir backup{.name = name, .path = fsutil::Join(repo_path, name)};
  base::Result<bool> exists = fsutil::DirExists(backup.path);
  if (!exists) return std::unexpected(base::Errorf("failed to check if backup '{}' exists: {}", name, exists.error()));
  if (!*exists) return std::unexpected(NewNotFoundError("backup", name));

  // A directory that cannot be listed opens without buckets.
  std::vector<fsutil::DirEntry> entries = fsutil::ReadDir(backup.path).value_or(std::vector<fsutil::DirEntry>{});

  BackupDirectoryVersionFile version_file;
  if (base::Error err = ReadResource(backup.path, resourceBackupVersion, version_file)) {
    // An unreadable or malformed version file is an error even when a missing one is allowed.
    if (!IsResourceNotFound(err)) return std::unexpected(err);
    // A partial backup of an object store holds only its plan.
    const bool partial_cloud_backup = cloud && entries.size() == 1 && entries[0].name == resourceBackupPlan.filename;
    if (!always_allow_missing_version_file && !partial_cloud_backup)
      return std::unexpected(base::Errorf("could not open backup version file: {}", err));
    plumelog::Warnf("backup {} is missing a version file, assuming version 0", base::Quote(name));
    backup.version = BackupDirectoryVersion0;
  } else {
    backup.version = version_file.version;
    // The range check precedes the reading of the info file and the buckets, so nothing more is
    // interpreted for a version outside the supported span.
    if (backup.version < BackupDirectoryVersionMinSupported)
      return std::unexpected(base::Error::From(UnsupportedBackupVersionError{name}));
    if (backup.version > BackupDirectoryVersionCurrent)
      return std::unexpected(base::Error::From(UnknownBackupVersionError{name}));
    BackupInfo info;
    if (base::Error info_err = ReadResource(backup.path, resourceBackupInfo, info)) {
      // The info file is optional, and without it backup.info stays empty.
      if (!IsResourceNotFound(info_err)) return std::unexpected(info_err);
    } else {
      backup.info = std::move(info);
    }
  }

  for (const fsutil::DirEntry& entry : entries) {
    // Files are skipped, but every directory must be a bucket: one whose name does not fit the
    // pattern fails the backup.
    if (!entry.is_dir) continue;
    base::Result<BucketDir> bucket = OpenBucketDir(backup.path, entry.name, backup.version);
    if (!bucket) return std::unexpected(bucket.error());
    // The key leaves out the UUID, so if two directories carry the same bucket name, the one
    // listed later replaces the other. std::move is only a cast here; the key is copied into the
    // map before the assignment empties bucket.
    backup.buckets[bucket->name] = std::move(*bucket);
  }
  return backup;
}

base::Result<BucketDir> OpenBucketDir(const std::string& backup_path, const std::string& name,
                                      BackupDirectoryVersion version) {
  const std::string path = fsutil::Join(backup_path, name);
  base::Result<bool> exists = fsutil::DirExists(path);
  if (!exists) return std::unexpected(base::Errorf("failed to check if bucket '{}' exists: {}", name, exists.error()));
  if (!*exists) return std::unexpected(NewNotFoundError("backup", name));
  // The match guarantees at least 33 characters, a hyphen and 32 digits, so the subtractions below
  // cannot wrap around.
  if (!bucketUUIDPattern.MatchString(name)) return std::unexpected(base::Error::From(UnexpectedBucketFormatError{name}));
  // For "travel-" followed by 32 digits the size is 39. The name is the first 39 - 32 - 1 = 6
  // characters, "travel", and the UUID starts at index 7. Counting from the end keeps hyphens
  // inside the bucket name intact.
  return BucketDir{.path = path,
                   .name = name.substr(0, name.size() - kUUIDLength - 1),
                   .uuid = name.substr(name.size() - kUUIDLength),
                   .version = version};
}

}  // namespace backup::archive
