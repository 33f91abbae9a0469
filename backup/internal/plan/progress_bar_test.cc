/*
 * Checks the exact text the progress bar writes, and the arithmetic beneath it, against a fake
 * environment that sets clock, width, plan figures and statistics. Most bar tests set the fake's
 * figures, ask for a drawing and wait for the resulting write before the next step, because
 * drawing happens on the display task's thread. After StopTransfer that thread has ended, so the
 * recorded writes can be read without waiting. The last two tests call the rate average and the
 * bucket units directly.
 */
#include "backup/internal/plan/progress_bar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "backup/internal/plan/progress_testing.h"
#include "backup/internal/utils/messages.h"

namespace backup::plan {
namespace {

// The info line when the plan has no description: padding, then the counts. The text must not be
// longer than width, or the unsigned subtraction wraps.
std::string Right(int width, const std::string& right) {
  return std::string(static_cast<size_t>(width) - right.size(), ' ') + right + "\n";
}

const std::string kErase = "\33[2K\33[1A\33[2K\33[1A\33[2K\33[1A";

// The block's last line.
std::string BarOf(const std::string& block) {
  // Searching from before the final newline finds the one that ends the info line. The block must
  // end in a newline.
  auto end = block.size() - 1;
  return block.substr(block.rfind('\n', end - 1) + 1);
}

class ProgressBarTest : public ::testing::Test {
 protected:
  void Start(int total = 1, int current = 0) {
    bar_.SetTotalTransfers(total);
    bar_.SetCurrentTransfer(current);
    bar_.StartTransfer(fake_.plan(), fake_.source());
  }

  // Declared before bar_, which is built from its environment, and so destroyed after it: the
  // bar's task may still be using that environment until bar_ is gone.
  FakeProgressEnv fake_;
  ProgressBar bar_{fake_.Env()};

