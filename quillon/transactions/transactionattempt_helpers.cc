// Admitting and refusing an attempt's operations, expiry, the staged-mutation list, the first
// write, reading other attempts' ATR entries, the write-write conflict poll and the cleanup
// request.
#include <fmt/format.h>

#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_cleanup.h"

namespace quillon {

// The operation is counted while the lock is held, and waitForOpsAndLock relies on this: once it
// holds the lock, its check sees any operation admitted before it. The callback gets two separate
// duties: unlock releases the lock, while endOp ends the count. An operation can therefore give up
// the lock early and still hold back a waiter until it calls endOp.
void transactionAttempt::beginOpAndLock(Continuation<UnlockFn, EndOpFn> cb) {
  lock.Lock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    self->opsWg.Add(1);
    // Once only: a second endOp would end another operation's count.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Copies of endOp share one flag through the pointer. The first call swaps false for true,
    // sees the old false and calls Done; a later call sees true and does nothing. The captured
    // self keeps the attempt alive until the last copy is gone.
    cb(std::move(unlock), [self, ended] {
      if (!ended->exchange(true)) self->opsWg.Done();
    });
  });
}

// Hands over the lock at a moment when no operation is counted. The wait comes before the lock,
// not under it, because a running operation may need the lock to finish, for instance in
// recordStagedMutation.
void transactionAttempt::waitForOpsAndLock(Continuation<UnlockFn> cb) {
  opsWg.Wait([self = shared_from_this(), cb = std::move(cb)]() mutable {
    self->lock.Lock([self, cb = std::move(cb)](UnlockFn unlock) mutable {
      if (!self->opsWg.IsEmpty()) {
        // An operation was admitted between the wait and the grant: wait for it too.
        unlock();
        // The lock was released just above for the same reason: the newly admitted operation may
        // need it before it can end. The continuation moves into the new wait, so it still runs
        // once, at the end of the final round.
        self->waitForOpsAndLock(std::move(cb));
        return;
      }
      // The lock goes to the callback still held. Since beginOpAndLock counts under the same lock,
      // no operation can be admitted until the callback unlocks.
      cb(std::move(unlock));
    });
  });
}

// Builds a failure that forbids a retry (the first flag) and carries the inner error as its cause.
// The caller chooses whether rollback is forbidden too.
base::Error transactionAttempt::refusal(std::string message, const base::Error& inner, bool shouldNotRollback) {
  return operationFailed({classifyError(wrapError(inner, std::move(message))), true, shouldNotRollback, false,
                          TransactionErrorReasonTransactionFailed});
}

// The state gate shared by the three checks below. NothingWritten and Pending pass; each other
// state is refused with rollback forbidden, since the attempt is already past the point where it
// could be undone here. The state changes under the attempt's lock, so call this with the lock
// held.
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
  // Reached for a value outside the cases above. The switch has no default, so a compiler can warn
  // when a new state is added without a decision here.
  return refusal(fmt::format("invalid transaction state: {}", transactionAttemptStateString(state)), ErrIllegalState,
                 true);
}

// The state is tested first, so an attempt that is already committed or aborted reports that
// rather than an earlier failure. The second refusal leaves rollback allowed, because the attempt
// may still have staged work to undo.
base::Error transactionAttempt::checkCanPerformOpLocked() {
  if (base::Error err = checkCanCommitRollbackLocked()) return err;
  if (!CanCommit())
    return refusal("previous operation prevents further operations", ErrPreviousOperationFailed, false);
  return {};
}

// Applies the same two tests as checkCanPerformOpLocked but answers with ErrCommitNotPermitted, so
// the caller can tell a refused commit from a refused operation.
base::Error transactionAttempt::checkCanCommitLocked() {
  if (base::Error err = checkCanCommitRollbackLocked()) return err;
  if (!CanCommit()) return refusal("previous operation prevents commit", ErrCommitNotPermitted, false);
  return {};
}

// Asks ShouldRollback instead of CanCommit: an attempt that may no longer commit can still be one
// that has to be rolled back.
base::Error transactionAttempt::checkCanRollbackLocked() {
  if (base::Error err = checkCanCommitRollbackLocked()) return err;
  if (!ShouldRollback()) return refusal("previous operation prevents rollback", ErrRollbackNotPermitted, false);
  return {};
}

