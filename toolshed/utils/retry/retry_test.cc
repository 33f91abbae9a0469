#include "toolshed/utils/retry/retry.h"

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace toolshed::utils::retry {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Sequences of Duration(1), Duration(2), ...
std::vector<base::Duration> Delays(const Retryer<>& r, int attempts) {
  std::vector<base::Duration> out;
  for (int k = 1; k <= attempts; ++k) out.push_back(r.Duration(k));
  return out;
}

TEST(Duration, BackoffSequences) {
  struct Case {
    const char* name;
    RetryerOptions<> options;
    std::vector<base::Duration> want;
  };
  const std::vector<Case> cases = {
      {"fibonacci defaults", {},
       {milliseconds(50), milliseconds(50), milliseconds(100), milliseconds(150), milliseconds(250), milliseconds(400),
        milliseconds(650), milliseconds(1050), milliseconds(1700), milliseconds(2500), milliseconds(2500)}},
      {"fibonacci reversed", {.reverse = true},
       {milliseconds(2500), milliseconds(1700), milliseconds(1050), milliseconds(650), milliseconds(400),
        milliseconds(250), milliseconds(150), milliseconds(100), milliseconds(50), milliseconds(50), milliseconds(50)}},
      {"exponential 250ms..2.5s",
       {.algorithm = AlgorithmExponential, .min_delay = milliseconds(250), .max_delay = milliseconds(2500)},
       {milliseconds(500), seconds(1), seconds(2), milliseconds(2500), milliseconds(2500)}},
      {"exponential 100ms..10s",
       {.algorithm = AlgorithmExponential, .min_delay = milliseconds(100), .max_delay = seconds(10)},
       {milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600), milliseconds(3200),
        milliseconds(6400), seconds(10)}},
      {"linear 1s..5s", {.algorithm = AlgorithmLinear, .min_delay = seconds(1), .max_delay = seconds(5)},
       {seconds(1), seconds(2), seconds(3), seconds(4), seconds(5), seconds(5)}},
      {"unknown algorithm", {.algorithm = static_cast<Algorithm>(7), .min_delay = milliseconds(30)},
       {milliseconds(30), milliseconds(30), milliseconds(30)}},
      {"inverted bounds: max wins", {.algorithm = AlgorithmLinear, .min_delay = seconds(3), .max_delay = seconds(1)},
       {seconds(1), seconds(1)}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Delays(NewRetryer(c.options), static_cast<int>(c.want.size())), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Duration, AttemptsBeyondFiftyAndOverflow) {
  const auto max = base::Duration::max();
  struct Case {
    RetryerOptions<> options;
    int attempt;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {{}, 51, milliseconds(2500)},
      {{.algorithm = AlgorithmLinear, .min_delay = nanoseconds(1), .max_delay = max}, 1000, nanoseconds(50)},
      {{.algorithm = AlgorithmFibonacci, .min_delay = nanoseconds(1), .max_delay = max}, 50, nanoseconds(12586269025)},
      {{.algorithm = AlgorithmExponential, .min_delay = nanoseconds(8191), .max_delay = max}, 50,
       nanoseconds(int64_t{8191} << 50)},
      {{.algorithm = AlgorithmExponential, .min_delay = nanoseconds(8192), .max_delay = max}, 49,
       nanoseconds(int64_t{1} << 62)},
      // 8192 × 2^50 = 2^63 does not fit: the maximum, not a wrapped value.
      {{.algorithm = AlgorithmExponential, .min_delay = nanoseconds(8192), .max_delay = max}, 50, max},
      {{.algorithm = AlgorithmExponential, .min_delay = nanoseconds(8192), .max_delay = max}, 80, max},
  };
  for (const Case& c : cases) EXPECT_EQ(NewRetryer(c.options).Duration(c.attempt), c.want) << c.attempt;
}

TEST(Duration, RandomIgnoresAttemptAndReverse) {
  Retryer<> r({.algorithm = AlgorithmRandom, .min_delay = milliseconds(10), .max_delay = milliseconds(20), .reverse = true});
  for (int k : {1, 2, 60}) {
    EXPECT_GE(r.Duration(k), milliseconds(10));
    EXPECT_LE(r.Duration(k), milliseconds(20));
  }
  // An empty range fails the random source; the delay is then the maximum.
  Retryer<> inverted({.algorithm = AlgorithmRandom, .min_delay = seconds(2), .max_delay = seconds(1)});
  EXPECT_EQ(inverted.Duration(1), seconds(1));
}

TEST(Jitter, WithinBoundsAndFailingSource) {
  Retryer<> r({});
  for (int i = 0; i < 100; ++i) {
    base::Duration j = r.Jitter().value();
    EXPECT_GE(j, milliseconds(50));
    EXPECT_LE(j, milliseconds(250));
  }
  EXPECT_FALSE(Retryer<>({.min_jitter = seconds(2), .max_jitter = seconds(1)}).Jitter().has_value());
}

// Records the run's events in order; the waits are recorded and, from `cancel_at_wait` on
// (0-based), cut short by cancelling the run's context.
struct Recorder {
  std::vector<std::string> events;
  std::vector<base::Duration> waits;
  int cancel_at_wait = -1;
  base::CancelFunc cancel;

  template <class T>
  RetryerOptions<T> Hooks(RetryerOptions<T> o) {
    o.log = [this](const Context& c, const T&, const base::Error& e) {
      events.push_back(fmt::format("log {} {}", c.Attempt(), e.Message()));
    };
    o.cleanup = [this](T& p) {
      if constexpr (std::is_same_v<T, std::monostate>) {
        events.push_back("cleanup");
      } else {
        events.push_back(fmt::format("cleanup {}", p));
      }
    };
    o.sleep = [this](const base::Context& ctx, base::Duration d) {
      if (static_cast<int>(waits.size()) == cancel_at_wait) cancel();
      waits.push_back(d);
      events.push_back("wait");
      return ctx.IsDone();
    };
    return o;
  }
};

TEST(Do, ThreeFailuresWithDefaults) {
  Recorder run;
  Retryer<std::string> r(run.Hooks<std::string>({}));
  std::vector<base::Error> errs;
  Outcome<std::string> out = r.Do([&](const Context& c) {
    run.events.push_back(fmt::format("fn {}", c.Attempt()));
    errs.push_back(base::Errorf("fail {}", c.Attempt()));
    return Outcome<std::string>{fmt::format("payload {}", c.Attempt()), errs.back()};
  });

  EXPECT_THAT(run.events, ElementsAre("fn 1", "cleanup payload 1", "wait", "wait", "log 1 fail 1",  //
                                      "fn 2", "cleanup payload 2", "wait", "wait", "log 2 fail 2",  //
                                      "fn 3", "wait", "wait"));
  ASSERT_EQ(run.waits.size(), 6u);
  for (std::size_t i = 0; i < run.waits.size(); i += 2) {
    EXPECT_GE(run.waits[i], milliseconds(50));
    EXPECT_LE(run.waits[i], milliseconds(250));
  }
  EXPECT_THAT((std::vector{run.waits[1], run.waits[3], run.waits[5]}),
              ElementsAre(milliseconds(50), milliseconds(50), milliseconds(100)));

  EXPECT_EQ(out.payload, "payload 3");
  EXPECT_EQ(out.err.Message(), "exhausted retry count after 3 attempts: fail 3");
  EXPECT_TRUE(IsRetriesExhausted(out.err));
  EXPECT_TRUE(base::Is(out.err, errs.back()));
  EXPECT_EQ(base::As<RetriesExhaustedError>(out.err)->attempts, 3);
}

TEST(Do, WaitsFollowTheBackoffSequence) {
  Recorder run;
  Retryer<> r(run.Hooks<std::monostate>({.algorithm = AlgorithmExponential,
                                          .max_retries = 5,
                                          .min_delay = milliseconds(100),
                                          .max_delay = seconds(1),
                                          .min_jitter = nanoseconds(7),
                                          .max_jitter = nanoseconds(7),
                                          .reverse = true}));
  r.Do([](const Context&) { return base::Error::New("no"); });
  EXPECT_THAT(run.waits, ElementsAre(nanoseconds(7), seconds(1), nanoseconds(7), milliseconds(800), nanoseconds(7),
                                     milliseconds(400), nanoseconds(7), milliseconds(200), nanoseconds(7),
                                     milliseconds(200)));
}

TEST(Do, StopsWithoutWaiting) {
  const base::Error declined = base::Error::New("not worth another try");
  struct Case {
    const char* name;
    std::vector<base::Error> results;  // one per attempt made
    bool retry_errors;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"success at once", {base::Error()}, true, "<nil>"},
      {"success at the second attempt", {base::Error::New("flaky"), base::Error()}, true, "<nil>"},
      {"declined error comes back bare", {declined}, false, "not worth another try"},
  };
  for (const Case& c : cases) {
    Recorder run;
    RetryerOptions<int> o = run.Hooks<int>({});
    o.should_retry = [&](const Context&, const int&, const base::Error& e) { return c.retry_errors && e; };
    std::size_t calls = 0;
    Outcome<int> out = NewRetryer(o).Do([&](const Context&) {
      ++calls;
      return Outcome<int>{static_cast<int>(calls), c.results[calls - 1]};
    });
    EXPECT_EQ(calls, c.results.size()) << c.name;
    EXPECT_EQ(out.payload, static_cast<int>(calls)) << c.name;
    EXPECT_EQ(out.err.Message(), c.want_err) << c.name;
    EXPECT_TRUE(out.err == c.results.back()) << c.name;
    EXPECT_EQ(run.waits.size(), 2 * (calls - 1)) << c.name;
  }
}

TEST(Do, AttemptCounts) {
  int calls = 0;
  auto fail = [&](const Context&) {
    ++calls;
    return base::Error::New("no");
  };
  auto no_wait = [](const base::Context&, base::Duration) { return false; };

  Outcome<> out = Retryer<>({.max_retries = -1}).Do(fail);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.err.Message(), "exhausted retry count after -1 attempts");
  EXPECT_TRUE(out.err.Unwrap().IsNil());

  out = Retryer<>({.max_retries = 0, .sleep = no_wait}).Do(fail);
  EXPECT_EQ(calls, 3);

  // Retried successes leave nothing to wrap.
  out = Retryer<>({.should_retry = [](const Context&, const std::monostate&, const base::Error&) { return true; },
                   .sleep = no_wait})
            .Do([](const Context&) { return base::Error(); });
  EXPECT_EQ(out.err.Message(), "exhausted retry count after 3 attempts");
}

