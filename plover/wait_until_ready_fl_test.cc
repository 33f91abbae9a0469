// Wait until ready on the gRPC path against testing/farlight_sim: the routing client's state
// polled until it equals the desired one, the timeout and cancellation records, and the poll
// schedule followed through an injected clock.
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/timer.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_sim_test_util.h"
#include "plover/logging.h"
#include "plover/logging_test_util.h"
#include "plover/wait_until_ready.h"
#include "quillonrpc/routingclient.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/testutil/process.h"
#include "toolshed/testutil/test_certs.h"

namespace plover {
namespace {

using std::chrono::milliseconds;

class WaitUntilReadyFlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok());
    ASSERT_TRUE(sim_.ok());
    auto pool = testing::testAuthority(certs_);
    ASSERT_NE(pool, nullptr);
    auto client = quillonrpc::Dial(sim_.target(), {.ClientCertificate = pool});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  base::Error wait(base::Duration timeout, const WaitUntilReadyOptions& opts, const waitPollClock& clock = {}) {
    return waitUntilReadyFl(*client_, nullptr, base::Timer::Due(timeout), opts, clock);
  }

  toolshed::testutil::TestCerts certs_;
  testing::FarlightSimProcess sim_{certs_, {"--offline"}};
  std::unique_ptr<quillonrpc::RoutingClient> client_;
};

TEST_F(WaitUntilReadyFlTest, ReturnsOnceTheServerListensAndRefusesOfflineAsTheDesiredState) {
  ASSERT_TRUE(sim_.listen());
  EXPECT_FALSE(wait(std::chrono::seconds(30), {}));
  EXPECT_EQ(client_->ConnectionState(), quillonrpc::ConnStateOnline);

  base::Error offline = wait(std::chrono::seconds(30), {.DesiredState = ClusterStateOffline});
  EXPECT_TRUE(base::Is(offline, ErrInvalidArgument));
  EXPECT_NE(offline.Message().find("cannot use offline as a desired state"), std::string::npos);
}

// Equality, not "at least": a fully online pool never satisfies a desired degraded state.
TEST_F(WaitUntilReadyFlTest, TimesOutWithTheNotReadyReasonAndTheAttemptCount) {
  struct {
    const char* name;
    bool listening;
    ClusterState desired;
  } cases[] = {{"still offline", false, ClusterStateOnline}, {"degraded never met", true, ClusterStateDegraded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listening) {
      ASSERT_TRUE(sim_.listen());
      ASSERT_FALSE(wait(std::chrono::seconds(30), {}));
    }
    base::Error err = wait(milliseconds(150), {.DesiredState = c.desired});
    ASSERT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
    const auto* rec = base::As<TimeoutError>(err);
    ASSERT_NE(rec, nullptr);
    // Polls at 0, 1, 11 and 61 ms, then the deadline: at most four waits, each one attempt (the
    // exact schedule is the injected clock's test).
    EXPECT_GE(rec->RetryAttempts, 1u);
    EXPECT_LE(rec->RetryAttempts, 4u);
    ASSERT_EQ(rec->RetryReasons.size(), 1u);
    EXPECT_EQ(rec->RetryReasons[0]->Description(), "NOT_READY");
    EXPECT_GE(rec->TimeObserved, milliseconds(150));
    EXPECT_TRUE(rec->OperationID.empty());
  }
}

// The wait is cancelled once the poll loop has logged its third retry, when it sleeps on its
// 50 ms timer.
TEST_F(WaitUntilReadyFlTest, CancellationEndsTheWaitAtOnce) {
  std::optional<testutil::RecordingLogger> logger;
  logger.emplace();
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel = cancelFn;
  std::thread canceller([cancel, &logger] {
    (void)logger->Await("Will retry request", 3);
    cancel();
  });
  base::Error err = wait(std::chrono::seconds(60), {.Context = ctx});
  canceller.join();
  EXPECT_TRUE(base::Is(err, ErrRequestCanceled)) << err.Message();
  EXPECT_GE(logger->Count("Will retry request"), 3u);
  logger.reset();
  // Already cancelled: no poll waits.
  EXPECT_TRUE(base::Is(wait(std::chrono::seconds(60), {.Context = ctx}), ErrRequestCanceled));
}

// A minute of waiting on a pool that never comes up, on a clock that moves only when the wait
// sleeps: six polls within the first 0.7 s, then one a second.
RetryClock::time_point fakeNow;
RetryClock::time_point readFakeNow() { return fakeNow; }

TEST_F(WaitUntilReadyFlTest, FollowsTheAlwaysRetrySchedule) {
  fakeNow = RetryClock::now();
  const auto deadline = fakeNow + std::chrono::seconds(60);
  std::vector<milliseconds> waits;
  waitPollClock clock{.now = &readFakeNow, .sleepUntil = [&](const base::Context&, RetryClock::time_point at) {
                        waits.push_back(std::chrono::duration_cast<milliseconds>(at - fakeNow));
                        fakeNow = at;
                      }};
  base::Error err = waitUntilReadyFl(*client_, nullptr, deadline, {}, clock);

  std::vector<milliseconds> want{milliseconds(1), milliseconds(10), milliseconds(50), milliseconds(100),
                                 milliseconds(500)};
  for (int i = 0; i < 59; ++i) want.push_back(milliseconds(1000));
  want.push_back(milliseconds(339));  // cut short by the deadline
  EXPECT_EQ(waits, want);
  const auto* rec = base::As<TimeoutError>(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->RetryAttempts, 65u);
  EXPECT_EQ(rec->RetryReasons.size(), 1u);
  EXPECT_EQ(rec->TimeObserved, std::chrono::seconds(60));
}

}  // namespace
}  // namespace plover
