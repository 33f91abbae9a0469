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
// Takes the arguments after the command's name, unparsed.
using ArgsRunner = std::function<base::Error(const std::vector<std::string>&)>;

Command AddBackupCommand(CLI::App& root, BackupRunner runner);
Command AddRestoreCommand(CLI::App& root, ArgsRunner runner);
Command AddCollectLogsCommand(CLI::App& root, CollectLogsRunner runner);

// The body of restore in this build.
base::Error RestoreRun(const std::vector<std::string>& args);
// CollectLogs with the real machine (collect_logs.h).
base::Error CollectLogsRun(const CollectLogsOptions& options);

}  // namespace backup::cmd::tidewatch::cmd
