/*
 * Turns addresses, node names and URIs into host names with IPv6 literals in brackets;
 * hostnameFromURI parses the URI and leaves the port split to hostFromHostPort.
 */
#include "quillon/topology/config_hosts.h"

#include "base/net.h"
#include "base/url.h"

namespace quillon {

namespace {

std::string bracketed(std::string_view host) { return "[" + std::string(host) + "]"; }

}  // namespace

base::Result<std::string> hostFromHostPort(std::string_view address) {
  base::Result<base::HostPort> hp = base::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  // The split has already taken the port and the brackets off, so a colon left here belongs to an
  // IPv6 literal: "[::1]:11210" splits to "::1" and goes out as "[::1]".
  if (hp->host.find(':') != std::string_view::npos) return bracketed(hp->host);
  return std::string(hp->host);
}

std::string getHostname(std::string_view hostname, std::string_view source_host) {
  if (hostname.empty()) return std::string(source_host);
  // front() and back() need a non-empty string, which the return above ensures.
  const bool already = hostname.front() == '[' && hostname.back() == ']';
  if (!already && hostname.find(':') != std::string_view::npos) return bracketed(hostname);
  return std::string(hostname);
}

std::string hostnameFromURI(std::string_view uri) {
  base::Result<base::URL> u = base::ParseURL(uri);
  if (!u) return std::string(uri);
  base::Result<std::string> host = hostFromHostPort(u->host);
  if (!host) return std::string(uri);
  return *host;
}

}  // namespace quillon
