/*
 * Covers the list's order, its waits and its handling of done contexts, first on one thread and
 * then across several. Put returns an error that tests false on success, so ASSERT_FALSE around a
 * Put means the value went in. The threaded tests use no pauses: their results hold whichever
 * thread runs first, and they are read after the join.
 */
#include "toolshed/types/freelist/freelist.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace toolshed::types::freelist {
namespace {

using base::Context;

TEST(FreeList, FirstInFirstOut) {
  auto fl = NewFreeList<uint32_t>(4);
  for (uint32_t id = 0; id < 4; ++id) ASSERT_FALSE(fl.Put(Context::Background(), id));
  EXPECT_EQ(fl.Count(), 4u);
  EXPECT_EQ(fl.Size(), 4u);
  EXPECT_EQ(fl.TryGet(), 0u);
  auto got = fl.Get(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1u);
  // Two elements have left, so there is room; 9 queues behind 2 and 3.
  ASSERT_FALSE(fl.Put(Context::Background(), 9));
  for (uint32_t want : {2u, 3u, 9u}) EXPECT_EQ(fl.TryGet(), want);
  EXPECT_EQ(fl.TryGet(), std::nullopt);
  EXPECT_EQ(fl.Count(), 0u);
}

TEST(FreeList, DoneContextEndsTheWait) {
  auto [canceled, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto [expired, stop] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  struct Case {
    Context ctx;
    base::Error want;
  };
  // The first context is done before the loop starts. The second may still be running at its Get,
  // which then waits until the deadline wakes it.
  for (const Case& c : {Case{canceled, base::Canceled}, Case{expired, base::DeadlineExceeded}}) {
    auto empty = NewFreeList<uint32_t>(2);
    auto got = empty.Get(c.ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);

    auto full = NewFreeList<uint32_t>(1);
    ASSERT_FALSE(full.Put(Context::Background(), 1));
    EXPECT_EQ(full.Put(c.ctx, 2), c.want);
    // The refused 2 was not appended.
    EXPECT_EQ(full.Count(), 1u);

    EXPECT_EQ(NewFreeList<uint32_t>(0).Put(c.ctx, 1), c.want);  // never any room
  }
  stop();
}

TEST(FreeList, ReadyOperationWinsOverDoneContext) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto fl = NewFreeList<uint32_t>(1);
  // Put tests for room before it looks at the context, and Get likewise tests for an element, so
  // neither reports the cancellation here.
  EXPECT_FALSE(fl.Put(ctx, 5));
  EXPECT_EQ(fl.Get(ctx), 5u);
}

TEST(FreeList, WaitersWakeFromOtherThreads) {
  auto fl = NewFreeList<uint32_t>(1);
  base::Result<uint32_t> got;
  std::thread getter([&] { got = fl.Get(Context::Background()); });
  ASSERT_FALSE(fl.Put(Context::Background(), 7));
  getter.join();
  EXPECT_EQ(got, 7u);

  ASSERT_FALSE(fl.Put(Context::Background(), 1));
  // Starts as an error, so the check after the join passes only if the Put ran and succeeded.
  base::Error put_err = base::Error::New("not run");
  std::thread putter([&] { put_err = fl.Put(Context::Background(), 2); });
  // The list holds one element, so 2 can't go in until 1 is taken; this Get returns 1 whether or
  // not the putter is already waiting.
  EXPECT_EQ(fl.Get(Context::Background()), 1u);
  putter.join();
  EXPECT_FALSE(put_err);
  EXPECT_EQ(fl.TryGet(), 2u);
}

TEST(FreeList, CancelWakesABlockedGet) {
  auto fl = NewFreeList<uint32_t>(1);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  base::Result<uint32_t> got;
  std::thread getter([&, ctx = ctx] { got = fl.Get(ctx); });
  // May come before the getter calls Get or while it waits. Nothing is put, so both orders end in
  // Canceled.
  cancel();
  getter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), base::Canceled);
}

// Workers borrow and return ids as the restore's writers do: no id is lost or handed out twice.
TEST(FreeList, IdsSurviveConcurrentBorrowing) {
  constexpr uint32_t kIds = 4;
  auto fl = NewFreeList<uint32_t>(kIds);
  for (uint32_t id = 0; id < kIds; ++id) ASSERT_FALSE(fl.Put(Context::Background(), id));
  std::vector<std::atomic<int>> in_use(kIds);
  std::atomic<int> faults = 0;
  std::vector<std::thread> workers;
  // Eight workers share four ids, so some have to wait in Get.
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto id = fl.Get(Context::Background());
        // A count that was not 0 means another worker holds the same id.
        if (!id || in_use[*id].fetch_add(1) != 0) ++faults;
        if (id) {
          // Must come before the Put: once the id is back, another worker may take it and would
          // see the old count as a fault.
          in_use[*id].fetch_sub(1);
          if (fl.Put(Context::Background(), *id)) ++faults;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(faults.load(), 0);
  std::vector<uint32_t> left;
  while (auto id = fl.TryGet()) left.push_back(*id);
  // The order of return depends on scheduling, so only the set of ids is compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<uint32_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace toolshed::types::freelist
