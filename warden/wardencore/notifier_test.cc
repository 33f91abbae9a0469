/*
 * Checks how the notifier merges change bits, retries failed runs and refuses a second callback.
 * The callback runs on the notifier's own task, so each test blocks in the recorder or in the fake
 * clock until an expected run or timer has shown up before it takes its next step. Time moves only
 * through Advance in the retry tests, which makes the 5 s waits instant and their deadlines exact.
 */
#include "warden/wardencore/notifier.h"

#include <cstdint>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "warden/wardencore/db.h"
#include "warden/wardencore/testutil.h"

namespace warden::wardencore {
namespace {

const base::Error kFailed = base::Error::New("callback failed");

using testutil::FakeClock;
using testutil::Recorder;

TEST(Notifier, ChangesArrivingDuringARunAreMergedIntoTheNext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Recorder rec;
  Notifier n;
  auto record = rec.Callback();
  bool first = true;
  ASSERT_FALSE(n.Register(
      [&](uint64_t changes) {
        base::Error err = record(changes);
        // Only the first run blocks, and it does so after its mask is recorded; that lets the test
        // see the run as started while it is still in progress.
        if (std::exchange(first, false)) released.wait();
        return err;
      },
      1));
  rec.WaitForCalls(1);  // the first run is blocked now
  n.Notify(CFG_CHANGE_CLUSTER_ENCRYPTION);
  n.Notify(CFG_CHANGE_GUARDRAIL_STATUSES);
  release.set_value();
  EXPECT_EQ(rec.WaitForCalls(2), (std::vector<uint64_t>{1, 2 | 8}));
}

TEST(Notifier, FailedRunIsRetriedFiveSecondsAfterEachFailure) {
  FakeClock fake;
  const base::Time start = fake.Now();
  Recorder rec({kFailed, kFailed});
  Notifier n(fake.clock());
  ASSERT_FALSE(n.Register(rec.Callback(), ALL_CFG_CHANGES));

  EXPECT_EQ(fake.WaitForTimers(1), (std::vector<base::Time>{start.Add(kCallbackRetryInterval)}));
  fake.Advance(kCallbackRetryInterval - base::kSecond);
  // The interval passes as 4 s and then 1 s. A retry at 4 s could set the second timer for start +
  // 9 s, which the check for start + 10 s would catch.
  fake.Advance(base::kSecond);
  rec.WaitForCalls(2);
  EXPECT_EQ(fake.WaitForTimers(2)[1], start.Add(2 * kCallbackRetryInterval));
  fake.Advance(kCallbackRetryInterval);
  EXPECT_EQ(rec.WaitForCalls(3), (std::vector<uint64_t>{15, 15, 15}));

  // The success scheduled nothing more: a later run finds the timers as they were.
  n.Notify(CFG_CHANGE_CERTS_TLSCONFIG);
  rec.WaitForCalls(4);
  EXPECT_EQ(fake.WaitForTimers(0).size(), 2u);
}

TEST(Notifier, NotificationDuringARetryWaitRunsAtOnceWithTheFailedChanges) {
  FakeClock fake;
  {
    // A second failure while the timer runs starts no second timer; the timer retries the merge.
    Recorder rec({kFailed, kFailed});
    Notifier n(fake.clock());
    ASSERT_FALSE(n.Register(rec.Callback(), 1));
    fake.WaitForTimers(1);
    n.Notify(2);
    rec.WaitForCalls(2);
    fake.Advance(kCallbackRetryInterval);
    EXPECT_EQ(rec.WaitForCalls(3), (std::vector<uint64_t>{1, 3, 3}));
    EXPECT_EQ(fake.WaitForTimers(0).size(), 1u);
  }
  {
    // A success forgets the pending retry: its timer later runs nothing.
    FakeClock fake2;
    Recorder rec({kFailed});
    Notifier n(fake2.clock());
    ASSERT_FALSE(n.Register(rec.Callback(), 1));
    fake2.WaitForTimers(1);
    n.Notify(8);
    rec.WaitForCalls(2);
    fake2.Advance(kCallbackRetryInterval);
    // Gives the test a run to wait for: had the old timer still counted, its bits would show up
    // before or within this 2.
    n.Notify(2);
    EXPECT_EQ(rec.WaitForCalls(3), (std::vector<uint64_t>{1, 9, 2}));
  }
}

TEST(Notifier, OneCallbackOnly) {
  Recorder first, second;
  Notifier n;
  ASSERT_FALSE(n.Register(first.Callback(), 4));
  EXPECT_EQ(n.Register(second.Callback(), 4), ErrCallbackAlreadyRegistered);
  // Without this wait, 8 could be merged into the first run, giving a single call with 12.
  first.WaitForCalls(1);
  n.Notify(8);
  EXPECT_EQ(first.WaitForCalls(2), (std::vector<uint64_t>{4, 8}));
}

}  // namespace
}  // namespace warden::wardencore
