#include "toolshed/http/util/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/deadline.h"
#include "base/gofmt.h"
#include "base/url.h"
#include "toolshed/http/util/curl_error.h"
#include "toolshed/http/util/errors.h"

namespace toolshed::http::util {

using Clock = std::chrono::steady_clock;

namespace {

// curl reads a zero connect timeout as its own default of 300 s, so "no limit" is a long time.
constexpr long kNoLimitMs = 0x7fffffff;
// The longest wait between checks of the exchange's limits when nothing else wakes it.
constexpr long kMaxWaitMs = 1000;

bool Limited(const std::optional<base::Duration>& d) { return d && d->count() > 0; }

long CeilMillis(base::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 0, kNoLimitMs));
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Header values may hold any byte but control characters (tab aside), so nothing can be smuggled
// into the request as a header line of its own.
bool IsHeaderValue(std::string_view s) {
  return std::ranges::none_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < ' ' && c != '\t') || c == 0x7f;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "Get", "Post": the method as Go's request errors write it.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 || inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

std::vector<std::string> DERs(STACK_OF(X509) * certs) {
  std::vector<std::string> out;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    int n = i2d_X509(sk_X509_value(certs, i), &der);
    if (n <= 0) continue;
    out.emplace_back(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
  }
  return out;
}

}  // namespace

namespace detail {

struct Exchange;

// One curl easy handle with the multi handle that drives it and keeps its connection: the unit
// of the pool. Options that never change are set once, when it is made.
struct Handle {
  const HTTPTransport::Impl* transport = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string origin;  // scheme://host:port of the last exchange
  Clock::time_point idle_since;
  Exchange* current = nullptr;  // the exchange using the handle, for curl's callbacks
  base::Error tls_error;        // why our TLS set-up or peer check failed the handshake
  long verify_failure = 0;      // the chain check's result when our own check refused the peer

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Wakes a handle's poll from the context's cancellation, until the exchange is over.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the exchange is over
};

// One request and its response, from RoundTrip to the end of the body.
struct Exchange {
  std::shared_ptr<HTTPTransport::Impl> transport;
  std::unique_ptr<Handle> h;
  base::Context ctx;
  Request req;
  std::string op;           // "Get"
  std::string shown_url;    // the URL without password, for errors
  std::string host;         // host name without brackets
  std::string remote;       // host:port from the URL
  bool https = false;
  curl_slist* headers = nullptr;

  // Progress, written by curl's callbacks on the driving thread.
  std::size_t body_off = 0;
  bool connected = false;     // TCP connection up, TLS handshake begun
  bool prereq = false;        // connection ready, request being sent
  bool body_sent = false;     // request handed over completely
  bool headers_done = false;  // final response headers in
  Clock::time_point start, connected_at, header_wait_since;
  std::optional<Clock::time_point> deadline;  // of req.timeout
  int status = 0;
  std::string proto;
  Header header;
  std::string buf;  // body bytes not yet read
  std::size_t buf_off = 0;

  bool attached = false;  // the easy handle is in its multi handle
  bool done = false;      // curl finished the transfer with `result`
  CURLcode result = CURLE_OK;
  base::Error failure;    // sticky: the exchange failed with this

  std::shared_ptr<Waker> waker;
  std::function<bool()> stop_waker;

  ~Exchange() { Finish(); }

  const HTTPTimeouts& timeouts() const;
  base::Error Configure();
  base::Error Drive(const std::function<bool()>& ready, bool reading_body);
  base::Error CheckLimits(bool reading_body);
  long WaitMillis() const;
  base::Error TransferError() const;
  void Abort(base::Error err);
  void Finish();
};

}  // namespace detail

using detail::Exchange;
using detail::Handle;

struct HTTPTransport::Impl : std::enable_shared_from_this<HTTPTransport::Impl> {
  HTTPTimeouts timeouts;
  std::optional<tls::Config> tls;
  DialTLSFunc dial_tls;
  std::size_t max_idle_conns = 0;           // 0: no limit
  std::size_t max_idle_conns_per_host = 0;  // 0: no limit
  int max_conns_per_host = 0;               // 0: no limit

