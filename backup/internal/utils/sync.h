// Two small concurrency types shared by the lock file and the transfer statistics.
//
// AtomicBool: a flag held as 0 or 1 in a 32-bit word; every operation is atomic, so any number of
// threads may use one. Its JSON form is the literal true or false. Copying reads the source once
// (so records that hold flags stay copyable); a copy is a new, independent flag.
//
// ConcurrentSlice: a list guarded by its own mutex; every operation holds the mutex for its whole
// duration. Get and Remove take an index inside the list: any other index is a programming error
// and stops the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/internal/assert/assert.h"
#include "base/json.h"

namespace backup::utils {

class AtomicBool {
 public:
  AtomicBool() = default;
  explicit AtomicBool(bool value) : value_(value ? 1 : 0) {}
  AtomicBool(const AtomicBool& other) : value_(other.value_.load()) {}
  AtomicBool& operator=(const AtomicBool& other) {
    value_.store(other.value_.load());
    return *this;
  }

  bool Load() const { return value_.load() != 0; }
  void Store(bool value) { value_.store(value ? 1 : 0); }
  // The previous value.
  bool Swap(bool value) { return value_.exchange(value ? 1 : 0) != 0; }
  // Sets `new_value` only when the flag holds `old_value`; whether it did.
  bool CompareAndSwap(bool old_value, bool new_value) {
    uint32_t expected = old_value ? 1 : 0;
    return value_.compare_exchange_strong(expected, new_value ? 1 : 0);
  }

  void MarshalJSON(base::JsonWriter& w) const { w.Bool(Load()); }

 private:
  std::atomic<uint32_t> value_{0};
};

template <class T = std::string>
class ConcurrentSlice {
 public:
  ConcurrentSlice() = default;

  T Get(std::size_t index) const {
    std::lock_guard lock(mu_);
    assert::LessThan(index, items_.size(), "index out of range");
    return items_[index];
  }
  // Deletes the item at index; the others keep their order.
  void Remove(std::size_t index) {
    std::lock_guard lock(mu_);
    assert::LessThan(index, items_.size(), "index out of range");
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  void Append(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<T> Copy() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // The items; the slice is left empty.
  std::vector<T> Drain() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  mutable std::mutex mu_;  // guards items_
  std::vector<T> items_;
};

}  // namespace backup::utils
