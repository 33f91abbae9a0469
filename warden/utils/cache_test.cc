/*
 * Checks the bounded cache, the concurrent map it stores entries in, and the program-name helper.
 * The cache tests compare the ring slot by slot along with the next slot, because these decide
 * which key a later Add pushes out. The map tests depend on the exact order of their calls, which
 * moves keys between the snapshot and dirty. One threaded test mixes reads, adds and resizes, and
 * checks consistency once the threads have ended.
 */
#include "warden/utils/cache.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "warden/utils/map.h"
#include "warden/utils/progname.h"

namespace warden::utils {
namespace {

using StringCache = Cache<std::string, int>;

// The ring with empty slots as "-".
std::vector<std::string> Slots(const StringCache& c) {
  std::vector<std::string> out;
  for (const auto& k : c.Ring().first) out.push_back(k.value_or("-"));
  return out;
}

// Each value is the key's first character, so "B" holds 'B'. Every key must be new to the cache,
// or Add returns false and the helper stops.
void AddAll(StringCache& c, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) ASSERT_TRUE(c.Add(k, static_cast<int>(k[0])));
}

TEST(Cache, FullCachePushesOutTheOldestKey) {
  StringCache c(2);
  AddAll(c, {"A", "B"});
  ASSERT_NE(c.Get("A"), nullptr);  // a read does not make A younger
  ASSERT_TRUE(c.Add("C", 3));
  // C takes slot 0, where A stood, and the next slot moves to 1, where B is now the oldest.
  EXPECT_EQ(Slots(c), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(c.Ring().second, 1);
  EXPECT_EQ(c.Get("A"), nullptr);
  EXPECT_EQ(*c.Get("B"), 'B');
  EXPECT_EQ(*c.Get("C"), 3);

  CacheStats s = c.GetStats();
  EXPECT_EQ(s.max_size, 2);
  EXPECT_EQ(s.size, 2);
  // The hits are A before its removal, then B and C; the miss is A afterwards.
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 1u);
}

TEST(Cache, AddingAPresentKeyKeepsTheFirstValue) {
  StringCache c(3);
  ASSERT_TRUE(c.Add("A", 1));
  EXPECT_FALSE(c.Add("A", 2));
  EXPECT_EQ(*c.Get("A"), 1);
  EXPECT_EQ(c.GetStats().size, 1);
  // The refused Add must not use up a slot, or the key would stand in the ring twice.
  EXPECT_EQ(Slots(c), (std::vector<std::string>{"A", "-", "-"}));
}

TEST(Cache, UpdateSizeKeepsTheNewestEntriesOldestFirst) {
  struct Case {
    const char* name;
    int capacity;
    std::vector<std::string> adds;
    int new_size;
    std::vector<std::string> want_ring;
    // The number of entries kept modulo the new size: 2 kept in 3 slots gives 2, while 2 kept in 2
    // slots wraps to 0.
    int want_next;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      // X, A, B, C into 3 slots leaves C in X's slot and the oldest (A) at the next slot.
      {"grow full after a wrap", 3, {"X", "A", "B", "C"}, 5, {"A", "B", "C", "-", "-"}, 3, {"X"}},
      {"grow not full", 3, {"A", "B"}, 4, {"A", "B", "-", "-"}, 2, {}},
      {"shrink full", 4, {"A", "B", "C", "D"}, 2, {"C", "D"}, 0, {"A", "B"}},
      // Ring [E F C D], oldest C: the walk removes C, D, E and passes the end of the ring.
      {"shrink full past the end", 4, {"A", "B", "C", "D", "E", "F"}, 1, {"F"}, 0, {"C", "D", "E"}},
      {"shrink full wrapping", 4, {"A", "B", "C", "D", "E", "F"}, 3, {"D", "E", "F"}, 0, {"C"}},
      {"shrink not full", 5, {"A", "B", "C"}, 2, {"B", "C"}, 0, {"A"}},
      {"shrink without removal", 5, {"A", "B"}, 3, {"A", "B", "-"}, 2, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StringCache c(tc.capacity);
    AddAll(c, tc.adds);
    ASSERT_TRUE(c.UpdateSize(tc.new_size));
    EXPECT_EQ(Slots(c), tc.want_ring);
    EXPECT_EQ(c.Ring().second, tc.want_next);
    for (const std::string& k : tc.gone) EXPECT_EQ(c.Get(k), nullptr) << k;
    int held = 0;
    for (const std::string& k : tc.want_ring) {
      if (k == "-") continue;
      ++held;
      EXPECT_NE(c.Get(k), nullptr) << k;
    }
    EXPECT_EQ(c.GetStats().size, held);
    EXPECT_EQ(c.GetStats().max_size, tc.new_size);

    // The resized ring keeps working: filling it pushes out the oldest survivor first.
    const std::string oldest = tc.want_ring[0];
    // Adds one key more than there are free slots. With 3 held out of 5, new3 and new4 fill the
    // ring and new5 pushes out the oldest.
    for (int i = held; i <= tc.new_size; ++i) ASSERT_TRUE(c.Add("new" + std::to_string(i), i));
    EXPECT_EQ(c.Get(oldest), nullptr);
    EXPECT_EQ(c.GetStats().size, tc.new_size);
  }
}

TEST(Cache, UpdateSizeRefusesSizesBelowOneAndTheSameSize) {
  StringCache c(2);
  AddAll(c, {"A", "B"});
  for (int n : {0, -5, 2}) {
    EXPECT_FALSE(c.UpdateSize(n)) << n;
    EXPECT_EQ(c.GetStats().max_size, 2);
    EXPECT_EQ(Slots(c), (std::vector<std::string>{"A", "B"}));
  }
}

TEST(Map, DeletedKeysComeBackAndNewKeysAreFoundBeforePromotion) {
  Map<std::string, int> m;
  m.Store("a", 1);
  // Dirty has one key, so the first Load's single miss is enough to promote it; the other two read
  // the snapshot.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*m.Load("a"), 1);  // found in dirty, then promoted

  m.Delete("a");
  EXPECT_EQ(m.Load("a"), nullptr);
  m.Store("b", 2);  // rebuilds dirty, leaving the deleted "a" out of it
  m.Store("a", 3);  // brought back from the snapshot
  EXPECT_EQ(*m.Load("a"), 3);
  // b is only in dirty, so this is the first miss against its two keys.
  EXPECT_EQ(*m.Load("b"), 2);

  // LoadOrStore both of a key found in the snapshot and of one only in dirty.
  EXPECT_EQ(*m.LoadOrStore("a", 9).first, 3);
  // The second miss promotes dirty, so adding c next has to build a new one.
  EXPECT_TRUE(m.LoadOrStore("b", 9).second);
  auto [c, loaded] = m.LoadOrStore("c", 4);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(*c, 4);

  m.Delete("b");
  m.Delete("never");
  // Delete left b's entry in the snapshot without a value, so this call fills it again and reports
  // it as not loaded.
  EXPECT_FALSE(m.LoadOrStore("b", 5).second);
  EXPECT_EQ(*m.Load("b"), 5);

  std::map<std::string, int> seen;
  m.Range([&](const std::string& k, const int& v) {
    seen[k] = v;
    return true;
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 3}, {"b", 5}, {"c", 4}}));

