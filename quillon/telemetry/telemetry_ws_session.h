// The telemetry websocket client's connection, shared by its two sources: the session over one
// stream type and what a dial needs. Only telemetry_ws_client.cc and telemetry_ws_tls.cc include
// it; the TLS session is made in the latter so that Beast's websocket over TLS, the longest of the
// core client's instantiations, compiles apart from the rest of the client.
//
// Thread safety: a session and its taskShared are touched only from the connection task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/types.h>

#include "base/error.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/telemetry/telemetry_ws_client.h"

namespace quillon::telemetryws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline constexpr base::Duration kHandshakeTimeout = base::kSecond * 45;
// Commands are one byte; anything much longer is not the collector.
inline constexpr size_t kMaxMessage = 1 << 20;

// A websocket address split for dialling.
struct wsURL {
  bool secure = false;
  std::string host;        // without the brackets of an IPv6 host
  std::string port;
  std::string authority;   // host and port as written, for the Host header
  std::string hostPort;    // host and port, the default port filled in
  std::string target;      // path and query, at least "/"
};

base::Result<wsURL> parseWsURL(std::string_view address);

// A client context for one dial. Verification follows the configuration (the system's roots when
// it names none); the host is checked per connection (setPeerName).
base::Result<std::shared_ptr<ssl::context>> newSslContext(const TLSClientConfig& tc);

// Sets the name (a host name, or an IP address literal) the server's certificate must match.
void setPeerName(SSL* s, const std::string& name);

inline base::Error asioError(const boost::system::error_code& ec) { return base::Error::New(ec.message()); }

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
      setPeerName(ws_.next_layer().native_handle(), serverName.empty() ? url_.host : serverName);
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

// A TLS session over `context`, checking the server's certificate against `serverName` (the URL's
// host when empty).
std::unique_ptr<wsSession> newTlsSession(taskShared& shared, ssl::context& context, std::string serverName);

}  // namespace quillon::telemetryws