  std::mutex mu;
  std::deque<std::unique_ptr<Handle>> idle;  // guarded by mu; most recently used last
  // Handles (in use or idle) per origin, counted only under a per-host limit; guarded by mu.
  std::map<std::string, int> conns;
  std::condition_variable freed;  // a handle went idle or was dropped

  // A handle for origin; waits for one under the per-host limit until ctx ends or the deadline.
  base::Result<std::unique_ptr<Handle>> Acquire(const std::string& origin, const base::Context& ctx,
                                                const std::optional<Clock::time_point>& deadline);
  void Release(std::unique_ptr<Handle> h);
  void CloseIdle();
  base::Result<std::unique_ptr<Handle>> NewHandle() const;

 private:
  // Moves handles idle longer than the idle timeout into out (destroyed by the caller, unlocked).
  void TakeExpiredLocked(std::vector<std::unique_ptr<Handle>>& out);
  // Takes the idle handle at it out of the pool into out.
  void DropLocked(std::deque<std::unique_ptr<Handle>>::iterator it, std::vector<std::unique_ptr<Handle>>& out);
  void Count(const std::string& origin, int delta);
};

namespace {

// ---- curl callbacks. Each runs on the thread driving the exchange (h->current).

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* h = static_cast<Handle*>(userdata);
  const size_t len = size * n;
  Exchange* x = h->current;
  if (!x) return len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one (1xx) is followed by the final one.
    x->header.clear();
    x->headers_done = false;
    std::size_t sp = line.find(' ');
    x->proto = std::string(line.substr(0, sp));
    x->status = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      for (char c : code)
        if (c >= '0' && c <= '9') x->status = x->status * 10 + (c - '0');
    }
  } else if (line.empty()) {
    if (x->status >= 200) x->headers_done = true;
  } else if (!x->headers_done) {
    if ((line.front() == ' ' || line.front() == '\t') && !x->header.empty()) {
      x->header.back().second += " " + std::string(Trim(line));
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      x->header.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* userdata) {
  auto* h = static_cast<Handle*>(userdata);
  if (h->current) h->current->buf.append(data, size * n);
  return size * n;
}

size_t OnRead(char* out, size_t size, size_t n, void* userdata) {
  Exchange* x = static_cast<Handle*>(userdata)->current;
  if (!x) return CURL_READFUNC_ABORT;
  const std::string& body = x->req.body;
  std::size_t len = std::min(size * n, body.size() - x->body_off);
  std::copy_n(body.data() + x->body_off, len, out);
  x->body_off += len;
  if (x->body_off == body.size() && !x->body_sent) {
    x->body_sent = true;
    x->header_wait_since = Clock::now();
  }
  return len;
}

// curl rewinds the body when it sends the request again on a new connection.
int OnSeek(void* userdata, curl_off_t offset, int origin) {
  Exchange* x = static_cast<Handle*>(userdata)->current;
  if (!x || origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > x->req.body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  x->body_off = static_cast<std::size_t>(offset);
  x->body_sent = false;
  return CURL_SEEKFUNC_OK;
}

int OnPrereq(void* userdata, char*, char*, int, int) {
  Exchange* x = static_cast<Handle*>(userdata)->current;
  if (!x) return CURL_PREREQFUNC_ABORT;
  x->prereq = true;
  if (x->req.body.empty()) {
    x->body_sent = true;
    x->header_wait_since = Clock::now();
  }
  return CURL_PREREQFUNC_OK;
}

int OnSockopt(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* t = static_cast<const HTTPTransport::Impl*>(clientp);
  base::Duration ka = t->timeouts.keep_alive.value_or(base::Duration(0));
  if (ka.count() < 0) return CURL_SOCKOPT_OK;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (ka.count() > 0) {
    int secs = static_cast<int>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::seconds>(ka).count(), 1, 32767));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return CURL_SOCKOPT_OK;
}

// The TLS settings of one connection, owned by its SSL_CTX (which lives as long as the connection).
struct ConnTLS {
  Handle* h = nullptr;
  DialTLSConfig tls{};
};

void FreeConnTLS(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnTLS*>(ptr); }

int ConnTLSIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeConnTLS);
  return index;
}

