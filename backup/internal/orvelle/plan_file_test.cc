// The sink's plan file: written whole, replaced atomically, left as it was by a failed write, and
// never torn by a kill. The failures and kills happen in forked children, which only write files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/orvelle/sink.h"
#include "backup/internal/plan/plan.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::orvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A restore plan of n buckets; its encoding grows with n.
std::shared_ptr<plan::Plan> PlanOf(int buckets) {
  std::vector<value::BucketMapping> mappings;
  for (int i = 0; i < buckets; ++i) {
    value::BucketMapping m;
    m.source_bucket = m.sink_bucket = fmt::format("bucket-{}", i);
    m.source_uuid = m.sink_uuid = fmt::format("{:032x}", i);
    m.source_manifest = std::make_shared<value::Manifest>();
    m.sink_manifest = std::make_shared<value::Manifest>();
    mappings.push_back(std::move(m));
  }
  plan::services::data::PlanOptions options;
  options.transfer_type = value::TransferTypeRestore;
  return plan::NewPlan(mappings, options, {});
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory's entries other than plan.json.
std::vector<std::string> Others(const std::string& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.path().filename() != kPlanFileName) out.push_back(e.path().filename().string());
  return out;
}

std::unique_ptr<Sink> FileSink(const std::string& restore_dir) {
  SinkOptions options;
  options.RestoreDirectory = restore_dir;
  options.BackupName = "base";
  return NewSink(std::move(options));
}

// Runs fn in a forked child and returns what it wrote to its pipe; the child's exit status is 0
// when fn returned true.
struct ChildResult {
  int status = -1;
  std::string output;
};
ChildResult InChild(const std::function<bool(int out_fd)>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool ok = fn(fds[1]);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(PlanFileTest, WrittenWholeAndReplaced) {
  toolshed::testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string restore_dir = dir.path() + "/restore-1";  // made by the first write, with its parents
  std::unique_ptr<Sink> sink = FileSink(restore_dir);
  const std::string file = restore_dir + "/base/plan.json";

  for (int buckets : {3, 1}) {
    SCOPED_TRACE(buckets);
    const std::shared_ptr<plan::Plan> p = PlanOf(buckets);
    base::Error err = sink->UpdatePlan(*p);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Read(file), plan::EncodePlan(*p).value());
    EXPECT_TRUE(plan::DecodePlan(Read(file)));
    EXPECT_THAT(Others(restore_dir + "/base"), ::testing::IsEmpty());
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0660));
    EXPECT_EQ(fs::status(restore_dir + "/base").permissions(), static_cast<fs::perms>(0770));
  }

  // A plan folder that cannot be made.
  { std::ofstream(dir.path() + "/file") << "x"; }
  base::Error err = FileSink(dir.path() + "/file")->UpdatePlan(*PlanOf(1));
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to create plan directory: ")) << err.Message();
}

// A write that fails, in a directory the writer may not change or cut short by the file-size
// limit, leaves the previous plan as it was and no temporary file.
TEST(PlanFileTest, AFailedWriteLeavesThePreviousFile) {
  // The previous plan's size: the file-size limit lets that much be written again, not more.
  rlim_t previous_size = 0;
  struct Case {
    std::string name;
    std::function<void()> restrict;  // run in the child before it writes
    std::string error;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"unwritable directory",
       [] {
         // Root may write anywhere; another user may not write in root's read-only directory.
         if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
       },
       "failed to create plan directory: ", true},
      {"write cut short",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{previous_size, previous_size};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "write ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("%s: skipped, not running as root\n", c.name.c_str());
      continue;
    }
    toolshed::testutil::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::unique_ptr<Sink> sink = FileSink(dir.path());
    const std::string plan_dir = dir.path() + "/base";
    ASSERT_FALSE(sink->UpdatePlan(*PlanOf(0)));
    const std::string before = Read(plan_dir + "/plan.json");
    previous_size = before.size();
    ASSERT_EQ(::chmod(plan_dir.c_str(), c.needs_root ? 0555 : 0770), 0);

    const std::shared_ptr<plan::Plan> bigger = PlanOf(5);
    ChildResult r = InChild([&](int out) {
      c.restrict();
      base::Error err = sink->UpdatePlan(*bigger);
      WriteAll(out, err ? err.Message() : "");
      return static_cast<bool>(err);
    });
    EXPECT_EQ(r.status, 0) << "the write did not fail: " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.error));
    EXPECT_EQ(Read(plan_dir + "/plan.json"), before);
    EXPECT_THAT(Others(plan_dir), ::testing::IsEmpty());
    ::chmod(plan_dir.c_str(), 0770);
  }
}

// A child rewrites the plan in a loop, alternating plans of different sizes, and is killed at a
// random moment: the file then holds one of them whole, every time.
TEST(PlanFileTest, AKillAtAnyMomentLeavesAWholePlan) {
  // Fixed so a failure can be replayed; TW_CRASH_SEED tries others.
  const char* seed_env = std::getenv("TW_CRASH_SEED");
  const uint32_t seed = seed_env ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10)) : 20261227;
  std::printf("plan file crash test seed %u (TW_CRASH_SEED)\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);

  toolshed::testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::unique_ptr<Sink> sink = FileSink(dir.path());
  const std::string file = dir.path() + "/base/plan.json";
  const std::vector<std::shared_ptr<plan::Plan>> plans = {PlanOf(1), PlanOf(40), PlanOf(7), PlanOf(200)};
  std::vector<std::string> encoded;
  for (const auto& p : plans) encoded.push_back(plan::EncodePlan(*p).value());

  constexpr int kTrials = 40;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {}", trial));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (std::size_t i = 0;; ++i) {
        if (sink->UpdatePlan(*plans[i % plans.size()])) ::_exit(1);
        if (i == 0) {
          WriteAll(ready[1], "r");
          ::close(ready[1]);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A write takes from tens of microseconds to a few milliseconds (the syncs).
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "the writer failed before its first plan";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself";

    const std::string now = Read(file);
    EXPECT_THAT(encoded, ::testing::Contains(now)) << "plan.json holds " << now.size() << " bytes of no plan written";
    EXPECT_TRUE(plan::DecodePlan(now));
  }
  // Temporary files of interrupted writes may stay beside the plan; they are never read.
  for (const std::string& name : Others(dir.path() + "/base")) EXPECT_THAT(name, ::testing::StartsWith("temporary_"));
}

}  // namespace
}  // namespace backup::orvelle
