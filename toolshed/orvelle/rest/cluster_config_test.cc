/*
 * Feeds literal JSON bodies to UnmarshalClusterConfig and compares the decoded configuration or
 * the error text, then checks the port, URL and node choices made by Services, Node and
 * ClusterConfig values built in memory. Every decode also names the host that served the body,
 * because that host can stand in for a missing node name. kAllPorts joins the two halves: it is
 * the expected result of the full decode and the source of the GetPort lookups. The tests share no
 * mutable state, so they can run in any order.
 */
#include "toolshed/orvelle/rest/cluster_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace toolshed::orvelle::rest {
namespace {

// Every port set, each to a value of its own.
constexpr Services kAllPorts{8092, 18092, 11210, 11207, 8091, 18091, 8094, 18094, 9102,
                             19102, 8093, 18093, 8096, 18096, 8095, 18095, 8097, 18097};

TEST(UnmarshalClusterConfigTest, DecodesEveryMember) {
  // The services appear in the order in which kAllPorts initialises its fields, so the two can be
  // compared pair by pair: capi 8092, capiSSL 18092, kv 11210 and so on. "unknown" and "projector"
  // have no counterpart in the expected value, so the test passes only if unrecognised members are
  // skipped both at the top level and inside services.
  const char* body = R"({"rev":42,"unknown":[1,2],"nodesExt":[
    {"hostname":"node1","thisNode":true,"services":{
       "capi":8092,"capiSSL":18092,"kv":11210,"kvSSL":11207,"mgmt":8091,"mgmtSSL":18091,
       "fts":8094,"ftsSSL":18094,"indexHttp":9102,"indexHttps":19102,"qerva":8093,"qervaSSL":18093,
       "eventingAdminPort":8096,"eventingSSL":18096,"wrenq":8095,"wrenqSSL":18095,
       "backupAPI":8097,"backupAPIHTTPS":18097,"projector":9999},
     "alternateAddresses":{"external":{"hostname":"ext1","ports":{"mgmt":9091}}}},
    {"hostname":"node2","services":{"mgmt":8091}}]})";
  base::Result<ClusterConfig> got = UnmarshalClusterConfig(body, "node1");
  ASSERT_TRUE(got) << got.error().Message();

  // Comparing whole values also pins what must stay at its default: node2 names one port, so its
  // other ports, its external entry and its bootstrap mark must all be unset. The external port
  // 9091 must not leak into node1's own 8091.
  const ClusterConfig want{
      .revision = 42,
      .nodes = {{.hostname = "node1",
                 .services = kAllPorts,
                 .alternate_addresses = {External{.hostname = "ext1", .services = Services{.management = 9091}}},
                 .bootstrap_node = true},
                {.hostname = "node2", .services = {.management = 8091}}}};
  EXPECT_EQ(*got, want);
}

TEST(UnmarshalClusterConfigTest, MissingMembersAndHostNames) {
  struct Case {
    std::string name;
    std::string body;
    std::string served_by;
    std::string hostname;           // of the only node
    std::string external_hostname;  // "-": no external entry
  };
  const Case cases[] = {
      {"all given", R"({"nodesExt":[{"hostname":"n1"}]})", "n1", "n1", "-"},
      {"no hostname takes the serving host", R"({"nodesExt":[{}]})", "10.0.0.5", "10.0.0.5", "-"},
      {"serving host as IPv6", R"({"nodesExt":[{}]})", "::1", "[::1]", "-"},
      {"IPv6 hostname", R"({"nodesExt":[{"hostname":"::1"}]})", "127.0.0.1", "[::1]", "-"},
      {"bracketed IPv6 kept", R"({"nodesExt":[{"hostname":"[::1]"}]})", "::1", "[::1]", "-"},
      {"served from its external name", R"({"nodesExt":[{"alternateAddresses":{"external":{"hostname":"ext"}}}]})",
       "ext", "", "ext"},
      {"served from another host", R"({"nodesExt":[{"alternateAddresses":{"external":{"hostname":"ext"}}}]})",
       "10.0.0.5", "10.0.0.5", "ext"},
      {"external IPv6", R"({"nodesExt":[{"hostname":"n","alternateAddresses":{"external":{"hostname":"fd00::5"}}}]})",
       "n", "n", "[fd00::5]"},
      {"served from an external IPv6", R"({"nodesExt":[{"alternateAddresses":{"external":{"hostname":"fd00::5"}}}]})",
       "fd00::5", "", "[fd00::5]"},
      {"nulls", R"({"rev":null,"nodesExt":[{"hostname":"n","services":null,"alternateAddresses":null}]})", "n", "n",
       "-"},
  };
  for (const Case& c : cases) {
    base::Result<ClusterConfig> got = UnmarshalClusterConfig(c.body, c.served_by);
    // This check and the size check end the test on failure, because the lines below dereference
    // the result and index its first node.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    ASSERT_EQ(got->nodes.size(), 1u) << c.name;
    const Node& node = got->nodes[0];
    EXPECT_EQ(node.hostname, c.hostname) << c.name;
    // No case publishes a port, so a services member that is absent or null must decode to the
    // default value.
    EXPECT_EQ(node.services, Services{}) << c.name;
    const std::optional<External>& ext = node.alternate_addresses.external;
    // No external name in the table is "-", so it tells an absent entry apart from one whose name
    // is empty.
    EXPECT_EQ(ext ? ext->hostname : "-", c.external_hostname) << c.name;
  }

  // An empty object is a valid configuration with no nodes: the serving host only names nodes that
  // are listed and never adds one.
  base::Result<ClusterConfig> empty = UnmarshalClusterConfig("{}", "h");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ClusterConfig{});
}

