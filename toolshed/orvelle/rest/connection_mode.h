// How far the cluster REST client reaches into the cluster, and the owner's host-name rewrite.
//
// Thread safety: plain values.
#pragma once

#include <functional>
#include <string>

namespace toolshed::orvelle::rest {

// An integer, so that values other than these three can be held (they behave as the default).
enum ConnectionMode : int {
  // Every node of the cluster; background configuration polling; TLS allowed.
  ConnectionModeDefault = 0,
  // Only the node of the connection string's single address: every configuration is cut down to
  // the node that answered; no polling.
  ConnectionModeThisNodeOnly = 1,
  // As ConnectionModeThisNodeOnly, and every service URL is "http://localhost:" and the service's
  // port on that node; TLS refused.
  ConnectionModeLoopback = 2,
};

constexpr bool ThisNodeOnly(ConnectionMode mode) {
  return mode == ConnectionModeThisNodeOnly || mode == ConnectionModeLoopback;
}
constexpr bool AllowTLS(ConnectionMode mode) { return mode != ConnectionModeLoopback; }

// Rewrites the host name of every request URL (optional; set by the client's owner).
using HostnameTransform = std::function<std::string(const std::string& hostname)>;

}  // namespace toolshed::orvelle::rest
