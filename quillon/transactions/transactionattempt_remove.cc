// The staged remove, and the taking back of this attempt's own staged insert.
#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactionattempt_staging.h"

namespace quillon {

// Stages the deletion of a document inside a transaction attempt, or takes back an insert the same
// attempt staged earlier. Remove opens a staging operation and branches on the record the attempt
// already holds for the key. With no record, or a staged replace, it runs the conflict poll, the
// ATR confirmation and stageRemove, in that order; a staged insert goes to stageRemoveOfInsert,
// and a staged remove is refused. The outcome arrives through the callback, as the returned error
// is empty once the operation has been handed over.
base::Error transactionAttempt::Remove(TransactionRemoveOptions opts, StoreCallback cb) {
  TransactionGetResult& d = opts.Document;
  // Built before opts.Document is moved into got in the capture below; reading d after that move
  // would see a moved-from object.
  stagedDoc doc{d.agent, d.oboUser, d.scopeName, d.collectionName, d.key};
  logger->logInfof(id, "Performing remove for {}", loggableStagedDoc(doc));
  beginStagingOp(
      "remove", doc,
      [self = shared_from_this(), doc, got = std::make_shared<TransactionGetResult>(std::move(opts.Document)),
       cb = std::move(cb)](base::Result<stagingStart> start, EndOpFn endOp) mutable {
        // held lets every copy of done reach the same callback. done moves that callback out, so
        // it must run once per Remove: a branch either calls it and returns, or hands it on.
        auto held = std::make_shared<StoreCallback>(std::move(cb));
        auto done = [self, endOp, held](std::optional<TransactionGetResult> res, base::Error err) {
          self->finishStore("Remove failed", endOp, std::move(*held), std::move(res), std::move(err));
        };
        if (!start) {
          done(std::nullopt, start.error());
          return;
        }
        auto local = std::make_shared<std::optional<transactionStagedMutation>>();
        if (start->record) {
          switch (start->record->OpType) {
            case TransactionStagedMutationInsert:
              self->logger->logInfof(self->id, "Staged insert exists on doc, removing txn metadata");
              // The conflict poll and the ATR confirmation are skipped on this path, and
              // start->operationID goes unused, because no new mutation is staged. The CAS is the
              // one in the document the caller passed in.
              self->stageRemoveOfInsert(doc, got->Cas, std::move(done));
              return;
            case TransactionStagedMutationReplace:
              self->logger->logInfof(self->id, "Staged replace exists on doc, this is ok");
              *local = std::move(start->record);
              break;
            case TransactionStagedMutationRemove:
              done(std::nullopt, self->stagingRefused(ErrDocumentNotFound, "attempted to remove a document previously "
                                                                           "removed in this transaction"));
              return;
            default:
              done(std::nullopt, self->stagingRefused(ErrIllegalState, "unexpected staged mutation type"));
              return;
          }
        }
        // The poll gets raw pointers into *got and *local. Its callback captures both shared
        // pointers, local without ever reading it, so that the pointees live as long as the
        // callback does.
        self->writeWriteConflictPoll(
            std::string(forwardCompatStage::WWCRemoving), doc.agent, doc.oboUser, doc.scopeName, doc.collectionName,
            doc.key, got->Cas, got->Meta ? &*got->Meta : nullptr, *local ? &**local : nullptr,
            [self, doc, got, local, opID = std::move(start->operationID), done](base::Error err) mutable {
              if (err) {
                done(std::nullopt, std::move(err));
                return;
              }
              // The staged metadata carries txnXattrATR(), so this step must succeed before
              // stageRemove writes to the document. An error here ends the operation before that
              // write.
              self->confirmATRPending(doc.agent, doc.oboUser, doc.scopeName, doc.collectionName, doc.key,
                                      [self, doc, got, opID = std::move(opID), done](base::Error atrErr) mutable {
                                        if (atrErr) {
                                          done(std::nullopt, std::move(atrErr));
                                          return;
                                        }
                                        self->stageRemove(doc, got->Cas, std::move(opID), std::move(done));
                                      });
            });
      });
  return {};
}

// Runs the prelude, builds the metadata, sends the write and records the result, each step
// starting in the callback of the one before. The shared stagingCall carries the arguments
// through; its value is empty and its user flags are 0, since a remove brings no new content.
void transactionAttempt::stageRemove(stagedDoc doc, uint64_t cas, std::string operationID, StoreCallback cb) {
  auto c = std::make_shared<stagingCall>(std::move(doc), "", cas, std::move(operationID), 0, std::move(cb));
  auto fail = [self = shared_from_this(), c](classifiedError cerr) {
    self->stagingWriteFailed(c, TransactionStagedMutationRemove, std::move(cerr));
  };
  stagingPrelude("remove", &TransactionHooks::BeforeStagedRemove, c->doc.key,
                 [self = shared_from_this(), c, fail](std::optional<classifiedError> cerr) {
                   if (cerr) {
                     fail(std::move(*cerr));
                     return;
                   }
                   txnXattrInput in;
                   in.op = txnStagedOp::Remove;
                   in.transactionID = self->transactionID;
                   in.attemptID = self->id;
                   in.atr = self->txnXattrATR();
                   base::Result<std::string> txn = marshalTxnXattr(newTxnXattr(in));
                   if (!txn) {
                     fail(classifyError(txn.error()));
                     return;
                   }
                   self->sendStagingWrite(
                       c->doc, c->cas, newTxnStagingWrite(txnStagingWriteKind::Remove, *txn, std::nullopt), 0,
                       [self, c, fail](std::optional<MutateInResult> res, std::optional<classifiedError> sendErr) {
                         if (sendErr) {
                           fail(std::move(*sendErr));
                           return;
                         }
                         self->ReportResourceUnits(res->Internal.ResourceUnits);
                         self->stagingDone(c, TransactionStagedMutationRemove, res->Cas,
                                           &TransactionHooks::AfterStagedRemoveComplete);
                       });
                 });
}

// Takes the attempt's own staged insert off the document, then drops the matching staged record.
// Failures go through the local table below and not through stagingWriteFailed; its ambiguous and
// expiry cases differ from those in stageReplaceFailed.
void transactionAttempt::stageRemoveOfInsert(stagedDoc doc, uint64_t cas, StoreCallback cb) {
  auto held = std::make_shared<StoreCallback>(std::move(cb));
  auto fail = [self = shared_from_this(), doc, held](classifiedError cerr) {
    self->ReportResourceUnitsError(cerr.Source);
    // Moves cerr out through a reference, so it may run once per failure and only while fail is on
    // the stack. The first two arguments forbid a retry and a rollback: (true, false) means no
    // retry, rollback allowed.
    auto failed = [&](bool noRetry, bool noRollback, TransactionErrorReason reason) {
      (*held)(std::nullopt, self->operationFailed({std::move(cerr), noRetry, noRollback, false, reason}));
    };
    switch (cerr.Class) {
      case TransactionErrorClassFailAmbiguous: {
        // The insert's "txn" may be gone already, and with it the CAS the record holds.
        base::Error err = self->operationFailed({std::move(cerr), false, false, false, TransactionErrorReasonTransactionFailed});
        self->keepAmbiguousStaging(doc, TransactionStagedMutationInsert,
                                   [held, err = std::move(err)]() mutable { (*held)(std::nullopt, std::move(err)); });
        return;
      }
      case TransactionErrorClassFailTransient:
      case TransactionErrorClassFailCasMismatch:
        failed(false, false, TransactionErrorReasonTransactionFailed);
        return;
      case TransactionErrorClassFailDocNotFound:
        // Replaces the whole error, source included; the resource units were reported from the
        // original one above.
        cerr = classifyError(wrapError(ErrDocumentNotFound, "staged document was modified since insert"));
        failed(false, false, TransactionErrorReasonTransactionFailed);
        return;
      case TransactionErrorClassFailDocAlreadyExists:
        cerr.Class = TransactionErrorClassFailCasMismatch;
        failed(false, false, TransactionErrorReasonTransactionFailed);
        return;
      case TransactionErrorClassFailHard:
        failed(true, true, TransactionErrorReasonTransactionFailed);
        return;
      case TransactionErrorClassFailExpiry:
        // Rollback would find no record of the insert any more: it is not allowed, and no
        // overtime is entered.
        failed(true, true, TransactionErrorReasonTransactionExpired);
        return;
      default:
        failed(true, false, TransactionErrorReasonTransactionFailed);
        return;
    }
  };
  stagingPrelude(
      "removeStagedInsert", &TransactionHooks::BeforeRemoveStagedInsert, doc.key,
      [self = shared_from_this(), doc, cas, held, fail](std::optional<classifiedError> cerr) {
        if (cerr) {
          fail(std::move(*cerr));
          return;
        }
        self->sendStagingWrite(
            doc, cas, newTxnStagingWrite(txnStagingWriteKind::RemoveOwnInsert, "", std::nullopt), 0,
            [self, doc, held, fail](std::optional<MutateInResult> res, std::optional<classifiedError> sendErr) {
              if (sendErr) {
                fail(std::move(*sendErr));
                return;
              }
              self->ReportResourceUnits(res->Internal.ResourceUnits);
              // Copied out because res ends with this callback, while the hook may answer later.
              const uint64_t newCas = res->Cas;
              self->hooks->AfterRemoveStagedInsert(doc.key, [self, doc, held, fail, newCas](base::Error err) {
                if (err) {
                  fail(classifyError(err));
                  return;
                }
                const std::string bucket = doc.agent != nullptr ? doc.agent->BucketName() : "";
                // The record goes only after both the write and the hook have succeeded, and the
                // caller is told last. From then on a rollback has no staged insert to undo for
                // this key.
                self->removeStagedMutation(bucket, doc.scopeName, doc.collectionName, doc.key,
                                           [doc, held, newCas] { (*held)(stagedResult(doc, newCas, 0), {}); });
              });
            });
      });
}

// Without a current attempt the error is returned directly and cb is not called.
base::Error Transaction::Remove(TransactionRemoveOptions opts, TransactionStoreCallback cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return ErrNoAttempt;
  return a->Remove(std::move(opts), std::move(cb));
}

}  // namespace quillon
