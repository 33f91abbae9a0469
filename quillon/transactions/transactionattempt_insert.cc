// The staged insert with its conflict resolution, and the steps that insert, replace and remove
// share: admission, the expiry check and hook before a write, the value's kind and the write.
#include <fmt/format.h>

#include "base/uuid.h"
#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactionattempt_staging.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Gap between resends of an insert whose outcome is ambiguous. runStageInsert repeats the expiry
// check on each pass, so a call that keeps coming back ambiguous stops once that check reports
// expiry.
constexpr base::Duration stagingRetryWait = 3ms;

// The request settings of the conflict steps: no durability, the key-value deadline.
CommonKVOptions conflictStepCommon(const transactionAttempt& a, const transactionAttempt::stagedDoc& doc) {
  CommonKVOptions c;
  c.ScopeName = doc.scopeName;
  c.CollectionName = doc.collectionName;
  // Passing no durability here makes the deadline independent of the attempt's own
  // durabilityLevel, which sendStagingWrite uses for the staged writes.
  c.Deadline = transactionsMutationTimeouts(a.keyValueTimeout, TransactionDurabilityLevelNone).deadline;
  c.User = doc.oboUser;
  return c;
}

}  // namespace

// A failed conflict read or removal: retryable for transient failures and the other given class.
base::Error transactionAttempt::conflictStepFailed(const base::Error& err, TransactionErrorClass alsoRetry) {
  const classifiedError cerr = classifyError(err);
  ReportResourceUnitsError(cerr.Source);
  // A vanished document is retryable for both callers because it means the conflicting state has
  // moved on. The lookup adds path-not-found and the removal adds a CAS mismatch. Any other class,
  // a hard failure for example, sets the no-retry flag; rollback stays allowed either way.
  const bool retry = cerr.Class == TransactionErrorClassFailTransient ||
                     cerr.Class == TransactionErrorClassFailDocNotFound || cerr.Class == alsoRetry;
  return operationFailed({cerr, !retry, false, false, TransactionErrorReasonTransactionFailed});
}

// Admits one staging operation: under the attempt's lock it checks that operations are still
// allowed, draws a fresh operation id, checks expiry and looks up what this attempt has already
// staged for the document. Each outcome hands endOp to cb, so the receiver takes over the duty to
// end the operation, on errors as well.
void transactionAttempt::beginStagingOp(std::string stage, const stagedDoc& doc,
                                        Continuation<base::Result<stagingStart>, EndOpFn> cb) {
  beginOpAndLock([self = shared_from_this(), stage = std::move(stage), doc,
                  cb = std::move(cb)](UnlockFn unlock, EndOpFn endOp) mutable {
    // Each path below releases the lock before it calls cb, because the continuation may go on to
    // code that takes the same lock, as keepAmbiguousStaging does.
    if (base::Error err = self->checkCanPerformOpLocked()) {
      unlock();
      cb(std::unexpected(std::move(err)), std::move(endOp));
      return;
    }
    base::Result<std::string> opID = base::NewUUID();
    if (!opID) {
      unlock();
      cb(std::unexpected(self->operationFailed({classifyError(opID.error()), true, false, false,
                                                TransactionErrorReasonTransactionFailed})),
         std::move(endOp));
      return;
    }
    self->checkExpiredAtomic(
        stage, doc.key, false,
        [self, doc, opID = std::move(*opID), held = std::move(unlock), endOp = std::move(endOp),
         cb = std::move(cb)](std::optional<classifiedError> expired) mutable {
          if (expired) {
            held();
            cb(std::unexpected(self->operationFailed(
                   {std::move(*expired), true, false, false, TransactionErrorReasonTransactionExpired})),
               std::move(endOp));
            return;
          }
          const std::string bucket = doc.agent != nullptr ? doc.agent->BucketName() : "";
          stagingStart start{std::move(opID), std::nullopt};
          // The record is copied out while the lock is held. The caller works on that copy after
          // the unlock, when other operations may change the list that found points into.
          if (auto [index, found] =
                  self->getStagedMutationLocked(bucket, doc.scopeName, doc.collectionName, doc.key);
              found != nullptr)
            start.record = *found;
          held();
          cb(std::move(start), std::move(endOp));
        });
  });
}

