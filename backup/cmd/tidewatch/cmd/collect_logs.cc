// The `collect-logs` command: its name is taken now; the collection itself is not part of this
// build, and asking for it fails rather than pretending.
#include <CLI/CLI.hpp>

#include "backup/cmd/tidewatch/cmd/commands.h"

namespace backup::cmd::tidewatch::cmd {

Command addCollectLogsCommand(CLI::App& root, ArgsRunner runner) {
  CLI::App* app = root.add_subcommand("collect-logs");
  app->allow_extras();
  return {app, [app, runner = std::move(runner)] { return runner(app->remaining()); }};
}

base::Error collectLogsRun(const std::vector<std::string>&) {
  return base::Error::New("the collect-logs command is not available in this build");
}

}  // namespace backup::cmd::tidewatch::cmd
