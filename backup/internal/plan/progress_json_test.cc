/*
 * Checks the JSON reporters' lines against a fake environment, and which reporter
 * NewProgressReporter picks. The fake clock moves only on Advance, so percentages and end times
 * come out exact and can be compared as text. Drawings run apart from the test, which asks for one
 * with Update and waits for it with AwaitWrites; that call also fails on surplus lines. The
 * concurrency test instead runs the reporters on a real ticker to expose data races.
 */
#include "backup/internal/plan/progress_json.h"

#include <gtest/gtest.h>

#include "backup/internal/plan/progress_bar.h"
#include "backup/internal/plan/progress_testing.h"

namespace backup::plan {
namespace {

constexpr std::string_view kPrefix = "Restoring continuous backup";

class ProgressJSONTest : public ::testing::Test {
 protected:
  // Sets all that the title is made of before StartTransfer, which fixes the title in the record.
  template <class Reporter>
  void Start(Reporter& r, int total, int current) {
    r.SetPrefix(kPrefix);
    r.SetName("t");
    r.SetTotalTransfers(total);
    r.SetCurrentTransfer(current);
    r.StartTransfer(fake_.plan(), fake_.source());
  }

  FakeProgressEnv fake_;
};

TEST_F(ProgressJSONTest, FinalDumpOnlyWritesOneLine) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    // A fresh environment for each outcome, so the clock and the list of writes start over.
    FakeProgressEnv fake;
    ProgressJSON r("r1", true, fake.Env());
    fake.SetPlan(10, 5);
    r.SetPrefix(kPrefix);
    r.SetName("t");
    r.SetTotalTransfers(1);
    r.StartTransfer(fake.plan(), fake.source());
    r.Update();
    fake.Advance(std::chrono::milliseconds(2500));
    // This drawing comes before the end and must write nothing, though there is progress to show
    // by now.
    r.Update();
    r.StopTransfer(failed);
    auto w = fake.Writes();
    ASSERT_EQ(w.size(), 1u);
    // Failed: the last state, 5 of 10 after 2.5 s, so 2 whole seconds to go.
    std::string record = failed ? R"("progress":50,"eta":"2026-12-27T17:00:04.5+01:00")"
                                : R"("progress":100,"eta":"2026-12-27T17:00:02.5+01:00")";
    // With a single transfer the line's own progress and end time equal the record's, hence the
    // same text twice.
    EXPECT_EQ(w[0], R"({"id":"r1","current_transfer":1,"total_transfers":1,"transfers":[{"description":")"
                        "Restoring continuous backup t\",\"stats\":null," + record + "}]," + record + "}\n");
  }
}

TEST_F(ProgressJSONTest, SeveralTransfers) {
  ProgressJSON r("r2", false, fake_.Env());
  fake_.SetPlan(10, 0);
  Start(r, 3, 0);
  r.Update();
  // Within the first second: the line's estimate is the zero time, the record has none.
  EXPECT_EQ(fake_.AwaitWrites(1),
            R"({"id":"r2","current_transfer":1,"total_transfers":3,"transfers":[{"description":"(1/3) )"
            R"(Restoring continuous backup t","stats":null,"progress":0}],"progress":0,"eta":"0001-01-01T00:00:00Z"})"
            "\n");
  fake_.Advance(std::chrono::seconds(2));
  // The plan still says 0 of 10, yet success forces 100 and the current time.
  r.StopTransfer(false);
  EXPECT_TRUE(fake_.AwaitWrites(2).ends_with(R"("progress":100,"eta":"2026-12-27T17:00:02+01:00"})" "\n"));

  fake_.SetPlan(10, 5);
  // The same reporter goes on, so a second record joins the first. At 2 s, 5 units have taken 2 s,
  // so the other 5 need 2 more and the record ends at :04. The line adds (3 - 1) / (3 / 2) = 1.33,
  // cut to 1 s, and ends at :03.
  Start(r, 3, 1);
  r.Update();
  // One third for the finished transfer plus a third of 50; the first record keeps its end.
  EXPECT_EQ(fake_.AwaitWrites(3),
            R"({"id":"r2","current_transfer":2,"total_transfers":3,"transfers":[)"
            R"({"description":"(1/3) Restoring continuous backup t","stats":null,"progress":100,)"
            R"("eta":"2026-12-27T17:00:02+01:00"},)"
            R"({"description":"(2/3) Restoring continuous backup t","stats":null,"progress":50,)"
            R"("eta":"2026-12-27T17:00:04+01:00"}],"progress":50,"eta":"2026-12-27T17:00:03+01:00"})"
            "\n");
  r.StopTransfer(false);
}

TEST_F(ProgressJSONTest, RemoveCountsWholeTransfers) {
  ProgressJSONRemove r("rm", fake_.Env());
  struct Step {
    int total, current;
    bool failed;
    // Only line ends are compared: the current record comes last, so the tail holds its progress
    // and then the line's.
    std::string running, final;
  };
  // The record's progress is 0 while it runs and 100 once stopped, failed or not; a failed
  // transfer's final line keeps the running value.
  const Step steps[] = {
      {4, 0, false, R"("progress":0}],"progress":0})", R"("progress":100}],"progress":25})"},
      {4, 1, false, R"("progress":0}],"progress":25})", R"("progress":100}],"progress":50})"},
      {4, 2, false, R"("progress":0}],"progress":50})", R"("progress":100}],"progress":75})"},
      {4, 3, true, R"("progress":0}],"progress":75})", R"("progress":100}],"progress":75})"},
  };
  size_t n = 0;
  for (const Step& s : steps) {
    Start(r, s.total, s.current);
    r.Update();
    // Each step makes two lines, so n ends at 8. The running line is awaited before StopTransfer
    // marks the record, or it could already show 100.
    std::string line = fake_.AwaitWrites(++n);
    EXPECT_TRUE(line.ends_with(s.running + "\n")) << line;
    r.StopTransfer(s.failed);
    line = fake_.AwaitWrites(++n);
    EXPECT_TRUE(line.ends_with(s.final + "\n")) << line;
  }
  // stats is an object here although the fake has none set, because the remove variant creates its
  // own for each transfer.
  std::string last = fake_.Writes().back();
  EXPECT_TRUE(last.starts_with(R"({"id":"rm","current_transfer":4,"total_transfers":4,"transfers":[)"
                               R"({"description":"(1/4) Restoring continuous backup t","stats":{)"))
      << last;
}

