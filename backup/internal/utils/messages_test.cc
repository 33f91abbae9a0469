#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backup/internal/utils/messages.h"
#include "backup/internal/utils/plan.h"
#include "plumelog/plumelog.h"

namespace backup::utils {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Captures the console log and the messages output.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    plumelog::DisableColor();
    plumelog::DisableTime();
    plumelog::SetOutput([this](std::string_view line) { Add(log_, line); });
    SetMessagesOutput([this](std::string_view text) { Add(messages_, text); });
  }
  void TearDown() override {
    plumelog::ResetForTesting();
    SetMessagesOutput(WriteStdout);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  void Add(std::vector<std::string>& to, std::string_view text) {
    std::lock_guard lock(mu_);
    to.emplace_back(text);
  }
  std::mutex mu_;  // guards log_ and messages_
  std::vector<std::string> log_;
  std::vector<std::string> messages_;
};

using Warnings = Capture;

TEST_F(Warnings, WarnfLogsTrimmedAndPrintsUntrimmed) {
  const int line = __LINE__ + 1;
  Warnf(" (REST) ", "  Cluster is on version {}, newer than {}\n", "8.1", 7);
  Warnf("", "no prefix\n");
  const std::string at = " at messages_test.cc:" + std::to_string(line) + "\n";
  // The caller note names the caller of Warnf.
  EXPECT_THAT(Log(), ElementsAre(AllOf(StartsWith("WARN: (REST) Cluster is on version 8.1, newer than 7 -- "),
                                       EndsWith("_Test::TestBody()" + at)),
                                 MatchesRegex("WARN: no prefix -- .*\n")));
  EXPECT_THAT(Messages(), ElementsAre("Warning:   Cluster is on version 8.1, newer than 7\n", "Warning: no prefix\n"));
}

TEST_F(Warnings, LevelAndSwitchedOffMessages) {
  plumelog::SetLevel(plumelog::LevelError);
  Warnf("(Archive)", "only printed\n");
  EXPECT_TRUE(Log().empty());
  EXPECT_THAT(Messages(), ElementsAre("Warning: only printed\n"));

  plumelog::SetLevel(plumelog::LevelNormal);
  SetMessagesOutput(nullptr);
  Warnf("(Archive)", "only logged\n");
  Printf("dropped {}\n", 1);
  EXPECT_THAT(Log(), ElementsAre(MatchesRegex("WARN: \\(Archive\\) only logged -- .*\n")));
  EXPECT_THAT(Messages(), ElementsAre("Warning: only printed\n"));
}

TEST_F(Warnings, WarnfOnceShowsEachTextOnce) {
  for (int i = 0; i < 2; ++i) WarnfOnce("(Cmd)", "once only {}\n", "a");
  WarnfOnce("(Cmd)", "once only {}\n", "b");
  // The prefix is not part of the text.
  WarnfOnce("(Plan)", "once only {}\n", "b");
  EXPECT_THAT(Messages(), ElementsAre("Warning: once only a\n", "Warning: once only b\n"));
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(Warnings, WarnfOnceFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { WarnfOnce("(Transferable)", "raced {}\n", 1); });
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(Messages(), ElementsAre("Warning: raced 1\n"));
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(Warnings, Printf) {
  Printf("Restored {} documents\n", 12);
  EXPECT_THAT(Messages(), ElementsAre("Restored 12 documents\n"));
  EXPECT_TRUE(Log().empty());
}

using PlanLines = Capture;

TEST_F(PlanLines, StartAndCompletion) {
  LogPlanOperationStart("(Plan) Restoring {}", FormatBucketDescription("travel", ""));
  LogPlanOperationComplete("(Plan) Restored {}", FormatBucketDescription("travel", "travel"));
  LogPlanOperationStart("(Plan) Restoring {}", FormatBucketDescription("travel", "sample"));
  LogPlanKVOperationComplete("(Plan) Restored {} 100%", R"({ "docs": 3, "tag": "<a>" })", "keys");
  LogPlanKVOperationComplete("(Plan) Restored {}", "{", "keys");

  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "(Plan) Restoring for bucket 'travel'\n");
  std::smatch m;
  const std::regex completed(
      R"re(\(Plan\) Restored for bucket 'travel' \| \{"number":(\d+),"duration":"[0-9.]+(ns|µs|ms|s)"\}\n)re");
  ASSERT_TRUE(std::regex_match(log[1], m, completed)) << log[1];
  const int number = std::stoi(m[1]);
  EXPECT_GE(number, 1);
  EXPECT_EQ(log[2], "(Plan) Restoring from bucket 'travel' to 'sample'\n");
  // The statistics are compacted as they are; the next operation has the next number.
  EXPECT_THAT(log[3], StartsWith("(Plan) Restored keys 100% | {\"number\":" + std::to_string(number + 1) + ","));
  EXPECT_THAT(log[3], EndsWith(R"(,"stats":{"docs":3,"tag":"\u003ca\u003e"}})" "\n"));
  EXPECT_THAT(log[4], MatchesRegex("WARN: \\(Utils\\) \\(Plan\\) Failed to marshal plan operation stats: .+\n"));
  EXPECT_EQ(log[5], "(Plan) Restored keys | \n");
}

}  // namespace
}  // namespace backup::utils
