// The SDK's transaction errors: texts and unwrapping, the operation-failed conversions and what
// they do to the attempt's state bits, and the translation of the query service's errors.
#include "plover/errors_transactions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plover/errors.h"
#include "plover/query_result.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_attemptcontext_test_util.h"

namespace plover {
namespace {

using quillon::transactionStateBitHasExpired;
using quillon::transactionStateBitShouldNotCommit;
using quillon::transactionStateBitShouldNotRetry;

// Each final error is built with and without a cause where it takes one, and both its message and
// its direct Unwrap are compared with the table.
TEST(TransactionFinalErrorsTest, TextsAndUnwrapping) {
  const base::Error cause = base::Error::New("boom");
  const TransactionResult result{"txn-id", false, {}};
  struct {
    base::Error err;
    std::string text;
    base::Error unwrapsTo;
  } cases[] = {
      {newTransactionFailedError(cause, result), "transaction failed | boom", cause},
      {newTransactionFailedError({}, result), "transaction failed", {}},
      {newTransactionExpiredError(result), ErrAttemptExpired.Message(), ErrAttemptExpired},
      {newTransactionCommitAmbiguousError(cause, result), "transaction commit ambiguous | boom", cause},
      {newTransactionCommitAmbiguousError({}, result), "transaction commit ambiguous", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // For the expired error the expected value is ErrAttemptExpired although its constructor is
    // given only a result; for a none cause, Unwrap has to give none.
    EXPECT_EQ(c.err.Unwrap(), c.unwrapsTo) << c.text;
  }
  ASSERT_NE(base::As<TransactionFailedError>(cases[0].err), nullptr);
  EXPECT_EQ(base::As<TransactionFailedError>(cases[0].err)->Result().TransactionID, "txn-id");
  // Matching through base::Is works here because the constructor puts ErrAttemptExpired in the
  // chain; operation-failed errors behave the opposite way.
  EXPECT_TRUE(base::Is(cases[2].err, ErrAttemptExpired));
}

// The cause shows up in the message and through InternalUnwrap, yet base::Is must not find it.
// Otherwise a caller testing for ErrDocumentNotFound would match a failed operation as if it were
// the plain error.
TEST(TransactionOperationFailedErrorTest, HidesItsCauseFromMatching) {
  base::Error err = newTransactionOperationFailedError(
      {true, true, ErrDocumentNotFound, quillon::TransactionErrorReasonTransactionFailed,
       quillon::TransactionErrorClassFailDocNotFound});
  EXPECT_EQ(err.Message(), "transaction operation failed | " + ErrDocumentNotFound.Message());
  EXPECT_FALSE(base::Is(err, ErrDocumentNotFound));
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->InternalUnwrap(), ErrDocumentNotFound);
  EXPECT_TRUE(rec->Retry());
  // The second field is shouldNotRollback, so true there reads as false through Rollback().
  EXPECT_FALSE(rec->Rollback());
  EXPECT_EQ(rec->ToRaise(), TransactionErrorReasonTransactionFailed);
  EXPECT_EQ(newTransactionOperationFailedError({}).Message(), "transaction operation failed");
}

TEST(CreateTransactionOperationFailedErrorTest, CopiesTheEnginesDecisionsAndDecidesNothingForOthers) {
  EXPECT_FALSE(createTransactionOperationFailedError({}));

  const base::Error cause = base::Error::New("conflict");
  // In the engine's record the first field is shouldNotRetry, so this true has to come out as
  // shouldRetry false below. The remaining four values are expected unchanged.
  base::Error engine = quillon::newTransactionOperationFailedError(
      {true, true, cause, quillon::TransactionErrorReasonTransactionExpired,
       quillon::TransactionErrorClassFailExpiry});
  // The wrapper makes the conversion search the chain; a look at the outer error alone would treat
  // it as foreign and lose the engine's decisions.
  const base::Error converted = createTransactionOperationFailedError(base::Wrap("op", engine));
  const TransactionOperationFailedError* fromEngine = asTransactionOperationFailedError(converted);
  ASSERT_NE(fromEngine, nullptr);
  EXPECT_FALSE(fromEngine->shouldRetry) << "the engine's should-not-retry, inverted";
  EXPECT_TRUE(fromEngine->shouldNotRollback);
  EXPECT_EQ(fromEngine->errorCause, cause);
  EXPECT_EQ(fromEngine->shouldRaise, quillon::TransactionErrorReasonTransactionExpired);
  EXPECT_EQ(fromEngine->errorClass, quillon::TransactionErrorClassFailExpiry);

  // The same plain cause, now without an engine error around it, takes the fallback path: it is
  // kept as errorCause under a record with neutral decisions.
  const base::Error wrapped = createTransactionOperationFailedError(cause);
  const TransactionOperationFailedError* foreign = asTransactionOperationFailedError(wrapped);
  ASSERT_NE(foreign, nullptr);
  EXPECT_FALSE(foreign->shouldRetry);
  EXPECT_FALSE(foreign->shouldNotRollback);
  EXPECT_EQ(foreign->errorCause, cause);
  EXPECT_EQ(foreign->shouldRaise, quillon::TransactionErrorReasonSuccess);
  EXPECT_EQ(foreign->errorClass, quillon::TransactionErrorClassFailOther);
}

// Sets up one attempt whose log and state bits can be read back after a call. The context is given
// the same logger_ and txn_ that the helpers inspect, so effects made through ctx_ show up in
// logged() and bits().
class TransactionErrorsContextTest : public ::testing::Test {
 protected:
  TransactionErrorsContextTest()
      : logger_(std::make_shared<transactionLogger>()),
        txn_(testutil::txnForTest(logger_)),
        ctx_(TransactionAttemptContext::params{txn_, std::make_shared<JSONTranscoder>(), nullptr, 0, logger_,
                                               txn_->CurrentAttempt()->ID(), "",
                                               std::make_shared<testutil::fakeAttemptBackend>(), nullptr}) {}

