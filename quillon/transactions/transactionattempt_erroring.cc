// Classifying failures and turning them into operation-failed errors that update the state word.
#include <algorithm>

#include <fmt/format.h>

#include "base/io.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transactionattempt.h"

namespace quillon {

// The tests run from top to bottom and the first match wins, so the order is part of the result.
// An error that matches both ErrHard and ErrTransient becomes FailHard, as ErrHard is tested
// earlier. An error that matches nothing keeps FailOther. The error itself is kept beside the
// class, so callers can still test it with base::Is.
classifiedError classifyError(const base::Error& err) {
  auto is = [&err](std::initializer_list<const base::Error*> values) {
    return std::any_of(values.begin(), values.end(), [&err](const base::Error* v) { return base::Is(err, *v); });
  };
  TransactionErrorClass cls = TransactionErrorClassFailOther;
  if (is({&ErrDocAlreadyInTransaction, &ErrWriteWriteConflict}))
    cls = TransactionErrorClassFailWriteWriteConflict;
  else if (is({&ErrHard}))
    cls = TransactionErrorClassFailHard;
  else if (is({&ErrAttemptExpired}))
    cls = TransactionErrorClassFailExpiry;
  else if (is({&ErrTransient}))
    cls = TransactionErrorClassFailTransient;
  else if (is({&ErrDocumentNotFound}))
    cls = TransactionErrorClassFailDocNotFound;
  else if (is({&ErrAmbiguous}))
    cls = TransactionErrorClassFailAmbiguous;
  else if (is({&ErrCasMismatch}))
    cls = TransactionErrorClassFailCasMismatch;
  else if (is({&ErrDocumentExists}))
    cls = TransactionErrorClassFailDocAlreadyExists;
  else if (is({&ErrPathExists}))
    cls = TransactionErrorClassFailPathAlreadyExists;
  else if (is({&ErrPathNotFound}))
    cls = TransactionErrorClassFailPathNotFound;
  else if (is({&ErrUnambiguousTimeout}))
    cls = TransactionErrorClassFailTransient;
  else if (is({&ErrDurabilityAmbiguous, &ErrAmbiguousTimeout, &ErrRequestCanceled}))
    cls = TransactionErrorClassFailAmbiguous;
  else if (is({&ErrMemdTooBig, &ErrValueTooLarge}))
    cls = TransactionErrorClassFailOutOfSpace;
  return classifiedError{err, cls};
}

// A connection that ends during a write leaves open whether the write took effect, so an otherwise
// unclassified EOF counts as ambiguous here. Reads go through classifyError, where EOF stays
// FailOther.
classifiedError classifyMutationError(const base::Error& err) {
  classifiedError c = classifyError(err);
  if (c.Class == TransactionErrorClassFailOther && base::Is(err, base::ErrEOF)) c.Class = TransactionErrorClassFailAmbiguous;
  return c;
}

// Merges without a lock: bits are only ever added and the reason can only rise, so concurrent
// failures may arrive in any order and end in the same word.
void transactionAttempt::applyStateBits(uint32_t bits, TransactionErrorReason reason) {
  uint32_t old = stateBits.load();
  while (true) {
    uint32_t next = old | bits;
    const uint32_t oldReason = (old & transactionStateBitsMaskFinalError) >> transactionStateBitsPositionFinalError;
    // The old reason is cleared before the new one goes in. Or-ing 2 over a stored 1 would
    // otherwise give 3, a reason nobody raised. A lower or equal reason leaves the field alone.
    if (static_cast<uint32_t>(reason) > oldReason)
      next = (next & ~transactionStateBitsMaskFinalError) |
             ((static_cast<uint32_t>(reason) << transactionStateBitsPositionFinalError) &
              transactionStateBitsMaskFinalError);
    logger->logInfof(id, "Applying state bits: {:08b}, error bits: {:08b}, old: {:08b}, new: {:08b}", bits,
                     static_cast<uint32_t>(reason), old, next);
    // A failed exchange loads the current word into old, so the next round merges with what
    // another thread has just stored.
    if (stateBits.compare_exchange_weak(old, next)) return;
  }
}

// Building the error also changes the attempt: its flags go into the state word, so later
// operations see the failure even if the caller drops the returned error.
base::Error transactionAttempt::operationFailed(const operationFailedDef& def) {
  logger->logInfof(id, "Operation failed: can still commit: {}, should not rollback: {}, should not retry: {}, reason: {}",
                   def.CanStillCommit, def.ShouldNotRollback, def.ShouldNotRetry,
                   transactionErrorReasonString(def.Reason));
  base::Error err = newTransactionOperationFailedError(
      {def.ShouldNotRetry, def.ShouldNotRollback, def.Cerr.Source, def.Reason, def.Cerr.Class});
  uint32_t bits = 0;
  if (!def.CanStillCommit) bits |= transactionStateBitShouldNotCommit;
  if (def.ShouldNotRollback) bits |= transactionStateBitShouldNotRollback;
  if (def.ShouldNotRetry) bits |= transactionStateBitShouldNotRetry;
  if (def.Reason == TransactionErrorReasonTransactionExpired) bits |= transactionStateBitHasExpired;
  applyStateBits(bits, def.Reason);
  return err;
}

// No errors give an empty error, and a single one comes back unchanged with its own class and
// cause. Several are joined strictly: one forbidding flag is enough, and the highest reason wins,
// with TransactionFailed as the floor.
base::Error mergeOperationFailedErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  TransactionOperationFailedError merged;
  merged.shouldRaise = TransactionErrorReasonTransactionFailed;
  for (const base::Error& e : errs) {
    const TransactionOperationFailedError* m = asTransactionOperationFailedError(e);
    // An error of another kind adds no flags, but it still appears in the aggregate cause.
    if (m == nullptr) continue;
    merged.shouldNotRetry = merged.shouldNotRetry || m->shouldNotRetry;
    merged.shouldNotRollback = merged.shouldNotRollback || m->shouldNotRollback;
    merged.shouldRaise = std::max(merged.shouldRaise, m->shouldRaise);
  }
  merged.errorClass = TransactionErrorClassFailOther;
  merged.errorCause = newAggregateError(errs);
  return newTransactionOperationFailedError(std::move(merged));
}

}  // namespace quillon