// Runs instead of OpenSSL's own chain check when the connection's configuration came from the
// dial function or has a peer callback: verifies the chain and host (unless verification is
// off), then asks the callback, if any.
int OnVerify(X509_STORE_CTX* sctx, void* arg) {
  auto* conn = static_cast<ConnTLS*>(arg);
  Handle* h = conn->h;
  const tls::Config& config = conn->tls.config;
  std::vector<std::vector<std::string>> chains;
  if (!config.insecure_skip_verify) {
    if (Exchange* x = h->current) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
      if (IsIPLiteral(x->host))
        X509_VERIFY_PARAM_set1_ip_asc(param, x->host.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, x->host.c_str(), x->host.size());
    }
    if (X509_verify_cert(sctx) <= 0) {
      h->verify_failure = X509_STORE_CTX_get_error(sctx);
      return 0;
    }
    chains.push_back(DERs(X509_STORE_CTX_get0_chain(sctx)));
  }
  if (!config.verify_peer_certificate) return 1;
  std::vector<std::string> raw = DERs(X509_STORE_CTX_get0_untrusted(sctx));
  if (raw.empty()) {
    STACK_OF(X509)* leaf = sk_X509_new_null();
    sk_X509_push(leaf, X509_STORE_CTX_get0_cert(sctx));
    raw = DERs(leaf);
    sk_X509_free(leaf);
  }
  base::Error err;
  try {
    err = config.verify_peer_certificate(raw, chains);
  } catch (const std::exception& e) {
    err = base::Error::New(std::string("tls: peer certificate check failed: ") + e.what());
  }
  if (err) {
    h->tls_error = err;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Answers the server's certificate request with the connection's client certificate function.
int OnCertificateRequest(SSL* ssl, void*) {
  auto* conn = static_cast<ConnTLS*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ConnTLSIndex()));
  if (!conn || !conn->tls.client_certificate) return 1;
  base::Result<std::shared_ptr<const tls::Certificate>> cert;
  try {
    cert = conn->tls.client_certificate();
  } catch (const std::exception& e) {
    cert = std::unexpected(base::Error::New(std::string("tls: client certificate failed: ") + e.what()));
  }
  if (!cert) {
    conn->h->tls_error = cert.error();
    return 0;
  }
  if (!*cert || (*cert)->chain.empty()) return 1;  // none: the handshake goes on without one
  const tls::Certificate& c = **cert;
  if (!SSL_use_certificate(ssl, c.leaf())) return 0;
  for (std::size_t i = 1; i < c.chain.size(); ++i)
    if (!SSL_add1_chain_cert(ssl, c.chain[i].get())) return 0;
  return SSL_use_PrivateKey(ssl, c.private_key.get()) == 1 ? 1 : 0;
}

