// Rollback of an attempt: the entry ABORTED, the "txn" metadata taken off every staged document,
// the entry removed.
#include <fmt/format.h>

#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_txnxattr.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Undoes a transaction attempt under its lock: the entry is marked ABORTED, the staged metadata is
// taken off the documents, and the entry is removed only if the merged result of those undos has
// no error. Each staged insert, replace or remove becomes an undoDoc that passes through
// undoDocument, then readBeforeUndo if the fate of an earlier write is unknown, then sendUndo.
// Errors from these three meet in undoFailed, which completes the undo, fails it, or starts it
// again at undoDocument after this wait of 3 ms.
constexpr base::Duration undoRetryWait = 3ms;

}  // namespace

// One document's undo, carried across its retries.
struct transactionAttempt::undoDoc {
  // A copy of the attempt's record: retries change its Cas and Ambiguous here and leave the
  // original as it was.
  transactionStagedMutation record;
  bool insert = false;  // else a replace or a remove
  Continuation<base::Error> cb;
};

// The empty return value says only that the rollback was started. cb runs after
// ensureCleanUpRequest has answered, yet receives the rollback's own error.
base::Error transactionAttempt::Rollback(Continuation<base::Error> cb) {
  rollback([self = shared_from_this(), cb = std::move(cb)](base::Error err) mutable {
    if (err) self->logger->logInfof(self->id, "Rollback failed");
    // Nothing is queued once the attempt is rolled back.
    self->ensureCleanUpRequest([err, cb = std::move(cb)]() mutable { cb(err); });
  });
  return {};
}

void transactionAttempt::rollback(Continuation<base::Error> cb) {
  logger->logInfof(id, "Rolling back");
  waitForOpsAndLock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    // Every way out of rollback goes through done, which unlocks before it calls cb, so that the
    // callback does not run under this lock. It is shared because the nested callbacks pass it on,
    // and it must be called once.
    auto done = std::make_shared<Continuation<base::Error>>(
        [unlock = std::move(unlock), cb = std::move(cb)](base::Error err) mutable {
          unlock();
          cb(std::move(err));
        });
    if (base::Error refused = self->checkCanRollbackLocked()) {
      (*done)(std::move(refused));
      return;
    }
    // Set before the state test and the first write, so the bits stay in force even if nothing was
    // written or a later step fails. A refused rollback returns above without setting them.
    self->applyStateBits(transactionStateBitShouldNotCommit | transactionStateBitShouldNotRollback,
                         TransactionErrorReasonSuccess);
    if (self->state == TransactionAttemptStateNothingWritten) {
      (*done)({});
      return;
    }
    self->checkExpiredAtomic("rollback", "", true, [self, done](std::optional<classifiedError> expired) {
      // Past the expiry a rollback still runs, in overtime.
      if (expired) self->setExpiryOvertimeAtomic();
      self->setATRAbortedLocked([self, done](base::Error abortErr) {
        if (abortErr) {
          (*done)(std::move(abortErr));
          return;
        }
        // Reached only once the entry has been marked ABORTED, so no document is touched before
        // that. If marking fails, the undo walk does not start.
        self->state = TransactionAttemptStateAborted;
        self->forEachStagedMutationLocked(
            [self](transactionStagedMutation* record, Continuation<base::Error> undone) {
              switch (record->OpType) {
                case TransactionStagedMutationInsert:
                  self->removeStagedInsert(*record, std::move(undone));
                  return;
                case TransactionStagedMutationReplace:
                case TransactionStagedMutationRemove:
                  self->removeStagedRemoveReplace(*record, std::move(undone));
                  return;
                default:
                  // An unknown type still answers through undone, so the walk gets a reply for
                  // this record too. Both retry and rollback are forbidden, as a rollback is what
                  // is already running.
                  undone(self->operationFailed({classifyError(wrapError(ErrIllegalState, "unexpected staged mutation type")),
                                                true, true, false, TransactionErrorReasonSuccess}));
                  return;
              }
            },
            [self, done](base::Error merged) {
              if (merged) {
                // The entry stays ABORTED for cleanup to finish.
                (*done)(std::move(merged));
                return;
              }
              self->setATRRolledBackLocked([self, done](base::Error removeErr) {
                // The state moves on only if the entry was really removed; an error leaves it to
                // the caller with no change of state here.
                if (!removeErr) self->state = TransactionAttemptStateRolledBack;
                (*done)(std::move(removeErr));
              });
            });
      });
    });
  });
}

