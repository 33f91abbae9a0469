/*
 * Checks AuthProvider against configurations written out in the tests, without a cluster or a
 * network. Each test builds a provider from a connection string, hands it one or more decoded or
 * hand-built configurations together with the name of the host that served them, and then compares
 * the URLs and the address choice that come out. The cases cover rotation from the serving node,
 * TLS ports, internal against external addresses, refusal of an older revision, the bootstrap
 * generator and reads that run while configurations are replaced.
 */
#include "toolshed/orvelle/rest/auth_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/slog.h"
#include "toolshed/orvelle/rest/errors.h"

namespace toolshed::orvelle::rest {
namespace {

// Answers alike for any host. The tests here look at addresses and never ask for credentials, so
// these values affect no expectation.
class ConstProvider : public Provider {
 public:
  base::Result<Credentials> GetCredentials(std::string_view) override { return Credentials{"u", "p"}; }
  std::string GetUserAgent() override { return "test"; }
};

// Uses EXPECT because ASSERT works only in functions returning void. Each call makes its own
// manager, so the revision stored by one test cannot make another test's configuration look old.
std::unique_ptr<AuthProvider> NewAuthProvider(std::string_view connection_string) {
  base::Result<connstr::ConnectionString> parsed = connstr::Parse(connection_string);
  EXPECT_TRUE(parsed) << connection_string;
  base::Result<connstr::ResolvedConnectionString> resolved = parsed->Resolve();
  EXPECT_TRUE(resolved) << connection_string;
  return std::make_unique<AuthProvider>(*resolved, std::make_shared<ConstProvider>(),
                                        NewClusterConfigManager(base::slog::Default()));
}

// A body that does not decode fails the test and yields an empty configuration, so the caller goes
// on without reading the value of a failed result.
ClusterConfig Decode(std::string_view body, std::string_view served_by) {
  base::Result<ClusterConfig> config = UnmarshalClusterConfig(body, served_by);
  EXPECT_TRUE(config) << config.error().Message();
  return config.value_or(ClusterConfig{});
}

// Three nodes, the second one answering; all run the management service, only the first and
// the third run the query service.
constexpr std::string_view kThreeNodes = R"({"rev":1,"nodesExt":[
  {"hostname":"n1","services":{"mgmt":8091,"mgmtSSL":18091,"qerva":8093}},
  {"hostname":"n2","thisNode":true,"services":{"mgmt":8091,"mgmtSSL":18091}},
  {"hostname":"n3","services":{"mgmt":8091,"mgmtSSL":18091,"qerva":8093}}]})";

// Hosts are listed with the serving node n2 first and the others in configuration order, so the
// list is n2, n1, n3 although n1 stands first in the body.
TEST(AuthProviderTest, RoutesByAttemptFromTheBootstrapNode) {
  std::unique_ptr<AuthProvider> ap = NewAuthProvider("http://n2:8091");
  EXPECT_EQ(ap->GetServiceHost(ServiceManagement, 0).error(), ErrNotBootstrapped);
  ASSERT_FALSE(ap->SetClusterConfig("n2", Decode(kThreeNodes, "n2")));

  EXPECT_EQ(ap->GetAllServiceHosts(ServiceManagement).value(),
            (std::vector<std::string>{"http://n2:8091", "http://n1:8091", "http://n3:8091"}));
  // Offset 3 is 3 modulo 3 = 0 and comes back to n2.
  const std::string want[] = {"http://n2:8091", "http://n1:8091", "http://n3:8091", "http://n2:8091"};
  for (int offset = 0; offset < 4; ++offset)
    EXPECT_EQ(ap->GetServiceHost(ServiceManagement, offset).value(), want[offset]) << offset;
  // Counting back from the end, -1 is index 2 of the three hosts, n3.
  EXPECT_EQ(ap->GetServiceHost(ServiceManagement, -1).value(), "http://n3:8091");

  // The bootstrap node does not run the service: rotation starts at the first that does.
  EXPECT_EQ(ap->GetServiceHost(ServiceQuery, 0).value(), "http://n1:8093");
  // The offset counts within the hosts that offer the service, here n1 and n3, so offset 1 is n3
  // and not the second node of the configuration.
  EXPECT_EQ(ap->GetServiceHost(ServiceQuery, 1).value(), "http://n3:8093");

  // A known service that no node offers gives ServiceNotAvailableError; a name that is no service
  // at all, as below, gives a different error that IsServiceNotAvailable must not match.
  base::Result<std::string> search = ap->GetServiceHost(ServiceSearch, 0);
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().Message(), "Search Service is not available");
  EXPECT_TRUE(IsServiceNotAvailable(search.error()));

  base::Result<std::string> unknown = ap->GetServiceHost("search", 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown service 'search'");
  EXPECT_FALSE(IsServiceNotAvailable(unknown.error()));
}