// Applies the TLS configuration to a new connection's context.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* userptr) {
  auto* h = static_cast<Handle*>(userptr);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // curl sets up TLS once the TCP connection is up: the dial is over, the handshake begins.
  Exchange* x = h->current;
  if (x && !x->connected) {
    x->connected = true;
    x->connected_at = Clock::now();
  }
  auto fail = [h](std::string why) {
    h->tls_error = base::Error::New("tls: " + why);
    return CURLE_SSL_CONNECT_ERROR;
  };
  h->verify_failure = 0;

  // The connection's own settings: asked of the dial function, else the transport's.
  const bool per_dial = static_cast<bool>(h->transport->dial_tls);
  std::unique_ptr<ConnTLS> conn;
  if (per_dial) {
    if (!x) return CURLE_SSL_CONNECT_ERROR;
    base::Result<DialTLSConfig> dialled;
    try {
      dialled = h->transport->dial_tls(x->remote);
    } catch (const std::exception& e) {
      dialled = std::unexpected(base::Error::New(std::string("tls: configuration failed: ") + e.what()));
    }
    if (!dialled) {
      h->tls_error = dialled.error();
      return CURLE_SSL_CONNECT_ERROR;
    }
    conn = std::make_unique<ConnTLS>(ConnTLS{h, std::move(*dialled)});
  } else if (h->transport->tls) {
    conn = std::make_unique<ConnTLS>(ConnTLS{h, DialTLSConfig{*h->transport->tls, {}}});
  }
  const tls::Config* config = conn ? &conn->tls.config : nullptr;

  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const int min_version = config && config->min_version ? config->min_version : TLS1_2_VERSION;
  if (!SSL_CTX_set_min_proto_version(ctx, min_version)) return fail(fmt::format("unsupported minimum version {:#06x}", min_version));
  if (!config) return CURLE_OK;

  if (!config->cipher_suites.empty()) {
    // The suites are named for TLS 1.2 and below; TLS 1.3 keeps its own.
    std::string names;
    STACK_OF(SSL_CIPHER)* available = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; available && i < sk_SSL_CIPHER_num(available); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(available, i);
      uint16_t id = SSL_CIPHER_get_protocol_id(c);
      if ((id >> 8) == 0x13 || std::ranges::find(config->cipher_suites, id) == config->cipher_suites.end()) continue;
      if (!names.empty()) names += ":";
      names += SSL_CIPHER_get_name(c);
    }
    if (names.empty() || !SSL_CTX_set_cipher_list(ctx, names.c_str())) return fail("no supported cipher suite configured");
  }

  if (!config->certificates.empty()) {
    const tls::Certificate& cert = config->certificates.front();
    if (!SSL_CTX_use_certificate(ctx, cert.leaf())) return fail("cannot use client certificate");
    for (std::size_t i = 1; i < cert.chain.size(); ++i)
      if (!SSL_CTX_add1_chain_cert(ctx, cert.chain[i].get())) return fail("cannot use client certificate chain");
    if (!SSL_CTX_use_PrivateKey(ctx, cert.private_key.get())) return fail("cannot use client key");
  }
  if (config->root_cas) {
    SSL_CTX_set1_cert_store(ctx, config->root_cas->store());
  } else if (per_dial && !SSL_CTX_set_default_verify_paths(ctx)) {
    return fail("cannot load the system's root certificates");
  }
  ConnTLS* raw = conn.get();
  if (per_dial || config->verify_peer_certificate || raw->tls.client_certificate) {
    if (!SSL_CTX_set_ex_data(ctx, ConnTLSIndex(), raw)) return fail("cannot keep the connection's settings");
    conn.release();  // owned by ctx now
  }
  if (raw->tls.client_certificate) SSL_CTX_set_cert_cb(ctx, OnCertificateRequest, nullptr);
  // With a dial function curl checks nothing itself (the settings vary per connection): the
  // chain and host are checked here, on every connection.
  if (per_dial || config->verify_peer_certificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, OnVerify, raw);
  }
  return CURLE_OK;
}

}  // namespace

// ---- Handles and the pool.

base::Result<std::unique_ptr<Handle>> HTTPTransport::Impl::NewHandle() const {
  auto h = std::make_unique<Handle>();
  h->transport = this;
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) return std::unexpected(base::Error::New("failed to create an HTTP handle"));
  // One kept connection per handle: the pool's size bounds the idle connections.
  curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);

  const bool verify = !dial_tls && !(tls && tls->insecure_skip_verify);
  const long connect_ms = Limited(timeouts.dialer) && Limited(timeouts.transport_tls_handshake)
                              ? std::min(kNoLimitMs, CeilMillis(*timeouts.dialer) + CeilMillis(*timeouts.transport_tls_handshake))
                              : kNoLimitMs;
  const long idle_secs = Limited(timeouts.transport_idle_conn)
                             ? static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*timeouts.transport_idle_conn).count())
                             : kNoLimitMs;
  const long continue_ms = CeilMillis(timeouts.transport_continue.value_or(base::Duration(0)));

  CURL* e = h->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf));
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  // Names are looked up for every new connection, as the system resolver would answer them.
  set(curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idle_secs));
  set(curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, continue_ms));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSockopt));
  set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<Impl*>(this)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx));
  // A resumed session skips the certificate checks and the client certificate, which a dial
  // function may have changed since.
  if (dial_tls) set(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, h.get()));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get()));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get()));
  set(curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead));
  set(curl_easy_setopt(e, CURLOPT_READDATA, h.get()));
  set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek));
  set(curl_easy_setopt(e, CURLOPT_SEEKDATA, h.get()));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, h.get()));
  if (rc != CURLE_OK)
    return std::unexpected(base::Error::New(std::string("failed to set up an HTTP handle: ") + curl_easy_strerror(rc)));
  return h;
}

