// A bounded cache of lookup answers: at most `max_size` entries, the oldest pushed out first.
//
// Keys stand in a ring in insertion order (not a least-recently-used list): adding to a full cache
// removes the key that was added longest ago, however often it was read. The entries live in a Map
// (warden/utils/map.h), so Get takes no lock of the cache: a hit is one lookup in the published
// snapshot plus one atomic increment. Hits and misses are counted for the statistics that the
// cluster manager asks for, and the capacity can change at run time (UpdateSize), keeping the
// newest entries.
//
// Thread safety: every method may be called from any thread at once. Add and UpdateSize are
// serialised by the cache's own lock, which Lock, TryLock and Unlock also expose; do not call them
// while holding it. GetStats reads without the lock and may see a size that is being changed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "warden/utils/map.h"

namespace warden::utils {

struct CacheStats {
  int max_size = 0;
  int size = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Cache {
 public:
  // A cache of `size` entries; a size below 1 counts as 1 (a ring needs a slot).
  explicit Cache(int size) : keys_(static_cast<std::size_t>(std::max(size, 1))), max_size_(std::max(size, 1)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value held for key, or nullptr; counts a hit or a miss.
  std::shared_ptr<const V> Get(const K& key) {
    std::shared_ptr<const V> v = items_.Load(key);
    (v ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
    return v;
  }

  // False when key is held already; the value held stays.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (items_.LoadOrStore(key, std::move(value)).second) return false;
    const int size = size_.load(std::memory_order_relaxed);
    const int max = max_size_.load(std::memory_order_relaxed);
    if (size < max) {
      size_.store(size + 1, std::memory_order_relaxed);
    } else {
      items_.Delete(*keys_[static_cast<std::size_t>(next_key_)]);
    }
    keys_[static_cast<std::size_t>(next_key_)] = key;
    next_key_ = (next_key_ + 1) % max;
    return true;
  }

  // Changes the capacity; false, doing nothing, for a size below 1 or equal to the present one.
  // Shrinking pushes out the oldest entries.
  bool UpdateSize(int n) {
    std::lock_guard lock(mu_);
    const int max = max_size_.load(std::memory_order_relaxed);
    if (n <= 0 || n == max) return false;
    if (n > max)
      Grow(n);
    else
      Shrink(n);
    max_size_.store(n, std::memory_order_relaxed);
    return true;
  }

  CacheStats GetStats() const {
    return {max_size_.load(std::memory_order_relaxed), size_.load(std::memory_order_relaxed),
            hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
  }

  // The ring as it stands (slot by slot, empty slots as nullopt) and the slot the next new key
  // takes; for diagnostics and tests.
  std::pair<std::vector<std::optional<K>>, int> Ring() const {
    std::lock_guard lock(mu_);
    return {keys_, next_key_};
  }

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  // The keys oldest first, from `from` through slot `next_key_` - 1, wrapping past the end when
  // `wrap` (the cache is full and the walk has not passed the end yet).
  std::vector<std::optional<K>> OldestFirst(int from, bool wrap) {
    std::vector<std::optional<K>> out;
    const int max = static_cast<int>(keys_.size());
    if (wrap) {
      for (int i = from; i < max; ++i) out.push_back(std::move(keys_[static_cast<std::size_t>(i)]));
      from = 0;
    }
    for (int i = from; i < next_key_; ++i) out.push_back(std::move(keys_[static_cast<std::size_t>(i)]));
    return out;
  }

  void Grow(int n) {
    const int size = size_.load(std::memory_order_relaxed);
    const bool full = size == static_cast<int>(keys_.size());
    std::vector<std::optional<K>> ring = full ? OldestFirst(next_key_, true) : std::move(keys_);
    ring.resize(static_cast<std::size_t>(n));
    keys_ = std::move(ring);
    next_key_ = size;
  }

  void Shrink(int n) {
    int size = size_.load(std::memory_order_relaxed);
    const int max = static_cast<int>(keys_.size());
    const bool full = size == max;
    int i = full ? next_key_ : 0;
    bool passed_end = false;
    while (size > n) {
      items_.Delete(*keys_[static_cast<std::size_t>(i)]);
      keys_[static_cast<std::size_t>(i)].reset();
      --size;
      if (++i == max) {
        i = 0;
        passed_end = true;
      }
    }
    std::vector<std::optional<K>> ring = OldestFirst(i, full && !passed_end);
    ring.resize(static_cast<std::size_t>(n));
    keys_ = std::move(ring);
    size_.store(size, std::memory_order_relaxed);
    next_key_ = size % n;
  }

  mutable std::mutex mu_;  // guards keys_, next_key_, writes of size_ and max_size_, changes of items_
  std::vector<std::optional<K>> keys_;  // the ring
  Map<K, V, Hash, Eq> items_;
  int next_key_ = 0;  // the slot the next new key takes; the oldest key's when full
  std::atomic<int> size_{0};
  std::atomic<int> max_size_;
  // Every lookup writes one of these: a line of their own keeps that off the map's published
  // snapshot, which every lookup reads.
  alignas(64) std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace warden::utils