// Builds a failure that forbids a retry but still allows rollback. An empty message passes inner
// through unwrapped; otherwise the message is wrapped around it.
base::Error transactionAttempt::stagingRefused(const base::Error& inner, std::string message) {
  return operationFailed({classifyError(message.empty() ? inner : wrapError(inner, std::move(message))), true, false,
                          false, TransactionErrorReasonTransactionFailed});
}

// Last step of a store operation: it ends the operation first and then reports, so endOp has run
// by the time the caller's callback starts. failedLine is logged only on an error, and an empty
// one suppresses the line.
void transactionAttempt::finishStore(const std::string& failedLine, EndOpFn endOp, StoreCallback cb,
                                     std::optional<TransactionGetResult> res, base::Error err) {
  if (!err) {
    endOp();
    cb(std::move(res), {});
    return;
  }
  if (!failedLine.empty()) logger->logInfof(id, "{}", failedLine);
  // An error that is not an operation failure, such as ErrDocumentExists from Insert, or one that
  // permits rollback goes straight back to the caller. Only a failure that rules out rollback
  // first makes sure a cleanup request exists, and then ends the operation and reports.
  const TransactionOperationFailedError* failed = base::As<TransactionOperationFailedError>(err);
  if (failed == nullptr || failed->Rollback()) {
    endOp();
    cb(std::nullopt, std::move(err));
    return;
  }
  ensureCleanUpRequest([endOp = std::move(endOp), cb = std::move(cb), err = std::move(err)]() mutable {
    endOp();
    cb(std::nullopt, std::move(err));
  });
}

// Runs the two steps due before a staging write, expiry first and then the given test hook. cb
// receives nullopt when the write may go ahead and otherwise a classified error, so the caller
// handles expiry and hook failures in one place. The hook is a member pointer, which lets insert,
// replace and remove pass their own.
void transactionAttempt::stagingPrelude(std::string stage,
                                        void (TransactionHooks::*hook)(const std::string&, TransactionHookCallback),
                                        const std::string& key, Continuation<std::optional<classifiedError>> cb) {
  checkExpiredAtomic(stage, key, false,
                     [self = shared_from_this(), hook, key, cb = std::move(cb)](
                         std::optional<classifiedError> expired) mutable {
                       if (expired) {
                         cb(std::move(expired));
                         return;
                       }
                       ((*self->hooks).*hook)(key, [cb = std::move(cb)](base::Error err) mutable {
                         if (err) {
                           cb(classifyError(err));
                           return;
                         }
                         cb(std::nullopt);
                       });
                     });
}

// Decides from the user flags whether the value is binary, and asks the agent whether the bucket
// supports binary xattrs. Both answers are stored in the call and must be set before
// writeStagedValue reads them. They are written only on success.
void transactionAttempt::stagedValueKind(std::shared_ptr<stagingCall> c,
                                         Continuation<std::optional<classifiedError>> cb) {
  base::Result<bool> binary = isBinary(c->userFlags);
  if (!binary) {
    cb(classifyError(binary.error()));
    return;
  }
  // The continuation is shared because it can be completed from two places: the capability
  // callback, or the error that supportsBucketCap returns directly.
  auto held = heldContinuation(std::move(cb));
  base::Error err = supportsBucketCap(
      c->doc.agent, BucketCapabilityBinaryXattr, "insert", [c, held, isBin = *binary](bool supported, base::Error waitErr) {
        if (waitErr) {
          (*held)(classifyError(waitErr));
          return;
        }
        // Only binary values need the capability. A JSON value on a bucket without it carries on
        // with binaryXattr false, which makes runStageInsert send 0 as the request flags.
        if (isBin && !supported) {
          (*held)(classifyError(wrapError(
                             errFeatureNotAvailable,
                             "binary documents in transactions are only supported from server version 8.0.0 onward")));
          return;
        }
        c->binary = isBin;
        c->binaryXattr = supported;
        (*held)(std::nullopt);
      });
  if (err) (*held)(classifyError(err));
}

