// A concurrent map for many readers and few writers: reads of keys that are already published take
// no lock.
//
// Readers look keys up in an immutable snapshot (`read`) that is swapped atomically as a whole;
// writers serialise on a mutex and keep a second map (`dirty`) of every live key, including keys
// the snapshot lacks. Once lookups that had to fall back to `dirty` number as many as its keys, it
// becomes the snapshot as it is (no copy); it is rebuilt from the snapshot only when the first new
// key arrives after such a promotion. Values already in the snapshot are updated, added back or
// deleted in place by compare-and-swap on their entry.
//
// A lookup of a published key takes no lock and leaves the snapshot's shared counts alone: each
// thread keeps the snapshot it saw last and reuses it while a generation counter says it is still
// the published one. Only the value found is copied out, as from a std::atomic<std::shared_ptr>.
//
// Values are held as std::shared_ptr<const V>: a lookup hands out the stored value itself, which
// stays valid for as long as the caller keeps the pointer, whatever happens to the map.
//
// Thread safety: every method may be called from any thread at once. Range sees each key at most
// once, with some value it held during the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/atomic_shared_ptr.h"

namespace warden::utils {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class Map {
 public:
  using Value = std::shared_ptr<const V>;

  Map() : id_(NextId()), read_(std::make_shared<const ReadOnly>()) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value held for key, or nullptr.
  Value Load(const K& key) {
    const ReadOnly& snapshot = Snapshot();
    if (const Entry* e = Find(*snapshot.m, key)) return e->Get();
    if (!snapshot.amended) return nullptr;

    std::lock_guard lock(mu_);
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (const Entry* e = Find(*read->m, key)) return e->Get();
    if (!read->amended) return nullptr;
    // An entry of dirty_ lives only while mu_ is held: a Delete may erase it next.
    const Entry* d = Find(*dirty_, key);
    Value v = d ? d->Get() : nullptr;
    MissLocked();
    return v;
  }

  void Store(const K& key, V value) {
    Value v = std::make_shared<const V>(std::move(value));
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (Entry* e = Find(*read->m, key); e && e->TryStore(v)) return;

    std::lock_guard lock(mu_);
    read = read_.load();
    if (Entry* e = Find(*read->m, key)) {
      if (e->Unexpunge()) (*dirty_)[key] = read->m->at(key);
      e->p.store(std::move(v));
    } else if (Entry* d = FindDirty(key)) {
      d->p.store(std::move(v));
    } else {
      AddLocked(key, std::move(v));
    }
  }

  // The value now held for key and whether it was there already (loaded); when it was not, value
  // is stored and returned.
  std::pair<Value, bool> LoadOrStore(const K& key, V value) {
    Value v = std::make_shared<const V>(std::move(value));
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (Entry* e = Find(*read->m, key)) {
      if (auto r = e->TryLoadOrStore(v); r.ok) return {std::move(r.actual), r.loaded};
    }

    std::lock_guard lock(mu_);
    read = read_.load();
    if (Entry* e = Find(*read->m, key)) {
      if (e->Unexpunge()) (*dirty_)[key] = read->m->at(key);
      auto r = e->TryLoadOrStore(v);  // cannot be expunged while mu_ is held
      return {std::move(r.actual), r.loaded};
    }
    if (Entry* d = FindDirty(key)) {
      auto r = d->TryLoadOrStore(v);
      MissLocked();
      return {std::move(r.actual), r.loaded};
    }
    AddLocked(key, v);
    return {std::move(v), false};
  }

  void Delete(const K& key) {
    std::shared_ptr<const ReadOnly> read = read_.load();
    Entry* e = Find(*read->m, key);
    if (!e && read->amended) {
      std::lock_guard lock(mu_);
      read = read_.load();
      e = Find(*read->m, key);
      if (!e && read->amended) dirty_->erase(key);
    }
    if (e) e->Delete();
  }

  // Calls fn(key, value) for each live key, in no defined order, until fn returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) {
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (read->amended) {
      std::lock_guard lock(mu_);
      read = read_.load();
      if (read->amended) {
        PromoteLocked();
        read = read_.load();
      }
    }
    for (const auto& [k, e] : *read->m) {
      Value v = e->Get();
      if (v && !fn(k, *v)) return;
    }
  }

 private:
  // One key's value: a value, nullptr (deleted), or Expunged() (deleted and absent from dirty_).
  struct Entry {
    explicit Entry(Value v) : p(std::move(v)) {}
    base::AtomicSharedPtr<const V> p;

