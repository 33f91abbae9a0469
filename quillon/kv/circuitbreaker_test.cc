/*
 * Checks when the lazy circuit breaker opens, half-opens and closes, by feeding it marks and
 * moving a fake clock. Most fixture tests follow one path: mark 20 failures at kStart to open the
 * breaker, step past the sleep window, and let a refused request launch a canary whose task is
 * only stored. The results are read from State(), AllowsRequest() and the number of stored tasks.
 * Later tests race eight threads over one breaker to check counts and transitions. The no-op
 * breaker and the default clock and task starter are tested without the fixture.
 */
#include "quillon/kv/circuitbreaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {
namespace {

constexpr int64_t kStart = 1'000'000'000'000;
constexpr int64_t kSleep = 5'000'000'000;    // the default sleep window
constexpr int64_t kRolling = 60'000'000'000;  // the default rolling window

// A breaker on a clock the test moves, whose canary tasks are kept for the test to run.
class CircuitBreakerTest : public ::testing::Test {
 protected:
  // The callbacks read the fixture at call time, so moving `now` also moves time for breakers
  // already made. Breakers made in one test share the clock, the task list and the canary counter.
  std::unique_ptr<LazyCircuitBreaker> Make(CircuitBreakerConfig config = {}) {
    return NewLazyCircuitBreaker(config, [this] { ++canaries_run; },
                                 {.now = [this] { return now.load(); },
                                  .start_task = [this](std::function<void()> task) {
                                    // Racing threads can get here together, so the push needs the
                                    // lock. The task is stored even when start_succeeds is false,
                                    // which makes Started() a count of attempts rather than of
                                    // successful starts.
                                    std::lock_guard lock(mu);
                                    tasks.push_back(std::move(task));
                                    return start_succeeds;
                                  }});
  }
  std::size_t Started() {
    std::lock_guard lock(mu);
    return tasks.size();
  }
  // The circuit opened at `opened`: a sleep window later a request is refused and no canary
  // starts; one nanosecond later the refused request starts one.
  void ExpectProbeAfterSleep(LazyCircuitBreaker& b, int64_t opened) {
    // Counting from what is already stored lets the helper run after an earlier probe: with one
    // task stored it expects 1, then 2.
    const std::size_t before = Started();
    now = opened + kSleep;
    EXPECT_FALSE(b.AllowsRequest());
    EXPECT_EQ(b.State(), CircuitBreakerStateOpen);
    EXPECT_EQ(Started(), before);
    now = opened + kSleep + 1;
    // The state after this request is left to the caller, because it depends on start_succeeds:
    // half open if the canary started, open again if not.
    EXPECT_FALSE(b.AllowsRequest());
    EXPECT_EQ(Started(), before + 1);
  }

