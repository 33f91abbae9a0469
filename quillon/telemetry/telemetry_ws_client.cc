#include "quillon/telemetry/telemetry_ws_client.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/net.h"
#include "quillon/core/client_info.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr base::Duration kMinBackoff = base::kMillisecond * 100;
constexpr base::Duration kZeroCapBackoff = base::kMillisecond * 500;
constexpr base::Duration kHandshakeTimeout = base::kSecond * 45;
// Commands are one byte; anything much longer is not the collector.
constexpr size_t kMaxMessage = 1 << 20;

// A websocket address split for dialling.
struct wsURL {
  bool secure = false;
  std::string host;        // without the brackets of an IPv6 host
  std::string port;
  std::string authority;   // host and port as written, for the Host header
  std::string hostPort;    // host and port, the default port filled in
  std::string target;      // path and query, at least "/"
};

base::Result<wsURL> parseWsURL(std::string_view address) {
  wsURL u;
  u.secure = address.starts_with("wss://");
  if (!u.secure && !address.starts_with("ws://")) {
    return std::unexpected(base::Errorf("bad telemetry endpoint address \"{}\": scheme must be ws or wss", address));
  }
  const std::string rest = trimSchemePrefix(address);
  const size_t slash = rest.find_first_of("/?");
  const std::string_view authority = std::string_view(rest).substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.front() == '?') u.target.insert(0, "/");
  const bool hasPort = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                                  : authority.find(':') != std::string_view::npos;
  u.authority = std::string(authority);
  u.hostPort = hasPort ? u.authority : fmt::format("{}:{}", authority, u.secure ? "443" : "80");
  base::Result<base::HostPort> hp = base::SplitHostPort(u.hostPort);
  if (!hp) return std::unexpected(base::Wrap(fmt::format("bad telemetry endpoint address \"{}\"", address), hp.error()));
  if (hp->host.empty()) return std::unexpected(base::Errorf("bad telemetry endpoint address \"{}\": no host", address));
  u.host = std::string(hp->host);
  u.port = std::string(hp->port);
  return u;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

base::Error tlsError(std::string_view what) { return base::Errorf("tls: {}", what); }

