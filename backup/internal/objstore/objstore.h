// Patterns of the backup module's object-store access: the scheme of an archive address, and the
// names of the objects that belong to an archive in an object store (per-vBucket metadata, store
// files, lock files, range files, temporary upload parts). Nothing in this system consults them
// yet; archives are mounted from local directories.
//
// Each pattern is compiled once, on first use, and is immutable afterwards; any thread may use
// them.
#pragma once

#include <span>

namespace re2 {
class RE2;
}

namespace backup::objstore {

// "^([^:]+)://": group 1 is the scheme of an archive address ("s3" of "s3://bucket/archive").
// The same pattern the AWS module keeps, not a second copy.
const re2::RE2& SchemeRE();

// Twelve whole-name patterns, in this order: collect-logs zip, failover-log file, Tarnwick shard,
// object-store lock file, Threnn data store, Threnn index, SQLite shard, snapshot file, stats
// file, sync marker, range file, and the temporary part of a multipart upload.
std::span<const re2::RE2* const> ObjectPatterns();

}  // namespace backup::objstore