TEST_F(ProgressJSONTest, RemoveSingleTransfer) {
  // The id and the total reach the reporter through the options alone, with no setter called. One
  // transfer has no steps between: the line goes from 0 / 1 straight to 100 on success.
  ProgressReporterOptions options;
  options.json_progress = "one";
  options.json_progress_remove = true;
  options.total_transfers = 1;
  options.prefix = kPrefix;
  options.name = "t";
  auto r = NewProgressReporter(options, fake_.Env());
  ASSERT_NE(dynamic_cast<ProgressJSONRemove*>(r.get()), nullptr);
  r->StartTransfer(fake_.plan(), fake_.source());
  r->Update();
  EXPECT_TRUE(fake_.AwaitWrites(1).ends_with(R"("progress":0}],"progress":0})" "\n"));
  r->StopTransfer(false);
  std::string line = fake_.AwaitWrites(2);
  EXPECT_TRUE(line.starts_with(R"({"id":"one","current_transfer":1,"total_transfers":1,)")) << line;
  EXPECT_TRUE(line.ends_with(R"("progress":100}],"progress":100})" "\n")) << line;
}

TEST(NewProgressReporterTest, Choice) {
  struct Case {
    bool no_bar, to_stdout;
    std::string id;
    bool remove;
    std::string want;
  };
  // With an id the result is a JSON reporter even if the bar is off or the log goes to standard
  // output; without one, either flag leaves no reporter at all.
  const Case cases[] = {
      {false, false, "", false, "bar"},     {true, false, "", false, "none"},
      {false, true, "", false, "none"},     {false, false, "id", false, "json"},
      {false, true, "id", false, "json"},   {true, false, "id", true, "remove"},
  };
  for (const Case& c : cases) {
    ProgressReporterOptions options;
    options.no_progress_bar = c.no_bar;
    options.log_to_stdout = c.to_stdout;
    options.json_progress = c.id;
    options.json_progress_remove = c.remove;
    auto r = NewProgressReporter(options);
    // A ProgressJSONRemove is also a ProgressJSON, so it must be tried first or the last case
    // would come out as json.
    std::string got = !r                                              ? "none"
                      : dynamic_cast<ProgressJSONRemove*>(r.get())    ? "remove"
                      : dynamic_cast<ProgressJSON*>(r.get())          ? "json"
                      : dynamic_cast<ProgressBar*>(r.get()) ? "bar"
                                                                      : "?";
    EXPECT_EQ(got, c.want);
  }
}

// Log-to-standard-output JSON writes its lines only at the end.
TEST_F(ProgressJSONTest, LogToStdoutJSONIsFinalOnly) {
  ProgressReporterOptions options;
  options.log_to_stdout = true;
  options.json_progress = "id";
  options.total_transfers = 1;
  auto r = NewProgressReporter(options, fake_.Env());
  r->StartTransfer(fake_.plan(), fake_.source());
  r->Update();
  r->StopTransfer(false);
  // Read without waiting, so StopTransfer must have made the final write by the time it returns. A
  // line for the Update would make two.
  EXPECT_EQ(fake_.Writes().size(), 1u);
}

// Redraws on a fast ticker while the plan's task updates and stops transfers, for the thread
// sanitizer: the marking of the remove variant and the bar's fields against the drawings.
TEST(ProgressConcurrencyTest, DrawsRaceNothing) {
  // Declared before the reporters so that it is destroyed after them: their clock, statistics and
  // writes call into it.
  FakeProgressEnv fake;
  auto stats = value::NewClusterStats();
  auto bucket = stats->AddBucket("b", "b", {});
  fake.SetStats(stats);
  fake.SetPlan(100, 10, "Transferring key value data");
  ProgressEnv env = fake.Env();
  env.tick = std::chrono::milliseconds(1);
  ProgressJSONRemove remove("id", env);
  ProgressJSON json("id", false, env);
  ProgressBar bar(env);
  std::vector<ProgressReporter*> reporters = {&remove, &json, &bar};
  for (int transfer = 0; transfer < 3; ++transfer) {
    for (ProgressReporter* r : reporters) {
      r->SetTotalTransfers(3);
      r->SetCurrentTransfer(transfer);
      r->StartTransfer(fake.plan(), fake.source());
    }
    for (int i = 0; i < 50; ++i) {
      // Changes statistics that json and bar may be drawing at this moment; remove draws its own.
      bucket->VBucket(1)->mutations_received.Store(static_cast<uint64_t>(i));
      stats->warnings.Append("w");
      for (ProgressReporter* r : reporters) r->Update();
    }
    fake.Resize(90);
    // Transfers 0 and 1 succeed and 2 fails, so both endings run against the ticker.
    for (ProgressReporter* r : reporters) r->StopTransfer(transfer == 2);
  }
  EXPECT_FALSE(fake.Writes().empty());
}

}  // namespace
}  // namespace backup::plan
