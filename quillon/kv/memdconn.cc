#include "quillon/kv/memdconn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/net.h"
#include "quillon/core/log.h"
#include "quillon/core/ovuid.h"

namespace quillon {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

const base::Error ErrNetClosing = base::Error::New("use of closed network connection");
const base::Error ErrReleased = base::Error::New("read on a released connection");

// As the platform words a system error: lower case.
std::string SystemText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}
std::string SystemText(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? SystemText(ec.value()) : ec.message();
}

// OpenSSL's latest reason on this thread (and an empty queue afterwards).
std::string OpenSSLReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : std::string(fallback);
}

std::string JoinHostPort(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The TCP or TLS stream of one connection, over a descriptor it owns. Plain TCP reads and
// writes block on the descriptor. A TLS session is used by one call at a time (ssl_mu_), so the
// descriptor is non-blocking there and a read or write waits for readiness with the lock
// released: a blocked read never holds up a write. Close shuts the socket down, which wakes
// whatever waits on it; the descriptor itself is closed only with the object, so that no racing
// call can reach a reused descriptor number.
class netConn final : public memd::Stream {
 public:
  netConn(int fd, SslCtxPtr ctx, SslPtr ssl) : fd_(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  ~netConn() override {
    ssl_.reset();
    ::close(fd_);
  }
  netConn(const netConn&) = delete;
  netConn& operator=(const netConn&) = delete;

  memd::IoResult Read(std::span<uint8_t> buf) override { return ssl_ ? ReadTLS(buf) : ReadTCP(buf); }

  memd::IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(write_mu_);
    return ssl_ ? WriteTLS(data) : WriteTCP(data);
  }

  bool CanTryWrite() const { return !ssl_; }
  // What the socket takes of data at once; nothing while another write holds the stream, and
  // nothing on TLS, whose records cannot be left half written.
  memd::IoResult TryWrite(std::span<const uint8_t> data) {
    if (ssl_) return {0, {}};
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return {0, {}};
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        return {done, Failure("write", errno)};
      }
    }
    return {done, {}};
  }

  base::Error Close() {
    if (closed_.exchange(true)) return ErrNetClosing;
    // The close alert only when no write is under way: a writer stuck on a full socket must not
    // hold Close up, and a record half written cannot be followed by an alert.
    if (ssl_) {
      std::unique_lock write_lock(write_mu_, std::try_to_lock);
      if (write_lock.owns_lock()) {
        std::lock_guard lock(ssl_mu_);
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
      }
    }
    // A peer that has reset the connection leaves nothing to shut down; that is no failure.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return Failure("close", errno);
    return {};
  }

 private:
  base::Error Failure(std::string_view op, int err) const {
    if (closed_.load()) return ErrNetClosing;
    return base::Error::New(fmt::format("{} tcp: {}", op, SystemText(err)));
  }

  memd::IoResult ReadTCP(std::span<uint8_t> buf) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {static_cast<std::size_t>(n), {}};
      if (n == 0) return {0, closed_.load() ? ErrNetClosing : base::ErrEOF};
      if (errno != EINTR) return {0, Failure("read", errno)};
    }
  }

  memd::IoResult WriteTCP(std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        return {done, Failure("write", errno)};
      }
    }
    return {done, {}};
  }

  // Waits until the descriptor is ready for events (or shut down).
  void Await(short events) const {
    pollfd p{fd_, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

  // One call on the session under its lock: its result and, on failure, SSL_get_error's.
  template <class F>
  std::pair<int, int> Locked(F call) {
    std::lock_guard lock(ssl_mu_);
    ERR_clear_error();
    const int r = call(ssl_.get());
    return {r, r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r)};
  }

  // The error of a session call that failed otherwise than for want of readiness.
  base::Error TLSFailure(std::string_view op, int code) const {
    if (closed_.load()) return ErrNetClosing;
    if (code == SSL_ERROR_SYSCALL && errno != 0) return Failure(op, errno);
    return base::Error::New(fmt::format("{} tls: {}", op, OpenSSLReason("connection failed")));
  }

  memd::IoResult ReadTLS(std::span<uint8_t> buf) {
    for (;;) {
      std::size_t n = 0;
      errno = 0;
      auto [r, code] = Locked([&](SSL* s) { return SSL_read_ex(s, buf.data(), buf.size(), &n); });
      if (r == 1) return {n, {}};
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (closed_.load()) return {0, ErrNetClosing};
        Await(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        continue;
      }
      if (code == SSL_ERROR_ZERO_RETURN) return {0, closed_.load() ? ErrNetClosing : base::ErrEOF};
      return {0, TLSFailure("read", code)};
    }
  }

  memd::IoResult WriteTLS(std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t n = 0;
      errno = 0;
      auto [r, code] = Locked([&](SSL* s) { return SSL_write_ex(s, data.data() + done, data.size() - done, &n); });
      if (r == 1) {
        done += n;
      } else if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (closed_.load()) return {done, ErrNetClosing};
        Await(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      } else {
        return {done, TLSFailure("write", code)};
      }
    }
    return {done, {}};
  }

  const int fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;             // null for plain TCP
  std::mutex write_mu_;    // one writer at a time: a packet's bytes go out whole; before ssl_mu_
  std::mutex ssl_mu_;      // guards every call on ssl_
  std::atomic<bool> closed_{false};
};