void HTTPTransport::Impl::Count(const std::string& origin, int delta) {
  if (max_conns_per_host <= 0 || origin.empty()) return;
  if ((conns[origin] += delta) <= 0) conns.erase(origin);
}

void HTTPTransport::Impl::DropLocked(std::deque<std::unique_ptr<Handle>>::iterator it,
                                     std::vector<std::unique_ptr<Handle>>& out) {
  Count((*it)->origin, -1);
  out.push_back(std::move(*it));
  idle.erase(it);
  freed.notify_all();
}

void HTTPTransport::Impl::TakeExpiredLocked(std::vector<std::unique_ptr<Handle>>& out) {
  if (!Limited(timeouts.transport_idle_conn)) return;
  const Clock::time_point cutoff = Clock::now() - *timeouts.transport_idle_conn;
  while (!idle.empty() && idle.front()->idle_since < cutoff) DropLocked(idle.begin(), out);
}

base::Result<std::unique_ptr<Handle>> HTTPTransport::Impl::Acquire(const std::string& origin, const base::Context& ctx,
                                                                   const std::optional<Clock::time_point>& deadline) {
  std::vector<std::unique_ptr<Handle>> expired;
  std::unique_ptr<Handle> h;
  std::function<bool()> stop_wake;
  {
    std::unique_lock lock(mu);
    for (;;) {
      TakeExpiredLocked(expired);
      // Prefer the latest handle whose connection goes to the same place.
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& p) { return p->origin == origin; });
      const bool at_limit = max_conns_per_host > 0 && conns.contains(origin) && conns[origin] >= max_conns_per_host;
      if (it == idle.rend() && at_limit) {
        // Every connection to origin is busy: wait for one to be handed back or dropped.
        if (base::Error err = ctx.Err()) return std::unexpected(err);
        if (deadline && Clock::now() >= *deadline)
          return std::unexpected(base::Error::From(
              TimeoutError{"context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
              base::DeadlineExceeded));
        if (!stop_wake) {
          lock.unlock();
          // Holds the pool: the callback may still run after the wait is over.
          stop_wake = ctx.AfterFunc([self = shared_from_this()] {
            { std::lock_guard wake(self->mu); }
            self->freed.notify_all();
          });
          lock.lock();
          continue;
        }
        if (deadline)
          freed.wait_until(lock, *deadline);
        else
          freed.wait(lock);
        continue;
      }
      if (it == idle.rend() && !idle.empty()) it = idle.rbegin();
      if (it != idle.rend()) {
        h = std::move(*it);
        idle.erase(std::next(it).base());
        if (h->origin != origin) {
          Count(h->origin, -1);
          Count(origin, 1);
          freed.notify_all();
        }
      } else {
        Count(origin, 1);
      }
      break;
    }
  }
  if (stop_wake) stop_wake();
  if (!h) {
    base::Result<std::unique_ptr<Handle>> made = NewHandle();
    if (!made) {
      std::lock_guard lock(mu);
      Count(origin, -1);
      freed.notify_all();
      return made;
    }
    h = std::move(*made);
  }
  h->origin = origin;
  return h;
}

