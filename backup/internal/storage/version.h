// Layout versions of a traditional backup directory and of the bucket stores below it. A backup's
// ".version" file and a store's ".storage_meta" both carry one; the archive reader opens versions
// BackupDirectoryVersionMinSupported to BackupDirectoryVersionCurrent and takes a backup without
// version file for BackupDirectoryVersion0. Plain constants.
#pragma once

#include <cstdint>

namespace backup::storage {

using BackupDirectoryVersion = int64_t;

inline constexpr BackupDirectoryVersion BackupDirectoryVersion0 = 1;
inline constexpr BackupDirectoryVersion BackupDirectoryVersion1 = 2;
inline constexpr BackupDirectoryVersion BackupDirectoryVersion2 = 3;
inline constexpr BackupDirectoryVersion BackupDirectoryVersion3 = 4;
inline constexpr BackupDirectoryVersion BackupDirectoryVersion4 = 5;
inline constexpr BackupDirectoryVersion BackupDirectoryVersion5 = 6;
inline constexpr BackupDirectoryVersion BackupDirectoryVersion6 = 7;
inline constexpr BackupDirectoryVersion BackupDirectoryVersionMinSupported = BackupDirectoryVersion2;
inline constexpr BackupDirectoryVersion BackupDirectoryVersionCurrent = BackupDirectoryVersion6;

}  // namespace backup::storage
