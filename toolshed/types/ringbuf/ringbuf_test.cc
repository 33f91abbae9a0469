/*
 * Checks the index arithmetic of the ring: the slot kept free, wrapping at both ends, and rings
 * too small to hold anything. Expected slots follow from the head and tail starting at 0. A random
 * run against a std::deque then covers mixed sequences.
 */
#include "toolshed/types/ringbuf/ringbuf.h"

#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::types::ringbuf {
namespace {

std::vector<int> Elements(const Ringbuf<int>& rb) {
  std::vector<int> out;
  rb.Iter([&](int v) { out.push_back(v); });
  return out;
}

TEST(Ringbuf, KeepsOneSlotFree) {
  auto rb = NewRingbuf<int>(4);
  EXPECT_EQ(rb.Cap(), 3u);
  EXPECT_TRUE(rb.PushBack(1));
  EXPECT_TRUE(rb.PushBack(2));
  EXPECT_TRUE(rb.PushBack(3));
  EXPECT_TRUE(rb.Full());
  // Head is 0 and tail 3; a fourth element would bring tail round to 0, equal to head, and the
  // ring would read as empty.
  EXPECT_FALSE(rb.PushBack(4));
  EXPECT_FALSE(rb.PushFront(4));
  EXPECT_EQ(rb.Len(), 3u);
  EXPECT_EQ(Elements(rb), (std::vector<int>{1, 2, 3}));
}

TEST(Ringbuf, PushFrontOnEmptyWrapsToLastSlot) {
  auto rb = NewRingbuf<int>(4);
  ASSERT_TRUE(rb.PushFront(1));  // slot 3
  ASSERT_TRUE(rb.PushBack(2));   // slot 0
  ASSERT_TRUE(rb.PushFront(0));  // slot 2
  // Head is 2 and tail 1, so the length comes from the wrapped case: 1 + 4 - 2 = 3.
  EXPECT_EQ(rb.Len(), 3u);
  EXPECT_EQ(Elements(rb), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(rb.PopBack(), 2);
  // Tail steps back from slot 0 to slot 3 here, the wrap in the other direction.
  EXPECT_EQ(rb.PopBack(), 1);
  EXPECT_EQ(rb.PopFront(), 0);
  EXPECT_TRUE(rb.Empty());
}

TEST(Ringbuf, DrainedRingIsEmptyAndWrapsOnReuse) {
  auto rb = NewRingbuf<int>(4);
  for (int v : {1, 2, 3}) ASSERT_TRUE(rb.PushBack(v));
  for (int v : {1, 2, 3}) EXPECT_EQ(rb.PopFront(), v);
  EXPECT_TRUE(rb.Empty());
  EXPECT_EQ(rb.Len(), 0u);
  EXPECT_TRUE(Elements(rb).empty());
  EXPECT_EQ(rb.PopFront(), std::nullopt);
  EXPECT_EQ(rb.PopBack(), std::nullopt);

  // head = tail = 3: these land in slots 3, 0 and 1.
  for (int v : {4, 5, 6}) ASSERT_TRUE(rb.PushBack(v));
  EXPECT_TRUE(rb.Full());
  EXPECT_EQ(Elements(rb), (std::vector<int>{4, 5, 6}));
}

TEST(Ringbuf, RingsWithoutRoomRefuseEverything) {
  for (std::size_t slots : {0u, 1u}) {
    auto rb = NewRingbuf<int>(slots);
    EXPECT_EQ(rb.Cap(), 0u);
    EXPECT_TRUE(rb.Empty());
    // With no elements, 0 + 1 already reaches a slot count of 0 or 1, so the ring is empty and
    // full at once and a push returns before it touches a slot.
    EXPECT_TRUE(rb.Full());
    EXPECT_FALSE(rb.PushBack(1));
    EXPECT_FALSE(rb.PushFront(1));
    EXPECT_EQ(rb.PopFront(), std::nullopt);
    EXPECT_EQ(rb.PopBack(), std::nullopt);
    EXPECT_TRUE(Elements(rb).empty());
  }
}

// Random operations against a bounded std::deque, through every wrap position.
TEST(Ringbuf, MatchesBoundedDequeModel) {
  std::mt19937 rng(7);
  auto rb = NewRingbuf<int>(5);
  std::deque<int> model;
  for (int step = 0; step < 5000; ++step) {
    // Five slots hold four elements. Taken before the operation, since the push changes the
    // model's size.
    const bool room = model.size() < 4;
    // Pushes and pops are equally likely, so the length moves up and down between the two limits
    // instead of settling at one.
    switch (rng() % 4) {
      case 0:
        ASSERT_EQ(rb.PushBack(step), room);
        if (room) model.push_back(step);
        break;
      case 1:
        ASSERT_EQ(rb.PushFront(step), room);
        if (room) model.push_front(step);
        break;
      case 2:
        if (model.empty()) {
          ASSERT_EQ(rb.PopFront(), std::nullopt);
        } else {
          ASSERT_EQ(rb.PopFront(), model.front());
          model.pop_front();
        }
        break;
      default:
        if (model.empty()) {
          ASSERT_EQ(rb.PopBack(), std::nullopt);
        } else {
          ASSERT_EQ(rb.PopBack(), model.back());
          model.pop_back();
        }
    }
    // Also shows that a refused push or an empty pop left the ring unchanged.
    ASSERT_EQ(rb.Len(), model.size());
    ASSERT_EQ(Elements(rb), std::vector<int>(model.begin(), model.end())) << "step " << step;
  }
}

}  // namespace
}  // namespace toolshed::types::ringbuf
