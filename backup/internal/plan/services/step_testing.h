// Test helpers for the one-read-one-write plan steps: a step runner that counts persists, the
// checks every such step must pass (first run: the calls, the two log lines, complete and one
// persist; second run: nothing), and the stored-form round trip.
//
// Header only, for tests; the log and call capture are the data step's (data/test_fakes.h).
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/plan/services/data/test_fakes.h"
#include "base/error.h"
#include "base/json.h"

namespace backup::plan::services::testing {

using data::testing::CallLog;
using data::testing::LogCapture;

// Runs step.Execute(source, sink, persist) with a persist that counts its calls and answers
// persist_err.
struct StepRunner {
  int persisted = 0;
  base::Error persist_err;

  template <class Step, class Source, class Sink>
  base::Error Run(Step& step, Source& source, Sink& sink) {
    return step.Execute(source, sink, [this] {
      ++persisted;
      return persist_err;
    });
  }
};

// The first run makes exactly want_calls, logs start then done (with the timing suffix), marks the
// step complete and persists once; a second run calls nothing and persists nothing.
template <class Step, class Source, class Sink>
void ExpectRunsOnce(Step& step, Source& source, Sink& sink, CallLog& calls, const std::vector<std::string>& want_calls,
                    const std::string& start, const std::string& done) {
  LogCapture log;
  StepRunner runner;
  calls.Clear();
  ASSERT_FALSE(runner.Run(step, source, sink));
  EXPECT_EQ(calls.Calls(), want_calls);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0], start);
  EXPECT_THAT(log.Lines()[1], ::testing::StartsWith(done + " | {\"number\":"));
  EXPECT_TRUE(step.complete.Load());
  EXPECT_EQ(runner.persisted, 1);

  calls.Clear();
  ASSERT_FALSE(runner.Run(step, source, sink));
  EXPECT_TRUE(calls.Calls().empty());
  EXPECT_EQ(runner.persisted, 1);
  EXPECT_EQ(log.Lines().size(), 2u);
}

// A failed run returns want (keeping cause reachable), leaves the step incomplete and unsaved.
template <class Step, class Source, class Sink>
void ExpectFails(Step& step, Source& source, Sink& sink, const base::Error& cause, const std::string& want) {
  StepRunner runner;
  const base::Error err = runner.Run(step, source, sink);
  EXPECT_EQ(err.Message(), want);
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_FALSE(step.complete.Load());
  EXPECT_EQ(runner.persisted, 0);
}

// A persist failure is the step's failure; the step is complete in memory only.
template <class Step, class Source, class Sink>
void ExpectPersistFailureReturned(Step& step, Source& source, Sink& sink) {
  StepRunner runner;
  runner.persist_err = base::Error::New("disk full");
  EXPECT_EQ(runner.Run(step, source, sink), runner.persist_err);
  EXPECT_TRUE(step.complete.Load());
}

// Each golden decodes into Record and encodes back to the same bytes.
template <class Record>
void ExpectStoredForms(const std::vector<std::string>& goldens) {
  for (const std::string& golden : goldens) {
    Record r;
    ASSERT_TRUE(base::Unmarshal(golden, r)) << golden;
    EXPECT_EQ(base::Marshal(r).value(), golden);
  }
}

}  // namespace backup::plan::services::testing