  uint32_t bits() const { return txn_->CurrentAttempt()->StateBits(); }
  // Matches on a substring, so callers need not know what else String() puts in a line.
  bool logged(const std::string& text) const {
    for (const TransactionLogItem& item : logger_->Logs())
      if (item.String().find(text) != std::string::npos) return true;
    return false;
  }

  // Declaration order matters: members are initialised in this order, txn_ is built from logger_,
  // and ctx_ is built from both.
  std::shared_ptr<transactionLogger> logger_;
  std::shared_ptr<quillon::Transaction> txn_;
  TransactionAttemptContext ctx_;
};

// Follows one def through operationFailed: into the returned record, the attempt's bits and the
// log line. failedCannotCommitDef sets ShouldNotRetry and ShouldNotCommit but not
// ShouldNotRollback, so Retry() is false and Rollback() is true.
TEST_F(TransactionErrorsContextTest, OperationFailedLogsThenUpdatesTheState) {
  base::Error err = operationFailed(failedCannotCommitDef(base::Error::New("logic")), &ctx_);
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->Retry());
  EXPECT_TRUE(rec->Rollback());
  // Compared with equality and not with a mask, so a stray extra bit would fail as well as a
  // missing one.
  EXPECT_EQ(bits(), transactionStateBitShouldNotCommit | transactionStateBitShouldNotRetry | (1u << 4));
  EXPECT_TRUE(logged("Operation failed: can still commit: false, should not rollback: false, should not retry: "
                     "true, reason: failed"));

