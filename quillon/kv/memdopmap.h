// The request tables of one key-value connection: the requests written and waiting for their
// response, by opaque (memdOpMap), and what cancelled requests left behind for reporting their
// late answers as orphans (memdOpTombstoneStore).
//
// memdOpMap hands out the opaques: the counter is the last opaque handed out (0 at first), each
// Add takes the next one, wrapping from 4294967295 to 0, and skips any opaque that is still
// registered. Without that skip a request waiting across 2^32 later ones (a stalled statistics
// stream) would be overwritten and another request would receive its answers.
//
// Thread safety: neither table is safe for concurrent use; the owning connection's lock guards
// every call. The opaque is stored into the request atomically, since error reporting reads it
// without that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "quillon/kv/memdoptombstone.h"
#include "quillon/kv/memdqrequest.h"

namespace quillon {

class memdOpMap {
 public:
  // Gives req the next free opaque and registers it under that opaque.
  void Add(std::shared_ptr<memdQRequest> req);
  // Drops req's registration; true when req itself was registered under its opaque.
  bool Remove(const memdQRequest& req);
  std::shared_ptr<memdQRequest> Find(uint32_t opaque) const;
  // A registered stream request (magic 0x80, opcode 0x53) of that vBucket.
  std::shared_ptr<memdQRequest> FindOpenStream(uint16_t vbucket) const;
  // The registered request, removed when force is set or it is not persistent.
  std::shared_ptr<memdQRequest> FindAndMaybeRemove(uint32_t opaque, bool force);
  std::vector<std::shared_ptr<memdQRequest>> FindAndRemoveAllPersistent();
  std::size_t Size() const { return requests_.size(); }
  // Calls fn for every registered request, in no particular order, then empties the map.
  void Drain(const std::function<void(const std::shared_ptr<memdQRequest>&)>& fn);

  // For tests: the counter, as if `last` had just been handed out.
  void setOpaqueForTest(uint32_t last) { opaque_ = last; }

 private:
  using requestMap = std::unordered_map<uint32_t, std::shared_ptr<memdQRequest>>;
  // Takes the entry out, keeping its node for a later Add: a write then allocates no node.
  std::shared_ptr<memdQRequest> takeOut(requestMap::iterator it);

  uint32_t opaque_ = 0;
  requestMap requests_;
  // Empty nodes, as many as the map has held at once (at least kSpareNodes, at most kMaxSpareNodes):
  // a connection whose responses come in bursts larger than the spares would allocate again.
  std::vector<requestMap::node_type> spare_;
  std::size_t peak_ = 0;
  static constexpr std::size_t kSpareNodes = 64;
  static constexpr std::size_t kMaxSpareNodes = 4096;
};

class memdOpTombstoneStore {
 public:
  explicit memdOpTombstoneStore(std::size_t capacity) : capacity_(capacity) {}

  // Stores the tombstone under opaque (replacing one stored there already); when the store was
  // full, the oldest entry goes first. True when that evicted one.
  bool Add(uint32_t opaque, const memdOpTombstone& tombstone);
  // The tombstone of opaque, taken out of the store.
  std::optional<memdOpTombstone> FindAndMaybeRemove(uint32_t opaque);
  std::size_t Size() const { return tombstones_.size(); }

 private:
  struct item {
    memdOpTombstone meta;
    std::list<uint32_t>::iterator elem;
  };
  std::unordered_map<uint32_t, item> tombstones_;
  std::list<uint32_t> opaqueList_;  // oldest first
  std::size_t capacity_;
};

}  // namespace quillon