// Locates this attempt's ATR for the staged xattr, so that whoever reads the document can find the
// attempt that owns the write. A null atrAgent gives an empty bucket name.
jsonTxnXattrATR transactionAttempt::txnXattrATR() const {
  return {atrKey, atrAgent != nullptr ? atrAgent->BucketName() : "", atrCollectionName, atrScopeName};
}

// Sends one staging mutation with the attempt's durability level. cb receives either a result or a
// classified error, including when the level cannot be converted or the request is refused before
// it is sent.
void transactionAttempt::sendStagingWrite(const stagedDoc& doc, uint64_t cas, txnStagingWrite w, uint32_t userFlags,
                                          StagingSentCallback cb) {
  base::Result<memd::DurabilityLevel> level = transactionsDurabilityLevelToMemd(durabilityLevel);
  if (!level) {
    cb(std::nullopt, classifyError(level.error()));
    return;
  }
  // The deadline and the durability timeout are derived together from the same level, so both must
  // go into the request as a pair.
  const transactionsMutationTimeoutsResult t = transactionsMutationTimeouts(keyValueTimeout, durabilityLevel);
  MutateInOptions opts;
  opts.Key = memd::Bytes::Copy(doc.key);
  opts.Flags = w.docFlags;
  opts.Cas = cas;
  opts.Ops = std::move(w.ops);
  opts.Common.ScopeName = doc.scopeName;
  opts.Common.CollectionName = doc.collectionName;
  opts.Common.Deadline = t.deadline;
  opts.Common.User = doc.oboUser;
  opts.DurabilityLevel = *level;
  opts.DurabilityLevelTimeout = t.durabilityTimeout;
  opts.userFlags = userFlags;
  // Shared between the response callback and the synchronous refusal below, since either one may
  // have to deliver the outcome.
  auto held = heldContinuation(std::move(cb));
  OpResult sent = doc.agent->MutateIn(std::move(opts), [held](const MutateInResult* res, const base::Error& err) {
    // Response errors go through classifyMutationError, while a request that could not be sent
    // uses the plain classifyError.
    if (err) {
      (*held)(std::nullopt, classifyMutationError(err));
      return;
    }
    (*held)(*res, std::nullopt);
  });
  if (!sent) (*held)(std::nullopt, classifyError(sent.error()));
}

void transactionAttempt::writeStagedValue(std::shared_ptr<stagingCall> c, txnStagedOp op, txnStagingWriteKind kind,
                                          uint32_t requestFlags, StagingSentCallback cb) {
  // The operation id comes from the call and not from a new UUID, so a resend writes the same id.
  // resolveConflictedInsert depends on that to recognise its own earlier write.
  txnXattrInput in{.op = op, .transactionID = transactionID, .attemptID = id, .operationID = c->operationID,
                   .atr = txnXattrATR(), .value = c->value, .binary = c->binary, .userFlags = c->userFlags,
                   .binaryXattr = c->binaryXattr};
  base::Result<std::string> txn = marshalTxnXattr(newTxnXattr(in));
  if (!txn) {
    cb(std::nullopt, classifyError(txn.error()));
    return;
  }
  // The write builder receives the value separately only when it is binary; for other values it
  // gets nullopt and works from the marshalled xattr alone.
  txnStagingWrite w =
      newTxnStagingWrite(kind, *txn, c->binary ? std::optional<std::string_view>(c->value) : std::nullopt);
  sendStagingWrite(c->doc, c->cas, std::move(w), requestFlags, std::move(cb));
}

