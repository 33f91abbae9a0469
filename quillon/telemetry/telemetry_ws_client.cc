/*
 * Keeps a websocket connection to a telemetry endpoint going on a background task: pick an
 * endpoint, dial, serve until the connection ends, wait, and try again with a newly prepared
 * attempt. createConnectionAttemptProps gathers what a dial needs under endpointLookupMutex, so
 * connect works from its own copy and new endpoints take effect at the next attempt. connInitiated
 * turns away further starts while it is set and is cleared when preparation fails or the task
 * ends. Close signals shutdownSig, which both the running session and the wait between attempts
 * respond to.
 */
#include "quillon/telemetry/telemetry_ws_client.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/base64.h"
#include "base/net.h"
#include "quillon/core/client_info.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/telemetry/telemetry_ws_session.h"

namespace quillon {

// The connection's pieces, shared with telemetry_ws_tls.cc.
using namespace telemetryws;

namespace {

// Serves as the first step of the doubling and as the floor of the result.
constexpr base::Duration kMinBackoff = base::kMillisecond * 100;
constexpr base::Duration kZeroCapBackoff = base::kMillisecond * 500;

}  // namespace

namespace telemetryws {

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
  // A request target has to start with a slash, so an address with a query and no path gets one.
  if (u.target.front() == '?') u.target.insert(0, "/");
  // A bracketed IPv6 host contains colons itself, so there only "]:" marks a port: "[::1]" becomes
  // "[::1]:443" for wss.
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

}  // namespace telemetryws

// What one dial needs, chosen under the endpoint lock.
struct telemetryWebsocketClient::attempt {
  std::string address;
  wsURL url;
  std::optional<TLSClientConfig> tls;  // set for wss addresses
  // Stays null for ws addresses; connect picks the kind of session by it.
  std::shared_ptr<ssl::context> sslContext;
  // Stays empty for a fixed endpoint, for which no credentials are asked.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Doubles from 100 ms: n of 0, 1, 2 and 3 gives 100, 200, 400 and 800 ms before the cap. With a
// cap of zero or less, 500 ms applies, so n = 3 gives 500. A cap under 100 ms is raised to 100,
// and a negative n counts as 0.
base::Duration telemetryBackoff(int n, base::Duration maxBackoff) {
  const base::Duration cap = maxBackoff <= base::Duration::zero() ? kZeroCapBackoff : maxBackoff;
  // Past 2^40 * 100 ms every cap that fits a duration is reached; the shift stays defined.
  const base::Duration d = n >= 40 ? cap : std::min(cap, kMinBackoff * (int64_t{1} << std::max(n, 0)));
  return std::max(d, kMinBackoff);
}

// Chooses at random among the endpoints other than the excluded address, so a retry moves to
// another node when there is one. If the exclusion leaves nothing, as with a single endpoint, the
// first entry is used again. Returns nothing for an empty list alone.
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
  // One header can carry one pair, so none or several is an error.
  if (creds->size() != 1) return std::unexpected(errInvalidCredentials);
  const UserPassPair& pair = creds->front();
  std::vector<std::pair<std::string, std::string>> headers;
  // A wholly empty pair means connecting without the header, which is not a failure. If just one
  // half is empty, the header is still sent.
  if (pair.username.empty() && pair.password.empty()) return headers;
  // User "u" with password "p" encodes "u:p" and sends "Basic dTpw".
  headers.emplace_back("Authorization", "Basic " + base::Base64Encode(pair.username + ":" + pair.password));
  return headers;
}

// A fixed endpoint becomes a list of one that updateEndpoints leaves alone; selection falls back
// to it on each retry.
telemetryWebsocketClient::telemetryWebsocketClient(telemetryWebsocketClientOptions o)
    : opts(std::move(o)), fixedEndpoints(!opts.fixedEndpoint.empty()), rng(std::random_device{}()) {
  if (fixedEndpoints) {
    routeEndpoint ep;
    ep.Address = opts.fixedEndpoint;
    endpoints.epList.push_back(std::move(ep));
  }
  std::tie(shutdownSig, closeShutdownSig) = base::WithCancel(base::Context::Background());
}

// The task uses this object through a plain pointer, so destruction signals shutdown first and
// then blocks until the task has returned.
telemetryWebsocketClient::~telemetryWebsocketClient() {
  Close();
  tasks.Wait();
}

// Signals and returns without waiting for the task to end.
void telemetryWebsocketClient::Close() {
  LogExf(LogDebug, 0, "Closing app telemetry websocket client");
  closeShutdownSig();
}

// Leaves an open connection alone. lastEndpointAddress is kept, so the next selection avoids that
// address in the new list as well.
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

// check is true for a first start, which must win connInitiated, and false for a retry by the task
// that already set it. On success the flag stays set for the caller; on failure it is cleared, so
// a later connectIfNotStarted can try again. The credentials provider is called with the lock
// held, so a slow one delays updateEndpoints.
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
    // Starts out as an error, so a missing provider takes the same path as one that fails.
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
      // Without a TLS configuration the default one is used, with the address's host as server
      // name.
      a.tls = TLSClientConfig{.config = {}, .server_name = a.url.host};
    }
    base::Result<std::shared_ptr<ssl::context>> ctx = newSslContext(*a.tls);
    if (!ctx) return dialerErr(ctx.error());
    a.sslContext = std::move(*ctx);
  }
  // Recorded once the preparation has succeeded, whether or not the dial then does, so the next
  // selection turns to another endpoint.
  lastEndpointAddress = a.address;
  return a;
}

