/*
 * Builds the message texts of the archive's error records and turns two of the records into
 * base::Error values. Texts are formatted from the record's fields when asked for, so callers can
 * search a chain by type and read the fields directly.
 */
#include "backup/internal/archive/errors.h"

#include <fmt/format.h>

namespace backup::archive {

std::string NotFoundError::Error() const { return fmt::format("{} `{}` not found", res, name); }

std::string UnknownBackupVersionError::Error() const {
  return fmt::format("backup '{}' has an unknown version, please use a newer version of 'keelmaster'", backup);
}

std::string UnsupportedBackupVersionError::Error() const {
  return fmt::format(
      "backup '{}' is an unsupported version, please use an older version of 'keelmaster'. See the 'Supported Backup "
      "Versions' section of the restore documentation for more information",
      backup);
}

// The field is printed as the directory because it holds the full name that failed to split into
// bucket and uuid.
std::string UnexpectedBucketFormatError::Error() const {
  return fmt::format(
      "directory '{}' doesn't appear to be a bucket backup, archive doesn't appear to have the expected format; "
      "multiple archives may be nested. See the 'NESTED ARCHIVES' section of the config documentation for more "
      "information",
      bucket);
}

std::string OpenError::Error() const { return fmt::format("Error opening archive at {} due to `{}`", dir, reason); }

std::string EmptyRangeError::Error() const { return fmt::format("Repository '{}' doesn't contain any backups", repo); }

base::Error NewNotFoundError(std::string res, std::string name) {
  return base::Error::From(NotFoundError{std::move(res), std::move(name)});
}

base::Error NewOpenError(std::string dir, base::Error reason) {
  // The reason is needed twice, in the record for its text and as the cause in the chain. It is
  // copied before the move below empties it.
  base::Error cause = reason;
  return base::Error::From(OpenError{std::move(dir), std::move(reason)}, std::move(cause));
}

}  // namespace backup::archive
