/*
 * Checks key hashing, server lookup and the inverse tables of vbucketMap on small maps built in
 * memory. mapOf and mapOfSize make them through newVbucketMap, the same entry point that takes a
 * decoded document's list. Errors are compared with base::Is, since lookups return internal twins
 * of the public values.
 */
#include "quillon/topology/vbucketmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillon/core/errors.h"

namespace quillon {
namespace {

vbucketMap mapOf(vbucketEntries entries, int numReplicas = 1) {
  return newVbucketMap(std::make_shared<const vbucketEntries>(std::move(entries)), numReplicas);
}

// All lists are alike, because the hashing tests depend on the number of vBuckets alone.
vbucketMap mapOfSize(std::size_t n) { return mapOf(vbucketEntries(n, std::vector<int>{0, 1})); }

// Expected vBuckets computed with Python's zlib, by the rule the map implements:
//   ((zlib.crc32(key) >> 16) & 0x7fff) % n
TEST(VbucketByKey, MatchesZlibCrc) {
  struct Case {
    std::string key;
    uint16_t vb1024, vb1000, vb64;
  };
  const vbucketMap m1024 = mapOfSize(1024), m1000 = mapOfSize(1000), m64 = mapOfSize(64);
  // One hash under three moduli: "foo" gives 3187, hence 115, 187 and 51. The empty key has CRC 0.
  // The last key states its length, as the zero byte would otherwise end the string.
  for (const Case& c : std::vector<Case>{
           {"foo", 115, 187, 51},
           {"doc-1", 688, 360, 48},
           {"", 0, 0, 0},
           {"airline_10", 361, 433, 41},
           {"route-4711", 765, 173, 61},
           {std::string("\x00\xff", 2), 219, 867, 27},
       }) {
    EXPECT_EQ(m1024.VbucketByKey(c.key), c.vb1024) << c.key;
    EXPECT_EQ(m1000.VbucketByKey(c.key), c.vb1000) << c.key;
    EXPECT_EQ(m64.VbucketByKey(c.key), c.vb64) << c.key;
  }
}

TEST(NodeByVbucket, ServersAndErrors) {
  // vBucket 0 lacks a server for its replica and vBucket 2 has no copies at all; the first is a
  // successful -1, the second an error.
  const vbucketMap m = mapOf({{0, -1}, {1, 0}, {}});
  struct Case {
    uint16_t vb;
    uint32_t replica;
    int want;                   // when err is nil
    const base::Error* err;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, nullptr},
           {0, 1, -1, nullptr},  // no server holds that copy: not an error
           {1, 1, 0, nullptr},
           {0, 2, 0, &ErrInvalidReplica},
           {2, 0, 0, &ErrInvalidReplica},
           {3, 0, 0, &ErrInvalidVBucket},
           {65535, 0, 0, &ErrInvalidVBucket},
       }) {
    base::Result<int> got = m.NodeByVbucket(c.vb, c.replica);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.vb << "/" << c.replica << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.vb << "/" << c.replica;
    } else {
      ASSERT_FALSE(got) << c.vb << "/" << c.replica;
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      // The internal twin, not the public value itself.
      EXPECT_NE(got.error(), *c.err);
      EXPECT_EQ(got.error().Message(), c.err->Message());
    }
  }
  // Ids run from 0 to 63, so 64 is the first one refused.
  EXPECT_TRUE(base::Is(mapOfSize(64).NodeByVbucket(64, 0).error(), ErrInvalidVBucket));
}

TEST(NodeByKey, RoutesThroughTheKeysVbucket) {
  vbucketEntries e(1024, std::vector<int>{0, 1});
  // Servers 2 and 3 occur nowhere else in the map, so getting them proves that the key reached
  // vBucket 115.
  e[115] = {2, 3};  // "foo"
  const vbucketMap m = mapOf(std::move(e));
  EXPECT_EQ(m.NodeByKey("foo", 0).value(), 2);
  EXPECT_EQ(m.NodeByKey("foo", 1).value(), 3);
  EXPECT_EQ(m.NodeByKey("doc-1", 0).value(), 0);
  EXPECT_TRUE(base::Is(m.NodeByKey("foo", 2).error(), ErrInvalidReplica));
}

TEST(VbucketMap, WithoutVbucketsRoutesNothing) {
  // Default-constructed, empty and null lists must be indistinguishable to callers.
  for (const vbucketMap& m : {vbucketMap(), mapOf({}), newVbucketMap(nullptr, 1)}) {
    EXPECT_FALSE(m.IsValid());
    EXPECT_EQ(m.NumVbuckets(), 0);
    EXPECT_EQ(m.VbucketByKey("foo"), 0);
    EXPECT_TRUE(base::Is(m.NodeByKey("foo", 0).error(), ErrInvalidVBucket));
    EXPECT_TRUE(base::Is(m.VbucketsOnServer(0).error(), ErrInvalidReplica));
  }
  // Only the first vBucket's list counts for validity, and an entry of -1 is enough to make it
  // non-empty.
  EXPECT_FALSE(mapOf({{}, {0}}).IsValid());
  EXPECT_TRUE(mapOf({{-1}}).IsValid());
}

TEST(VbucketMap, SharesTheDecodedList) {
  auto entries = std::make_shared<const vbucketEntries>(vbucketEntries{{0, 1}, {1, 0}});
  const vbucketMap m = newVbucketMap(entries, 1);
  EXPECT_EQ(&m.Entries(), entries.get());
  EXPECT_EQ(m.NumVbuckets(), 2);
  EXPECT_EQ(m.NumReplicas(), 1);
}

TEST(VbucketsOnServer, ActiveCopiesPerServer) {
  // Only servers 0 and 2 hold active copies; vBucket 3 is failing over, vBucket 5 has no list.
  const vbucketMap m = mapOf({{0, 2}, {2, 0}, {0, 1}, {-1, 0}, {2, -1}, {}});
  EXPECT_EQ(m.VbucketsOnServer(0).value(), (std::vector<uint16_t>{0, 2}));
  // Server 1 has no active copy but lies below the highest active index 2, so the answer is an
  // empty list and not an error.
  EXPECT_EQ(m.VbucketsOnServer(1).value(), std::vector<uint16_t>{});
  EXPECT_EQ(m.VbucketsOnServer(2).value(), (std::vector<uint16_t>{1, 4}));
  EXPECT_TRUE(base::Is(m.VbucketsOnServer(3).error(), ErrInvalidReplica));
  EXPECT_TRUE(base::Is(m.VbucketsOnServer(-1).error(), ErrInvalidReplica));

  const auto replicas = m.VbucketsByServer(1).value();
  // Position 1 reads 2, 0, 1, 0, -1 and nothing for vBuckets 0 to 5, so server 0 gets 1 and 3,
  // server 1 gets 2, server 2 gets 0, and vBuckets 4 and 5 drop out.
  EXPECT_EQ(replicas, (std::vector<std::vector<uint16_t>>{{1, 3}, {2}, {0}}));
  // A position that no vBucket has gives no lists at all, while a negative one is an error.
  EXPECT_EQ(m.VbucketsByServer(2).value(), std::vector<std::vector<uint16_t>>{});
  EXPECT_TRUE(base::Is(m.VbucketsByServer(-1).error(), ErrInvalidReplica));
}

}  // namespace
}  // namespace quillon
