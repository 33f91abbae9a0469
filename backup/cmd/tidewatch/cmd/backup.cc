/*
 * Runs the backup agent: BackupRun turns the parsed options into a logger and a REST client,
 * BackupMain builds the long-lived objects, and RunBackupTasks keeps them going on three threads.
 * The node UUID is fetched first, because the manager is created with it. The three tasks end
 * together through one cancellable context and one slot for the first failure. The server is not
 * given that context, so it has to be ended through its own stop call.
 */
#include "backup/cmd/tidewatch/cmd/backup.h"

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backup/internal/continuous/buckets_watcher.h"
#include "backup/internal/continuous/manager.h"
#include "backup/internal/continuous/observer.h"
#include "backup/internal/continuous/stats/server/server.h"
#include "backup/internal/continuous/stats/statistician.h"
#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/utils/logging/setup/command_start.h"
#include "base/fields.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/slog.h"
#include "base/sync.h"
#include "toolshed/fs/util/paths.h"
#include "warden/guard.h"

namespace backup::cmd::tidewatch::cmd {

namespace rest = toolshed::orvelle::rest;
namespace stats = continuous::stats;
using rest::server::ListenerMode;

namespace {

// The parts of the "/pools/default" reply read here.
struct Node {
  // Stays false when the reply leaves the key out, so such a node is skipped.
  bool this_node = false;
  std::string node_uuid{};
  static constexpr auto kFields =
      std::make_tuple(base::F("ThisNode", &Node::this_node, "thisNode"), base::F("NodeUUID", &Node::node_uuid, "nodeUUID"));
};

struct ClusterInfo {
  // An absent or null list leaves this empty, which GetNodeUUID reports as not finding the node.
  std::vector<Node> nodes{};
  static constexpr auto kFields = std::make_tuple(base::F("Nodes", &ClusterInfo::nodes, "nodes"));
};

// The node UUID names a directory of the backup location; it must stay one path element there.
bool UsableAsDirectoryName(std::string_view name) {
  return toolshed::fs::util::IsPathComponent(name);
}

}  // namespace

base::Result<base::URL> ParseLocalHost(std::string_view text) {
  // Generic URL syntax would take the "localhost" of "localhost:8091" for a scheme, hence the
  // prefix.
  if (text.find("://") == std::string_view::npos) return base::ParseURL("http://" + std::string(text));
  return base::ParseURL(text);
}

// The match is exact, so an empty value, which is what BackupOptions holds by default, is an error
// and does not select a mode.
base::Result<ListenerMode> GetListenerMode(std::string_view name, std::string_view value) {
  if (value == "off") return rest::server::ListenerModeSkip;
  if (value == "optional") return rest::server::ListenerModeTry;
  if (value == "required") return rest::server::ListenerModeMust;
  return std::unexpected(
      base::Errorf("invalid option for '{}': '{}' expected values [required, optional, off]", name, value));
}

base::Result<std::string> GetNodeUUID(rest::Client& client) {
  const rest::Request request{
      .method = "GET",
      .content_type = "application/x-www-form-urlencoded",
      .endpoint = "/pools/default",
      .service = rest::ServiceManagement,
      .expected_status_code = 200,
  };
  auto [response, err] = client.Execute(request);
  if (err) return std::unexpected(base::Wrap("failed to execute request to /pools/default", err));

  ClusterInfo info;
  if (auto decoded = base::Unmarshal(response->body, info); !decoded) {
    return std::unexpected(base::Wrap("failed to unmarshal response", decoded.error()));
  }
  for (const Node& node : info.nodes) {
    // The first marked node decides: if its UUID is unusable the call fails, without trying later
    // nodes.
    if (!node.this_node) continue;
    if (!UsableAsDirectoryName(node.node_uuid)) {
      return std::unexpected(base::Errorf("this node's UUID {} cannot name a directory", base::Quote(node.node_uuid)));
    }
    return node.node_uuid;
  }
  return std::unexpected(base::Error::New("could not find this node"));
}

base::Error RunBackupTasks(const BackupTasks& tasks, const base::slog::Logger& l) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  std::mutex mu;
  base::Error first;  // guarded by mu: the failure the run ends with
  // Recorded before the context is cancelled, so the cancellations it causes never come first.
  const auto fail = [&](std::string_view what, const base::Error& err) {
    l.Error(what, "err", err);
    std::lock_guard lock(mu);
    // Later failures are still logged but leave the first one in place.
    if (!first) first = base::Wrap(what, err);
  };
  const auto stop_server = [&] {
    // The run's context may already be cancelled here, as when the server fails first, so the stop
    // call gets a fresh one. Both the watcher and the manager can end up calling this in one run.
    if (base::Error err = tasks.stop_server(base::Context::Background())) l.Error("could not stop stats server", "err", err);
  };

