// Admitting and refusing an attempt's operations, expiry, the staged-mutation list and the
// cleanup request.
#include <fmt/format.h>

#include "base/timer.h"
#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_cleanup.h"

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

void transactionAttempt::setExpiryOvertimeAtomic() {
  logger->logInfof(id, "Entering expiry overtime");
  applyStateBits(transactionStateBitHasExpired, TransactionErrorReasonSuccess);
}

void transactionAttempt::checkExpiredAtomic(const std::string& stage, const std::string& key, bool proceedInOvertime,
                                            Continuation<std::optional<classifiedError>> cb) {
  if (proceedInOvertime && HasExpired()) {
    cb(std::nullopt);
    return;
  }
  hooks->HasExpiredClientSideHook(
      stage, key, [self = shared_from_this(), cb = std::move(cb)](bool expired, base::Error err) mutable {
        if (err) {
          cb(classifyError(wrapError(err, "HasExpired hook returned an unexpected error")));
        } else if (expired) {
          cb(classifyError(wrapError(ErrAttemptExpired, "a hook has marked this attempt expired")));
        } else if (self->transactionHasExpired(self->expiryTime)) {
          cb(classifyError(wrapError(ErrAttemptExpired, "the expiry for the attempt was reached")));
        } else {
          cb(std::nullopt);
        }
      });
}

namespace {

bool sameDocument(const transactionStagedMutation& m, const std::string& bucketName, const std::string& scopeName,
                  const std::string& collectionName, const std::string& key) {
  return m.Agent != nullptr && m.Agent->BucketName() == bucketName && m.ScopeName == scopeName &&
         m.CollectionName == collectionName && m.Key == key;
}

}  // namespace

std::pair<int, transactionStagedMutation*> transactionAttempt::getStagedMutationLocked(
    const std::string& bucketName, const std::string& scopeName, const std::string& collectionName,
    const std::string& key) {
  for (size_t i = 0; i < stagedMutations.size(); ++i) {
    if (sameDocument(stagedMutations[i], bucketName, scopeName, collectionName, key))
      return {static_cast<int>(i), &stagedMutations[i]};
  }
  return {-1, nullptr};
}

void transactionAttempt::recordStagedMutation(transactionStagedMutation record, Continuation<> cb) {
  // The staged body lives in the document, not in memory.
  record.Staged.clear();
  lock.Lock([self = shared_from_this(), record = std::move(record), cb = std::move(cb)](UnlockFn unlock) mutable {
    const std::string bucket = record.Agent != nullptr ? record.Agent->BucketName() : std::string();
    auto [index, found] = self->getStagedMutationLocked(bucket, record.ScopeName, record.CollectionName, record.Key);
    if (found != nullptr) {
      *found = std::move(record);
    } else {
      self->stagedMutations.push_back(std::move(record));
    }
    (void)index;
    unlock();
    cb();
  });
}

void transactionAttempt::removeStagedMutation(const std::string& bucketName, const std::string& scopeName,
                                              const std::string& collectionName, const std::string& key,
                                              Continuation<> cb) {
  lock.Lock([self = shared_from_this(), bucketName, scopeName, collectionName, key,
             cb = std::move(cb)](UnlockFn unlock) mutable {
    auto [index, found] = self->getStagedMutationLocked(bucketName, scopeName, collectionName, key);
    if (found != nullptr) self->stagedMutations.erase(self->stagedMutations.begin() + index);
    unlock();
    cb();
  });
}

void transactionAttempt::checkForwardCompatability(std::string_view stage, const TransactionForwardCompatibilityMap* fc,
                                                   bool forceNonFatal, const std::string& bucket,
                                                   const std::string& scope, const std::string& collection,
                                                   const std::string& key, Continuation<base::Error> cb) {
  logger->logInfof(id, "Checking forward compatibility");
  base::Result<forwardCompatCheckResult> res = ::quillon::checkForwardCompatability(stage, fc);
  if (!res) {
    logger->logInfof(id, "Forward compatability error");
    cb(operationFailed(
        {classifyError(res.error()), false, false, forceNonFatal, TransactionErrorReasonTransactionFailed}));
    return;
  }
  if (res->compatible) {
    cb({});
    return;
  }
  const base::Error fcErr = newForwardCompatError({bucket, scope, collection, key});
  if (!res->shouldRetry) {
    logger->logInfof(id, "Forward compatability failed - incompatible");
    cb(operationFailed({classifyError(fcErr), true, false, forceNonFatal, TransactionErrorReasonTransactionFailed}));
    return;
  }
  auto fail = [self = shared_from_this(), fcErr, forceNonFatal](Continuation<base::Error> done) {
    self->logger->logInfof(self->id, "Forward compatability failed - incompatible, should retry");
    done(self->operationFailed(
        {classifyError(fcErr), false, false, forceNonFatal, TransactionErrorReasonTransactionFailed}));
  };
  if (res->retryWait <= base::Duration::zero()) {
    fail(std::move(cb));
    return;
  }
  // The timer wants a copyable function; the continuation is not.
  auto held = std::make_shared<Continuation<base::Error>>(std::move(cb));
  base::Timer::AfterFunc(res->retryWait, [fail, held]() mutable { fail(std::move(*held)); });
}

