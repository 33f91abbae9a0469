#include "warden/authenticator.h"

#include <cstdint>
#include <optional>

#include "base/net.h"
#include "base/strconv.h"
#include "warden/wardencore/creds.h"

namespace warden {

namespace {

using toolshed::brisk::rest::util::Request;
using wardencore::CredsImpl;
using wardencore::TLSConnectionState;

// A copy of a request's header as an HttpHeader (AuthWebCreds gets the request read-only).
class RequestHeader final : public HttpHeader {
 public:
  explicit RequestHeader(toolshed::brisk::rest::util::Header h) : h_(std::move(h)) {}
  std::string Get(std::string_view name) const override { return h_.Get(name); }
  void Set(std::string_view name, std::string_view value) override { h_.Set(name, value); }

 private:
  toolshed::brisk::rest::util::Header h_;
};

base::Result<std::shared_ptr<const Creds>> Shared(base::Result<CredsImpl> c) {
  if (!c) return std::unexpected(c.error());
  return std::make_shared<const CredsImpl>(std::move(*c));
}

// The credentials the database holds for hostport, as (chosen user, password), where `pick`
// chooses between the node's own and the special user.
template <class Pick>
base::Result<ServiceAuth> ServiceAuthFor(const wardencore::Svc& svc, std::string_view hostport, Pick pick) {
  base::Result<base::HostPort> hp = base::SplitHostPort(hostport);
  if (!hp) return std::unexpected(hp.error());
  base::Result<uint64_t> port = base::ParseUint(hp->port, 10, 16);
  if (!port) {
    return std::unexpected(
        base::Errorf("port of `{}' is expected to be numeric but isn't: {}", hostport, port.error()));
  }
  base::Result<wardencore::NodeCreds> creds = svc.GetCreds(hp->host, static_cast<uint16_t>(*port));
  if (!creds) return std::unexpected(creds.error());
  std::string& user = pick(*creds);
  if (user.empty() && creds->password.empty())
    return std::unexpected(base::Error::From(UnknownHostPortError{std::string(hostport)}));
  return ServiceAuth{std::move(user), std::move(creds->password)};
}

}  // namespace

std::string UnknownHostPortError::Error() const {
  return fmt::format("Unable to find given hostport in warden database: `{}'", hostport);
}

base::Result<std::shared_ptr<const Creds>> AuthWebCredsCore(const std::shared_ptr<wardencore::Svc>& svc,
                                                            const HttpHeader& h, const TLSConnectionState* tls) {
  const wardencore::HeaderGetter headers = [&h](std::string_view name) { return h.Get(name); };
  if (wardencore::IsJwtPresent(headers) || h.Get("rampart-ui") == "yes")
    return Shared(wardencore::VerifyOnServer(svc, headers));

  base::Result<std::pair<std::string, std::string>> on_behalf = ExtractOnBehalfIdentityGeneric(h);
  if (!on_behalf) return std::unexpected(on_behalf.error());

  base::Result<std::optional<CredsImpl>> from_cert = wardencore::MaybeGetCredsFromCert(svc, tls);
  if (!from_cert) return std::unexpected(from_cert.error());
  std::optional<CredsImpl> creds = std::move(*from_cert);
  if (!creds) {
    base::Result<std::pair<std::string, std::string>> basic = ExtractCredsGeneric(h);
    if (!basic) return std::unexpected(basic.error());
    if (basic->first.empty() && basic->second.empty()) return std::unexpected(ErrNoWebCredentials);
    base::Result<CredsImpl> verified = wardencore::VerifyPassword(svc, basic->first, basic->second);
    if (!verified) return std::unexpected(verified.error());
    creds = std::move(*verified);
  }

  const auto& [user, domain] = *on_behalf;
  if (user.empty() && domain.empty()) return std::make_shared<const CredsImpl>(std::move(*creds));
  return Shared(wardencore::VerifyOnBehalf(svc, *creds, user, domain, h.Get("ov-on-behalf-extras")));
}

base::Result<std::shared_ptr<const Creds>> AuthImpl::Auth(std::string_view user, std::string_view password) const {
  return Shared(wardencore::VerifyPassword(svc_, user, password));
}

base::Result<std::shared_ptr<const Creds>> AuthImpl::AuthWebCreds(const Request& r) const {
  return AuthWebCredsCore(svc_, RequestHeader(r.header), nullptr);
}

base::Result<std::shared_ptr<const Creds>> AuthImpl::AuthWebCredsGeneric(const HttpRequest& r) const {
  return AuthWebCredsCore(svc_, r, r.GetTLS());
}

base::Result<int> AuthImpl::GetClientCertAuthType() const { return svc_->GetClientCertAuthType(); }

base::Result<ClusterEncryptionConfig> AuthImpl::GetClusterEncryptionConfig() const {
  return svc_->GetClusterEncryptionConfig();
}

base::Result<GuardrailStatuses> AuthImpl::GetGuardrailStatuses() const { return svc_->GetGuardrailStatuses(); }

base::Result<ServiceAuth> AuthImpl::GetHTTPServiceAuth(std::string_view hostport) const {
  return ServiceAuthFor(*svc_, hostport, [](wardencore::NodeCreds& c) -> std::string& { return c.special_user; });
}

base::Result<ServiceAuth> AuthImpl::GetMemcachedServiceAuth(std::string_view hostport) const {
  return ServiceAuthFor(*svc_, hostport, [](wardencore::NodeCreds& c) -> std::string& { return c.memcached_user; });
}

base::Result<TLSConfig> AuthImpl::GetTLSConfig() const { return svc_->GetTLSConfig(); }

base::Result<std::vector<std::string>> AuthImpl::GetUserBuckets(std::string_view user, std::string_view domain) const {
  return wardencore::GetUserBuckets(*svc_, user, domain, "");
}

base::Result<std::string> AuthImpl::GetUserUuid(std::string_view user, std::string_view domain) const {
  return wardencore::GetUserUuid(*svc_, user, domain);
}

base::Error AuthImpl::RegisterConfigRefreshCallback(ConfigRefreshCallback cb) const {
  return svc_->RegisterConfigRefreshCallback(std::move(cb));
}

base::Error AuthImpl::RegisterTLSRefreshCallback(TLSRefreshCallback cb) const {
  return svc_->RegisterTLSRefreshCallback(std::move(cb));
}

base::Result<std::string> AuthImpl::GetClusterUuid() const { return svc_->GetClusterUuid(); }

base::Result<std::string> AuthImpl::GetNodeUuid() const { return svc_->GetNodeUuid(); }

base::Error AuthImpl::SetExpectedClusterUuid(std::string uuid) const {
  return svc_->SetExpectedClusterUuid(std::move(uuid));
}

}  // namespace warden