TEST(UnmarshalClusterConfigTest, BadInputIsAnError) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Messages are compared whole, prefix and member path included. The port cases each break uint16
  // in a different way: 70000 is above 65535, -1 is below 0 and 8091.5 is not an integer. The path
  // shows where the value sat, so the same kind of mistake reads differently under services and
  // under external.ports.
  const Case cases[] = {
      {"", "failed to unmarshal response: unexpected end of JSON input"},
      {R"({"rev":1,"nodesExt":[)", "failed to unmarshal response: unexpected end of JSON input"},
      {"<html>", "failed to unmarshal response: invalid character '<' looking for beginning of value"},
      {"[]", "failed to unmarshal response: json: cannot unmarshal array into Go value of type rest.ClusterConfig"},
      {R"({"nodesExt":{}})",
       "failed to unmarshal response: json: cannot unmarshal object into Go struct field ClusterConfig.nodesExt of "
       "type []rest.Node"},
      {R"({"rev":"12"})",
       "failed to unmarshal response: json: cannot unmarshal string into Go struct field ClusterConfig.rev of type "
       "int64"},
      {R"({"nodesExt":[{"services":{"kv":70000}}]})",
       "failed to unmarshal response: json: cannot unmarshal number 70000 into Go struct field "
       "Services.nodesExt.services.kv of type uint16"},
      {R"({"nodesExt":[{"services":{"mgmt":-1}}]})",
       "failed to unmarshal response: json: cannot unmarshal number -1 into Go struct field "
       "Services.nodesExt.services.mgmt of type uint16"},
      {R"({"nodesExt":[{"alternateAddresses":{"external":{"ports":{"mgmt":8091.5}}}}]})",
       "failed to unmarshal response: json: cannot unmarshal number 8091.5 into Go struct field "
       "Services.nodesExt.alternateAddresses.external.ports.mgmt of type uint16"},
      {R"({"nodesExt":[{"hostname":"evil.example/x?"}]})",
       R"(failed to unmarshal response: invalid hostname "evil.example/x?")"},
      {R"({"nodesExt":[{"hostname":"user@evil.example"}]})",
       R"(failed to unmarshal response: invalid hostname "user@evil.example")"},
      {R"({"nodesExt":[{"hostname":"n","alternateAddresses":{"external":{"hostname":"e x"}}}]})",
       R"(failed to unmarshal response: invalid hostname "e x")"},
  };
  for (const Case& c : cases) {
    base::Result<ClusterConfig> got = UnmarshalClusterConfig(c.body, "h");
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.want) << c.body;
  }
  // Characters a URL's host cannot carry as they stand, and brackets around anything but an IPv6
  // address (a colon outside one would also change the port).
  for (std::string name : {"a{b", "a}b", "a|b", "a^b", "a`b", "node%2f", "a[b", "a]b", "[node]", "[::1]x", "[::1",
                           "node:8091", "n\u00e9ud", "n\u0080"}) {
    // None of these names holds a quote or a backslash, so each can be spliced in unescaped and
    // the body stays valid JSON. The refusal then comes from the host name check and not from the
    // parser.
    const std::string body = R"({"nodesExt":[{"hostname":")" + name + R"("}]})";
    base::Result<ClusterConfig> got = UnmarshalClusterConfig(body, "h");
    ASSERT_FALSE(got) << name;
    // Only the prefix is compared, which leaves open how unusual characters are quoted in the rest
    // of the message.
    EXPECT_TRUE(got.error().Message().starts_with("failed to unmarshal response: invalid hostname ")) << name;
  }
  // The accepted side of the same rule: IPv6 with or without brackets, IPv6 with an embedded IPv4
  // part, and plain names with dots, hyphens or underscores.
  for (std::string name : {"[fd00::5]", "fd00::5", "[::ffff:10.0.0.1]", "node-1.example_x", "10.0.0.5"})
    EXPECT_TRUE(UnmarshalClusterConfig(R"({"nodesExt":[{"hostname":")" + name + R"("}]})", "h")) << name;
  // The decoder's record stays reachable for callers that look at it.
  base::Result<ClusterConfig> port = UnmarshalClusterConfig(R"({"nodesExt":[{"services":{"kv":70000}}]})", "h");
  // The message gains a "failed to unmarshal response" prefix, yet the typed record must still be
  // found through the chain.
  ASSERT_NE(base::As<base::JsonUnmarshalTypeError>(port.error()), nullptr);
}

