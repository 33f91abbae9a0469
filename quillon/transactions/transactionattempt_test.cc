/*
 * Checks how an attempt records failure and refuses work: error classification, the state word
 * that gathers flags and a final reason, the merging of several failures, the admission of
 * operations and the wait before a retry. Most tests make an attempt with newAttempt, feed it
 * failures through operationFailed, applyStateBits or UpdateState, then read the word back through
 * its accessors. Some set state, lock or afterFunc directly, to reach a situation without running
 * a whole transaction. The admission and retry tests have no waiting of their own: they expect a
 * callback to have run by the time the call that releases it returns.
 */
#include "quillon/transactions/transactionattempt.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/transactions/transactions_test_util.h"

namespace quillon {
namespace {

using testutil::attemptSettings;
using testutil::bucketAgent;

// The rules are tried in order and each error arrives inside another one, so a case fails both
// when a rule looks only at the outermost error and when two rules change places.
TEST(ClassifyErrorTest, FirstMatchingRuleWinsThroughWrapping) {
  struct Case {
    base::Error err;
    TransactionErrorClass want;
  };
  // The write-write conflict is built with ErrDocumentNotFound and must still be classed as a
  // conflict, not as a missing document. In the same way the join of errDocumentNotFound and
  // ErrHard must come out as hard, although the missing document is listed first: the order of the
  // rules decides, not the order of the members.
  const Case cases[] = {
      {ErrDocAlreadyInTransaction, TransactionErrorClassFailWriteWriteConflict},
      {newWriteWriteConflictError({"b", "s", "c", "k", ErrDocumentNotFound}),
       TransactionErrorClassFailWriteWriteConflict},
      {ErrHard, TransactionErrorClassFailHard},
      {ErrAttemptExpired, TransactionErrorClassFailExpiry},
      {ErrTransient, TransactionErrorClassFailTransient},
      {errDocumentNotFound, TransactionErrorClassFailDocNotFound},
      {ErrAmbiguous, TransactionErrorClassFailAmbiguous},
      {errCasMismatch, TransactionErrorClassFailCasMismatch},
      {errDocumentExists, TransactionErrorClassFailDocAlreadyExists},
      {ErrPathExists, TransactionErrorClassFailPathAlreadyExists},
      {ErrPathNotFound, TransactionErrorClassFailPathNotFound},
      {ErrUnambiguousTimeout, TransactionErrorClassFailTransient},
      {errDurabilityAmbiguous, TransactionErrorClassFailAmbiguous},
      {ErrAmbiguousTimeout, TransactionErrorClassFailAmbiguous},
      {errRequestCanceled, TransactionErrorClassFailAmbiguous},
      {ErrMemdTooBig, TransactionErrorClassFailOutOfSpace},
      {errValueTooLarge, TransactionErrorClassFailOutOfSpace},
      {ErrTimeout, TransactionErrorClassFailOther},  // neither ambiguous nor unambiguous
      {base::Error::New("odd"), TransactionErrorClassFailOther},
      // An earlier rule beats a later one: a hard failure about a missing document is hard.
      {base::Join({errDocumentNotFound, ErrHard}), TransactionErrorClassFailHard},
      // The operation-failed error hides its cause.
      {newTransactionOperationFailedError({false, false, ErrHard, {}, {}}), TransactionErrorClassFailOther},
  };
  for (const Case& c : cases) {
    // The added layer makes the classifier search the chain; comparing c.err itself would let a
    // plain equality test pass.
    const base::Error wrapped = wrapError(c.err, "during the step");
    classifiedError got = classifyError(wrapped);
    EXPECT_EQ(got.Class, c.want) << c.err.Message();
    // Source is the whole wrapped error, not the inner one that matched, so the context added on
    // the way up is kept.
    EXPECT_EQ(got.Source, wrapped);
  }
}

// The log test below expects this id shortened to "aaaaa", so another id here changes its expected
// lines.
std::shared_ptr<transactionAttempt> newAttempt(transactionAttemptSettings s = attemptSettings()) {
  return transactionAttempt::New(s, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
}

// The flags do not all point the same way: the first two forbid something when true, the third
// permits something. So def(true, true, false, reason) is the strictest failure and def(false,
// false, true, reason) the mildest.
operationFailedDef def(bool noRetry, bool noRollback, bool canCommit, TransactionErrorReason reason,
                       base::Error cause = ErrOther) {
  return {classifyError(cause), noRetry, noRollback, canCommit, reason};
}

// Three failures go into one attempt, and each check depends on the bits left by those before it,
// so the calls cannot be reordered.
TEST(StateWordTest, OperationFailedBuildsTheErrorAndAppliesItsBits) {
  // Held by the test as well as by the logger, so that the lines can be read back at the end.
  auto keep = std::make_shared<testutil::KeptLines>();
  transactionAttemptSettings s = attemptSettings();
  s.logger = std::make_shared<internalTransactionLogWrapper>(keep, s.transactionID);
  auto a = newAttempt(s);
  EXPECT_TRUE(a->CanCommit() && a->ShouldRollback() && a->ShouldRetry());
  EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonSuccess);

  // The error and the word carry different things: the error says that a retry is fine and a
  // rollback is not, while the word gains only the rollback bit. The cause is classed as expiry,
  // yet HasExpired stays unset, because that flag follows the reason raised and not the class.
  base::Error err = a->operationFailed(def(false, true, true, TransactionErrorReasonSuccess, ErrAttemptExpired));
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->Retry());
  EXPECT_FALSE(rec->Rollback());
  EXPECT_EQ(rec->ErrorClass(), TransactionErrorClassFailExpiry);
  EXPECT_EQ(a->StateBits(), transactionStateBitShouldNotRollback) << "can still commit, raises nothing";

