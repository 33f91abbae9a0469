/*
 * Checks the derived TLS configurations and the choice of SASL mechanisms without opening a
 * connection. Addresses go through a default dynTLSConfig, roots through createTLSConfig with a
 * counting provider, and mechanisms through two providers, one of which also derives from
 * AuthProviderJWT.
 */
#include "quillon/core/dyn_tls_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillon/core/tls_test_util.h"

namespace quillon {
namespace {

using toolshed::http::tls::Certificate;
using toolshed::http::tls::CertPool;

TEST(DynTLSConfigTest, MakeForAddrNamesTheHost) {
  struct Case {
    std::string addr;
    std::string server_name;  // or the error
    bool ok;
  };
  // The brackets must not end up in the server name. Without them "::1:11207" is ambiguous, so it
  // has to fail rather than be split at its last colon.
  const Case cases[] = {
      {"[::1]:11207", "::1", true},
      {"node1:11207", "node1", true},
      {"node1", "address node1: missing port in address", false},
      {"::1:11207", "address ::1:11207: too many colons in address", false},
      {"[::1:11207", "address [::1:11207: missing ']' in address", false},
  };
  const dynTLSConfig dyn;
  for (const Case& c : cases) {
    base::Result<TLSClientConfig> got = dyn.MakeForAddr(c.addr);
    ASSERT_EQ(got.has_value(), c.ok) << c.addr;
    EXPECT_EQ(got ? got->server_name : got.error().Message(), c.server_name) << c.addr;
  }
}

// Roots are asked of the provider for every configuration; no pool is the explicit skip.
TEST(DynTLSConfigTest, ProviderSuppliesTheRoots) {
  std::shared_ptr<const CertPool> pool = CertPool::New(false);
  std::shared_ptr<const CertPool> current = pool;
  int asked = 0;
  // Captures by reference, so that assigning `current` below changes what the next MakeForHost
  // sees without rebuilding dyn.
  dynTLSConfig dyn = createTLSConfig(nullptr, {}, [&] {
    ++asked;
    return current;
  });
  EXPECT_EQ(dyn.base_config.min_version, 0x0303);
  EXPECT_TRUE(dyn.base_config.cipher_suites.empty());

  TLSClientConfig with_pool = dyn.MakeForHost("node1");
  EXPECT_EQ(with_pool.config.root_cas, pool);
  EXPECT_FALSE(with_pool.config.insecure_skip_verify) << "an empty pool verifies against nothing";

  current = nullptr;
  TLSClientConfig without = dyn.MakeForHost("node1");
  EXPECT_EQ(without.config.root_cas, nullptr);
  EXPECT_TRUE(without.config.insecure_skip_verify);
  // One call for each MakeForHost above; createTLSConfig itself asks for nothing.
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(dyn.base_config.insecure_skip_verify) << "the base is never changed";

  dynTLSConfig no_provider;
  EXPECT_FALSE(no_provider.MakeForHost("node1").config.insecure_skip_verify) << "no provider: the base's roots";
}

using Provider = testutil::CertAuth;

// The two bases are unrelated, so authMechanismsFromConfig reaches the second by a cross-cast,
// which works only with public inheritance, a struct's default. Both answers differ from the
// built-in lists, so a test can tell which source was used.
struct ProviderWithDefaults : Provider, AuthProviderJWT {
  bool ContainsJWT() override { return true; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool tls) override {
    return {tls ? "OAUTHBEARER" : "SCRAM-SHA256"};
  }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return std::string("token"); }
};

TEST(DynTLSConfigTest, AuthMechanisms) {
  using Mechs = std::vector<AuthMechanism>;
  auto plain = std::make_shared<Provider>();
  auto jwt = std::make_shared<ProviderWithDefaults>();
  EXPECT_EQ(authMechanismsFromConfig(plain, {}, true), Mechs{"PLAIN"});
  // A null provider must take the same path as one that offers no defaults.
  EXPECT_EQ(authMechanismsFromConfig(nullptr, {}, false), (Mechs{"SCRAM-SHA512", "SCRAM-SHA256", "SCRAM-SHA1"}));
  // A configured list is honoured as given, even where the built-in choice without TLS would not
  // offer PLAIN.
  EXPECT_EQ(authMechanismsFromConfig(plain, {"PLAIN"}, false), Mechs{"PLAIN"});
  EXPECT_EQ(authMechanismsFromConfig(jwt, {}, true), Mechs{"OAUTHBEARER"});
  EXPECT_EQ(authMechanismsFromConfig(jwt, {}, false), Mechs{"SCRAM-SHA256"});
  EXPECT_EQ(authMechanismsFromConfig(jwt, {"PLAIN"}, true), Mechs{"PLAIN"});
}

}  // namespace
}  // namespace quillon
