/*
 * Decodes the published node list into checked records and answers address questions about them.
 * UnmarshalClusterConfig fills in blank host names and brackets or refuses names, so
 * GetQualifiedHostname can join scheme, host and port without escaping. That method passes one
 * address choice to both GetPort and GetHostname, so a URL never mixes an internal name with an
 * external port.
 */
#include "toolshed/orvelle/rest/cluster_config.h"

#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "toolshed/http/util/util.h"

namespace toolshed::orvelle::rest {

namespace {

// A host name as it goes into a URL (IPv6 addresses already in brackets). Refused: characters that
// would end the host part early or move the request elsewhere ("node/x", "attacker@node",
// "node#"), characters a URL's host cannot carry as they stand ("{", "|", "`", "%", bytes of 0x80
// and above), and brackets around anything but an IPv6 address, whose colons would otherwise name a
// port ("[node:1]" from "node:1").
bool SafeHostname(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return false;
    // Only the character set is checked: "[::1]" passes, "[node:1]" stops at 'n'. The cast is
    // needed because isxdigit is undefined for negative char values.
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("/\\?#@{}|^`%[]").find(c) != std::string_view::npos) return false;
  }
  // An empty host also ends here and passes; GetQualifiedHostname later answers it with an empty
  // string.
  return true;
}

}  // namespace

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

base::Result<uint16_t> Services::GetPort(const Service& service, bool tls) const {
  if (service == ServiceData) return tls ? kv_ssl : kv;
  if (service == ServiceQuery) return tls ? qerva_ssl : qerva;
  // The data port of the same kind decides: with kv 11210, kv_ssl 0 and management 8091, plain
  // gives 8091 and TLS gives 0.
  if (service == ServiceViews) return tls ? (kv_ssl != 0 ? management_ssl : 0) : (kv != 0 ? management : 0);
  if (service == ServiceBackup) return tls ? backup_ssl : backup;
  if (service == ServiceSearch) return tls ? full_text_ssl : full_text;
  if (service == ServiceEventing) return tls ? eventing_ssl : eventing;
  if (service == ServiceIndexing) return tls ? secondary_index_ssl : secondary_index;
  if (service == ServiceAnalytics) return tls ? wrenq_ssl : wrenq;
  if (service == ServiceManagement) return tls ? management_ssl : management;
  return std::unexpected(base::Errorf("unknown service '{}'", service));
}

const std::string& Node::GetHostname(bool use_alternate) const {
  // Static because the method returns a reference, which a local string would leave dangling.
  static const std::string kNone;
  if (!use_alternate) return hostname;
  return alternate_addresses.external ? alternate_addresses.external->hostname : kNone;
}

base::Result<uint16_t> Node::GetPort(const Service& service, bool tls, bool use_alternate) const {
  if (!use_alternate) return services.GetPort(service, tls);
  const std::optional<External>& external = alternate_addresses.external;
  // There is no fallback to the node's own ports. Asking an all-zero Services still reports an
  // unknown service as an error instead of 0.
  return (external && external->services ? *external->services : Services{}).GetPort(service, tls);
}

base::Result<std::string> Node::GetQualifiedHostname(const Service& service, bool tls, bool use_alternate) const {
  base::Result<uint16_t> port = GetPort(service, tls, use_alternate);
  if (!port) return std::unexpected(port.error());
  const std::string& host = GetHostname(use_alternate);
  if (host.empty() || *port == 0) return std::string();
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, *port);
}

const Node* ClusterConfig::BootstrapNode() const {
  for (const Node& node : nodes)
    if (node.bootstrap_node) return &node;
  // The pointer refers into nodes, so changing the list can invalidate it.
  return nodes.empty() ? nullptr : &nodes.front();
}

void ClusterConfig::FilterOtherNodes() {
  const Node* bootstrap = BootstrapNode();
  if (bootstrap == nullptr) return;
  // Copied out first because bootstrap points into the vector that assign overwrites.
  Node kept = *bootstrap;
  nodes.assign(1, std::move(kept));
}

base::Result<ClusterConfig> UnmarshalClusterConfig(std::string_view body, std::string_view host) {
  ClusterConfig config;
  if (base::Result<void> r = base::Unmarshal(body, config); !r)
    return std::unexpected(base::Wrap("failed to unmarshal response", r.error()));

  for (Node& node : config.nodes) {
    std::optional<External>& external = node.alternate_addresses.external;
    // Compared without brackets, so "::1" matches "[::1]". On a match the blank internal name
    // stays blank, and no internal URL is built from an external address.
    const bool served_externally = external && StripBrackets(external->hostname) == StripBrackets(host);
    if (node.hostname.empty() && !served_externally) node.hostname = std::string(host);

    // Runs after the fill-in above, so a name taken from host is bracketed and checked too. One
    // refused name fails the whole configuration.
    for (std::string* name : {&node.hostname, external ? &external->hostname : nullptr}) {
      if (name == nullptr) continue;
      std::string url_host = toolshed::http::util::ReconstructIPV6(*name);
      if (!SafeHostname(url_host))
        return std::unexpected(base::Errorf("failed to unmarshal response: invalid hostname {}", base::Quote(*name)));
      *name = std::move(url_host);
    }
  }
  return config;
}

}  // namespace toolshed::orvelle::rest