  (void)a->operationFailed(def(true, false, false, TransactionErrorReasonTransactionExpired));
  // The second failure allowed rollback, yet ShouldNotRollback is still set from the first: bits
  // are added and not taken away. HasExpired arrives here with the Expired reason, though the
  // cause is the default ErrOther.
  EXPECT_EQ(a->StateBits(), transactionStateBitShouldNotCommit | transactionStateBitShouldNotRollback |
                                transactionStateBitShouldNotRetry | transactionStateBitHasExpired | 0x20u);
  (void)a->operationFailed(def(false, false, true, TransactionErrorReasonTransactionFailed));
  // The third failure raises Failed, which ranks below Expired, so the stored reason stays.
  EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonTransactionExpired) << "the reason never falls";
  // Likewise the last failure permitted a retry, but the refusal of the second one stands.
  EXPECT_FALSE(a->ShouldRetry());

  const std::vector<std::string> lines = keep->Lines();
  // Only the first two lines are compared; the later failures may add any number after them.
  ASSERT_GE(lines.size(), 2u);
  // The first line gives the definition as it was passed in, before it has any effect on the word.
  EXPECT_EQ(lines[0],
            "11111/aaaaa Operation failed: can still commit: true, should not rollback: true, should not retry: "
            "false, reason: unknown:0");
  // The second line shows the word before and after. The old value is zero because this was the
  // attempt's first failure, and the error bits are zero because its reason was Success.
  EXPECT_EQ(lines[1], "11111/aaaaa Applying state bits: 00000010, error bits: 00000000, old: 00000000, new: 00000010");
}