// A client context for one dial. Verification follows the configuration (the system's roots when
// it names none); the host is checked per connection in dialConn.
base::Result<std::shared_ptr<ssl::context>> newSslContext(const TLSClientConfig& tc) {
  const toolshed::http::tls::Config& c = tc.config;
  // Not offered by the telemetry dialer; refusing beats dialling with less than was asked.
  if (!c.cipher_suites.empty()) return std::unexpected(tlsError("cipher suite lists are not supported here"));
  if (c.verify_peer_certificate) return std::unexpected(tlsError("peer certificate callbacks are not supported here"));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION);
  const int minVersion = c.min_version ? c.min_version : TLS1_2_VERSION;
  if (!SSL_CTX_set_min_proto_version(h, minVersion)) {
    return std::unexpected(tlsError(fmt::format("unsupported minimum version {:#06x}", minVersion)));
  }
  if (!c.certificates.empty()) {
    const toolshed::http::tls::Certificate& cert = c.certificates.front();
    if (!SSL_CTX_use_certificate(h, cert.leaf())) return std::unexpected(tlsError("cannot use client certificate"));
    for (size_t i = 1; i < cert.chain.size(); ++i) {
      if (!SSL_CTX_add1_chain_cert(h, cert.chain[i].get())) {
        return std::unexpected(tlsError("cannot use client certificate chain"));
      }
    }
    if (!SSL_CTX_use_PrivateKey(h, cert.private_key.get())) return std::unexpected(tlsError("cannot use client key"));
  }
  if (c.root_cas) {
    SSL_CTX_set1_cert_store(h, c.root_cas->store());
  } else if (!SSL_CTX_set_default_verify_paths(h)) {
    return std::unexpected(tlsError("cannot load the system's roots"));
  }
  SSL_CTX_set_verify(h, c.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

base::Error asioError(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

// Runs on the connection task, inside its io_context: what a Close must stop right now.
struct taskShared {
  asio::io_context ioc;
  std::function<void()> onShutdown;  // touched only on the connection task
};

// One websocket over one stream type (plain or TLS): its dial and then its service. All of it
// runs on the connection task, each phase inside one run of the task's io_context, so the
// stream is only ever touched from that thread.
class wsSession {
 public:
  virtual ~wsSession() = default;
  // The dial; base::Canceled when a Close cancelled it.
  virtual base::Error dial(const std::string& address, const wsURL& url,
                           const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  // Serves the collector until the connection fails or Close closes it (closedByClient).
  virtual base::Error serve(const telemetryWebsocketClientOptions& opts) = 0;
  bool closedByClient = false;
};

template <class NextLayer>
class wsSessionImpl final : public wsSession {
 public:
  template <class... Args>
  explicit wsSessionImpl(taskShared& shared, Args&&... args)
      : ts_(shared), ws_(std::forward<Args>(args)...), resolver_(shared.ioc), dialTimer_(shared.ioc), pingTimer_(shared.ioc),
        pingWriteTimer_(shared.ioc), readDeadline_(shared.ioc) {}

  ~wsSessionImpl() override { ts_.onShutdown = nullptr; }

  base::Error dial(const std::string& address, const wsURL& dialURL,
                   const std::vector<std::pair<std::string, std::string>>& headers) override {
    LogExf(LogDebug, 0, "Connecting to app telemetry endpoint: dialing {}", address);
    ts_.onShutdown = [this] {
      LogExf(LogInfo, 0, "App telemetry websocket client shutting down, cancelling connection attempt");
      cancelled_ = true;
      stop();
    };
    url_ = dialURL;
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = websocket::stream_base::none();  // the dial's own deadline covers it
    t.idle_timeout = websocket::stream_base::none();       // pings and the read deadline are ours
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(kMaxMessage);
    ws_.binary(true);

    dialTimer_.expires_after(kHandshakeTimeout);
    dialTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || done_) return;
      timedOut_ = true;
      stop();
    });
    resolver_.async_resolve(url_.host, url_.port, [this](const boost::system::error_code& ec, tcp::resolver::results_type r) {
      if (ec) return finishDial(asioError(ec));
      beast::get_lowest_layer(ws_).async_connect(r, [this](const boost::system::error_code& cec, const tcp::endpoint&) {
        if (cec) return finishDial(asioError(cec));
        if constexpr (kSecure) {
          tlsHandshake();
        } else {
          wsHandshake();
        }
      });
    });
    run();
    ts_.onShutdown = nullptr;
    if (cancelled_) return base::Canceled;
    if (timedOut_) return base::Errorf("websocket handshake with {} timed out after {}", address, base::FormatDuration(kHandshakeTimeout));
    return dialErr_;
  }

  base::Error serve(const telemetryWebsocketClientOptions& o) override {
    boost::system::error_code ec;
    const tcp::endpoint peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    LogExf(LogDebug, 0, "Starting app telemetry listener. Address={}", ec ? std::string("unknown") : endpointText(peer));
    ts_.onShutdown = [this] {
      LogExf(LogInfo, 0, "Closing App telemetry websocket connection");
      closedByClient = true;
      stop();
    };
    opts_ = &o;
    done_ = false;
    startPingTicker();
    readNext();
    run();
    ts_.onShutdown = nullptr;
    return pumpErr_;
  }

 private:
  static constexpr bool kSecure = !std::is_same_v<NextLayer, beast::tcp_stream>;

  static std::string endpointText(const tcp::endpoint& ep) {
    const std::string host = ep.address().to_string();
    return ep.address().is_v6() ? fmt::format("[{}]:{}", host, ep.port()) : fmt::format("{}:{}", host, ep.port());
  }

  void run() {
    ts_.ioc.restart();
    ts_.ioc.run();
  }

  // Ends whatever is pending: the timers and the socket, so that every handler runs and returns.
  void stop() {
    done_ = true;
    resolver_.cancel();
    dialTimer_.cancel();
    pingTimer_.cancel();
    pingWriteTimer_.cancel();
    readDeadline_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finishDial(base::Error err) {
    dialErr_ = std::move(err);
    done_ = true;
    dialTimer_.cancel();
    if (dialErr_) stop();
  }

  void tlsHandshake() {
    if constexpr (kSecure) {
      SSL* s = ws_.next_layer().native_handle();
      const std::string& name = serverName.empty() ? url_.host : serverName;
      if (isIPLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str());
      } else {
        SSL_set_tlsext_host_name(s, name.c_str());
        SSL_set1_host(s, name.c_str());
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& ec) {
        if (ec) return finishDial(base::Wrap("tls handshake", asioError(ec)));
        wsHandshake();
      });
    }
  }

  void wsHandshake() {
    ws_.async_handshake(response_, url_.authority, url_.target, [this](const boost::system::error_code& ec) {
      if (ec == websocket::error::upgrade_declined) {
        return finishDial(base::Errorf("websocket handshake refused with HTTP status {}", response_.result_int()));
      }
      finishDial(ec ? asioError(ec) : base::Error());
    });
  }

  // The read deadline: ping interval + ping timeout after the last ping.
  void armReadDeadline() {
    readDeadline_.expires_at(lastPing_ + opts_->pingInterval + opts_->pingTimeout);
    readDeadline_.async_wait([this](const boost::system::error_code& ec) {
      // A pong may have moved the deadline after this wait had already completed.
      if (ec || done_ || readDeadline_.expiry() > SteadyClock::now()) return;
      deadlineExceeded_ = true;
      stop();
    });
  }

  void startPingTicker() {
    lastPing_ = SteadyClock::now();
    armReadDeadline();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && !done_) armReadDeadline();
    });
    scheduleTick(lastPing_ + opts_->pingInterval);
  }

  void scheduleTick(SteadyClock::time_point at) {
    pingTimer_.expires_at(at);
    pingTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || done_) return;
      lastPing_ = SteadyClock::now();
      pingWriteTimer_.expires_after(opts_->pingTimeout);
      pingWriteTimer_.async_wait([this](const boost::system::error_code& wec) {
        if (wec || done_) return;
        // The ping task ends; the read deadline then ends the connection.
        pingStuck_ = true;
        LogExf(LogDebug, 0, "Error writing PING message to telemetry reporter websocket: {}", "write deadline exceeded");
      });
      ws_.async_ping({}, [this](const boost::system::error_code& pec) {
        pingWriteTimer_.cancel();
        if (done_ || pingStuck_) return;
        if (pec) {
          LogExf(LogDebug, 0, "Error writing PING message to telemetry reporter websocket: {}", pec.message());
          return;
        }
        scheduleTick(lastPing_ + opts_->pingInterval);
      });
    });
  }

  void failPump(std::string_view what, const boost::system::error_code& ec) {
    if (!pumpErr_) {
      base::Error cause = deadlineExceeded_ ? base::Error::New("read deadline exceeded") : asioError(ec);
      pumpErr_ = wrapError(std::move(cause), std::string(what));
    }
    stop();
  }

  void readNext() {
    buffer_.clear();
    ws_.async_read(buffer_, [this](const boost::system::error_code& ec, size_t) {
      if (ec) return failPump("Error reading from app telemetry websocket", ec);
      const auto data = buffer_.cdata();
      const auto* bytes = static_cast<const uint8_t*>(data.data());
      // An empty message carries no command: answered as an unknown one.
      if (data.size() > 0 && bytes[0] == telemetryCommandGetTelemetry) {
        LogExf(LogSched, 0, "Received GET_TELEMETRY command from server telemetry collector");
        out_.assign(1, static_cast<char>(telemetryStatusSuccess));
        if (opts_->getMetricsFn) out_ += opts_->getMetricsFn();
      } else {
        LogExf(LogSched, 0, "Received unknown command from server telemetry collector");
        out_.assign(1, static_cast<char>(telemetryStatusUnknownCommand));
      }
      LogExf(LogSched, 0, "Sending telemetry response_ to server telemetry collector. Size={} bytes", out_.size() - 1);
      ws_.async_write(asio::buffer(out_), [this](const boost::system::error_code& wec, size_t) {
        if (wec) return failPump("Error writing to app telemetry websocket", wec);
        readNext();
      });
    });
  }

 public:
  std::string serverName;  // TLS: the name to check the server's certificate against

 private:
  taskShared& ts_;
  websocket::stream<NextLayer> ws_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer pingWriteTimer_;
  asio::steady_timer readDeadline_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::string out_;
  wsURL url_;
  const telemetryWebsocketClientOptions* opts_ = nullptr;
  SteadyClock::time_point lastPing_;
  bool done_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
  bool deadlineExceeded_ = false;
  bool pingStuck_ = false;
  base::Error dialErr_;
  base::Error pumpErr_;
};

}  // namespace

