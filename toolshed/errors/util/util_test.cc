/*
 * Checks both queries on a nil error first, then on chains built with base::Wrap and base::Join.
 */
#include "toolshed/errors/util/util.h"

#include <gtest/gtest.h>

namespace toolshed::errors::util {
namespace {

TEST(Contains, NilAndText) {
  // The nil check decides this case: an empty substring is found in every text, so the search
  // alone would report a match.
  EXPECT_FALSE(Contains(base::Error(), ""));
  base::Error err = base::Wrap("outer", base::Error::New("connection refused"));
  EXPECT_TRUE(Contains(err, "connection refused"));
  EXPECT_TRUE(Contains(err, "outer: conn"));
  EXPECT_FALSE(Contains(err, "reset"));
}

TEST(Unwrap, FollowsSingleCausesToTheInnermost) {
  EXPECT_TRUE(Unwrap(base::Error()).IsNil());

  base::Error inner = base::Error::New("x509: certificate signed by unknown authority");
  EXPECT_EQ(Unwrap(inner), inner);
  // Two wrappers, so the loop takes two steps.
  EXPECT_EQ(Unwrap(base::Wrap("b", base::Wrap("a", inner))), inner);

  // Several causes end the walk at the error that holds them.
  base::Error joined = base::Join({inner, base::Error::New("other")});
  base::Error outer = base::Wrap("outer", joined);
  EXPECT_EQ(Unwrap(outer), joined);
}

}  // namespace
}  // namespace toolshed::errors::util