// Turns a successful write into a staged record. The after hook runs first, and its error is
// treated like a failed write, so for an insert it can lead to a resend or to conflict resolution.
// The caller gets its result only from the continuation of recordStagedMutation.
void transactionAttempt::stagingDone(std::shared_ptr<stagingCall> c, TransactionStagedMutationType type, uint64_t cas,
                                     void (TransactionHooks::*after)(const std::string&, TransactionHookCallback)) {
  transactionStagedMutation record = stagedRecord(c->doc, type);
  record.Cas = cas;
  record.OperationID = c->operationID;
  // Flags are kept only where they were staged with the document: a remove, or a bucket without
  // binary xattr support, records 0.
  record.StagedUserFlags = type != TransactionStagedMutationRemove && c->binaryXattr ? c->userFlags : 0;
  ((*hooks).*after)(c->doc.key, [self = shared_from_this(), c, type,
                                 record = std::move(record)](base::Error err) mutable {
    if (err) {
      self->stagingWriteFailed(c, type, classifyError(err));
      return;
    }
    // Both values are copied out first because the record is moved away in the next call.
    const uint64_t staged = record.Cas;
    const uint32_t flags = record.StagedUserFlags;
    self->recordStagedMutation(std::move(record),
                               [c, staged, flags] { c->cb(stagedResult(c->doc, staged, flags), {}); });
  });
}

// Routes a failure by mutation type. Inserts have their own retry and conflict handling; replaces
// and removes share stageReplaceFailed, and an ambiguous one also keeps a record before the caller
// hears of it.
void transactionAttempt::stagingWriteFailed(std::shared_ptr<stagingCall> c, TransactionStagedMutationType type,
                                            classifiedError cerr) {
  if (type == TransactionStagedMutationInsert) {
    stageInsertFailed(std::move(c), std::move(cerr));
    return;
  }
  // The class is read before cerr is moved into stageReplaceFailed.
  const bool ambiguous = cerr.Class == TransactionErrorClassFailAmbiguous;
  base::Error err = stageReplaceFailed(std::move(cerr));
  if (!ambiguous) {
    c->cb(std::nullopt, std::move(err));
    return;
  }
  keepAmbiguousStaging(c->doc, type, [c, err = std::move(err)]() mutable { c->cb(std::nullopt, std::move(err)); });
}

// Notes that a write may have landed although the call failed, so the attempt's list of staged
// mutations still mentions the document. Call it after the failure has been built, because the
// CanCommit check depends on the state that failure left behind.
void transactionAttempt::keepAmbiguousStaging(const stagedDoc& doc, TransactionStagedMutationType type,
                                              Continuation<> cb) {
  // A failure that leaves the attempt able to commit read the document and found no write of
  // this call there; a record would make commit unstage what was never staged.
  if (CanCommit()) {
    cb();
    return;
  }
  lock.Lock([self = shared_from_this(), doc, type, cb = std::move(cb)](UnlockFn unlock) mutable {
    const std::string bucket = doc.agent != nullptr ? doc.agent->BucketName() : "";
    // An existing record is only flagged and keeps its type and CAS. For example, an ambiguous
    // replace of a document inserted earlier in this attempt leaves the insert record in place,
    // now marked ambiguous. Without a record, a new one of the given type is added.
    if (auto [index, found] = self->getStagedMutationLocked(bucket, doc.scopeName, doc.collectionName, doc.key);
        found != nullptr) {
      found->Ambiguous = true;
    } else {
      transactionStagedMutation record = stagedRecord(doc, type);
      record.Ambiguous = true;
      self->stagedMutations.push_back(std::move(record));
    }
    unlock();
    cb();
  });
}