  base::WaitGroup wg;
  wg.Go([&] {
    if (base::Error err = tasks.watcher(ctx)) {
      // The failure is recorded before cancel(), because cancel() makes the manager return an
      // error of its own, which would otherwise compete for first place. The server must be
      // stopped too, or Wait() below would not return.
      fail("bucket watcher failed", err);
      stop_server();
      cancel();
    }
  });
  wg.Go([&] {
    if (base::Error err = tasks.manager(ctx)) {
      fail("manager failed", err);
      stop_server();
      cancel();
    }
  });
  wg.Go([&] {
    // A nil result means that the server was stopped, which is not a failure. This task makes no
    // stop call itself, since the server has already returned.
    if (base::Error err = tasks.server()) {
      fail("stats server failed", err);
      cancel();
    }
  });
  wg.Wait();
  cancel();
  std::lock_guard lock(mu);
  return first;
}

base::Error BackupMain(rest::Client& client, const std::string& backup_dir, uint16_t stats_port,
                       std::string_view v4_mode_arg, std::string_view v6_mode_arg) {
  base::Result<std::string> node_uuid = GetNodeUUID(client);
  if (!node_uuid) return base::Wrap("could not get this node's UUID", node_uuid.error());

  const stats::Statistician statistician = stats::NewStatistician();
  const std::unique_ptr<continuous::BucketsWatcher> watcher = continuous::NewBucketsWatcher(client);
  // The manager takes the watcher's events, so the watcher is declared earlier and is destroyed
  // after it.
  base::Result<std::unique_ptr<continuous::Manager>> manager = continuous::NewManager(
      statistician, continuous::FSNotifyObserverFactory(), backup_dir, *node_uuid, watcher->Events());
  if (!manager) return base::Wrap("failed to create manager", manager.error());

  base::Result<ListenerMode> v4_mode = GetListenerMode("ipv4", v4_mode_arg);
  if (!v4_mode) return v4_mode.error();
  base::Result<ListenerMode> v6_mode = GetListenerMode("ipv6", v6_mode_arg);
  if (!v6_mode) return v6_mode.error();
  if (*v4_mode == rest::server::ListenerModeSkip && *v6_mode == rest::server::ListenerModeSkip) {
    return base::Error::New("both --ipv4 and --ipv6 cannot be set to off");
  }

  base::Result<std::unique_ptr<stats::server::Server>> server =
      stats::server::NewServer(stats_port, *v4_mode, *v6_mode, statistician, warden::ProcessGuardLibrary());
  if (!server) return server.error();

  // The lambdas hold references to locals; that works because RunBackupTasks returns only after
  // the three threads have ended.
  return RunBackupTasks(
      {
          .watcher = [&](const base::Context& ctx) { return watcher->Run(ctx, continuous::BucketListingInterval()); },
          .manager = [&](const base::Context& ctx) { return (*manager)->Run(ctx); },
          .server = [&] { return (*server)->Run(); },
          .stop_server = [&](const base::Context& ctx) { return (*server)->Stop(ctx); },
      },
      base::slog::Default());
}

base::Error BackupRun(const BackupOptions& opts) {
  // Comes first because the client below is given the default logger as it stands at that point.
  base::slog::SetDefault(base::slog::Logger(base::slog::NewTextHandler(base::slog::FdWriter(1))));
  utils::logging::setup::LogCommandStart();

  base::Result<base::URL> host = ParseLocalHost(opts.local_host);
  if (!host) return base::Errorf("could not parse host {} as a URL: {}", base::Quote(opts.local_host), host.error());

  // Only the host name goes to the provider; the client gets the option text as typed.
  auto provider = orvelle::auth::NewBaseProvider(opts.username, opts.password, host->Hostname(), nullptr);
  if (!provider) return base::Wrap("failed to create auth provider", provider.error());

  auto client = rest::NewClient(rest::ClientOptions{
      .connection_string = opts.local_host,
      .provider = *provider,
      .connection_mode = rest::ConnectionModeLoopback,
      .req_res_log_level = base::slog::Level::Info,
      .logger = base::slog::Default(),
  });
  if (!client) return base::Wrap("failed to create client", client.error());

  return BackupMain(**client, opts.backup_path, opts.stats_port, opts.ipv4, opts.ipv6);
}

}  // namespace backup::cmd::tidewatch::cmd
