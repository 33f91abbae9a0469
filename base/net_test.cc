/*
 * Runs a table of addresses through the splitter and compares either both parts or the whole error
 * text.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(SplitHostPortTest, SplitsOrExplains) {
  struct Case {
    // An empty err marks a case that must succeed; otherwise host and port are not looked at.
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"10.0.0.1:11210", "10.0.0.1", "11210", ""},
      {"[::1]:8091", "::1", "8091", ""},
      {"localhost:", "localhost", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    // The result holds views into c.in, which outlives them because the table lives until the test
    // ends.
    Result<HostPort> hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(hp.has_value()) << c.in;
      EXPECT_EQ(hp.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace base
