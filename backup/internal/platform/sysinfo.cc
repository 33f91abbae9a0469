#include "backup/internal/platform/sysinfo.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "toolshed/utils/system/system.h"

namespace backup::platform {
namespace {

constexpr std::string_view kSkipped = "<skipped>";

bool IsShellSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// A host setting from the environment; one that could be read as an option is no host.
void HostFromEnvironment(const char* name, std::string& host) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || *value == '-') return;
  host = value;
}

// The archive directory as one shell word that no command reads as an option.
std::string DirectoryArgument(std::string_view dir) {
  if (dir.empty()) return {};
  if (dir.front() == '-') return ShellQuote("./" + std::string(dir));
  return ShellQuote(dir);
}

std::string NtpCommand(const NetworkHosts& hosts) {
  const std::string ntp = ShellQuote(hosts.ntp_server);
  const std::string daytime = ShellQuote(hosts.daytime_server);
  return fmt::format("ntpdate -q {} || nc {} 13 || netcat {} 13", ntp, daytime, daytime);
}

std::string DigCommand(const NetworkHosts& hosts) {
  if (hosts.dns_server.empty()) return "dig '127.0.0.1'";
  return fmt::format("dig @{} '127.0.0.1'", ShellQuote(hosts.dns_server));
}

}  // namespace

CommandRunner SystemRunner() { return toolshed::utils::system::Execute; }

NetworkHosts NetworkHostsFromEnvironment() {
  NetworkHosts hosts;
  HostFromEnvironment("OV_SYSINFO_NTP_SERVER", hosts.ntp_server);
  HostFromEnvironment("OV_SYSINFO_DAYTIME_SERVER", hosts.daytime_server);
  HostFromEnvironment("OV_SYSINFO_DNS_SERVER", hosts.dns_server);
  return hosts;
}

std::string SystemInfoGatherer::Execute(bool skip_archive_dir_gatherers, const CommandRunner& run) const {
  if (skip_archive_dir_gatherers && uses_archive_dir_) return std::string(kSkipped);
  base::Result<std::string> output = run(command_);
  if (!output) return output.error().Message();
  return std::move(*output);
}

std::vector<SystemInfoGatherer> SystemInfoGatherers(std::string_view archive_dir, const NetworkHosts& hosts) {
  return {
      {"System Info", "uname -a", false},
      {"Uptime", "uptime", false},
      {"Last Login", "last", false},
      {"Time", "date; date -u", false},
      {"NTP Time", NtpCommand(hosts), false},
      {"NTP Peers", "ntpq -p", false},
      {"Top", "top -Hb -n1 || top -H n1", false},
      {"Process List", "ps -Aww -o user,pid,ppid,pcpu,pri,nice,vsize,rss,tty,stat,start,comm", false},
      {"Network Configuration", "ifconfig -a", false},
      {"Network Status", "netstat -anp || netstat -an", false},
      {"Network Routing Table", "netstat -rn", false},
      {"Arp Cache", "arp -na", false},
      {"Raw /etc/hosts", "cat /etc/hosts", false},
      {"Raw /etc/resolv.conf", "cat /etc/resolv.conf", false},
      {"Filesystem Information", "df -ha", false},
      {"System Activity Reporter", "sar 1 10", false},
      {"DNS Lookup", DigCommand(hosts), false},
      {"IOStat", "iostat -x -p ALL 1 10 || iostat -x 1 10", false},
      {"Dmesg", "dmesg", false},
      {"ls -lRai", "ls -lRai " + DirectoryArgument(archive_dir), true},
      {"ulimit", "ulimit -a", false},
  };
}

std::string GetAllSystemInfo(std::string_view archive_dir, bool skip_archive_dir_gatherers) {
  return GetAllSystemInfo(archive_dir, skip_archive_dir_gatherers, SystemRunner(), NetworkHostsFromEnvironment());
}

std::string GetAllSystemInfo(std::string_view archive_dir, bool skip_archive_dir_gatherers, const CommandRunner& run,
                             const NetworkHosts& hosts) {
  const std::string separator(78, '=');
  std::string report;
  for (const SystemInfoGatherer& gatherer : SystemInfoGatherers(archive_dir, hosts)) {
    fmt::format_to(std::back_inserter(report), "{0}\n{1}\n{2}\n{0}\n{3}\n", separator, gatherer.Name(),
                   gatherer.Command(), gatherer.Execute(skip_archive_dir_gatherers, run));
  }
  return report;
}

std::string ShellQuote(std::string_view text) {
  if (!text.empty()) {
    bool safe = true;
    for (char c : text) safe = safe && IsShellSafe(c);
    if (safe) return std::string(text);
  }
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace backup::platform
