// Request records from a free list of the thread that makes them, so that an operation's record
// (its request with whatever the operation keeps beside it) costs no allocation once the thread's
// list holds a few.
//
// A record is usually freed on another thread (a connection's read thread runs the callback that
// drops the last reference), so each list has two halves: the owner's plain stack, and a
// lock-free stack other threads push onto, which the owner takes over whole when its own runs
// dry. No lock is shared between threads or connections. Each half keeps at most kMaxKept blocks
// per size class; the rest go back to the heap.
//
// Lifetime: a list lives as long as its thread's hold on it or its last record out, whichever
// ends later. When the thread's hold ends (at thread exit, or for the main thread before the
// static objects' destructors), the list is orphaned: records freed from then on, on any thread,
// go to the heap, and records made on that thread from then on (by later thread_local or static
// destructors) come from the heap. So no block is ever given into a list that is gone, and the
// owner's stack is only touched by its thread while that thread holds it.
//
// Under AddressSanitizer the operations' records come straight from the heap, so that a request
// used after its last owner let go is still reported; recordAllocator<T, true> keeps the lists
// there too, for the lists' own tests.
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
  static constexpr std::size_t kMaxKept = 1024;  // per class, on each half

  ~recordFreeList();

  // The calling thread's lists, made at its first record; empty once the thread's hold on them
  // has ended (during its exit), when records come from the heap.
  static std::shared_ptr<recordFreeList> ForThisThread();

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
    // At least the number of blocks on returned (raised before a push, lowered after a take).
    std::atomic<std::size_t> returnedCount{0};
  };
  struct threadHold;
  static bool pooled(std::size_t size) { return size <= kGranule * kClasses; }
  static std::size_t classOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

  sizeClass classes_[kClasses];
  // Set when the owning thread's hold ends: from then on, freed blocks go to the heap.
  std::atomic<bool> orphaned_{false};
};

// Whether operations' records come from the lists (not under AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecordsPooled = false;
#else
inline constexpr bool kRecordsPooled = true;
#endif

// An allocator for std::allocate_shared that draws from the making thread's lists (or the heap,
// when Pooled is false or the thread's hold has ended). Each copy (the record's control block
// keeps one) holds those lists alive. It allocates on the thread that made it.
template <class T, bool Pooled = kRecordsPooled>
class recordAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = recordAllocator<U, Pooled>;
  };

  recordAllocator() {
    if constexpr (Pooled) lists_ = recordFreeList::ForThisThread();
  }
  template <class U>
  recordAllocator(const recordAllocator<U, Pooled>& o) noexcept : lists_(o.lists_) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are aligned as operator new's");
    if (!lists_) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(lists_->Take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!lists_) return ::operator delete(p);
    lists_->Give(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const recordAllocator<U, Pooled>& o) const noexcept {
    return lists_ == o.lists_;
  }

 private:
  template <class U, bool>
  friend class recordAllocator;
  std::shared_ptr<recordFreeList> lists_;
};

// A new record of type T from the calling thread's lists.
template <class T, class... Args>
std::shared_ptr<T> makeRecord(Args&&... args) {
  return std::allocate_shared<T>(recordAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace quillon
