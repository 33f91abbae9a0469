/*
 * Serves HTTP/1 connections on one thread that runs the io_context, handler calls included, so a
 * slow handler holds up every other connection. Serve takes over a listening descriptor, starts
 * that thread and blocks until accepting ends. Each Conn loops through waiting, reading a request,
 * calling the handler and writing the reply. Shutdown and Close may come from other threads: they
 * set a flag under mu and post the work on sockets to the server's thread. The count of active
 * connections, also under mu, tells Shutdown when the last reply is out.
 */
#include "toolshed/http/server/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "toolshed/http/util/curl_error.h"

namespace toolshed::http::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using toolshed::brisk::rest::util::Request;
using toolshed::brisk::rest::util::ResponseRecorder;

// Requests of this server are small: a request line and a few header fields.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::uint64_t kBodyLimit = 1 << 20;
// Backoff between failed accepts that may pass (out of descriptors, out of memory).
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kMaxAcceptRetry{1000};

std::string EndpointText(const tcp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// The errno values mean something only in the system category, so an error of another category
// counts as permanent.
bool TemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string ErrorText(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return toolshed::http::util::detail::ErrnoText(ec.value());
  return ec.message();
}

class Conn;

// The server's state; Server::Impl is this, under the name the header declares.
struct ServerCore {
  explicit ServerCore(Handler h) : handler(std::move(h)) {}

  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  // On the server's thread: stop accepting and close the idle connections.
  void BeginShutdown();
  void CloseAll();
  void EndServe(base::Error err);
  // Takes mu, which is not recursive, so it must not be called with mu held; the same goes for
  // AddActive.
  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
  void AddActive(int delta) {
    std::lock_guard lock(mu);
    active += delta;
    cv.notify_all();
  }

  const Handler handler;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  std::chrono::milliseconds retry_delay{0};
  std::string network;
  std::string local_addr;
  std::thread io_thread;
  std::unordered_set<std::shared_ptr<Conn>> conns;  // the server's thread only

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  // Stays true once set, so a server can be served only once.
  bool serving = false;
  bool serve_done = false;
  bool shutting_down = false;
  base::Error serve_err;
  int active = 0;
};

// One accepted connection; every member runs on the server's thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ServerCore* srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)) {
    beast::error_code ec;
    // The peer may already be gone; the address then stays empty and the connection fails later at
    // its first read.
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(peer);
  }

  void Start() { WaitForRequest(); }
  void CloseIfIdle() {
    if (!active_) Close();
  }

  // Closing the socket makes a pending wait, read or write complete with an error, and its handler
  // then finds closed_ set. Erasing drops the set's reference, so callers must hold one of their
  // own, as the handlers do through self and the shutdown loops through their copy.
  void Close() {
    if (closed_) return;
    closed_ = true;
    SetActive(false);
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    srv_->conns.erase(shared_from_this());
  }

 private:
  // Does nothing when the state is unchanged, so the reply's end and a later Close do not count
  // the same connection down twice.
  void SetActive(bool on) {
    if (active_ == on) return;
    active_ = on;
    srv_->AddActive(on ? 1 : -1);
  }

  // Idle until the next request's first byte arrives (or is already buffered).
  void WaitForRequest() {
    // A client may send its next request early, and the last read may have taken it into the
    // buffer. The socket need not become readable again, so waiting on it could hang.
    if (buffer_.size() > 0) {
      ReadRequest();
      return;
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
      if (ec || self->closed_) {
        self->Close();
        return;
      }
      self->ReadRequest();
    });
  }

  void ReadRequest() {
    // Counted as active from the first byte on, so a graceful shutdown also waits for a request
    // that is still arriving.
    SetActive(true);
    // A parser handles one message only, so each request gets a new one and the limits are set
    // again.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    if (closed_) return;
    // A closed or cut-off stream and errors from outside the HTTP parser, such as a connection
    // reset, leave nobody to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        (ec && &ec.category() != &beast::error_code(http::error::bad_target).category())) {
      Close();
      return;
    }
    if (ec) {
      // A malformed request: say so and hang up, since the stream's framing is lost.
      const bool too_large = ec == http::error::header_limit;
      // Only oversized headers give 431; a body over kBodyLimit gets 400 like other parse errors.
      const int status = too_large ? 431 : 400;
      Reply(status, too_large ? "431 Request Header Fields Too Large" : "400 Bad Request");
      return;
    }
    const auto& msg = parser_->get();
    Request req{.method = std::string(msg.method_string()),
                .target = std::string(msg.target()),
                .host = std::string(msg[http::field::host]),
                .remote_addr = remote_};
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());

    ResponseRecorder rec;
    try {
      srv_->handler(rec, req);
    } catch (...) {
      // Drops whatever the handler had recorded before it threw, so no half-built reply goes out.
      rec = ResponseRecorder();
      rec.WriteHeader(500);
    }
    // A status of 0 means that the handler set none, which counts as 200.
    res_.emplace(static_cast<http::status>(rec.status() ? rec.status() : 200), msg.version());
    // insert keeps fields that repeat a name, where set would leave only the last.
    for (const auto& [name, value] : rec.sent_header().fields()) res_->insert(name, value);
    res_->body() = rec.body();
    Send(msg.keep_alive() && !srv_->ShuttingDown());
  }

  // A reply of the server's own, after which the connection closes.
  void Reply(int status, std::string_view body) {
    res_.emplace(static_cast<http::status>(status), 11);
    res_->set(http::field::content_type, "text/plain; charset=utf-8");
    res_->body() = std::string(body);
    Send(false);
  }

  void Send(bool keep_alive) {
    res_->keep_alive(keep_alive);
    // Derives the length fields from the body, so the body must be in place by now. The write
    // refers to res_ until its handler runs, hence the reset there.
    res_->prepare_payload();
    http::async_write(socket_, *res_,
                      [self = shared_from_this(), keep_alive](const beast::error_code& ec, std::size_t) {
                        self->res_.reset();
                        self->SetActive(false);
                        // If the flag is set just after this look, the posted BeginShutdown runs
                        // after this handler and closes the connection if it is idle by then.
                        if (ec || !keep_alive || self->srv_->ShuttingDown()) {
                          self->Close();
                          return;
                        }
                        self->WaitForRequest();
                      });
  }

  ServerCore* const srv_;
  tcp::socket socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  bool active_ = false;
  bool closed_ = false;
};

