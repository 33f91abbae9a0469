/*
 * Checks each provider's number, display name and URL scheme against one table, and that a value
 * outside the enum ends the process with a message.
 */
#include "toolshed/cloud/objstore/objval/provider.h"

#include <gtest/gtest.h>

namespace toolshed::cloud::objstore::objval {
namespace {

TEST(ProviderTest, NamesAndSchemes) {
  struct Case {
    Provider provider;
    int value;
    std::string_view name;
    std::string_view scheme;
  };
  const Case cases[] = {
      {ProviderNone, 0, "", "file://"},
      {ProviderAWS, 1, "AWS", "s3://"},
      {ProviderGCP, 2, "GCP", "gs://"},
      {ProviderAzure, 3, "Azure", "az://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.provider), c.value);
    EXPECT_EQ(String(c.provider), c.name);
    EXPECT_EQ(ToScheme(c.provider), c.scheme);
  }
}

TEST(ProviderDeathTest, UnknownProviderStops) {
  // 4 lies just above kAzure and -1 just below kNone. The enum's fixed int type can hold both, so
  // the casts are well defined.
  EXPECT_DEATH(String(static_cast<Provider>(4)), "unknown provider 4");
  EXPECT_DEATH(ToScheme(static_cast<Provider>(-1)), "unknown provider -1");
}

}  // namespace
}  // namespace toolshed::cloud::objstore::objval