// Sets the expired bit along with the success reason, so entering overtime does not by itself
// record a failure reason.
void transactionAttempt::setExpiryOvertimeAtomic() {
  logger->logInfof(id, "Entering expiry overtime");
  applyStateBits(transactionStateBitHasExpired, TransactionErrorReasonSuccess);
}

// Calls back with nothing when the attempt may go on, or with a classified error when it may not.
// It does not fail the attempt itself: the caller turns the error into an operation failure with
// flags of its own, as pollWriteWriteConflict does.
void transactionAttempt::checkExpiredAtomic(const std::string& stage, const std::string& key, bool proceedInOvertime,
                                            Continuation<std::optional<classifiedError>> cb) {
  // Both conditions are needed. Work done in overtime runs after the expiry, so the clock test
  // below would stop it; a caller that does not ask for overtime is still stopped.
  if (proceedInOvertime && HasExpired()) {
    cb(std::nullopt);
    return;
  }
  hooks->HasExpiredClientSideHook(
      stage, key, [self = shared_from_this(), cb = std::move(cb)](bool expired, base::Error err) mutable {
        // A failing hook is reported with its own error, not as an expiry, and its expired flag is
        // ignored.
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

// Bucket, scope, collection and key must all agree. A mutation without an agent matches nothing,
// not even a search with an empty bucket name.
bool sameDocument(const transactionStagedMutation& m, const std::string& bucketName, const std::string& scopeName,
                  const std::string& collectionName, const std::string& key) {
  return m.Agent != nullptr && m.Agent->BucketName() == bucketName && m.ScopeName == scopeName &&
         m.CollectionName == collectionName && m.Key == key;
}

}  // namespace

// A linear search that gives the index and a pointer into the list, or -1 and null. Call it with
// the lock held and drop both results before unlocking: an insertion or removal in the vector can
// leave either one pointing at the wrong place.
std::pair<int, transactionStagedMutation*> transactionAttempt::getStagedMutationLocked(
    const std::string& bucketName, const std::string& scopeName, const std::string& collectionName,
    const std::string& key) {
  for (size_t i = 0; i < stagedMutations.size(); ++i) {
    if (sameDocument(stagedMutations[i], bucketName, scopeName, collectionName, key))
      return {static_cast<int>(i), &stagedMutations[i]};
  }
  return {-1, nullptr};
}

// Keeps one entry per document. If an insert of key "a" is staged and a replace of "a" is then
// recorded, the list still has one entry, which now holds the whole second record, operation type
// included.
void transactionAttempt::recordStagedMutation(transactionStagedMutation record, Continuation<> cb) {
  // The staged body lives in the document, not in memory.
  record.Staged.clear();
  lock.Lock([self = shared_from_this(), record = std::move(record), cb = std::move(cb)](UnlockFn unlock) mutable {
    // The bucket name is copied out first because the record is moved into the list further down.
    const std::string bucket = record.Agent != nullptr ? record.Agent->BucketName() : std::string();
    auto [index, found] = self->getStagedMutationLocked(bucket, record.ScopeName, record.CollectionName, record.Key);
    // Overwriting in place keeps the entry's position, so the order of the list stays that in
    // which documents were first staged.
    if (found != nullptr) {
      *found = std::move(record);
    } else {
      self->stagedMutations.push_back(std::move(record));
    }
    (void)index;
    // Unlocking before the callback lets it take the lock again, for example to start another
    // operation.
    unlock();
    cb();
  });
}

// Removes the entry for a document from the list. A document that is not in the list is no error:
// the callback runs either way.
void transactionAttempt::removeStagedMutation(const std::string& bucketName, const std::string& scopeName,
                                              const std::string& collectionName, const std::string& key,
                                              Continuation<> cb) {
  lock.Lock([self = shared_from_this(), bucketName, scopeName, collectionName, key,
             cb = std::move(cb)](UnlockFn unlock) mutable {
    auto [index, found] = self->getStagedMutationLocked(bucketName, scopeName, collectionName, key);
    // Erasing shifts the later entries down by one, so indexes and pointers obtained before this
    // no longer hold.
    if (found != nullptr) self->stagedMutations.erase(self->stagedMutations.begin() + index);
    unlock();
    cb();
  });
}

// Ends in one of four ways: an empty error when the map is compatible, a failure without retry
// when it is incompatible, a retryable failure after the wait the map asks for, or an expiry
// failure when that wait would outlast the attempt. forceNonFatal is passed into each failure
// unchanged.
void transactionAttempt::checkForwardCompatability(std::string_view stage, const TransactionForwardCompatibilityMap* fc,
                                                   bool forceNonFatal, const std::string& bucket,
                                                   const std::string& scope, const std::string& collection,
                                                   const std::string& key, Continuation<base::Error> cb) {
  logger->logInfof(id, "Checking forward compatibility");
  // The full qualification is needed: inside this method the plain name finds the member itself
  // and hides the free function.
  base::Result<forwardCompatCheckResult> res = ::quillon::checkForwardCompatability(stage, fc);
  // A map that cannot be evaluated counts as a failure, not as compatible. Both retry and rollback
  // stay allowed.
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
  // Used at once or from a timer, so it holds the attempt and the error by value. The continuation
  // is passed in at the call because it can be moved but not copied.
  auto fail = [self = shared_from_this(), fcErr, forceNonFatal](Continuation<base::Error> done) {
    self->logger->logInfof(self->id, "Forward compatability failed - incompatible, should retry");
    done(self->operationFailed(
        {classifyError(fcErr), false, false, forceNonFatal, TransactionErrorReasonTransactionFailed}));
  };
  // A zero or negative wait fails straight away without setting a timer.
  if (res->retryWait <= base::Duration::zero()) {
    fail(std::move(cb));
    return;
  }
  // The interval is the peer's (up to 24.8 days): wait no longer than the attempt has left, and
  // a wait that reaches the expiry ends the attempt as expired.
  const base::Duration remaining = TimeRemaining();
  // The timer wants a copyable function; the continuation is not.
  auto held = std::make_shared<Continuation<base::Error>>(std::move(cb));
  // With 2 s left, a wait of 500 ms ends in a retryable failure after 500 ms. A wait of 5 s, or of
  // exactly 2 s, takes the branch below: the timer fires after 2 s and the failure is an expiry.
  if (res->retryWait < remaining) {
    afterFunc(res->retryWait, [fail, held]() mutable { fail(std::move(*held)); });
    return;
  }
  // Unlike the shorter wait, this failure forbids a retry and gives expiry as its reason, since no
  // time is left for another attempt.
  afterFunc(remaining, [self = shared_from_this(), held, forceNonFatal]() mutable {
    self->logger->logInfof(self->id, "Forward compatability retry wait reaches the expiry");
    (*held)(self->operationFailed(
        {classifyError(wrapError(ErrAttemptExpired, "the expiry for the attempt was reached")), true, false,
         forceNonFatal, TransactionErrorReasonTransactionExpired}));
  });
}

// Queues at most one cleanup request per attempt. The request is filled from the attempt's state
// under the lock, then logged and queued after unlocking. The callback runs on each path, whether
// or not a request was made.
void transactionAttempt::ensureCleanUpRequest(Continuation<> cb) {
  // Not LockSync: callers run on completion threads, and a first write of this
  // attempt may hold the lock across a write whose reply needs such a thread.
  lock.Lock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    // An attempt in either of these states has finished its own work, so nothing is left for
    // cleanup.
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
    // Set under the same hold of the lock as the test above, so two callers racing here cannot
    // both queue a request.
    self->hasCleanupRequest = true;
    auto req = std::make_shared<TransactionsCleanupRequest>();
    for (const transactionStagedMutation& m : self->stagedMutations) {
      // The order is collection, scope, bucket, key, the reverse of the usual bucket first. The
      // fields are all text, so a swapped pair would compile and point cleanup at the wrong
      // document.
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
        // A mutation of another type goes into none of the three lists.
        default:
          break;
      }
    }
    req->AttemptID = self->id;
    req->AtrID = self->atrKey;
    req->AtrCollectionName = self->atrCollectionName;
    req->AtrScopeName = self->atrScopeName;
    // Without an ATR agent the bucket name stays empty.
    req->AtrBucketName = self->atrAgent != nullptr ? self->atrAgent->BucketName() : "";
    // The queue knows no Committing: a commit under way is cleaned up as
    // Pending.
    req->State = self->state == TransactionAttemptStateCommitting ? TransactionAttemptStatePending : self->state;
    req->DurabilityLevel = self->durabilityLevel;
    // Measured from the start of the transaction, not of this attempt, so time spent in earlier
    // attempts counts.
    req->Age = std::chrono::duration_cast<base::Duration>(self->clock() - self->txnStartTime);
    unlock();
    // This has to come before the request is queued, because the pointer is moved away there.
    self->logger->logInfof(self->id, "Adding cleanup request for atr {}, cleanup state: {}",
                           loggableATRKey{req->AtrBucketName, req->AtrScopeName, req->AtrCollectionName, req->AtrID},
                           transactionAttemptStateString(req->State));
    if (self->addCleanupRequest) self->addCleanupRequest(std::move(req));
    cb();
  });
}