// The stream the codec sees: reads through the pooled reader, writes straight to the stream.
class wrappedReadWriteCloser final : public memd::Stream {
 public:
  wrappedReadWriteCloser(std::unique_ptr<bufferedReader> reader, std::shared_ptr<netConn> stream)
      : reader_(std::move(reader)), stream_(std::move(stream)) {}

  memd::IoResult Read(std::span<uint8_t> buf) override {
    if (!reader_) return {0, ErrReleased};
    return reader_->Read(buf);
  }
  memd::IoResult Write(std::span<const uint8_t> data) override { return stream_->Write(data); }
  bool CanTryWrite() const { return stream_->CanTryWrite(); }
  memd::IoResult TryWrite(std::span<const uint8_t> data) { return stream_->TryWrite(data); }
  base::Error Close() { return stream_->Close(); }

  // Only once the read task no longer reads.
  std::unique_ptr<bufferedReader> TakeReader() { return std::move(reader_); }

 private:
  std::unique_ptr<bufferedReader> reader_;
  std::shared_ptr<netConn> stream_;
};

class memdConnWrap final : public memdConn {
 public:
  memdConnWrap(std::string local_addr, std::string remote_addr, std::shared_ptr<wrappedReadWriteCloser> base_conn,
               std::size_t buf_size)
      : local_addr_(std::move(local_addr)),
        remote_addr_(std::move(remote_addr)),
        conn_(base_conn),
        base_conn_(std::move(base_conn)),
        closer_(base_conn_),
        buf_size_(buf_size) {}

  base::Error Close() override { return closer_->Close(); }
  void EnableFeature(memd::HelloFeature feature) override { conn_.EnableFeature(feature); }
  bool IsFeatureEnabled(memd::HelloFeature feature) const override { return conn_.IsFeatureEnabled(feature); }
  const std::string& LocalAddr() const override { return local_addr_; }
  const std::string& RemoteAddr() const override { return remote_addr_; }
  base::Result<memd::ReadPacketResult> ReadPacket() override { return conn_.ReadPacket(); }
  void ReleasePacket(std::unique_ptr<memd::Packet> packet) override { conn_.ReleasePacket(std::move(packet)); }
  base::Error WritePacket(const memd::Packet& packet) override { return conn_.WritePacket(packet); }
  base::Error EncodePacket(const memd::Packet& packet, memd::WriteBuffer& out) const override {
    return conn_.EncodePacket(packet, out);
  }
  base::Error WriteBytes(std::span<const uint8_t> bytes) override { return conn_.WriteBytes(bytes); }
  bool CanTryWrite() const override { return closer_->CanTryWrite(); }
  memd::IoResult TryWriteBytes(std::span<const uint8_t> bytes) override { return closer_->TryWrite(bytes); }

  void Release() override {
    std::shared_ptr<wrappedReadWriteCloser> base_conn;
    {
      std::lock_guard lock(release_mu_);
      base_conn = std::move(base_conn_);
    }
    if (!base_conn) {
      LogExf(LogWarn, 0, "Release called on already released connection");
      return;
    }
    releaseReadBuf(base_conn->TakeReader(), buf_size_);
  }

 private:
  const std::string local_addr_;
  const std::string remote_addr_;
  memd::Conn conn_;
  std::mutex release_mu_;  // guards base_conn_
  std::shared_ptr<wrappedReadWriteCloser> base_conn_;  // null once released
  const std::shared_ptr<wrappedReadWriteCloser> closer_;
  const std::size_t buf_size_;
};