  std::atomic<int64_t> now{kStart};
  std::atomic<int> canaries_run{0};
  bool start_succeeds = true;
  std::mutex mu;  // guards tasks
  std::vector<std::function<void()>> tasks;
};

// 'S' marks a success, 'F' a failure.
void Mark(CircuitBreaker& b, std::string_view marks) {
  for (char m : marks) m == 'S' ? b.MarkSuccessful() : b.MarkFailure();
}

std::string Times(int n, char m) { return std::string(static_cast<std::size_t>(n), m); }

// Under the defaults the rule needs at least 20 marks with at least half of them failures, and
// only a failure mark applies it. Ten F then ten S is 10 of 20 but ends on a success, so it stays
// closed; one more F makes 11 of 21 and opens it. Nine F in 20 is 45 percent, too few.
TEST_F(CircuitBreakerTest, OpensOnlyWhenAFailureMarkMeetsTheRule) {
  struct Case {
    std::string name;
    std::string marks;
    CircuitBreakerState want;
  };
  const std::vector<Case> cases = {
      {"below the volume", Times(19, 'F'), CircuitBreakerStateClosed},
      {"exactly half of 20, a failure last", Times(10, 'S') + Times(10, 'F'), CircuitBreakerStateOpen},
      {"exactly half of 20, a success last", Times(10, 'F') + Times(10, 'S'), CircuitBreakerStateClosed},
      {"then the next failure", Times(10, 'F') + Times(10, 'S') + "F", CircuitBreakerStateOpen},
      {"below half", Times(11, 'S') + Times(9, 'F'), CircuitBreakerStateClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make();
    Mark(*b, c.marks);
    EXPECT_EQ(b->State(), c.want);
    EXPECT_EQ(b->AllowsRequest(), c.want == CircuitBreakerStateClosed);
  }
  // The clock never left kStart, so no sleep window passed and the refused requests started
  // nothing.
  EXPECT_EQ(Started(), 0u);
}

// True counts the outcome as a success, false as a failure. The wrapped timeout must fail as well,
// so the default has to look through the wrapping instead of comparing the outermost error.
TEST_F(CircuitBreakerTest, OnlyTimeoutsFailWithTheDefaultCallback) {
  EXPECT_TRUE(DefaultCircuitBreakerCallback(base::Error()));
  EXPECT_TRUE(DefaultCircuitBreakerCallback(errDocumentNotFound));
  EXPECT_TRUE(DefaultCircuitBreakerCallback(ErrCircuitBreakerOpen));
  EXPECT_FALSE(DefaultCircuitBreakerCallback(ErrTimeout));
  EXPECT_FALSE(DefaultCircuitBreakerCallback(errTimeout));
  EXPECT_FALSE(DefaultCircuitBreakerCallback(base::Wrap("get", ErrUnambiguousTimeout)));

  EXPECT_FALSE(Make()->CompletionCallback(ErrTimeout));
  auto custom = Make({.completion_callback = [](const base::Error& err) { return !err; }});
  EXPECT_FALSE(custom->CompletionCallback(ErrDocumentNotFound));
  EXPECT_TRUE(custom->CompletionCallback(base::Error()));
}

TEST_F(CircuitBreakerTest, SleepWindowBoundaryStartsOneCanary) {
  auto b = Make();
  Mark(*b, Times(20, 'F'));
  ExpectProbeAfterSleep(*b, kStart);
  EXPECT_EQ(b->State(), CircuitBreakerStateHalfOpen);
  ASSERT_EQ(Started(), 1u);

  // Almost nine more sleep windows pass without a mark and no second canary starts: the breaker
  // keeps waiting for the outcome of the first.
  now = kStart + 10 * kSleep;
  EXPECT_FALSE(b->AllowsRequest());
  EXPECT_EQ(Started(), 1u);
  tasks[0]();
  EXPECT_EQ(canaries_run, 1);
}

TEST_F(CircuitBreakerTest, FirstMarkEndsHalfOpen) {
  // A success closes with empty counts: the 20 failures that opened it no longer count.
  auto closing = Make();
  Mark(*closing, Times(20, 'F'));
  now = kStart + kSleep + 1;
  // Called for its side effect, the move from open to half open; the answer itself is a refusal.
  closing->AllowsRequest();
  closing->MarkSuccessful();
  EXPECT_EQ(closing->State(), CircuitBreakerStateClosed);
  EXPECT_TRUE(closing->AllowsRequest());
  // The closing success is not counted either: with it, the 19th failure would be the 20th mark
  // and open the circuit.
  Mark(*closing, Times(19, 'F'));
  EXPECT_EQ(closing->State(), CircuitBreakerStateClosed);
  closing->MarkFailure();
  EXPECT_EQ(closing->State(), CircuitBreakerStateOpen);

  // A failure reopens it, and the sleep starts again from then.
  now = kStart;
  auto reopening = Make();
  Mark(*reopening, Times(20, 'F'));
  const int64_t probed = kStart + kSleep + 1;
  now = probed;
  reopening->AllowsRequest();
  // Checked first because a failure marked while still open also moves the opening time, so the
  // steps below could pass without ever leaving half open.
  ASSERT_EQ(reopening->State(), CircuitBreakerStateHalfOpen);
  now = probed + 1000;
  reopening->MarkFailure();
  EXPECT_EQ(reopening->State(), CircuitBreakerStateOpen);
  ExpectProbeAfterSleep(*reopening, probed + 1000);
  EXPECT_EQ(reopening->State(), CircuitBreakerStateHalfOpen);
}

TEST_F(CircuitBreakerTest, InFlightFailureWhileOpenMovesTheOpening) {
  auto b = Make();
  Mark(*b, Times(20, 'F'));
  now = kStart + 1000;
  b->MarkSuccessful();  // counted, but an open circuit stays open
  EXPECT_EQ(b->State(), CircuitBreakerStateOpen);
  now = kStart + 3000;
  b->MarkFailure();  // 21 of 22 failed: opens again

  // The first opening would allow a probe at this instant. Had the failure at kStart + 3000 not
  // moved the opening, the breaker would go half open here and the state check in
  // ExpectProbeAfterSleep would fail.
  now = kStart + kSleep + 1;
  EXPECT_FALSE(b->AllowsRequest());
  ExpectProbeAfterSleep(*b, kStart + 3000);
  EXPECT_EQ(b->State(), CircuitBreakerStateHalfOpen);
}

TEST_F(CircuitBreakerTest, MarkAfterTheRollingWindowStartsANewOne) {
  // The window began when the breaker was made; a mark exactly at its end still falls into it.
  auto within = Make();
  Mark(*within, Times(19, 'F'));
  now = kStart + kRolling;
  within->MarkFailure();
  EXPECT_EQ(within->State(), CircuitBreakerStateOpen);

  now = kStart;
  auto after = Make();
  Mark(*after, Times(19, 'F'));
  // One nanosecond past the end. Were the old 19 failures kept, the first new one would be the
  // 20th and open the circuit.
  now = kStart + kRolling + 1;
  Mark(*after, Times(19, 'F'));  // the first of them empties the window, then counts itself
  EXPECT_EQ(after->State(), CircuitBreakerStateClosed);
  after->MarkFailure();
  EXPECT_EQ(after->State(), CircuitBreakerStateOpen);
}

TEST_F(CircuitBreakerTest, ZeroSettingsTakeDefaultsNegativeOnesStay) {
  EXPECT_EQ(Make()->CanaryTimeout(), 5 * base::kSecond);
  EXPECT_EQ(Make({.canary_timeout = -base::kSecond})->CanaryTimeout(), -base::kSecond);

  struct Case {
    std::string name;
    CircuitBreakerConfig config;
    std::string marks;
    CircuitBreakerState want;
  };
  // Worked through: one failure is 1 of 1, enough for any volume below 2; 19 S and one F is 5
  // percent, above -1; and a window that is over at every mark never holds more than one, so 25
  // failures do not reach 20.
  const std::vector<Case> cases = {
      {"a volume of -1 opens on the first failure", {.volume_threshold = -1}, "F", CircuitBreakerStateOpen},
      {"a threshold of -1 percent opens on any failure", {.error_threshold_percentage = -1}, Times(19, 'S') + "F",
       CircuitBreakerStateOpen},
      {"a rolling window of -1 ns restarts at every mark",
       {.rolling_window = -base::kNanosecond},
       Times(25, 'F'),
       CircuitBreakerStateClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make(c.config);
    Mark(*b, c.marks);
    EXPECT_EQ(b->State(), c.want);
  }

  // A sleep window of -1 ns has passed at the instant the circuit opens.
  auto b = Make({.volume_threshold = 1, .sleep_window = -base::kNanosecond});
  b->MarkFailure();
  // The sleep has passed once now > opened + window, and kStart > kStart - 1 holds without moving
  // the clock. Zero could not be used for this, since it selects the default of 5 s.
  EXPECT_FALSE(b->AllowsRequest());
  EXPECT_EQ(b->State(), CircuitBreakerStateHalfOpen);
  EXPECT_EQ(Started(), 1u);
}

// Reset closes an open circuit directly, with no sleep window and no canary.
TEST_F(CircuitBreakerTest, ResetClosesWithEmptyCounts) {
  auto b = Make();
  Mark(*b, Times(20, 'F'));
  b->Reset();
  EXPECT_EQ(b->State(), CircuitBreakerStateClosed);
  EXPECT_TRUE(b->AllowsRequest());
  Mark(*b, Times(19, 'F'));
  EXPECT_EQ(b->State(), CircuitBreakerStateClosed);
}

TEST_F(CircuitBreakerTest, CanaryThatCannotStartCountsAsAFailedProbe) {
  start_succeeds = false;
  auto b = Make();
  Mark(*b, Times(20, 'F'));
  const int64_t probed = kStart + kSleep + 1;
  now = probed;
  EXPECT_FALSE(b->AllowsRequest());
  EXPECT_EQ(Started(), 1u);
  EXPECT_EQ(b->State(), CircuitBreakerStateOpen);
  // The failed start counts as a new opening at `probed`, so the next attempt waits a whole sleep
  // window instead of coming with the next request.
  ExpectProbeAfterSleep(*b, probed);
}

TEST(NoopCircuitBreakerTest, AllowsEverything) {
  NoopCircuitBreaker b;
  Mark(b, Times(100, 'F'));
  EXPECT_TRUE(b.AllowsRequest());
  EXPECT_EQ(b.State(), CircuitBreakerStateDisabled);
  EXPECT_EQ(b.CanaryTimeout(), base::Duration::zero());
  EXPECT_TRUE(b.CompletionCallback(ErrTimeout));
}

TEST(LazyCircuitBreakerTest, DefaultSeamsRunTheCanaryOnATaskOfItsOwn) {
  // Shared with the canary's lambda because get() may return while set_value is still finishing on
  // the other thread; a promise on this stack could be destroyed under it.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> canary = ran->get_future();
  auto b = NewLazyCircuitBreaker({.volume_threshold = 1, .sleep_window = -base::kNanosecond},
                                 [ran] { ran->set_value(std::this_thread::get_id()); });
  b->MarkFailure();
  EXPECT_FALSE(b->AllowsRequest());
  b.reset();  // the canary's task does not need the breaker
  // Blocks until the canary has run; equal ids would mean it ran inline in AllowsRequest().
  EXPECT_NE(canary.get(), std::this_thread::get_id());
}

constexpr int kBreakerThreads = 8;

// Runs setup() and then fn(thread index) on kBreakerThreads threads at once, `rounds` times. The threads
// spin between rounds, so that each round starts them within a few instructions of each other.
template <class Setup, class Fn>
void RaceRounds(int rounds, Setup setup, Fn fn) {
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBreakerThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 1; r <= rounds; ++r) {
        // Rounds count from 1 while `round` starts at 0, so no thread runs fn before the first
        // setup. The acquire pairs with the release store below and makes what setup wrote, such
        // as a new breaker pointer, visible here.
        while (round.load(std::memory_order_acquire) < r) {
        }
        fn(t);
        done.fetch_add(1, std::memory_order_release);
      }
    });
  }
  for (int r = 1; r <= rounds; ++r) {
    setup();
    // Must come before `round` is published: a reset afterwards could wipe out a fast thread's
    // increment, and the wait below would never end.
    done.store(0);
    round.store(r, std::memory_order_release);
    while (done.load(std::memory_order_acquire) < kBreakerThreads) std::this_thread::yield();
  }
  // The threads hold references to this function's locals and parameters, so they must end before
  // it returns.
  for (auto& th : threads) th.join();
}