TEST(ServicesTest, PortPerService) {
  struct Case {
    Service service;
    uint16_t plain, tls;
  };
  // Views expects the management pair 8091 and 18091, not the capi pair 8092 and 18092, although
  // kAllPorts sets both. The other services have numbers of their own, so a lookup that reads the
  // wrong field shows up here.
  const Case cases[] = {
      {ServiceData, 11210, 11207},     {ServiceQuery, 8093, 18093},    {ServiceViews, 8091, 18091},
      {ServiceBackup, 8097, 18097},    {ServiceSearch, 8094, 18094},   {ServiceEventing, 8096, 18096},
      {ServiceIndexing, 9102, 19102},  {ServiceAnalytics, 8095, 18095}, {ServiceManagement, 8091, 18091},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kAllPorts.GetPort(c.service, false).value(), c.plain) << c.service;
    EXPECT_EQ(kAllPorts.GetPort(c.service, true).value(), c.tls) << c.service;
  }

  // Views lives on the management port, but only of nodes that run the data service.
  const Services no_data{.kv_ssl = 11207, .management = 8091, .management_ssl = 18091};
  // The plain and TLS lookups each depend on the data port of their own kind. The plain kv port is
  // unset, so the answer is 0 despite management 8091; kv_ssl is 11207, so the TLS lookup gives
  // 18091. A known service without a port is a successful 0, not an error.
  EXPECT_EQ(no_data.GetPort(ServiceViews, false).value(), 0);
  EXPECT_EQ(no_data.GetPort(ServiceViews, true).value(), 18091);

  // An unrecognised name is an error even when every port is set, which keeps it distinct from the
  // 0 of a service the node does not run.
  for (const Service bad : {"management", "KV", ""}) {
    base::Result<uint16_t> got = kAllPorts.GetPort(bad, false);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "unknown service '" + bad + "'");
  }
}

TEST(NodeTest, QualifiedHostnameByAddressChoice) {
  const Node node{.hostname = "node1",
                  .services = {.management = 8091, .management_ssl = 18091},
                  .alternate_addresses = {External{.hostname = "ext1", .services = Services{.management = 9091}}}};
  const Node external_without_ports{.hostname = "node2",
                                    .services = {.management = 8091},
                                    .alternate_addresses = {External{.hostname = "ext2"}}};
  const Node no_external{.hostname = "node3", .services = {.management = 8091}};
  const Node no_hostname{.services = {.management = 8091}};
  struct Case {
    const Node* node;
    Service service;
    bool tls, alternate;
    std::string want;
  };
  // Choosing the alternate address takes both host and port from the external entry, with no
  // fallback to the node's own. ext2 publishes no ports, so its result is empty even though node2
  // itself has 8091. A missing host, port or external entry gives an empty string and not an
  // error, so callers have to test for it.
  const Case cases[] = {
      {&node, ServiceManagement, false, false, "http://node1:8091"},
      {&node, ServiceManagement, true, false, "https://node1:18091"},
      {&node, ServiceManagement, false, true, "http://ext1:9091"},
      {&node, ServiceManagement, true, true, ""},  // no TLS port published for the external address
      {&node, ServiceQuery, false, false, ""},
      {&external_without_ports, ServiceManagement, false, true, ""},
      {&external_without_ports, ServiceManagement, false, false, "http://node2:8091"},
      {&no_external, ServiceManagement, false, true, ""},
      {&no_hostname, ServiceManagement, false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->GetQualifiedHostname(c.service, c.tls, c.alternate).value(), c.want)
        << c.node->hostname << " " << c.service << " tls=" << c.tls << " alt=" << c.alternate;
  }
  // Only an unknown service makes the call fail.
  EXPECT_FALSE(node.GetQualifiedHostname("Nope", false, false));
}

TEST(ClusterConfigTest, BootstrapNodeAndFilter) {
  const Node a{.hostname = "a"}, b{.hostname = "b", .bootstrap_node = true}, c{.hostname = "c"};
  struct Case {
    Nodes nodes;
    std::string want;  // "": none
  };
  const Node d{.hostname = "d", .bootstrap_node = true};
  // The first marked node wins, and without a mark the first node does: {c, b, d} gives b although
  // c comes earlier and d is marked too, while {a, c} gives a.
  const Case cases[] = {{{}, ""}, {{a, c}, "a"}, {{a, b, c}, "b"}, {{c, b, d}, "b"}};
  for (const Case& k : cases) {
    ClusterConfig config{.revision = 7, .nodes = k.nodes};
    const Node* boot = config.BootstrapNode();
    // The name is read through boot before FilterOtherNodes changes the node list, since a pointer
    // to a node may not survive that.
    EXPECT_EQ(boot ? boot->hostname : "", k.want);
    config.FilterOtherNodes();
    EXPECT_EQ(config.revision, 7);
    // Filtering an empty list leaves it empty, and the revision is kept in every case.
    if (k.want.empty()) {
      EXPECT_TRUE(config.nodes.empty());
    } else {
      ASSERT_EQ(config.nodes.size(), 1u);
      EXPECT_EQ(config.nodes[0].hostname, k.want);
    }
  }
}

}  // namespace
}  // namespace toolshed::orvelle::rest
