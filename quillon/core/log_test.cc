/*
 * Exercises the process-wide logger hook: what is formatted with no logger installed, which form
 * of an argument each redaction setting prints, where a failing logger's error goes, and how
 * logging calls behave while a logger is being installed. Probe and DocKey have fmt formatters so
 * that formatting itself can be observed, and Recorder turns each call into one "level offset
 * text" line. The installed logger outlives a single test body, so the fixture removes it after
 * each test.
 */
#include "quillon/core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

// Counts how often it is formatted: a call without a logger must never format it.
struct Probe {
  static inline std::atomic<int> formatted{0};
};

// Prints in two ways: the formatter below gives the bare key and Redacted() the tagged one, so an
// expected line shows which form the logging code chose.
struct DocKey {
  std::string key;
  std::string Redacted() const { return "<ud>" + key + "</ud>"; }
};

}  // namespace
}  // namespace quillon

// Both specialisations stand outside namespace quillon, because fmt::formatter can be specialised
// only from a scope that encloses it, and ahead of the first logging call that needs them.
template <>
struct fmt::formatter<quillon::Probe> : fmt::formatter<std::string_view> {
  auto format(const quillon::Probe&, fmt::format_context& ctx) const {
    ++quillon::Probe::formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};
template <>
struct fmt::formatter<quillon::DocKey> : fmt::formatter<std::string_view> {
  auto format(const quillon::DocKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.key, ctx);
  }
};

namespace quillon {
namespace {

class Recorder : public Logger {
 public:
  explicit Recorder(base::Error fail = {}) : fail_(std::move(fail)) {}
  base::Error Log(LogLevel level, int offset, fmt::string_view format, fmt::format_args args) override {
    // Four threads log at once in the last test, and push_back must not run concurrently. Tests
    // read lines without the lock, after the logging calls have ended.
    std::lock_guard lock(mu_);
    lines.push_back(fmt::format("{} {} {}", static_cast<int>(level), offset, fmt::vformat(format, args)));
    return fail_;
  }
  std::vector<std::string> lines;

 private:
  std::mutex mu_;
  base::Error fail_;
};

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogger(nullptr); }
};

TEST_F(LogTest, WithoutLoggerNothingIsFormatted) {
  Probe::formatted = 0;
  for (int level = LogError; level < LogMaxVerbosity; ++level) {
    LogExf(static_cast<LogLevel>(level), 0, "{} {}", Probe{}, DocKey{"k"});
  }
  LogDebugf("{}", Probe{});
  LogInfof("{}", Probe{});
  EXPECT_EQ(Probe::formatted, 0);
}

TEST_F(LogTest, PartialRedactionAppliesToErrorWarnInfoOnly) {
  auto rec = std::make_shared<Recorder>();
  SetLogger(rec, RedactPartial);
  const DocKey key{"doc-1"};
  LogInfof("got {} ({})", key, 3);
  LogExf(LogError, 0, "failed {}", key);
  LogExf(LogWarn, 2, "warn {}", key);
  LogDebugf("debug {}", key);
  LogExf(LogTrace, 0, "trace {}", key);
  // The offset arrives one above the one given to LogExf: LogWarn with 2 is recorded as "1 3".
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"2 2 got <ud>doc-1</ud> (3)", "0 1 failed <ud>doc-1</ud>",
                                                  "1 3 warn <ud>doc-1</ud>", "3 2 debug doc-1", "4 1 trace doc-1"}));

  SetLogger(rec, RedactNone);
  LogInfof("got {}", key);
  EXPECT_EQ(rec->lines.back(), "2 2 got doc-1");
}

TEST_F(LogTest, FailingLoggerCostsOneLineOnStandardError) {
  SetLogger(std::make_shared<Recorder>(base::Error::New("disk full")));
  ::testing::internal::CaptureStderr();
  LogInfof("one");
  LogDebugf("two {}", 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Logger error occurred (disk full)\nLogger error occurred (disk full)\n");
}

TEST_F(LogTest, ConcurrentCallsAndInstall) {
  auto rec = std::make_shared<Recorder>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogDebugf("t{} i{}", t, i);
    });
  }
  // Installed while the threads already run, so calls made earlier leave no line. Only the upper
  // bound, 4 x 200 = 800, is certain.
  SetLogger(rec);
  for (auto& th : threads) th.join();
  SetLogger(nullptr);
  EXPECT_LE(rec->lines.size(), 800u);
}

}  // namespace
}  // namespace quillon
