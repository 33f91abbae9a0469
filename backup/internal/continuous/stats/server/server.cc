/*
 * Serves the metrics route on up to two loopback listeners. NewServer opens them and gives each
 * its own HTTP server around a common router, which checks path, method and permission before the
 * metrics handler runs. Run hands the listeners to their servers on pool workers and waits for
 * those to finish. Stop, called from another thread, shuts the servers down and so lets Run
 * return.
 */
#include "backup/internal/continuous/stats/server/server.h"

#include <string>
#include <utility>

#include "backup/internal/continuous/stats/server/metrics_handler.h"
#include "base/slog.h"
#include "toolshed/http/server/server.h"

namespace backup::continuous::stats::server {

using HTTPServer = toolshed::http::server::Server;

namespace {

using toolshed::brisk::rest::util::AuthLibrary;
using toolshed::brisk::rest::util::Request;
using toolshed::brisk::rest::util::ResponseWriter;
using toolshed::orvelle::rest::server::Listener;
using toolshed::orvelle::rest::server::ListenerMode;
using toolshed::http::server::ErrServerClosed;
using toolshed::http::server::Handler;

// The one route; the guard runs only for requests that match it.
Handler Router(std::shared_ptr<const AuthLibrary> auth, Handler metrics) {
  return [auth = std::move(auth), metrics = std::move(metrics)](ResponseWriter& w, const Request& r) {
    // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
    if (r.Path() != kMetricsPath) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    if (r.method != "GET") {
      w.WriteHeader(405);
      return;
    }
    // True means that the guard has ended the request, so nothing more may be written to the
    // reply.
    if (toolshed::brisk::rest::util::AuthMiddlewareHandler(*auth, false, kStatsPermission, "", w, r)) return;
    metrics(w, r);
  };
}

base::Error Serve(std::optional<Listener>& listener, HTTPServer* server) {
  // An address family without a listener counts as served, so Run can queue both steps without
  // asking which exist.
  if (!listener || !server) return {};
  // Moving the listener out and clearing the optional means that it is served at most once.
  Listener l = std::move(*listener);
  listener.reset();
  base::Error err = server->Serve(std::move(l));
  // ErrServerClosed is how serving ends after a shutdown or close, so it is not reported as a
  // failure.
  if (err && err != ErrServerClosed) {
    base::slog::Default().Error("statistics server closed", "error", err);
    return err;
  }
  return {};
}

}  // namespace

Server::Server(Statistician statistician, std::shared_ptr<const AuthLibrary> auth, uint16_t port)
    : statistician_(std::move(statistician)), auth_(std::move(auth)), port_(port) {}

// The servers are closed before the pool is stopped, because the pool's Stop waits for the serve
// steps and a step returns only when its server ends. The other order could wait for ever.
Server::~Server() {
  // The serve steps must have returned before the servers go.
  if (v4_server_) v4_server_->Close();
  if (v6_server_) v6_server_->Close();
  // Run returned the pool's error already, and each serve step logged its own.
  if (pool_) (void)pool_->Stop();
}

base::Result<std::unique_ptr<Server>> NewServer(uint16_t port, ListenerMode ipv4, ListenerMode ipv6,
                                                Statistician statistician, std::shared_ptr<const AuthLibrary> auth) {
  // The router dereferences the library when it asks the guard, so null is refused before any
  // listener is opened.
  if (!auth) return std::unexpected(base::Error::New("stats server needs an authentication library"));
  base::Result<toolshed::orvelle::rest::server::Listeners> listeners = toolshed::orvelle::rest::server::GetListeners(
      {.IPv4Mode = ipv4, .IPv6Mode = ipv6, .Port = port, .LocalOnly = true, .LogPrefix = ""});
  if (!listeners) return std::unexpected(base::Errorf("could not get listeners for stats server: {}", listeners.error()));

  // The constructor is private and open to this friend function, which std::make_unique is not,
  // hence the plain new.
  std::unique_ptr<Server> s(new Server(statistician, auth, port));
  const Handler router = Router(s->auth_, MetricsHandler(s->statistician_.Registry()));
  if (listeners->ipv4) {
    // The port is read before the listener is moved away; for a requested port 0 it is the one the
    // system chose.
    s->v4_port_ = listeners->ipv4->Port();
    s->v4_listener_ = std::move(listeners->ipv4);
    s->v4_server_ = std::make_unique<HTTPServer>(router);
  }
  if (listeners->ipv6) {
    s->v6_port_ = listeners->ipv6->Port();
    s->v6_listener_ = std::move(listeners->ipv6);
    s->v6_server_ = std::make_unique<HTTPServer>(router);
  }
  // A serve step occupies its worker until its server stops. With a single worker the IPv6 step
  // would not start before IPv4 serving had ended.
  s->pool_ = toolshed::sync::hofp::NewPool({.size = 2});
  return s;
}

base::Error Server::Run() {
  base::slog::Default().Info("starting statistics server", "port", port_);
  HTTPServer* v4 = v4_server_.get();
  HTTPServer* v6 = v6_server_.get();
  // The server pointer may be null here; Serve then returns at once without an error.
  if (base::Error err = pool_->Queue([this, v4](const base::Context&) { return Serve(v4_listener_, v4); })) return err;
  if (base::Error err = pool_->Queue([this, v6](const base::Context&) { return Serve(v6_listener_, v6); })) {
    // The IPv4 step logs its own failure; the one to return is why the IPv6 step never started.
    (void)pool_->Stop();
    return err;
  }
  // Here the pool's Stop serves as the wait: it blocks until both steps have returned and passes
  // on their error.
  return pool_->Stop();
}

base::Error Server::Stop(const base::Context& ctx) {
  if (v4_server_) {
    // Both shutdowns share ctx, so time spent on the IPv4 one is no longer there for the IPv6 one.
    if (base::Error err = v4_server_->Shutdown(ctx)) return base::Errorf("failed to close ipv4 server: {}", err);
  }
  if (v6_server_) {
    if (base::Error err = v6_server_->Shutdown(ctx)) return base::Errorf("failed to close ipv6 server: {}", err);
  }
  return {};
}

}  // namespace backup::continuous::stats::server