    Value Get() const {
      Value v = p.load();
      return v == Expunged() ? nullptr : v;
    }
    // Swaps v in unless the entry is expunged.
    bool TryStore(const Value& v) {
      Value cur = p.load();
      while (cur != Expunged()) {
        if (p.compare_exchange(cur, v)) return true;
      }
      return false;
    }
    // Called with mu_ held: an expunged entry becomes deleted; true when it was expunged.
    bool Unexpunge() {
      Value cur = Expunged();
      return p.compare_exchange(cur, nullptr);
    }
    // Called with mu_ held while dirty_ is built: a deleted entry becomes expunged; true when the
    // entry is expunged (and so left out of dirty_).
    bool TryExpunge() {
      Value cur = p.load();
      while (!cur) {
        if (p.compare_exchange(cur, Expunged())) return true;
      }
      return cur == Expunged();
    }
    void Delete() {
      Value cur = p.load();
      while (cur && cur != Expunged()) {
        if (p.compare_exchange(cur, nullptr)) return;
      }
    }
    struct LoadOrStoreResult {
      Value actual;
      bool loaded = false;
      bool ok = false;  // false: the entry is expunged, nothing was done
    };
    LoadOrStoreResult TryLoadOrStore(const Value& v) {
      Value cur = p.load();
      for (;;) {
        if (cur == Expunged()) return {};
        if (cur) return {cur, true, true};
        if (p.compare_exchange(cur, v)) return {v, false, true};
      }
    }
  };

  using EntryMap = std::unordered_map<K, std::shared_ptr<Entry>, Hash, Eq>;

  // A published snapshot; never changed once published, only replaced.
  struct ReadOnly {
    std::shared_ptr<const EntryMap> m = std::make_shared<const EntryMap>();
    bool amended = false;  // dirty_ holds keys that m lacks
  };

  // The marker of an expunged entry: a value of its own that no caller ever sees.
  static const Value& Expunged() {
    static const Value marker = std::make_shared<const V>();
    return marker;
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // The published snapshot. Each thread keeps the one it saw last and takes it again while the
  // generation has not moved, so that hits do not contend on the snapshot's shared counts. (A
  // kept snapshot holds no reference to its map; a thread keeps one, of the map it read last.)
  // The reference stays valid until this thread's next Snapshot().
  const ReadOnly& Snapshot() const {
    struct Kept {
      uint64_t map_id = 0;
      uint64_t generation = 0;
      std::shared_ptr<const ReadOnly> read;
    };
    static thread_local Kept kept;
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (kept.map_id != id_ || kept.generation != generation) {
      kept.read = read_.load();  // published before `generation`, so at least as new
      kept.map_id = id_;
      kept.generation = generation;
    }
    return *kept.read;
  }

  void PublishLocked(std::shared_ptr<const ReadOnly> read) {
    read_.store(std::move(read));
    generation_.fetch_add(1, std::memory_order_release);
  }

  static Entry* Find(const EntryMap& m, const K& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second.get();
  }

  Entry* FindDirty(const K& key) const { return dirty_ ? Find(*dirty_, key) : nullptr; }

  // A new key: dirty_ is built first if a promotion left none.
  void AddLocked(const K& key, Value v) {
    std::shared_ptr<const ReadOnly> read = read_.load();
    if (!read->amended) {
      BuildDirtyLocked(*read->m);
      PublishLocked(std::make_shared<const ReadOnly>(ReadOnly{read->m, true}));
    }
    (*dirty_)[key] = std::make_shared<Entry>(std::move(v));
  }

  void BuildDirtyLocked(const EntryMap& m) {
    if (dirty_) return;
    dirty_ = std::make_unique<EntryMap>();
    dirty_->reserve(m.size());
    for (const auto& [k, e] : m)
      if (!e->TryExpunge()) dirty_->emplace(k, e);
  }

  void MissLocked() {
    if (++misses_ < dirty_->size()) return;
    PromoteLocked();
  }

  void PromoteLocked() {
    auto m = std::make_shared<const EntryMap>(std::move(*dirty_));
    PublishLocked(std::make_shared<const ReadOnly>(ReadOnly{std::move(m), false}));
    dirty_.reset();
    misses_ = 0;
  }

  const uint64_t id_;  // tells maps apart in the threads' kept snapshots
  std::mutex mu_;  // guards dirty_, misses_ and replacing read_
  base::AtomicSharedPtr<const ReadOnly> read_;
  std::atomic<uint64_t> generation_{0};  // counts replacements of read_
  std::unique_ptr<EntryMap> dirty_;  // null right after a promotion
  std::size_t misses_ = 0;
};

}  // namespace warden::utils
