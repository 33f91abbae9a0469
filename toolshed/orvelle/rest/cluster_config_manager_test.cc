#include "toolshed/orvelle/rest/cluster_config_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/slog_capture.h"
#include "toolshed/orvelle/rest/errors.h"
#include "toolshed/testutil/eventually.h"

namespace toolshed::orvelle::rest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMaxAge = "OV_REST_CC_MAX_AGE";

// Sets the variable for one scope; nullptr unsets it.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvOverride() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::shared_ptr<ClusterConfigManager> ManagerWithMaxAge(const char* age) {
  EnvOverride env(kMaxAge, age);
  return NewClusterConfigManager(base::slog::Capture().logger());
}

ClusterConfig Rev(int64_t rev) { return ClusterConfig{.revision = rev, .nodes = {{.hostname = "n"}}}; }

// Waits until n callers are inside WaitUntilUpdated.
void AwaitWaiters(const ClusterConfigManager& m, std::size_t n) {
  ASSERT_TRUE(toolshed::testutil::Eventually([&] { return m.Waiters() >= n; })) << m.Waiters() << " waiters";
}

TEST(ClusterConfigManagerTest, MaxAgeFromTheEnvironment) {
  struct Case {
    const char* value;
    base::Duration want;
    std::string log;
  };
  const Case cases[] = {
      {nullptr, 15s, ""},
      {"1m", 60s, "level=INFO msg=\"set max cluster config age\" age=1m0s\n"},
      {"0s", 0s, "level=INFO msg=\"set max cluster config age\" age=0s\n"},
      {"30", 15s, ""},  // no unit: not a duration
      {"", 15s, ""},
  };
  for (const Case& c : cases) {
    EnvOverride env(kMaxAge, c.value);
    base::slog::Capture capture;
    ClusterConfigManager m(capture.logger());
    EXPECT_EQ(m.MaxAge(), c.want) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(capture.Text(), c.log);
  }
}

TEST(ClusterConfigManagerTest, RevisionOrdering) {
  std::shared_ptr<ClusterConfigManager> m = ManagerWithMaxAge(nullptr);
  EXPECT_EQ(m->GetClusterConfig(), nullptr);

  struct Step {
    int64_t rev;
    std::string err;  // "": accepted
    int64_t held;
  };
  const Step steps[] = {
      {10, "", 10},
      {9, "cluster config revision 9 is older than the current revision 10", 10},
      {10, "", 10},
      {11, "", 11},
      {-1, "cluster config revision -1 is older than the current revision 11", 11},
  };
  for (const Step& s : steps) {
    const auto before = m->Last();
    const std::shared_ptr<const ClusterConfig> held_before = m->GetClusterConfig();
    const base::Error err = m->Update(Rev(s.rev));
    EXPECT_EQ(err.Message(), s.err.empty() ? "<nil>" : s.err) << s.rev;
    const std::shared_ptr<const ClusterConfig> held = m->GetClusterConfig();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->revision, s.held) << s.rev;
    if (s.err.empty()) {
      EXPECT_GE(m->Last(), before) << s.rev;
      EXPECT_NE(held, held_before) << "an equal revision replaces too";
    } else {
      ASSERT_NE(base::As<OldClusterConfigError>(err), nullptr);
      EXPECT_EQ(m->Last(), before) << s.rev;
      EXPECT_EQ(held, held_before) << s.rev;
    }
  }
}

TEST(ClusterConfigManagerTest, OneUpdateWakesEveryWaiter) {
  for (const int64_t rev : {20, 5}) {  // accepted, then refused as old: both wake
    std::shared_ptr<ClusterConfigManager> m = ManagerWithMaxAge("1h");
    ASSERT_FALSE(m->Update(Rev(10)));
    constexpr int kWaiters = 16;
    std::atomic<int> woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        if (!m->WaitUntilUpdated(base::Context::Background())) ++woken;
      });
    }
    AwaitWaiters(*m, kWaiters);
    (void)m->Update(Rev(rev));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken, kWaiters) << rev;
    EXPECT_EQ(m->Waiters(), 0u);
  }
}

