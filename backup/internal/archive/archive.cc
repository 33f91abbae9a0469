/*
 * Opens a backup archive directory and answers questions about the repositories and backups in it.
 * A mount takes the lock first if asked, then reads the version file or creates one, checks it,
 * and opens the repositories one by one; the first error ends the mount and gives the lock back.
 * The resulting tree and the lock move into an Archive, whose queries look up names in that tree
 * and so see repositories and backups as they stood at mount time. The lock must outlast the
 * opening of the repositories, because that step may change files on disk.
 */
#include "backup/internal/archive/archive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/archive/resource.h"
#include "backup/internal/utils/backups.h"
#include "backup/internal/utils/messages.h"
#include "backup/internal/utils/path.h"
#include "backup/internal/value/regex.h"
#include "base/gofmt.h"
#include "base/uuid.h"
#include "toolshed/cloud/objstore/objval/provider.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/util.h"

namespace backup::archive {

namespace fsutil = toolshed::fs::util;
using utils::lockfile::Lockfile;

namespace {

constexpr std::string_view kPrefix = "(Archive)";

// Decides by name and kind alone, before the directory is looked into. Reserved names lose even
// when options.repo asks for one, and a requested name that matches nothing is no error here: the
// mount succeeds with no repositories and the queries then report NotFoundError.
bool ShouldMountRepo(const fsutil::DirEntry& entry, const MountOptions& options) {
  if (!entry.is_dir) return false;
  if (std::find(value::ReservedDirectories.begin(), value::ReservedDirectories.end(), entry.name) !=
      value::ReservedDirectories.end())
    return false;
  if (value::RegexServiceDirectory.MatchString(entry.name)) return false;
  return options.repo.empty() || entry.name == options.repo;
}

// Has three outcomes: an error, an empty optional when no lock is wanted or there is no directory
// yet to hold the file, and a lock that is already held. The caller must tell the last two apart
// before unlocking.
base::Result<std::optional<Lockfile>> LockArchive(const std::string& path, const MountOptions& options) {
  base::Result<bool> exists = fsutil::DirExists(path);
  if (!exists) return std::unexpected(base::Errorf("failed to check if archive exists: {}", exists.error()));
  // An archive this mount creates is not locked.
  if (!*exists || !options.lock) return std::optional<Lockfile>();

  // An absolute path names the same file whatever the working directory is, and it is also what
  // the message below tells the user to remove.
  base::Result<std::string> lock_path = utils::ConvertToAbsolutePath(fmt::format("{}/lock.lk", path));
  if (!lock_path)
    return std::unexpected(base::Errorf("failed to convert archive to an absolute path: {}", lock_path.error()));
  base::Result<Lockfile> lock = utils::lockfile::NewLockfile(*lock_path);
  if (!lock) return std::unexpected(lock.error());
  if (base::Result<bool> locked = lock->Lock(); !locked) {
    // A lock file that cannot be understood is left in place, since only the user can tell whether
    // its owner still runs. The cause is wrapped and not just printed, so callers can still find
    // InvalidLockfileError in the chain.
    if (base::As<utils::lockfile::InvalidLockfileError>(locked.error()))
      return std::unexpected(base::Error::Wrapping(
          fmt::format("failed to lock archive; an invalid/old style lockfile still exists, if you are certain there "
                      "isn't another keelmaster process running remove '{}'",
                      *lock_path),
          {locked.error()}));
    return std::unexpected(locked.error());
  }
  // The lock is held from here on and its ownership leaves with the return value: MountArchive
  // unlocks it when a later step fails, otherwise the Archive does.
  return std::optional<Lockfile>(std::move(*lock));
}

// A new archive in path: allowed only where nothing but logs, lock files, a version file and
// backup-service directories stand.
base::Result<ArchiveVersionFile> CreateArchive(const std::string& path, ObjectStoreClient* client,
                                               const MountOptions& options) {
  const std::vector<fsutil::DirEntry> entries =
      fsutil::ReadDir(path).value_or(std::vector<fsutil::DirEntry>{});
  for (const fsutil::DirEntry& e : entries) {
    // "lock.lk" has to be accepted because LockArchive runs earlier and may just have put it
    // there. ".backup" is accepted because a version file that exists but cannot be read also
    // leads here. Only the service directories must be directories; the other four are matched by
    // name alone.
    const bool allowed = (e.is_dir && value::RegexServiceDirectory.MatchString(e.name)) || e.name == "logs" ||
                         e.name == ".backup" || e.name == "lock.lk" || e.name == "staging-lock.lk";
    if (!allowed) return std::unexpected(base::Error::New("directory not empty"));
  }
  if (base::Error err = fsutil::Mkdir(fmt::format("{}/logs", path), fsutil::DefaultDirMode, true, true))
    return std::unexpected(base::Errorf("failed to create logs directory: {}", err));

  // Starts from the defaults of the struct: version 1, 209715200 bytes per log and 5 logs. The
  // steps below override only what they have a value for.
  ArchiveVersionFile record;
  base::Result<std::string> archive_uuid = base::NewUUID();
  if (!archive_uuid) return std::unexpected(base::Errorf("failed to create archive uuid: {}", archive_uuid.error()));
  record.archive_uuid = std::move(*archive_uuid);
  // The cloud_staging flag written here is what later makes OpenArchiveDir refuse this directory
  // when it is mounted without a client.
  if (client) {
    // A new archive made in a staging area is a staging area from the start, already complete.
    std::string provider(toolshed::cloud::objstore::objval::String(client->CloudClient().Provider()));
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(provider.begin(), provider.end(), provider.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    record.cloud_provider = std::move(provider);
    record.cloud_staging = true;
    record.cloud_staging_complete = true;
  }
  // Size and count are taken separately, and zero or less means "keep the default": {size 0, count
  // 12} writes a rotation_size of 209715200 and a max_log_count of 12.
  if (options.log_rotation_options) {
    if (options.log_rotation_options->size > 0) record.log_rotation_size = options.log_rotation_options->size;
    if (options.log_rotation_options->count > 0) record.max_log_count = options.log_rotation_options->count;
  }
  // Written last, so that a creation which failed earlier leaves no version file behind. What it
  // may leave, the logs directory, passes the check above, so the next mount with create can try
  // again.
  if (base::Error err = WriteResource(path, resourceArchiveVersion, record))
    return std::unexpected(base::Errorf("failed to write archive version file: {}", err));
  return record;
}

// Gets a version record, by reading or creating it, judges it, and then builds the map of
// repositories. It knows nothing of the lock; releasing that after an error is up to MountArchive.
base::Result<ArchiveDir> OpenArchiveDir(const std::string& path, ObjectStoreClient* client,
                                        const MountOptions& options) {
  base::Result<bool> exists = fsutil::DirExists(path);
  if (!exists) return std::unexpected(base::Errorf("failed to check if archive exists: {}", exists.error()));
  if (!*exists) {
    if (!options.create) return std::unexpected(NewOpenError(path, base::Error::New("not an archive directory")));
    if (base::Error err = fsutil::Mkdir(path, fsutil::DefaultDirMode, true, false))
      return std::unexpected(base::Errorf("failed to create archive directory: {}", err));
  }

  ArchiveVersionFile record;
  // Any read failure counts, not just a missing file: broken JSON leads to creation, or to refusal
  // without create, in the same way.
  if (base::Error read_err = ReadResource(path, resourceArchiveVersion, record)) {
    // Used only on the paths that give up, so a successful creation prints no warning. The read
    // error goes into the warning, while the caller receives an OpenError with the reason passed
    // in, such as "directory not empty".
    auto open_error = [&](base::Error reason) {
      utils::Warnf(kPrefix, "Failed to read archive version file due to {}, will attempt to create a new archive",
                   read_err.Message());
      return std::unexpected(NewOpenError(path, std::move(reason)));
    };
    if (!options.create) return open_error(base::Error::New("not an archive directory"));
    base::Result<ArchiveVersionFile> created = CreateArchive(path, client, options);
    if (!created) return open_error(created.error());
    record = std::move(*created);
  }

  // Both checks must stay ahead of the loop below, which can remove stale directories and inflate
  // metadata: an archive of a newer format or a staging area mounted as a plain archive has to be
  // refused untouched. A file without a version key counts as version 1.
  if (record.version > ArchiveVersionCurrent) return std::unexpected(ErrUnknownArchiveVersion);
  if (record.cloud_staging && !client) return std::unexpected(ErrMountedStagingDirectoryAsArchive);

  ArchiveDir dir{.uuid = record.archive_uuid,
                 .path = path,
                 .log_path = fmt::format("{}/logs", path),
                 .version = record.version,
                 .rotation_size = record.log_rotation_size,
                 .rotation_count = record.max_log_count,
                 .read_only = record.read_only};

  base::Result<std::vector<fsutil::DirEntry>> entries = fsutil::ReadDir(path);
  if (!entries) return std::unexpected(base::Errorf("failed to list archive contents: {}", entries.error()));
  for (const fsutil::DirEntry& entry : *entries) {
    if (!ShouldMountRepo(entry, options)) continue;
    const std::string repo_path = fmt::format("{}/{}", path, entry.name);
    // Only a plain local archive skips empty directories with a warning. With a client, an empty
    // directory goes on to HandleStaleDirectory, which compares it with the object store.
    if (!client) {
      base::Result<std::vector<fsutil::DirEntry>> contents = fsutil::ReadDir(repo_path);
      if (!contents) return std::unexpected(base::Errorf("failed to list repo contents: {}", contents.error()));
      if (contents->empty()) {
        utils::Printf("Warning: The specified archive contains empty repo directory {}\n", base::Quote(entry.name));
        continue;
      }
    }
    base::Result<bool> removed = HandleStaleDirectory(repo_path, client);
    if (!removed) return std::unexpected(base::Errorf("failed to handle stale repository: {}", removed.error()));
    if (*removed) continue;
    // The lock option is handed on because interrupted merges are completed only under the
    // archive's lock. One repository that fails to open fails the whole mount; naming a single one
    // in options.repo keeps the others from being opened at all.
    base::Result<RepoDir> repo =
        OpenRepoDir(path, entry.name, client, options.lock, options.allow_missing_version_file);
    if (!repo)
      return std::unexpected(base::Errorf(
          "failed to open repository {}, please make sure every subdirectory in {} is a valid repository: {}",
          base::Quote(entry.name), base::Quote(path), repo.error()));
    const bool staging = client != nullptr;
    if (base::Error err = repo->AutoInflateMetadata(staging)) return std::unexpected(err);
    // The repository is moved into the map, so from here it must be reached through the iterator
    // and no longer through repo. Directory entries have distinct names, hence the emplace always
    // inserts.
    auto it = dir.repos.emplace(entry.name, std::move(*repo)).first;
    // Comes after the inflation has succeeded, since the mark tells later readers that the
    // repository's metadata is all there.
    if (base::Error err = it->second.MarkRepoPopulationComplete(staging))
      return std::unexpected(base::Errorf("failed to mark repo population as complete: {}", err));
  }
  return dir;
}

}  // namespace

// The order is lock, open, check, hand over. Until the Archive exists nothing else gives the lock
// back, so each failure after LockArchive has to call release before it returns.
base::Result<std::unique_ptr<Archive>> MountArchive(const std::string& path, ObjectStoreClient* client,
                                                    const MountOptions& options) {
  base::Result<std::optional<Lockfile>> lock = LockArchive(path, options);
  if (!lock) return std::unexpected(base::Errorf("failed to lock archive: {}", lock.error()));
  // Does nothing when no lock was taken. It refers to the local lock and must not be used once
  // that has been moved into the Archive.
  auto release = [&lock] {
    if (*lock) (void)(*lock)->Unlock();
  };

  base::Result<ArchiveDir> dir = OpenArchiveDir(path, client, options);
  if (!dir) {
    release();
    return std::unexpected(dir.error());
  }
  // Can be judged only now, because the flag comes from the version file. The reverse is fine: a
  // caller that only reads may mount a writable archive.
  if (dir->read_only && !options.read_only) {
    release();
    return std::unexpected(base::Error::New("write access required but archive is read-only"));
  }
  return std::make_unique<Archive>(path, std::move(*dir), std::move(*lock));
}

// A destructor has no way to report a failed unlock, so the error is dropped; callers who need it
// use Close.
Archive::~Archive() {
  if (lock_) (void)lock_->Unlock();
}

base::Error Archive::Close() {
  // Without a lock there is nothing to release, and the empty error means success.
  if (!lock_) return {};
  return lock_->Unlock();
}

// The configuration is read from disk at each call, but the number of backups is the one found at
// mount time. The return type is qualified because inside the class the plain name means this
// method.
base::Result<archive::RepoInfo> Archive::RepoInfo(const std::string& repo) const {
  auto it = dir_.repos.find(repo);
  if (it == dir_.repos.end()) return std::unexpected(NewNotFoundError("Backup Repository", repo));
  base::Result<value::BackupConfig> config = it->second.ReadBackupConfig();
  if (!config) return std::unexpected(config.error());
  return archive::RepoInfo{.config = std::move(*config), .num_backups = static_cast<int>(it->second.backups.size())};
}

base::Result<std::vector<std::string>> Archive::ListBackups(const std::string& repo) const {
  auto it = dir_.repos.find(repo);
  if (it == dir_.repos.end()) return std::unexpected(NewNotFoundError("Backup Repository", repo));
  return it->second.BackupNames();
}

base::Result<std::vector<std::string>> Archive::ListBackupRange(const std::string& repo, std::string_view start,
                                                                std::string_view end, bool allow_empty,
                                                                bool allow_single,
                                                                bool disable_exact_backup_check) const {
  base::Result<std::vector<std::string>> names = ListBackups(repo);
  if (!names) return std::unexpected(base::Errorf("failed to list backups: {}", names.error()));
  // Tested before the filter runs, so a repository without backups gives EmptyRangeError even when
  // allow_empty is true; that flag matters only for ranges over existing backups.
  if (names->empty()) return std::unexpected(base::Error::From(EmptyRangeError{repo}));
  base::Result<std::vector<std::string>> range =
      utils::FilterBackups(*names, start, end, allow_empty, allow_single, disable_exact_backup_check);
  if (!range) return std::unexpected(base::Errorf("failed to filter backups: {}", range.error()));
  return range;
}

// Shared lookup of the four queries below. The two layers of text keep the NotFoundError reachable
// in the chain, and its res field tells whether the repository or the backup was missing. The
// result shares ownership of the record with the mounted tree.
base::Result<std::shared_ptr<const BackupDir>> Archive::GetBackupFromRepo(const std::string& repo,
                                                                          const std::string& backup) const {
  auto it = dir_.repos.find(repo);
  if (it == dir_.repos.end())
    return std::unexpected(
        base::Errorf("failed to get backup: {}",
                     base::Errorf("failed to get repo '{}': {}", repo, NewNotFoundError("Backup Repository", repo))));
  auto b = it->second.backups.find(backup);
  if (b == it->second.backups.end())
    return std::unexpected(base::Errorf(
        "failed to get backup: {}", base::Errorf("failed to get backup '{}' from repo '{}': {}", backup, repo,
                                                 NewNotFoundError("Cluster Backup", backup))));
  return b->second;
}

base::Result<bool> Archive::IsPartialBackup(const std::string& repo, const std::string& backup) const {
  base::Result<std::shared_ptr<const BackupDir>> b = GetBackupFromRepo(repo, backup);
  if (!b) return std::unexpected(b.error());
  return (*b)->IsPartialBackup();
}

// Only a failed lookup carries the "failed to get backup" prefix; an error from ReadConfig itself
// is returned as it is.
base::Result<std::optional<ClusterConfig>> Archive::GetClusterConfigFromBackup(const std::string& repo,
                                                                               const std::string& backup) const {
  base::Result<std::shared_ptr<const BackupDir>> b = GetBackupFromRepo(repo, backup);
  if (!b) return std::unexpected(b.error());
  return (*b)->ReadConfig();
}

base::Result<std::map<std::string, std::string>> Archive::GetBucketsFromBackup(const std::string& repo,
                                                                               const std::string& backup) const {
  base::Result<std::shared_ptr<const BackupDir>> b = GetBackupFromRepo(repo, backup);
  if (!b) return std::unexpected(b.error());
  return (*b)->GetBuckets();
}

base::Result<std::map<std::string, std::optional<value::Manifest>>> Archive::GetBucketManifestsFromBackup(
    const std::string& repo, const std::string& backup) const {
  base::Result<std::shared_ptr<const BackupDir>> b = GetBackupFromRepo(repo, backup);
  if (!b) return std::unexpected(b.error());
  return (*b)->GetBucketManifests();
}

// Repeats the lookup instead of calling GetBackupFromRepo because its callers are promised the
// bare NotFoundError, without the added text.
base::Result<std::unique_ptr<TraditionalBackup>> Archive::GetTraditionalBackup(const std::string& repo,
                                                                               const std::string& backup,
                                                                               const TraditionalBackupOptions&) const {
  auto it = dir_.repos.find(repo);
  if (it == dir_.repos.end()) return std::unexpected(NewNotFoundError("Backup Repository", repo));
  auto b = it->second.backups.find(backup);
  if (b == it->second.backups.end()) return std::unexpected(NewNotFoundError("Cluster Backup", backup));
  return std::make_unique<BackupView>(b->second);
}

}  // namespace backup::archive
