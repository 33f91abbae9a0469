/*
 * Routes a document key in two steps: its CRC picks a vBucket, and the vBucket's list gives the
 * server index of the wanted copy. VbucketsByServer inverts the table for one copy position, and
 * VbucketsOnServer takes a single server from that inversion at position 0. Reads go through
 * entries(), so a null list behaves as an empty one.
 */
#include "quillon/topology/vbucketmap.h"

#include <zlib.h>

#include <utility>

#include "quillon/core/errors.h"

namespace quillon {

namespace {
// Lets entries() return a reference even when the map holds no list.
const vbucketEntries kNoEntries;
}  // namespace

vbucketMap newVbucketMap(std::shared_ptr<const vbucketEntries> entries, int numReplicas) {
  vbucketMap m;
  m.entries_ = std::move(entries);
  m.numReplicas_ = numReplicas;
  return m;
}

const vbucketEntries& vbucketMap::entries() const { return entries_ ? *entries_ : kNoEntries; }

bool vbucketMap::IsValid() const { return !entries().empty() && !entries().front().empty(); }

uint16_t vbucketMap::VbucketByKey(std::span<const uint8_t> key) const {
  const auto n = static_cast<uint32_t>(entries().size());
  // A map without vBuckets has no key space; 0 is then refused by NodeByVbucket instead of
  // dividing by zero.
  if (n == 0) return 0;
  const auto crc = static_cast<uint32_t>(crc32_z(0, key.data(), key.size()));
  // For "foo" the upper half of the CRC is 0x8c73, masked to 0x0c73 = 3187, and 3187 % 1024 = 115.
  return static_cast<uint16_t>(((crc >> 16) & 0x7fff) % n);
}

base::Result<int> vbucketMap::NodeByVbucket(uint16_t vbID, uint32_t replicaID) const {
  const vbucketEntries& e = entries();
  if (vbID >= static_cast<uint16_t>(e.size())) return std::unexpected(errInvalidVBucket);
  const std::vector<int>& servers = e[vbID];
  if (replicaID >= static_cast<uint32_t>(servers.size())) return std::unexpected(errInvalidReplica);
  return servers[replicaID];
}

base::Result<std::vector<std::vector<uint16_t>>> vbucketMap::VbucketsByServer(int replicaID) const {
  if (replicaID < 0) return std::unexpected(errInvalidReplica);
  const auto pos = static_cast<std::size_t>(replicaID);
  std::vector<std::vector<uint16_t>> byServer;
  const vbucketEntries& e = entries();
  for (std::size_t vb = 0; vb < e.size(); ++vb) {
    // Negative indexes must go before the cast below, which would turn -1 into a huge size.
    if (e[vb].size() <= pos || e[vb][pos] < 0) continue;
    const auto server = static_cast<std::size_t>(e[vb][pos]);
    // Growing to the highest index met leaves empty lists for servers in between.
    if (byServer.size() <= server) byServer.resize(server + 1);
    byServer[server].push_back(static_cast<uint16_t>(vb));
  }
  return byServer;
}

base::Result<std::vector<uint16_t>> vbucketMap::VbucketsOnServer(int index) const {
  auto byServer = VbucketsByServer(0);
  if (!byServer) return std::unexpected(byServer.error());
  if (index < 0 || static_cast<std::size_t>(index) >= byServer->size()) return std::unexpected(errInvalidReplica);
  return std::move((*byServer)[static_cast<std::size_t>(index)]);
}

}  // namespace quillon
