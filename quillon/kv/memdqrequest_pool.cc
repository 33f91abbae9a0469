#include "quillon/kv/memdqrequest_pool.h"

namespace quillon {

namespace {

// The lists the calling thread holds, for telling the owner's Give from another thread's. Plain
// pointers and flags (trivially destructible), so they stay readable through the thread's exit,
// after its thread_local objects with destructors are gone.
thread_local recordFreeList* thisThreadLists = nullptr;
thread_local bool thisThreadHoldEnded = false;

}  // namespace

// The thread's hold on its lists. Its destructor orphans them before letting go, and clears the
// thread's pointer, so that a record freed or made later on this thread (by a thread_local or
// static object destroyed after it) never reaches the owner's stack, and the pointer never
// outlives the list (whose address a new list on another thread could reuse).
struct recordFreeList::threadHold {
  std::shared_ptr<recordFreeList> lists = std::make_shared<recordFreeList>();

  threadHold() { thisThreadLists = lists.get(); }
  ~threadHold() {
    thisThreadLists = nullptr;
    thisThreadHoldEnded = true;
    lists->orphaned_.store(true, std::memory_order_release);
  }
};

std::shared_ptr<recordFreeList> recordFreeList::ForThisThread() {
  if (thisThreadHoldEnded) return nullptr;
  thread_local threadHold hold;
  return hold.lists;
}

recordFreeList::~recordFreeList() {
  // The last holder: the thread's hold has ended and no record is out.
  for (sizeClass& c : classes_) {
    for (freeBlock* b : c.own) ::operator delete(b);
    for (freeBlock* b = c.returned.exchange(nullptr, std::memory_order_acquire); b != nullptr;) {
      freeBlock* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }
}

void* recordFreeList::Take(std::size_t size) {
  if (!pooled(size)) return ::operator new(size);
  sizeClass& c = classes_[classOf(size)];
  if (c.own.empty()) {
    std::size_t taken = 0;
    for (freeBlock* b = c.returned.exchange(nullptr, std::memory_order_acquire); b != nullptr; ++taken) {
      freeBlock* next = b->next;
      if (c.own.size() < kMaxKept) {
        c.own.push_back(b);
      } else {
        ::operator delete(b);
      }
      b = next;
    }
    c.returnedCount.fetch_sub(taken, std::memory_order_relaxed);
  }
  if (c.own.empty()) return ::operator new((classOf(size) + 1) * kGranule);
  void* b = c.own.back();
  c.own.pop_back();
  return b;
}

void recordFreeList::Give(void* block, std::size_t size) {
  if (!pooled(size)) {
    ::operator delete(block);
    return;
  }
  sizeClass& c = classes_[classOf(size)];
  auto* b = static_cast<freeBlock*>(block);
  if (thisThreadLists == this) {
    if (c.own.size() >= kMaxKept) {
      ::operator delete(b);
    } else {
      c.own.push_back(b);
    }
    return;
  }
  // Nobody takes from an orphaned list any more; a full stack waits for its owner.
  if (orphaned_.load(std::memory_order_acquire)) {
    ::operator delete(b);
    return;
  }
  if (c.returnedCount.fetch_add(1, std::memory_order_relaxed) >= kMaxKept) {
    c.returnedCount.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(b);
    return;
  }
  // Push only: the owner takes the whole stack at once, so a node is never popped under a push.
  freeBlock* head = c.returned.load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!c.returned.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace quillon
