// The `backup` command: the long-running agent that a cluster node starts to back up what the
// storage engine stages. It connects to the local cluster manager, learns this node's UUID, and
// runs the buckets watcher, the manager and the statistics server as three tasks until one of
// them fails.
//
// Exit status: a run that fails, before or after its tasks started, returns the failure, so the
// process ends with status 1; an operator can always tell a dead agent from a healthy one. The
// command installs no signal handling: without a failure it runs until it is killed.
//
// Thread safety: BackupRun and BackupMain run on the calling thread and start the tasks
// themselves; call them once per process (they set the default structured logger).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/slog.h"
#include "base/url.h"
#include "toolshed/orvelle/rest/client.h"
#include "toolshed/orvelle/rest/server/listeners.h"

namespace backup::cmd::tidewatch::cmd {

inline constexpr std::string_view kDefaultLocalHost = "127.0.0.1:8091";

// The command's options as parsed; defaults as the command line gives them.
struct BackupOptions {
  std::string local_host{kDefaultLocalHost};
  std::string username{};
  std::string password{};
  std::string ipv4{};
  std::string ipv6{};
  std::string backup_path{};
  uint16_t stats_port = 0;
};

// The run function: structured log lines to standard output, the command-start lines, the
// credentials provider and the loopback REST client, then BackupMain. Errors: "could not parse
// host %q as a URL: %w", "failed to create auth provider: %w", "failed to create client: %w", or
// BackupMain's.
base::Error BackupRun(const BackupOptions& opts);

// Fetches this node's UUID, builds the Statistician, the watcher, the manager and the statistics
// server, and runs the three until all have ended. Returns the first task failure, wrapped as
// "bucket watcher failed: %w", "manager failed: %w" or "stats server failed: %w".
base::Error BackupMain(toolshed::orvelle::rest::Client& client, const std::string& backup_dir, uint16_t stats_port,
                       std::string_view v4_mode_arg, std::string_view v6_mode_arg);

// The three tasks of a run and how the statistics server is stopped.
struct BackupTasks {
  std::function<base::Error(const base::Context&)> watcher;  // returns only with an error
  std::function<base::Error(const base::Context&)> manager;  // returns only with an error
  std::function<base::Error()> server;                        // nil once stopped
  std::function<base::Error(const base::Context&)> stop_server;
};

// Runs the three tasks under one cancellable context until all have ended. A failing watcher or
// manager is logged ("bucket watcher failed", "manager failed"), stops the server and cancels
// the context; a failing server is logged ("stats server failed") and cancels the context.
// Returns the first failure, wrapped under those words; the cancellation errors that the failure
// causes in the other tasks are logged only.
base::Error RunBackupTasks(const BackupTasks& tasks, const base::slog::Logger& l);

// The UUID of the node of "/pools/default" marked "thisNode". Besides the request's and the
// decoding's errors: "could not find this node" when none is, and a UUID that cannot be one
// directory name of the backup location (empty, ".", "..", or holding "/" or NUL) is refused.
base::Result<std::string> GetNodeUUID(toolshed::orvelle::rest::Client& client);

// "off", "optional" and "required", exactly; anything else is
// "invalid option for '<name>': '<value>' expected values [required, optional, off]".
base::Result<toolshed::orvelle::rest::server::ListenerMode> GetListenerMode(std::string_view name,
                                                                             std::string_view value);

// The local-host text as a URL. A text without "://" is read as "http://" + text, so that
// host:port forms ("127.0.0.1:8091", "localhost:8091") give their host name.
base::Result<base::URL> ParseLocalHost(std::string_view text);

}  // namespace backup::cmd::tidewatch::cmd