// ---- The pool.

// Idle readers kept per size; each may hold a buffer of many megabytes, so the rest are freed.
constexpr std::size_t kMaxIdleReaders = 4;
constexpr std::size_t kMinReadBufSize = 16;

struct readerPool {
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<bufferedReader>> idle;
};

std::mutex readerBufPoolsLock;  // guards ReaderBufPools()
std::map<std::size_t, std::shared_ptr<readerPool>>& ReaderBufPools() {
  static auto* pools = new std::map<std::size_t, std::shared_ptr<readerPool>>();
  return *pools;
}

std::shared_ptr<readerPool> FindPool(std::size_t size, bool create) {
  std::lock_guard lock(readerBufPoolsLock);
  auto& pools = ReaderBufPools();
  auto it = pools.find(size);
  if (it != pools.end()) return it->second;
  if (!create) return nullptr;
  return pools.emplace(size, std::make_shared<readerPool>()).first->second;
}

// ---- The dial.

// What the dial context's callback shares with the dial: the loop to post the abort to, as long
// as it runs.
struct dialShared {
  std::mutex mu;                       // guards io
  asio::io_context* io = nullptr;      // null once the dial's loop is over
};

// How the TLS configuration applies to a new session. Fails only for settings OpenSSL refuses.
base::Error ConfigureTLS(SSL_CTX* ctx, SSL* ssl, const TLSClientConfig& tls) {
  const toolshed::http::tls::Config& c = tls.config;
  auto fail = [](std::string why) { return base::Error::New("tls: " + why); };
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const int min_version = c.min_version ? c.min_version : TLS1_2_VERSION;
  if (!SSL_CTX_set_min_proto_version(ctx, min_version))
    return fail(fmt::format("unsupported minimum version {:#06x}", min_version));
  if (!c.cipher_suites.empty()) {
    // Named for TLS 1.2 and below; TLS 1.3 keeps its own suites.
    std::string names;
    STACK_OF(SSL_CIPHER)* available = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; available && i < sk_SSL_CIPHER_num(available); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(available, i);
      const uint16_t id = SSL_CIPHER_get_protocol_id(cipher);
      if ((id >> 8) == 0x13 || std::find(c.cipher_suites.begin(), c.cipher_suites.end(), id) == c.cipher_suites.end())
        continue;
      names += (names.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(cipher));
    }
    if (names.empty() || !SSL_CTX_set_cipher_list(ctx, names.c_str())) return fail("no supported cipher suite configured");
  }
  if (!c.certificates.empty()) {
    const toolshed::http::tls::Certificate& cert = c.certificates.front();
    if (!SSL_CTX_use_certificate(ctx, cert.leaf())) return fail("cannot use client certificate");
    for (std::size_t i = 1; i < cert.chain.size(); ++i)
      if (!SSL_CTX_add1_chain_cert(ctx, cert.chain[i].get())) return fail("cannot use client certificate chain");
    if (!SSL_CTX_use_PrivateKey(ctx, cert.private_key.get())) return fail("cannot use client key");
  }
  if (base::Error err = InstallClientCertificateCallback(ssl, tls)) return err;
  // A peer callback would be an extra check: never skip it quietly.
  if (c.verify_peer_certificate) return fail("a peer certificate callback is not supported on key-value connections");

  const bool ip = IsIPLiteral(tls.server_name);
  if (!tls.server_name.empty() && !ip && !SSL_set_tlsext_host_name(ssl, tls.server_name.c_str()))
    return fail("invalid server name");
  if (c.insecure_skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  if (tls.server_name.empty()) return fail("a server name is needed to verify the server");
  if (c.root_cas) {
    SSL_CTX_set1_cert_store(ctx, c.root_cas->store());
  } else if (!SSL_CTX_set_default_verify_paths(ctx)) {
    return fail("cannot load the system's root certificates");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, tls.server_name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, tls.server_name.c_str(), tls.server_name.size());
  if (!named) return fail("invalid server name");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

// The error of a handshake that failed (not for want of readiness).
base::Error HandshakeFailure(SSL* ssl, int code) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return base::Error::New(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
  }
  if (code == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
    return base::Error::New(errno != 0 ? "tls: handshake: " + SystemText(errno) : "tls: handshake: EOF");
  return base::Error::New("tls: " + OpenSSLReason("handshake failure"));
}

// The dial's error when its context ended it.
base::Error Aborted(const base::Context& dctx, std::string_view what) {
  base::Error cause = dctx.Err();
  const bool timeout = base::Is(cause, base::DeadlineExceeded);
  return base::Error::Wrapping(fmt::format("{}: {}", what, timeout ? "i/o timeout" : "operation was canceled"), {cause});
}

}  // namespace