TEST_F(CircuitBreakerTest, ConcurrentRequestsStartOneCanaryPerOpening) {
  constexpr int kRounds = 300;
  std::unique_ptr<LazyCircuitBreaker> b;
  std::atomic<int> allowed{0};
  RaceRounds(
      kRounds,
      [&] {
        now = kStart;
        b = Make();
        Mark(*b, Times(20, 'F'));
        now = kStart + kSleep + 1;
      },
      [&](int) {
        // Eight threads make 80 requests a round. The one that starts the canary is refused like
        // the rest, so the sum stays 0.
        for (int i = 0; i < 10; ++i) allowed += b->AllowsRequest();
      });
  EXPECT_EQ(allowed, 0);
  // Tasks pile up over the rounds, one for each of the 300 openings.
  EXPECT_EQ(Started(), static_cast<std::size_t>(kRounds));
}

TEST_F(CircuitBreakerTest, ConcurrentMarksAreAllCounted) {
  constexpr int kEach = 1000;
  // Opens only when the last failure finds every earlier mark counted.
  auto b = Make({.volume_threshold = kBreakerThreads * kEach + 1});
  RaceRounds(
      1, [] {},
      [&](int t) {
        for (int i = 0; i < kEach; ++i) t % 2 == 0 ? b->MarkSuccessful() : b->MarkFailure();
      });
  EXPECT_EQ(b->State(), CircuitBreakerStateClosed);
  // This is mark 8001 and failure 4001, just over half, so both conditions hold. One lost mark
  // would leave the volume at 8000 and the circuit closed.
  b->MarkFailure();
  EXPECT_EQ(b->State(), CircuitBreakerStateOpen);
}

