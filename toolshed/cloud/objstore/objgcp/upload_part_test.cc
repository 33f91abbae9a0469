/*
 * Checks the part-name pattern against names that fit and names that each break one piece of it.
 */
#include "toolshed/cloud/objstore/objgcp/upload_part.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace toolshed::cloud::objstore::objgcp {
namespace {

TEST(RegexUploadPartTest, MatchesPartNamesOnly) {
  struct Case {
    const char* name;
    bool match;
  };
  // The second name shows that the text before "-mpu-" may be empty, and the first mixes
  // lower-case and upper-case UUIDs.
  const Case cases[] = {
      {"repo/data/index-mpu-0a1b2c3d-4e5f-6789-abcd-ef0123456789-ABCDEF01-2345-6789-ABCD-EF0123456789", true},
      {"-mpu-0a1b2c3d-4e5f-6789-abcd-ef0123456789-0a1b2c3d-4e5f-6789-abcd-ef0123456789", true},
      // Trailing text after the second UUID.
      {"x-mpu-0a1b2c3d-4e5f-6789-abcd-ef0123456789-0a1b2c3d-4e5f-6789-abcd-ef0123456789.tmp", false},
      // Only one UUID.
      {"x-mpu-0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
      // Not hexadecimal.
      {"x-mpu-0a1b2c3d-4e5f-6789-abcd-ef012345678g-0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
      {"x-part-0a1b2c3d-4e5f-6789-abcd-ef0123456789-0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
  };
  for (const Case& c : cases) {
    // A pattern that failed to compile would match nothing, and the rows expecting false would
    // then pass for the wrong reason.
    ASSERT_TRUE(RegexUploadPart().ok());
    // PartialMatch does not anchor by itself; the pattern's own ^ and $ make the ".tmp" name fail.
    EXPECT_EQ(re2::RE2::PartialMatch(c.name, RegexUploadPart()), c.match) << c.name;
  }
}

}  // namespace
}  // namespace toolshed::cloud::objstore::objgcp
