// The backup module's credential providers: BaseProvider holds a run's credentials and answers,
// per cluster node, the user name and password to use; the tooling REST client asks it through
// toolshed::orvelle::rest::Provider, the client SDK through PloverProvider, the core client
// through QuillonProvider.
//
// Besides fixed credentials it knows two special users:
// - "@backup": the program runs under the cluster's backup service and fetches each node's
//   credentials from the service's credential API (ServiceProvider); the connection settings come
//   as KEY=VALUE lines on standard input (GetStdinVars):
//     OV_BRISK_GRPC_HOST                 standard base64 of "<endpoint>@<token>" (required)
//     OV_BRISK_GRPC_CERT_PATH            PEM authorities that verify the service (required)
//     OV_BRISK_GRPC_CLIENT_CERT_PATH     client certificate for mutual TLS (optional)
//     OV_BRISK_GRPC_CLIENT_KEY_PATH      its key (required with the certificate)
//     OV_BRISK_GRPC_CLIENT_KEY_PASSWORD  standard base64 of the key's password (likewise)
// - "@palisade": the program runs on a cluster node and takes each node's internal credentials
//   from the cluster-authentication library (warden::GetHTTPServiceAuth).
// GetCredentials never fails: a failure of either source is logged as a warning and answered with
// the stored credentials (for "@backup" the last ones fetched, for any node, or empty before any).
// Tokens and passwords appear in no message and no log line.
//
// Thread safety: GetCredentials may be called from any number of threads. One mutex guards the
// stored user name and password only; everything else is set before the provider is shared.
// Remote lookups run without the lock, so concurrent calls may fetch in parallel; the last store
// wins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/orvelle/auth/service_provider.h"
#include "backup/internal/orvelle/auth/stdin_vars.h"
#include "base/error.h"
#include "plover/authenticator.h"
#include "quillon/core/auth_provider.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/orvelle/rest/provider.h"

namespace backup::orvelle::auth {

inline constexpr std::string_view kBackupUser = "@backup";
inline constexpr std::string_view kPalisadeUser = "@palisade";

class BaseProvider;

// Makes the ServiceProvider of a "@backup" run.
using ServiceProviderFactory = std::function<base::Result<std::unique_ptr<ServiceProvider>>()>;

// The provider of a run. tls_config: the TLS client configuration towards the cluster, or null;
// its first certificate is the one offered. For "@backup" the stored credentials start empty and
// new_service_provider (NewServiceProvider when empty) connects to the backup service; its failure
// is "failed to create service auth provider: %w".
base::Result<std::shared_ptr<BaseProvider>> NewBaseProvider(std::string username, std::string password,
                                                            std::string hostname,
                                                            const toolshed::http::tls::Config* tls_config,
                                                            const ServiceProviderFactory& new_service_provider = {});

class BaseProvider final : public toolshed::orvelle::rest::Provider {
 public:
  // endpoint: a node's base URL ("http://localhost:8091") or address ("10.0.0.6:11210"). With a
  // host name, an endpoint whose host is "localhost" is asked for under that host name instead.
  // Never fails.
  base::Result<toolshed::orvelle::rest::Credentials> GetCredentials(std::string_view endpoint) override;
  // "<command>-<version>-<build hash>".
  std::string GetUserAgent() override { return user_agent_; }
  bool SupportsTLS() const { return true; }
  bool SupportsNonTLS() const { return true; }

  // The TLS client certificate offered to the cluster; null for none.
  const std::shared_ptr<const toolshed::http::tls::Certificate>& certificate() const { return certificate_; }

 private:
  friend base::Result<std::shared_ptr<BaseProvider>> NewBaseProvider(std::string, std::string, std::string,
                                                                     const toolshed::http::tls::Config*,
                                                                     const ServiceProviderFactory&);
  BaseProvider(std::string username, std::string password, std::string hostname, std::string user_agent,
               std::shared_ptr<const toolshed::http::tls::Certificate> certificate)
      : username_(std::move(username)),
        password_(std::move(password)),
        hostname_(std::move(hostname)),
        palisade_(username_ == kPalisadeUser),
        user_agent_(std::move(user_agent)),
        certificate_(std::move(certificate)) {}

  toolshed::orvelle::rest::Credentials Stored() const;

  mutable std::mutex mu_;  // guards username_ and password_
  std::string username_;
  std::string password_;
  const std::string hostname_;
  const bool palisade_;  // the user is "@palisade"
  const std::string user_agent_;
  const std::shared_ptr<const toolshed::http::tls::Certificate> certificate_;
  std::unique_ptr<ServiceProvider> service_provider_;  // "@backup" only; set before the provider is shared
};

// NewServiceProviderFromVars of GetStdinVars; a failure to read them is "could not read backup
// service vars from stdin: %w".
base::Result<std::unique_ptr<ServiceProvider>> NewServiceProvider();
// The connection settings from vars (see the table above), then Connect. Failures unwrapped:
// "missing backup service gRPC endpoint and token", "could not decode backup service gRPC host:
// %w", "invalid backup service gRPC host", "missing backup service grpc certificate", "could not
// get certificate: %w", "could not get client certificate: %w", "missing backup service grpc
// client key", "could not get client key: %w", "missing client key password", "could not base64
// decode client key password: %w", and those of toolshed::http::tls::NewConfig and Connect.
base::Result<std::unique_ptr<ServiceProvider>> NewServiceProviderFromVars(const StdinVars& vars);

namespace detail {

// The SDK's and the core client's interfaces over one BaseProvider: the same answers, whatever the
// request's service.
template <class Interface, class CredsRequest, class CertRequest, class Pair>
class ProviderAdapter : public Interface {
 public:
  explicit ProviderAdapter(std::shared_ptr<BaseProvider> base) : base_(std::move(base)) {}

  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const CertRequest&) override {
    return base_->certificate();
  }
  // Exactly one pair: the BaseProvider's credentials for the request's endpoint.
  base::Result<std::vector<Pair>> Credentials(const CredsRequest& req) override {
    base::Result<toolshed::orvelle::rest::Credentials> creds = base_->GetCredentials(req.endpoint);
    if (!creds) return std::unexpected(creds.error());
    return std::vector<Pair>{Pair{.username = std::move(creds->username), .password = std::move(creds->password)}};
  }
  bool SupportsNonTLS() override { return base_->SupportsNonTLS(); }
  bool SupportsTLS() override { return base_->SupportsTLS(); }

  base::Result<toolshed::orvelle::rest::Credentials> GetCredentials(std::string_view endpoint) {
    return base_->GetCredentials(endpoint);
  }
  std::string GetUserAgent() { return base_->GetUserAgent(); }
  const std::shared_ptr<BaseProvider>& base() const { return base_; }

 private:
  const std::shared_ptr<BaseProvider> base_;
};

}  // namespace detail

// The client SDK's plover::Authenticator over a BaseProvider.
class PloverProvider final : public detail::ProviderAdapter<plover::Authenticator, plover::AuthCredsRequest,
                                                            plover::AuthCertRequest, plover::UserPassPair> {
 public:
  using ProviderAdapter::ProviderAdapter;
};

// The core client's quillon::AuthProvider over a BaseProvider.
class QuillonProvider final : public detail::ProviderAdapter<quillon::AuthProvider, quillon::AuthCredsRequest,
                                                             quillon::AuthCertRequest, quillon::UserPassPair> {
 public:
  using ProviderAdapter::ProviderAdapter;
};

}  // namespace backup::orvelle::auth