TEST(AuthProviderTest, TLSUsesTheSecurePorts) {
  // The connection string has no port. The 18091 expected below is the node's mgmtSSL entry,
  // picked because the scheme turns TLS on.
  std::unique_ptr<AuthProvider> ap = NewAuthProvider("https://n2");
  ASSERT_FALSE(ap->SetClusterConfig("n2", Decode(kThreeNodes, "n2")));
  EXPECT_EQ(ap->GetServiceHost(ServiceManagement, 0).value(), "https://n2:18091");
  // No node publishes a TLS query port.
  EXPECT_TRUE(IsServiceNotAvailable(ap->GetServiceHost(ServiceQuery, 0).error()));
}

TEST(AuthProviderTest, NetworkChoice) {
  constexpr std::string_view kBody = R"({"rev":1,"nodesExt":[
    {"hostname":"n1","thisNode":true,"services":{"mgmt":8091},
     "alternateAddresses":{"external":{"hostname":"e1","ports":{"mgmt":9091}}}},
    {"hostname":"n2","services":{"mgmt":8091},"alternateAddresses":{"external":{"hostname":"e2"}}},
    {"hostname":"fd00::3","services":{"mgmt":8091},
     "alternateAddresses":{"external":{"hostname":"fd00::33","ports":{"mgmt":9091}}}}]})";
  // served_by is the name the configuration is said to come from; it is compared with the nodes'
  // external names when the network parameter leaves the choice open.
  struct Case {
    std::string connection_string;
    std::string served_by;
    bool want_alt;
    bool want_invalid;
  };
  // The name alone decides the first two cases: e1 is an external name of the first node, n1 is
  // not. With network=external even n1 gets alternate addresses. The IPv6 case matches without
  // brackets, and EXTERNAL is refused because the parameter's value is compared with its case.
  const Case cases[] = {
      {"http://n1", "n1", false, false},
      {"http://e1", "e1", true, false},
      {"http://n1?network=default", "n1", false, false},
      {"http://e1?network=default", "e1", true, false},
      {"http://n1?network=external", "n1", true, false},
      {"http://[fd00::33]", "fd00::33", true, false},
      {"http://unlisted", "unlisted", false, false},
      {"http://e1?network=EXTERNAL", "e1", false, true},
      {"http://e1?network=internal", "e1", false, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AuthProvider> ap = NewAuthProvider(c.connection_string);
    const base::Error err = ap->SetClusterConfig(c.served_by, Decode(kBody, c.served_by));
    EXPECT_EQ(err == ErrInvalidNetwork, c.want_invalid) << c.connection_string << ": " << err.Message();
    EXPECT_EQ(ap->UseAltAddr(), c.want_alt) << c.connection_string;
    // Stored even when the network parameter is refused.
    ASSERT_NE(ap->manager()->GetClusterConfig(), nullptr) << c.connection_string;
  }

  std::unique_ptr<AuthProvider> ap = NewAuthProvider("http://n1?network=external");
  ASSERT_FALSE(ap->SetClusterConfig("n1", Decode(kBody, "n1")));
  // The second node's external entry has no ports: it offers nothing from outside.
  EXPECT_EQ(ap->GetAllServiceHosts(ServiceManagement).value(),
            (std::vector<std::string>{"http://e1:9091", "http://[fd00::33]:9091"}));
}

