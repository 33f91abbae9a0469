#include "toolshed/types/pq/pq.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::types::pq {
namespace {

std::string DequeueAll(PriorityQueue<char>& q) {
  std::string out;
  while (q.Len() > 0) out += q.Dequeue().payload;
  return out;
}

TEST(PriorityQueue, HighestPriorityFirst) {
  auto q = NewPriorityQueue<int>(1024);
  for (int64_t p : {5, 9, 1}) q.Enqueue({static_cast<int>(p), p});
  std::vector<int> got;
  while (q.Len() > 0) got.push_back(q.Dequeue().payload);
  EXPECT_EQ(got, (std::vector<int>{9, 5, 1}));
}

TEST(PriorityQueue, NegatedDueTimesGiveEarliestFirst) {
  auto q = NewPriorityQueue<int64_t>(0);
  for (int64_t due : {1'700'000'000'300'000'000, 1'700'000'000'100'000'000, 1'700'000'000'200'000'000})
    q.Enqueue({due, -due});
  EXPECT_EQ(q.Dequeue().payload, 1'700'000'000'100'000'000);
  EXPECT_EQ(q.Dequeue().payload, 1'700'000'000'200'000'000);
  EXPECT_EQ(q.Dequeue().payload, 1'700'000'000'300'000'000);
}

// Ties leave in the order the sift rules give, which the data-range walk depends on. Both
// fixtures come out differently from std::push_heap/std::pop_heap ("025413" and "bcgefda").
TEST(PriorityQueue, EqualPrioritiesFollowTheSiftRules) {
  struct Case {
    std::vector<Item<char>> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Nothing ever moves: each dequeue takes the root and promotes the last item.
      {{{'0', 0}, {'1', 0}, {'2', 0}, {'3', 0}, {'4', 0}, {'5', 0}}, "054321"},
      // Sift-up stops at an equal parent; sift-down prefers the left child on a tie.
      {{{'a', 1}, {'b', 2}, {'c', 2}, {'d', 1}, {'e', 2}, {'f', 1}, {'g', 2}}, "bgecdaf"},
  };
  for (const Case& c : cases) {
    auto q = NewPriorityQueue<char>(0);
    for (const Item<char>& it : c.in) q.Enqueue(it);
    EXPECT_EQ(DequeueAll(q), c.want);
  }
}

TEST(PriorityQueue, InterleavedEnqueueAndDequeue) {
  auto q = NewPriorityQueue<char>(0);
  for (char c : std::string("abcd")) q.Enqueue({c, 1});
  EXPECT_EQ(q.Dequeue().payload, 'a');  // root out, 'd' promoted
  q.Enqueue({'x', 3});
  q.Enqueue({'y', 1});
  EXPECT_EQ(DequeueAll(q), "xybcd");
}

TEST(PriorityQueue, DrainEmptyNeverCallsFunction) {
  auto q = NewPriorityQueue<int>(0);
  int calls = 0;
  EXPECT_FALSE(q.Drain([&](Item<int>&&) {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 0);
}

TEST(PriorityQueue, DrainStopsAtFirstErrorAndKeepsTheRest) {
  auto q = NewPriorityQueue<int>(0);
  for (int p = 1; p <= 4; ++p) q.Enqueue({p, p});
  const base::Error stop = base::Error::New("stop");
  std::vector<int> seen;
  base::Error err = q.Drain([&](const Item<int>& it) {
    seen.push_back(it.payload);
    return it.payload == 3 ? stop : base::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (std::vector<int>{4, 3}));
  ASSERT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Dequeue().payload, 2);

  EXPECT_FALSE(q.Drain([](Item<int>&&) { return base::Error(); }));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(PriorityQueueDeathTest, DequeueOnEmptyStops) {
  auto q = NewPriorityQueue<int>(0);
  EXPECT_DEATH(q.Dequeue(), "empty queue");
}

}  // namespace
}  // namespace toolshed::types::pq
