// The vBucket map of a bucket routed by vBucket: which server holds the active copy and the
// replicas of every vBucket, and which vBucket a document key falls in.
//
// A key's vBucket is bits 16 to 30 of the key's CRC-32 (zlib's crc32) modulo the number of
// vBuckets; the key is the document key alone, without its collection id. Server indexes are
// positions in the route configuration's key-value endpoint list; -1 means that no server holds
// that copy (during a failover), which callers treat as "no server".
//
// The map shares the decoded document's list instead of copying it, and is never changed once
// built. Lookups (VbucketByKey, NodeByVbucket, NodeByKey) allocate nothing. Errors come back as
// the package's internal twins, so base::Is finds ErrInvalidVBucket and ErrInvalidReplica.
//
// Thread safety: immutable; any number of threads may read one map at once without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

// Per vBucket (index = vBucket id) the server indexes: the active copy first, then the replicas.
using vbucketEntries = std::vector<std::vector<int>>;

class vbucketMap {
 public:
  // No vBuckets: IsValid is false and every lookup fails with ErrInvalidVBucket.
  vbucketMap() = default;

  // At least one vBucket, and the first vBucket's list is non-empty.
  bool IsValid() const;
  int NumVbuckets() const { return static_cast<int>(entries().size()); }
  int NumReplicas() const { return numReplicas_; }
  const vbucketEntries& Entries() const { return entries(); }

  // 0 on a map without vBuckets, which NodeByVbucket then refuses.
  uint16_t VbucketByKey(std::span<const uint8_t> key) const;
  uint16_t VbucketByKey(std::string_view key) const {
    return VbucketByKey(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

  // The server index of copy `replicaID` (0 the active copy) of the vBucket; may be -1.
  // ErrInvalidVBucket for a vBucket not below NumVbuckets (compared as 16-bit numbers),
  // ErrInvalidReplica for a position past the vBucket's list.
  base::Result<int> NodeByVbucket(uint16_t vbID, uint32_t replicaID) const;
  base::Result<int> NodeByKey(std::span<const uint8_t> key, uint32_t replicaID) const {
    return NodeByVbucket(VbucketByKey(key), replicaID);
  }
  base::Result<int> NodeByKey(std::string_view key, uint32_t replicaID) const {
    return NodeByVbucket(VbucketByKey(key), replicaID);
  }

  // The ascending vBuckets whose active copy is on server `index`; empty when a higher index
  // holds some but this one none. ErrInvalidReplica for a negative index or one above the
  // highest active index met.
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int index) const;
  // One list per server index, from 0 up to the highest index met at position `replicaID`: the
  // ascending vBuckets whose copy at that position is on that server. vBuckets without that
  // copy, or whose index there is negative, are left out. ErrInvalidReplica for a negative
  // position.
  base::Result<std::vector<std::vector<uint16_t>>> VbucketsByServer(int replicaID) const;

 private:
  friend vbucketMap newVbucketMap(std::shared_ptr<const vbucketEntries> entries, int numReplicas);

  const vbucketEntries& entries() const;

  std::shared_ptr<const vbucketEntries> entries_;  // null: no vBuckets
  int numReplicas_ = 0;
};

// The map over a decoded document's "vBucketMap" and "numReplicas", shared, not copied. parseConfig
// has bounded its server indexes by the server list and numReplicas by the longest vBucket list's
// length;
// IsValid tells whether it can route.
vbucketMap newVbucketMap(std::shared_ptr<const vbucketEntries> entries, int numReplicas);

}  // namespace quillon
