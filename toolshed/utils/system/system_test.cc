#include "toolshed/utils/system/system.h"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/slog_capture.h"

namespace toolshed::utils::system {
namespace {

TEST(Execute, OutputAndFailures) {
  struct Case {
    std::string command;
    base::Result<std::string> want;
  };
  auto failure = [](std::string text) { return std::unexpected(base::Error::New(std::move(text))); };
  const std::vector<Case> cases = {
      {"printf '  two\\nlines \\n\\n'", "two\nlines"},
      {"echo out; echo err >&2", "out\nerr"},
      {"cat", ""},  // standard input is empty, not the caller's
      {"echo boom >&2; exit 1", failure("failed to run 'echo boom >&2; exit 1': boom")},
      {"exit 3", failure("failed to run 'exit 3': exit status 3")},
      {"kill -KILL $$", failure("failed to run 'kill -KILL $$': signal: killed")},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = Execute(c.command);
    if (c.want) {
      ASSERT_TRUE(got) << c.command << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.command;
    } else {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

TEST(Cached, OnlyTheFirstCallerSeesTheFailure) {
  int calls = 0;
  detail::Cached<uint64_t> failing([&]() -> base::Result<uint64_t> {
    ++calls;
    return std::unexpected(base::Error::New("no memory facts"));
  });
  base::Result<uint64_t> first = failing.Get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "no memory facts");
  base::Result<uint64_t> second = failing.Get();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);

  detail::Cached<std::string> version([&]() -> base::Result<std::string> {
    ++calls;
    return "6.1.0";
  });
  EXPECT_EQ(version.Get().value_or(""), "6.1.0");
  EXPECT_EQ(version.Get().value_or(""), "6.1.0");
  EXPECT_EQ(calls, 2);
}

TEST(GetInformation, FailuresAreLoggedOnceAndReplaced) {
  detail::Cached<std::string> version(
      []() -> base::Result<std::string> { return std::unexpected(base::Error::New("uname: not here")); });
  detail::Cached<uint64_t> memory([]() -> base::Result<uint64_t> { return std::unexpected(base::Error::New("no sysinfo")); });
  const detail::Sources sources{
      .hostname = []() -> base::Result<std::string> { return std::unexpected(base::Error::New("no name")); },
      .version = [&] { return version.Get(); },
      .total_memory = [&] { return memory.Get(); },
      .num_cpu = [] { return 3; },
  };
  base::slog::Capture log;

  const Information first = detail::GetInformation(&log.logger(), sources);
  EXPECT_EQ(log.Text(),
            "level=ERROR msg=\"failed to system hostname\" error=\"no name\"\n"
            "level=ERROR msg=\"failed to get system version\" error=\"uname: not here\"\n"
            "level=ERROR msg=\"failed to get system total memory\" error=\"no sysinfo\"\n");
  EXPECT_EQ(first.String(), "Hostname: unavailable OS: linux Version: unavailable Arch: amd64 vCPU: 3 Memory: 0 (0B)");

  // The cached facts fail only once; the host name is asked every time.
  log.Clear();
  const Information second = detail::GetInformation(&log.logger(), sources);
  EXPECT_EQ(log.Text(), "level=ERROR msg=\"failed to system hostname\" error=\"no name\"\n");
  EXPECT_EQ(second.version, "unavailable");
  EXPECT_EQ(second.memory, 0u);
}

TEST(Information, String) {
  const Information info{"node1", "linux", "6.1.0-18-amd64", "amd64", 6, uint64_t{16} << 30};
  EXPECT_EQ(info.String(),
            "Hostname: node1 OS: linux Version: 6.1.0-18-amd64 Arch: amd64 vCPU: 6 Memory: 17179869184 (16.00GiB)");
}

TEST(NumCPU, ThreeQuartersAtLeastOne) {
  const std::vector<std::pair<int, int>> cases = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 6}, {16, 12}, {0, 1}};
  for (const auto& [processors, want] : cases) EXPECT_EQ(detail::ThreeQuarters(processors), want) << processors;
  EXPECT_GE(NumCPU(), 1);
}

// The facts of this host, against what the shell and /proc say.
TEST(GetInformation, ThisHost) {
  base::slog::Capture log;
  const Information info = GetInformation(&log.logger());
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.vcpu, NumCPU());
  EXPECT_EQ(base::Result<std::string>(info.version), Execute("uname -r"));
  EXPECT_EQ(base::Result<std::string>(info.hostname), Execute("hostname"));

  std::ifstream meminfo("/proc/meminfo");
  const std::string text((std::istreambuf_iterator<char>(meminfo)), std::istreambuf_iterator<char>());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(MemTotal:\s+(\d+) kB)"))) << text;
  EXPECT_EQ(info.memory, std::stoull(m[1].str()) * 1024);
}

}  // namespace
}  // namespace toolshed::utils::system
