// The root command "tidewatch" and its subcommands `backup`, `restore` and `collect-logs`.
//
// The root command has no run step of its own: without a subcommand it shows its help. A parse
// error or a failing command is returned to Execute, which prints "Error: " and the text on the
// program's standard-error writer (no usage text; nothing for a failure its command printed
// itself, commands.h: Reported) and gives exit status 1. Help goes to standard
// output and gives 0.
//
// Thread safety: RunRootCommand and Execute run a whole command on the calling thread; call them
// from one thread at a time.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "backup/cmd/tidewatch/cmd/backup.h"
#include "backup/cmd/tidewatch/cmd/commands.h"
#include "base/error.h"

namespace backup::cmd::tidewatch::cmd {

// The bodies the parsed command line is handed to; tests replace them.
struct Runners {
  BackupRunner backup = BackupRun;
  RestoreRunner restore = RestoreRun;
  CollectLogsRunner collect_logs = CollectLogsRun;
};

// Parses args (program path first) and runs the chosen command. Help is written to out.
base::Error RunRootCommand(std::span<const std::string> args, const Runners& runners, std::ostream& out);

// main's body: RunRootCommand over the process's arguments with the default Runners; returns the
// exit status.
int Execute(int argc, char** argv);

}  // namespace backup::cmd::tidewatch::cmd
