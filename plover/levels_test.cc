/*
 * Checks the texts that durability and analytics encryption levels turn into, and how each
 * conversion answers a value outside its enum's named levels: an error for durability, an empty
 * text for encryption.
 */
#include "plover/levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plover/errors.h"

namespace plover {
namespace {

TEST(DurabilityLevelTest, ManagementTexts) {
  struct Row {
    DurabilityLevel level;
    std::string text;
  };
  const std::vector<Row> rows = {
      {DurabilityLevelNone, "none"},
      {DurabilityLevelMajority, "majority"},
      {DurabilityLevelMajorityAndPersistOnMaster, "majorityAndPersistActive"},
      {DurabilityLevelPersistToMajority, "persistToMajority"},
  };
  for (const Row& r : rows) {
    base::Result<std::string> got = toManagementAPI(r.level);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, r.text);
  }
}

TEST(DurabilityLevelTest, OtherLevelsAreInvalidArguments) {
  // 0 is the unknown level, 5 is one past the last named one and 255 is the largest a uint8_t
  // holds. The enum's fixed underlying type makes these casts well defined.
  for (int n : {0, 5, 255}) {
    base::Result<std::string> got = toManagementAPI(static_cast<DurabilityLevel>(n));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "invalid arguments: unknown durability level: " + std::to_string(n));
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidArgument));
  }
}

TEST(AnalyticsEncryptionLevelTest, Texts) {
  EXPECT_EQ(String(AnalyticsEncryptionLevelNone), "none");
  EXPECT_EQ(String(AnalyticsEncryptionLevelHalf), "half");
  EXPECT_EQ(String(AnalyticsEncryptionLevelFull), "full");
  // 3 is the first value past Full.
  EXPECT_EQ(String(static_cast<AnalyticsEncryptionLevel>(3)), "");
}

}  // namespace
}  // namespace plover