TEST(ClusterConfigManagerTest, WaitEndsWithTheContextsCause) {
  std::shared_ptr<ClusterConfigManager> m = ManagerWithMaxAge("1h");

  auto [polling, give_up] = base::WithCancelCause(base::Context::Background());
  std::thread waiter([&, polling = polling] {
    const base::Error err = m->WaitUntilUpdated(polling);
    EXPECT_NE(base::As<ClusterConfigPollingError>(err), nullptr) << err.Message();
    EXPECT_EQ(err.Message(), "background config polling fatally failed: exhausted cluster nodes");
  });
  AwaitWaiters(*m, 1);
  give_up(NewClusterConfigPollingError(ErrExhaustedClusterNodes));
  waiter.join();
  // Later waits under the ended context end at once with the same cause.
  EXPECT_TRUE(base::Is(m->WaitUntilUpdated(polling), ErrExhaustedClusterNodes));

  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), 10ms);
  EXPECT_EQ(m->WaitUntilUpdated(short_ctx), base::DeadlineExceeded);
  cancel();
  // A poll that fails wakes nobody: the waiter ends with its context, not with the failure.
  auto [failed_ctx, cancel_failed] = base::WithCancel(base::Context::Background());
  std::thread after_failure([&, ctx = failed_ctx] { EXPECT_EQ(m->WaitUntilUpdated(ctx), base::Canceled); });
  AwaitWaiters(*m, 1);
  m->MarkPollFailed();
  cancel_failed();
  after_failure.join();
}

// WaitUntilExpired under a context that ends after d: true when the wait ended first, for the
// age or for a request. Expected ends get a long d, expected sleeps a short one.
bool ExpiresBefore(ClusterConfigManager& m, base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  m.WaitUntilExpired(ctx);
  const bool early = !ctx.IsDone();
  cancel();
  return early;
}
constexpr base::Duration kLong = 10s, kShort = 50ms;

TEST(ClusterConfigManagerTest, ExpiryAndStaleSignals) {
  EXPECT_TRUE(ExpiresBefore(*ManagerWithMaxAge("0s"), kLong));
  EXPECT_TRUE(ExpiresBefore(*ManagerWithMaxAge("-5s"), kLong));
  EXPECT_TRUE(ExpiresBefore(*ManagerWithMaxAge("1ms"), kLong));
  EXPECT_FALSE(ExpiresBefore(*ManagerWithMaxAge("2562047h"), kShort));  // held at the clock's end

  std::shared_ptr<ClusterConfigManager> m = ManagerWithMaxAge("1h");
  EXPECT_FALSE(ExpiresBefore(*m, kShort));

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto ask = [&] { (void)m->WaitUntilUpdated(ended); };  // closes the signal, returns at once

  // A request made while no poller waits is kept for the next wait, however often it is made.
  ask();
  ask();
  EXPECT_TRUE(ExpiresBefore(*m, kLong));
  EXPECT_TRUE(ExpiresBefore(*m, kLong)) << "not answered until a poll ends";

  // Requests answered by a poll are stale afterwards, whether the poll succeeded or failed.
  ASSERT_FALSE(m->Update(Rev(1)));
  EXPECT_FALSE(ExpiresBefore(*m, kShort));
  ask();
  m->MarkPollFailed();
  EXPECT_FALSE(ExpiresBefore(*m, kShort));
  ask();
  (void)m->Update(Rev(0));  // refused as old, still the end of a poll
  EXPECT_FALSE(ExpiresBefore(*m, kShort));
}

// The whole protocol: a poller that polls only on expiry (an hour away) or on request, and
// requests from many threads that each need a fresh configuration several times. No request is
// lost, however it falls between the poller's steps, and no poll happens without one.
TEST(ClusterConfigManagerTest, PollerServesConcurrentRequests) {
  std::shared_ptr<ClusterConfigManager> m = ManagerWithMaxAge("1h");
  ASSERT_FALSE(m->Update(Rev(1)));
  auto [polling, stop] = base::WithCancelCause(base::Context::Background());
  // A lost request would leave its requester asleep for the hour: fail instead.
  auto [requests, cancel_requests] = base::WithTimeout(polling, 20s);

  std::atomic<int> polls = 0;
  std::thread poller([&, ctx = polling] {
    for (int64_t rev = 2;; ++rev) {
      m->WaitUntilExpired(ctx);
      if (ctx.IsDone()) return;
      ++polls;
      EXPECT_FALSE(m->Update(Rev(rev)));
    }
  });

  constexpr int kRequesters = 8, kRounds = 50;
  std::vector<std::thread> requesters;
  for (int i = 0; i < kRequesters; ++i) {
    requesters.emplace_back([&, ctx = requests] {
      for (int round = 0; round < kRounds; ++round) {
        const int64_t before = m->GetClusterConfig()->revision;
        ASSERT_FALSE(m->WaitUntilUpdated(ctx));
        EXPECT_GT(m->GetClusterConfig()->revision, before);
      }
    });
  }
  for (std::thread& t : requesters) t.join();
  cancel_requests();
  stop(NewClusterConfigPollingError(ErrExhaustedClusterNodes));
  poller.join();
  EXPECT_GT(polls, 0);
  EXPECT_LE(polls, kRequesters * kRounds);
}

}  // namespace
}  // namespace toolshed::orvelle::rest
