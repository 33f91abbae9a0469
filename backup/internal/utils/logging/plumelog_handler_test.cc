/*
 * Checks the bridge by logging through it and comparing the console text that plumelog produces.
 * The fixture captures that output for the length of a test, with caller notes switched on; tests
 * that compare whole lines switch them off first. The cases cover formatting, the level mapping in
 * Handle, the separate threshold in Enabled, the place of the caller note, and concurrent use of
 * handlers that share a buffer.
 */
#include "backup/internal/utils/logging/plumelog_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plumelog/plumelog.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::utils::logging {
namespace {

namespace slog = base::slog;

// Collects plumelog's lines, without time or colour.
class PlumelogOutput : public ::testing::Test {
 protected:
  // The capture is held in an optional so that it starts here and ends in TearDown, around each
  // test body.
  void SetUp() override { log_.emplace(toolshed::testutil::ConsoleLogCapture::Options{.caller = true}); }
  void TearDown() override { log_.reset(); }

  std::string Take() { return log_->Take(); }

 private:
  std::optional<toolshed::testutil::ConsoleLogCapture> log_;
};

using PlumelogHandlerTest = PlumelogOutput;

TEST_F(PlumelogHandlerTest, ForwardsMessageAndAttributes) {
  // With caller notes on, each expected text would also need the note that follows the message.
  plumelog::SetIncludeCaller(false);
  const struct {
    std::string name;
    std::string prefix;
    std::function<void(const slog::Logger&)> log;
    std::string want;
  } cases[] = {
      {"no attributes", "(Archive)", [](const slog::Logger& l) { l.Info("opened archive"); }, "(Archive) opened archive\n"},
      {"empty prefix", "", [](const slog::Logger& l) { l.Info("copied", "bucket", "b", slog::Int("vbid", 3)); },
       "copied | {\"bucket\":\"b\",\"vbid\":3}\n"},
      {"two-part prefix", "(Value) (Data Ranges)", [](const slog::Logger& l) { l.Info("wrote", "n", 1); },
       "(Value) (Data Ranges) wrote | {\"n\":1}\n"},
      {"built-in keys dropped at any depth", "",
       [](const slog::Logger& l) {
         // Mixes loose key and value pairs with a ready-made group. The built-in names go from
         // both the top level and "g", leaving k and n.
         l.Info("m", "time", "t", "level", "l", "msg", "x", "k", 1,
                slog::Group("g", {slog::String("msg", "a"), slog::String("time", "b"), slog::Int("n", 2)}));
       },
       "m | {\"k\":1,\"g\":{\"n\":2}}\n"},
      {"only built-in keys", "(Storage)", [](const slog::Logger& l) { l.Info("m", "time", "t", "msg", "x"); },
       "(Storage) m\n"},
      {"derived attributes and groups", "",
       [](const slog::Logger& l) { l.With("worker", 1).WithGroup("task").With("level", 3).Info("done", "vbid", 7); },
       "done | {\"worker\":1,\"task\":{\"vbid\":7}}\n"},
      {"user data", "", [](const slog::Logger& l) { l.Info("read", UserDataAttr("key", "doc-1")); },
       "read | {\"key\":\"<ud>doc-1</ud>\"}\n"},
  };
  for (const auto& c : cases) {
    c.log(NewPlumelogLogger(c.prefix));
    EXPECT_EQ(Take(), c.want) << c.name;
  }
}

TEST_F(PlumelogHandlerTest, MapsLevels) {
  // The most verbose level, so that plumelog itself holds back none of the lines and an empty
  // result can come only from the handler.
  plumelog::SetLevel(plumelog::LevelTrace);
  plumelog::SetIncludeCaller(false);
  auto handler = NewPlumelogHandler("");
  const struct {
    int level;
    std::string want;
  } cases[] = {
      {-6, "TRAC: m\n"}, {-5, "TRAC: m\n"}, {-4, "DEBU: m\n"}, {-3, "m\n"}, {0, "m\n"},  {1, "WARN: m\n"},
      {4, "WARN: m\n"},  {5, "ERRO: m\n"},  {8, "ERRO: m\n"},  {9, ""},     {12, ""},
  };
  for (const auto& c : cases) {
    // Straight to Handle: the mapping applies whatever Enabled says.
    slog::Record record;
    record.message = "m";
    record.level = slog::LevelOf(c.level);
    // A false Error is success, so levels 9 and 12 must return without failure although they write
    // nothing.
    ASSERT_FALSE(handler->Handle(base::Context::Background(), record));
    EXPECT_EQ(Take(), c.want) << "level " << c.level;
  }
}

TEST_F(PlumelogHandlerTest, EnabledFollowsPlumelogLevel) {
  auto handler = NewPlumelogHandler("");
  const struct {
    int plumelog_level;
    int lowest;
  } cases[] = {{0, -5}, {1, -4}, {2, 0}, {3, 4}, {4, 8}, {5, 9}, {7, 0}};
  // The last pair, 7, is not a plumelog level and checks the fallback to 0.
  for (const auto& c : cases) {
    plumelog::SetLevel(static_cast<plumelog::LogLevel>(c.plumelog_level));
    const auto ctx = base::Context::Background();
    EXPECT_TRUE(handler->Enabled(ctx, slog::LevelOf(c.lowest))) << c.plumelog_level;
    // Together with the check above this fixes the exact boundary: at plumelog level 3 a record at
    // 4 is accepted and one at 3 is not.
    EXPECT_FALSE(handler->Enabled(ctx, slog::LevelOf(c.lowest - 1))) << c.plumelog_level;
  }

  // At plumelog's normal level DEBUG records never reach the handler.
  plumelog::SetLevel(plumelog::LevelNormal);
  const slog::Logger logger = NewPlumelogLogger("");
  // Debug is -4, below the threshold of 0, so the captured text must hold the Info line alone.
  logger.Debug("hidden");
  logger.Info("shown");
  EXPECT_EQ(Take(), "shown\n");
}

TEST_F(PlumelogHandlerTest, CallerNoteStartsTheNextLine) {
  NewPlumelogLogger("(Archive)").Warn("slow", "k", 1);
  const std::string got = Take();
  // The JSON object brings its own line end, which is why the note sits on a line by itself. The
  // pattern also requires the note to name Handle, so moving the plumelog calls into a helper
  // function would break this test. The line number is left open.
  EXPECT_TRUE(RE2::FullMatch(
      got, R"(WARN: \(Archive\) slow \| \{"k":1\}\n -- \S*PlumelogHandler::Handle\(\) at plumelog_handler\.cc:\d+\n)"))
      << got;
}

TEST_F(PlumelogHandlerTest, DerivedHandlersShareTheBuffer) {
  plumelog::SetIncludeCaller(false);
  const slog::Logger parent = NewPlumelogLogger("(P)");
  // Three loggers for six threads: t % 3 gives each logger two threads, so both the same handler
  // and its relatives are used at once.
  const std::vector<slog::Logger> loggers = {parent, parent.With("a", 1), parent.WithGroup("g")};
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) loggers[static_cast<std::size_t>(t) % loggers.size()].Info("m", "t", t, "i", i);
    });
  }
  // The threads must finish before the output is taken, or lines could be missing from the count.
  for (auto& th : threads) th.join();
  // One alternative for each logger's shape: plain, with "a", and nested under "g". A record mixed
  // with another's leftovers would match none of them.
  const RE2 line(
      R"(\(P\) m \| (\{"t":\d,"i":\d+\}|\{"a":1,"t":\d,"i":\d+\}|\{"g":\{"t":\d,"i":\d+\}\}))");
  int lines = 0;
  std::istringstream in(Take());
  for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(RE2::FullMatch(l, line)) << l;
  // 6 threads of 200 records make 1200 lines; fewer would mean lost records, more would mean split
  // ones.
  EXPECT_EQ(lines, 6 * kRecords);
}

}  // namespace
}  // namespace backup::utils::logging
