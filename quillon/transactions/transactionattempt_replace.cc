// The staged replace, and the failure table its staging write shares with a staged remove.
#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactionattempt_staging.h"

namespace quillon {

// Stages a new value for a document inside a transaction attempt. Replace opens a staging
// operation and branches on the record the attempt already holds for the key: a staged insert is
// staged again with the new value, a staged remove is refused, and a staged replace or no record
// goes on to the conflict poll, the ATR confirmation and stageReplace, in that order. stageReplace
// packs its arguments into a shared stagingCall that runStageReplace carries through its
// callbacks, and stageReplaceFailed turns a classified failure into the attempt's error.
base::Error transactionAttempt::Replace(TransactionReplaceOptions opts, StoreCallback cb) {
  TransactionGetResult& d = opts.Document;
  stagedDoc doc{d.agent, d.oboUser, d.scopeName, d.collectionName, d.key};
  logger->logInfof(id, "Performing replace for {}", loggableStagedDoc(doc));
  beginStagingOp(
      "replace", doc,
      [self = shared_from_this(), doc, opts = std::move(opts), cb = std::move(cb)](base::Result<stagingStart> start,
                                                                                   EndOpFn endOp) mutable {
        auto held = std::make_shared<StoreCallback>(std::move(cb));
        auto done = [self, endOp, held](std::optional<TransactionGetResult> res, base::Error err) {
          self->finishStore("Replace failed", endOp, std::move(*held), std::move(res), std::move(err));
        };
        if (!start) {
          done(std::nullopt, start.error());
          return;
        }
        std::optional<transactionStagedMutation> local;
        if (start->record) {
          switch (start->record->OpType) {
            case TransactionStagedMutationInsert:
              self->logger->logInfof(self->id, "Staged insert exists on doc, performing insert");
              // The document stays an insert for this transaction, now with the replacement value.
              // The conflict poll below is skipped, and the CAS is taken from the document the
              // caller passed in.
              self->stageInsert(doc, std::move(opts.Value), opts.Document.Cas, std::move(start->operationID),
                                opts.Flags, std::move(done));
              return;
            case TransactionStagedMutationReplace:
              self->logger->logInfof(self->id, "Staged replace exists on doc, this is ok");
              local = std::move(start->record);
              break;
            case TransactionStagedMutationRemove:
              // Within this transaction the document is already gone, so the replace is answered
              // as not found and nothing is written.
              done(std::nullopt, self->stagingRefused(ErrDocumentNotFound, "attempted to replace a document previously "
                                                                           "removed in this transaction"));
              return;
            default:
              done(std::nullopt, self->stagingRefused(ErrIllegalState, "unexpected staged mutation type"));
              return;
          }
        }
        // Moved to the heap so that the options survive two nested callbacks. The value is moved
        // out only in the innermost one, and got stays valid for as long as args is held.
        auto args = std::make_shared<TransactionReplaceOptions>(std::move(opts));
        auto localHeld = std::make_shared<std::optional<transactionStagedMutation>>(std::move(local));
        const TransactionGetResult& got = args->Document;
        self->writeWriteConflictPoll(
            std::string(forwardCompatStage::WWCReplacing), doc.agent, doc.oboUser, doc.scopeName, doc.collectionName,
            doc.key, got.Cas, got.Meta ? &*got.Meta : nullptr, *localHeld ? &**localHeld : nullptr,
            [self, doc, args, localHeld, opID = std::move(start->operationID), done](base::Error err) mutable {
              if (err) {
                done(std::nullopt, std::move(err));
                return;
              }
              self->confirmATRPending(doc.agent, doc.oboUser, doc.scopeName, doc.collectionName, doc.key,
                                      [self, doc, args, opID = std::move(opID), done](base::Error atrErr) mutable {
                                        if (atrErr) {
                                          done(std::nullopt, std::move(atrErr));
                                          return;
                                        }
                                        // The two flag arguments have the same type, so swapping
                                        // them would still compile: the flags given with the new
                                        // value go first, those of the document being replaced
                                        // second.
                                        self->stageReplace(doc, std::move(args->Value), args->Document.Cas,
                                                           std::move(opID), args->Flags, args->Document.Flags,
                                                           std::move(done));
                                      });
            });
      });
  return {};
}

void transactionAttempt::stageReplace(stagedDoc doc, std::string value, uint64_t cas, std::string operationID,
                                      uint32_t userFlags, uint32_t docFlags, StoreCallback cb) {
  auto c = std::make_shared<stagingCall>(std::move(doc), std::move(value), cas, std::move(operationID), userFlags, std::move(cb));
  c->docFlags = docFlags;
  runStageReplace(std::move(c));
}

// Prelude, value kind and write run one after another, and an error from any of the three ends in
// stagingWriteFailed. All the closures share c, so what an earlier step stores in it is visible to
// the later ones.
void transactionAttempt::runStageReplace(std::shared_ptr<stagingCall> c) {
  auto fail = [self = shared_from_this(), c](classifiedError cerr) {
    self->stagingWriteFailed(c, TransactionStagedMutationReplace, std::move(cerr));
  };
  // The replace's staging step reports the remove's stage name to the expiry hook.
  stagingPrelude(
      "remove", &TransactionHooks::BeforeStagedReplace, c->doc.key,
      [self = shared_from_this(), c, fail](std::optional<classifiedError> cerr) {
        if (cerr) {
          fail(std::move(*cerr));
          return;
        }
        self->stagedValueKind(c, [self, c, fail](std::optional<classifiedError> kindErr) {
          if (kindErr) {
            fail(std::move(*kindErr));
            return;
          }
          // c->binary is read only here, after stagedValueKind has answered without an error.
          // Document flags of 5 are passed on as 5 for a binary value and as 0 for any other.
          self->writeStagedValue(c, txnStagedOp::Replace, txnStagingWriteKind::Replace, c->binary ? c->docFlags : 0,
                                 [self, c, fail](std::optional<MutateInResult> res, std::optional<classifiedError> sendErr) {
                                   if (sendErr) {
                                     fail(std::move(*sendErr));
                                     return;
                                   }
                                   self->ReportResourceUnits(res->Internal.ResourceUnits);
                                   self->stagingDone(c, TransactionStagedMutationReplace, res->Cas,
                                                     &TransactionHooks::AfterStagedReplaceComplete);
                                 });
        });
      });
}

// Returns the error instead of calling back, which leaves delivery to the caller. Resource units
// are reported first because the not-found case overwrites cerr, and with it the source they are
// read from. The local fail moves cerr out, so each case must return straight after calling it.
base::Error transactionAttempt::stageReplaceFailed(classifiedError cerr) {
  ReportResourceUnitsError(cerr.Source);
  auto fail = [&](bool noRetry, bool noRollback, TransactionErrorReason reason) {
    return operationFailed({std::move(cerr), noRetry, noRollback, false, reason});
  };
  switch (cerr.Class) {
    case TransactionErrorClassFailTransient:
    case TransactionErrorClassFailAmbiguous:
      return fail(false, false, TransactionErrorReasonTransactionFailed);
    case TransactionErrorClassFailDocNotFound:
      cerr = classifyError(wrapError(ErrDocumentNotFound, "document not found during staging"));
      return fail(false, false, TransactionErrorReasonTransactionFailed);
    case TransactionErrorClassFailDocAlreadyExists:
      // Changes the class in place and keeps the source, unlike the not-found case, which builds a
      // new error.
      cerr.Class = TransactionErrorClassFailCasMismatch;
      return fail(false, false, TransactionErrorReasonTransactionFailed);
    case TransactionErrorClassFailCasMismatch:
      return fail(false, false, TransactionErrorReasonTransactionFailed);
    case TransactionErrorClassFailHard:
      return fail(true, true, TransactionErrorReasonTransactionFailed);
    case TransactionErrorClassFailExpiry:
      // Overtime is entered before the error is returned. That error forbids a retry but still
      // allows a rollback, which itself goes on past the expiry.
      setExpiryOvertimeAtomic();
      return fail(true, false, TransactionErrorReasonTransactionExpired);
    default:
      return fail(true, false, TransactionErrorReasonTransactionFailed);
  }
}

// Without a current attempt the error is returned directly and cb is not called.
base::Error Transaction::Replace(TransactionReplaceOptions opts, TransactionStoreCallback cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return ErrNoAttempt;
  return a->Replace(std::move(opts), std::move(cb));
}

}  // namespace quillon
