/*
 * Runs the three host helpers over plain names, IPv4 and IPv6 addresses, including inputs that
 * must fail or come back unchanged.
 */
#include "quillon/topology/config_hosts.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(HostFromHostPort, Cases) {
  struct Case {
    std::string_view in;
    std::string want;  // empty: an error
  };
  for (const Case& c : std::vector<Case>{
           {"node1:11210", "node1"},
           {"127.0.0.1:8091", "127.0.0.1"},
           {"[::1]:11210", "[::1]"},
           {"[fe80::1%eth0]:11210", "[fe80::1%eth0]"},
           {"node1", ""},
           {"::1:11210", ""},
       }) {
    base::Result<std::string> got = hostFromHostPort(c.in);
    // An empty want marks a row that must fail: "node1" has no port, and in "::1:11210" nothing
    // tells the port's colon from those of the address.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(hostFromHostPort("node1").error().Message(), "address node1: missing port in address");
}

TEST(GetHostname, Cases) {
  EXPECT_EQ(getHostname("", "[::1]"), "[::1]");
  EXPECT_EQ(getHostname("", "10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(getHostname("::1", "x"), "[::1]");
  EXPECT_EQ(getHostname("node1", "x"), "node1");
  // "$HOST" already replaced by a bracketed source host stays as it is.
  EXPECT_EQ(getHostname("[::1]", "[::1]"), "[::1]");
}

TEST(HostnameFromURI, Cases) {
  EXPECT_EQ(hostnameFromURI("http://node1:8091/pools"), "node1");
  EXPECT_EQ(hostnameFromURI("http://[::1]:8091/pools"), "[::1]");
  // Without a port the split fails, so the whole URI comes back instead of "node1". A caller
  // cannot tell this fallback from a host by the return type.
  EXPECT_EQ(hostnameFromURI("http://node1/pools"), "http://node1/pools");
  EXPECT_EQ(hostnameFromURI("%zz"), "%zz");
}

}  // namespace
}  // namespace quillon
