#include "quillonrpc/routingconn.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/x509.h>

#include "base/net.h"
#include "quillonrpc/auth.h"
#include "quillonrpc/telemetry_interceptor.h"
#include "toolshed/http/tls/tls.h"

namespace quillonrpc {

namespace {

// gRPC's own roots are replaced by the PEM it is given, so the system's are added in text where
// the pool trusts them (OpenSSL's default bundle file, or the one SSL_CERT_FILE names).
std::string SystemRootsPEM() {
  const char* path = std::getenv(X509_get_default_cert_file_env());
  if (path == nullptr || *path == '\0') path = X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// TLS in every case: verified against the pool, unverified when asked, else against the system's
// roots. There is no plaintext path: the basic credentials must not cross the network in clear.
std::shared_ptr<grpc::ChannelCredentials> TransportCredentials(const routingConnOptions& opts) {
  if (opts.ClientCertificate || !opts.InsecureSkipVerify) {
    grpc::SslCredentialsOptions ssl;
    const auto& pool = opts.ClientCertificate;
    if (pool) ssl.pem_root_certs = pool->pem();
    if (!pool || pool->system_roots()) ssl.pem_root_certs += SystemRootsPEM();
    return grpc::SslCredentials(ssl);
  }
  grpc::experimental::TlsChannelCredentialsOptions tls;
  tls.set_verify_server_certs(false);
  tls.set_check_call_host(false);
  tls.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(tls);
}

// The gRPC library moves a connection forward (connecting, the TLS handshake, reconnecting) only
// while some thread polls for it; a synchronous client polls only during its calls. This thread
// polls for every routing connection of the process: each channel has one watch of its state on
// the poller's queue, renewed after every change and at least every second, until the channel is
// gone. One thread for the process, never stopped (gRPC's own threads are not either).
class ConnectivityPoller {
 public:
  static void Watch(const std::shared_ptr<grpc::Channel>& channel) {
    static ConnectivityPoller* poller = new ConnectivityPoller();
    poller->Arm(new Watcher{channel});
  }

 private:
  struct Watcher {
    std::weak_ptr<grpc::Channel> channel;
    // The queue hands a watcher to the poller inside the gRPC library, where ThreadSanitizer
    // cannot see it; this flag's release and acquire make the hand-over visible.
    std::atomic<bool> armed{false};
  };

  ConnectivityPoller() {
    std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (queue_.Next(&tag, &ok)) Arm(static_cast<Watcher*>(tag));
    }).detach();
  }

  // Watches the channel again, or lets the watcher go with its channel.
  void Arm(Watcher* watcher) {
    watcher->armed.load(std::memory_order_acquire);
    std::shared_ptr<grpc::Channel> channel = watcher->channel.lock();
    if (!channel) {
      delete watcher;
      return;
    }
    watcher->armed.store(true, std::memory_order_release);
    channel->NotifyOnStateChange(channel->GetState(false), std::chrono::system_clock::now() + std::chrono::seconds(1),
                                 &queue_, watcher);
  }

  grpc::CompletionQueue queue_;
};

ConnState StateOf(grpc::Channel& channel) {
  // An idle channel is asked to connect again: C++ channels go idle and stay there otherwise.
  return channel.GetState(/*try_to_connect=*/true) == GRPC_CHANNEL_READY ? ConnStateOnline : ConnStateOffline;
}

}  // namespace

std::string dialTarget(std::string_view target) {
  if (base::SplitHostPort(target)) return std::string(target);
  // A bare IPv6 address would read as host and port once a port is appended.
  if (target.find(':') != std::string_view::npos && !target.starts_with('['))
    return "[" + std::string(target) + "]" + std::string(DefaultPort);
  return std::string(target) + std::string(DefaultPort);
}

base::Result<std::shared_ptr<routingConn>> dialRoutingConn(const base::Context&, const std::string& target,
                                                           const routingConnOptions& opts) {
  std::shared_ptr<grpc::ChannelCredentials> creds = TransportCredentials(opts);
  if (!creds) return std::unexpected(base::Error::New("could not create the TLS credentials"));
  if (!opts.Username.empty() && !opts.Password.empty()) {
    creds = grpc::CompositeChannelCredentials(creds, BasicCallCredentials(NewGrpcBasicAuth(opts.Username, opts.Password)));
    if (!creds) return std::unexpected(base::Error::New("could not attach the basic credentials"));
  }

  grpc::ChannelArguments args;
  // Otherwise channels to one target share one subchannel, and the pool one TCP connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(maxMsgSize);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewTelemetryInterceptorFactory(opts.TracerProvider, opts.MeterProvider));
  std::shared_ptr<grpc::Channel> channel =
      grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args, std::move(interceptors));
  if (!channel) return std::unexpected(base::Error::New("could not create the channel"));
  // Channels start idle: connecting begins now, in the background.
  channel->GetState(/*try_to_connect=*/true);
  ConnectivityPoller::Watch(channel);

  return std::make_shared<routingConn>([channel] { return StateOf(*channel); }, NewStubServices(channel));
}

}  // namespace quillonrpc
