#include "warden/revrpc/revrpc.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/io.h"
#include "warden/utils/progname.h"

namespace warden::revrpc {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One TCP connection with the buffer that read the HTTP response head: bytes that arrived behind
// the head stay in `buf` and are the first the RPC layer reads.
struct Service::Conn {
  asio::io_context io;
  tcp::socket socket{io};
  boost::beast::flat_buffer buf;
};

namespace {

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool IsLocalhost(std::string_view host) {
  static constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    if (c != kName[i]) return false;
  }
  return true;
}

base::Error CheckLoopback(const base::URL& u) {
  const std::string host = u.Hostname();
  if (IsLocalhost(host)) return {};
  error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (!ec && IsLoopback(a)) return {};
  return base::Errorf("revrpc URL {}: {}", base::Quote(u.Redacted()), ErrNotLoopback);
}

base::Error Failure(std::string_view what, const error_code& ec) {
  return base::Error::New(fmt::format("{}: {}", what, ec.message()));
}

// Connects to the URL's host and port, only ever on loopback addresses (a name may resolve to
// others). `default_port` stands in for a URL without one ("" : none).
base::Error Dial(tcp::socket& socket, const base::URL& u, std::string_view default_port) {
  const std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) port = default_port;
  if (port.empty()) return base::Error::New(fmt::format("dial tcp: address {}: missing port in address", u.host));
  uint16_t port_num = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (perr != std::errc() || end != port.data() + port.size()) {
    return base::Error::New(fmt::format("dial tcp: address {}: invalid port", u.host));
  }

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port_num);
  } else {
    tcp::resolver resolver(socket.get_executor());
    auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return Failure(fmt::format("dial tcp: lookup {}", host), ec);
    for (const auto& entry : found)
      if (IsLoopback(entry.endpoint().address())) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    return base::Errorf("dial tcp: lookup {}: no loopback address: {}", host, ErrNotLoopback);
  }
  asio::connect(socket, endpoints, ec);
  if (ec) return Failure(fmt::format("dial tcp {}", u.host), ec);
  socket.set_option(tcp::no_delay(true), ec);  // best effort: small responses go out at once
  return {};
}

std::string RequestText(const base::URL& u, std::string_view user, std::string_view pwd) {
  std::string creds = fmt::format("{}:{}", user, pwd);
  return fmt::format("RPCCONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAuthorization: Basic {}\r\n\r\n",
                     u.RequestURI(), u.host, UserAgent(), base::Base64Encode(creds));
}

// Writes the request and reads the response head (only the head: what follows is not HTTP).
base::Error Exchange(tcp::socket& socket, boost::beast::flat_buffer& buf, const base::URL& u, std::string_view user,
                     std::string_view pwd, http::response_parser<http::string_body>& parser) {
  error_code ec;
  asio::write(socket, asio::buffer(RequestText(u, user, pwd)), ec);
  if (ec) return Failure("write", ec);
  http::read_header(socket, buf, parser, ec);
  // A connection closed before a whole head: as Go's ReadResponse reports it.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return base::ErrUnexpectedEOF;
  if (ec) return Failure("read", ec);
  return {};
}

// The reverse-RPC connection as the RPC layer reads it: first what the head's reader kept.
class ConnReader : public base::Reader {
 public:
  ConnReader(tcp::socket& socket, boost::beast::flat_buffer& buf) : socket_(socket), buf_(buf) {}

  base::ReadResult Read(std::span<char> out) override {
    if (buf_.size() > 0) {
      std::size_t n = asio::buffer_copy(asio::buffer(out.data(), out.size()), buf_.data());
      buf_.consume(n);
      return {.n = n};
    }
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::eof) return {.n = n, .err = base::ErrEOF};
    if (ec) return {.n = n, .err = Failure("read", ec)};
    return {.n = n};
  }

 private:
  tcp::socket& socket_;
  boost::beast::flat_buffer& buf_;
};

base::Error FromException(const std::exception& e) { return base::Error::New(fmt::format("revrpc: {}", e.what())); }

}  // namespace

std::string HttpError::Error() const { return fmt::format("Need 200 status!. Got {} {}", status_code, message); }

const std::string& UserAgent() {
  static const std::string ua = utils::Progname() + "-service";
  return ua;
}

base::Result<std::shared_ptr<Service>> NewService(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return std::unexpected(u.error());
  if (base::Error err = CheckLoopback(*u)) return std::unexpected(err);
  Service::Target t{.url = *u};
  if (u->user) {
    t.user = u->user->username;
    t.pwd = u->user->password;
  }
  return std::shared_ptr<Service>(new Service(std::move(t)));
}

