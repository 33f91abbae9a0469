// The system-information report that log collection stores in its zip: a fixed list of shell
// commands, run one after another, each output under a titled section. The report never fails as
// a whole: a command that cannot run or exits non-zero has its error text as its section's body.
//
// Linux build: the list is the one written for the platform the program first ran on; the
// commands run as they are through "sh -c", and those that only that platform has (or that are
// not installed here) give their error texts as bodies.
//
// Nothing from outside the program can change what a command does: the archive directory and the
// host settings below are pasted in shell-quoted, a relative directory beginning with "-" gets a
// "./" in front so that it cannot be read as an option, and a host setting beginning with "-" is
// ignored. An empty archive directory is pasted as nothing ("ls -lRai " lists the working
// directory).
//
// Hosts that the network commands reach, each read from the environment when the report is built
// (unset or empty: the default):
//   OV_SYSINFO_NTP_SERVER      queried by "ntpdate -q" (default "pool.ntp.org")
//   OV_SYSINFO_DAYTIME_SERVER  whose daytime service (port 13) "nc"/"netcat" read when ntpdate
//                              fails (default "time.nist.gov")
//   OV_SYSINFO_DNS_SERVER      the server "dig" asks (default: none, the system's resolver)
// Tests point them at 127.0.0.1 so that nothing leaves the machine.
//
// Thread safety: no state; call from any thread. GetAllSystemInfo blocks for the whole run (two of
// the commands sample for about ten seconds each).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace backup::platform {

// Runs one shell command line and returns its output, or an error whose text is the section body.
using CommandRunner = std::function<base::Result<std::string>(std::string_view command)>;

// The real runner: toolshed::utils::system::Execute ("sh -c", output and errors together,
// trimmed; failure "failed to run '<command>': <output>").
CommandRunner SystemRunner();

// Where the network commands go; empty dns_server means the system's resolver.
struct NetworkHosts {
  std::string ntp_server = "pool.ntp.org";
  std::string daytime_server = "time.nist.gov";
  std::string dns_server;
};

// The defaults overridden by the OV_SYSINFO_* variables above.
NetworkHosts NetworkHostsFromEnvironment();

// One section of the report.
class SystemInfoGatherer {
 public:
  SystemInfoGatherer(std::string name, std::string command, bool uses_archive_dir)
      : name_(std::move(name)), command_(std::move(command)), uses_archive_dir_(uses_archive_dir) {}

  const std::string& Name() const { return name_; }
  const std::string& Command() const { return command_; }
  bool UsesArchiveDir() const { return uses_archive_dir_; }

  // The section's body: "<skipped>" without running anything when skip_archive_dir_gatherers is
  // set and this command reads the archive directory; otherwise the command's output, or the
  // error's text when it fails.
  std::string Execute(bool skip_archive_dir_gatherers, const CommandRunner& run) const;

 private:
  std::string name_;
  std::string command_;
  bool uses_archive_dir_;
};

// The report's sections, in report order, for the given archive directory and hosts.
std::vector<SystemInfoGatherer> SystemInfoGatherers(std::string_view archive_dir, const NetworkHosts& hosts);

// For every section: a line of 78 "=", the name, the command, the "=" line again and the body,
// each ended by a line end. Uses the real runner and the hosts from the environment.
std::string GetAllSystemInfo(std::string_view archive_dir, bool skip_archive_dir_gatherers);
std::string GetAllSystemInfo(std::string_view archive_dir, bool skip_archive_dir_gatherers, const CommandRunner& run,
                             const NetworkHosts& hosts);

// The text as one shell word: unchanged when it holds only characters the shell never treats
// specially (letters, digits and "@%+=:,./_-"), otherwise in single quotes with each "'" written
// as '\''. The empty text gives ''.
std::string ShellQuote(std::string_view text);

}  // namespace backup::platform