// Threads fail one attempt with Failed and Expired at once: whatever the order, the word ends
// with every flag and the greater reason.
TEST(StateWordTest, ConcurrentFailuresLeaveTheGreatestReason) {
  // Repeated with a fresh attempt each time, since a lost update shows only under some
  // interleavings.
  for (int round = 0; round < 20; ++round) {
    auto a = newAttempt();
    std::vector<std::thread> threads;
    // Odd threads raise Failed and allow rollback, even ones raise Expired and forbid it, four of
    // each. With 50 calls per thread, one round makes 400 updates to the same word.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          (void)a->operationFailed(t % 2 ? def(false, false, false, TransactionErrorReasonTransactionFailed)
                                         : def(false, true, false, TransactionErrorReasonTransactionExpired));
      });
    // The word is read only after every writer has finished, so the checks see its final value.
    for (auto& th : threads) th.join();
    EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonTransactionExpired);
    // The mask leaves the reason out of the comparison. ShouldNotRetry is absent because neither
    // kind of failure sets it, so a stray bit would be noticed too.
    EXPECT_EQ(a->StateBits() & transactionStateBitsMaskBits, transactionStateBitShouldNotCommit |
                                                                 transactionStateBitShouldNotRollback |
                                                                 transactionStateBitHasExpired);
  }
}

// PreExpiryAutoRollback shares the word with the reason, so raising one reason over another must
// neither set it by accident nor clear it.
TEST(StateWordTest, PreExpiryAutoRollbackSurvivesRaisesAndComesOnlyFromItsFlag) {
  auto a = newAttempt();
  (void)a->operationFailed(def(false, false, false, TransactionErrorReasonTransactionCommitAmbiguous));
  (void)a->operationFailed(def(false, false, false, TransactionErrorReasonTransactionFailed));
  // Going from no reason to CommitAmbiguous, and then being offered the lower Failed, has not
  // touched the flag.
  EXPECT_FALSE(a->State().PreExpiryAutoRollback);

  // The Success reason adds nothing to raise, so this call changes the flag alone and the reason
  // stays at CommitAmbiguous.
  a->applyStateBits(transactionStateBitPreExpiryAutoRollback, TransactionErrorReasonSuccess);
  (void)a->operationFailed(def(true, true, false, TransactionErrorReasonTransactionFailedPostCommit));
  // One snapshot is taken after the raise to FailedPostCommit, which ranks above CommitAmbiguous
  // and so replaces it.
  TransactionAttempt snap = a->State();
  EXPECT_TRUE(snap.PreExpiryAutoRollback);
  EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonTransactionFailedPostCommit);

  // A second attempt has the flag set before any reason exists, so the raise starts from Success
  // rather than from CommitAmbiguous.
  auto b = newAttempt();
  b->applyStateBits(transactionStateBitPreExpiryAutoRollback, TransactionErrorReasonSuccess);
  (void)b->operationFailed(def(false, false, false, TransactionErrorReasonTransactionExpired));
  EXPECT_EQ(b->FinalErrorToRaise(), TransactionErrorReasonTransactionExpired);
  EXPECT_TRUE(b->State().PreExpiryAutoRollback);
  // Both hold at once: the auto-rollback flag does not stand for expiry, nor does expiry replace
  // it.
  EXPECT_TRUE(b->State().Expired);
}

// Covers the route that changes flags, reason and state in one call, without building an error.
TEST(StateWordTest, UpdateStateSetsFlagsReasonAndState) {
  auto a = newAttempt();
  a->UpdateState({true, false, true, TransactionAttemptStateCommitted, TransactionErrorReasonTransactionExpired});
  EXPECT_FALSE(a->CanCommit());
  EXPECT_TRUE(a->ShouldRollback());
  // The options have no field for expiry; the flag follows from the Expired reason.
  EXPECT_TRUE(a->HasExpired());
  EXPECT_EQ(a->State().State, TransactionAttemptStateCommitted);
  // Empty options ask for no change. State 0 reads as "not given", so this call cannot move an
  // attempt back to that state.
  a->UpdateState({});
  EXPECT_EQ(a->State().State, TransactionAttemptStateCommitted) << "state 0 leaves it";
  EXPECT_EQ(TransactionUpdateStateOptions({true, false, true, TransactionAttemptStatePending,
                                           TransactionErrorReasonTransactionFailed})
                .String(),
            "Should not commit: true, should not rollback: false, should not retry: true, state: pending, reason: "
            "failed");
}

