/*
 * Sends a request through the shared transport and follows its redirects in a loop. After each
 * redirect the Location is resolved against the current URL, the old response is released and a
 * new request is built from the first request's headers, with the method, body and Authorization
 * decided again for that hop. The small URL helpers above the class serve this loop. The factory
 * at the end turns the pool settings into transport options and installs a callback that looks up
 * the TLS configuration at dial time, so the client holds no TLS state of its own.
 */
#include "quillon/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "base/gofmt.h"
#include "base/url.h"
#include "quillon/core/errors.h"
#include "quillon/http/httpmux.h"
#include "toolshed/http/util/errors.h"

namespace quillon {

namespace util = toolshed::http::util;

namespace {

// The first request and the 9 redirected ones.
constexpr int kMaxRequests = 10;
// A redirect's body up to this size is read so that its connection can be reused.
constexpr int64_t kMaxDrainBytes = 2048;

// Compares ASCII letters without regard to case, as header names require. The casts matter:
// tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// "Get", "Post": the method as the transport's errors write it.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  // Starts at 1 to keep the first letter as it is: "GET" becomes "Get". An empty method passes
  // through.
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// "host:port" with the scheme's default port filled in, or "" when the URL does not parse.
std::string HostPort(const base::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  std::string host = u.Hostname();
  std::ranges::transform(host, host.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // A colon in the host means an IPv6 address, which needs its brackets back: "::1" with port 8080
  // gives "[::1]:8080".
  return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
}

bool HasScheme(std::string_view ref) {
  std::size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  return std::ranges::all_of(ref.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Removes "." and ".." segments of an absolute path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // Skips the leading slash, which the path must have. "/a/./b/../c" gives the segments a, ., b,
  // .., c and ends as "/a/c".
  std::size_t start = 1;
  const bool trailing = path.ends_with("/.") || path.ends_with("/..") || path.ends_with("/");
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
    } else if (seg != "." && !(seg.empty() && end == path.size())) {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string joined;
  for (std::string_view seg : out) joined += "/" + std::string(seg);
  // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." becomes "/a/".
  // An empty result becomes "/".
  if (joined.empty() || (trailing && !joined.ends_with("/"))) joined += "/";
  return joined;
}

// The target of a Location header, resolved against the URL of the request that got it.
std::string ResolveLocation(const base::URL& from, std::string_view loc) {
  if (HasScheme(loc)) return std::string(loc);
  // Must be tested before the single slash, or the host would be taken for the start of a path.
  if (loc.starts_with("//")) return from.scheme + ":" + std::string(loc);
  const std::string origin = from.scheme + "://" + from.host;
  if (loc.starts_with("/")) {
    // The query and fragment are split off first so that dots in them stay untouched. Without
    // either, q is npos, and the min keeps the second substr from throwing.
    std::size_t q = loc.find_first_of("?#");
    return origin + RemoveDotSegments(loc.substr(0, q)) + std::string(loc.substr(std::min(q, loc.size())));
  }
  std::string path = from.EscapedPath();
  // An empty or fragment-only reference means the same document, so the path and query stay.
  if (loc.empty() || loc.starts_with("#")) return origin + path + (from.raw_query.empty() ? "" : "?" + from.raw_query) + std::string(loc);
  if (loc.starts_with("?")) return origin + (path.empty() ? "/" : path) + std::string(loc);
  // Keeps the path up to its last slash: "./x/../echo" received at "/redirect-to" becomes
  // "/./x/../echo" and then "/echo".
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  std::size_t q = loc.find_first_of("?#");
  return origin + RemoveDotSegments(dir + std::string(loc.substr(0, q))) + std::string(loc.substr(std::min(q, loc.size())));
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

void DropHeader(util::Header& header, std::string_view name) {
  std::erase_if(header, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

}  // namespace

httpClient::httpClient(std::shared_ptr<util::HTTPTransport> transport) : transport_(std::move(transport)) {}

base::Result<util::Response> httpClient::Do(const base::Context& ctx, util::Request req) const {
  // Taken from the first request, so a POST that was redirected to a GET still reports "Post".
  const std::string op = ErrorOp(req.method);
  // The rule for "Authorization" compares every redirect with the first request.
  std::string firstHostPort;
  // If the URL does not parse this stays empty, which equals no HostPort result, so the
  // credentials are not sent along.
  if (base::Result<base::URL> first = base::ParseURL(req.url)) firstHostPort = HostPort(*first);
  std::optional<std::string> auth;
  for (const auto& [name, value] : req.header)
    if (EqualFold(name, "Authorization")) auth = value;
  // Each redirect starts from this copy. Authorization is held apart and added back hop by hop, so
  // one foreign host in the chain does not remove it for later hops.
  util::Header firstHeader = req.header;
  DropHeader(firstHeader, "Authorization");

  util::Request cur = std::move(req);
  for (int requests = 1;; ++requests) {
    base::Result<util::Response> resp = transport_->RoundTrip(ctx, cur);
    if (!resp || !IsRedirect(resp->status_code)) return resp;
    const std::string loc = resp->Get("Location");
    if (loc.empty()) return resp;  // nothing to follow: the caller gets the redirect itself

    base::Result<base::URL> from = base::ParseURL(cur.url);
    base::Result<base::URL> next = from ? base::ParseURL(ResolveLocation(*from, loc)) : from;
    // A body of negative or larger length is not read. Reading has to come before Close.
    if (resp->content_length >= 0 && resp->content_length <= kMaxDrainBytes) (void)resp->ReadAll();
    // Released before the next request: with a limit of one connection per host, a redirect to the
    // same host would otherwise wait for the connection this response holds. Both error returns
    // below also rely on it.
    resp->Close();
    if (!next) {
      base::Error err = base::Wrap("failed to parse Location header " + base::Quote(loc), next.error());
      return std::unexpected(base::Error::From(util::URLError{op, loc, err}, err));
    }
    // requests counts what has been sent, so a redirect in answer to the tenth request fails
    // without an eleventh.
    if (requests >= kMaxRequests)
      return std::unexpected(base::Error::From(util::URLError{op, loc, errTooManyRedirects}, errTooManyRedirects));

    util::Request redirected{.method = cur.method, .url = next->String(), .header = firstHeader, .timeout = cur.timeout};
    const int code = resp->status_code;
    if (code == 307 || code == 308) {
      // Taken from the current request and not the first: after a hop that became a GET the body
      // is gone and stays gone.
      redirected.body = cur.body;
    } else {
      // HEAD stays HEAD. The new request has no body, so the headers describing one go too.
      if (cur.method != "GET" && cur.method != "HEAD") redirected.method = "GET";
      DropHeader(redirected.header, "Content-Type");
      DropHeader(redirected.header, "Content-Length");
    }
    // Compared with the first request and not the previous hop, so a chain that returns to the
    // first host gets the header again.
    if (auth && HostPort(*next) == firstHostPort) redirected.header.emplace_back("Authorization", *auth);
    cur = std::move(redirected);
  }
}

void httpClient::CloseIdleConnections() const { transport_->CloseIdleConnections(); }

std::shared_ptr<httpClient> createHTTPClient(const httpClientProps& props, std::shared_ptr<const httpMux> mux) {
  util::TransportOptions opts;
  opts.timeouts.dialer = props.connectTimeout.count() > 0 ? props.connectTimeout : base::Duration(0);
  opts.timeouts.keep_alive = std::chrono::seconds(30);
  opts.timeouts.transport_idle_conn = props.idleTimeout.count() > 0 ? props.idleTimeout : base::Duration(0);
  // Deadlines come from each request's context: the transport adds no limit of its own.
  opts.timeouts.transport_continue = base::Duration(0);
  opts.timeouts.transport_response_header = base::Duration(0);
  opts.timeouts.transport_tls_handshake = base::Duration(0);
  opts.max_idle_conns = std::max(0, props.maxIdleConns);
  opts.max_idle_conns_per_host = props.maxIdleConnsPerHost > 0 ? props.maxIdleConnsPerHost : 2;
  opts.max_conns_per_host = std::max(0, props.maxConnsPerHost);
  // Each TLS connection is configured from the routing state current when it is dialled.
  opts.dial_tls = [mux = std::move(mux)](std::string_view addr) -> base::Result<util::DialTLSConfig> {
    // The shared pointer keeps this state alive for the whole callback, even if the mux switches
    // to a new one meanwhile.
    std::shared_ptr<const httpClientMux> state = mux ? mux->Get() : nullptr;
    // Also the result for a client made without a mux: it can do plain HTTP, but its TLS dials
    // fail.
    if (!state) return std::unexpected(errShutdown);
    if (!state->tlsConfig) return std::unexpected(errTLSNotConfigured);
    base::Result<TLSClientConfig> cfg = state->tlsConfig->MakeForAddr(addr);
    if (!cfg) return std::unexpected(cfg.error());
    return util::DialTLSConfig{.config = std::move(cfg->config), .client_certificate = std::move(cfg->client_certificate)};
  };
  return std::make_shared<httpClient>(util::NewHTTPTransport(std::move(opts)));
}

}  // namespace quillon
