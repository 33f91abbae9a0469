// The run loop's decisions from the attempt's state word, over a fake engine whose commit and
// rollback set the bits a real one would: commit and rollback gating, retry and its backoff, the
// final reason as a result or an error, and the logs that go with them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/providers_core.h"
#include "plover/transaction_attemptcontext_test_util.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using quillon::TransactionUpdateStateOptions;

// Runs runTransactionAttempts against a scripted backend and checks what it decides. A test first
// puts an effect or an error on backend_'s commit or rollback, then calls run(), which hands the
// loop the fixture's transaction, logger and backend. The effects write to the current attempt's
// state, and the loop goes by that state to roll back, retry or finish. What it did is then read
// from the returned result or error, from backend_->calls(), from delays_ and from the log.
class RunLoopTest : public ::testing::Test {
 protected:
  // The sleep function records the delay without waiting, so retries cost no real time. The
  // backend function looks up backend_ when it is called, so a test can swap the member before a
  // run.
  base::Result<TransactionResult> run(const AttemptFunc& logic, bool singleQueryMode = false) {
    transactionRunParams p;
    p.txn = txn_;
    p.logger = logger_;
    p.transcoder = std::make_shared<JSONTranscoder>();
    p.backend = [this](const std::shared_ptr<quillon::Transaction>&) { return backend_; };
    p.sleep = [this](base::Duration d) { delays_.push_back(d); };
    return runTransactionAttempts(logic, singleQueryMode, p);
  }
  // The attempt's state as the engine's own commit or rollback would leave it.
  std::function<void()> updates(TransactionUpdateStateOptions opts, uint32_t extraBits = 0) {
    // The options are copied into the closure, but the attempt is looked up when the effect runs.
    // It therefore changes the attempt the loop is on at that moment, and the txn_ the fixture
    // holds by then.
    return [this, opts, extraBits] {
      std::shared_ptr<quillon::transactionAttempt> a = txn_->CurrentAttempt();
      a->UpdateState(opts);
      // Carries flags given as raw bits, such as PreExpiryAutoRollback in the outcome table, under
      // the same reason as the options.
      if (extraBits) a->applyStateBits(extraBits, opts.Reason);
    };
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Drops the first 13 characters of each item. An item shorter than that would make substr
    // throw std::out_of_range.
    for (const TransactionLogItem& item : logger_->Logs()) out.push_back(item.String().substr(13));
    return out;
  }
  static bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::shared_ptr<transactionLogger> logger_ = std::make_shared<transactionLogger>();
  // Built from logger_, so it has to stay declared after it: members are initialised in
  // declaration order.
  std::shared_ptr<quillon::Transaction> txn_ = testutil::txnForTest(logger_);
  std::shared_ptr<testutil::fakeAttemptBackend> backend_ = std::make_shared<testutil::fakeAttemptBackend>();
  std::vector<base::Duration> delays_;
  int attempts_ = 0;
  // An empty Error means the logic succeeded, so the outcome of such a run rests on the scripted
  // commit and rollback alone.
  const AttemptFunc succeeds_ = [this](TransactionAttemptContext&) {
    ++attempts_;
    return base::Error{};
  };
};

TEST_F(RunLoopTest, ACommitWhoseUnstagingCompletesNeedsNoRollback) {
  // The state is left at Completed with no failure reason, which the loop reports as
  // UnstagingComplete.
  backend_->commit.effect = updates({false, true, false, quillon::TransactionAttemptStateCompleted, {}});
  base::Result<TransactionResult> got = run(succeeds_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->UnstagingComplete);
  EXPECT_EQ(got->TransactionID, txn_->ID());
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{"commit"});
  EXPECT_TRUE(hasLine(messages(), "New transaction attempt starting"));
  EXPECT_EQ(got->Logs.size(), logger_->Logs().size());
}

TEST_F(RunLoopTest, AnOrdinaryErrorOfTheLogicFailsAfterOneRollback) {
  const base::Error mine = base::Error::New("my logic failed");
  base::Result<TransactionResult> got = run([&](TransactionAttemptContext&) {
    ++attempts_;
    return mine;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{"rollback"}) << "ShouldNotCommit gates the commit";
  const TransactionFailedError* failed = base::As<TransactionFailedError>(got.error());
  ASSERT_NE(failed, nullptr) << got.error().Message();
  // The logic's own error stays reachable as the cause inside TransactionFailedError.
  EXPECT_EQ(got.error().Unwrap(), mine);
  EXPECT_EQ(failed->Result().TransactionID, txn_->ID());
  std::vector<std::string> logged;
  for (const TransactionLogItem& item : failed->Result().Logs) logged.push_back(item.String());
  EXPECT_TRUE(hasLine(logged, "Lambda returned error and not single query mode"));
  EXPECT_TRUE(hasLine(logged, "Operation failed: can still commit: false"));
}

TEST_F(RunLoopTest, ARetryableFailureRetriesAfterTheBackoff) {
  std::atomic<int> commits{0};
  // Commits 1 to 8 only forbid the commit, which still allows a retry; the ninth completes. That
  // makes nine attempts, with eight delays and eight rollbacks between them.
  backend_->commit.effect = [&] {
    if (++commits <= 8)
      txn_->CurrentAttempt()->applyStateBits(quillon::transactionStateBitShouldNotCommit,
                                             quillon::TransactionErrorReasonTransactionFailed);
    else
      txn_->CurrentAttempt()->UpdateState({false, true, false, quillon::TransactionAttemptStateCompleted, {}});
  };
  base::Result<TransactionResult> got = run(succeeds_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(attempts_, 9);
  // The delay starts at 2ms and doubles up to 64ms; the next step would be 128ms and is held at
  // 100ms, as is the one after it.
  EXPECT_EQ(delays_, (std::vector<base::Duration>{2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 100ms, 100ms}));
  const std::vector<std::string> lines = messages();
  EXPECT_TRUE(hasLine(lines, "Will retry lambda after 2ms"));
  EXPECT_TRUE(hasLine(lines, "Will retry lambda after 100ms"));
  std::vector<std::string> calls = backend_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "rollback"), 8) << "each failed attempt is rolled back";
}

