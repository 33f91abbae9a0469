/*
 * Checks the start-up constants and channel capacities, then borrows and returns objects to show
 * that the pools hand them out empty and that a list keeps its storage.
 */
#include "dunepool/dunepool.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace dunepool {
namespace {

TEST(Dunepool, StartUpValues) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Recomputed from this process's own affinity mask, so the expected value follows the machine.
  EXPECT_EQ(NUM_CHANNEL_WORKERS(), (CPU_COUNT(&set) + 1) / 2);
  EXPECT_EQ(ERR_CHAN_FULL.Message(), "Data request queue full, aborting query.");
  EXPECT_EQ(OPJobChan().Cap(), 1024u);
  EXPECT_EQ(OPJobQueue().Cap(), 1024u);
  EXPECT_EQ(OPJobDone().Cap(), 0u);
  EXPECT_EQ(ClientTimeOut, std::chrono::seconds(10));
  EXPECT_EQ(Transport.MaxIdleConnsPerHost, 256);
  EXPECT_EQ(Transport.dialer.timeout, std::chrono::seconds(30));
  EXPECT_EQ(Transport.dialer.keep_alive, std::chrono::seconds(30));
}

TEST(Dunepool, PoolsHandOutEmptiedObjects) {
  Strings s = StringPool().Get();
  EXPECT_TRUE(s.empty());
  EXPECT_GE(s.capacity(), 16u);
  s.push_back("key");
  StringPool().Put(std::move(s));
  Strings again = StringPool().Get();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 16u);

  // A returned vBucket map gives its lists back to the string pool, emptied.
  VBStrings m = VBStringPool().Get();
  Strings list;
  list.reserve(100);
  list.push_back("a");
  // Moving keeps the capacity of 100, which marks this list so that it can be recognised below.
  m[7] = std::move(list);
  VBStringPool().Put(std::move(m));
  EXPECT_TRUE(VBStringPool().Get().empty());
  // The pool hands out the object returned last, so this is the list that the map's reset gave
  // back.
  Strings reused = StringPool().Get();
  EXPECT_TRUE(reused.empty());
  EXPECT_GE(reused.capacity(), 100u);

  KeyResponses r = StringMCResponsePool().Get();
  r["k"] = std::make_shared<binwire::MCResponse>();
  StringMCResponsePool().Put(std::move(r));
  EXPECT_TRUE(StringMCResponsePool().Get().empty());
}

}  // namespace
}  // namespace dunepool
