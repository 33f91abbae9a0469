#include "quillon/kv/memdqrequest_pool.h"

namespace quillon {

namespace {

// The lists of the calling thread, for telling the owner's Give from another thread's.
thread_local const recordFreeList* thisThreadLists = nullptr;

}  // namespace

const std::shared_ptr<recordFreeList>& recordFreeList::ForThisThread() {
  thread_local const std::shared_ptr<recordFreeList> lists = [] {
    auto made = std::make_shared<recordFreeList>();
    thisThreadLists = made.get();
    return made;
  }();
  return lists;
}

recordFreeList::~recordFreeList() {
  // The last holder: the thread has ended or never takes again, and no record is out.
  if (thisThreadLists == this) thisThreadLists = nullptr;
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
    for (freeBlock* b = c.returned.exchange(nullptr, std::memory_order_acquire); b != nullptr;) {
      freeBlock* next = b->next;
      if (c.own.size() < kMaxKept) {
        c.own.push_back(b);
      } else {
        ::operator delete(b);
      }
      b = next;
    }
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
  // Push only: the owner takes the whole stack at once, so a node is never popped under a push.
  freeBlock* head = c.returned.load(std::memory_order_relaxed);
  do {
    b->next = head;
  } while (!c.returned.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace quillon