TEST(AuthProviderTest, OldConfigChangesNothing) {
  std::unique_ptr<AuthProvider> ap = NewAuthProvider("http://e1");
  // Served by e1, the external name of its node, revision 10 switches the provider to alternate
  // addresses.
  const std::string body = R"({"rev":10,"nodesExt":[{"hostname":"n1","services":{"mgmt":8091},
    "alternateAddresses":{"external":{"hostname":"e1","ports":{"mgmt":9091}}}}]})";
  ASSERT_FALSE(ap->SetClusterConfig("e1", Decode(body, "e1")));
  ASSERT_TRUE(ap->UseAltAddr());

  // Had revision 9 been applied, n1 would match no external name and the choice would fall back to
  // internal addresses. That UseAltAddr stays true shows that the refusal comes before the choice
  // is made.
  ClusterConfig older = Decode(R"({"rev":9,"nodesExt":[{"hostname":"other","services":{"mgmt":8091}}]})", "n1");
  const base::Error err = ap->SetClusterConfig("n1", older);
  ASSERT_NE(base::As<OldClusterConfigError>(err), nullptr);
  EXPECT_EQ(err.Message(), "cluster config revision 9 is older than the current revision 10");
  EXPECT_TRUE(ap->UseAltAddr());
  EXPECT_EQ(ap->GetServiceHost(ServiceManagement, 0).value(), "http://e1:9091");
}

TEST(AuthProviderTest, BootstrapHostsAndResolvedAddresses) {
  // The first address has no port and gets 18091 under https; the second keeps its 9000, and its
  // IPv6 brackets must be back in the URL.
  std::unique_ptr<AuthProvider> ap = NewAuthProvider("https://a,[::1]:9000");
  std::function<std::string()> next = ap->BootstrapHostFunc();
  EXPECT_EQ(next(), "https://a:18091");
  EXPECT_EQ(next(), "https://[::1]:9000");
  EXPECT_EQ(next(), "");
  // A finished generator keeps returning the end marker and does not start over.
  EXPECT_EQ(next(), "");

  ap->UpdateResolvedAddress();  // no configuration yet: nothing to take
  EXPECT_EQ(ap->Resolved().addresses.size(), 2u);

  ASSERT_FALSE(ap->SetClusterConfig("n2", Decode(kThreeNodes, "n2")));
  ap->UpdateResolvedAddress();
  // Port 18091 comes from the first resolved address, a, and is given to every node; the 9000 of
  // the second is dropped. The order is the configuration's, not serving node first.
  EXPECT_EQ(ap->Resolved().addresses,
            (std::vector<connstr::Address>{{"n1", 18091}, {"n2", 18091}, {"n3", 18091}}));
  EXPECT_TRUE(ap->TLS());
}

// Readers route while the configuration changes under them; each answer comes from one whole
// configuration (run under ThreadSanitizer).
TEST(AuthProviderTest, RoutingWhileConfigurationsChange) {
  std::unique_ptr<AuthProvider> ap = NewAuthProvider("http://n1");
  // Both nodes of a revision carry the same host name, odd or even by its number, so a list put
  // together from two revisions would show two different names.
  auto config_of = [](int64_t rev) {
    const std::string host = rev % 2 ? "odd" : "even";
    return ClusterConfig{.revision = rev,
                         .nodes = {{.hostname = host, .services = {.management = 8091}, .bootstrap_node = true},
                                   {.hostname = host, .services = {.management = 8091}}}};
  };
  ASSERT_FALSE(ap->SetClusterConfig("odd", config_of(1)));

  std::atomic<bool> done = false;
  std::atomic<int> mixed = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        base::Result<std::vector<std::string>> hosts = ap->GetAllServiceHosts(ServiceManagement);
        // An error or a list of another length counts as a failure too, since a configuration is
        // in place before the readers start.
        if (!hosts || hosts->size() != 2 || (*hosts)[0] != (*hosts)[1]) ++mixed;
        (void)ap->UseAltAddr();
      }
    });
  }
  // Revisions only rise, so none is refused as old.
  for (int64_t rev = 2; rev < 1000; ++rev) ASSERT_FALSE(ap->SetClusterConfig("odd", config_of(rev)));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace toolshed::orvelle::rest
