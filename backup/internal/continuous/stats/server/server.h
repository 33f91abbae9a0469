// The statistics endpoint: GET "/_prometheusMetrics" on a loopback IPv4 and a loopback IPv6
// listener of the stats port, answering with the Statistician's registry in the text exposition
// format to callers that the cluster authorises with "cluster.admin.internal.stats!read".
//
// Routing: another method on that path is answered 405, any other path 404, neither
// authenticated. The request guard answers refusals itself (401, 403, 500); while the
// cluster-authentication library is not started it writes nothing, so the caller gets an empty
// reply with status 200 and no metrics.
//
// Lifecycle: NewServer opens the listeners; Run serves both (each on its own worker of a pool of
// two) and returns once both have stopped: nil after Stop, else the first serving error. Stop
// shuts both down gracefully under its context and may be called more than once; when the
// IPv4 shutdown fails the IPv6 server is left serving. A Server must not be destroyed while Run
// is still running on another thread; destroying it closes whatever is still open.
//
// Each listener is served by a toolshed::http::server::Server. The endpoint is a target of its own
// (the Statistician's has none of it), so that the engine's libraries link no HTTP server, gzip
// or text exposition.
//
// Thread safety: Run runs on one thread, Stop on any other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "backup/internal/continuous/stats/statistician.h"
#include "base/context.h"
#include "base/error.h"
#include "toolshed/brisk/rest/util/auth_middleware.h"
#include "toolshed/orvelle/rest/server/listeners.h"
#include "toolshed/sync/hofp/hofp.h"

namespace toolshed::http::server {
class Server;
}

namespace backup::continuous::stats::server {

inline constexpr std::string_view kMetricsPath = "/_prometheusMetrics";
inline constexpr std::string_view kStatsPermission = "cluster.admin.internal.stats!read";

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Error Run();
  base::Error Stop(const base::Context& ctx);

  // The ports the listeners were bound to (the chosen ones for port 0); 0 for a family without a
  // listener.
  uint16_t IPv4Port() const { return v4_port_; }
  uint16_t IPv6Port() const { return v6_port_; }

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(
      uint16_t, toolshed::orvelle::rest::server::ListenerMode, toolshed::orvelle::rest::server::ListenerMode,
      Statistician, std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary>);
  Server(Statistician statistician, std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary> auth,
         uint16_t port);

  Statistician statistician_;
  std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary> auth_;
  std::unique_ptr<toolshed::http::server::Server> v4_server_;
  std::unique_ptr<toolshed::http::server::Server> v6_server_;
  std::optional<toolshed::orvelle::rest::server::Listener> v4_listener_;
  std::optional<toolshed::orvelle::rest::server::Listener> v6_listener_;
  std::unique_ptr<toolshed::sync::hofp::Pool> pool_;
  uint16_t port_ = 0;
  uint16_t v4_port_ = 0;
  uint16_t v6_port_ = 0;
};

// Opens the listeners on the loopback addresses ("localhost" for IPv4, "::1" for IPv6) of `port`
// in the given modes (off, optional, required: skip, try, must). Errors read "could not get
// listeners for stats server: %w". `auth` is the cluster-authentication library the guard asks;
// it must not be null.
base::Result<std::unique_ptr<Server>> NewServer(uint16_t port, toolshed::orvelle::rest::server::ListenerMode ipv4,
                                                toolshed::orvelle::rest::server::ListenerMode ipv6,
                                                Statistician statistician,
                                                std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary> auth);

}  // namespace backup::continuous::stats::server
