/*
 * Checks the scheme pattern against a table of paths, including the captured text.
 */
#include "toolshed/cloud/objstore/objaws/scheme.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace toolshed::cloud::objstore::objaws {
namespace {

TEST(SchemeRETest, CapturesScheme) {
  struct Case {
    const char* path;
    bool match;
    const char* scheme;
  };
  // In the second path the group stops at the first colon and yields "az"; "://bucket" fails
  // because the group needs at least one character.
  const Case cases[] = {
      {"s3://bucket/archive", true, "s3"},
      {"az://container/a://b", true, "az"},
      {"/local/archive", false, ""},
      {"://bucket", false, ""},
      {"s3:/bucket", false, ""},
  };
  for (const Case& c : cases) {
    std::string scheme;
    EXPECT_EQ(re2::RE2::PartialMatch(c.path, SchemeRE(), &scheme), c.match) << c.path;
    if (c.match) {
      EXPECT_EQ(scheme, c.scheme) << c.path;
    }
  }
}

}  // namespace
}  // namespace toolshed::cloud::objstore::objaws