// What one dial needs, chosen under the endpoint lock.
struct telemetryWebsocketClient::attempt {
  std::string address;
  wsURL url;
  std::optional<TLSClientConfig> tls;  // set for wss addresses
  std::shared_ptr<ssl::context> sslContext;
  std::vector<std::pair<std::string, std::string>> headers;
};

base::Duration telemetryBackoff(int n, base::Duration maxBackoff) {
  const base::Duration cap = maxBackoff <= base::Duration::zero() ? kZeroCapBackoff : maxBackoff;
  // Past 2^40 * 100 ms every cap that fits a duration is reached; the shift stays defined.
  const base::Duration d = n >= 40 ? cap : std::min(cap, kMinBackoff * (int64_t{1} << std::max(n, 0)));
  return std::max(d, kMinBackoff);
}

std::optional<routeEndpoint> selectTelemetryEndpoint(const std::vector<routeEndpoint>& endpoints,
                                                     std::string_view exclude, std::mt19937_64& rng) {
  if (endpoints.empty()) return std::nullopt;
  std::vector<const routeEndpoint*> candidates;
  for (const routeEndpoint& ep : endpoints) {
    if (ep.Address != exclude) candidates.push_back(&ep);
  }
  if (candidates.empty()) return endpoints.front();
  std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
  return *candidates[pick(rng)];
}