// Starts the insert and returns an empty error straight away; the outcome, including a refusal to
// start, arrives through cb. What this attempt has already staged for the document decides between
// refusing, replacing and a fresh insert.
base::Error transactionAttempt::Insert(TransactionInsertOptions opts, StoreCallback cb) {
  stagedDoc doc{opts.Agent, std::move(opts.OboUser), std::move(opts.ScopeName), std::move(opts.CollectionName),
                std::move(opts.Key)};
  logger->logInfof(id, "Performing insert for {}", loggableStagedDoc(doc));
  beginStagingOp("insert", doc,
                 [self = shared_from_this(), doc, value = std::move(opts.Value), flags = opts.Flags,
                  cb = std::move(cb)](base::Result<stagingStart> start, EndOpFn endOp) mutable {
                   // The common exit of the operation: it ends the operation through finishStore
                   // and then calls the user's callback. It moves the held callback out, so it may
                   // run only once, and each path below calls it or hands it on and then returns.
                   auto done = [self, endOp, cb = heldContinuation(std::move(cb))](
                                   std::optional<TransactionGetResult> res, base::Error err) {
                     self->finishStore("", endOp, std::move(*cb), std::move(res), std::move(err));
                   };
                   if (!start) {
                     done(std::nullopt, start.error());
                     return;
                   }
                   if (start->record) {
                     // An earlier insert or replace in this attempt means the document exists from
                     // the transaction's point of view. An earlier remove means it does not, yet
                     // it is still there on the server with the staged remove, so the new value is
                     // staged as a replace against the CAS of that record.
                     switch (start->record->OpType) {
                       case TransactionStagedMutationInsert:
                         done(std::nullopt, wrapError(ErrDocumentExists, "attempted to insert a document previously "
                                                                         "inserted in this transaction"));
                         return;
                       case TransactionStagedMutationReplace:
                         done(std::nullopt, wrapError(ErrDocumentExists, "attempted to insert a document previously "
                                                                         "replaced in this transaction"));
                         return;
                       case TransactionStagedMutationRemove:
                         self->logger->logInfof(self->id, "Staged remove exists on doc, performing replace");
                         self->stageReplace(doc, std::move(value), start->record->Cas, std::move(start->operationID),
                                            flags, start->record->StagedUserFlags, std::move(done));
                         return;
                       default:
                         done(std::nullopt, self->stagingRefused(ErrIllegalState, "unexpected staged mutation type"));
                         return;
                     }
                   }
                   // This must come before the write, since the staged xattr carries the ATR
                   // location held in the attempt.
                   self->confirmATRPending(
                       doc.agent, doc.oboUser, doc.scopeName, doc.collectionName, doc.key,
                       [self, doc, value = std::move(value), flags, opID = std::move(start->operationID),
                        done = std::move(done)](base::Error err) mutable {
                         if (err) {
                           done(std::nullopt, std::move(err));
                           return;
                         }
                         // CAS 0 marks a first try that expects no document under the key.
                         self->stageInsert(doc, std::move(value), 0, std::move(opID), flags, std::move(done));
                       });
                 });
  return {};
}

void transactionAttempt::stageInsert(stagedDoc doc, std::string value, uint64_t cas, std::string operationID,
                                     uint32_t userFlags, StoreCallback cb) {
  runStageInsert(std::make_shared<stagingCall>(std::move(doc), std::move(value), cas, std::move(operationID), userFlags, std::move(cb)));
}

// One try at the staged insert: expiry check and hook, value kind, write, record. It may run
// several times for the same call, after an ambiguous write or a resolved conflict, so everything
// it needs lives in c. A failure before or during the write ends in stageInsertFailed.
void transactionAttempt::runStageInsert(std::shared_ptr<stagingCall> c) {
  stagingPrelude(
      "insert", &TransactionHooks::BeforeStagedInsert, c->doc.key,
      [self = shared_from_this(), c](std::optional<classifiedError> cerr) {
        if (cerr) {
          self->stageInsertFailed(c, std::move(*cerr));
          return;
        }
        self->stagedValueKind(c, [self, c](std::optional<classifiedError> kindErr) {
          if (kindErr) {
            self->stageInsertFailed(c, std::move(*kindErr));
            return;
          }
          // The CAS picks the form of the write. With c->cas 0 it creates a new document; after a
          // conflict read found a tombstone with CAS 42, say, c->cas is 42 and the insert goes
          // over that tombstone, provided the CAS still matches.
          self->writeStagedValue(c, txnStagedOp::Insert,
                                 c->cas == 0 ? txnStagingWriteKind::InsertNew : txnStagingWriteKind::InsertOverTombstone,
                                 c->binaryXattr ? c->userFlags : 0,
                                 [self, c](std::optional<MutateInResult> res, std::optional<classifiedError> sendErr) {
                                   if (sendErr) {
                                     self->stageInsertFailed(c, std::move(*sendErr));
                                     return;
                                   }
                                   self->ReportResourceUnits(res->Internal.ResourceUnits);
                                   self->stagingDone(c, TransactionStagedMutationInsert, res->Cas,
                                                     &TransactionHooks::AfterStagedInsertComplete);
                                 });
        });
      });
}