void HTTPTransport::Impl::Release(std::unique_ptr<Handle> h) {
  // Declared before the lock, so that dropped handles close their connections after it.
  std::vector<std::unique_ptr<Handle>> dropped;
  h->current = nullptr;
  h->tls_error = {};
  h->verify_failure = 0;
  h->idle_since = Clock::now();
  std::lock_guard lock(mu);
  const std::string origin = h->origin;
  idle.push_back(std::move(h));
  freed.notify_all();
  TakeExpiredLocked(dropped);
  if (max_idle_conns_per_host > 0) {
    // The oldest idle handles of this origin go first.
    auto same = static_cast<std::size_t>(std::ranges::count_if(idle, [&](const auto& p) { return p->origin == origin; }));
    while (same > max_idle_conns_per_host) {
      DropLocked(std::ranges::find_if(idle, [&](const auto& p) { return p->origin == origin; }), dropped);
      --same;
    }
  }
  while (max_idle_conns > 0 && idle.size() > max_idle_conns) DropLocked(idle.begin(), dropped);
}

void HTTPTransport::Impl::CloseIdle() {
  std::vector<std::unique_ptr<Handle>> all;
  std::lock_guard lock(mu);
  while (!idle.empty()) DropLocked(idle.begin(), all);
}

// ---- One exchange.

