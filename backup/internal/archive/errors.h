// The error records and conditions of the backup archive reader. Records are found in an error
// chain with base::As<T>, conditions compared with base::Is; every wrapping layer of the reader
// keeps them reachable.
//
// Plain values; safe to copy and share between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace backup::archive {

// Something the archive does not hold: "<res> `<name>` not found".
struct NotFoundError {
  std::string res;  // "repository", "backup", "plan", "Backup Repository", "Cluster Backup", "Bucket Backup"
  std::string name;
  std::string Error() const;
};

// A backup written by a newer version of the backup tool.
struct UnknownBackupVersionError {
  std::string backup;
  std::string Error() const;
};

// A backup too old for this reader.
struct UnsupportedBackupVersionError {
  std::string backup;
  std::string Error() const;
};

// A directory of a backup that is not named {bucket}-{uuid}.
struct UnexpectedBucketFormatError {
  std::string bucket;
  std::string Error() const;
};

// An archive directory that cannot be opened: "Error opening archive at <dir> due to `<reason>`";
// the reason stays reachable through the chain.
struct OpenError {
  std::string dir;
  base::Error reason;
  std::string Error() const;
};

// A repository without backups where a range was asked for.
struct EmptyRangeError {
  std::string repo;
  std::string Error() const;
};

base::Error NewNotFoundError(std::string res, std::string name);
base::Error NewOpenError(std::string dir, base::Error reason);

inline const base::Error ErrUnknownArchiveVersion =
    base::Error::New("unknown archive version, please use a newer version of 'keelmaster'");
inline const base::Error ErrMountedStagingDirectoryAsArchive = base::Error::New(
    "the archive provided is a cloud staging directory and can't be used as a normal archive");
inline const base::Error ErrRestoringBackupRangeWithPartialBackup = base::Error::New(
    "the restore range provided ends with an incomplete/partial backup. It should be purged/resumed to completion or "
    "you may supply the '--restore-partial-backups' flag");

}  // namespace backup::archive