void transactionAttempt::removeStagedInsert(transactionStagedMutation record, Continuation<base::Error> cb) {
  auto u = std::make_shared<undoDoc>();
  u->record = std::move(record);
  u->insert = true;
  u->cb = std::move(cb);
  undoDocument(std::move(u));
}

void transactionAttempt::removeStagedRemoveReplace(transactionStagedMutation record, Continuation<base::Error> cb) {
  auto u = std::make_shared<undoDoc>();
  u->record = std::move(record);
  u->cb = std::move(cb);
  undoDocument(std::move(u));
}

// Starts or restarts one undo: expiry check, hook, then the read or the write. Retries come back
// to this method, so the check and the hook run again on each try.
void transactionAttempt::undoDocument(std::shared_ptr<undoDoc> u) {
  auto self = shared_from_this();
  auto failed = [self, u](const classifiedError& c) { self->undoFailed(u, c); };
  checkExpiredAtomic(u->insert ? "deleteInserted" : "rollbackDoc", u->record.Key, true,
                     [self, u, failed](std::optional<classifiedError> expired) {
                       if (expired) {
                         failed(*expired);
                         return;
                       }
                       auto send = [self, u, failed](base::Error hookErr) {
                         if (hookErr) {
                           failed(classifyError(hookErr));
                           return;
                         }
                         // The recorded CAS may be out of date when an earlier write had an
                         // unknown outcome, so the document is read for its current CAS and owner
                         // before anything is sent.
                         if (u->record.Ambiguous) {
                           self->readBeforeUndo(u);
                           return;
                         }
                         self->sendUndo(u);
                       };
                       if (u->insert)
                         self->hooks->BeforeRollbackDeleteInserted(u->record.Key, std::move(send));
                       else
                         self->hooks->BeforeDocRolledBack(u->record.Key, std::move(send));
                     });
}

void transactionAttempt::readBeforeUndo(std::shared_ptr<undoDoc> u) {
  auto self = shared_from_this();
  auto failed = [self, u](const classifiedError& c) { self->undoFailed(u, c); };
  LookupInOptions opts;
  opts.Key = memd::Bytes::Copy(u->record.Key);
  // A staged insert lives on a tombstone, which a plain lookup reports as not found. undoFailed
  // would take that as success for an insert and leave its metadata in place.
  opts.Flags = memd::SubdocDocFlagAccessDeleted;
  opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt}};
  opts.Common.ScopeName = u->record.ScopeName;
  opts.Common.CollectionName = u->record.CollectionName;
  opts.Common.User = u->record.OboUser;
  opts.Common.Deadline = transactionsMutationTimeouts(keyValueTimeout, TransactionDurabilityLevelNone).deadline;
  OpResult sent = u->record.Agent->LookupIn(
      std::move(opts), [self, u, failed](const LookupInResult* res, const base::Error& err) {
        if (err) {
          failed(classifyError(err));
          return;
        }
        self->ReportResourceUnits(res->Internal.ResourceUnits);
        // No "txn", or another attempt's: nothing of this attempt is there to undo.
        if (res->Ops.empty() || res->Ops[0].Err) {
          u->cb({});
          return;
        }
        base::Result<jsonTxnXattr> txn = decodeTxnXattr(res->Ops[0].Value.view());
        if (!txn) {
          failed(classifyError(txn.error()));
          return;
        }
        if (txn->ID.Attempt != self->id) {
          u->cb({});
          return;
        }
        // Ties the write to the document state just read. Clearing Ambiguous sends a later retry
        // straight to sendUndo, and makes a missing document an error again for a replace or
        // remove.
        u->record.Cas = res->Cas;
        u->record.Ambiguous = false;
        self->sendUndo(u);
      });
  if (!sent) failed(classifyError(sent.error()));
}

