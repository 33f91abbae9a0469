/*
 * Drives single attempts through their gate checks and bookkeeping without a server: expiry,
 * staged mutations, cleanup requests, forward compatibility and the reading of common flags.
 * Scripted hooks and a collecting sink stand in for the collaborators, and the tests compare what
 * they received with the attempt's own state. Most callbacks capture locals by reference, so a
 * test must see the answer before it leaves the scope; where another thread may answer, a promise
 * or a join provides that wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "quillon/core/errors.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using testutil::attemptSettings;
using testutil::bucketAgent;

// Answers every expiry check with what it is told, counting the calls.
class ScriptedExpiryHooks final : public TransactionDefaultHooks {
 public:
  // Answers before returning, which keeps the whole expiry check on the calling thread, as
  // checkExpiry needs.
  void HasExpiredClientSideHook(const std::string& stage, const std::string&,
                                Continuation<bool, base::Error> cb) override {
    stages.push_back(stage);
    cb(expired, err);
  }
  bool expired = false;
  base::Error err;
  std::vector<std::string> stages;
};

// The callback writes to locals by reference, so the answer must arrive before checkExpiredAtomic
// returns. The called flag tells a check that passed (empty result) from one that never answered.
std::optional<classifiedError> checkExpiry(transactionAttempt& a, bool proceedInOvertime) {
  std::optional<classifiedError> got;
  bool called = false;
  a.checkExpiredAtomic("rollback", "k", proceedInOvertime, [&](std::optional<classifiedError> e) {
    called = true;
    got = std::move(e);
  });
  EXPECT_TRUE(called) << "the default path answers on the calling thread";
  return got;
}

// The table covers an attempt outside overtime, where the hook is asked first and the clock can
// still fail the check after the hook has said no. The part after the loop covers overtime.
TEST(ExpiryTest, HookAndClockDecideAndOvertimeStagesPassWithoutThem) {
  struct Case {
    const char* name;
    bool hookExpired;
    base::Error hookErr;
    bool clockPast;
    const char* wantMessage;  // null: no failure
  };
  const Case cases[] = {
      {"in time", false, {}, false, nullptr},
      {"hook error", false, ErrOther, false, "HasExpired hook returned an unexpected error"},
      {"hook says expired", true, {}, false, "a hook has marked this attempt expired"},
      {"clock past", false, {}, true, "the expiry for the attempt was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = std::make_shared<ScriptedExpiryHooks>();
    hooks->expired = c.hookExpired;
    hooks->err = c.hookErr;
    // One second in the past makes the clock fail at once, while ten seconds ahead leaves enough
    // room that the clock has no part in the other cases.
    transactionAttemptSettings s = attemptSettings(c.clockPast ? -std::chrono::seconds(1) : std::chrono::seconds(10));
    s.hooks = hooks;
    auto a = transactionAttempt::New(s, "attempt");
    std::optional<classifiedError> got = checkExpiry(*a, true);  // not in overtime: still asks
    EXPECT_EQ(hooks->stages, std::vector<std::string>{"rollback"});
    if (c.wantMessage == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->Source.Message().starts_with(c.wantMessage)) << got->Source.Message();
    // An error from the hook must stay reachable through the wrapped source. The expiry class is
    // asserted only where the hook or the clock reported a real expiry.
    if (c.hookErr) {
      EXPECT_TRUE(base::Is(got->Source, c.hookErr));
    } else {
      EXPECT_EQ(got->Class, TransactionErrorClassFailExpiry);
    }
  }

  // Long after the expiry, in overtime: overtime stages pass without the hook,
  // others still fail.
  auto hooks = std::make_shared<ScriptedExpiryHooks>();
  transactionAttemptSettings s = attemptSettings(-std::chrono::hours(1));
  s.hooks = hooks;
  auto a = transactionAttempt::New(s, "attempt");
  // Entering overtime marks the attempt expired but leaves the final reason at success, so
  // HasExpired and FinalErrorToRaise are checked apart.
  a->setExpiryOvertimeAtomic();
  EXPECT_TRUE(a->HasExpired());
  EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonSuccess) << "overtime raises no reason";
  EXPECT_FALSE(checkExpiry(*a, true).has_value());
  EXPECT_TRUE(hooks->stages.empty());
  // The hook still answers false with no error, so this failure comes from the clock, which is an
  // hour past the expiry.
  std::optional<classifiedError> got = checkExpiry(*a, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Class, TransactionErrorClassFailExpiry);
  // One entry after two checks: the overtime stage skipped the hook and only the second check
  // asked it.
  EXPECT_EQ(hooks->stages.size(), 1u);
}

// Gives the mutation a body on purpose: stagedKeys prints the staged bytes last, so an expected
// text that ends in a colon shows that GetMutations does not hand the body out.
transactionStagedMutation staged(const std::string& bucket, const std::string& key, uint64_t cas,
                                 TransactionStagedMutationType type = TransactionStagedMutationReplace) {
  transactionStagedMutation m = testutil::stagedMutation(type, bucket, key, cas);
  m.Staged = R"({"body":1})";
  return m;
}

std::vector<std::string> stagedKeys(transactionAttempt& a) {
  std::vector<std::string> out;
  for (const TransactionStagedMutation& m : a.GetMutations())
    out.push_back(fmt::format("{}/{}:{}:{}", m.BucketName, m.Key, m.Cas, m.Staged.bytes));
  return out;
}

// Identity is bucket, scope, collection and key together. Staging b1/x again with CAS 4 changes
// the first record and leaves it first, so the list reads x, y, x and not y, x, x.
TEST(StagedMutationsTest, OneRecordPerDocumentKeptInStagingOrder) {
  auto a = transactionAttempt::New(attemptSettings(), "attempt");
  int calls = 0;
  auto done = [&] { ++calls; };
  a->recordStagedMutation(staged("b1", "x", 1), done);
  a->recordStagedMutation(staged("b1", "y", 2), done);
  a->recordStagedMutation(staged("b2", "x", 3),
                          done);                        // same key, other bucket: another document
  a->recordStagedMutation(staged("b1", "x", 4), done);  // replaced in place
  EXPECT_EQ(stagedKeys(*a), (std::vector<std::string>{"b1/x:4:", "b1/y:2:", "b2/x:3:"}));

  a->removeStagedMutation("b1", "s", "c", "missing", done);
  // The key matches a record but the scope does not, so the list must stay at three.
  a->removeStagedMutation("b1", "other-scope", "c", "y", done);
  EXPECT_EQ(stagedKeys(*a).size(), 3u) << "nothing removed that is not the document";
  a->removeStagedMutation("b1", "s", "c", "y", done);
  EXPECT_EQ(stagedKeys(*a), (std::vector<std::string>{"b1/x:4:", "b2/x:3:"}));
  // Four recordings and three removals make seven, so a removal that finds nothing still calls
  // back.
  EXPECT_EQ(calls, 7);

  // With y gone, b2/x has moved from index 2 to index 1. A miss is reported as index -1.
  auto [index, found] = a->getStagedMutationLocked("b2", "s", "c", "x");
  EXPECT_EQ(index, 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Cas, 3u);
  EXPECT_EQ(a->getStagedMutationLocked("b2", "s", "c", "nope").first, -1);
}

// Collects the requests of the attempts it makes. Those attempts hold a function that points back
// to the sink, so the sink has to outlive their use of it.
struct CleanupSink {
  // An attempt that hands its requests here.
  std::shared_ptr<transactionAttempt> attempt(TransactionAttemptState state = TransactionAttemptStateNothingWritten,
                                              TransactionsBucketAgent atr = {},
                                              std::vector<transactionStagedMutation> mutations = {}) {
    transactionAttemptSettings s = attemptSettings();
    s.addCleanupRequest = fn();
    // A fresh attempt takes no ATR or mutations, so those two arguments matter only for the
    // restored states below.
    if (state == TransactionAttemptStateNothingWritten) return transactionAttempt::New(s, "attempt");
    return transactionAttempt::Restore(s, "attempt", state, atr, "as", "ac", atr.Agent ? "_txn:atr-7-#1" : "",
                                       std::move(mutations));
  }
  std::mutex mu;
  std::vector<std::shared_ptr<TransactionsCleanupRequest>> got;
  TransactionsAddCleanupRequestFn fn() {
    return [this](std::shared_ptr<TransactionsCleanupRequest> r) {
      // Requests may arrive from a thread other than the test's, so the list is changed under the
      // mutex.
      std::lock_guard g(mu);
      got.push_back(std::move(r));
      return true;
    };
  }
};

TEST(CleanupRequestTest, OnePerAttemptWithItsDocumentsAndCommittingAsPending) {
  {
    // Nothing written: still one request, with no ATR and no documents; a
    // second call adds none.
    CleanupSink sink;
    auto a = sink.attempt();
    int calls = 0;
    a->ensureCleanUpRequest([&] { ++calls; });
    // The second call must still run its callback even though it adds no request; a caller waiting
    // on it would hang otherwise.
    a->ensureCleanUpRequest([&] { ++calls; });
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(sink.got.size(), 1u);
    const TransactionsCleanupRequest& r = *sink.got[0];
    EXPECT_EQ(r.State, TransactionAttemptStateNothingWritten);
    EXPECT_EQ(r.AttemptID, "attempt");
    EXPECT_EQ(r.AtrID, "");
    EXPECT_EQ(r.AtrBucketName, "");
    EXPECT_TRUE(r.Inserts.empty() && r.Replaces.empty() && r.Removes.empty());
    EXPECT_EQ(r.DurabilityLevel, TransactionDurabilityLevelMajority);
  }
  {
    CleanupSink sink;
    // One mutation of each type, with distinct keys, shows where each one goes. The one of unknown
    // type must appear in none of the three lists.
    auto a = sink.attempt(
        TransactionAttemptStateCommitting, TransactionsBucketAgent{bucketAgent("atrs"), ""},
        {staged("b", "i", 1, TransactionStagedMutationInsert), staged("b", "r", 2),
         staged("b", "d", 3, TransactionStagedMutationRemove), staged("b", "u", 4, TransactionStagedMutationUnknown)});
    bool called = false;
    a->ensureCleanUpRequest([&] { called = true; });
    EXPECT_TRUE(called);
    ASSERT_EQ(sink.got.size(), 1u);
    const TransactionsCleanupRequest& r = *sink.got[0];
    // The attempt is committing, yet the request says pending, as the commit has not been recorded
    // as done at this point.
    EXPECT_EQ(r.State, TransactionAttemptStatePending);
    EXPECT_EQ(r.AtrBucketName, "atrs");
    EXPECT_EQ(r.AtrScopeName, "as");
    EXPECT_EQ(r.AtrCollectionName, "ac");
    EXPECT_EQ(r.AtrID, "_txn:atr-7-#1");
    ASSERT_EQ(r.Inserts.size(), 1u);
    EXPECT_EQ(r.Inserts[0].ID, "i");
    EXPECT_EQ(r.Inserts[0].BucketName, "b");
    ASSERT_EQ(r.Replaces.size(), 1u);
    EXPECT_EQ(r.Replaces[0].ID, "r");
    ASSERT_EQ(r.Removes.size(), 1u);
    EXPECT_EQ(r.Removes[0].ID, "d");
  }
  // Finished attempts leave nothing to clean up: no request is made, but the callback still runs.
  for (TransactionAttemptState done : {TransactionAttemptStateCompleted, TransactionAttemptStateRolledBack}) {
    CleanupSink sink;
    auto a = sink.attempt(done);
    bool called = false;
    a->ensureCleanUpRequest([&] { called = true; });
    EXPECT_TRUE(called);
    EXPECT_TRUE(sink.got.empty()) << transactionAttemptStateString(done);
  }
}

// A thread that calls ensureCleanUpRequest while the lock is taken must get control back at once.
// The request waits in line for the lock and is made by whichever thread releases it.
TEST(CleanupRequestTest, FromAnotherThreadWhileAFirstWriteHoldsTheLockNeverBlocksIt) {
  CleanupSink sink;
  auto a = sink.attempt();
  transactionAttempt::UnlockFn holder;
  // Nobody holds the lock yet, so the callback runs inside this call and holder is set before the
  // second thread starts.
  a->lock.Lock([&](transactionAttempt::UnlockFn u) { holder = std::move(u); });  // the first write's lock

  std::promise<void> returned;
  std::atomic<bool> calledBack{false};
  std::thread completion([&] {
    a->ensureCleanUpRequest([&] { calledBack = true; });
    returned.set_value();  // the completion thread is free again before the lock
                           // is released
  });
  // If the call blocked on the lock, this wait would never end, since the lock is released only
  // further down.
  returned.get_future().wait();
  // The join comes before the checks on the sink, so its list is read with no other thread
  // running.
  completion.join();
  EXPECT_FALSE(calledBack.load());
  EXPECT_TRUE(sink.got.empty());
  holder();  // the write's reply arrives and releases the lock; the request
             // follows on this thread
  EXPECT_TRUE(calledBack.load());
  EXPECT_EQ(sink.got.size(), 1u);
}

// In the entries, an "r" in the third place makes the failure retryable, and the fourth place
// holds the wait before the callback. Every failure here allows rollback and raises
// TransactionFailed.
TEST(AttemptForwardCompatTest, FailuresCarryTheirFlagsAndARetryWaitsOnATimer) {
  struct Case {
    const char* name;
    TransactionForwardCompatibilityEntry entry;
    bool forceNonFatal;
    bool wantFailure, wantRetry, wantCanCommit, wantFcError;
  };
  const Case cases[] = {
      {"compatible", {"2.0", "", "", 0}, false, false, false, false, false},
      {"incompatible", {"", "XX", "", 0}, false, true, false, false, true},
      {"incompatible, non-fatal", {"", "XX", "", 0}, true, true, false, true, true},
      {"retry at once", {"", "XX", "r", 0}, false, true, true, false, true},
      {"retry after a wait", {"", "XX", "r", 5}, false, true, true, false, true},
      {"bad protocol", {"2", "", "", 0}, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = transactionAttempt::New(attemptSettings(), "attempt");
    const TransactionForwardCompatibilityMap fc{{"WW_I", {c.entry}}};
    // The callback may come from the timer thread, so the result travels through a promise.
    // Waiting on its future also keeps the captured locals alive until then.
    std::promise<base::Error> got;
    a->checkForwardCompatability("WW_I", &fc, c.forceNonFatal, "b", "s", "c", "k",
                                 [&](base::Error err) { got.set_value(err); });
    const base::Error err = got.get_future().get();  // a retry's wait ends on the timer thread
    if (!c.wantFailure) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
    ASSERT_NE(rec, nullptr) << err.Message();
    EXPECT_EQ(rec->Retry(), c.wantRetry);
    EXPECT_TRUE(rec->Rollback());
    EXPECT_EQ(rec->ToRaise(), TransactionErrorReasonTransactionFailed);
    // Only the forced non-fatal case leaves the attempt able to commit; the other failures set the
    // should-not-commit bit in its state.
    EXPECT_EQ(a->CanCommit(), c.wantCanCommit);
    // The "bad protocol" entry, "2" without a minor part, expects some other error than the
    // compatibility failure, and that one is retryable.
    EXPECT_EQ(rec->InternalUnwrap().Message().starts_with(ErrForwardCompatibilityFailure.Message()), c.wantFcError)
        << rec->InternalUnwrap().Message();
  }
}

// The format sits in the top byte: 0x02 is not binary and 0x03 is, whatever the low bits hold, as
// 0x03000006 shows. Flags of exactly 0 pass as not binary, while nonzero flags with an empty top
// byte, such as 0x00000001, are an encoding failure.
TEST(IsBinaryTest, ReadsTheCommonFlagsFormat) {
  struct Case {
    uint32_t flags;
    bool want;
    bool fails;
  };
  const Case cases[] = {
      {0, false, false},         {0x02000000, false, false}, {0x03000000, true, false}, {0x03000006, true, false},
      {0x04000000, false, true}, {0x00000001, false, true},  {0x00ffffff, false, true}, {0x01000000, false, true},
  };
  for (const Case& c : cases) {
    base::Result<bool> got = transactionAttempt::isBinary(c.flags);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << std::hex << c.flags;
      EXPECT_TRUE(base::Is(got.error(), ErrEncodingFailure));
    } else {
      ASSERT_TRUE(got.has_value()) << std::hex << c.flags;
      EXPECT_EQ(*got, c.want) << std::hex << c.flags;
    }
  }
}

}  // namespace
}  // namespace quillon