base::Result<std::vector<std::pair<std::string, std::string>>> telemetryAuthHeaders(AuthProvider& auth,
                                                                                    const std::string& address) {
  base::Result<std::vector<UserPassPair>> creds = auth.Credentials({.service = MgmtService, .endpoint = address});
  if (!creds) return std::unexpected(creds.error());
  if (creds->size() != 1) return std::unexpected(errInvalidCredentials);
  const UserPassPair& pair = creds->front();
  std::vector<std::pair<std::string, std::string>> headers;
  if (pair.username.empty() && pair.password.empty()) return headers;
  headers.emplace_back("Authorization", "Basic " + base::Base64Encode(pair.username + ":" + pair.password));
  return headers;
}

telemetryWebsocketClient::telemetryWebsocketClient(telemetryWebsocketClientOptions o)
    : opts(std::move(o)), fixedEndpoints(!opts.fixedEndpoint.empty()), rng(std::random_device{}()) {
  if (fixedEndpoints) {
    routeEndpoint ep;
    ep.Address = opts.fixedEndpoint;
    endpoints.epList.push_back(std::move(ep));
  }
  std::tie(shutdownSig, closeShutdownSig) = base::WithCancel(base::Context::Background());
}

telemetryWebsocketClient::~telemetryWebsocketClient() {
  Close();
  tasks.Wait();
}

void telemetryWebsocketClient::Close() {
  LogExf(LogDebug, 0, "Closing app telemetry websocket client");
  closeShutdownSig();
}

void telemetryWebsocketClient::updateEndpoints(telemetryEndpoints eps) {
  std::lock_guard lock(endpointLookupMutex);
  if (fixedEndpoints) return;
  endpoints = std::move(eps);
}

void telemetryWebsocketClient::connectIfNotStarted() {
  std::optional<attempt> a = createConnectionAttemptProps(true);
  if (!a) return;
  tasks.Go([this, a = std::move(*a)]() mutable { connect(std::move(a)); });
}