  // Without a context neither happens.
  const std::size_t lines = logger_->Logs().size();
  (void)operationFailed(expiredDef(ErrAttemptExpired), nullptr);
  // The second call uses a different def and no context, so the line count and the bits must stay
  // exactly as the first call left them.
  EXPECT_EQ(logger_->Logs().size(), lines);
  EXPECT_EQ(bits(), transactionStateBitShouldNotCommit | transactionStateBitShouldNotRetry | (1u << 4));
}

// Codes and errorText are set independently, which lets a case pair a list of codes with text that
// is malformed or that says something else. The record is wrapped by MakeError, so the result can
// be found by Payload.
base::Error queryErrorForTest(std::vector<uint32_t> codes, std::string errorText) {
  QueryError qe;
  qe.InnerError = ErrInternalServerFailure;
  for (uint32_t c : codes) qe.Errors.push_back({c, "msg", false, {}});
  qe.ErrorText = std::move(errorText);
  return MakeError(std::move(qe));
}

// Covers the translation order in two tables: inputs that must come back as themselves or as a
// plain error value, then inputs that must become an operation-failed record.
TEST_F(TransactionErrorsContextTest, QueryErrorsTranslateInTheirOrder) {
  const base::Error plain = base::Error::New("connection reset");
  const base::Error noErrors = queryErrorForTest({}, "[]");
  const base::Error unmatched = queryErrorForTest({5000}, "[{\"code\":5000}]");
  // The first three rows have no applicable rule. In the 17012 row the matching code is second and
  // its JSON element has no cause, so the result comes from the scan over the entries. The 17014
  // row shows that unparsable text does not stop that scan.
  struct {
    const char* name;
    base::Error in;
    base::Error want;  // matched with base::Is
  } sameOrValue[] = {
      {"not a query error", plain, plain},
      {"no entries: the query error itself", base::Wrap("query", noErrors), noErrors},
      {"no rule: the query error itself", unmatched, unmatched},
      {"17012 without a cause", queryErrorForTest({5000, 17012}, "[{\"code\":17012}]"), ErrDocumentExists},
      {"17014", queryErrorForTest({17014}, "not json"), ErrDocumentNotFound},
      {"17004", queryErrorForTest({17004}, ""), ErrAttemptNotFoundOnQuery},
      {"the code rule wins over the raise",
       queryErrorForTest({17015}, R"([{"code":17015,"cause":{"raise":"commit_ambiguous"}}])"), ErrCasMismatch},
  };
  for (const auto& c : sameOrValue) {
    base::Error got = queryMaybeTranslateToTransactionsError(c.in, &ctx_);
    // Two tests, because a result may equal the expected error outright or only match it through
    // its chain.
    EXPECT_TRUE(got == c.want || base::Is(got, c.want)) << c.name << ": " << got.Message();
    EXPECT_EQ(asTransactionOperationFailedError(got), nullptr) << c.name;
  }
  // All rows above ran against the same attempt through ctx_, so one check after the loop covers
  // them together.
  EXPECT_EQ(bits(), 0u) << "no rule above touches the attempt";

  // These rows end in operationFailed. In the row with three elements, the first has no cause and
  // is skipped, the second decides (retry true, rollback false, post-commit), and the third's
  // "expired" is ignored. In the last row both flags are absent, so neither retry nor rollback is
  // allowed, and "nope" reads as failed.
  struct {
    const char* name;
    base::Error in;
    bool retry;
    bool rollback;
    TransactionErrorReason raise;
  } failed[] = {
      {"a timeout is expiry", base::Wrap("query", ErrTimeout), false, true, TransactionErrorReasonTransactionExpired},
      {"1065 as the first entry", queryErrorForTest({1065, 5000}, ""), false, true,
       TransactionErrorReasonTransactionFailed},
      {"only the first element with a cause",
       queryErrorForTest({5000}, R"([{"code":5000},{"code":5000,"cause":{"retry":true,"rollback":false,)"
                                 R"("raise":"failed_post_commit"}},{"code":5000,"cause":{"raise":"expired"}}])"),
       true, false, TransactionErrorReasonTransactionFailedPostCommit},
      {"an unknown raise is failed", queryErrorForTest({5000}, R"([{"code":5000,"cause":{"raise":"nope"}}])"), false,
       false, TransactionErrorReasonTransactionFailed},
  };
  for (const auto& c : failed) {
    // Passing no context keeps the rows independent, as none of them can leave bits on the shared
    // attempt.
    const base::Error got = queryMaybeTranslateToTransactionsError(c.in, nullptr);
    const TransactionOperationFailedError* rec = asTransactionOperationFailedError(got);
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->Retry(), c.retry) << c.name;
    EXPECT_EQ(rec->Rollback(), c.rollback) << c.name;
    EXPECT_EQ(rec->ToRaise(), c.raise) << c.name;
  }
}

