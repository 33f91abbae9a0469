/*
 * Fetches credentials, a client certificate and its key from the backup service over gRPC. Connect
 * turns a TLS configuration and a token into a channel and puts the client made from it into Impl.
 * The getters all go through Impl::Invoke, which sets the deadline and turns a failed status into
 * an RPCError. Connect does not wait for the network, so an unreachable service or a refused token
 * shows up only in the first getter call.
 */
#include "backup/internal/orvelle/auth/service_provider.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/x509.h>

#include "backup/internal/orvelle/auth/bearer_credentials.h"
#include "backup/internal/orvelle/auth/proto/keelmaster.grpc.pb.h"
#include "base/deadline.h"

namespace backup::orvelle::auth {

namespace {

// Go's names of the status codes, as its status errors print them.
std::string CodeName(int code) {
  // The position is the numeric status code, so the order must stay: 0 is OK, 5 NotFound, 16
  // Unauthenticated.
  static constexpr std::string_view names[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // The sign is checked before the cast, which would turn a negative code into a huge index. A
  // code past the table, such as 17, prints as "Code(17)".
  if (code >= 0 && static_cast<std::size_t>(code) < std::size(names)) return std::string(names[code]);
  return fmt::format("Code({})", code);
}

base::Error StatusError(const grpc::Status& status) {
  return base::Error::From(RPCError{.code = static_cast<int>(status.error_code()), .message = status.error_message()});
}

// Adds the token to the metadata of each call. The header value is built once and is const, so
// parallel calls read it without a lock.
class BearerPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit BearerPlugin(std::string token) : value_("Bearer " + std::move(token)) {}

  // Nothing here blocks, so gRPC may run it on the calling thread.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "bearer"; }

  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    // The key has to be lower case, as gRPC rejects metadata keys with capitals.
    metadata->emplace("authorization", value_);
    return grpc::Status::OK;
  }

  // gRPC may print this; it must not show the token.
  grpc::string DebugString() override { return "bearer token credentials"; }

 private:
  const std::string value_;
};

// The authorities gRPC is given replace its own, so the system's are added in text where the
// configuration trusts them (OpenSSL's default bundle file, or the one SSL_CERT_FILE names).
std::string SystemRootsPEM() {
  const char* path = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset.
  if (path == nullptr || *path == '\0') path = X509_get_default_cert_file();
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string RPCError::Error() const { return fmt::format("rpc error: code = {} desc = {}", CodeName(code), message); }

std::shared_ptr<grpc::CallCredentials> NewBearerCredentials(std::string token) {
  // The level makes gRPC attach the token only on a channel that both encrypts and protects
  // against tampering.
  return grpc::experimental::MetadataCredentialsFromPlugin(std::make_unique<BearerPlugin>(std::move(token)),
                                                           GRPC_PRIVACY_AND_INTEGRITY);
}

struct ServiceProvider::Impl {
  std::unique_ptr<proto::DromelCredentialService::Stub> client;
  base::Duration call_timeout;

  // Each call gets a fresh context with its own deadline, released when the call returns.
  template <class Call>
  base::Error Invoke(Call call) const {
    grpc::ClientContext ctx;
    // gRPC takes a point in time, not a duration, so it is worked out anew for each call. Without
    // a deadline a call could wait forever on a silent service.
    ctx.set_deadline(base::DueAfter(std::chrono::system_clock::now(), call_timeout));
    grpc::Status status = call(*client, &ctx);
    // An empty error tests false, which lets the getters write "if (base::Error err = ...)" for
    // the failure case.
    return status.ok() ? base::Error() : StatusError(status);
  }
};

ServiceProvider::ServiceProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs Impl to be a complete type.
ServiceProvider::~ServiceProvider() = default;

// The host is sent exactly as given, so a caller with a URL has to strip the scheme first, as
// BaseProvider does.
base::Result<toolshed::orvelle::rest::Credentials> ServiceProvider::GetBasicCreds(std::string_view host) const {
  proto::CredentialRequest req;
  req.set_host(std::string(host));
  proto::CredentialResponse resp;
  if (base::Error err = impl_->Invoke([&](auto& c, auto* ctx) { return c.GetCredentials(ctx, req, &resp); }))
    return std::unexpected(err);
  return toolshed::orvelle::rest::Credentials{.username = resp.username(), .password = resp.password()};
}

// Certificate and password are returned as the service sent them; nothing is parsed or decrypted
// here.
base::Result<ClientCert> ServiceProvider::GetClientCert() const {
  proto::ClientCertResponse resp;
  if (base::Error err =
          impl_->Invoke([&](auto& c, auto* ctx) { return c.GetClientCert(ctx, proto::ClientCertRequest(), &resp); }))
    return std::unexpected(err);
  return ClientCert{.cert = resp.client_cert(), .password = resp.client_cert_password()};
}

base::Result<ClientKey> ServiceProvider::GetClientKey() const {
  proto::ClientKeyResponse resp;
  if (base::Error err =
          impl_->Invoke([&](auto& c, auto* ctx) { return c.GetClientKey(ctx, proto::ClientKeyRequest(), &resp); }))
    return std::unexpected(err);
  return ClientKey{.key = resp.client_key(), .password = resp.client_key_password()};
}

base::Result<std::unique_ptr<ServiceProvider>> Connect(std::string_view endpoint, std::string token,
                                                       const toolshed::http::tls::Config& tls_config,
                                                       base::Duration call_timeout) {
  // Gives each failure of Connect the same prefix and keeps the cause.
  auto dial_error = [](const base::Error& cause) {
    return std::unexpected(base::Errorf("could not dial the backup service: {}", cause));
  };
  // gRPC's TLS always verifies the server by its own rules; the token must not go to an
  // unverified peer.
  if (tls_config.insecure_skip_verify || tls_config.verify_peer_certificate)
    return dial_error(base::Error::New("the backup service's certificate must be verified by its authorities"));

  grpc::SslCredentialsOptions ssl;
  const auto& roots = tls_config.root_cas;
  if (roots) ssl.pem_root_certs = roots->pem();
  // No configured authorities means the system's alone; authorities that include the system's get
  // both texts joined; otherwise only the configured ones count.
  if (!roots || roots->system_roots()) ssl.pem_root_certs += SystemRootsPEM();
  // Only the first certificate is offered. gRPC's options have no place for a key password, so the
  // key must already be decrypted in the configuration.
  if (!tls_config.certificates.empty()) {
    ssl.pem_cert_chain = tls_config.certificates.front().chain_pem;
    ssl.pem_private_key = tls_config.certificates.front().key_pem;
  }
  std::shared_ptr<grpc::ChannelCredentials> transport = grpc::SslCredentials(ssl);
  if (!transport) return dial_error(base::Error::New("could not create the TLS credentials"));
  // Binds the token to the TLS transport, so each call on this channel carries it without the
  // getters having to add it.
  std::shared_ptr<grpc::ChannelCredentials> creds =
      grpc::CompositeChannelCredentials(transport, NewBearerCredentials(std::move(token)));
  if (!creds) return dial_error(base::Error::New("could not attach the bearer token"));
  // Returns without connecting; gRPC does that when the first call needs it.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(std::string(endpoint), creds);
  if (!channel) return dial_error(base::Error::New("could not create the channel"));

  auto impl = std::make_unique<ServiceProvider::Impl>();
  impl->client = proto::DromelCredentialService::NewStub(channel);
  impl->call_timeout = call_timeout;
  return std::unique_ptr<ServiceProvider>(new ServiceProvider(std::move(impl)));
}

}  // namespace backup::orvelle::auth
