// The collect-logs command: everything a support engineer needs about a node's continuous backup
// in one zip, "tidewatch-collect-logs.zip" in the temporary directory. For every bucket of the
// backup location and every vBucket of it: each vBucket UUID's records of all nodes, the
// vBucket's branch points and its histories; then the system-information report and the logs of
// a restore and of this command ("restore.log", "collect-logs.log" under "logs" in the temporary
// directory). With `redact`, a copy in which user data is replaced by salted hashes
// (backup/internal/keelmaster/redactor) is written beside it.
//
// Zip layout: every entry lies under the top folder "tidewatch-collect-logs-<start time>"
// (TopFolderName), is deflated and has zero DOS date and time fields (zip_writer.h):
//   <bucket>-<bucket UUID>/<vBucket>/<vBucket UUID>.json   the records, an object keyed by node
//   <bucket>-<bucket UUID>/<vBucket>/branch_points.json    by range, largest first
//   <bucket>-<bucket UUID>/<vBucket>/history_points.json
//   system_info.log, restore.log, collect-logs.log
// The zip file has mode 0660 whatever the process's file-creation mask.
//
// Concurrency: the vBuckets of a bucket are gathered by a pool of as many threads as the machine
// has processors, each handing its entries one at a time to a single writer thread, the only one
// that touches the zip while gathering runs. When the writer fails, the gathering threads are
// released from their hand-overs and no further vBucket is gathered; the collection then fails
// with the writer's error.
//
// The salt is never written anywhere in clear: the command-start line masks the value of
// "--salt" like a password.
//
// The root command registers the command and its options (commands.h: AddCollectLogsCommand) and
// runs CollectLogs with what was parsed; a failure then ends the program with status 1.
//
// Thread safety: CollectLogs sets process-wide logging (cmd/logging.h): one run per process, on
// the main thread. GenerateZip may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "backup/internal/platform/sysinfo.h"
#include "base/error.h"
#include "base/time.h"

namespace backup::cmd::tidewatch::cmd {

inline constexpr std::string_view kCollectLogsZip = "tidewatch-collect-logs.zip";

// The command's options.
struct CollectLogsOptions {
  std::string location;  // -l, --location: the continuous backup location
  std::string tmp_dir;   // -d, --tmp-dir: holds "logs" and receives the zip; empty: the working directory
  bool redact = false;   // --redact
  std::string salt;      // --salt: the redaction's salt; empty: a random one, with a warning
};

// What the collection asks of the machine; tests replace it.
struct CollectLogsEnvironment {
  // Runs the system-information commands; empty: the real ones (platform::SystemRunner). Their
  // network hosts come from the OV_SYSINFO_* variables (platform/sysinfo.h).
  platform::CommandRunner sysinfo_runner;
};

// The whole command: sets up logging into <tmp_dir>/logs/collect-logs.log, writes the zip and, with
// redact, its redacted copy, printing on the messages output (utils::Printf; standard output)
//   Logs collection finished, logs are located in "<zip>"
// or "Starting log redaction", the redactor's warnings and
//   Log redaction succeeded, logs are located in "<redacted zip>"
// A failure is logged ("could not collect logs", with "err") while the log file is still open,
// printed as "could not collect logs: <error>" and returned.
// Failures: "could not setup logging: %w", "could not generate zip: %w" (GenerateZip),
// "failed to create redactor: %w", "failed to redact logs: %w".
base::Error CollectLogs(const CollectLogsOptions& options, const CollectLogsEnvironment& env = {});

// Writes the zip at zip_path from the location and <tmp_dir>/logs. The zip is closed on every way
// out and keeps what was written before a failure. Failures, each with its cause:
//   "could not list buckets in location: %w"
//   "could not create zip file: %w"
//   "could not number of vBuckets for bucket %q: %w"
//   "could not collect info for bucket %q: %w", wrapping "could not gather info for vBucket %d: %w"
//   "error whilst draining write queue: %w" (the writer's failure; it wins over the gatherers'
//     failures that it caused)
//   "could not create system info file: %w", "could not get system info: %w"
//   "could not copy restore log into zip: %w", "could not copy collect-logs log into zip: %w"
//     (a missing log file is such a failure)
//   "could not close zip file: %w" (libzip writes the archive only then)
base::Error GenerateZip(const std::string& location, const std::string& tmp_dir, const std::string& zip_path,
                        const CollectLogsEnvironment& env = {});

// "tidewatch-collect-logs-" and the time in RFC 3339 with up to nine fractional digits (trailing
// zeros dropped) and its zone offset, every ':' replaced by '_'.
std::string TopFolderName(const base::Time& started);

}  // namespace backup::cmd::tidewatch::cmd
