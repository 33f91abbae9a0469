/*
 * Exercises the logging hook from three entrances: the SDK's own log functions, the core client's
 * functions that arrive through the bridge, and the gRPC client's structured logger. Most tests
 * install a RecordingLogger for a scope and compare the lines, levels and call depths it took. The
 * hook is process-wide, so a test must leave no logger installed for the next one.
 */
#include "plover/logging.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/slog.h"
#include "plover/logging_rpc.h"
#include "plover/logging_test_util.h"
#include "quillon/core/log.h"

namespace plover {
namespace {

// An argument that counts how often it is formatted.
struct Counted {
  // Points at the test's counter, so a count made through a const reference still reaches the
  // test.
  int* formats;
};

}  // namespace
}  // namespace plover

template <>
struct fmt::formatter<plover::Counted> : fmt::formatter<std::string_view> {
  auto format(const plover::Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace plover {
namespace {

TEST(LogExfTest, WithoutALoggerNothingIsFormatted) {
  int formats = 0;
  // No logger is installed yet, so logExf returns before it touches the argument.
  logExf(LogError, 0, "{}", Counted{&formats});
  logDebugf("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);

  testutil::RecordingLogger logger;
  logExf(LogWarn, 0, "a {} b {}", Counted{&formats}, 7);
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(logger.Take(), (std::vector<testutil::LogLine>{{LogWarn, "a counted b 7"}}));
}

TEST(LogExfTest, AddsItsOwnFrameToTheCallDepth) {
  testutil::RecordingLogger logger;
  logExf(LogInfo, 2, "x");
  logTracef("y");
  const auto lines = logger.Take();
  ASSERT_EQ(lines.size(), 2u);
  // The 2 passed in plus the one logExf adds.
  EXPECT_EQ(lines[0].offset, 3);
  // logTracef passes 1 for its own frame and logExf adds another.
  EXPECT_EQ(lines[1].offset, 2);
  EXPECT_EQ(lines[1].level, LogTrace);
}

// The SDK's logger gets the core client's lines too, at their levels and with the bridge's frame
// in the call depth, and neither hook keeps it once it is replaced.
TEST(LogExfTest, TheCoreClientsLinesReachTheSdksLogger) {
  {
    testutil::RecordingLogger logger;
    quillon::LogExf(quillon::LogWarn, 0, "core {}", 7);
    quillon::LogDebugf("core debug");
    logInfof("sdk");
    const auto lines = logger.Take();
    EXPECT_EQ(lines, (std::vector<testutil::LogLine>{{LogWarn, "core 7"}, {LogDebug, "core debug"}, {LogInfo, "sdk"}}));
    ASSERT_EQ(lines.size(), 3u);
    // The call starts at 0; the bridge adds one for its own frame, and the other was added before
    // the line reached it.
    EXPECT_EQ(lines[0].offset, 2);
  }
  // The recorder's scope has ended, so the core hook must be empty again and format nothing.
  int formats = 0;
  quillon::LogExf(quillon::LogError, 0, "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
}

class FailingLogger final : public Logger {
 public:
  base::Error Log(LogLevel, int, fmt::string_view, fmt::format_args) override { return base::Error::New("disk full"); }
};

TEST(LogExfTest, AFailingLoggerIsReportedOnStandardError) {
  SetLogger(std::make_shared<FailingLogger>());
  ::testing::internal::CaptureStderr();
  logErrorf("lost {}", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Uninstalls the failing logger, or later tests would log into it.
  SetLogger(nullptr);
  EXPECT_EQ(err, "Logger error occurred (disk full)\n");
}

TEST(RPCClientLoggerTest, LevelsMapOntoTheSdksLevels) {
  using base::slog::Level;
  using base::slog::LevelOf;
  const std::vector<std::pair<Level, LogLevel>> cases = {
      {Level::Debug, LogDebug}, {Level::Info, LogInfo},   {Level::Warn, LogWarn},
      {Level::Error, LogError}, {LevelOf(12), LogError},  // above error, as a fatal record is
      {LevelOf(2), LogDebug},   {LevelOf(-8), LogDebug},  // levels without a name
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(base::slog::LevelString(in));
    EXPECT_EQ(logLevelOf(in), want);
  }
}

TEST(RPCClientLoggerTest, ForwardsTheMessageAndFieldsWithoutTimeOrLevel) {
  testutil::RecordingLogger logger;
  const base::slog::Logger rpc = newRPCClientLogger();
  rpc.Error("dial failed", "target", "127.0.0.1:18098", "attempt", 3);
  // The record's own level and time come first and are dropped; these two fields share their keys
  // but arrive after the pending flags are cleared.
  rpc.With("conn", 2).Debug("handshake", "level", "1.3", "time", "late");
  rpc.WithGroup("tls").Log(base::slog::LevelOf(12), "fatal", "peer", "a b");

  const auto lines = logger.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogError);
  EXPECT_EQ(lines[0].text, "msg=\"dial failed\" target=127.0.0.1:18098 attempt=3");
  // Handle passes 2 and logExf adds one.
  EXPECT_EQ(lines[0].offset, 3);
  EXPECT_EQ(lines[1].level, LogDebug);
  // Fields that happen to be named like the record's own parts are kept.
  EXPECT_EQ(lines[1].text, "msg=handshake conn=2 level=1.3 time=late");
  EXPECT_EQ(lines[2].level, LogError);
  EXPECT_EQ(lines[2].text, "msg=fatal tls.peer=\"a b\"");
}

}  // namespace
}  // namespace plover
