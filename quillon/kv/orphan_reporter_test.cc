#include "quillon/kv/orphan_reporter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "quillon/core/log_test_util.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = zombieLoggerComponent::Clock;
using testutil::LogLine;

constexpr base::Duration kInterval = 7s;

// The reporter under test, running its loop on a thread, with a clock and timers the test drives:
// every timer the loop makes is handed to the test, which fires it when it likes.
class OrphanReporterTest : public ::testing::Test {
 protected:
  void Run(int sampleSize) {
    reporter_ = std::make_unique<zombieLoggerComponent>(
        kInterval, sampleSize,
        [this](const base::Context&, base::Duration d) {
          auto timer = base::Channel<Clock::time_point>::New(1);
          EXPECT_FALSE(timers_.Send(base::Context::Background(), {timer, d}));
          return timer;
        },
        [this] { return now_; });
    loop_ = std::thread([this] { reporter_->Start(); });
    NextTimer();
  }

  void TearDown() override {
    if (reporter_) reporter_->Stop();
    if (loop_.joinable()) loop_.join();
  }

  // Ends the current interval and waits until the loop has made the next timer, so that whatever
  // the cycle logs has been logged.
  std::vector<LogLine> Cycle() {
    EXPECT_FALSE(timer_.TrySend(Clock::now()));
    NextTimer();
    return log_.Take();
  }

  void NextTimer() {
    auto t = timers_.Receive(base::Context::Background());
    ASSERT_TRUE(t.has_value() && t->has_value());
    timer_ = (*t)->first;
    EXPECT_EQ((*t)->second, kInterval);  // each cycle's timer made anew, for the whole interval
  }

  // An orphan answered `total` after its request's dispatch.
  void Orphan(uint32_t opaque, base::Duration total, std::optional<base::Duration> serverDuration = std::nullopt,
              base::Duration earlierServer = {}, std::string local = "127.0.0.1:5000",
              std::string remote = "127.0.0.1:11210") {
    memdOpTombstone tomb{.totalServerDuration = earlierServer, .dispatchTime = now_ - total, .command = memd::CmdGet};
    memdQResponse resp;
    resp.packet = std::make_unique<memd::Packet>();
    resp.packet->magic = memd::CmdMagicRes;
    resp.packet->command = memd::CmdGet;
    resp.packet->opaque = opaque;
    if (serverDuration) resp.packet->server_duration_frame = memd::ServerDurationFrame{*serverDuration};
    reporter_->RecordZombieResponse(tomb, resp, "conn/00ff", local, remote);
  }

  // The report of a cycle, parsed, with its eviction line if any.
  static nlohmann::ordered_json Report(const std::vector<LogLine>& lines) {
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0].level, LogWarn);
    constexpr std::string_view kHead = "Orphaned responses observed:\n ";
    EXPECT_TRUE(lines[0].text.starts_with(kHead)) << lines[0].text;
    return nlohmann::ordered_json::parse(lines[0].text.substr(kHead.size()));
  }

  static std::vector<std::string> Ids(const nlohmann::ordered_json& report) {
    std::vector<std::string> ids;
    for (const auto& e : report["kv"]["top_requests"]) ids.push_back(e["operation_id"]);
    return ids;
  }

  testutil::RecordingLogger log_;
  const Clock::time_point now_ = Clock::now();  // orphans arrive at this one instant
  base::Channel<std::pair<base::Channel<Clock::time_point>, base::Duration>> timers_ =
      base::Channel<std::pair<base::Channel<Clock::time_point>, base::Duration>>::New(1);
  base::Channel<Clock::time_point> timer_;
  std::unique_ptr<zombieLoggerComponent> reporter_;
  std::thread loop_;
};

TEST(OrphanReporterDefaultsTest, BelowOneMeansDefault) {
  EXPECT_EQ(zombieLoggerComponent(0ns, 0).interval(), 10s);
  EXPECT_EQ(zombieLoggerComponent(-1s, -3).sampleSize(), 10u);
  EXPECT_EQ(zombieLoggerComponent(1ns, 1).interval(), 1ns);
  EXPECT_EQ(zombieLoggerComponent(1ns, 1).sampleSize(), 1u);
}

