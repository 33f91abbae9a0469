#include "backup/internal/utils/logging/setup/interceptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "backup/internal/utils/crash/crash.h"
#include "backup/internal/utils/logging/setup/stderr.h"
#include "plumelog/plumelog.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::utils::logging::setup {
namespace {

using ::testing::HasSubstr;

// A fresh directory per test, and every process-wide setting put back afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  void TearDown() override {
    plumelog::ResetForTesting();
    SetStderr({});
    crash::SetCrashOutput(-1);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::shared_ptr<LogFile> Open(const std::string& name) const {
    auto f = LogFile::Open(Path(name), O_WRONLY | O_APPEND | O_CREAT, 0644);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? *f : nullptr;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  toolshed::testutil::TempDir tmp_{"tw-logging"};
  const std::string& dir_ = tmp_.path();
};

using InterceptorTest = LogFileTest;

TEST_F(InterceptorTest, StampsEachWriteWithLocalTime) {
  // 2025-03-07 07:05:03.007 UTC.
  const base::Time instant = base::Time::Date(2025, 3, 7, 7, 5, 3, 7'000'000);
  const struct {
    base::Time now;
    std::string want;
  } cases[] = {
      {instant.In(2 * 3600), "2025-03-07T09:05:03.007+02:00 line\n"},
      {instant, "2025-03-07T07:05:03.007+00:00 line\n"},
      {instant.In(-(3 * 3600 + 30 * 60)), "2025-03-07T03:35:03.007-03:30 line\n"},
  };
  for (const auto& c : cases) {
    auto file = Open("stamped.log");
    Interceptor ic(file, false, [&] { return c.now; });
    base::Result<size_t> n = ic.Write("line\n");
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want.size());
    ASSERT_FALSE(ic.Close());
    EXPECT_EQ(Read("stamped.log"), c.want);
    std::filesystem::remove(Path("stamped.log"));
  }
}

TEST_F(InterceptorTest, WithoutFileEverythingIsInvalid) {
  Interceptor ic(nullptr, false);
  base::Result<size_t> n = ic.Write("x");
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrInvalid));
  const base::Error err = ic.Close();
  EXPECT_TRUE(base::Is(err, ErrInvalid));
  EXPECT_EQ(err.Message(), "invalid argument");
}

TEST_F(InterceptorTest, WritesAfterCloseNeverReachAReusedDescriptor) {
  Interceptor ic(Open("first.log"), false);
  ASSERT_FALSE(ic.Close());
  const base::Error again = ic.Close();
  EXPECT_TRUE(base::Is(again, ErrClosed));
  EXPECT_EQ(again.Message(), "close " + Path("first.log") + ": file already closed");

  // The kernel hands the freed descriptor number to the next file opened.
  auto second = Open("second.log");
  base::Result<size_t> n = ic.Write("late\n");
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrClosed));
  EXPECT_EQ(Read("second.log"), "");
  EXPECT_EQ(Read("first.log"), "");
}

TEST_F(InterceptorTest, NewInterceptorRoutesPlumelogStderrAndCrashReports) {
  auto ic = NewInterceptor(Open("cmd.log"), false);
  plumelog::Log("hello {}", 1);
  plumelog::Warnf("careful");
  ASSERT_FALSE(WriteStderr("Error: unknown flag\n"));
  crash::WriteCrashReport("crash report text\n");
  ASSERT_FALSE(ic->Close());
  plumelog::Log("after close");  // silently lost
  // Once the command has closed its file, what the program still reports (the command's error)
  // reaches the terminal again.
  ASSERT_FALSE(WriteStderr("after close\n"));

  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )";
  const std::string got = Read("cmd.log");
  const std::string want = stamp + "hello 1\n" +                                     //
                           stamp + "WARN: careful -- \\S+ at interceptor_test\\.cc:\\d+\n" +  //
                           "Error: unknown flag\n"                                     //
                           "crash report text\n";
  EXPECT_TRUE(RE2::FullMatch(got, want)) << got;
}

TEST_F(InterceptorTest, WithoutFileLeavesStderrAlone) {
  auto file = Open("other.log");
  SetStderr([file](std::string_view text) { return file->Write(text); });
  auto ic = NewInterceptor(nullptr, false);
  ASSERT_FALSE(WriteStderr("kept\n"));
  EXPECT_EQ(Read("other.log"), "kept\n");
}

using CrashOutputTest = LogFileTest;

TEST_F(CrashOutputTest, UncaughtExceptionIsReportedInTheFile) {
  EXPECT_DEATH(
      {
        auto file = Open("crash.log");
        crash::SetCrashOutput(*file->Dup());
        try {
          throw std::runtime_error("boom");
        } catch (...) {
          std::terminate();  // as for an exception that nothing catches
        }
      },
      "what\\(\\):  boom");
  const std::string got = Read("crash.log");
  EXPECT_THAT(got, HasSubstr("terminate called after throwing an instance of 'std::runtime_error'\n  what():  boom\n"));
  EXPECT_THAT(got, HasSubstr("fatal signal SIGABRT\nbacktrace:\n"));
}

}  // namespace
}  // namespace backup::utils::logging::setup