  void SetUp() override {
    bar_.SetPrefix("Restoring continuous backup");
    bar_.SetName("t");
  }
};

TEST_F(ProgressBarTest, FirstDrawWritesOnlyCarriageReturnLaterOnesErase) {
  fake_.SetPlan(1000, 250);
  Start();
  bar_.Update();
  // Waiting here makes sure the first block is out before the second request, so each request can
  // be matched to its own write.
  std::string first = fake_.AwaitWrites(1);
  std::string bar25 = "[" + std::string(17, '=') + std::string(54, ' ') + "] 25.00%\n";
  EXPECT_EQ(first, "\rRestoring continuous backup 't'\n" + Right(80, "0 items / 0B") + bar25);
  bar_.Update();
  EXPECT_EQ(fake_.AwaitWrites(2), "\r" + kErase + "Restoring continuous backup 't'\n" + Right(80, "0 items / 0B") + bar25);
  bar_.StopTransfer(false);
  // Complete: completed is total, so the bar is full.
  EXPECT_EQ(BarOf(fake_.AwaitWrites(3)), "[" + std::string(70, '=') + "] 100.00%\n");
}

TEST_F(ProgressBarTest, BarLines) {
  struct Case {
    int64_t total, completed;
    std::string want;
  };
  // The second case computes 1500 * 72 / 1000 = 108 cells, which the clamp cuts to the 72 that
  // exist. In the third, a total of zero skips both divisions.
  const Case cases[] = {
      {1000, 250, "[" + std::string(17, '=') + std::string(54, ' ') + "] 25.00%\n"},
      {1000, 1500, "[" + std::string(72, '=') + "] 0.00%\n"},  // over: full bar, 0 per cent
      {0, 0, "[" + std::string(72, ' ') + "] 0.00%\n"},
  };
  Start();
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.SetPlan(c.total, c.completed);
    bar_.Update();
    std::string block = fake_.AwaitWrites(++n);
    EXPECT_EQ(BarOf(block), c.want);
    // 80 columns and the newline, however long the percentage text is.
    EXPECT_EQ(BarOf(block).size(), 81u);
  }
  fake_.SetPlan(1000, 500);
  bar_.StopTransfer(true);
  // Half of 71 cells is 35.5, cut to 35: 34 filled ones and the X, then 36 dots. A failed stop
  // keeps the real count instead of filling the bar.
  EXPECT_EQ(BarOf(fake_.AwaitWrites(++n)), "[" + std::string(34, '=') + "X" + std::string(36, '.') + "] 50.00%\n");
}

TEST_F(ProgressBarTest, SecondOfThreeTransfersIsNumberedAndSeparated) {
  // The current transfer is 0-based, so 1 is shown as 2 of 3, and being non-zero it brings the
  // separating newline.
  Start(3, 1);
  bar_.StopTransfer(true);
  auto w = fake_.Writes();
  // The newline and the failed drawing are the only writes: starting a transfer draws nothing by
  // itself.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "\n");
  EXPECT_TRUE(w[1].starts_with("\r(2/3) Restoring continuous backup 't'\n")) << w[1];
}

TEST_F(ProgressBarTest, InfoLines) {
  auto stats = value::NewClusterStats([this] { return fake_.Now().UnixNano(); });
  auto bucket = stats->AddBucket("b", "b", {});
  fake_.SetStats(stats);
  Start();

  // A long description is cut so that the line is exactly the width.
  fake_.SetPlan(10, 0, std::string(200, 'd'));
  bar_.Update();
  std::string block = fake_.AwaitWrites(1);
  std::string info = block.substr(block.find('\n') + 1);
  info = info.substr(0, info.find('\n'));
  // The counts take 12 columns and the dots with their space 4, which leaves 64 for the
  // description.
  EXPECT_EQ(info, std::string(80 - 12 - 4, 'd') + "... " + "0 items / 0B");

  // A rate text longer than the room: the cut is empty, not negative.
  bucket->VBucket(0)->mutations_received.Store(1'000'000'000'000'000'000ULL);
  // 10^19 fits in uint64_t but not in int64_t, so this also covers byte counts beyond the signed
  // range.
  bucket->VBucket(0)->bytes_received.Store(10'000'000'000'000'000'000ULL);
  // Rates and estimates need more than one second of elapsed time.
  fake_.Advance(std::chrono::seconds(2));
  fake_.SetPlan(1'000'000'000'000'000'000LL, 1, "Transferring key value data for bucket 'b'");
  bar_.Update();
  block = fake_.AwaitWrites(2);
  info = block.substr(block.find('\n') + 1);
  info = info.substr(0, info.find('\n'));
  // The counts take 35 columns and the rate text 46, so the cut would be 80 - 35 - 46 - 4 = -5 and
  // becomes 0; the line then runs past the width. One operation in 2 s would need about 2 * 10^18
  // s for the rest, which is held at the longest Duration, 9223372036 s.
  EXPECT_EQ(info, "... at 4.34EiB/s (about 2562047h47m16s remaining) 1000000000000000000 items / 8.67EiB");

  // The completion line once the statistics report complete.
  ASSERT_FALSE(bucket->MarkComplete());
  ASSERT_FALSE(stats->MarkComplete());
  // With the 2 s above, this makes the 10 s that the completion line reports.
  fake_.Advance(std::chrono::seconds(8));
  bar_.StopTransfer(false);
  block = fake_.AwaitWrites(3);
  std::string right = "1000000000000000000 items / 8.67EiB";
  std::string left = "Copied all data in 10s (Avg. 888.18PiB/Sec)";  // 10^19 bytes over 10 s
  EXPECT_NE(block.find(left + std::string(80 - left.size() - right.size(), ' ') + right + "\n"), std::string::npos)
      << block;
}

TEST_F(ProgressBarTest, WarningsAreShownOnceAboveTheBlock) {
  auto stats = value::NewClusterStats();
  auto bucket = stats->AddBucket("b", "b", {});
  stats->warnings.Append("w1");
  bucket->warnings.Append("w2");
  fake_.SetStats(stats);
  Start();
  bar_.Update();
  // The transfer's own warning precedes the bucket's, and the title follows both.
  EXPECT_TRUE(fake_.AwaitWrites(1).starts_with("\rWarning: w1\nWarning in bucket \"b\": w2\nRestoring")) << fake_.Writes()[0];
  bar_.Update();
  // The title comes straight after the erasing codes, which shows that the first drawing took the
  // warnings out.
  EXPECT_TRUE(fake_.AwaitWrites(2).starts_with("\r" + kErase + "Restoring"));
  bar_.StopTransfer(false);
}

TEST_F(ProgressBarTest, ResizeBetweenDraws) {
  Start();
  bar_.Update();
  fake_.AwaitWrites(1);
  fake_.Resize(100);
  // The resize accounts for two writes: the blank lines, then the redrawn block as the third.
  auto w = fake_.AwaitWrites(3);
  EXPECT_EQ(fake_.Writes()[1], "\n\n\n\n");
  EXPECT_TRUE(w.starts_with("\r" + kErase));
  EXPECT_EQ(BarOf(w).size(), 101u);
  bar_.StopTransfer(false);
}

TEST_F(ProgressBarTest, NarrowTerminalWarnsOnceAndDrawsNothingUntilWidened) {
  std::vector<std::string> messages;
  utils::SetMessagesOutput([&](std::string_view m) { messages.emplace_back(m); });
  // Set before Start, which reads the width and gives the warning.
  fake_.SetWidth(60);
  Start();
  bar_.Update();
  bar_.Update();
  fake_.Resize(90);
  // Nothing was drawn yet, so the first block after the widening writes only "\r" (a queued
  // update may draw after it).
  ASSERT_TRUE(toolshed::testutil::Eventually([&] { return !fake_.Writes().empty(); }));
  std::string w = fake_.Writes()[0];
  // No erasing codes may appear: the skipped drawings left first_ set, so there is no block to
  // clear.
  EXPECT_TRUE(w.starts_with("\rRestoring")) << w;
  bar_.StopTransfer(false);
  bar_.SetCurrentTransfer(1);
  fake_.SetWidth(60);
  // A second narrow start checks that the warning is not repeated; the expected list below holds a
  // single message.
  bar_.StartTransfer(fake_.plan(), fake_.source());
  bar_.StopTransfer(false);
  // The installed lambda refers to the local messages, so the output must be put back before the
  // test returns.
  utils::SetMessagesOutput(utils::WriteStdout);
  EXPECT_EQ(messages, std::vector<std::string>{"Warning: Progress bar disabled because terminal width is less than 80 characters"});
}

TEST_F(ProgressBarTest, StopTransferWaitsForTheDisplayTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_write = false, release = false;
  // Holds the display task inside its write until release is set, which keeps the last drawing
  // unfinished for as long as the test needs.
  fake_.write_hook = [&](std::string_view) {
    std::unique_lock lock(mu);
    in_write = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Start();
  std::atomic<bool> stopped = false;
  // StopTransfer blocks until the drawing ends, so it needs a thread of its own while this one
  // checks and releases.
  std::thread stopper([&] {
    bar_.StopTransfer(false);
    stopped = true;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_write; });
    // Cannot fail by timing alone: release is still false and the lock is held, so the task is
    // stuck in its write and StopTransfer has to be waiting for it.
    EXPECT_FALSE(stopped);
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_EQ(fake_.Writes().size(), 1u);
}

// The inner scope destroys the bar before the check. Ending through Stop would have written a last
// block and shown the transfer as complete.
TEST_F(ProgressBarTest, DestroyedWithoutStopDrawsNothingMore) {
  {
    ProgressBar bar(fake_.Env());
    bar.StartTransfer(fake_.plan(), fake_.source());
  }
  EXPECT_TRUE(fake_.Writes().empty());
}

TEST(MovingAverageTest, AveragesTheLastTenRates) {
  MovingAverage m;
  EXPECT_EQ(m.Calculate(), 0u);
  for (uint64_t r : {10u, 20u, 30u}) m.Add(r);
  // Divides by the three rates present, not by ten slots: 60 / 3.
  EXPECT_EQ(m.Calculate(), 20u);
  for (int i = 0; i < 8; ++i) m.Add(30);
  EXPECT_EQ(m.Calculate(), 29u);  // the eleventh replaced the 10: (20 + 9 × 30) / 10
}

TEST(VBucketProgressTest, Units) {
  auto stats = value::NewClusterStats();
  auto by_items = stats->AddBucket("a", "a", {});
  by_items->force_progress_by_item_counts.Store(true);
  by_items->total_items.Store(10);
  // More items than the 10 expected, so the bucket is held at 1024 units.
  by_items->VBucket(3)->mutations_received.Store(25);
  value::PlanStats plan;
  plan.kv_operations = 2;
  // The total is 2 * 1024 from the plan, although the statistics hold just one bucket so far.
  EXPECT_EQ(GetVBucketProgress(*stats, plan), std::make_pair(uint64_t{1024}, uint64_t{2048}));

  value::DataRanges ranges;
  for (uint16_t vb = 0; vb < 4; ++vb) ASSERT_FALSE(ranges.Set(vb, std::make_shared<value::DataRange>()));
  value::BucketStatsOptions options;
  options.data_ranges = ranges;
  auto by_vbuckets = stats->AddBucket("b", "b", std::move(options));
  // One vBucket of the four given ranges is complete: 1 * 1024 / 4 = 256 units, added to the first
  // bucket's 1024.
  ASSERT_FALSE(by_vbuckets->CompleteVBuckets({1}));
  EXPECT_EQ(GetVBucketProgress(*stats, plan).first, 1024u + 256u);
}

}  // namespace
}  // namespace backup::plan
