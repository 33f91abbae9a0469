/*
 * Checks that a deque keeps its elements in order while the ring beneath it is replaced by larger
 * ones. The fixed cases use small capacities, so a few pushes reach growth, wrapping and reuse.
 * The last test runs random operations on the deque and on a std::deque side by side and compares
 * them after each step.
 */
#include "toolshed/types/deque/deque.h"

#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::types::deque {
namespace {

// Reads through Iter rather than by popping, so a test can look at the contents and go on using
// the same deque.
std::vector<int> Elements(const Deque<int>& d) {
  std::vector<int> out;
  d.Iter([&](int v) { out.push_back(v); });
  return out;
}

TEST(Deque, GrowsAndKeepsOrder) {
  auto d = NewDequeWithCapacity<int>(3);  // grows to 5 slots at the third push, 9 at the fifth
  for (int v = 1; v <= 5; ++v) d.PushBack(v);
  EXPECT_EQ(d.Len(), 5u);
  EXPECT_EQ(Elements(d), (std::vector<int>{1, 2, 3, 4, 5}));
  for (int v = 1; v <= 5; ++v) EXPECT_EQ(d.PopFront(), v);
  EXPECT_EQ(d.PopFront(), std::nullopt);
}

// Growth must copy a wrapped ring front to back, not slot by slot.
TEST(Deque, GrowsWhileWrapped) {
  auto d = NewDequeWithCapacity<int>(3);
  d.PushFront(2);  // slot 2
  d.PushBack(3);   // slot 0: full and wrapped
  // Growth moves 2 and 3 to slots 0 and 1 of a 5-slot ring, so this push takes slot 4 and the new
  // ring is wrapped as well.
  d.PushFront(1);
  d.PushBack(4);
  EXPECT_EQ(Elements(d), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(d.PopBack(), 4);
  EXPECT_EQ(d.PopFront(), 1);
}

TEST(Deque, TinyCapacitiesTakeEveryElement) {
  for (std::size_t slots : {0u, 1u}) {
    // Either size counts as full while still empty, so the first push already grows the ring to 2
    // slots; the next two pushes grow it to 3 and then 5.
    auto d = NewDequeWithCapacity<int>(slots);
    d.PushBack(2);
    d.PushFront(1);
    d.PushBack(3);
    EXPECT_EQ(Elements(d), (std::vector<int>{1, 2, 3})) << slots << " slots";
    EXPECT_EQ(d.PopBack(), 3);
    EXPECT_EQ(d.PopFront(), 1);
    EXPECT_EQ(d.PopFront(), 2);
    EXPECT_EQ(d.PopBack(), std::nullopt);
  }
  Deque<int> zero;  // a default deque works too
  zero.PushFront(7);
  EXPECT_EQ(zero.PopBack(), 7);
}

TEST(Deque, ClearEmptiesForReuse) {
  auto d = NewDequeWithCapacity<int>(2);
  for (int v = 0; v < 6; ++v) d.PushFront(v);
  d.Clear();
  EXPECT_EQ(d.Len(), 0u);
  EXPECT_TRUE(Elements(d).empty());
  // Clear keeps the grown 9-slot ring and leaves its head at slot 4, so reuse starts mid-ring.
  d.PushBack(9);
  EXPECT_EQ(Elements(d), (std::vector<int>{9}));
}

TEST(Deque, MatchesDequeModel) {
  std::mt19937 rng(11);
  auto d = NewDequeWithCapacity<int>(1);
  std::deque<int> model;
  for (int step = 0; step < 5000; ++step) {
    switch (rng() % 5) {
      // Pushes outweigh pops so the deque keeps growing through wrapped states.
      case 0:
      case 1:
        // Step numbers are distinct, so an element out of place can't pass for another.
        d.PushBack(step);
        model.push_back(step);
        break;
      case 2:
        d.PushFront(step);
        model.push_front(step);
        break;
      case 3:
        if (model.empty()) {
          ASSERT_EQ(d.PopFront(), std::nullopt);
        } else {
          ASSERT_EQ(d.PopFront(), model.front());
          model.pop_front();
        }
        break;
      default:
        if (model.empty()) {
          ASSERT_EQ(d.PopBack(), std::nullopt);
        } else {
          ASSERT_EQ(d.PopBack(), model.back());
          model.pop_back();
        }
    }
    ASSERT_EQ(d.Len(), model.size());
    ASSERT_EQ(Elements(d), std::vector<int>(model.begin(), model.end())) << "step " << step;
  }
}

}  // namespace
}  // namespace toolshed::types::deque
