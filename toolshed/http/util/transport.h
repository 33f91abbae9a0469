// The HTTP transport of the system's REST clients: sends one request at a time per call over a
// shared, bounded pool of kept-alive connections, with the timeouts of HTTPTimeouts and the TLS
// settings of a tls::Config. Built on libcurl; curl's headers stay inside transport.cc.
//
// Use: NewHTTPTransport once per client; RoundTrip(ctx, request) sends a request and returns as
// soon as the response headers are in; the body is then read through Response::Read (or ReadAll)
// and the response closed (or destroyed). Reading the body to its end hands the connection back
// for reuse; closing earlier drops the connection. Ending ctx, or the request's timeout running
// out, aborts the exchange, also while the body is being read.
//
// Failures are the records of errors.h: before the response headers, a URLError around the cause
// (OpError "dial" for refused and timed-out connects, DNSError, ErrEOF for a connection closed
// without reply, CertificateError, TimeoutError for the transport's limits, the context's error);
// while reading the body, the cause alone (ErrUnexpectedEOF for a body cut short).
//
// How HTTPTimeouts map onto curl (a field <= 0 means no limit unless said otherwise):
// - dialer: the time from the start of an exchange until its TCP connection is up (name lookup
//   included), kept by the transport itself. curl's own connect timeout, which also covers the TLS
//   handshake, is set to dialer + transport_tls_handshake as a backstop.
// - transport_tls_handshake: curl has no separate limit; the transport keeps it, from the TCP
//   connection being up until the connection is ready for the request.
// - keep_alive: TCP keep-alive probes, idle time and interval both this value, set on each new
//   socket; 0 turns probes on with the system's own timings; below 0 turns them off.
// - transport_idle_conn: curl's maximum idle age of a connection it reuses (whole seconds,
//   rounded up); the transport also closes pooled connections idle that long whenever it takes
//   or returns one (curl itself closes nothing on a timer).
// - transport_continue: curl's wait for "100 Continue", used only when the caller sends
//   "Expect: 100-continue" (curl's own habit of adding that header to large bodies is turned
//   off); 0 sends the body at once.
// - transport_response_header: kept by the transport, from the request having been handed to
//   the connection (body included) until the final response headers are in; curl has no such
//   limit for HTTP.
// Request::timeout bounds the whole exchange, body reading included.
//
// Connections: a pool of curl handles, each keeping at most one connection; by default at most
// 100 idle connections in all, with no per-host limit (TransportOptions sets other limits). The
// connection is handed back when the response is closed (or destroyed) after its body was read
// to the end. HTTP/2 is offered through ALPN on TLS connections (HTTP/1.1 otherwise); concurrent
// requests use separate connections rather than streams of one. No proxy is used, whatever the
// environment says; redirects are not followed and no compression is asked for. Headers are sent
// as given (an empty value as an empty header); curl's default "Accept", "Expect" and form
// "Content-Type" headers are not sent.
//
// TLS (https URLs): a tls::Config's client certificate, root pool (else the system's roots),
// minimum version (else TLS 1.2), TLS 1.2 cipher suites, verification switch and
// peer-verification callback apply; renegotiation is refused. Without one, servers are verified
// against the system's roots. With a DialTLSFunc instead, each new connection takes the
// configuration the function answers for its address; the transport then checks chain and host
// name itself on every connection, and resumes no TLS session (a resumed one would skip the
// checks of the configuration current now).
//
// Thread safety: an HTTPTransport may be used by any number of threads at once. A Response belongs
// to one thread at a time; it may be handed to another thread (a stream reader) between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/timeouts.h"

namespace toolshed::http::util {

// Header lines in order; names as given or as received.
using Header = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // sent as given; must be an HTTP token
  std::string url;             // http:// or https://
  Header header{};             // names must be tokens; values must not hold CR, LF or NUL
  // Sent as given, with a Content-Length; an empty body is sent (as Content-Length: 0) only for
  // POST, PUT and PATCH.
  std::string body{};
  // Limit of the whole exchange, body reading included; 0 or below: none.
  base::Duration timeout{0};
};

namespace detail {
struct Exchange;
}

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status_code = 0;
  std::string proto;           // "HTTP/1.1", "HTTP/2"
  Header header;               // the final response's header lines
  int64_t content_length = -1; // as declared; -1 when not declared

  // The first value of the named header (case-insensitive); "" when absent.
  std::string Get(std::string_view name) const;

  // Up to buf.size() body bytes (at least one); ErrEOF once the body has ended; after a failure,
  // that failure again; ErrBodyReadAfterClose once closed.
  base::Result<std::size_t> Read(std::span<char> buf);
  // The rest of the body.
  base::Result<std::string> ReadAll();
  // Ends the exchange; the connection is kept only when the body was read to its end. Idempotent.
  void Close();

 private:
  friend class HTTPTransport;
  Response();
  std::unique_ptr<detail::Exchange> exchange_;
};

class HTTPTransport {
 public:
  struct Impl;
  explicit HTTPTransport(std::shared_ptr<Impl> impl);
  ~HTTPTransport();

  // Sends req and waits for the response headers, under ctx and req.timeout.
  base::Result<Response> RoundTrip(const base::Context& ctx, Request req) const;

  // Closes the connections that no exchange is using.
  void CloseIdleConnections() const;

  // The timeouts in force: those given, absent ones filled from DefaultHTTPTimeouts().
  const HTTPTimeouts& timeouts() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The TLS settings of one new connection, as a DialTLSFunc answers them.
struct DialTLSConfig {
  // As the transport-wide tls::Config; the host name checked is the URL's host.
  tls::Config config{};
  // Asked during the handshake when the server requests a client certificate: the certificate,
  // null to send none, or an error that fails the handshake. Used instead of config.certificates
  // when set.
  std::function<base::Result<std::shared_ptr<const tls::Certificate>>()> client_certificate{};
};

// Called when a new connection to an https address is set up, after its TCP connection is up and
// before its handshake, with the address as "host:port" (an IPv6 host in brackets). An error
// fails that exchange with a URLError around it. Must be callable from any thread. A connection
// kept alive keeps the configuration it was made with.
using DialTLSFunc = std::function<base::Result<DialTLSConfig>(std::string_view addr)>;

struct TransportOptions {
  std::optional<tls::Config> tls{};  // none: the system's roots; unused when dial_tls is set
  DialTLSFunc dial_tls{};
  HTTPTimeouts timeouts{};           // absent ones: DefaultHTTPTimeouts()
  int max_idle_conns = 100;          // idle connections kept in all; 0: no limit
  int max_idle_conns_per_host = 0;   // idle connections kept per scheme, host and port; 0: no limit
  // Connections (in use or idle) per scheme, host and port; an exchange over the limit waits,
  // under its context and timeout, until one is free. 0: no limit.
  int max_conns_per_host = 0;
};

std::shared_ptr<HTTPTransport> NewHTTPTransport(TransportOptions options);

// A transport with the given TLS configuration (none: verify servers against the system's roots)
// and timeouts; absent timeouts take DefaultHTTPTimeouts().
std::shared_ptr<HTTPTransport> NewHTTPTransport(std::optional<tls::Config> tls_config, const HTTPTimeouts& timeouts);

}  // namespace toolshed::http::util