// Chooses between failing the call, resolving a conflict and sending again. It must pass on or
// keep c->cb exactly once per visit, because the call has no other way to report.
void transactionAttempt::stageInsertFailed(std::shared_ptr<stagingCall> c, classifiedError cerr) {
  ReportResourceUnitsError(cerr.Source);
  // Reads c->cb when it is called, so an ambiguous call that fails later goes through the wrapper
  // installed below.
  auto fail = [&](bool noRetry, bool noRollback, TransactionErrorReason reason) {
    c->cb(std::nullopt, operationFailed({std::move(cerr), noRetry, noRollback, false, reason}));
  };
  switch (cerr.Class) {
    case TransactionErrorClassFailTransient:
      fail(false, false, TransactionErrorReasonTransactionFailed);
      return;
    // An insert of a new document meets an existing one, or an insert over a tombstone finds that
    // its CAS has changed. Either way the document has to be read again. The operation id goes
    // along, so that a write of this same call can be told from someone else's.
    case TransactionErrorClassFailDocAlreadyExists:
    case TransactionErrorClassFailCasMismatch:
      resolveConflictedInsert(c->doc, c->value, c->operationID, c->userFlags, std::move(c->cb));
      return;
    // Forbids both retry and rollback, the one case here that does so. finishStore then ensures a
    // cleanup request before it reports.
    case TransactionErrorClassFailHard:
      fail(true, true, TransactionErrorReasonTransactionFailed);
      return;
    case TransactionErrorClassFailAmbiguous:
      // The flag installs the wrapper once per call object. Without it, each ambiguous resend
      // would wrap the callback again.
      if (!c->ambiguous) {
        c->ambiguous = true;
        // Should the call fail after all (its expiry, say), the write may still have landed.
        c->cb = [self = shared_from_this(), doc = c->doc, cb = std::move(c->cb)](
                    std::optional<TransactionGetResult> res, base::Error err) mutable {
          if (!err) {
            cb(std::move(res), {});
            return;
          }
          self->keepAmbiguousStaging(doc, TransactionStagedMutationInsert,
                                     [cb = std::move(cb), err = std::move(err)]() mutable {
                                       cb(std::nullopt, std::move(err));
                                     });
        };
      }
      // The same call again, operation id and CAS included: if the write did land, the retry
      // conflicts with it and the conflict read recognises it.
      afterFunc(stagingRetryWait, [self = shared_from_this(), c] { self->runStageInsert(c); });
      return;
    // Overtime is set before the failure is built, and the reason is reported as expired instead
    // of failed.
    case TransactionErrorClassFailExpiry:
      setExpiryOvertimeAtomic();
      fail(true, false, TransactionErrorReasonTransactionExpired);
      return;
    default:
      fail(true, false, TransactionErrorReasonTransactionFailed);
      return;
  }
}

// Reads the state of the document that blocked the insert: whether it is a tombstone, its CAS, and
// the transaction xattr if there is one. cb gets either the metadata or a finished operation
// failure, never both.
void transactionAttempt::getMetaForConflictedInsert(const stagedDoc& doc,
                                                    Continuation<std::optional<conflictedInsertMeta>, base::Error> cb) {
  auto held = heldContinuation(std::move(cb));
  auto fail = [self = shared_from_this(), held](const base::Error& err) {
    (*held)(std::nullopt, self->conflictStepFailed(err, TransactionErrorClassFailPathNotFound));
  };
  hooks->BeforeGetDocInExistsDuringStagedInsert(doc.key, [self = shared_from_this(), doc, held,
                                                          fail](base::Error err) {
    if (err) {
      fail(err);
      return;
    }
    LookupInOptions opts;
    opts.Key = memd::Bytes::Copy(doc.key);
    // A staged insert can sit on a tombstone, which an ordinary lookup would not return.
    opts.Flags = memd::SubdocDocFlagAccessDeleted;
    opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt}};
    opts.Common = conflictStepCommon(*self, doc);
    OpResult sent = doc.agent->LookupIn(std::move(opts), [self, held, fail](const LookupInResult* res,
                                                                            const base::Error& readErr) {
      if (readErr) {
        fail(readErr);
        return;
      }
      self->ReportResourceUnits(res->Internal.ResourceUnits);
      conflictedInsertMeta meta{res->Internal.IsDeleted, std::nullopt, res->Cas};
      // An error on the single lookup op leaves meta.txn empty instead of failing the read; the
      // resolver takes that to mean that no transaction has staged anything here. An xattr that is
      // present but cannot be decoded does fail the step.
      if (!res->Ops.empty() && !res->Ops[0].Err) {
        base::Result<jsonTxnXattr> txn = decodeTxnXattr(res->Ops[0].Value.view());
        if (!txn) {
          fail(txn.error());
          return;
        }
        meta.txn = std::move(*txn);
      }
      (*held)(std::move(meta), {});
    });
    if (!sent) fail(sent.error());
  });
}