namespace detail {

const HTTPTimeouts& Exchange::timeouts() const { return transport->timeouts; }

base::Error Exchange::Configure() {
  CURL* e = h->easy;
  const bool has_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";

  bool has_accept = false, has_expect = false, has_type = false;
  for (const auto& [name, value] : req.header) {
    if (!IsToken(name)) return base::Error::New("net/http: invalid header field name " + base::Quote(name));
    if (!IsHeaderValue(value)) return base::Error::New("net/http: invalid header field value for " + base::Quote(name));
    has_accept |= EqualFold(name, "Accept");
    has_expect |= EqualFold(name, "Expect");
    has_type |= EqualFold(name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // Headers that curl adds on its own unless told not to.
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  if (has_body && !has_type) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // POST mode reads the body through OnRead with a known length; the method is then set apart.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

// The failure of a limit, or nil.
base::Error Exchange::CheckLimits(bool reading_body) {
  if (base::Error err = ctx.Err()) return err;
  const Clock::time_point now = Clock::now();
  if (deadline && now >= *deadline) {
    return base::Error::From(
        TimeoutError{reading_body ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                  : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
        base::DeadlineExceeded);
  }
  if (prereq) {
    if (body_sent && !headers_done && Limited(timeouts().transport_response_header) &&
        now >= base::DueAfter(header_wait_since, *timeouts().transport_response_header))
      return base::Error::From(TimeoutError{"net/http: timeout awaiting response headers"});
    return {};
  }
  if (!connected && Limited(timeouts().dialer) && now >= base::DueAfter(start, *timeouts().dialer)) {
    base::Error timeout = base::Error::New("i/o timeout");
    return base::Error::From(
        OpError{.op = "dial", .net = "tcp", .addr = remote, .err = timeout, .timeout = true, .temporary = true}, timeout);
  }
  if (connected && https && Limited(timeouts().transport_tls_handshake) &&
      now >= base::DueAfter(connected_at, *timeouts().transport_tls_handshake))
    return base::Error::From(TimeoutError{"net/http: TLS handshake timeout"});
  return {};
}

long Exchange::WaitMillis() const {
  const Clock::time_point now = Clock::now();
  long wait = kMaxWaitMs;
  auto until = [&](Clock::time_point t) { wait = std::min(wait, CeilMillis(t - now)); };
  if (deadline) until(*deadline);
  if (prereq) {
    if (body_sent && !headers_done && Limited(timeouts().transport_response_header))
      until(base::DueAfter(header_wait_since, *timeouts().transport_response_header));
  } else if (!connected && Limited(timeouts().dialer)) {
    until(base::DueAfter(start, *timeouts().dialer));
  } else if (connected && https && Limited(timeouts().transport_tls_handshake)) {
    until(base::DueAfter(connected_at, *timeouts().transport_tls_handshake));
  }
  return wait;
}

// Runs the transfer until ready() holds, curl ends it, or a limit or the context fails it.
base::Error Exchange::Drive(const std::function<bool()>& ready, bool reading_body) {
  while (!ready() && !done) {
    if (base::Error err = CheckLimits(reading_body)) return err;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h->multi, &running); mc != CURLM_OK)
      return base::Error::New(std::string("http transfer failed: ") + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(h->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    if (ready() || done) break;
    if (CURLMcode mc = curl_multi_poll(h->multi, nullptr, 0, static_cast<int>(WaitMillis()), nullptr); mc != CURLM_OK)
      return base::Error::New(std::string("http transfer failed: ") + curl_multi_strerror(mc));
  }
  return {};
}

// The cause of curl's failed transfer.
base::Error Exchange::TransferError() const {
  if (h->tls_error && (result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION))
    return h->tls_error;
  detail::CurlFailure f{.code = h->verify_failure && result == CURLE_SSL_CONNECT_ERROR ? CURLE_PEER_FAILED_VERIFICATION : result, .message = h->errbuf[0] ? h->errbuf : curl_easy_strerror(result), .host = host, .remote = remote};
  long os_errno = 0, verify = 0, port = 0;
  char* ip = nullptr;
  curl_easy_getinfo(h->easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(h->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  f.os_errno = static_cast<int>(os_errno);
  f.verify_result = h->verify_failure ? h->verify_failure : verify;
  if (curl_easy_getinfo(h->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(h->easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0)
    f.remote = JoinHostPort(ip, std::to_string(port));
  if (curl_easy_getinfo(h->easy, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip &&
      curl_easy_getinfo(h->easy, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0)
    f.local = JoinHostPort(ip, std::to_string(port));
  return ErrorFromCurl(f);
}

void Exchange::Abort(base::Error err) {
  failure = std::move(err);
  // Taking the handle out of its multi handle mid-transfer closes the connection.
  if (attached) {
    curl_multi_remove_handle(h->multi, h->easy);
    attached = false;
  }
}

void Exchange::Finish() {
  if (stop_waker) {
    stop_waker();
    stop_waker = nullptr;
  }
  if (waker) {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  if (attached) {
    curl_multi_remove_handle(h->multi, h->easy);
    attached = false;
  }
  if (h) {
    curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, nullptr);
    transport->Release(std::move(h));
  }
  if (headers) {
    curl_slist_free_all(headers);
    headers = nullptr;
  }
}

}  // namespace detail

// ---- Response.

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : header)
    if (EqualFold(k, name)) return v;
  return "";
}

base::Result<std::size_t> Response::Read(std::span<char> out) {
  Exchange* x = exchange_.get();
  if (!x) return std::unexpected(ErrBodyReadAfterClose);
  if (out.empty()) return 0;
  if (x->buf_off == x->buf.size() && !x->failure && !x->done) {
    x->buf.clear();
    x->buf_off = 0;
    if (base::Error err = x->Drive([x] { return !x->buf.empty(); }, true)) x->Abort(err);
  }
  if (x->buf_off < x->buf.size()) {
    std::size_t n = std::min(out.size(), x->buf.size() - x->buf_off);
    std::copy_n(x->buf.data() + x->buf_off, n, out.data());
    x->buf_off += n;
    return n;
  }
  if (!x->failure && x->done && x->result != CURLE_OK) x->Abort(x->TransferError());
  if (x->failure) return std::unexpected(x->failure);
  return std::unexpected(ErrEOF);
}

base::Result<std::string> Response::ReadAll() {
  std::string body;
  char chunk[16384];
  for (;;) {
    base::Result<std::size_t> n = Read(chunk);
    if (!n) {
      if (n.error() == ErrEOF) return body;
      return std::unexpected(n.error());
    }
    body.append(chunk, *n);
  }
}

void Response::Close() { exchange_.reset(); }

// ---- Transport.

HTTPTransport::HTTPTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPTransport::~HTTPTransport() = default;

const HTTPTimeouts& HTTPTransport::timeouts() const { return impl_->timeouts; }

void HTTPTransport::CloseIdleConnections() const { impl_->CloseIdle(); }

base::Result<Response> HTTPTransport::RoundTrip(const base::Context& ctx, Request req) const {
  const std::string op = ErrorOp(req.method);
  std::string shown_url = req.url;
  auto fail = [&](base::Error cause) -> base::Result<Response> {
    return std::unexpected(base::Error::From(URLError{op, shown_url, cause}, cause));
  };

  base::Result<base::URL> u = base::ParseURL(req.url);
  if (!u) return fail(u.error());
  shown_url = u->Redacted();
  if (u->scheme != "http" && u->scheme != "https")
    return fail(base::Error::New("unsupported protocol scheme " + base::Quote(u->scheme)));
  if (!IsToken(req.method)) return fail(base::Error::New("net/http: invalid method " + base::Quote(req.method)));
  if (u->Hostname().empty()) return fail(base::Error::New("http: no Host in request URL"));
  if (base::Error err = ctx.Err()) return fail(err);

  auto x = std::make_unique<Exchange>();
  x->transport = impl_;
  x->ctx = ctx;
  x->op = op;
  x->shown_url = shown_url;
  x->host = u->Hostname();
  x->https = u->scheme == "https";
  std::string port = u->Port().empty() ? (x->https ? "443" : "80") : u->Port();
  x->remote = JoinHostPort(x->host, port);
  x->req = std::move(req);

  x->start = Clock::now();
  if (x->req.timeout.count() > 0) x->deadline = base::DueAfter(x->start, x->req.timeout);
  base::Result<std::unique_ptr<Handle>> h = impl_->Acquire(u->scheme + "://" + x->remote, ctx, x->deadline);
  if (!h) return fail(h.error());
  x->h = std::move(*h);
  x->h->current = x.get();
  x->h->errbuf[0] = '\0';
  if (base::Error err = x->Configure()) return fail(err);

  if (CURLMcode mc = curl_multi_add_handle(x->h->multi, x->h->easy); mc != CURLM_OK)
    return fail(base::Error::New(std::string("http transfer failed: ") + curl_multi_strerror(mc)));
  x->attached = true;
  x->waker = std::make_shared<detail::Waker>();
  x->waker->multi = x->h->multi;
  x->stop_waker = ctx.AfterFunc([w = x->waker] {
    std::lock_guard lock(w->mu);
    if (w->multi) curl_multi_wakeup(w->multi);
  });

  Exchange* ex = x.get();
  if (base::Error err = x->Drive([ex] { return ex->headers_done; }, false)) return fail(err);
  if (!x->headers_done) {
    if (x->result == CURLE_OK) return fail(ErrEOF);
    return fail(x->TransferError());
  }

  Response resp;
  resp.status_code = x->status;
  resp.proto = x->proto;
  resp.header = x->header;
  curl_off_t length = -1;
  if (curl_easy_getinfo(x->h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    resp.content_length = length;
  resp.exchange_ = std::move(x);
  return resp;
}

std::shared_ptr<HTTPTransport> NewHTTPTransport(TransportOptions options) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_shared<HTTPTransport::Impl>();
  impl->timeouts = options.timeouts.WithDefaults(DefaultHTTPTimeouts());
  impl->tls = std::move(options.tls);
  impl->dial_tls = std::move(options.dial_tls);
  impl->max_idle_conns = static_cast<std::size_t>(std::max(0, options.max_idle_conns));
  impl->max_idle_conns_per_host = static_cast<std::size_t>(std::max(0, options.max_idle_conns_per_host));
  impl->max_conns_per_host = std::max(0, options.max_conns_per_host);
  return std::make_shared<HTTPTransport>(std::move(impl));
}

std::shared_ptr<HTTPTransport> NewHTTPTransport(std::optional<tls::Config> tls_config, const HTTPTimeouts& timeouts) {
  return NewHTTPTransport(TransportOptions{.tls = std::move(tls_config), .timeouts = timeouts});
}

}  // namespace toolshed::http::util