base::Result<std::shared_ptr<Service>> GetDefaultServiceFromEnv(std::string_view name) {
  static std::mutex defaults_got_l;
  static std::set<std::string, std::less<>> defaults_got;  // guarded by defaults_got_l
  std::lock_guard lock(defaults_got_l);
  if (defaults_got.contains(name)) {
    return std::unexpected(
        base::Error::New(fmt::format("Service `{}' was already obtained (and presumably started)", name)));
  }
  const char* env = std::getenv("WARDEN_REVRPC_URL");
  if (env == nullptr || *env == '\0') {
    return std::unexpected(base::Error::New("warden environment variable WARDEN_REVRPC_URL is not set"));
  }
  auto u = base::ParseURL(env);
  if (!u) {
    // The parser's text repeats the whole URL, password included; keep only its reason.
    base::Error reason = u.error().Unwrap() ? u.error().Unwrap() : base::Error::New("invalid URL");
    return std::unexpected(base::Errorf(
        "warden environment variable WARDEN_REVRPC_URL is malformed. Parsing it failed with: {}", reason));
  }
  u->path += "-";
  u->path += name;
  auto s = NewService(u->String());
  if (s) defaults_got.emplace(name);
  return s;
}

Service::Service(Target target) : target_(std::move(target)) {}
Service::~Service() = default;

base::URL Service::url() const {
  std::lock_guard lock(l_);
  return target_.url;
}

base::Error Service::Handshake(Conn& conn, const Target& target, const ServiceSetupCallback& setup,
                               RPCServer& server) {
  http::response_parser<http::string_body> parser;
  if (base::Error err = Exchange(conn.socket, conn.buf, target.url, target.user, target.pwd, parser)) return err;
  const int status = static_cast<int>(parser.get().result_int());
  if (status == 401) return ErrRevRpcUnauthorized;
  if (status == 400) {
    error_code ec;
    http::read(conn.socket, conn.buf, parser, ec);
    return base::Error::From(HttpError{.status_code = 400, .message = ec ? std::string() : parser.get().body()});
  }
  if (status != 200) return base::Error::From(HttpError{.status_code = status});

  base::Error setup_err = setup ? setup(server) : base::Error();
  (void)server.RegisterName(
      "revrpc", RPCMethods().Add<URLChange>("UpdateURL", [this](const URLChange& c) { return UpdateURL(c); }));
  return setup_err;
}

base::Error Service::Run(const ServiceSetupCallback& setup) {
  int32_t idle = 0;
  if (!running_.compare_exchange_strong(idle, 1)) return ErrAlreadyRunning;
  struct Idle {
    std::atomic<int32_t>& running;
    ~Idle() { running.store(0); }
  } to_idle{running_};

  Target target;
  {
    std::lock_guard lock(l_);
    if (stopped_) return base::ErrEOF;
    target = target_;
  }
  try {
    Conn conn;
    if (base::Error err = Dial(conn.socket, target.url, "")) return err;
    {
      std::lock_guard lock(l_);
      if (stopped_) return base::ErrEOF;
      conn_ = &conn;
    }
    // Forget the connection before it closes, so that Disconnect never touches a closed one.
    struct Forget {
      Service& s;
      Conn* c;
      ~Forget() {
        std::lock_guard lock(s.l_);
        if (s.conn_ == c) s.conn_ = nullptr;
      }
    } forget{*this, &conn};

    RPCServer server;
    base::Error err = Handshake(conn, target, setup, server);
    {
      std::lock_guard lock(l_);
      // Disconnect during the handshake breaks it; that is a stop, not a failure of the link.
      if (stopped_) return base::ErrEOF;
    }
    if (err) return err;

    ConnReader reader(conn.socket, conn.buf);
    server.Serve(reader, [&conn](std::string_view response) -> base::Error {
      error_code ec;
      asio::write(conn.socket, asio::buffer(response.data(), response.size()), ec);
      return ec ? Failure("write", ec) : base::Error();
    });
    return base::ErrEOF;
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

base::Error Service::Disconnect() {
  std::lock_guard lock(l_);
  if (conn_ != nullptr) {
    // shutdown, not close: Run's reader wakes up with the end of the stream, and the descriptor
    // stays valid until Run itself closes it after its calls have answered.
    if (::shutdown(conn_->socket.native_handle(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
      return Failure("close", error_code(errno, boost::system::system_category()));
    }
    conn_ = nullptr;
  }
  stopped_ = true;
  return {};
}

URLChangeResult Service::UpdateURL(const URLChange& change) {
  auto candidate = NewService(change.new_url);
  if (!candidate) return {.is_succ = false, .description = candidate.error().Message()};
  Target next = (*candidate)->target_;  // not shared yet: no lock needed

  auto test_url = base::ParseURL(change.new_url + "/test");
  if (!test_url) return {.is_succ = false, .description = test_url.error().Message()};
  int status = 0;
  base::Error err;
  try {
    Conn conn;
    err = Dial(conn.socket, *test_url, test_url->scheme == "https" ? "443" : "80");
    if (!err) {
      http::response_parser<http::string_body> parser;
      err = Exchange(conn.socket, conn.buf, *test_url, next.user, next.pwd, parser);
      if (!err) status = static_cast<int>(parser.get().result_int());
    }
  } catch (const std::exception& e) {
    err = FromException(e);
  }
  if (err) {
    return {.is_succ = false,
            .description = fmt::format("Rpcconnect {}: {}", base::Quote(test_url->Redacted()), err.Message())};
  }
  if (status != 200) {
    return {.is_succ = false, .description = fmt::format("test RPCCONNECT failed: need 200 status!. Got {}", status)};
  }
  std::lock_guard lock(l_);
  target_ = std::move(next);
  return {.is_succ = true, .description = ""};
}

}  // namespace warden::revrpc