bufferedReader::bufferedReader(std::size_t size)
    : buf_(new uint8_t[std::max(size, kMinReadBufSize)]), size_(std::max(size, kMinReadBufSize)) {}

void bufferedReader::Reset(memd::Stream* stream) {
  r_ = w_ = 0;
  err_ = {};
  stream_ = stream;
}

memd::IoResult bufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  if (r_ == w_) {
    if (err_) return {0, std::exchange(err_, {})};
    if (!stream_) return {0, base::ErrEOF};
    // A read as large as the buffer gains nothing from a copy.
    if (buf.size() >= size_) return stream_->Read(buf);
    r_ = w_ = 0;
    memd::IoResult got = stream_->Read(std::span<uint8_t>(buf_.get(), size_));
    w_ = std::min(got.n, size_);
    if (w_ == 0) return {0, got.err};
    err_ = got.err;
  }
  const std::size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.get() + r_, n);
  r_ += n;
  return {n, {}};
}

std::unique_ptr<bufferedReader> acquireReadBuf(memd::Stream* stream, std::size_t size) {
  std::shared_ptr<readerPool> pool = FindPool(size, true);
  std::unique_ptr<bufferedReader> reader;
  {
    std::lock_guard lock(pool->mu);
    if (!pool->idle.empty()) {
      reader = std::move(pool->idle.back());
      pool->idle.pop_back();
    }
  }
  if (!reader) reader = std::make_unique<bufferedReader>(size);
  reader->Reset(stream);
  return reader;
}

void releaseReadBuf(std::unique_ptr<bufferedReader> reader, std::size_t size) {
  if (!reader) return;
  reader->Reset(nullptr);
  std::shared_ptr<readerPool> pool = FindPool(size, false);
  if (!pool) {
    LogExf(LogWarn, 0, "Attempted to release a read buffer for a buffer size without a registered pool");
    return;
  }
  std::lock_guard lock(pool->mu);
  if (pool->idle.size() < kMaxIdleReaders) pool->idle.push_back(std::move(reader));
}

std::optional<std::size_t> idleReadBufs(std::size_t size) {
  std::shared_ptr<readerPool> pool = FindPool(size, false);
  if (!pool) return std::nullopt;
  std::lock_guard lock(pool->mu);
  return pool->idle.size();
}