void telemetryWebsocketClient::connect(attempt a) {
  // Shared with the watcher's callback, which may still be running on another thread when this
  // function returns.
  auto ts = std::make_shared<taskShared>();
  // The shutdown watcher: hands the Close to the task's own thread.
  std::function<bool()> unwatch = shutdownSig.AfterFunc([ts, raw = ts.get()] {
    // The queued handler holds a raw pointer because a shared one, stored inside the io context
    // that ts owns, would keep ts alive in a cycle.
    asio::post(ts->ioc, [raw] {
      if (raw->onShutdown) raw->onShutdown();
    });
  });

  // n counts failed dials in a row: the waits grow from 100 to 200 ms and on up to the cap. A
  // connection that was established sets it back to 0, so the wait after its loss is the shortest
  // again.
  for (int n = 0;;) {
    std::unique_ptr<wsSession> session;
    if (a.sslContext) {
      session = newTlsSession(*ts, *a.sslContext, a.tls->server_name);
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
      // Tells a close from this side, which ends the task, from a lost connection, which is
      // retried.
      if (session->closedByClient) {
        LogExf(LogInfo, 0, "Closed App telemetry websocket connection");
        break;
      }
      LogExf(LogDebug, 0, "Error from readWritePump: {}.", pumpErr);
      n = 0;
    }
    // Releases the connection before the wait, so it is not held open through the backoff.
    session.reset();

    const base::Duration backoff = telemetryBackoff(n, opts.maxBackoff);
    LogExf(LogInfo, 0, "App telemetry connection closed. Retrying in {}", base::FormatDuration(backoff));
    // Either wait returns true on shutdown, which ends the task without another dial.
    const bool shutdown = opts.backoffWait ? opts.backoffWait(shutdownSig, backoff) : shutdownSig.WaitFor(backoff);
    if (shutdown) {
      LogExf(LogInfo, 0, "App telemetry websocket client shutting down, canceling connection attempt");
      break;
    }
    // Prepares from scratch, so a retry uses the current endpoints and asks for credentials again.
    // If that fails, the task ends instead of waiting for endpoints.
    std::optional<attempt> next = createConnectionAttemptProps(false);
    if (!next) break;
    a = std::move(*next);
    ++n;
  }
  unwatch();
  connInitiated.store(false);
}

}  // namespace quillon