TEST(MergeOperationFailedErrorsTest, OrsFlagsAndRaisesTheReasonToAtLeastFailed) {
  // Each member has class FailHard, so that the check for FailOther below shows that the merge
  // does not take over a member's class.
  auto of = [](bool noRetry, bool noRollback, TransactionErrorReason r) {
    return newTransactionOperationFailedError({noRetry, noRollback, ErrOther, r, TransactionErrorClassFailHard});
  };
  // With nothing to merge there is no failure, and the result is an empty error.
  EXPECT_FALSE(mergeOperationFailedErrors({}));
  const base::Error one = of(true, true, TransactionErrorReasonSuccess);
  // A single error comes back unchanged. Its Success reason is not raised to Failed, which happens
  // only when there are at least two.
  EXPECT_EQ(mergeOperationFailedErrors({one}), one);

  struct Case {
    std::vector<base::Error> errs;
    bool noRetry, noRollback;
    TransactionErrorReason reason;
  };
  const base::Error a = of(false, false, TransactionErrorReasonSuccess);
  const base::Error b = of(false, false, TransactionErrorReasonSuccess);
  // In the first case two Success reasons give Failed, the floor for a merge. In the second the
  // greater reason wins though it comes last. In the third each member forbids a different thing,
  // and the merged error forbids both.
  const Case cases[] = {
      {{a, b}, false, false, TransactionErrorReasonTransactionFailed},
      {{of(false, false, TransactionErrorReasonTransactionFailed),
        of(false, false, TransactionErrorReasonTransactionCommitAmbiguous)},
       false, false, TransactionErrorReasonTransactionCommitAmbiguous},
      {{of(true, false, TransactionErrorReasonTransactionExpired), of(false, true, TransactionErrorReasonSuccess)},
       true, true, TransactionErrorReasonTransactionExpired},
  };
  for (const Case& c : cases) {
    base::Error merged = mergeOperationFailedErrors(c.errs);
    const TransactionOperationFailedError* m = asTransactionOperationFailedError(merged);
    ASSERT_NE(m, nullptr);
    // The accessors say what is allowed and the table says what is forbidden, hence the negation.
    EXPECT_EQ(!m->Retry(), c.noRetry);
    EXPECT_EQ(!m->Rollback(), c.noRollback);
    EXPECT_EQ(m->ToRaise(), c.reason);
    EXPECT_EQ(m->ErrorClass(), TransactionErrorClassFailOther);
    // The merged error keeps its members in one aggregate as its cause, so no single failure is
    // lost.
    const aggregateError* agg = m->InternalUnwrap().Payload<aggregateError>();
    ASSERT_NE(agg, nullptr);
    EXPECT_EQ(agg->errors, c.errs) << "the members, in order";
  }
}

