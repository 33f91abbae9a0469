/*
 * Builds the transaction error values and carries one failure's decisions between three shapes: a
 * def from a failure path, the engine's record and the SDK's record. operationFailed and
 * createTransactionOperationFailedError both end in newTransactionOperationFailedError, which
 * attaches no cause to the chain, while the final errors are built with base::Error::From so that
 * their cause can be unwrapped. Defs and engine records say "should not retry" where the SDK
 * record says "should retry", so that flag is negated at each conversion.
 */
#include "plover/errors_transactions.h"

#include "plover/errors.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_logger.h"

namespace plover {

namespace {

// A cause of none leaves the text bare, so "transaction failed" gains " | boom" only when there is
// a "boom" to report.
std::string withCause(std::string text, const base::Error& cause) {
  if (cause) text += " | " + cause.Message();
  return text;
}

}  // namespace

std::string TransactionOperationFailedError::Error() const {
  return withCause("transaction operation failed", errorCause);
}

std::string TransactionFailedError::Error() const { return withCause("transaction failed", cause); }

std::string TransactionExpiredError::Error() const { return ErrAttemptExpired.Message(); }

std::string TransactionCommitAmbiguousError::Error() const {
  return withCause("transaction commit ambiguous", cause);
}

transactionOperationFailedDef failedCannotCommitDef(base::Error cause) {
  return {true, false, quillon::TransactionErrorReasonTransactionFailed, std::move(cause),
          quillon::TransactionErrorClassFailOther, true};
}

transactionOperationFailedDef expiredDef(base::Error cause) {
  return {true, true, quillon::TransactionErrorReasonTransactionExpired, std::move(cause),
          quillon::TransactionErrorClassFailExpiry, false};
}

base::Error newTransactionOperationFailedError(TransactionOperationFailedError record) {
  // No cause in the chain: matching must not look into it.
  std::string text = record.Error();
  // The text is taken into a local first because the record is moved from in this call, and the
  // order in which arguments are evaluated is not fixed.
  return base::Error::Typed(std::move(record), std::move(text));
}

base::Error newTransactionFailedError(base::Error cause, TransactionResult result) {
  // The cause is copied here and moved only on the next line: the record needs it for its text,
  // and the chain needs it for Unwrap.
  TransactionFailedError record{cause, std::move(result)};
  return base::Error::From(std::move(record), std::move(cause));
}

base::Error newTransactionExpiredError(TransactionResult result) {
  return base::Error::From(TransactionExpiredError{std::move(result)}, ErrAttemptExpired);
}

base::Error newTransactionCommitAmbiguousError(base::Error cause, TransactionResult result) {
  TransactionCommitAmbiguousError record{cause, std::move(result)};
  return base::Error::From(std::move(record), std::move(cause));
}

const TransactionOperationFailedError* asTransactionOperationFailedError(const base::Error& err) {
  return err.Payload<TransactionOperationFailedError>();
}

base::Error createTransactionOperationFailedError(const base::Error& err) {
  if (!err) return {};
  if (asTransactionOperationFailedError(err)) return err;
  // Searches the whole chain, so an engine error under a wrapper is still found; the check above
  // looks at err itself only.
  if (const quillon::TransactionOperationFailedError* core = base::As<quillon::TransactionOperationFailedError>(err)) {
    return newTransactionOperationFailedError(
        {!core->shouldNotRetry, core->shouldNotRollback, core->errorCause, core->shouldRaise, core->errorClass});
  }
  return newTransactionOperationFailedError({false, false, err, quillon::TransactionErrorReasonSuccess,
                                             quillon::TransactionErrorClassFailOther});
}

base::Error operationFailed(const transactionOperationFailedDef& def, TransactionAttemptContext* ctx) {
  base::Error err = newTransactionOperationFailedError(
      {!def.ShouldNotRetry, def.ShouldNotRollback, def.ErrorCause, def.Reason, def.ErrorClass});
  if (ctx != nullptr) {
    // Runs before updateState. ShouldNotCommit is used only here and by updateState, as the
    // returned record has no field for it.
    ctx->logger()->logExf(ctx->attemptID(), LogInfo,
                          "Operation failed: can still commit: {}, should not rollback: {}, should not retry: {}, "
                          "reason: {}",
                          !def.ShouldNotCommit, def.ShouldNotRollback, def.ShouldNotRetry,
                          quillon::transactionErrorReasonString(def.Reason));
    ctx->updateState(def);
  }
  return err;
}

}  // namespace plover