// Errors arrive by two routes: failing to start the wait is the return value, while a failure
// during the wait goes to the callback. A caller has to handle both, as
// supportsReplaceBodyWithXattr does.
base::Error transactionAttempt::supportsBucketCap(Agent* agent, BucketCapability capability, std::string operationID,
                                                  Continuation<bool, base::Error> cb) {
  // The multiplexer wants a copyable callback; the continuation is not.
  auto held = std::make_shared<Continuation<bool, base::Error>>(std::move(cb));
  // The capability is known once a bucket configuration has arrived, so this waits for the first
  // one, but no longer than the attempt's expiry.
  base::Result<std::shared_ptr<PendingOp>> op = agent->Internal().BlockUntilFirstConfig(
      expiryTime, std::move(operationID), [held, capability](std::shared_ptr<const kvMuxState> st, base::Error err) {
        // An answer with neither an error nor a state is reported as a shutdown, which also keeps
        // the null state from being dereferenced below.
        if (err || !st) {
          (*held)(false, err ? err : ErrShutdown);
          return;
        }
        (*held)(st->HasBucketCapabilityStatus(capability, CapabilityStatusSupported), {});
      });
  if (!op) return op.error();
  return {};
}

// Wraps supportsBucketCap so that errors from both of its routes take the same post-commit form.
// An unsupported capability is not an error: the callback gets false.
base::Error transactionAttempt::supportsReplaceBodyWithXattr(Agent* agent, std::string operationID,
                                                             Continuation<bool, base::Error> cb) {
  auto held = std::make_shared<Continuation<bool, base::Error>>(std::move(cb));
  // The commit already stands by the time this matters, so the failure forbids both a retry and a
  // rollback.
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

// Zero flags mean not binary. Otherwise the top byte must be nonzero, and its low four bits
// decide. 0x02000006 masks to 0x02000000 and gives false; 0x13000000 masks to 0x03000000 and gives
// true, its upper four bits being ignored.
base::Result<bool> transactionAttempt::isBinary(uint32_t flags) {
  if (flags == 0) return false;
  // Flags set only in the lower 24 bits, such as 0x00000002, are refused rather than guessed at.
  if ((flags >> 24) == 0) return std::unexpected(ErrEncodingFailure);
  switch (flags & 0x0F000000) {
    case 0x02000000:
      return false;
    case 0x03000000:
      return true;
    // 0x10000000 ends here: its top byte is nonzero, but the masked value is 0.
    default:
      return std::unexpected(ErrEncodingFailure);
  }
}

namespace {

using namespace std::chrono_literals;

// Lets several callbacks, or a copyable one, reach a continuation that can only be moved. Sharing
// does not make it repeatable: the code paths must still see that it is called once.
template <class... Args>
std::shared_ptr<Continuation<Args...>> sharedContinuation(Continuation<Args...> cb) {
  return std::make_shared<Continuation<Args...>>(std::move(cb));
}

// The entry's expiry is the peer's number: hold it to a century either way so that the time
// point cannot overflow.
constexpr int64_t maxEntryExpiryMs = int64_t{100} * 365 * 24 * 3600 * 1000;

}  // namespace

// Holds the lock from the state test until the ATR entry is written, so first writes arriving
// together queue up and one of them writes the entry. The agent is a plain pointer kept across the
// wait for the lock and the selection, so it must outlive both.
void transactionAttempt::confirmATRPending(Agent* firstAgent, std::string firstOboUser, std::string firstScopeName,
                                           std::string firstCollectionName, std::string firstKey,
                                           Continuation<base::Error> cb) {
  lock.Lock([self = shared_from_this(), firstAgent, firstOboUser = std::move(firstOboUser),
             firstScopeName = std::move(firstScopeName), firstCollectionName = std::move(firstCollectionName),
             firstKey = std::move(firstKey), cb = std::move(cb)](UnlockFn unlock) mutable {
    // The single way out: it unlocks, then calls back. A path that returned without calling it
    // would leave the attempt locked.
    auto done = sharedContinuation(
        Continuation<base::Error>([unlock = std::move(unlock), cb = std::move(cb)](base::Error err) mutable {
          unlock();
          cb(std::move(err));
        }));
    // A first write that lost the race finds the entry written.
    if (self->state != TransactionAttemptStateNothingWritten) {
      (*done)({});
      return;
    }
    // The ATR is selected from the first document written, which is why its agent, scope,
    // collection and key are passed through.
    self->selectAtrLocked(firstAgent, std::move(firstOboUser), std::move(firstScopeName),
                          std::move(firstCollectionName), std::move(firstKey), [self, done](base::Error err) {
                            if (err) {
                              (*done)(std::move(err));
                              return;
                            }
                            // The state moves to Pending after a successful write and before the
                            // unlock inside done, so the next caller finds it set. After a failed
                            // write it stays NothingWritten, and a later first write tries again.
                            self->setATRPendingLocked([self, done](base::Error writeErr) {
                              if (!writeErr) self->state = TransactionAttemptStatePending;
                              (*done)(std::move(writeErr));
                            });
                          });
  });
}

// Reads another attempt's entry and answers in one of three ways: the entry with its expiry, no
// entry and no error when the document or the entry is missing, or an error. Callers must test the
// error before they take a missing entry to mean that the attempt is gone.
void transactionAttempt::getTxnState(std::string bucketName, std::string scopeName, std::string collectionName,
                                     std::string atrDocID, std::string attemptID, TxnStateCallback cb) {
  logger->logInfof(id, "Getting txn state");
  auto held = sharedContinuation(std::move(cb));
  auto finish = [self = shared_from_this(), held](const classifiedError& cerr) {
    self->ReportResourceUnitsError(cerr.Source);
    // A missing document and a missing path are both ordinary answers here, so they are turned
    // into "no entry" rather than an error.
    if (cerr.Class == TransactionErrorClassFailDocNotFound) {
      self->logger->logInfof(self->id, "ATR doc not found");
      (*held)(std::nullopt, {}, std::nullopt);
    } else if (cerr.Class == TransactionErrorClassFailPathNotFound) {
      self->logger->logInfof(self->id, "Attempt entry not found");
      (*held)(std::nullopt, {}, std::nullopt);
    } else {
      (*held)(std::nullopt, {}, cerr);
    }
  };
  // The id comes from another client's metadata and becomes part of a path: one holding path
  // syntax would read another member.
  if (!isPlainAttemptID(attemptID)) {
    finish(classifyError(base::Error::New(fmt::format("attempt id \"{}\" cannot name an ATR entry", attemptID))));
    return;
  }
  base::Result<TransactionsBucketAgent> agent = bucketAgentProvider(bucketName);
  if (!agent) {
    logger->logInfof(id, "Failed to get atr agent");
    finish(classifyError(agent.error()));
    return;
  }
  hooks->BeforeCheckATREntryForBlockingDoc(
      atrDocID, [self = shared_from_this(), agent = *agent, scopeName = std::move(scopeName),
                 collectionName = std::move(collectionName), atrDocID, attemptID = std::move(attemptID), held,
                 finish](base::Error err) mutable {
        if (err) {
          finish(classifyError(err));
          return;
        }
        LookupInOptions opts;
        opts.Key = memd::Bytes::Copy(atrDocID);
        // The order matters: the results are read by position below, the entry first and the clock
        // value second. Asking for both in one lookup gives the decoder a time to measure the
        // entry's expiry against that was read together with it.
        opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, "attempts." + attemptID, std::nullopt},
                    SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, "$vbucket.HLC", std::nullopt}};
        opts.Common.ScopeName = std::move(scopeName);
        opts.Common.CollectionName = std::move(collectionName);
        opts.Common.Deadline =
            transactionsMutationTimeouts(self->keyValueTimeout, TransactionDurabilityLevelNone).deadline;
        opts.Common.User = agent.OboUser;
        OpResult sent = agent.Agent->LookupIn(
            std::move(opts), [self, held, finish](const LookupInResult* res, const base::Error& readErr) {
              if (readErr) {
                finish(classifyError(readErr));
                return;
              }
              // Reported before the results are checked, because the read has used its units even
              // if a path failed.
              self->ReportResourceUnits(res->Internal.ResourceUnits);
              // Guards the two fixed indexes used for decoding.
              if (res->Ops.size() != 2) {
                finish(classifyError(base::Error::New("ATR read answered a wrong number of paths")));
                return;
              }
              // An error on a path takes the same route as one on the whole read, so an absent
              // entry comes out of finish as "no entry".
              for (const SubDocResult& op : res->Ops) {
                if (op.Err) {
                  finish(classifyError(op.Err));
                  return;
                }
              }
              base::Result<atrEntryRead> read = decodeAtrEntryRead(res->Ops[0].Value.view(), res->Ops[1].Value.view());
              if (!read) {
                finish(classifyError(read.error()));
                return;
              }
              // In milliseconds throughout: the pending CAS and "exp" are, "now" is converted.
              const int64_t ms = std::clamp(read->expiresInMs, -maxEntryExpiryMs, maxEntryExpiryMs);
              (*held)(std::move(read->entry), self->clock() + std::chrono::milliseconds(ms), std::nullopt);
            });
        if (!sent) finish(classifyError(sent.error()));
      });
}