TEST(RefusalTest, OperationsCommitAndRollbackFollowTheTable) {
  struct Case {
    TransactionAttemptState state;
    uint32_t bits;  // set before the check
    const char* perform;  // nullptr: admitted
    const char* commit;
    const char* rollback;
  };
  const char* kAmbiguous = "transaction is ambiguously committed: illegal State";
  const char* kCommitted = "transaction already committed: illegal State";
  const char* kAborted = "transaction already aborted: illegal State";
  // ShouldNotCommit blocks operations and commit but leaves rollback open, which is how a failed
  // attempt gets undone. ShouldNotRollback blocks rollback alone. From Committing onwards the
  // state refuses all three without any bit set, and 9, which no named state in the table uses,
  // ends in the invalid-state message.
  const Case cases[] = {
      {TransactionAttemptStateNothingWritten, 0, nullptr, nullptr, nullptr},
      {TransactionAttemptStatePending, 0, nullptr, nullptr, nullptr},
      {TransactionAttemptStatePending, transactionStateBitShouldNotCommit,
       "previous operation prevents further operations: previous operation failed",
       "previous operation prevents commit: commit is not allowed in the current transaction state", nullptr},
      {TransactionAttemptStateNothingWritten, transactionStateBitShouldNotRollback, nullptr, nullptr,
       "previous operation prevents rollback: rollback is not allowed in the current transaction state"},
      {TransactionAttemptStateCommitting, 0, kAmbiguous, kAmbiguous, kAmbiguous},
      {TransactionAttemptStateCommitted, 0, kCommitted, kCommitted, kCommitted},
      {TransactionAttemptStateCompleted, 0, kCommitted, kCommitted, kCommitted},
      {TransactionAttemptStateAborted, 0, kAborted, kAborted, kAborted},
      {TransactionAttemptStateRolledBack, 0, kAborted, kAborted, kAborted},
      {static_cast<TransactionAttemptState>(9), 0, "invalid transaction state: unknown: illegal State",
       "invalid transaction state: unknown: illegal State", "invalid transaction state: unknown: illegal State"},
  };
  for (const Case& c : cases) {
    using Check = base::Error (transactionAttempt::*)();
    const std::pair<Check, const char*> checks[] = {{&transactionAttempt::checkCanPerformOpLocked, c.perform},
                                                    {&transactionAttempt::checkCanCommitLocked, c.commit},
                                                    {&transactionAttempt::checkCanRollbackLocked, c.rollback}};
    for (const auto& [check, want] : checks) {
      // A refusal writes bits into the attempt, so each check needs a new one; otherwise the
      // refused operation would make the following commit check fail for the wrong reason.
      auto a = newAttempt();
      a->state = c.state;
      a->applyStateBits(c.bits, TransactionErrorReasonSuccess);
      base::Error err = ((*a).*check)();
      if (!want) {
        EXPECT_FALSE(err) << c.state << ": " << err.Message();
        // Being admitted leaves no trace in the word.
        EXPECT_EQ(a->StateBits(), c.bits);
        continue;
      }
      const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
      ASSERT_NE(rec, nullptr) << c.state << " " << want;
      EXPECT_EQ(rec->InternalUnwrap().Message(), want);
      EXPECT_FALSE(rec->Retry());
      // Whether the error still allows a rollback depends on the kind of refusal. A commit refused
      // in Pending by an earlier failure allows it; one refused because the attempt is already
      // committed does not.
      const bool illegal = base::Is(rec->InternalUnwrap(), ErrIllegalState);
      EXPECT_EQ(rec->Rollback(), !illegal) << want;
      EXPECT_EQ(rec->ToRaise(), TransactionErrorReasonTransactionFailed);
      // The refusal sets its own bits: ShouldNotCommit and ShouldNotRetry, and ShouldNotRollback
      // for an illegal state.
      EXPECT_FALSE(a->CanCommit());
      EXPECT_FALSE(a->ShouldRetry());
      EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonTransactionFailed);
    }
  }
  // Callers that test for the general error also recognise the commit refusal.
  EXPECT_TRUE(base::Is(ErrCommitNotPermitted, ErrPreviousOperationFailed));
}

