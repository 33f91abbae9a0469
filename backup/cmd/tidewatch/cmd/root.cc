#include "backup/cmd/tidewatch/cmd/root.h"

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "backup/internal/utils/logging/setup/stderr.h"

namespace backup::cmd::tidewatch::cmd {

base::Error RunRootCommand(std::span<const std::string> args, const Runners& runners, std::ostream& out) {
  CLI::App root("Continuous backup backup agent/restore worker", "tidewatch");
  // Defaults are part of each option's help line.
  root.option_defaults()->always_capture_default();
  const Command commands[] = {
      AddBackupCommand(root, runners.backup),
      AddRestoreCommand(root, runners.restore),
      AddCollectLogsCommand(root, runners.collect_logs),
  };

  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("tidewatch");
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    return {};
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return {};
  } catch (const CLI::ParseError& e) {
    return base::Error::New(e.what());
  }

  for (const Command& c : commands) {
    if (c.app->parsed()) return c.run();
  }
  // No subcommand: the root command has nothing to run but its help.
  out << root.help();
  return {};
}

int Execute(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  base::Error err = RunRootCommand(args, Runners{}, std::cout);
  std::cout.flush();
  if (err) {
    utils::logging::setup::WriteStderr("Error: " + err.Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace backup::cmd::tidewatch::cmd