void ServerCore::Accept() {
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void ServerCore::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (!ec) {
    retry_delay = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Conn>(this, std::move(socket));
    conns.insert(conn);
    conn->Start();
    Accept();
    return;
  }
  // Shutting down closes the acceptor, which ends the pending accept with an error; that is the
  // normal end and not a failure.
  if (ShuttingDown() || !acceptor.is_open()) {
    EndServe(ErrServerClosed);
    return;
  }
  if (TemporaryAcceptError(ec)) {
    // Doubles from 5 ms: 5, 10, 20 and so on to 640, then 1000. The next successful accept sets it
    // back to zero.
    retry_delay = retry_delay.count() == 0 ? kFirstAcceptRetry : std::min(retry_delay * 2, kMaxAcceptRetry);
    retry_timer.expires_after(retry_delay);
    retry_timer.async_wait([this](const beast::error_code& wait_ec) {
      if (wait_ec || ShuttingDown() || !acceptor.is_open()) {
        EndServe(ErrServerClosed);
        return;
      }
      Accept();
    });
    return;
  }
  beast::error_code close_ec;
  acceptor.close(close_ec);
  // Only accepting ends here; connections already open go on being served.
  EndServe(base::Error::New(fmt::format("accept {} {}: accept4: {}", network, local_addr, ErrorText(ec))));
}

void ServerCore::BeginShutdown() {
  beast::error_code ec;
  acceptor.close(ec);
  // During a backoff no accept is pending, so the cancelled timer is what brings Serve to its end.
  retry_timer.cancel();
  // Closing erases from the set, so walk a copy.
  const std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (const auto& c : all) c->CloseIfIdle();
}

void ServerCore::CloseAll() {
  const std::vector<std::shared_ptr<Conn>> all(conns.begin(), conns.end());
  for (const auto& c : all) c->Close();
}

void ServerCore::EndServe(base::Error err) {
  std::lock_guard lock(mu);
  // The first result stands; later calls change nothing.
  if (serve_done) return;
  serve_done = true;
  serve_err = std::move(err);
  cv.notify_all();
}

}  // namespace

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() {
  Close();
  // The thread uses impl_, so it must have finished before the members go. Close has left it
  // without work, which lets run return.
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

void Server::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->shutting_down = true;
  // Before Serve there is no thread to post to; the flag alone makes a later Serve return
  // ErrServerClosed.
  if (impl_->serving) {
    asio::post(impl_->ioc, [impl = impl_.get()] {
      impl->BeginShutdown();
      impl->CloseAll();
    });
  }
}

base::Error Server::Serve(toolshed::orvelle::rest::server::Listener listener) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.shutting_down) return ErrServerClosed;
  if (s.serving) return base::Error::New("http: Server is already serving");
  const tcp protocol = listener.network() == "tcp6" ? tcp::v6() : tcp::v4();
  s.network = listener.network();
  s.local_addr = listener.Addr();
  beast::error_code ec;
  s.acceptor.assign(protocol, listener.fd(), ec);
  if (ec) return base::Error::New(fmt::format("serve {} {}: {}", s.network, s.local_addr, ErrorText(ec)));
  // The acceptor owns the descriptor now; without this the listener would close it too. After a
  // failed assign it stays with the listener.
  listener.Release();
  s.serving = true;
  // Queued before the thread starts, because run returns at once when there is no work.
  s.Accept();
  s.io_thread = std::thread([&s] { s.ioc.run(); });
  // Waiting releases mu, which the server's thread needs for its own checks.
  s.cv.wait(lock, [&] { return s.serve_done; });
  return s.serve_err;
}

base::Error Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    const bool first = !s.shutting_down;
    s.shutting_down = true;
    if (first && s.serving) asio::post(s.ioc, [impl = &s] { impl->BeginShutdown(); });
  }
  // The wait below does not notice ctx by itself, so its end has to wake it. Taking mu keeps the
  // wake-up from falling between the test of the condition and the sleep.
  auto stop_waking = ctx.AfterFunc([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  base::Error err;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return (s.active == 0 && (!s.serving || s.serve_done)) || ctx.IsDone(); });
    // Finished work wins over a context that ended at the same moment. When the context did cut
    // the wait short, active connections stay open until they finish or Close is called.
    if (s.active != 0 || (s.serving && !s.serve_done)) err = ctx.Err();
  }
  stop_waking();
  return err;
}

}  // namespace toolshed::http::server
