/*
 * Answers which hosts offer a service, by internal or alternate name, and hands out the bootstrap
 * addresses. SetClusterConfig stores a configuration in the manager and sets use_alt_addr_ to go
 * with it; GetAllServiceHosts reads both under the same lock and builds the list from which
 * GetServiceHost picks. BootstrapHostFunc works from the resolved addresses instead, which
 * UpdateResolvedAddress replaces with the nodes of the current configuration.
 */
#include "toolshed/orvelle/rest/auth_provider.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "toolshed/orvelle/rest/errors.h"

namespace toolshed::orvelle::rest {

namespace {

// Host names compare without their brackets: the serving host comes without them, decoded IPv6
// node names come with them.
bool SameHost(std::string_view a, std::string_view b) { return StripBrackets(a) == StripBrackets(b); }

// The automatic choice: alternate addresses when the serving host is a node's external name.
bool ServedExternally(std::string_view host, const ClusterConfig& config) {
  for (const Node& node : config.nodes) {
    // The internal name is tested first, so a node whose two names are equal counts as served
    // internally. The first node that matches decides.
    if (SameHost(node.hostname, host)) return false;
    const std::optional<External>& external = node.alternate_addresses.external;
    if (external && SameHost(external->hostname, host)) return true;
  }
  return false;
}

}  // namespace

AuthProvider::AuthProvider(connstr::ResolvedConnectionString resolved, std::shared_ptr<Provider> provider,
                           std::shared_ptr<ClusterConfigManager> manager)
    : resolved_(std::move(resolved)), provider_(std::move(provider)), manager_(std::move(manager)) {}

base::Error AuthProvider::SetClusterConfig(std::string_view host, ClusterConfig config) {
  std::lock_guard lock(lock_);
  // Decided before the configuration moves into the manager; applied only once it is stored.
  const bool served_externally = ServedExternally(host, config);
  // When the update fails, use_alt_addr_ keeps its earlier value.
  if (base::Error err = manager_->Update(std::move(config))) return err;

  const std::string network = resolved_.params.Get("network");
  if (network == "external") {
    use_alt_addr_ = true;
  } else if (network.empty() || network == "default") {
    use_alt_addr_ = served_externally;
  } else {
    // The configuration is already stored when this error is returned; host lookups then use
    // internal names.
    use_alt_addr_ = false;
    return ErrInvalidNetwork;
  }
  return {};
}

base::Result<std::vector<std::string>> AuthProvider::GetAllServiceHosts(const Service& service) const {
  // An unknown name is the caller's bug; say so even when no node would be asked.
  if (base::Result<uint16_t> known = Services{}.GetPort(service, false); !known)
    return std::unexpected(known.error());
  std::shared_ptr<const ClusterConfig> config;
  bool tls = false, use_alt_addr = false;
  {
    // One configuration and the address choice made with it.
    std::lock_guard lock(lock_);
    // The shared pointer keeps this configuration alive, so the loop below can run without the
    // lock.
    config = manager_->GetClusterConfig();
    tls = resolved_.use_ssl;
    use_alt_addr = use_alt_addr_;
  }
  if (!config) return std::unexpected(ErrNotBootstrapped);

  std::vector<std::string> hosts;
  std::size_t bootstraps = 0;  // bootstrap nodes' hosts lead the list, in configuration order
  for (const Node& node : config->nodes) {
    base::Result<std::string> host = node.GetQualifiedHostname(service, tls, use_alt_addr);
    if (!host) return std::unexpected(host.error());
    // A node with an empty host for this service is skipped, whereas an error from one node ends
    // the whole call.
    if (host->empty()) continue;
    // Nodes A, B, C, D with B and D as bootstrap nodes give B, D, A, C: B goes in at index 0, D at
    // index 1.
    if (node.bootstrap_node)
      hosts.insert(hosts.begin() + static_cast<std::ptrdiff_t>(bootstraps++), std::move(*host));
    else
      hosts.push_back(std::move(*host));
  }
  if (hosts.empty()) return std::unexpected(base::Error::From(ServiceNotAvailableError{.service = service}));
  return hosts;
}

base::Result<std::string> AuthProvider::GetServiceHost(const Service& service, int offset) const {
  base::Result<std::vector<std::string>> hosts = GetAllServiceHosts(service);
  if (!hosts) return std::unexpected(hosts.error());
  const auto count = static_cast<int64_t>(hosts->size());
  // The % operator keeps the sign of the offset, hence the second step: with 3 hosts, -1 gives (-1
  // + 3) % 3 = 2, and 4 gives 1. count is never 0, since an empty list came back as an error
  // above.
  const int64_t index = ((offset % count) + count) % count;
  return std::move((*hosts)[static_cast<std::size_t>(index)]);
}

void AuthProvider::UpdateResolvedAddress() {
  std::lock_guard lock(lock_);
  const std::shared_ptr<const ClusterConfig> config = manager_->GetClusterConfig();
  if (!config || resolved_.addresses.empty()) return;
  // Every node gets the port of the first address, read here before the list is replaced.
  const uint16_t port = resolved_.addresses.front().port;
  std::vector<connstr::Address> addresses;
  addresses.reserve(config->nodes.size());
  for (const Node& node : config->nodes) addresses.push_back({.host = node.hostname, .port = port});
  resolved_.addresses = std::move(addresses);
}

std::function<std::string()> AuthProvider::BootstrapHostFunc() const {
  std::lock_guard lock(lock_);
  // The function owns copies of the addresses and its position, so a later UpdateResolvedAddress
  // does not change a round already begun. After the last address each further call returns an
  // empty string.
  return [scheme = resolved_.use_ssl ? "https" : "http", addresses = resolved_.addresses,
          next = std::size_t{0}]() mutable {
    if (next >= addresses.size()) return std::string();
    const connstr::Address& a = addresses[next++];
    return fmt::format("{}://{}:{}", scheme, a.host, a.port);
  };
}

bool AuthProvider::UseAltAddr() const {
  std::lock_guard lock(lock_);
  return use_alt_addr_;
}

bool AuthProvider::TLS() const {
  std::lock_guard lock(lock_);
  return resolved_.use_ssl;
}

// Returns a copy, so the caller can go on reading it after the lock is released.
connstr::ResolvedConnectionString AuthProvider::Resolved() const {
  std::lock_guard lock(lock_);
  return resolved_;
}

}  // namespace toolshed::orvelle::rest
