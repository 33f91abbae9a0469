/*
 * Checks the table of object-name patterns by position, pairing sample names with patterns by
 * index, and then the scheme pattern on a URL and on a local path.
 */
#include "backup/internal/objstore/objstore.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace backup::objstore {
namespace {

TEST(ObjectPatterns, OneNamePerPatternInOrder) {
  // Each name is matched by the pattern at its index, and by no other.
  const char* names[] = {
      "keelmaster-collectinfo-node1.zip",
      "failoverlog_12.fol",
      "shard_3.tnwk.0",
      "lock-0A1B2C3D-4e5f-6789-abcd-ef0123456789.lk",
      "data_5.threnn.1",
      "index_5.sqlite.1",
      "shard_5.sqlite.1",
      "snapshot_12.snp",
      "stats_12.json",
      ".syncing",
      "range_1023.json",
      "repo/data/index-mpu-0a1b2c3d-4e5f-6789-abcd-ef0123456789-0a1b2c3d-4e5f-6789-abcd-ef0123456789",
  };
  const std::span<const re2::RE2* const> patterns = ObjectPatterns();
  // Equal sizes keep the index into both lists valid below.
  ASSERT_EQ(patterns.size(), std::size(names));
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    // A pattern that failed to compile matches nothing, so it is reported here by its index first.
    ASSERT_TRUE(patterns[p]->ok()) << p;
    for (std::size_t n = 0; n < std::size(names); ++n)
      EXPECT_EQ(re2::RE2::PartialMatch(names[n], *patterns[p]), p == n) << "pattern " << p << ", name " << names[n];
  }
  // Near-misses: "range_1.json.tmp" would match a range-file pattern not anchored at its end.
  for (const char* other : {"plan.json", "backup-meta.json", "range_1.json.tmp", "1.ravel.2"})
    for (const re2::RE2* p : patterns) EXPECT_FALSE(re2::RE2::PartialMatch(other, *p)) << other;
}

TEST(SchemeRE, CapturesTheSchemeOfAnArchiveAddress) {
  std::string scheme;
  EXPECT_TRUE(re2::RE2::PartialMatch("gs://bucket/archive", SchemeRE(), &scheme));
  EXPECT_EQ(scheme, "gs");
  // A local path has no "://", hence no scheme.
  EXPECT_FALSE(re2::RE2::PartialMatch("/data/archive", SchemeRE()));
}

}  // namespace
}  // namespace backup::objstore
