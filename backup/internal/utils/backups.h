// The choice of a range of backups from a repository's backup list.
//
// A backup is named by its creation time in RFC 3339 form (optional fractional seconds, a zone
// "Z" or a signed offset) with every ":" written as "_": 2025-03-07T10_15_00.5+01_00. A bound of
// a range is a position (1 is the oldest backup), a keyword ("start" or "oldest" for the first
// backup, "end" or "latest" for the last), a short date day-month-year (07-03-2025, midnight UTC;
// as an end, the end of that day), or a backup name (also written with ":"). Times compare as
// instants, whatever their zones.
//
// Conditions callers compare against are the Err* values below, reachable with base::Is through
// the wrapping ("failed to filter backups: failed to filter by index: invalid end backup index").
// Pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace backup::utils {

inline const base::Error ErrEmptyBackupRange = base::Error::New("backup range resulted in an empty list of backups");
inline const base::Error ErrSingleBackupInRange = base::Error::New("backup range resulted in a single backup");
inline const base::Error ErrInvalidStartIndex = base::Error::New("invalid start backup index");
inline const base::Error ErrInvalidEndIndex = base::Error::New("invalid end backup index");
inline const base::Error ErrStartBeforeEnd = base::Error::New("invalid range start cannot be before end");
inline const base::Error ErrInvalidStaticBackup =
    base::Error::New("backup name provided is not one of the backups in this repository");
inline const base::Error ErrInvalidKeywordUsage =
    base::Error::New("invalid keyword usage start/oldest must come before end/latest");
inline const base::Error ErrInvalidLongDateBackupRange =
    base::Error::New("backup names provided do not exist in the list of current backups");
inline const base::Error ErrInvalidRangeFormat = base::Error::New(
    "invalid range format, expected two indexes or two dates; the keywords [start, oldest, end, latest] are also "
    "valid");

// The backups (oldest first) from start to end, in list order. An empty selection fails with
// ErrEmptyBackupRange unless allowEmpty, a single backup with ErrSingleBackupInRange unless
// allowSingle. For a range of two backup names, both must name existing backups
// (ErrInvalidLongDateBackupRange) unless disableExactBackupCheck; equal names select exactly the
// backup of that name, byte for byte.
base::Result<std::vector<std::string>> FilterBackups(const std::vector<std::string>& backups, std::string_view start,
                                                     std::string_view end, bool allowEmpty, bool allowSingle,
                                                     bool disableExactBackupCheck);

// The time a backup name stands for ("_" read as ":").
base::Result<base::Time> ConvertBackupNameToTime(std::string_view name);

}  // namespace backup::utils
