// How each subcommand joins the root command: it registers its name, descriptions and options
// on the root's parser, and hands back the step that runs it with what was parsed. The command
// line parser (CLI11) stays inside this package's sources.
//
// Thread safety: used by RunRootCommand only, on its thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backup/cmd/tidewatch/cmd/backup.h"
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
// Takes the arguments after the command's name, unparsed.
using ArgsRunner = std::function<base::Error(const std::vector<std::string>&)>;

Command addBackupCommand(CLI::App& root, BackupRunner runner);
Command addRestoreCommand(CLI::App& root, ArgsRunner runner);
Command addCollectLogsCommand(CLI::App& root, ArgsRunner runner);

// The bodies of restore and collect-logs in this build.
base::Error restoreRun(const std::vector<std::string>& args);
base::Error collectLogsRun(const std::vector<std::string>& args);

}  // namespace backup::cmd::tidewatch::cmd
