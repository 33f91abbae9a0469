#include "quillon/kv/memdqrequest_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillon {
namespace {

// Records from the lists even where operations' records bypass them (AddressSanitizer), so that
// the sanitizer sees the lists' own frees.
template <class T, class... Args>
std::shared_ptr<T> makePooledTestRecord(Args&&... args) {
  return std::allocate_shared<T>(recordAllocator<T, true>(), std::forward<Args>(args)...);
}

TEST(RecordFreeListTest, BlocksComeBackToTheirClassWhoeverGivesThem) {
  // The owner's own stack: the block just given is the next one of its class, not of another.
  std::thread([] {
    const std::shared_ptr<recordFreeList>& lists = recordFreeList::ForThisThread();
    void* a = lists->Take(100);
    lists->Give(a, 100);
    void* other = lists->Take(200);
    EXPECT_NE(other, a);
    EXPECT_EQ(lists->Take(128), a);  // same 64-byte class as 100
    lists->Give(a, 128);
    lists->Give(other, 200);
  }).join();

  // Given on other threads: the owner takes them over once its own stack is empty.
  std::thread([] {
    const std::shared_ptr<recordFreeList>& lists = recordFreeList::ForThisThread();
    std::vector<void*> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(lists->Take(512));
    std::thread([&] {
      for (void* b : taken) lists->Give(b, 512);
    }).join();
    std::vector<void*> again;
    for (int i = 0; i < 8; ++i) again.push_back(lists->Take(512));
    std::sort(taken.begin(), taken.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, taken);
    for (void* b : again) lists->Give(b, 512);
  }).join();

  // Beyond the largest class: straight from and to the heap.
  std::thread([] {
    const std::shared_ptr<recordFreeList>& lists = recordFreeList::ForThisThread();
    const std::size_t big = recordFreeList::kGranule * recordFreeList::kClasses + 1;
    lists->Give(lists->Take(big), big);
  }).join();
}

TEST(RecordFreeListTest, RecordsOutliveTheThreadThatMadeThemAndAreFreedAnywhere) {
  // Made on short-lived threads, dropped here and on other threads: the sanitizers check that
  // every block is freed exactly once and that the lists end with their last record.
  std::vector<std::shared_ptr<std::string>> out;
  for (int t = 0; t < 4; ++t) {
    std::thread([&out] {
      for (int i = 0; i < 64; ++i) out.push_back(makePooledTestRecord<std::string>(std::string(100, 'x')));
    }).join();
  }
  std::vector<std::shared_ptr<std::string>> half(out.begin(), out.begin() + 128);
  out.erase(out.begin(), out.begin() + 128);
  std::thread dropper([h = std::move(half)]() mutable {
    for (const auto& s : h) EXPECT_EQ(*s, std::string(100, 'x'));
    h.clear();
  });
  for (const auto& s : out) EXPECT_EQ(s->size(), 100u);
  out.clear();
  dropper.join();
}

TEST(RecordFreeListTest, ConcurrentReturnsWhileTheOwnerTakes) {
  // One owner making records, two threads dropping them: every record reaches a dropper intact.
  constexpr int kRecords = 20000;
  std::vector<std::shared_ptr<std::vector<int>>> slots(kRecords);
  std::atomic<int> made{0};
  auto drop = [&](int from) {
    for (int i = from; i < kRecords; i += 2) {
      while (made.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      EXPECT_EQ((*slots[static_cast<std::size_t>(i)])[0], i);
      slots[static_cast<std::size_t>(i)].reset();
    }
  };
  std::thread a(drop, 0), b(drop, 1);
  std::thread owner([&] {
    for (int i = 0; i < kRecords; ++i) {
      slots[static_cast<std::size_t>(i)] = makePooledTestRecord<std::vector<int>>(1, i);
      made.store(i + 1, std::memory_order_release);
    }
  });
  owner.join();
  a.join();
  b.join();
}

// Makes and drops records from its destructor, which runs after the thread's hold on its lists
// has ended when it is a thread_local made before that hold, or a static object.
struct recordPoolLateUser {
  std::vector<std::shared_ptr<std::string>> held;
  void Touch() {}
  ~recordPoolLateUser() {
    auto late = makePooledTestRecord<std::string>(std::string(100, 'y'));
    if (*late != std::string(100, 'y')) std::abort();
    for (const auto& r : held) {
      if (r->size() != 100) std::abort();
    }
    held.clear();
  }
};

// A child that exits through every late path: records made and freed by thread_local destructors
// after their thread's hold ended (with the thread's list already gone, and with it kept by
// records still out), records freed after the thread that made them ended, and records made and
// freed by a static object's destructor after the main thread's hold ended.
void recordPoolExitChild() {
  static recordPoolLateUser atExit;
  for (const bool keepOut : {false, true}) {
    std::thread([&] {
      thread_local recordPoolLateUser late;
      late.Touch();  // made before the thread's hold, so destroyed after it
      for (int i = 0; i < 64; ++i) {
        auto r = makePooledTestRecord<std::string>(std::string(100, 'x'));
        if (keepOut) atExit.held.push_back(std::move(r));
      }
    }).join();
  }
  for (int i = 0; i < 64; ++i) atExit.held.push_back(makePooledTestRecord<std::string>(std::string(100, 'm')));
  atExit.held.erase(atExit.held.begin(), atExit.held.begin() + 32);  // after their thread ended
  std::exit(0);
}

TEST(RecordFreeListTest, RecordsMadeAndFreedThroughThreadAndProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(recordPoolExitChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon
