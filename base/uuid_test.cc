#include "base/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace {

TEST(UUIDTest, VersionFourTextAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    base::Result<std::string> id = base::NewUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[p], '-') << *id;
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