TEST_F(OrphanReporterTest, ReportTextKeysOrderAndOmissions) {
  Run(3);
  // 255 with every field; 16 without a server-duration frame, its total from the tombstone; 17
  // with nothing beyond what is always there.
  Orphan(255, 3'500'999ns, 1'234'999ns, 2ms);
  Orphan(16, 2ms, std::nullopt, 1'500ns);
  Orphan(17, 999ns, std::nullopt, {}, "", "");
  const std::vector<LogLine> lines = Cycle();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            (LogLine{LogWarn,
                     "Orphaned responses observed:\n "
                     R"({"kv":{"total_count":3,"top_requests":[)"
                     R"({"last_local_id":"conn/00ff","operation_id":"0xff","last_remote_socket":"127.0.0.1:11210",)"
                     R"("last_local_socket":"127.0.0.1:5000","last_server_duration_us":1234,)"
                     R"("total_server_duration_us":3234,"total_duration_us":3500,"operation_name":"CMD_GET"},)"
                     R"({"last_local_id":"conn/00ff","operation_id":"0x10","last_remote_socket":"127.0.0.1:11210",)"
                     R"("last_local_socket":"127.0.0.1:5000","total_server_duration_us":1,"total_duration_us":2000,)"
                     R"("operation_name":"CMD_GET"},)"
                     R"({"last_local_id":"conn/00ff","operation_id":"0x11","operation_name":"CMD_GET"}]}})"}));
  // The report emptied the list: the next cycle is quiet.
  EXPECT_TRUE(Cycle().empty());
}

TEST_F(OrphanReporterTest, KeepsTheLongestOfTheSample) {
  struct Case {
    std::string name;
    std::vector<base::Duration> totals;  // orphan i gets opaque i + 1
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"longest first", {5ms, 1ms, 3ms, 4ms}, {"0x1", "0x4", "0x3"}},
      {"equal to the shortest replaces it", {2ms, 3ms, 4ms, 2ms}, {"0x3", "0x2", "0x4"}},
      {"shorter than the shortest is dropped", {2ms, 3ms, 4ms, 1'900us}, {"0x3", "0x2", "0x1"}},
      {"equal durations keep arrival order", {2ms, 2ms, 2ms, 2ms, 1ms}, {"0x4", "0x3", "0x2"}},
      {"not full", {1ms, 1ms}, {"0x2", "0x1"}},
  };
  Run(3);
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.totals.size(); ++i) Orphan(static_cast<uint32_t>(i + 1), c.totals[i]);
    const nlohmann::ordered_json report = Report(Cycle());
    EXPECT_EQ(Ids(report), c.reported) << c.name;
    EXPECT_EQ(report["kv"]["total_count"], c.reported.size()) << c.name;
  }
}

TEST_F(OrphanReporterTest, EvictionsAreCountedIntoTheNextReport) {
  Run(2);
  reporter_->RecordTombstoneEviction();
  reporter_->RecordTombstoneEviction();
  EXPECT_TRUE(Cycle().empty());  // quiet: nothing logged, the count kept
  reporter_->RecordTombstoneEviction();
  Orphan(1, 1ms);
  std::vector<LogLine> lines = Cycle();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (LogLine{LogWarn,
                               "3 request tombstones have been evicted from the cache. It is possible some orphaned "
                               "responses are missing from the output."}));
  Orphan(2, 1ms);
  EXPECT_EQ(Cycle().size(), 1u);  // reset by the report
}

TEST(OrphanReporterStopTest, StopEndsTheLoopAtOnce) {
  // Real timers of an hour: only Stop can end these loops.
  zombieLoggerComponent before(1h, 1);
  before.Stop();
  before.Start();  // returns at once

  zombieLoggerComponent running(1h, 1);
  std::thread loop([&] { running.Start(); });
  running.Stop();
  loop.join();
  running.Stop();  // again: harmless
}

// Read loops recording while the reporter cuts reports: every report is a valid sample, longest
// first, and no orphan is reported twice.
TEST_F(OrphanReporterTest, ConcurrentRecordingAndReports) {
  Run(5);
  std::vector<std::thread> loops;
  for (uint32_t t = 0; t < 4; ++t) {
    loops.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (uint32_t i = 0; i < 300; ++i) {
        Orphan(t * 1000 + i, std::chrono::microseconds(rng() % 50));
        if (i % 50 == 0) reporter_->RecordTombstoneEviction();
      }
    });
  }
  std::vector<std::string> seen;
  auto check = [&](const std::vector<LogLine>& lines) {
    if (lines.empty()) return;
    const nlohmann::ordered_json report = Report(lines);
    const auto& top = report["kv"]["top_requests"];
    EXPECT_LE(top.size(), 5u);
    EXPECT_EQ(report["kv"]["total_count"], top.size());
    for (std::size_t i = 1; i < top.size(); ++i) {
      EXPECT_GE(top[i - 1].value("total_duration_us", 0), top[i].value("total_duration_us", 0));
    }
    for (const std::string& id : Ids(report)) seen.push_back(id);
  };
  for (int cycle = 0; cycle < 20; ++cycle) check(Cycle());
  for (auto& l : loops) l.join();
  check(Cycle());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace quillon