// What one poll carries from round to round. The deadline is set once, so rescheduling does not
// extend it, and the metadata is a copy because the caller's pointer need not outlive the call.
struct transactionAttempt::wwcPoll {
  std::string stage;
  std::string bucketName;
  std::string scopeName;
  std::string collectionName;
  std::string key;
  TransactionMutableItemMeta meta;
  TransactionClock::time_point deadline{};
  std::shared_ptr<Continuation<base::Error>> cb;
};

// Decides whether another transaction's staged write blocks this one. No metadata means no
// conflict, and neither does metadata from another attempt of this transaction. Metadata from this
// very attempt must agree with the local list. Anything else belongs to a foreign transaction and
// is polled.
void transactionAttempt::writeWriteConflictPoll(std::string stage, Agent* agent, std::string oboUser,
                                                std::string scopeName, std::string collectionName, std::string key,
                                                uint64_t cas, const TransactionMutableItemMeta* meta,
                                                const transactionStagedMutation* existingMutation,
                                                Continuation<base::Error> cb) {
  (void)oboUser;  // the blocking attempt's ATR is read as its own bucket's provider says
  if (meta == nullptr) {
    logger->logInfof(id, "Meta is nil, no write-write conflict");
    cb({});
    return;
  }
  if (meta->TransactionID == transactionID && meta->AttemptID != id) {
    logger->logInfof(id, "Transaction meta matches ours, no write-write conflict");
    cb({});
    return;
  }
  // The test above has dealt with other attempts, so the document was staged by this one. It must
  // then be in the list with the same CAS: if it is missing, the failure forbids a retry. If the
  // list holds CAS 10 and the document was read with 12, it was changed since, and the failure
  // allows a retry.
  if (meta->TransactionID == transactionID) {
    if (existingMutation == nullptr) {
      cb(operationFailed({classifyError(wrapError(ErrIllegalState,
                                                  "attempted to overwrite local staged mutation but couldn't find it")),
                          true, false, false, TransactionErrorReasonTransactionFailed}));
    } else if (existingMutation->Cas != cas) {
      cb(operationFailed(
          {classifyError(wrapError(ErrCasMismatch, "cas mismatch occured against local staged mutation")), false, false,
           false, TransactionErrorReasonTransactionFailed}));
    } else {
      cb({});
    }
    return;
  }
  auto p = std::make_shared<wwcPoll>();
  p->stage = std::move(stage);
  // The name is copied, so the poll does not keep the agent pointer beyond this call.
  p->bucketName = agent != nullptr ? agent->BucketName() : "";
  p->scopeName = std::move(scopeName);
  p->collectionName = std::move(collectionName);
  p->key = std::move(key);
  p->meta = *meta;
  p->deadline = clock() + 1s;
  p->cb = sharedContinuation(std::move(cb));
  pollWriteWriteConflict(std::move(p));
}