// Follows two ways an operation can overlap with a waiter: already running when the waiter
// arrives, and admitted just ahead of it.
TEST(AdmissionTest, WaitForOpsAndLockWaitsForEveryOperationInFlight) {
  using AttemptUnlockFn = transactionAttempt::UnlockFn;
  using EndOpFn = transactionAttempt::EndOpFn;
  auto a = newAttempt();
  std::vector<std::string> events;
  auto admit = [&](std::string name, EndOpFn& end) {
    // The callback may run long after admit has returned, as op2's does, so it takes name by copy
    // and refers only to variables that live as long as the test.
    a->beginOpAndLock([&events, &end, name](AttemptUnlockFn unlock, EndOpFn endOp) {
      events.push_back(name);
      unlock();  // the lock goes, the count stays until endOp
      end = std::move(endOp);
    });
  };
  auto waiter = [&] {
    a->waitForOpsAndLock([&](AttemptUnlockFn unlock) {
      events.push_back("waiter");
      unlock();
    });
  };

  EndOpFn end1;
  admit("op1", end1);
  // op1 has released the lock, so the lock alone would let the waiter through; the count is what
  // holds it back.
  waiter();
  EXPECT_EQ(events, (std::vector<std::string>{"op1"}));
  end1();
  EXPECT_EQ(events, (std::vector<std::string>{"op1", "waiter"}));
  end1();  // a second endOp ends nothing
  // The repeated call has not pushed the count below zero, which would upset the waits that
  // follow.
  EXPECT_TRUE(a->opsWg.IsEmpty());

  // An operation admitted between the end of the wait and the grant of the lock: with the lock
  // held, op2 queues for it, then the waiter (which finds no operation in flight) does too.
  events.clear();
  AttemptUnlockFn holder;
  a->lock.Lock([&](AttemptUnlockFn u) { holder = std::move(u); });
  EndOpFn end2;
  admit("op2", end2);
  waiter();
  holder();  // op2 is admitted, then the waiter gets the lock and finds op2 counted
  // The waiter was granted the lock but did not run: it must check the count again under the lock
  // and go back to waiting.
  EXPECT_EQ(events, (std::vector<std::string>{"op2"}));
  end2();
  EXPECT_EQ(events, (std::vector<std::string>{"op2", "waiter"}));
}

// A peer's retry interval against the time the attempt has left: a wait that reaches the expiry
// (an "ra" of 2^31-1 ms is 24.8 days) waits only until it and ends the attempt as expired.
TEST(ForwardCompatibilityTest, TheRetryWaitStopsAtTheExpiry) {
  using namespace std::chrono_literals;
  // The second case sets the limit: an interval of 20 ms with 20 ms left already counts as
  // expired. With 10 s left, 250 ms fits and is waited in full.
  struct Case {
    const char* name;
    int ra;
    base::Duration timeLeft;
    base::Duration wantWait;
    bool expired;
  } cases[] = {
      {"far past the expiry", std::numeric_limits<int>::max(), 20ms, 20ms, true},
      {"exactly the time left", 20, 20ms, 20ms, true},
      {"within the time left", 250, 10s, 250ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = newAttempt(attemptSettings(c.timeLeft));
    std::vector<base::Duration> waits;
    // Replaces the real timer, so the test sees the length asked for and does not have to sit
    // through it.
    a->afterFunc = [&](base::Duration d, std::function<void()> fn) {
      waits.push_back(d);
      fn();  // the wait ends at once
    };
    // The entry is filed under "G", the same key that the check is called with below; under
    // another key it would not be the entry asked about.
    const TransactionForwardCompatibilityMap fc{{"G", {{"", "XX", "r", c.ra}}}};
    base::Error got;
    bool called = false;
    a->checkForwardCompatability("G", &fc, false, "b", "s", "c", "k", [&](base::Error err) {
      called = true;
      got = std::move(err);
    });
    // Guards the checks that follow: if the callback had not run, got would be empty and say
    // nothing about the outcome.
    ASSERT_TRUE(called);
    EXPECT_EQ(waits, std::vector<base::Duration>{c.wantWait});
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(got);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(a->HasExpired(), c.expired);
    if (c.expired) {
      EXPECT_EQ(rec->ErrorClass(), TransactionErrorClassFailExpiry);
      // The peer asked for a retry, but with no time left the attempt must not offer one.
      EXPECT_FALSE(rec->Retry());
      EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonTransactionExpired);
    } else {
      EXPECT_TRUE(rec->Retry()) << "the retry the peer asked for";
      // Even the retry case marks the attempt as failed; the retry is offered by the error, not by
      // a Success reason.
      EXPECT_EQ(a->FinalErrorToRaise(), TransactionErrorReasonTransactionFailed);
    }
  }
}

}  // namespace
}  // namespace quillon
