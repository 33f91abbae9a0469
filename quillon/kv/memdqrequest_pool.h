// Request records from a free list of the thread that makes them, so that an operation's record
// (its request with whatever the operation keeps beside it) costs no allocation once the thread's
// list holds a few.
//
// A record is usually freed on another thread (a connection's read thread runs the callback that
// drops the last reference), so each list has two halves: the owner's plain stack, and a
// lock-free stack other threads push onto, which the owner takes over whole when its own runs
// dry. No lock is shared between threads or connections. A list lives as long as its thread or
// its last record out, whichever ends later.
//
// Under AddressSanitizer the records come straight from the heap, so that a request used after
// its last owner let go is still reported.
//
// Thread safety: records may be made on any thread and freed on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quillon {

// The free lists of one thread, one per size class; sizes above the largest class come from the
// heap.
class recordFreeList {
 public:
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kClasses = 32;  // records up to 2 KiB
  static constexpr std::size_t kMaxKept = 1024;  // per class on the owner's stack

  ~recordFreeList();

  // The calling thread's lists; made at its first record.
  static const std::shared_ptr<recordFreeList>& ForThisThread();

  // A block of at least size bytes. Called by the owning thread only.
  void* Take(std::size_t size);
  // Gives back a block Take returned for size. Any thread.
  void Give(void* block, std::size_t size);

 private:
  struct freeBlock {
    freeBlock* next;
  };
  struct sizeClass {
    std::vector<freeBlock*> own;  // the owner's
    std::atomic<freeBlock*> returned{nullptr};  // pushed by other threads
  };
  static bool pooled(std::size_t size) { return size <= kGranule * kClasses; }
  static std::size_t classOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

  sizeClass classes_[kClasses];
};

// An allocator for std::allocate_shared that draws from the making thread's lists. Each copy
// (the record's control block keeps one) holds those lists alive.
template <class T>
class recordAllocator {
 public:
  using value_type = T;

  recordAllocator() : lists_(recordFreeList::ForThisThread()) {}
  template <class U>
  recordAllocator(const recordAllocator<U>& o) noexcept : lists_(o.lists_) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
#else
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned as operator new's");
    return static_cast<T*>(lists_->Take(n * sizeof(T)));
#endif
  }
  void deallocate(T* p, std::size_t n) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(p, n * sizeof(T), std::align_val_t{alignof(T)});
#else
    lists_->Give(p, n * sizeof(T));
#endif
  }

  template <class U>
  bool operator==(const recordAllocator<U>& o) const noexcept {
    return lists_ == o.lists_;
  }

 private:
  template <class U>
  friend class recordAllocator;
  std::shared_ptr<recordFreeList> lists_;
};

// A new record of type T from the calling thread's lists.
template <class T, class... Args>
std::shared_ptr<T> makeRecord(Args&&... args) {
  return std::allocate_shared<T>(recordAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace quillon