  int calls = 0;
  // Three keys are live, but the second call returns false and ends the walk.
  m.Range([&](const std::string&, const int&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(Map, ValueHandedOutOutlivesItsReplacement) {
  Map<int, std::string> m;
  m.Store(1, "first");
  // The pointer shares ownership of the value, so replacing and deleting the key only drop the
  // map's own share.
  std::shared_ptr<const std::string> v = m.Load(1);
  m.Store(1, "second");
  m.Delete(1);
  EXPECT_EQ(*v, "first");
}

TEST(Cache, ConcurrentReadersAndWritersSeeOnlyStoredValues) {
  Cache<int, int> c(8);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Forty keys compete for at most 12 slots, so adds keep pushing entries out. A key's value
        // is always ten times the key, which exposes a mixed-up answer.
        const int key = (i * 7 + t) % 40;
        if (auto v = c.Get(key); v && *v != key * 10) bad = true;
        if (t % 2 == 0) c.Add(key, key * 10);
        // Thread 0 alone resizes, going through 4, 8 and 12 twice.
        if (t == 0 && i % 500 == 0) c.UpdateSize(4 + (i / 500) % 3 * 4);
        c.GetStats();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load());

  const CacheStats s = c.GetStats();
  // Checked only after the joins, since GetStats reads size and capacity separately without the
  // lock.
  EXPECT_LE(s.size, s.max_size);
  auto [ring, next] = c.Ring();
  int held = 0;
  for (const auto& k : ring) {
    if (!k) continue;
    ++held;
    EXPECT_NE(c.Get(*k), nullptr) << *k;
  }
  // Occupied slots, stored entries and the size counter must still agree after all the resizing.
  EXPECT_EQ(held, s.size);
}

TEST(Progname, BaseNameOfTheExecutablePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tidewatch", "tidewatch"}, {"tidewatch", "tidewatch"}, {"./bin/tw/", "tw"}, {"", "."}, {"//", "/"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(BaseName(path), want) << path;
  // Holds only while the test binary carries this name.
  EXPECT_EQ(Progname(), "warden_utils_test");
}

}  // namespace
}  // namespace warden::utils
