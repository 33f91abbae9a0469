/*
 * Logs four records into one in-memory capture, then checks which message and attribute queries
 * find them and that clearing leaves none.
 */
#include "base/slog_capture.h"

#include <gtest/gtest.h>

namespace base::slog {
namespace {

TEST(SlogCaptureTest, MatchesMessageAndOnlyTheAttributesNamed) {
  // The default level, Info, would drop the Debug record below, and the "will retry" check would
  // fail.
  Capture log(Level::Debug);
  log.logger().Warn("failed attempt", "attempt", 1, "error", base::Error::New("vault unreachable"), "n", 7);
  log.logger().Info("failed attempt", "attempt", 2);
  // `With` comes before `WithGroup`, so `req` stays bare while the later keys are written as `g.k`
  // and `g.empty`.
  log.logger().With("req", "a=b").WithGroup("g").Info("plain", "k", "x \"y\"", "empty", "");
  log.logger().Debug("failed attempt, will retry", "attempt", 1);

  EXPECT_EQ(log.Count("failed attempt"), 2u);
  EXPECT_TRUE(log.Has("failed attempt", {{"attempt", "1"}, {"error", "vault unreachable"}}));
  EXPECT_TRUE(log.Has("failed attempt", {{"error", "vault unreachable"}, {"attempt", "1"}})) << "order is free";
  EXPECT_EQ(log.Count("failed attempt", {{"attempt", "2"}}), 1u);
  // Both attributes were logged, but in different records; one record must carry them all.
  EXPECT_FALSE(log.Has("failed attempt", {{"attempt", "2"}, {"error", "vault unreachable"}}));
  EXPECT_FALSE(log.Has("failed attempt", {{"attempt", "3"}}));
  EXPECT_FALSE(log.Has("failed", {})) << "the whole message, not a part of it";
  EXPECT_FALSE(log.Has("failed attempt", {{"error", "vault"}})) << "whole values";
  EXPECT_TRUE(log.Has("plain", {{"req", "a=b"}, {"g.k", "x \"y\""}, {"g.empty", ""}})) << log.Text();
  EXPECT_TRUE(log.Has("failed attempt, will retry", {{"attempt", "1"}}));
  EXPECT_FALSE(log.Has("attempt")) << "an attribute's key is no message";

  log.Clear();
  EXPECT_EQ(log.Count("failed attempt"), 0u);
}

}  // namespace
}  // namespace base::slog
