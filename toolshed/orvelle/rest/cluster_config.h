// The cluster REST client's picture of the cluster: the node list that the cluster manager
// publishes at "/pools/default/nodeServices", with every node's plain and TLS service ports and
// its alternate ("external") address, and the URL of a node for a service.
//
// UnmarshalClusterConfig is the one way configurations enter the client: it decodes the JSON with
// Go's rules (unknown members ignored, absent ones zero; a port that is not a number from 0 to
// 65535, or a member of the wrong JSON type, fails the whole configuration) and refuses host names
// that would change the shape of a URL.
//
// The records are values: a copy is deep (Go's Copy of a node and of a node list is the copy
// constructor here). A node without a "services" object, or whose external entry has no "ports"
// object, simply offers no port there.
//
// Thread safety: plain values; const methods may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "toolshed/orvelle/rest/request.h"

namespace toolshed::orvelle::rest {

// The ports of a node's services; 0 means the node offers no such port.
struct Services {
  uint16_t capi = 0;
  uint16_t capi_ssl = 0;
  uint16_t kv = 0;
  uint16_t kv_ssl = 0;
  uint16_t management = 0;
  uint16_t management_ssl = 0;
  uint16_t full_text = 0;
  uint16_t full_text_ssl = 0;
  uint16_t secondary_index = 0;
  uint16_t secondary_index_ssl = 0;
  uint16_t qerva = 0;
  uint16_t qerva_ssl = 0;
  uint16_t eventing = 0;
  uint16_t eventing_ssl = 0;
  uint16_t wrenq = 0;
  uint16_t wrenq_ssl = 0;
  uint16_t backup = 0;
  uint16_t backup_ssl = 0;

  // The port of one of the nine services, plain or TLS; 0 when not offered. "Views" is served on
  // the management port of nodes that run the data service. Any other name is a caller's bug,
  // reported as the error "unknown service '<name>'".
  base::Result<uint16_t> GetPort(const Service& service, bool tls) const;

  friend bool operator==(const Services&, const Services&) = default;

  static constexpr std::string_view kGoName = "rest.Services";
  static constexpr auto kFields = std::make_tuple(
      base::F("CAPI", &Services::capi, "capi"), base::F("CAPISSL", &Services::capi_ssl, "capiSSL"),
      base::F("KV", &Services::kv, "kv"), base::F("KVSSL", &Services::kv_ssl, "kvSSL"),
      base::F("Management", &Services::management, "mgmt"),
      base::F("ManagementSSL", &Services::management_ssl, "mgmtSSL"),
      base::F("FullText", &Services::full_text, "fts"), base::F("FullTextSSL", &Services::full_text_ssl, "ftsSSL"),
      base::F("SecondaryIndex", &Services::secondary_index, "indexHttp"),
      base::F("SecondaryIndexSSL", &Services::secondary_index_ssl, "indexHttps"),
      base::F("QERVA", &Services::qerva, "qerva"), base::F("QERVASSL", &Services::qerva_ssl, "qervaSSL"),
      base::F("Eventing", &Services::eventing, "eventingAdminPort"),
      base::F("EventingSSL", &Services::eventing_ssl, "eventingSSL"), base::F("WRENQ", &Services::wrenq, "wrenq"),
      base::F("WRENQSSL", &Services::wrenq_ssl, "wrenqSSL"), base::F("Backup", &Services::backup, "backupAPI"),
      base::F("BackupSSL", &Services::backup_ssl, "backupAPIHTTPS"));
};

// A node's alternate address, used when the client reaches the cluster from outside its network.
struct External {
  std::string hostname{};
  std::optional<Services> services{};  // absent: no "ports" object

  friend bool operator==(const External&, const External&) = default;

  static constexpr std::string_view kGoName = "rest.External";
  static constexpr auto kFields = std::make_tuple(base::F("Hostname", &External::hostname, "hostname"),
                                                  base::F("Services", &External::services, "ports"));
};

struct AlternateAddresses {
  std::optional<External> external{};

  friend bool operator==(const AlternateAddresses&, const AlternateAddresses&) = default;

  static constexpr std::string_view kGoName = "rest.AlternateAddresses";
  static constexpr auto kFields = std::make_tuple(base::F("External", &AlternateAddresses::external, "external"));
};

struct Node {
  std::string hostname{};  // an IPv6 address in square brackets once decoded
  Services services{};
  AlternateAddresses alternate_addresses{};
  bool bootstrap_node = false;  // "thisNode": the node that served the configuration

  // The external entry's host name with alternate addressing ("" when there is no entry), else
  // the node's own.
  const std::string& GetHostname(bool use_alternate) const;
  // The port from the external entry's ports with alternate addressing (0 when there are none),
  // else from the node's own.
  base::Result<uint16_t> GetPort(const Service& service, bool tls, bool use_alternate) const;
  // "https://host:port" (TLS) or "http://host:port" for the service; "" when the node has no host
  // name or no port for it under this address choice. The bootstrap flag of Go's second result is
  // `bootstrap_node`.
  base::Result<std::string> GetQualifiedHostname(const Service& service, bool tls, bool use_alternate) const;

  friend bool operator==(const Node&, const Node&) = default;

  static constexpr std::string_view kGoName = "rest.Node";
  static constexpr auto kFields = std::make_tuple(
      base::F("Hostname", &Node::hostname, "hostname"), base::F("Services", &Node::services, "services"),
      base::F("AlternateAddresses", &Node::alternate_addresses, "alternateAddresses"),
      base::F("BootstrapNode", &Node::bootstrap_node, "thisNode"));
};

using Nodes = std::vector<Node>;

struct ClusterConfig {
  int64_t revision = 0;
  Nodes nodes{};

  // The first node marked "thisNode", else the first node; nullptr for an empty list.
  const Node* BootstrapNode() const;
  // Keeps only BootstrapNode (an empty list stays empty).
  void FilterOtherNodes();

  friend bool operator==(const ClusterConfig&, const ClusterConfig&) = default;

  static constexpr std::string_view kGoName = "rest.ClusterConfig";
  static constexpr auto kFields = std::make_tuple(base::F("Revision", &ClusterConfig::revision, "rev"),
                                                  base::F("Nodes", &ClusterConfig::nodes, "nodesExt"));
};

// Decodes the body of "/pools/default/nodeServices" served by host (the serving node's host name,
// without port and brackets). A node published without a host name takes host, unless host is
// that node's external name; IPv6 host names gain square brackets. Failures read
// "failed to unmarshal response: <cause>": malformed JSON, a member of the wrong type, a port out
// of range, or a host name that a URL's host part cannot carry as it stands: characters that end
// or redirect it ("/", "\", "?", "#", "@", blanks and control characters), "{", "}", "|", "^",
// "`", "%", bytes of 0x80 and above, and brackets (or colons) outside an IPv6 address.
base::Result<ClusterConfig> UnmarshalClusterConfig(std::string_view body, std::string_view host);

// "a" for "[a]", else the text unchanged: a host name as URL parsers give it.
std::string_view StripBrackets(std::string_view host);

}  // namespace toolshed::orvelle::rest