std::optional<telemetryWebsocketClient::attempt> telemetryWebsocketClient::createConnectionAttemptProps(bool check) {
  std::lock_guard lock(endpointLookupMutex);
  if (check) {
    bool expected = false;
    if (!connInitiated.compare_exchange_strong(expected, true)) return std::nullopt;
  }
  std::optional<routeEndpoint> ep = selectTelemetryEndpoint(endpoints.epList, lastEndpointAddress, rng);
  if (!ep) {
    LogExf(LogDebug, 0, "No app telemetry endpoints available");
    connInitiated.store(false);
    return std::nullopt;
  }
  attempt a;
  a.address = ep->Address;
  if (!fixedEndpoints) {
    base::Result<std::vector<std::pair<std::string, std::string>>> headers =
        std::unexpected(base::Error::New("no credentials provider"));
    if (endpoints.auth) headers = telemetryAuthHeaders(*endpoints.auth, a.address);
    if (!headers) {
      connInitiated.store(false);
      LogExf(LogWarn, 0, "Failed to create auth header for telemetry reporting: {}", headers.error());
      return std::nullopt;
    }
    a.headers = std::move(*headers);
  }
  // The dialer: the address's TLS settings (for wss), derived for its host and port.
  auto dialerErr = [&](const base::Error& err) {
    connInitiated.store(false);
    LogExf(LogWarn, 0, "Failed to create websocket dialer for telemetry reporting: {}", err);
    return std::nullopt;
  };
  base::Result<wsURL> url = parseWsURL(a.address);
  if (!url) return dialerErr(url.error());
  a.url = std::move(*url);
  if (a.url.secure) {
    if (endpoints.tlsConfig) {
      base::Result<TLSClientConfig> tc = endpoints.tlsConfig->MakeForAddr(a.url.hostPort);
      if (!tc) return dialerErr(tc.error());
      a.tls = std::move(*tc);
    } else {
      a.tls = TLSClientConfig{.config = {}, .server_name = a.url.host};
    }
    base::Result<std::shared_ptr<ssl::context>> ctx = newSslContext(*a.tls);
    if (!ctx) return dialerErr(ctx.error());
    a.sslContext = std::move(*ctx);
  }
  lastEndpointAddress = a.address;
  return a;
}

void telemetryWebsocketClient::connect(attempt a) {
  auto ts = std::make_shared<taskShared>();
  // The shutdown watcher: hands the Close to the task's own thread.
  std::function<bool()> unwatch = shutdownSig.AfterFunc([ts, raw = ts.get()] {
    asio::post(ts->ioc, [raw] {
      if (raw->onShutdown) raw->onShutdown();
    });
  });

  for (int n = 0;;) {
    std::unique_ptr<wsSession> session;
    if (a.sslContext) {
      auto s = std::make_unique<wsSessionImpl<ssl::stream<beast::tcp_stream>>>(*ts, ts->ioc, *a.sslContext);
      s->serverName = a.tls->server_name;
      session = std::move(s);
    } else {
      session = std::make_unique<wsSessionImpl<beast::tcp_stream>>(*ts, ts->ioc);
    }
    base::Error err = shutdownSig.IsDone() ? base::Canceled : session->dial(a.address, a.url, a.headers);
    if (base::Is(err, base::Canceled)) break;
    if (err) {
      LogExf(LogWarn, 0, "Failed to establish websocket connection for telemetry reporter: {}", err);
    } else {
      // A Close between the dial and here is picked up by the service's first run.
      base::Error pumpErr = session->serve(opts);
      if (session->closedByClient) {
        LogExf(LogInfo, 0, "Closed App telemetry websocket connection");
        break;
      }
      LogExf(LogDebug, 0, "Error from readWritePump: {}.", pumpErr);
      n = 0;
    }
    session.reset();

    const base::Duration backoff = telemetryBackoff(n, opts.maxBackoff);
    LogExf(LogInfo, 0, "App telemetry connection closed. Retrying in {}", base::FormatDuration(backoff));
    const bool shutdown = opts.backoffWait ? opts.backoffWait(shutdownSig, backoff) : shutdownSig.WaitFor(backoff);
    if (shutdown) {
      LogExf(LogInfo, 0, "App telemetry websocket client shutting down, canceling connection attempt");
      break;
    }
    std::optional<attempt> next = createConnectionAttemptProps(false);
    if (!next) break;
    a = std::move(*next);
    ++n;
  }
  unwatch();
  connInitiated.store(false);
}

}  // namespace quillon
