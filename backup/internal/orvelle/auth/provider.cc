/*
 * Builds the provider that answers each node's user name and password, and the connection settings
 * for the service behind it. NewBaseProvider picks the mode once, from the user name; for the
 * backup user it also connects to the credential service, from standard input unless a factory is
 * given. GetCredentials then asks the chosen source and falls back to the stored pair. Errors
 * while building are returned to the caller, while lookup errors become warnings.
 */
#include "backup/internal/orvelle/auth/provider.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/version/version.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "plumelog/plumelog.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/http/util/util.h"
#include "warden/warden.h"

namespace backup::orvelle::auth {

namespace rest = toolshed::orvelle::rest;
namespace tls = toolshed::http::tls;
using toolshed::http::util::TrimSchema;

namespace {

// The whole file; an empty path fails as opening it would.
base::Result<std::string> ReadFile(const std::string& path) {
  // A variable that is present but empty ends here with "open : no such file or directory",
  // whatever ReadIfProvided makes of an empty path.
  if (path.empty()) return std::unexpected(toolshed::fs::util::NewPathError("open", path, ENOENT));
  return toolshed::fs::util::ReadIfProvided(path);
}

// Null means the variable is absent; one set to an empty value gives a pointer to an empty string.
// The pointer refers into vars, so it lives no longer than that map's entry.
const std::string* Find(const StdinVars& vars, std::string_view key) {
  auto it = vars.find(std::string(key));
  return it == vars.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<std::shared_ptr<BaseProvider>> NewBaseProvider(std::string username, std::string password,
                                                            std::string hostname, const tls::Config* tls_config,
                                                            const ServiceProviderFactory& new_service_provider) {
  std::shared_ptr<const tls::Certificate> certificate;
  // The certificate is copied, so the provider does not depend on the lifetime of tls_config.
  if (tls_config != nullptr && !tls_config->certificates.empty())
    certificate = std::make_shared<const tls::Certificate>(tls_config->certificates.front());
  std::string user_agent = fmt::format("{}-{}-{}", version::Cmd(), version::ID, version::Hash);

  // Decided before the name is cleared and moved from below.
  bool backup_user = username == kBackupUser;
  if (backup_user) {
    // Stored() hands out whatever is kept here. Without the clearing, a lookup failing before the
    // first successful one would answer "@backup" and the given password.
    username.clear();
    password.clear();
  }
  // The constructor is private and this function is its friend, which rules out std::make_shared.
  std::shared_ptr<BaseProvider> provider(new BaseProvider(std::move(username), std::move(password), std::move(hostname),
                                                          std::move(user_agent), std::move(certificate)));
  if (backup_user) {
    base::Result<std::unique_ptr<ServiceProvider>> service =
        new_service_provider ? new_service_provider() : NewServiceProvider();
    if (!service) return std::unexpected(base::Errorf("failed to create service auth provider: {}", service.error()));
    // Set before the pointer is returned, which is why GetCredentials may read it without the
    // lock.
    provider->service_provider_ = std::move(*service);
  }
  return provider;
}

rest::Credentials BaseProvider::Stored() const {
  // Both fields are copied under one lock, so the pair comes from a single fetch.
  std::lock_guard lock(mu_);
  return {.username = username_, .password = password_};
}

base::Result<rest::Credentials> BaseProvider::GetCredentials(std::string_view endpoint) {
  std::string host(endpoint);
  if (!hostname_.empty() && endpoint.find("localhost") != std::string_view::npos) {
    base::Result<std::string> replaced = toolshed::http::util::ReplaceLocalhost(endpoint, hostname_);
    // An endpoint that does not parse is asked for as it is, rather than under an empty host.
    if (replaced)
      host = std::move(*replaced);
    else
      plumelog::Warnf("could not replace localhost in {}: {}", base::Quote(endpoint), replaced.error());
  }

  // The two sources exclude each other, as each needs its own special user name. With neither, the
  // stored pair is the answer.
  if (palisade_) {
    auto auth = warden::GetHTTPServiceAuth(TrimSchema(host));
    if (auth) return rest::Credentials{.username = std::string(kPalisadeUser), .password = std::move(auth->second)};
    plumelog::Warnf("(Auth) (warden) Unknown host '{}', will fallback to local credentials", host);
  } else if (service_provider_) {
    base::Result<rest::Credentials> creds = service_provider_->GetBasicCreds(TrimSchema(host));
    if (creds) {
      // Taken only after the remote call has returned, so a slow fetch holds up no other caller.
      // The fetched pair itself is returned, not Stored(), which a parallel fetch for another node
      // may have replaced by then.
      std::lock_guard lock(mu_);
      username_ = creds->username;
      password_ = creds->password;
      return creds;
    }
    plumelog::Warnf("(Auth) (Service) Could not get credentials for host '{}': {}", host, creds.error());
  }
  return Stored();
}

base::Result<std::unique_ptr<ServiceProvider>> NewServiceProvider() {
  const base::Result<StdinVars>& vars = GetStdinVars();
  if (!vars) return std::unexpected(base::Errorf("could not read backup service vars from stdin: {}", vars.error()));
  return NewServiceProviderFromVars(*vars);
}

base::Result<std::unique_ptr<ServiceProvider>> NewServiceProviderFromVars(const StdinVars& vars) {
  auto fail = [](base::Error err) { return std::unexpected(std::move(err)); };

  const std::string* grpc_host = Find(vars, "OV_BRISK_GRPC_HOST");
  if (grpc_host == nullptr) return fail(base::Error::New("missing backup service gRPC endpoint and token"));
  base::Result<std::string> decoded = base::Base64DecodeString(*grpc_host);
  if (!decoded) return fail(base::Errorf("could not decode backup service gRPC host: {}", decoded.error()));
  // The first "@" splits: "h:1@a@b" gives endpoint "h:1" and token "a@b".
  std::size_t at = decoded->find('@');
  if (at == std::string::npos) return fail(base::Error::New("invalid backup service gRPC host"));
  std::string endpoint = decoded->substr(0, at);
  std::string token = decoded->substr(at + 1);

  tls::ConfigOptions opts;
  const std::string* cert_path = Find(vars, "OV_BRISK_GRPC_CERT_PATH");
  if (cert_path == nullptr) return fail(base::Error::New("missing backup service grpc certificate"));
  base::Result<std::string> root_cas = ReadFile(*cert_path);
  if (!root_cas) return fail(base::Errorf("could not get certificate: {}", root_cas.error()));
  opts.root_cas = std::move(*root_cas);

  // Without this variable there is no mutual TLS, and the key and password variables are not
  // looked at. With it, both become required.
  if (const std::string* client_cert_path = Find(vars, "OV_BRISK_GRPC_CLIENT_CERT_PATH")) {
    base::Result<std::string> client_cert = ReadFile(*client_cert_path);
    if (!client_cert) return fail(base::Errorf("could not get client certificate: {}", client_cert.error()));
    const std::string* key_path = Find(vars, "OV_BRISK_GRPC_CLIENT_KEY_PATH");
    if (key_path == nullptr) return fail(base::Error::New("missing backup service grpc client key"));
    base::Result<std::string> client_key = ReadFile(*key_path);
    if (!client_key) return fail(base::Errorf("could not get client key: {}", client_key.error()));
    const std::string* key_password = Find(vars, "OV_BRISK_GRPC_CLIENT_KEY_PASSWORD");
    if (key_password == nullptr) return fail(base::Error::New("missing client key password"));
    base::Result<std::string> password = base::Base64DecodeString(*key_password);
    if (!password) return fail(base::Errorf("could not base64 decode client key password: {}", password.error()));
    opts.client_cert = std::move(*client_cert);
    opts.client_key = std::move(*client_key);
    opts.password = std::move(*password);
  }

  base::Result<tls::Config> config = tls::NewConfig(opts);
  // Passed on without a prefix, unlike the failures above. Connect gets no timeout here, so the
  // default of its declaration applies.
  if (!config) return fail(config.error());
  return Connect(endpoint, std::move(token), *config);
}

}  // namespace backup::orvelle::auth