// Clears the way for a new insert and passes on the CAS that insert must use. A tombstone needs no
// removal, so its CAS comes back unchanged. A live document is deleted and the CAS of the deletion
// is returned.
void transactionAttempt::cleanupStagedInsert(const stagedDoc& doc, bool isTombstone, uint64_t cas,
                                             Continuation<uint64_t, base::Error> cb) {
  if (isTombstone) {
    cb(cas, {});
    return;
  }
  auto held = heldContinuation(std::move(cb));
  auto fail = [self = shared_from_this(), held](const base::Error& err) {
    (*held)(0, self->conflictStepFailed(err, TransactionErrorClassFailCasMismatch));
  };
  hooks->BeforeRemovingDocDuringStagedInsert(doc.key, [self = shared_from_this(), doc, cas, held,
                                                       fail](base::Error err) {
    if (err) {
      fail(err);
      return;
    }
    DeleteOptions opts;
    opts.Key = memd::Bytes::Copy(doc.key);
    // The delete is tied to the CAS that was read, so a document changed since then is left alone.
    // The mismatch becomes a retryable failure.
    opts.Cas = cas;
    opts.Common = conflictStepCommon(*self, doc);
    OpResult sent = doc.agent->Delete(std::move(opts), [self, held, fail](const DeleteResult* res,
                                                                          const base::Error& delErr) {
      if (delErr) {
        fail(delErr);
        return;
      }
      self->ReportResourceUnits(res->Internal.ResourceUnits);
      (*held)(res->Cas, {});
    });
    if (!sent) fail(sent.error());
  });
}