// The same kind of cause as in the table above, but with a context, so the decision must also
// reach the attempt. Code 5000 has no rule of its own, which leaves the cause's flags and raise to
// decide.
TEST_F(TransactionErrorsContextTest, AnExpiredCauseMarksTheAttempt) {
  base::Error qe = queryErrorForTest({5000}, R"([{"code":5000,"cause":{"retry":false,"rollback":true,)"
                                             R"("raise":"expired","cause":{"any":1}}}])");
  base::Error got = queryMaybeTranslateToTransactionsError(qe, &ctx_);
  const TransactionOperationFailedError* rec = asTransactionOperationFailedError(got);
  ASSERT_NE(rec, nullptr) << got.Message();
  EXPECT_FALSE(rec->Retry());
  EXPECT_TRUE(rec->Rollback());
  EXPECT_EQ(rec->ToRaise(), TransactionErrorReasonTransactionExpired);
  // The hidden cause is the complete query error, not just the JSON element that decided.
  EXPECT_EQ(rec->InternalUnwrap(), qe);
  const uint32_t b = bits();
  EXPECT_TRUE(b & transactionStateBitShouldNotRetry);
  // Nothing in the JSON asks for this bit; it follows from the ShouldNotCommit that the cause
  // translation sets on every def it builds.
  EXPECT_TRUE(b & transactionStateBitShouldNotCommit);
  EXPECT_TRUE(b & transactionStateBitHasExpired);
}

// Goes through the whole single-query path, from a raw error to the final error type, for each
// reason that has its own case and for errors that raise nothing.
TEST(SingleQueryErrToTransactionErrorTest, FinalErrorsByReason) {
  const base::Error network = base::Error::New("connection refused");
  base::Error got = singleQueryErrToTransactionError(network, "tid");
  const TransactionFailedError* failed = base::As<TransactionFailedError>(got);
  ASSERT_NE(failed, nullptr) << got.Message();
  // An error with no QueryError in its chain passes through translation unchanged, so it is the
  // direct cause of the final error, with no layer between.
  EXPECT_EQ(got.Unwrap(), network);
  EXPECT_EQ(failed->Result().TransactionID, "tid");
  EXPECT_FALSE(failed->Result().UnstagingComplete);

  // 17010 is turned into an expired record by expiredDef, and the reason alone then selects the
  // final type.
  base::Error expired = singleQueryErrToTransactionError(queryErrorForTest({17010}, ""), "tid");
  EXPECT_NE(base::As<TransactionExpiredError>(expired), nullptr) << expired.Message();

  base::Error ambiguousCause = queryErrorForTest({5000}, R"([{"code":5000,"cause":{"raise":"commit_ambiguous"}}])");
  base::Error ambiguous = singleQueryErrToTransactionError(ambiguousCause, "tid");
  ASSERT_NE(base::As<TransactionCommitAmbiguousError>(ambiguous), nullptr) << ambiguous.Message();
  // The query error was stored as errorCause by the translation, and the final error unwraps
  // straight to it, skipping the operation-failed layer.
  EXPECT_EQ(ambiguous.Unwrap(), ambiguousCause);

  // Raised failed: the operation-failed error's cause. Document-exists (no raise): the error.
  base::Error feature = singleQueryErrToTransactionError(queryErrorForTest({1065}, ""), "tid");
  // 1065 takes the same route: the record's cause, ErrFeatureNotAvailable, is handed on and the
  // record itself is dropped.
  EXPECT_EQ(feature.Unwrap(), ErrFeatureNotAvailable);
  base::Error exists = singleQueryErrToTransactionError(queryErrorForTest({17012}, ""), "tid");
  EXPECT_NE(base::As<TransactionFailedError>(exists), nullptr);
  // 17012 maps to a plain value and not to a record, so the switch is skipped and that value
  // becomes the cause directly.
  EXPECT_EQ(exists.Unwrap(), ErrDocumentExists);
}

}  // namespace
}  // namespace plover