void transactionAttempt::ensureCleanUpRequest(Continuation<> cb) {
  // Not LockSync: callers run on completion threads, and a first write of this
  // attempt may hold the lock across a write whose reply needs such a thread.
  lock.Lock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    if (self->state == TransactionAttemptStateCompleted || self->state == TransactionAttemptStateRolledBack) {
      unlock();
      self->logger->logInfof(self->id,
                             "Attempt state completed or rolled "
                             "back, will not add cleanup request");
      cb();
      return;
    }
    if (self->hasCleanupRequest) {
      unlock();
      self->logger->logInfof(self->id,
                             "Attempt already created cleanup "
                             "request, will not add cleanup request");
      cb();
      return;
    }
    self->hasCleanupRequest = true;
    auto req = std::make_shared<TransactionsCleanupRequest>();
    for (const transactionStagedMutation& m : self->stagedMutations) {
      TransactionsDocRecord doc{m.CollectionName, m.ScopeName, m.Agent != nullptr ? m.Agent->BucketName() : "", m.Key};
      switch (m.OpType) {
        case TransactionStagedMutationInsert:
          req->Inserts.push_back(std::move(doc));
          break;
        case TransactionStagedMutationReplace:
          req->Replaces.push_back(std::move(doc));
          break;
        case TransactionStagedMutationRemove:
          req->Removes.push_back(std::move(doc));
          break;
        default:
          break;
      }
    }
    req->AttemptID = self->id;
    req->AtrID = self->atrKey;
    req->AtrCollectionName = self->atrCollectionName;
    req->AtrScopeName = self->atrScopeName;
    req->AtrBucketName = self->atrAgent != nullptr ? self->atrAgent->BucketName() : "";
    // The queue knows no Committing: a commit under way is cleaned up as
    // Pending.
    req->State = self->state == TransactionAttemptStateCommitting ? TransactionAttemptStatePending : self->state;
    req->DurabilityLevel = self->durabilityLevel;
    req->Age = std::chrono::duration_cast<base::Duration>(self->clock() - self->txnStartTime);
    unlock();
    self->logger->logInfof(self->id, "Adding cleanup request for atr {}, cleanup state: {}",
                           loggableATRKey{req->AtrBucketName, req->AtrScopeName, req->AtrCollectionName, req->AtrID},
                           transactionAttemptStateString(req->State));
    if (self->addCleanupRequest) self->addCleanupRequest(std::move(req));
    cb();
  });
}

base::Error transactionAttempt::supportsBucketCap(Agent* agent, BucketCapability capability, std::string operationID,
                                                  Continuation<bool, base::Error> cb) {
  // The multiplexer wants a copyable callback; the continuation is not.
  auto held = std::make_shared<Continuation<bool, base::Error>>(std::move(cb));
  base::Result<std::shared_ptr<PendingOp>> op = agent->Internal().BlockUntilFirstConfig(
      expiryTime, std::move(operationID), [held, capability](std::shared_ptr<const kvMuxState> st, base::Error err) {
        if (err || !st) {
          (*held)(false, err ? err : ErrShutdown);
          return;
        }
        (*held)(st->HasBucketCapabilityStatus(capability, CapabilityStatusSupported), {});
      });
  if (!op) return op.error();
  return {};
}

base::Error transactionAttempt::supportsReplaceBodyWithXattr(Agent* agent, std::string operationID,
                                                             Continuation<bool, base::Error> cb) {
  auto held = std::make_shared<Continuation<bool, base::Error>>(std::move(cb));
  auto fail = [self = shared_from_this()](const base::Error& err) {
    return self->operationFailed(
        {classifyError(err), true, true, false, TransactionErrorReasonTransactionFailedPostCommit});
  };
  base::Error err = supportsBucketCap(agent, BucketCapabilityReviveDocument, std::move(operationID),
                                      [held, fail](bool supported, base::Error waitErr) {
                                        if (waitErr) {
                                          (*held)(false, fail(waitErr));
                                          return;
                                        }
                                        (*held)(supported, {});
                                      });
  if (err) return fail(err);
  return {};
}

base::Result<bool> transactionAttempt::isBinary(uint32_t flags) {
  if (flags == 0) return false;
  if ((flags >> 24) == 0) return std::unexpected(ErrEncodingFailure);
  switch (flags & 0x0F000000) {
    case 0x02000000:
      return false;
    case 0x03000000:
      return true;
    default:
      return std::unexpected(ErrEncodingFailure);
  }
}

}  // namespace quillon