// Finds out why an insert collided and either reports that the document exists, adopts this call's
// own lost write, fails, or waits out the other transaction and inserts again. A later try may
// collide again and come back here.
void transactionAttempt::resolveConflictedInsert(stagedDoc doc, std::string value, std::string operationID,
                                                 uint32_t userFlags, StoreCallback cb) {
  logger->logInfof(id, "Resolving conflicted insert for {} opId={}", loggableStagedDoc(doc), operationID);
  // A new call object starts with CAS 0 but keeps the operation id, which the ownership check
  // below compares.
  auto c = std::make_shared<stagingCall>(std::move(doc), std::move(value), 0, std::move(operationID), userFlags, std::move(cb));
  getMetaForConflictedInsert(c->doc, [self = shared_from_this(), c](std::optional<conflictedInsertMeta> read,
                                                                    base::Error err) {
    if (err) {
      c->cb(std::nullopt, std::move(err));
      return;
    }
    // Without transaction metadata there is no one to wait for. A tombstone with CAS 42 sets
    // c->cas to 42 and the insert runs again over it; a live document is a plain
    // ErrDocumentExists.
    if (!read->txn) {
      if (read->isTombstone) {
        c->cas = read->cas;
        self->runStageInsert(c);
      } else {
        c->cb(std::nullopt, ErrDocumentExists);
      }
      return;
    }
    const std::string bucket = c->doc.agent != nullptr ? c->doc.agent->BucketName() : "";
    const jsonForwardCompatibilityMap* fc = &read->txn->ForwardCompat;
    self->checkForwardCompatability(
        forwardCompatStage::WWCInsertGet, fc, false, bucket, c->doc.scopeName,
        c->doc.collectionName, c->doc.key, [self, c, read = std::move(*read)](base::Error fcErr) mutable {
          if (fcErr) {
            c->cb(std::nullopt, std::move(fcErr));
            return;
          }
          const jsonTxnXattr& txn = *read.txn;
          // A staged replace or remove implies that a committed document lies underneath, so the
          // insert cannot succeed whatever becomes of the other transaction.
          if (txn.Operation.Type != txnOpTypeInsert) {
            c->cb(std::nullopt, wrapError(ErrDocumentExists, "found staged non-insert mutation"));
            return;
          }
          // Describes the write found on the document. It serves both as the metadata of the
          // adopted result and as the input to the conflict poll.
          TransactionMutableItemMeta meta;
          meta.TransactionID = txn.ID.Transaction;
          meta.AttemptID = txn.ID.Attempt;
          meta.OperationID = txn.ID.Operation;
          meta.ATR = {txn.ATR.BucketName, txn.ATR.ScopeName, txn.ATR.CollectionName, txn.ATR.DocID};
          meta.ForwardCompat = txn.ForwardCompat;
          // The write belongs to this very attempt. With operation id A in this call, finding B
          // means that another operation of the attempt staged the same document concurrently,
          // which is refused. Finding A means an ambiguous write of this call did land.
          if (txn.ID.Transaction == self->transactionID && txn.ID.Attempt == self->id) {
            if (txn.ID.Operation != c->operationID) {
              c->cb(std::nullopt, self->stagingRefused(ErrConcurrentOperationsDetectedOnSameDocument, ""));
              return;
            }
            // This call's own earlier write, whose answer was lost, landed after all.
            transactionStagedMutation record = stagedRecord(c->doc, TransactionStagedMutationInsert);
            // The CAS comes from the conflict read, since the response that would have carried it
            // never arrived. Later steps need it to address the staged document.
            record.Cas = read.cas;
            record.Staged = c->value;
            record.OperationID = c->operationID;
            record.StagedUserFlags = c->userFlags;
            self->recordStagedMutation(std::move(record), [c, cas = read.cas, meta = std::move(meta)]() mutable {
              TransactionGetResult res = stagedResult(c->doc, cas, c->userFlags);
              res.Meta = std::move(meta);
              c->cb(std::move(res), {});
            });
            return;
          }
          // The poll takes a raw pointer to the metadata. The callback captures the shared pointer
          // as well, which keeps the object alive until the poll has answered.
          auto wwcMeta = std::make_shared<TransactionMutableItemMeta>(std::move(meta));
          self->writeWriteConflictPoll(
              std::string(forwardCompatStage::WWCInsert), c->doc.agent, c->doc.oboUser, c->doc.scopeName,
              c->doc.collectionName, c->doc.key, read.cas, wwcMeta.get(), nullptr,
              [self, c, wwcMeta, isTombstone = read.isTombstone, cas = read.cas](base::Error wwcErr) {
                if (wwcErr) {
                  c->cb(std::nullopt, std::move(wwcErr));
                  return;
                }
                // Only after the poll finishes without an error is the other staged insert
                // cleared, using the CAS read before the poll. If the document changed in the
                // meantime, a live one fails on the delete and a tombstone on the next insert.
                self->cleanupStagedInsert(c->doc, isTombstone, cas, [self, c](uint64_t newCas, base::Error cleanErr) {
                  if (cleanErr) {
                    c->cb(std::nullopt, std::move(cleanErr));
                    return;
                  }
                  // The CAS handed back is that of the tombstone now in place, so the next try
                  // goes over it and does not create a new document.
                  c->cas = newCas;
                  self->runStageInsert(c);
                });
              });
        });
  });
}

// The attempt's Insert logs nothing and queues the cleanup request itself.
base::Error Transaction::Insert(TransactionInsertOptions opts, TransactionStoreCallback cb) {
  // The shared pointer keeps the attempt alive while its Insert starts. Without a current attempt
  // the error is returned directly and cb is not called.
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return ErrNoAttempt;
  return a->Insert(std::move(opts), std::move(cb));
}

}  // namespace quillon
