// Admitting and refusing an attempt's operations.
#include <fmt/format.h>

#include "quillon/core/errors.h"
#include "quillon/transactions/transactionattempt.h"

namespace quillon {

void transactionAttempt::beginOpAndLock(Continuation<UnlockFn, EndOpFn> cb) {
  lock.Lock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    self->opsWg.Add(1);
    // Once only: a second endOp would end another operation's count.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    cb(std::move(unlock), [self, ended] {
      if (!ended->exchange(true)) self->opsWg.Done();
    });
  });
}

void transactionAttempt::waitForOpsAndLock(Continuation<UnlockFn> cb) {
  opsWg.Wait([self = shared_from_this(), cb = std::move(cb)]() mutable {
    self->lock.Lock([self, cb = std::move(cb)](UnlockFn unlock) mutable {
      if (!self->opsWg.IsEmpty()) {
        // An operation was admitted between the wait and the grant: wait for it too.
        unlock();
        self->waitForOpsAndLock(std::move(cb));
        return;
      }
      cb(std::move(unlock));
    });
  });
}

base::Error transactionAttempt::refusal(std::string message, const base::Error& inner, bool shouldNotRollback) {
  return operationFailed({classifyError(wrapError(inner, std::move(message))), true, shouldNotRollback, false,
                          TransactionErrorReasonTransactionFailed});
}

base::Error transactionAttempt::checkCanCommitRollbackLocked() {
  switch (state) {
    case TransactionAttemptStateNothingWritten:
    case TransactionAttemptStatePending:
      return {};
    case TransactionAttemptStateCommitting:
      return refusal("transaction is ambiguously committed", ErrIllegalState, true);
    case TransactionAttemptStateCommitted:
    case TransactionAttemptStateCompleted:
      return refusal("transaction already committed", ErrIllegalState, true);
    case TransactionAttemptStateAborted:
    case TransactionAttemptStateRolledBack:
      return refusal("transaction already aborted", ErrIllegalState, true);
  }
  return refusal(fmt::format("invalid transaction state: {}", transactionAttemptStateString(state)), ErrIllegalState,
                 true);
}

base::Error transactionAttempt::checkCanPerformOpLocked() {
  if (base::Error err = checkCanCommitRollbackLocked()) return err;
  if (!CanCommit())
    return refusal("previous operation prevents further operations", ErrPreviousOperationFailed, false);
  return {};
}

base::Error transactionAttempt::checkCanCommitLocked() {
  if (base::Error err = checkCanCommitRollbackLocked()) return err;
  if (!CanCommit()) return refusal("previous operation prevents commit", ErrCommitNotPermitted, false);
  return {};
}

base::Error transactionAttempt::checkCanRollbackLocked() {
  if (base::Error err = checkCanCommitRollbackLocked()) return err;
  if (!ShouldRollback()) return refusal("previous operation prevents rollback", ErrRollbackNotPermitted, false);
  return {};
}

}  // namespace quillon
