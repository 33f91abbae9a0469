/*
 * Checks that an address yields its bare host as the server name or the splitter's error text
 * unchanged, and that the provider's answer at each call decides roots and verification.
 */
#include "quillon/dyn_tls_config.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace {

using toolshed::http::tls::CertPool;

TEST(DynTLSConfigTest, MakeForAddrNamesTheHost) {
  struct Case {
    std::string addr;
    std::string server_name;  // or the error
    bool ok;
  };
  const Case cases[] = {
      {"[::1]:11207", "::1", true},
      {"node1:11207", "node1", true},
      {"node1", "address node1: missing port in address", false},
      {"::1:11207", "address ::1:11207: too many colons in address", false},
      {"[::1:11207", "address [::1:11207: missing ']' in address", false},
  };
  // With no provider set, the outcome depends on the address alone.
  const dynTLSConfig dyn;
  for (const Case& c : cases) {
    base::Result<TLSClientConfig> got = dyn.MakeForAddr(c.addr);
    ASSERT_EQ(got.has_value(), c.ok) << c.addr;
    EXPECT_EQ(got ? got->server_name : got.error().Message(), c.server_name) << c.addr;
  }
}

// Roots are asked of the provider for every configuration; a pool turns verification on, none
// leaves the base as it is.
TEST(DynTLSConfigTest, ProviderSuppliesTheRoots) {
  std::shared_ptr<const CertPool> pool = CertPool::New(false);
  // The provider reads this variable by reference, so assigning null below changes its next answer
  // without replacing the provider.
  std::shared_ptr<const CertPool> current = pool;
  int asked = 0;
  dynTLSConfig dyn;
  dyn.base_config.insecure_skip_verify = true;
  // A setting unrelated to roots, to show that the rest of the base survives when a pool is
  // installed.
  dyn.base_config.min_version = 0x0303;
  dyn.provider = [&] {
    ++asked;
    return current;
  };

  TLSClientConfig with_pool = dyn.MakeForHost("node1");
  EXPECT_EQ(with_pool.config.root_cas, pool);
  EXPECT_FALSE(with_pool.config.insecure_skip_verify);
  EXPECT_EQ(with_pool.config.min_version, 0x0303);
  EXPECT_TRUE(dyn.base_config.insecure_skip_verify) << "the base is never changed";

  current = nullptr;
  TLSClientConfig without = dyn.MakeForHost("node1");
  EXPECT_EQ(without.config.root_cas, nullptr);
  EXPECT_TRUE(without.config.insecure_skip_verify);
  // Two configurations, two calls: a cached pool would leave this at 1.
  EXPECT_EQ(asked, 2);

  // The provider still answers null here, so the base's own setting must come through.
  dyn.base_config.insecure_skip_verify = false;
  EXPECT_FALSE(dyn.MakeForHost("node1").config.insecure_skip_verify) << "no pool never turns verification off";
}

}  // namespace
}  // namespace quillon
