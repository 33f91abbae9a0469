// How each subcommand joins the root command: it registers its name, descriptions and options
// on the root's parser, and hands back the step that runs it with what was parsed. The command
// line parser (CLI11) stays inside root.cc, which defines these.
//
// Thread safety: used by RunRootCommand only, on its thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backup/cmd/tidewatch/cmd/backup.h"
#include "backup/cmd/tidewatch/cmd/collect_logs.h"
#include "backup/cmd/tidewatch/cmd/restore.h"
#include "base/error.h"

namespace CLI {
class App;
}

namespace backup::cmd::tidewatch::cmd {

struct Command {
  CLI::App* app = nullptr;            // owned by the root command's parser
  std::function<base::Error()> run;  // valid once the command line was parsed
};

using BackupRunner = std::function<base::Error(const BackupOptions&)>;
using CollectLogsRunner = std::function<base::Error(const CollectLogsOptions&)>;
using RestoreRunner = std::function<base::Error(const RestoreOptions&)>;

Command AddBackupCommand(CLI::App& root, BackupRunner runner);
Command AddRestoreCommand(CLI::App& root, RestoreRunner runner);
Command AddCollectLogsCommand(CLI::App& root, CollectLogsRunner runner);

// A failure that its command has already shown the user: Execute ends with status 1 and prints
// nothing more. The text and the chain stay err's.
struct Reported {};
inline base::Error MarkReported(base::Error err) {
  return err ? base::Error::Typed(Reported{}, err.Message(), err) : err;
}
inline bool ErrorReported(const base::Error& err) { return base::As<Reported>(err) != nullptr; }

// CollectLogs with the real machine (collect_logs.h).
base::Error CollectLogsRun(const CollectLogsOptions& options);

}  // namespace backup::cmd::tidewatch::cmd
