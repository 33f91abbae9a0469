// One std::shared_ptr that many threads load, store and compare-exchange, as
// std::atomic<std::shared_ptr<T>> does.
//
// The pointer is guarded by a spin bit that is held only while the pointer and its count are
// copied, the same scheme as the standard library's; but a load releases the bit with release
// order, so a later store is ordered after every load that saw the old value. (libstdc++ 12's
// std::atomic<std::shared_ptr> releases it with relaxed order after a load, which leaves that
// load's read and the next store unordered.) A value that is replaced is destroyed after the bit
// is released.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace base {

template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) : p_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    Guard g(busy_);
    return p_;
  }

  void store(std::shared_ptr<T> v) {
    Guard g(busy_);
    p_.swap(v);
  }  // the old value, now in v, goes after the guard

  // Replaces the pointer with desired when it points where expected does (true); otherwise
  // expected is set to the pointer held (false).
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> drop;  // destroyed after the guard
    Guard g(busy_);
    if (p_.get() == expected.get()) {
      drop = std::exchange(p_, std::move(desired));
      return true;
    }
    drop = std::exchange(expected, p_);
    return false;
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic<bool>& busy) : busy_(busy) {
      for (int spins = 0; busy_.exchange(true, std::memory_order_acquire);) {
        while (busy_.load(std::memory_order_relaxed))
          if (++spins > 64) std::this_thread::yield();
      }
    }
    ~Guard() { busy_.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic<bool>& busy_;
  };

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> p_;  // guarded by busy_
};

}  // namespace base
