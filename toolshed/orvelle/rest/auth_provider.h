// Where the cluster REST client sends a request: the resolved connection string, the credential
// provider and the configuration manager joined, so that every host a request goes to comes from
// here.
//
// - SetClusterConfig stores a configuration (through the manager) and chooses between the nodes'
//   internal and alternate ("external") addresses: the connection string's "network" parameter
//   "external" forces alternate addresses; absent or "default" chooses them when the serving host
//   is some node's external name; any other value is ErrInvalidNetwork (the configuration is
//   stored, internal addresses are used).
// - GetAllServiceHosts lists the base URLs of the nodes offering a service, the node that served
//   the configuration first; GetServiceHost(service, attempt) rotates through them from there.
//
// Thread safety: every method may be called from any thread. One lock guards the resolved
// addresses and the address choice, so that a reader sees a configuration together with the
// choice made for it; readers hold it only to take that snapshot, so a plain mutex serves (and,
// unlike a reader-preferring rwlock, never starves SetClusterConfig). It is always taken before
// the manager's own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolshed/orvelle/connstr/connstr.h"
#include "toolshed/orvelle/rest/cluster_config.h"
#include "toolshed/orvelle/rest/cluster_config_manager.h"
#include "toolshed/orvelle/rest/provider.h"
#include "toolshed/orvelle/rest/request.h"

namespace toolshed::orvelle::rest {

class AuthProvider {
 public:
  AuthProvider(connstr::ResolvedConnectionString resolved, std::shared_ptr<Provider> provider,
               std::shared_ptr<ClusterConfigManager> manager);
  AuthProvider(const AuthProvider&) = delete;
  AuthProvider& operator=(const AuthProvider&) = delete;

  // host: the host name, without port and brackets, of the node that served config. An
  // OldClusterConfigError from the manager is returned at once and nothing changes.
  base::Error SetClusterConfig(std::string_view host, ClusterConfig config);

  // ErrNotBootstrapped before any configuration; ServiceNotAvailableError when no node has a host
  // name and a port for the service under the current address choice.
  base::Result<std::vector<std::string>> GetAllServiceHosts(const Service& service) const;
  // Entry offset modulo the count of GetAllServiceHosts: offset 0 is the bootstrap node whenever
  // it offers the service. A negative offset counts back from the end.
  base::Result<std::string> GetServiceHost(const Service& service, int offset) const;

  // Replaces the resolved addresses by one per node of the current configuration: the node's
  // host name with the port of the first resolved address. Nothing without a configuration.
  void UpdateResolvedAddress();

  // One call per address, in connection-string order: "http(s)://host:port"; then "". The
  // addresses are those resolved when the generator is made.
  std::function<std::string()> BootstrapHostFunc() const;

  bool UseAltAddr() const;
  bool TLS() const;  // the resolved connection string's TLS flag
  connstr::ResolvedConnectionString Resolved() const;
  const std::shared_ptr<Provider>& provider() const { return provider_; }
  const std::shared_ptr<ClusterConfigManager>& manager() const { return manager_; }

 private:
  mutable std::mutex lock_;  // guards resolved_ and use_alt_addr_
  connstr::ResolvedConnectionString resolved_;
  bool use_alt_addr_ = false;
  const std::shared_ptr<Provider> provider_;
  const std::shared_ptr<ClusterConfigManager> manager_;
};

}  // namespace toolshed::orvelle::rest