base::Result<std::unique_ptr<memdConn>> dialMemdConn(const base::Context& ctx,
                                                     const std::optional<TLSClientConfig>& tls_config,
                                                     base::Context::Clock::time_point deadline, std::size_t buf_size,
                                                     const routeEndpoint& endpoint) {
  const std::string& addr = endpoint.Address;
  const std::string dial_id = formatOvUID(randomOvUID());
  LogDebugf("Dialling new client connection for {}, dial id = {}", addr, dial_id);
  auto dial_failed = [&](base::Error err) -> base::Result<std::unique_ptr<memdConn>> {
    LogDebugf("Failed to dial client connection for {}, dial id = {}", addr, dial_id);
    return std::unexpected(std::move(err));
  };
  const std::string dial_what = "dial tcp " + addr;

  base::Result<base::HostPort> hp = base::SplitHostPort(addr);
  if (!hp) return dial_failed(base::Errorf("dial tcp: {}", hp.error()));
  const std::string host(hp->host), port(hp->port);

  // One context ends the whole dial: the caller's, bounded by the deadline.
  auto [dctx, cancel] = deadline == base::Context::Clock::time_point{} ? base::WithCancel(ctx)
                                                                       : base::WithDeadline(ctx, deadline);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  SslCtxPtr ssl_ctx(nullptr, SSL_CTX_free);
  SslPtr ssl(nullptr, SSL_free);
  // The dial's outcome; touched only on this thread, inside io.run().
  bool done = false, aborted = false, connected = false;
  base::Error failure;
  std::string local_addr;

  auto finish = [&](base::Error err) {
    done = true;
    failure = std::move(err);
  };
  std::function<void()> handshake_step = [&] {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl.get());
    if (r == 1) return finish({});
    const int code = SSL_get_error(ssl.get(), r);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return finish(HandshakeFailure(ssl.get(), code));
    socket.async_wait(code == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                      [&](const boost::system::error_code& ec) {
                        if (done) return;
                        if (ec) return finish(base::Error::New("tls: handshake: " + SystemText(ec)));
                        handshake_step();
                      });
  };
  auto on_connect = [&](const boost::system::error_code& ec) {
    if (done) return;
    if (ec) return finish(base::Error::New(fmt::format("{}: connect: {}", dial_what, SystemText(ec))));
    connected = true;
    LogDebugf("Dialled new client connection for {}, dial id = {}", addr, dial_id);
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(false), opt_ec);
    if (opt_ec) LogExf(LogWarn, 0, "Failed to disable TCP nodelay ({})", SystemText(opt_ec));
    boost::system::error_code ep_ec;
    const tcp::endpoint local = socket.local_endpoint(ep_ec);
    if (ep_ec) return finish(base::Error::New(fmt::format("{}: {}", dial_what, SystemText(ep_ec))));
    local_addr = JoinHostPort(local);
    if (!tls_config) return finish({});

    ssl_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (ssl_ctx) ssl.reset(SSL_new(ssl_ctx.get()));
    if (!ssl) return finish(base::Error::New("tls: " + OpenSSLReason("cannot create a session")));
    if (base::Error err = ConfigureTLS(ssl_ctx.get(), ssl.get(), *tls_config)) return finish(err);
    boost::system::error_code nb_ec;
    socket.non_blocking(true, nb_ec);
    if (nb_ec || !SSL_set_fd(ssl.get(), socket.native_handle()))
      return finish(base::Error::New("tls: cannot attach the session to the connection"));
    SSL_set_connect_state(ssl.get());
    handshake_step();
  };
  // Runs on this thread, posted by the context's callback.
  auto abort = [&] {
    if (done) return;
    done = aborted = true;
    resolver.cancel();
    boost::system::error_code ec;
    socket.close(ec);
  };

  auto shared = std::make_shared<dialShared>();
  shared->io = &io;
  std::function<bool()> stop_watch = dctx.AfterFunc([shared, abort] {
    std::lock_guard lock(shared->mu);
    if (shared->io) asio::post(*shared->io, abort);
  });

  boost::system::error_code addr_ec;
  const asio::ip::address ip = asio::ip::make_address(host, addr_ec);
  uint16_t port_number = 0;
  const bool numeric_port = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                            std::stoul(port) <= 65535;
  if (numeric_port) port_number = static_cast<uint16_t>(std::stoul(port));
  if (!addr_ec && numeric_port) {
    socket.async_connect(tcp::endpoint(ip, port_number), on_connect);
  } else {
    resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, tcp::resolver::results_type results) {
      if (done) return;
      if (ec) return finish(base::Error::New(fmt::format("dial tcp: lookup {}: {}", host, SystemText(ec))));
      asio::async_connect(socket, results, [&](const boost::system::error_code& cec, const tcp::endpoint&) { on_connect(cec); });
    });
  }
  io.run();
  {
    std::lock_guard lock(shared->mu);
    shared->io = nullptr;
  }
  stop_watch();

  if (aborted || failure) {
    boost::system::error_code ec;
    socket.close(ec);
    if (aborted) failure = Aborted(dctx, connected ? "tls handshake with " + addr : dial_what);
    if (!connected) return dial_failed(failure);
    return std::unexpected(failure);
  }

  // The stream takes the descriptor: blocking for plain TCP, non-blocking under a session.
  boost::system::error_code rel_ec;
  const int fd = socket.release(rel_ec);
  if (rel_ec) return std::unexpected(base::Error::New(fmt::format("{}: {}", dial_what, SystemText(rel_ec))));
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, ssl ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  auto stream = std::make_shared<netConn>(fd, std::move(ssl_ctx), std::move(ssl));

  const std::size_t size = buf_size == 0 ? defaultConnBufSize : buf_size;
  auto base_conn = std::make_shared<wrappedReadWriteCloser>(acquireReadBuf(stream.get(), size), stream);
  return std::make_unique<memdConnWrap>(std::move(local_addr), addr, std::move(base_conn), size);
}

}  // namespace quillon