TEST_F(RunLoopTest, TheFinalReasonDecidesTheOutcome) {
  const base::Error cause = base::Error::New("server said no");
  struct {
    const char* name;
    TransactionUpdateStateOptions commitState;
    uint32_t extraBits;
    base::Error commitErr;
    // Filled in for the second row only, the one case here whose rollback changes the outcome's
    // reason.
    TransactionUpdateStateOptions rollbackState;
  } cases[] = {
      {"expired", {false, true, true, {}, quillon::TransactionErrorReasonTransactionExpired}, 0, cause, {}},
      {"commit failed before expiry, its rollback ran into expiry",
       {true, false, true, {}, quillon::TransactionErrorReasonTransactionFailed},
       quillon::transactionStateBitPreExpiryAutoRollback,
       cause,
       {false, true, true, {}, quillon::TransactionErrorReasonTransactionExpired}},
      {"ambiguous", {true, true, true, {}, quillon::TransactionErrorReasonTransactionCommitAmbiguous}, 0, cause, {}},
      {"failed post commit",
       {true, true, true, quillon::TransactionAttemptStateCommitted,
        quillon::TransactionErrorReasonTransactionFailedPostCommit},
       0,
       cause,
       {}},
  };
  std::vector<base::Error> outcomes;
  for (const auto& c : cases) {
    // Each row needs a fresh attempt state and call record. The logger comes first because the
    // transaction is built from it, and the backend is replaced before its effects are set.
    logger_ = std::make_shared<transactionLogger>();
    txn_ = testutil::txnForTest(logger_);
    backend_ = std::make_shared<testutil::fakeAttemptBackend>();
    backend_->commit.effect = updates(c.commitState, c.extraBits);
    // The returned error repeats the flags and the reason that the effect writes into the state,
    // so the two agree.
    backend_->commit.err = quillon::newTransactionOperationFailedError(
        {c.commitState.ShouldNotRetry, c.commitState.ShouldNotRollback, c.commitErr, c.commitState.Reason,
         quillon::TransactionErrorClassFailOther});
    backend_->rollback.effect = updates(c.rollbackState);
    base::Result<TransactionResult> got = run(succeeds_);
    // A success is stored as an empty Error, which keeps the index in outcomes equal to the row
    // number.
    outcomes.push_back(got ? base::Error{} : got.error());
    if (got) {
      EXPECT_FALSE(got->UnstagingComplete) << c.name;
    }
  }
  ASSERT_NE(base::As<TransactionExpiredError>(outcomes[0]), nullptr) << outcomes[0].Message();
  EXPECT_TRUE(base::Is(outcomes[0], ErrAttemptExpired));
  // This row also ends with the reason Expired, set by its rollback. The pre-expiry bit from the
  // commit sets it apart from row 0, so the commit's failure is what the caller gets.
  ASSERT_NE(base::As<TransactionFailedError>(outcomes[1]), nullptr) << outcomes[1].Message();
  EXPECT_EQ(outcomes[1].Unwrap(), cause);
  ASSERT_NE(base::As<TransactionCommitAmbiguousError>(outcomes[2]), nullptr) << outcomes[2].Message();
  EXPECT_EQ(outcomes[2].Unwrap(), cause);
  EXPECT_FALSE(outcomes[3]) << "failed after commit is a success whose unstaging is incomplete";
  // delays_ is not cleared between rows, so an empty list shows that none of the four runs waited
  // for a retry.
  EXPECT_EQ(delays_.size(), 0u);
}

TEST_F(RunLoopTest, ARollbackFailureIsOnlyLogged) {
  backend_->rollback.err = base::Error::New("rollback broke");
  // The logic's error leads to a rollback, and that rollback fails too. The caller still gets
  // TransactionFailedError.
  base::Result<TransactionResult> got = run([](TransactionAttemptContext&) { return base::Error::New("x"); });
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<TransactionFailedError>(got.error()), nullptr) << got.error().Message();
}

TEST_F(RunLoopTest, SingleQueryModeNeitherCommitsNorRollsBack) {
  const base::Error mine = base::Error::New("statement failed");
  // The same kind of error is wrapped in TransactionFailedError when the mode is off, as the
  // ordinary-error test shows.
  base::Result<TransactionResult> got = run([&](TransactionAttemptContext&) { return mine; }, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), mine) << "reason Success: the logic's error as it is";
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(RunLoopTest, AnInvalidFinalReasonIsAnError) {
  backend_->commit.effect = [this] {
    // The two bits rule out a retry and a rollback, so the loop ends with this attempt and has to
    // turn reason 5 into an outcome. It has none for that value and reports an error.
    txn_->CurrentAttempt()->applyStateBits(quillon::transactionStateBitShouldNotRetry |
                                               quillon::transactionStateBitShouldNotRollback,
                                           static_cast<quillon::TransactionErrorReason>(5));
  };
  base::Result<TransactionResult> got = run(succeeds_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid final transaction state");
}

}  // namespace
}  // namespace plover