// Runs one round: deadline, forward compatibility, expiry, then the blocking attempt's entry. An
// empty error to the callback means the way is free. With quick reads, rounds start at about 0,
// 200, 400, 600 and 800 ms, and the one at 1000 ms meets the deadline.
void transactionAttempt::pollWriteWriteConflict(std::shared_ptr<wwcPoll> p) {
  logger->logInfof(id, "Performing write-write conflict poll");
  // Both retry and rollback stay allowed, since a new attempt may find the blocking transaction
  // finished.
  auto conflict = [self = shared_from_this(), p](base::Error source) {
    return self->operationFailed({classifyError(newWriteWriteConflictError(
                                      {p->bucketName, p->scopeName, p->collectionName, p->key, std::move(source)})),
                                  false, false, false, TransactionErrorReasonTransactionFailed});
  };
  if (!(clock() < p->deadline)) {
    logger->logInfof(id, "Deadline expired during write-write poll");
    const TransactionMutableItemMetaATR& atr = p->meta.ATR;
    (*p->cb)(conflict(base::Error::New(fmt::format("deadline expired before WWC was resolved on {}.{}.{}.{}",
                                                   atr.BucketName, atr.ScopeName, atr.CollectionName, atr.DocID))));
    return;
  }
  checkForwardCompatability(
      p->stage, &p->meta.ForwardCompat, false, p->bucketName, p->scopeName, p->collectionName, p->key,
      [self = shared_from_this(), p, conflict](base::Error fcErr) {
        // Passed on as it is: checkForwardCompatability has already made it an operation failure.
        if (fcErr) {
          (*p->cb)(std::move(fcErr));
          return;
        }
        // Overtime is not accepted here, so an expired attempt stops polling even if it is already
        // marked as expired.
        self->checkExpiredAtomic(
            "writeWriteConflict", p->key, false, [self, p, conflict](std::optional<classifiedError> expired) {
              if (expired) {
                (*p->cb)(
                    self->operationFailed({*expired, true, false, false, TransactionErrorReasonTransactionExpired}));
                return;
              }
              const TransactionMutableItemMetaATR& atr = p->meta.ATR;
              self->getTxnState(
                  atr.BucketName, atr.ScopeName, atr.CollectionName, atr.DocID, p->meta.AttemptID,
                  [self, p, conflict](std::optional<jsonAtrAttempt> entry, TransactionClock::time_point,
                                      std::optional<classifiedError> cerr) {
                    // A failed read leaves the blocker's state unknown, so it is treated as a
                    // conflict with the read error as its source, not as a free way.
                    if (cerr) {
                      (*p->cb)(conflict(cerr->Source));
                      return;
                    }
                    if (!entry) {
                      self->logger->logInfof(self->id, "ATR entry missing, completing write-write conflict poll");
                      (*p->cb)({});
                      return;
                    }
                    // Either state means the other attempt has finished with its documents. Any
                    // other state keeps the poll going, and the entry's expiry plays no part in
                    // that decision.
                    if (entry->State == jsonAtrStateCompleted || entry->State == jsonAtrStateRolledBack) {
                      self->logger->logInfof(self->id, "Attempt state {}, completing write-write conflict poll",
                                             entry->State);
                      (*p->cb)({});
                      return;
                    }
                    // A timer starts the next round, so no thread is blocked meanwhile and the
                    // stack does not grow with the rounds. The captures keep the attempt and the
                    // poll's state alive until then.
                    self->afterFunc(200ms, [self, p] { self->pollWriteWriteConflict(p); });
                  });
            });
      });
}

}  // namespace quillon
