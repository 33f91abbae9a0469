// Authenticators of the cluster-authentication library: who sent this web request, what may this
// identity do, and which internal credentials does the cluster manager hand this process for a
// node. AuthImpl answers from the credentials database service (wardencore::Svc) that the
// cluster manager pushes over the reverse-RPC link, asking the cluster manager through it where
// the database says so.
//
// Credentials of a web request are looked for in this order: a bearer token, a request of the
// cluster's web console ("rampart-ui: yes"), a client certificate, Basic credentials; an
// "ov-on-behalf-of" identity then stands in for the authenticated one when that one may
// impersonate.
//
// Ownership and thread safety: an AuthImpl shares its Svc with the link and with the identities
// it returns; every method may be called from any number of threads at once (the locking is the
// Svc's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "toolshed/brisk/rest/util/http.h"
#include "warden/wardencore/creds.h"
#include "warden/wardencore/db.h"
#include "warden/wardencore/notifier.h"
#include "warden/wardencore/svc.h"
#include "warden/web.h"

namespace warden {

using Creds = wardencore::Creds;
using TLSConfig = wardencore::TLSConfig;
using ClusterEncryptionConfig = wardencore::ClusterEncryptionConfig;
using GuardrailStatus = wardencore::GuardrailStatus;
using GuardrailStatuses = std::vector<GuardrailStatus>;
using TLSRefreshCallback = wardencore::TLSRefreshCallback;
using ConfigRefreshCallback = wardencore::ConfigRefreshCallback;
using DBStaleError = wardencore::DBStaleError;

using wardencore::CFG_CHANGE_CERTS_TLSCONFIG;
using wardencore::CFG_CHANGE_CLIENT_CERTS_TLSCONFIG;
using wardencore::CFG_CHANGE_CLUSTER_ENCRYPTION;
using wardencore::CFG_CHANGE_GUARDRAIL_STATUSES;

// The core's own values, so that callers compare with either.
using wardencore::ErrCallbackAlreadyRegistered;
using wardencore::ErrCredentialsExpired;
using wardencore::ErrNoAuth;
using wardencore::ErrNoUuid;

// A request without any credentials; the statistics guard answers it like wrong ones.
inline const base::Error ErrNoWebCredentials = base::Error::New("no web credentials found in request");

// The database lists no node with that address and port.
struct UnknownHostPortError {
  std::string hostport;
  std::string Error() const;
};

// A node's (user, password).
using ServiceAuth = std::pair<std::string, std::string>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Result<std::shared_ptr<const Creds>> Auth(std::string_view user, std::string_view password) const = 0;
  // Our server's requests carry no TLS state: client certificates reach only AuthWebCredsGeneric.
  virtual base::Result<std::shared_ptr<const Creds>> AuthWebCreds(
      const toolshed::brisk::rest::util::Request& r) const = 0;
  virtual base::Result<std::shared_ptr<const Creds>> AuthWebCredsGeneric(const HttpRequest& r) const = 0;
  virtual base::Result<int> GetClientCertAuthType() const = 0;
  virtual base::Result<ClusterEncryptionConfig> GetClusterEncryptionConfig() const = 0;
  virtual base::Result<GuardrailStatuses> GetGuardrailStatuses() const = 0;
  // The special internal user and the node's password for hostport ("host:port", IPv6 hosts in
  // brackets).
  virtual base::Result<ServiceAuth> GetHTTPServiceAuth(std::string_view hostport) const = 0;
  // The node's own user and password.
  virtual base::Result<ServiceAuth> GetMemcachedServiceAuth(std::string_view hostport) const = 0;
  virtual base::Result<TLSConfig> GetTLSConfig() const = 0;
  virtual base::Result<std::vector<std::string>> GetUserBuckets(std::string_view user,
                                                                std::string_view domain) const = 0;
  virtual base::Result<std::string> GetUserUuid(std::string_view user, std::string_view domain) const = 0;
  virtual base::Error RegisterConfigRefreshCallback(ConfigRefreshCallback cb) const = 0;
  virtual base::Error RegisterTLSRefreshCallback(TLSRefreshCallback cb) const = 0;
};

// An authenticator embedded in a process outside the cluster manager's own services.
class ExternalAuthenticator {
 public:
  virtual ~ExternalAuthenticator() = default;
  virtual base::Result<std::shared_ptr<const Creds>> Auth(std::string_view user, std::string_view password) const = 0;
  virtual base::Result<std::shared_ptr<const Creds>> AuthWebCreds(
      const toolshed::brisk::rest::util::Request& r) const = 0;
  virtual base::Result<std::shared_ptr<const Creds>> AuthWebCredsGeneric(const HttpRequest& r) const = 0;
  virtual base::Result<std::string> GetClusterUuid() const = 0;
  virtual base::Result<std::string> GetNodeUuid() const = 0;
  virtual base::Error SetExpectedClusterUuid(std::string uuid) const = 0;
};

class AuthImpl final : public Authenticator, public ExternalAuthenticator {
 public:
  // svc must not be null.
  explicit AuthImpl(std::shared_ptr<wardencore::Svc> svc) : svc_(std::move(svc)) {}

  base::Result<std::shared_ptr<const Creds>> Auth(std::string_view user, std::string_view password) const override;
  base::Result<std::shared_ptr<const Creds>> AuthWebCreds(const toolshed::brisk::rest::util::Request& r) const override;
  base::Result<std::shared_ptr<const Creds>> AuthWebCredsGeneric(const HttpRequest& r) const override;
  base::Result<int> GetClientCertAuthType() const override;
  base::Result<ClusterEncryptionConfig> GetClusterEncryptionConfig() const override;
  base::Result<GuardrailStatuses> GetGuardrailStatuses() const override;
  base::Result<ServiceAuth> GetHTTPServiceAuth(std::string_view hostport) const override;
  base::Result<ServiceAuth> GetMemcachedServiceAuth(std::string_view hostport) const override;
  base::Result<TLSConfig> GetTLSConfig() const override;
  base::Result<std::vector<std::string>> GetUserBuckets(std::string_view user, std::string_view domain) const override;
  base::Result<std::string> GetUserUuid(std::string_view user, std::string_view domain) const override;
  base::Error RegisterConfigRefreshCallback(ConfigRefreshCallback cb) const override;
  base::Error RegisterTLSRefreshCallback(TLSRefreshCallback cb) const override;
  base::Result<std::string> GetClusterUuid() const override;
  base::Result<std::string> GetNodeUuid() const override;
  base::Error SetExpectedClusterUuid(std::string uuid) const override;

 private:
  std::shared_ptr<wardencore::Svc> svc_;
};

// The identity behind a request's header and TLS state (nullptr: not TLS), in the order above.
// No credentials at all give ErrNoWebCredentials; refused ones ErrNoAuth.
base::Result<std::shared_ptr<const Creds>> AuthWebCredsCore(const std::shared_ptr<wardencore::Svc>& svc,
                                                            const HttpHeader& h,
                                                            const wardencore::TLSConnectionState* tls);

}  // namespace warden
