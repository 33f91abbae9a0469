/*
 * Pins the exact paths that Endpoint::Format builds, for matching and mismatched argument counts,
 * and the rule by which a Request counts as idempotent. Both are table or literal comparisons
 * without a network, so a change in escaping or in the method list shows up directly.
 */
#include "toolshed/orvelle/rest/request.h"

#include <gtest/gtest.h>

namespace toolshed::orvelle::rest {
namespace {

TEST(EndpointTest, FormatEscapesEachArgumentAsOnePathSegment) {
  const Endpoint bucket = "/pools/default/buckets/%s";
  struct Case {
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"a b/c", "/pools/default/buckets/a%20b%2Fc"},
      {"wow!", "/pools/default/buckets/wow%21"},
      // The characters a path segment keeps.
      {"aZ09-_.~$&+:=@", "/pools/default/buckets/aZ09-_.~$&+:=@"},
      // Characters that would change the URL's shape, and non-ASCII bytes.
      {"?#;,%", "/pools/default/buckets/%3F%23%3B%2C%25"},
      {"caf\xc3\xa9", "/pools/default/buckets/caf%C3%A9"},
      {"", "/pools/default/buckets/"},
  };
  for (const Case& c : cases) EXPECT_EQ(bucket.Format(c.arg).String(), c.want) << c.arg;
}

TEST(EndpointTest, FormatFillsPlaceholdersInOrderAsPrintf) {
  const Endpoint two = "/pools/default/buckets/%s/scopes/%s";
  EXPECT_EQ(two.Format("b", "s 1").String(), "/pools/default/buckets/b/scopes/s%201");
  // "%%" yields one "%" and uses up no argument, so "z" is still there for the "%s" after it.
  EXPECT_EQ(Endpoint("/a?x=100%%&y=%s").Format("z").String(), "/a?x=100%&y=z");
  // A mismatch shows in the text instead of passing silently.
  EXPECT_EQ(two.Format("b").String(), "/pools/default/buckets/b/scopes/%!s(MISSING)");
  // Surplus arguments are escaped like the placed ones, so "x y" appears as x%20y.
  EXPECT_EQ(Endpoint("/pools").Format("x y", "z").String(), "/pools%!(EXTRA string=x%20y, string=z)");
  EXPECT_EQ(Endpoint("/pools/%").Format().String(), "/pools/%");
}

TEST(RequestTest, IsIdempotent) {
  struct Case {
    std::string method;
    bool idempotent;
    bool want;
  };
  // Methods are compared exactly, so "get" does not count as GET. The flag can only widen the
  // rule: it makes a POST idempotent, while leaving it false does not stop a GET from being so.
  const Case cases[] = {
      {"GET", false, true},    {"PUT", false, true},      {"HEAD", false, true},
      {"TRACE", false, true},  {"DELETE", false, true},   {"OPTIONS", false, true},
      {"POST", false, false},  {"PATCH", false, false},   {"get", false, false},
      {"POST", true, true},    {"", false, false},
  };
  for (const Case& c : cases) {
    Request r{.method = c.method, .idempotent = c.idempotent};
    EXPECT_EQ(r.IsIdempotent(), c.want) << c.method << " idempotent=" << c.idempotent;
  }
}

}  // namespace
}  // namespace toolshed::orvelle::rest
