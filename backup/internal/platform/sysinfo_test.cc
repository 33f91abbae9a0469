#include "backup/internal/platform/sysinfo.h"
#include "toolshed/testutil/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace backup::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records every command and answers without running anything; "sar 1 10" fails.
struct FakeRunner {
  std::vector<std::string> commands;
  CommandRunner Runner() {
    return [this](std::string_view command) -> base::Result<std::string> {
      commands.emplace_back(command);
      if (command == "sar 1 10") return std::unexpected(base::Error::New("failed to run 'sar 1 10': sh: 1: sar: not found"));
      return "output of " + std::string(command);
    };
  }
};

const NetworkHosts kLoopback{"127.0.0.1", "127.0.0.1", "127.0.0.1"};

TEST(GetAllSystemInfo, RunsEveryCommandInOrderUnderItsSection) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"System Info", "uname -a"},
      {"Uptime", "uptime"},
      {"Last Login", "last"},
      {"Time", "date; date -u"},
      {"NTP Time", "ntpdate -q 127.0.0.1 || nc 127.0.0.1 13 || netcat 127.0.0.1 13"},
      {"NTP Peers", "ntpq -p"},
      {"Top", "top -Hb -n1 || top -H n1"},
      {"Process List", "ps -Aww -o user,pid,ppid,pcpu,pri,nice,vsize,rss,tty,stat,start,comm"},
      {"Network Configuration", "ifconfig -a"},
      {"Network Status", "netstat -anp || netstat -an"},
      {"Network Routing Table", "netstat -rn"},
      {"Arp Cache", "arp -na"},
      {"Raw /etc/hosts", "cat /etc/hosts"},
      {"Raw /etc/resolv.conf", "cat /etc/resolv.conf"},
      {"Filesystem Information", "df -ha"},
      {"System Activity Reporter", "sar 1 10"},
      {"DNS Lookup", "dig @127.0.0.1 '127.0.0.1'"},
      {"IOStat", "iostat -x -p ALL 1 10 || iostat -x 1 10"},
      {"Dmesg", "dmesg"},
      {"ls -lRai", "ls -lRai /var/lib/archive"},
      {"ulimit", "ulimit -a"},
  };
  FakeRunner fake;
  const std::string report = GetAllSystemInfo("/var/lib/archive", false, fake.Runner(), kLoopback);

  const std::string separator(78, '=');
  std::string expected;
  std::vector<std::string> commands;
  for (const auto& [name, command] : want) {
    const std::string body =
        command == "sar 1 10" ? "failed to run 'sar 1 10': sh: 1: sar: not found" : "output of " + command;
    expected += separator + "\n" + name + "\n" + command + "\n" + separator + "\n" + body + "\n";
    commands.push_back(command);
  }
  EXPECT_EQ(report, expected);
  EXPECT_EQ(fake.commands, commands);
}

TEST(GetAllSystemInfo, SkipLeavesTheArchiveListingUnrun) {
  FakeRunner fake;
  const std::string report = GetAllSystemInfo("", true, fake.Runner(), kLoopback);
  const std::string separator(78, '=');
  EXPECT_THAT(report, HasSubstr(separator + "\nls -lRai\nls -lRai \n" + separator + "\n<skipped>\n"));
  for (const std::string& command : fake.commands) EXPECT_THAT(command, Not(StartsWith("ls")));
  EXPECT_EQ(fake.commands.size(), 20u);
}

TEST(SystemInfoGatherer, FailingCommandGivesItsErrorAsBody) {
  const SystemInfoGatherer missing("Missing", "tidewatch-no-such-command --version", false);
  const std::string body = missing.Execute(false, SystemRunner());
  EXPECT_THAT(body, StartsWith("failed to run 'tidewatch-no-such-command --version': "));
  EXPECT_THAT(body, HasSubstr("not found"));
}

// Directory names that would run commands, split into words or read as options if pasted bare.
// The listing command is run for real on each (ls of a local temporary directory).
TEST(SystemInfoGatherer, ArchiveDirectoryCannotChangeTheCommand) {
  const toolshed::testutil::TempDir tmp("sysinfo_test");
  ASSERT_TRUE(tmp.ok());
  const std::filesystem::path root = tmp.path();
  const std::vector<std::string> names = {
      "x'; touch CANARY; echo '",
      "$(touch CANARY)",
      "`touch CANARY`",
      "a b\nc\t\"d\" * ~ \\",
      "-rf --version",
  };
  for (const std::string& name : names) {
    std::filesystem::create_directory(root / name);
    std::ofstream(root / name / "inside.txt") << "x";

    // An absolute path, and the name relative to the working directory (where a leading "-"
    // matters).
    for (const std::string& dir : {(root / name).string(), name}) {
      const std::string command = SystemInfoGatherers(dir, kLoopback)[19].Command();
      const std::string body =
          SystemInfoGatherer("ls", "cd " + ShellQuote(root.string()) + " && " + command, false).Execute(false, SystemRunner());
      EXPECT_THAT(body, HasSubstr("inside.txt")) << command;
      EXPECT_FALSE(std::filesystem::exists(root / "CANARY")) << command;
      EXPECT_FALSE(std::filesystem::exists(root / name / "CANARY")) << command;
    }
  }
}

TEST(ShellQuote, IsOneShellWord) {
  const std::vector<std::string> texts = {
      "", "plain-/path_1.2", "two words", "it's", "''", "$HOME $(id) `id`", "\"q\" \\n", "line\nend", "*?[a]", "~user",
  };
  for (const std::string& text : texts) {
    base::Result<std::string> echoed = SystemRunner()("printf '[%s]' " + ShellQuote(text));
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(*echoed, "[" + text + "]") << ShellQuote(text);
  }
  EXPECT_EQ(ShellQuote("/opt/archive"), "/opt/archive");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(NetworkHostsFromEnvironment, SettingsReachTheCommands) {
  struct Case {
    const char* value;  // for all three variables; nullptr unsets them
    std::string ntp;
    std::string dig;
  };
  const std::vector<Case> cases = {
      {nullptr, "ntpdate -q pool.ntp.org || nc time.nist.gov 13 || netcat time.nist.gov 13", "dig '127.0.0.1'"},
      {"", "ntpdate -q pool.ntp.org || nc time.nist.gov 13 || netcat time.nist.gov 13", "dig '127.0.0.1'"},
      {"::1", "ntpdate -q ::1 || nc ::1 13 || netcat ::1 13", "dig @::1 '127.0.0.1'"},
      {"-oProxy", "ntpdate -q pool.ntp.org || nc time.nist.gov 13 || netcat time.nist.gov 13", "dig '127.0.0.1'"},
      {"h; reboot", "ntpdate -q 'h; reboot' || nc 'h; reboot' 13 || netcat 'h; reboot' 13", "dig @'h; reboot' '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    ScopedEnv ntp("OV_SYSINFO_NTP_SERVER", c.value);
    ScopedEnv daytime("OV_SYSINFO_DAYTIME_SERVER", c.value);
    ScopedEnv dns("OV_SYSINFO_DNS_SERVER", c.value);
    const std::vector<SystemInfoGatherer> gatherers = SystemInfoGatherers("", NetworkHostsFromEnvironment());
    EXPECT_EQ(gatherers[4].Command(), c.ntp) << (c.value ? c.value : "unset");
    EXPECT_EQ(gatherers[16].Command(), c.dig) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace backup::platform
