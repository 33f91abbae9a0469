// The `restore` command: its name is taken now, so that the command line keeps its shape; the
// restore itself is not part of this build, and asking for it fails rather than pretending.
#include <CLI/CLI.hpp>

#include "backup/cmd/tidewatch/cmd/commands.h"

namespace backup::cmd::tidewatch::cmd {

Command AddRestoreCommand(CLI::App& root, ArgsRunner runner) {
  CLI::App* app = root.add_subcommand("restore", "Run a continuous backup restore");
  app->allow_extras();
  return {app, [app, runner = std::move(runner)] { return runner(app->remaining()); }};
}

base::Error RestoreRun(const std::vector<std::string>&) {
  return base::Error::New("the restore command is not available in this build");
}

}  // namespace backup::cmd::tidewatch::cmd
