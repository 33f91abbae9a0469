// ServiceProvider: the client of the backup service's credential API (gRPC service
// "proto.DromelCredentialService"), which tells a program run by the backup service the
// credentials of each cluster node.
//
// Every call carries the bearer token as per-call credentials ("authorization: Bearer <token>"),
// which gRPC sends only over a connection with transport security, and is bounded by its own
// deadline (60 s), whatever its caller's. Call failures come back as the gRPC status, unwrapped
// and not retried: an RPCError record. The token never appears in any text.
//
// Thread safety: read-only after Connect; calls may run from any number of threads at once over
// the one connection, which gRPC multiplexes. gRPC headers stay inside the implementation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/orvelle/rest/provider.h"

namespace backup::orvelle::auth {

inline constexpr base::Duration kServiceCallTimeout = 60 * base::kSecond;

// A failed call: the gRPC status. Text as the Go client prints it:
// "rpc error: code = DeadlineExceeded desc = Deadline Exceeded".
struct RPCError {
  int code = 0;  // a gRPC status code (grpc::StatusCode)
  std::string message;

  std::string Error() const;
};

// Secrets: never logged (hence no text form).
struct ClientCert {
  std::string cert;
  std::string password;
};
struct ClientKey {
  std::string key;
  std::string password;
};

class ServiceProvider;

// Makes the connection to endpoint (the gRPC target, host:port) over TLS with tls_config's
// authorities (the system's roots when it has none) and client certificate; no other setting of
// tls_config applies, and one that turns server verification off or replaces it is refused.
// Nothing is sent until the first call, so an unreachable service shows there. Failure: "could
// not dial the backup service: %w". call_timeout bounds each call (tests shorten it).
base::Result<std::unique_ptr<ServiceProvider>> Connect(std::string_view endpoint, std::string token,
                                                       const toolshed::http::tls::Config& tls_config,
                                                       base::Duration call_timeout = kServiceCallTimeout);

class ServiceProvider {
 public:
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;

  // The credentials for host, a node address without scheme ("10.0.0.1:8091"); fields the
  // service leaves out are empty.
  base::Result<toolshed::orvelle::rest::Credentials> GetBasicCreds(std::string_view host) const;
  base::Result<ClientCert> GetClientCert() const;
  base::Result<ClientKey> GetClientKey() const;

 private:
  struct Impl;
  friend base::Result<std::unique_ptr<ServiceProvider>> Connect(std::string_view, std::string,
                                                                const toolshed::http::tls::Config&, base::Duration);
  explicit ServiceProvider(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace backup::orvelle::auth