// Counts exits from half open by their log lines, since State() cannot show that two happened in a
// row. The texts must match the breaker's messages exactly. The counter is atomic because Log runs
// on the marking threads.
class TransitionRecorder : public Logger {
 public:
  base::Error Log(LogLevel, int, fmt::string_view format, fmt::format_args args) override {
    const std::string line = fmt::vformat(format, args);
    if (line == "Moving circuit breaker to closed" || line == "Moving circuit breaker from half open to open") {
      ++half_open_exits;
    }
    return {};
  }
  std::atomic<int> half_open_exits{0};
};

TEST_F(CircuitBreakerTest, ConcurrentMarksEndHalfOpenOnce) {
  auto recorder = std::make_shared<TransitionRecorder>();
  SetLogger(recorder);
  // Removes the recorder however the test is left, so that later tests do not log into it.
  struct Uninstall {
    ~Uninstall() { SetLogger(nullptr); }
  } uninstall;
  constexpr int kRounds = 300;
  std::unique_ptr<LazyCircuitBreaker> b;
  RaceRounds(
      kRounds,
      [&] {
        // The first round has no earlier breaker to check; from then on each setup looks at the
        // one the previous round raced on.
        if (b) {
          EXPECT_NE(b->State(), CircuitBreakerStateHalfOpen);
        }
        now = kStart;
        b = Make();
        Mark(*b, Times(20, 'F'));
        now = kStart + kSleep + 1;
        b->AllowsRequest();
      },
      [&](int t) { t % 2 == 0 ? b->MarkSuccessful() : b->MarkFailure(); });
  // Four successes and four failures race each round, and only the first may end half open. The
  // rest cannot bring it back, as that takes another AllowsRequest().
  EXPECT_EQ(recorder->half_open_exits, kRounds);
}

}  // namespace
}  // namespace quillon
