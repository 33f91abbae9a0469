// The `restore` command: restores the buckets of a continuous-backup location into a cluster as
// they were at a target time, on top of the last backup of a repository in a traditional archive.
//
// Start-up, in this order: "restore.log" under <tmp-dir>/logs (the command-start line masks the
// password), the storage engine's execution environment, the target time (RFC 3339), the TLS
// configuration, the credentials, the cluster REST client, the archive mounted read-only without
// its lock, the location's lister, the include and exclude lists (checked before the repository is
// read), the repository's configuration edited for the run, the remappings; then the transfers,
// each with a terminal progress bar and followed by its statistics report on standard output.
//
// TLS: the hosted service's root certificate ("OV_CORVANE_PROD_CA_FILE") joins the system's trust
// only when the cluster address is a TLS one ("https://", "orvelles://"), and is then required;
// over a plain address it is not read. Peer verification is never switched off.
//
// Every run builds a new plan in a new working directory and reads no saved plan: running the
// same command again after a crash repeats the work, and the writes' conflict resolution keeps
// what the cluster already holds.
//
// Exit status: a failed restore is logged ("could not restore", into "restore.log" when it is set
// up), printed as "Error: <text>" on standard output and returned marked as reported, so the
// process ends with status 1 without printing it again. The archive, then the REST client, then
// the log file are closed on every way out.
//
// Thread safety: Restore sets process-wide logging (cmd/logging.h): one run per process, on the
// main thread. The transfers start their own tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/plan/progress.h"
#include "backup/internal/transferable/transferable.h"
#include "base/error.h"

namespace backup::cmd::tidewatch::cmd {

// The command's options, as the command line gives them.
struct RestoreOptions {
  std::string archive;       // -a
  std::string repo;          // -r
  int threads = 1;           // -t; a negative count is refused
  std::string cluster;       // -c
  std::string username;      // -u
  std::string password;      // -p
  std::string location;      // -l
  std::string target;        // -T
  std::string tmp_dir;       // -d; empty: the working directory
  std::string exclude_data;  // --exclude-data
  std::string include_data;  // --include-data
  std::string map_data;      // --map-data
  bool auto_resolve_conflicts = false;
  bool force_updates = false;
};

using Transferables = std::vector<std::unique_ptr<transferable::Transferable>>;
using NewTransferablesFunc = std::function<base::Result<Transferables>(
    std::shared_ptr<orvelle::rest::Client>, const transferable::ContinuousRestoreTransferableConfig&)>;

// What the command asks of the world; tests replace parts.
struct RestoreEnvironment {
  // Builds the transfers from the run's configuration; required.
  NewTransferablesFunc new_transferables;
  // The progress bar's clock, terminal and output; empty members take the defaults.
  plan::ProgressEnv progress;
};

// Whether the cluster address asks for TLS ("https" or "orvelles" scheme). An address that does
// not parse is not TLS here; the REST client reports it.
bool UsesTLS(std::string_view cluster);

// The run function: the whole command as described above. Returns the failure, already printed
// (ErrorReported tells), or nil.
base::Error Restore(const RestoreOptions& options, const RestoreEnvironment& env = {});

// Restore with the real machine.
base::Error RestoreRun(const RestoreOptions& options);

}  // namespace backup::cmd::tidewatch::cmd
