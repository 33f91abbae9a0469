// The HTTP client an agent shares between all its HTTP requests: one pool of kept-alive
// connections on the libcurl transport of toolshed/http/util, with the pool limits of
// httpClientProps, TCP keep-alive every 30 s, HTTP/2 offered on TLS, and redirects followed here.
//
// TLS: every new connection to an https address takes its TLS configuration, when it is dialled,
// from the routing state of the HTTP mux current then (MakeForAddr of the address); without a
// state the dial fails with ErrShutdown, with a state without TLS with "TLS is not configured on
// this Agent". So connections dialled after a security reconfiguration use the new
// configuration; connections kept alive from before may still be reused.
//
// Redirects: a response with a redirect status and a Location is followed (303, and 301/302 of
// anything but GET and HEAD, as GET without body; 307 and 308 with method and body). A redirect
// that would make the chain longer than 10 requests fails with "stopped after 10 redirects". Every
// header of the first request goes along, except "Authorization", which is copied only to the same
// host and port as the first request.
//
// No overall time limit: each call is bounded by its context (cancellation and deadline), which
// also bounds the reading of the body.
//
// Thread safety: Do may be called from any number of threads at once.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "toolshed/http/util/transport.h"

namespace quillon {

class httpMux;

struct httpClientProps {
  base::Duration connectTimeout{0};  // name lookup and TCP connect; 0 or below: none
  int maxIdleConns = 0;              // idle connections kept in all; 0: no limit
  int maxIdleConnsPerHost = 0;       // 0: 2
  int maxConnsPerHost = 0;           // 0: no limit
  base::Duration idleTimeout{0};     // an idle connection is closed after this; 0 or below: never
};

class httpClient {
 public:
  explicit httpClient(std::shared_ptr<toolshed::http::util::HTTPTransport> transport);

  // Sends req, follows its redirects and returns the final response once its headers are in; the
  // caller reads the body and closes it (or lets it go). Failures are the transport's records
  // (a URLError around the cause) and the redirect failures above, also inside a URLError.
  base::Result<toolshed::http::util::Response> Do(const base::Context& ctx, toolshed::http::util::Request req) const;

  // Closes the connections that no request is using.
  void CloseIdleConnections() const;

 private:
  std::shared_ptr<toolshed::http::util::HTTPTransport> transport_;
};

// The error of a TLS dial whose routing state has no TLS configuration.
inline const base::Error errTLSNotConfigured = base::Error::New("TLS is not configured on this Agent");
// The error of a redirect that would make the chain longer than 10 requests.
inline const base::Error errTooManyRedirects = base::Error::New("stopped after 10 redirects");

// The client of an agent; mux gives the routing state each TLS dial reads (it may be closed, but
// must stay alive as long as the client).
std::shared_ptr<httpClient> createHTTPClient(const httpClientProps& props, std::shared_ptr<const httpMux> mux);

}  // namespace quillon
