/*
 * Declares the command line, hands the parsed options to one runner and turns the outcome into an
 * exit status. Each Add function registers a subcommand under the root parser and returns a
 * Command that pairs its parser node with a closure. RunRootCommand builds these Commands, parses
 * once, then runs the closure of the subcommand that was seen. The parser writes straight into
 * options objects that the closures share, so a closure gives meaningful options only after the
 * parse, and the root parser must still exist when it runs.
 */
#include "backup/cmd/tidewatch/cmd/root.h"

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "backup/internal/utils/logging/setup/stderr.h"

namespace backup::cmd::tidewatch::cmd {

// Every subcommand's options are declared here, so that only this file compiles the parser's
// header, which costs seconds per file.
Command AddBackupCommand(CLI::App& root, BackupRunner runner) {
  // The parser keeps references to these fields and fills them after this function has returned,
  // so the object lives on the heap and the returned closure holds a share of it.
  auto opts = std::make_shared<BackupOptions>();
  auto ignored = std::make_shared<std::vector<std::string>>();
  CLI::App* app = root.add_subcommand("backup", "Run the backup agent");
  // A flag given twice takes its last value, as usual for command lines.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // An option copies the defaults in force when it is added, so the policy above has to be set
  // before the first add_option.
  app->add_option("-l,--local-host", opts->local_host, "The address of the local cluster");
  app->add_option("-u,--username", opts->username, "The username to authenticate to the cluster with");
  app->add_option("-p,--password", opts->password, "The password to authenticate to the cluster with");
  app->add_option("--ipv4", opts->ipv4,
                  "Sets whether the service should use the IPv4 interface. Valid options are [required, optional, off]");
  app->add_option("--ipv6", opts->ipv6,
                  "Sets whether the service should use the IPv6 interface. Valid options are [required, optional, off]");
  // The option is kept because its count tells whether the flag was given, whatever value the
  // field starts with.
  CLI::Option* backup_path = app->add_option("-b,--backup-path", opts->backup_path, "The path to the backup directory");
  app->add_option("-s,--stats-port", opts->stats_port, "The port to expose stats on");
  // Positional arguments are accepted and not used.
  app->add_option("args", *ignored)->group("");

  // The missing path is found when the command runs, not during the parse, so the message is built
  // here. The captured backup_path belongs to the root parser, which must outlive this closure.
  return {app, [opts, ignored, backup_path, runner = std::move(runner)]() -> base::Error {
            if (backup_path->count() == 0) return base::Errorf("required flag(s) \"{}\" not set", "backup-path");
            return runner(*opts);
          }};
}

Command AddRestoreCommand(CLI::App& root, RestoreRunner runner) {
  auto opts = std::make_shared<RestoreOptions>();
  auto ignored = std::make_shared<std::vector<std::string>>();
  CLI::App* app = root.add_subcommand("restore", "Run a continuous backup restore");
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->add_option("-a,--archive", opts->archive, "Path to the backup archive");
  app->add_option("-r,--repo", opts->repo, "Repository name");
  app->add_option("-t,--threads", opts->threads, "Number of threads to use for restore");
  app->add_option("-c,--cluster", opts->cluster, "Cluster to restore to");
  app->add_option("-u,--username", opts->username, "Username to use for the restore");
  app->add_option("-p,--password", opts->password, "Password to use for the restore");
  app->add_option("-l,--location", opts->location, "Path to continuous backup location");
  app->add_option("-T,--target", opts->target, "Target time to restore to");
  app->add_option("-d,--tmp-dir", opts->tmp_dir, "Temporary directory to use for restore");
  app->add_option("--exclude-data", opts->exclude_data, "A collection string to exclude");
  app->add_option("--include-data", opts->include_data, "A collection string to include");
  app->add_option("--map-data", opts->map_data, "Allows remapping scopes/collections");
  app->add_flag("--auto-resolve-conflicts", opts->auto_resolve_conflicts,
                "All collection/scope conflicts will be ignored and everything will be mapped by name. Use only if "
                "certain that all buckets/scopes/collections to be restored serve the same purpose as in the cluster.");
  app->add_flag("--force-updates", opts->force_updates,
                "By default conflict resolution is used so that backup data does not overwrite more recent data. "
                "Specify this option to force backup data to overwrite newer data.");
  // Positional arguments are accepted and not used.
  app->add_option("args", *ignored)->group("");
  // The closure never reads ignored; it captures it so that the parser's reference stays valid
  // through the parse.
  return {app, [opts, ignored, runner = std::move(runner)] { return runner(*opts); }};
}

Command AddCollectLogsCommand(CLI::App& root, CollectLogsRunner runner) {
  auto options = std::make_shared<CollectLogsOptions>();
  CLI::App* app = root.add_subcommand("collect-logs");
  app->add_option("-l,--location", options->location, "Path to continuous backup location");
  app->add_option("-d,--tmp-dir", options->tmp_dir,
                  "Temporary directory that was used for a restore. Also used as temporary space of collecting the "
                  "logs");
  app->add_flag("--redact", options->redact, "Produces a redacted copy of the logs");
  app->add_option("--salt", options->salt,
                  "Provide salt to be used for redaction. If none provided it will be automatically generated");
  return {app, [options, runner = std::move(runner)] { return runner(*options); }};
}

// Help requests and a bare root command both return an empty error, which Execute maps to status
// 0; parse errors and the command's own error are passed back.
base::Error RunRootCommand(std::span<const std::string> args, const Runners& runners, std::ostream& out) {
  CLI::App root("Continuous backup backup agent/restore worker", "tidewatch");
  // Defaults are part of each option's help line.
  root.option_defaults()->always_capture_default();
  // A subcommand copies the root's option defaults when it is added, so always_capture_default
  // must be set before these calls.
  const Command commands[] = {
      AddBackupCommand(root, runners.backup),
      AddRestoreCommand(root, runners.restore),
      AddCollectLogsCommand(root, runners.collect_logs),
  };

  // The pointers refer to the strings in args, which must stay unchanged until the parse is done.
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  // The parser takes the first element as the program name, so an empty args still needs one.
  if (argv.empty()) argv.push_back("tidewatch");
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // The root's help delegates to a subcommand already seen, so "backup --help" shows the options
    // of backup. Both help exceptions derive from ParseError, so its handler has to come last.
    out << root.help();
    return {};
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return {};
  } catch (const CLI::ParseError& e) {
    return base::Error::New(e.what());
  }

  // The first parsed entry in table order runs, and its result is the result of the whole call.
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
  // Help text is pushed out before an error line may go to standard error, so buffering cannot
  // swap them.
  std::cout.flush();
  if (err) {
    // Standard error is the last place to tell; the exit status still says the command failed.
    if (!ErrorReported(err)) (void)utils::logging::setup::WriteStderr("Error: " + err.Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace backup::cmd::tidewatch::cmd