void transactionAttempt::sendUndo(std::shared_ptr<undoDoc> u) {
  auto self = shared_from_this();
  auto failed = [self, u](const classifiedError& c) { self->undoFailed(u, c); };
  MutateInOptions opts;
  opts.Key = memd::Bytes::Copy(u->record.Key);
  opts.Flags = u->insert ? memd::SubdocDocFlagAccessDeleted : memd::SubdocDocFlagNone;
  opts.Cas = u->record.Cas;
  // The order matters: DictSet creates or overwrites the attribute, so the Delete after it finds
  // something to remove. Swapped, the pair would leave a null attribute behind.
  opts.Ops = {SubDocOp{memd::SubDocOpDictSet, memd::SubdocFlagXattrPath, std::string(txnXattrPath),
                       memd::Bytes::Copy("null")},
              SubDocOp{memd::SubDocOpDelete, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt}};
  opts.Common.ScopeName = u->record.ScopeName;
  opts.Common.CollectionName = u->record.CollectionName;
  opts.Common.User = u->record.OboUser;
  // Never without a deadline: an undo left unanswered would hold the attempt's lock, and the
  // caller, for ever. Its time-out is ambiguous and retried like any other.
  opts.Common.Deadline = transactionsMutationTimeouts(keyValueTimeout, TransactionDurabilityLevelNone).deadline;
  OpResult sent = u->record.Agent->MutateIn(
      std::move(opts), [self, u, failed](const MutateInResult* res, const base::Error& err) {
        if (err) {
          failed(classifyMutationError(err));
          return;
        }
        self->ReportResourceUnits(res->Internal.ResourceUnits);
        // The request as a whole can succeed while one operation in it carries an error, so the
        // results are checked one by one before the undo counts as done.
        for (const SubDocResult& op : res->Ops) {
          if (op.Err) {
            failed(classifyError(op.Err));
            return;
          }
        }
        auto after = [u, failed](base::Error afterErr) {
          if (afterErr) {
            failed(classifyError(afterErr));
            return;
          }
          u->cb({});
        };
        if (u->insert)
          self->hooks->AfterRollbackDeleteInserted(u->record.Key, std::move(after));
        else
          self->hooks->AfterRollbackReplaceOrRemove(u->record.Key, std::move(after));
      });
  if (!sent) failed(classifyError(sent.error()));
}

// Each path either calls u->cb once or schedules another try. Tries are not counted: the
// HasExpired test is what ends a run of repeated failures.
void transactionAttempt::undoFailed(std::shared_ptr<undoDoc> u, classifiedError cerr) {
  ReportResourceUnitsError(cerr.Source);
  // No reason raised: the attempt keeps the one that made it roll back.
  auto fail = [this, u](const classifiedError& c) {
    u->cb(operationFailed({c, true, true, false, TransactionErrorReasonSuccess}));
  };
  auto retry = [this, u] {
    // The timer's closure holds a shared pointer, which keeps the attempt alive during the wait.
    afterFunc(undoRetryWait, [self = shared_from_this(), u] { self->undoDocument(u); });
  };
  // Stands before the switch, so past the expiry even a missing attribute, which counts as success
  // below, fails the undo.
  if (HasExpired()) {
    fail(classifyError(wrapError(ErrAttemptExpired, u->insert
                                                        ? "removing a staged insert failed during overtime"
                                                        : "removing a staged remove or replace failed during overtime")));
    return;
  }
  if (cerr.Class == TransactionErrorClassFailDocAlreadyExists) cerr.Class = TransactionErrorClassFailCasMismatch;
  switch (cerr.Class) {
    case TransactionErrorClassFailPathNotFound:
      u->cb({});  // the "txn" attribute is gone already
      return;
    case TransactionErrorClassFailDocNotFound:
      // A staged insert's tombstone may be gone; a replaced or removed document may not, unless
      // its staging never landed.
      if (u->insert || u->record.Ambiguous) {
        u->cb({});
        return;
      }
      fail(cerr);
      return;
    case TransactionErrorClassFailCasMismatch:
    case TransactionErrorClassFailHard:
      fail(cerr);
      return;
    case TransactionErrorClassFailExpiry:
      setExpiryOvertimeAtomic();
      retry();
      return;
    case TransactionErrorClassFailAmbiguous:
      // The undo may have landed and changed the CAS: the retry reads the document first.
      u->record.Ambiguous = true;
      // For example, an undo sent with CAS 10 lands but its reply is lost. The retry reads the
      // document, finds no "txn" and reports success. Had the undo not landed, the read would find
      // this attempt's "txn" and send the write again with the CAS it just got.
      retry();
      return;
    default:
      retry();
      return;
  }
}

// The transaction's forwarder; the attempt logs a failure and queues the cleanup request itself.
base::Error Transaction::Rollback(TransactionRollbackCallback cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  // The error is returned directly and cb is not called.
  if (!a) return ErrNoAttempt;
  return a->Rollback(std::move(cb));
}

}  // namespace quillon