TEST(Do, AbortRetriesErrorEndsTheRun) {
  const base::Error cause = base::Error::New("unrecoverable");
  bool asked = false;
  Retryer<int> r({.should_retry = [&](const Context&, const int&, const base::Error&) { return asked = true; }});
  Outcome<int> out = r.Do([&](const Context&) { return Outcome<int>{42, base::Wrap("sending", NewAbortRetriesError(cause))}; });
  EXPECT_FALSE(asked);
  EXPECT_EQ(out.payload, 42);
  EXPECT_EQ(out.err.Message(), "retries aborted after 1 attempt(s): unrecoverable");
  EXPECT_TRUE(base::Is(out.err, cause));
  EXPECT_EQ(base::As<AbortRetriesError>(out.err), nullptr);
  EXPECT_EQ(base::As<RetriesAbortedError>(out.err)->attempts, 1);
  EXPECT_EQ(NewAbortRetriesError(cause).Message(), "retries aborted due to error: unrecoverable");
}

TEST(DoWithContext, ContextEndsTheRun) {
  struct Case {
    const char* name;
    int cancel_at_wait;  // 0-based; -2: before the first attempt
    int want_calls;
    std::string want_err;
    std::vector<std::string> want_logs;
  };
  const std::vector<Case> cases = {
      {"before the first attempt", -2, 0, "retries aborted after 0 attempt(s): context canceled", {}},
      {"in the jitter after attempt 2", 2, 2, "retries aborted after 2 attempt(s): context canceled", {"log 1 no"}},
      {"in the backoff after attempt 2", 3, 2, "retries aborted after 2 attempt(s): context canceled", {"log 1 no"}},
  };
  for (const Case& c : cases) {
    Recorder run;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    run.cancel = cancel;
    run.cancel_at_wait = c.cancel_at_wait;
    if (c.cancel_at_wait == -2) cancel();
    RetryerOptions<int> o = run.Hooks<int>({});
    o.cleanup = nullptr;
    int calls = 0;
    Outcome<int> out = NewRetryer(o).DoWithContext(ctx, [&](const Context&) {
      return Outcome<int>{++calls, base::Error::New("no")};
    });
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(out.payload, 0) << c.name << ": a cut-short attempt's payload is not returned";
    EXPECT_EQ(out.err.Message(), c.want_err) << c.name;
    EXPECT_TRUE(base::Is(out.err, base::Canceled)) << c.name;
    std::vector<std::string> logs;
    for (const std::string& e : run.events)
      if (e.starts_with("log")) logs.push_back(e);
    EXPECT_EQ(logs, c.want_logs) << c.name;
  }
}

TEST(DoWithContext, RealWaitEndsAtOnceOnCancel) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller;
  Retryer<> r({.min_delay = hours(1), .max_delay = hours(2), .min_jitter = hours(1), .max_jitter = hours(2)});
  Outcome<> out = r.DoWithContext(ctx, [&](const Context&) {
    canceller = std::thread([cancel] { cancel(); });
    return base::Error::New("no");
  });
  canceller.join();
  EXPECT_EQ(out.err.Message(), "retries aborted after 1 attempt(s): context canceled");
}

TEST(NewContext, StartsAtAttemptOne) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Context rctx = NewContext(ctx);
  EXPECT_EQ(rctx.Attempt(), 1);
  cancel();
  EXPECT_TRUE(rctx.IsDone());
}

}  // namespace
}  // namespace toolshed::utils::retry
