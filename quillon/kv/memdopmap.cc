/*
 * Keeps two tables keyed by opaque. A request enters the first when it is given its number and
 * leaves through a lookup, a removal by identity or a drain; single removals recycle the map node
 * for the next insertion. The second pairs a map with a list in insertion order, and both must
 * change together, since each map item holds the iterator of its list element.
 */
#include "quillon/kv/memdopmap.h"

#include <algorithm>
#include <utility>

namespace quillon {

void memdOpMap::Add(std::shared_ptr<memdQRequest> req) {
  do {
    ++opaque_;
  } while (requests_.contains(opaque_));
  req->SetOpaque(opaque_);
  if (spare_.empty()) {
    requests_.emplace(opaque_, std::move(req));
  } else {
    // The loop above found the key free, so this insertion cannot be refused.
    requestMap::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = opaque_;
    node.mapped() = std::move(req);
    requests_.insert(std::move(node));
  }
  peak_ = std::max(peak_, requests_.size());
}

std::shared_ptr<memdQRequest> memdOpMap::takeOut(requestMap::iterator it) {
  requestMap::node_type node = requests_.extract(it);
  std::shared_ptr<memdQRequest> req = std::move(node.mapped());
  // The node's pointer was moved out, so a spare keeps no request alive. The peak never falls: 10
  // gives a limit of 64 spares, 500 gives 500, 10000 gives 4096.
  if (spare_.size() < std::clamp(peak_, kSpareNodes, kMaxSpareNodes)) spare_.push_back(std::move(node));
  return req;
}

bool memdOpMap::Remove(const memdQRequest& req) {
  const auto it = requests_.find(std::atomic_ref<uint32_t>(const_cast<uint32_t&>(req.opaque)).load());
  // The opaque may by now belong to another request, so identity is compared too.
  if (it == requests_.end() || it->second.get() != &req) return false;
  (void)takeOut(it);
  return true;
}

std::shared_ptr<memdQRequest> memdOpMap::Find(uint32_t opaque) const {
  const auto it = requests_.find(opaque);
  return it == requests_.end() ? nullptr : it->second;
}

std::shared_ptr<memdQRequest> memdOpMap::FindOpenStream(uint16_t vbucket) const {
  for (const auto& [opaque, req] : requests_) {
    if (req->magic == memd::CmdMagicReq && req->command == memd::CmdDcpStreamReq && req->vbucket == vbucket) return req;
  }
  return nullptr;
}

std::shared_ptr<memdQRequest> memdOpMap::FindAndMaybeRemove(uint32_t opaque, bool force) {
  const auto it = requests_.find(opaque);
  if (it == requests_.end()) return nullptr;
  // A persistent request stays registered, so later responses with its opaque still find it.
  if (force || !it->second->Persistent) return takeOut(it);
  return it->second;
}

std::vector<std::shared_ptr<memdQRequest>> memdOpMap::FindAndRemoveAllPersistent() {
  std::vector<std::shared_ptr<memdQRequest>> out;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second->Persistent) {
      out.push_back(std::move(it->second));
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void memdOpMap::Drain(const std::function<void(const std::shared_ptr<memdQRequest>&)>& fn) {
  std::unordered_map<uint32_t, std::shared_ptr<memdQRequest>> drained;
  // Swapping first leaves the map empty while fn runs, so fn may add or remove entries without
  // disturbing the loop; requests it adds are not visited.
  drained.swap(requests_);
  for (const auto& [opaque, req] : drained) fn(req);
}

bool memdOpTombstoneStore::Add(uint32_t opaque, const memdOpTombstone& tombstone) {
  // Dropping the old entry first frees its slot: with capacity 2 holding 5 and 6, adding 5 again
  // evicts nothing and leaves 6 the oldest.
  if (const auto it = tombstones_.find(opaque); it != tombstones_.end()) {
    opaqueList_.erase(it->second.elem);
    tombstones_.erase(it);
  }
  bool evicted = false;
  // A capacity of 0 means no limit.
  if (capacity_ > 0 && opaqueList_.size() >= capacity_) {
    tombstones_.erase(opaqueList_.front());
    opaqueList_.pop_front();
    evicted = true;
  }
  opaqueList_.push_back(opaque);
  tombstones_.emplace(opaque, item{tombstone, std::prev(opaqueList_.end())});
  return evicted;
}

std::optional<memdOpTombstone> memdOpTombstoneStore::FindAndMaybeRemove(uint32_t opaque) {
  const auto it = tombstones_.find(opaque);
  if (it == tombstones_.end()) return std::nullopt;
  memdOpTombstone meta = it->second.meta;
  // The list goes first, because its iterator lives in the map item erased next.
  opaqueList_.erase(it->second.elem);
  tombstones_.erase(it);
  return meta;
}

}  // namespace quillon
