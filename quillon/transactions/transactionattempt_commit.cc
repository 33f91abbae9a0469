// Commit of an attempt: the gate, the commit point (the entry COMMITTED), the unstaging of every
// staged document, the entry's removal and the finish with the implicit rollback; and the loop
// over the staged documents that commit and rollback share.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_txnxattr.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Retries are not counted; the expiry check at the top of unstageFailed is what ends a series of
// them.
constexpr base::Duration unstageRetryWait = 3ms;

// Flags 0 are JSON; only the binary format moves the body from "txn.op.bin".
bool stagedValueIsBinary(uint32_t flags) { return (flags & 0x0F000000) == 0x03000000; }

}  // namespace

// One unstaging, carried across its retries and its continuation as the other kind.
struct transactionAttempt::unstageDoc {
  // A copy of the attempt's record, so the CAS saved after a write changes this one and not the
  // entry in stagedMutations.
  transactionStagedMutation record;
  // Makes commitReplaceDoc send CAS 0, which skips the version check. Once set it holds for all
  // later tries.
  bool forceWrite = false;
  // Set after an ambiguous answer and not cleared again; from then on a CAS mismatch ends the
  // unstaging instead of forcing the write.
  bool ambiguityResolution = false;
  // When false, the body travels from record.Staged in the request instead of being moved inside
  // the server. A remove leaves it false and does not read it.
  bool supportsReplaceBody = false;
  Continuation<base::Error> cb;
};

// One pass over the staged records. Every start and the finish are tasks, so that a completion
// that comes at once neither recurses nor runs the caller's continuation on the caller's stack.
struct transactionAttempt::stagedLoop {
  std::shared_ptr<transactionAttempt> self;
  // Must call its continuation exactly once per record, because finish counts the calls to find
  // the end of the pass.
  std::function<void(transactionStagedMutation* record, Continuation<base::Error> cb)> each;
  Continuation<base::Error> done;
  bool stopAtFailure = false;
  std::mutex mu;
  // Doubles as the number of records started, which is what finished is compared with.
  std::size_t next = 0;      // under mu: the first record not started
  std::size_t finished = 0;  // under mu
  bool stopped = false;      // under mu: a serial pass met its failure
  std::vector<base::Error> failures;  // under mu

  void go(std::function<void()> fn) {
    if (self->tasks)
      self->tasks->Go(std::move(fn));
    else
      transactionsTaskRunner::GoShared(std::move(fn));
  }

  // The pointer handed to each refers into stagedMutations, so it holds only while that list is
  // left alone.
  static void start(const std::shared_ptr<stagedLoop>& loop, std::size_t i) {
    loop->go([loop, i] {
      loop->each(&loop->self->stagedMutations[i], [loop](base::Error err) { finish(loop, std::move(err)); });
    });
  }

  // A record's completion: start the next one in its slot, or end the pass.
  static void finish(const std::shared_ptr<stagedLoop>& loop, base::Error err) {
    const std::size_t n = loop->self->stagedMutations.size();
    std::optional<std::size_t> nextOne;
    bool end = false;
    {
      // Only the bookkeeping happens under the mutex; the next start or the completion is issued
      // after it is released.
      std::lock_guard g(loop->mu);
      ++loop->finished;
      if (err) {
        loop->failures.push_back(std::move(err));
        if (loop->stopAtFailure) loop->stopped = true;  // the later records stay staged
      }
      // With 5 records and a width of 2, next begins at 2. The first three completions start
      // records 2, 3 and 4, the fourth finds finished 4 against next 5 and does nothing, and the
      // fifth makes both 5 and ends the pass. If a serial pass fails on its first of 3 records,
      // finished and next are both 1, so it ends there with two records untouched.
      if (!loop->stopped && loop->next < n) {
        nextOne = loop->next++;
      } else if (loop->finished == loop->next) {
        end = true;
      }
    }
    if (nextOne) {
      start(loop, *nextOne);
    } else if (end) {
      complete(loop);
    }
  }

  // Reached once per pass: directly when there are no records, otherwise from the finish that
  // found nothing left in flight.
  static void complete(const std::shared_ptr<stagedLoop>& loop) {
    loop->go([loop] {
      std::vector<base::Error> failures;
      {
        // The failures are taken out under the mutex, so that merging them and running done happen
        // without it.
        std::lock_guard g(loop->mu);
        failures.swap(loop->failures);
      }
      // Moving done to the stack releases what it captured when this task ends, even if something
      // still holds the loop.
      Continuation<base::Error> done = std::move(loop->done);
      done(mergeOperationFailedErrors(failures));
    });
  }
};

// Runs each over the staged records and gives done the merged failures. A serial pass stops at its
// first failure, while a parallel one goes through all records and collects every failure.
void transactionAttempt::forEachStagedMutationLocked(
    std::function<void(transactionStagedMutation* record, Continuation<base::Error> cb)> each,
    Continuation<base::Error> done) {
  // The lock stays with the caller, so the list does not change during the pass.
  auto loop = std::make_shared<stagedLoop>();
  loop->self = shared_from_this();
  loop->each = std::move(each);
  loop->done = std::move(done);
  const std::size_t n = stagedMutations.size();
  std::size_t width = 1;
  if (enableParallelUnstaging) {
    // For 10 records, a limit of 4 gives a width of 4, a limit of 0 or less gives 10, and a limit
    // of 32 is cut to 10 below.
    width = unstagingParallelismLimit > 0 ? static_cast<std::size_t>(unstagingParallelismLimit) : n;
  } else {
    loop->stopAtFailure = true;
  }
  width = std::min(width, n);
  // No staged records: done still arrives through a task, as it does after a real pass.
  if (width == 0) {
    stagedLoop::complete(loop);
    return;
  }
  {
    // Set before the first start, because a completion can come while the loop below is still
    // starting others. With next still 0 it would hand out record 0 a second time.
    std::lock_guard g(loop->mu);
    loop->next = width;
  }
  for (std::size_t i = 0; i < width; ++i) stagedLoop::start(loop, i);
}

// ---- Unstaging of one record.

void transactionAttempt::unstageMutation(transactionStagedMutation* record, Continuation<base::Error> cb) {
  // The continuation is shared between the callbacks and the not-started path at the end, of which
  // just one gets to call it.
  auto held = heldContinuation(std::move(cb));
  base::Error notStarted = supportsReplaceBodyWithXattr(
      record->Agent, "commit", [self = shared_from_this(), record, held](bool supportsReplaceBody, base::Error err) {
        if (err) {
          (*held)(std::move(err));
          return;
        }
        // Has to finish before the switch below, since it may refresh the CAS and staged bytes
        // that the copies made from *record carry into the write.
        self->fetchBeforeUnstage(record, supportsReplaceBody, [self, record, supportsReplaceBody,
                                                                held](base::Error fetchErr) {
          if (fetchErr) {
            (*held)(std::move(fetchErr));
            return;
          }
          switch (record->OpType) {
            case TransactionStagedMutationInsert:
              self->commitStagedInsert(*record, false, supportsReplaceBody, std::move(*held));
              return;
            case TransactionStagedMutationReplace:
              self->commitStagedReplace(*record, false, false, supportsReplaceBody, std::move(*held));
              return;
            case TransactionStagedMutationRemove:
              self->commitStagedRemove(*record, false, std::move(*held));
              return;
            default:
              (*held)(self->operationFailed({classifyError(wrapError(ErrIllegalState, "unexpected staged mutation type")),
                                             true, true, false, TransactionErrorReasonTransactionFailedPostCommit}));
              return;
          }
        });
      });
  // A returned error means the callback above will not run, so the continuation has to be answered
  // here.
  if (notStarted) (*held)(std::move(notStarted));
}

// Gets the staged body for servers that cannot move it themselves, by reading "txn" from the
// document. The result goes through record into the attempt's own list, so record must stay valid
// until cb runs.
void transactionAttempt::fetchBeforeUnstage(transactionStagedMutation* record, bool supportsReplaceBody,
                                            Continuation<base::Error> cb) {
  // A server-side move needs no body in the client, and a remove has none.
  if (supportsReplaceBody || record->OpType == TransactionStagedMutationRemove) {
    cb({});
    return;
  }
  auto held = heldContinuation(std::move(cb));
  // Shared by all failures of the read. The resource units come from the original error, before an
  // expired attempt has that error replaced with ErrAttemptExpired.
  auto fail = [self = shared_from_this(), held](const classifiedError& cerr) {
    self->ReportResourceUnitsError(cerr.Source);
    classifiedError c = cerr;
    if (self->HasExpired())
      c = classifyError(wrapError(ErrAttemptExpired, "fetching staged data failed during overtime"));
    (*held)(self->operationFailed({c, true, true, false, TransactionErrorReasonTransactionFailedPostCommit}));
  };
  checkExpiredAtomic("commitDoc", record->Key, false, [self = shared_from_this(), record, held,
                                                       fail](std::optional<classifiedError> expired) {
    // Past the expiry the read still goes out, in overtime.
    if (expired) self->setExpiryOvertimeAtomic();
    LookupInOptions opts;
    opts.Key = memd::Bytes::Copy(record->Key);
    // A staged insert is a tombstone.
    opts.Flags = record->OpType == TransactionStagedMutationInsert ? memd::SubdocDocFlagAccessDeleted
                                                                   : memd::SubdocDocFlagNone;
    // One get of the whole "txn" object, so the owner's attempt id and the staged body belong to
    // the same CAS.
    opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt}};
    opts.Common.ScopeName = record->ScopeName;
    opts.Common.CollectionName = record->CollectionName;
    // A read has no durability level, so only the plain key-value deadline is taken from the
    // result.
    opts.Common.Deadline = transactionsMutationTimeouts(self->keyValueTimeout, TransactionDurabilityLevelNone).deadline;
    opts.Common.User = record->OboUser;
    OpResult sent = record->Agent->LookupIn(
        std::move(opts), [self, record, held, fail](const LookupInResult* res, const base::Error& err) {
          if (err) {
            fail(classifyError(err));
            return;
          }
          self->ReportResourceUnits(res->Internal.ResourceUnits);
          // The lookup as a whole can succeed while its single path failed, for example when "txn"
          // is no longer there.
          if (res->Ops.empty() || res->Ops[0].Err) {
            fail(classifyError(res->Ops.empty() ? base::Error::New("no result for the staged metadata")
                                                : res->Ops[0].Err));
            return;
          }
          base::Result<jsonTxnXattr> txn = decodeTxnXattr(res->Ops[0].Value.view());
          if (!txn) {
            fail(classifyError(txn.error()));
            return;
          }
          if (txn->ID.Attempt != self->id) {
            // Someone else's staged value now: not ours to make visible.
            fail(classifyError(ErrOther));
            return;
          }
          // CAS and bytes come from the same read, so an unforced replace is refused if the
          // document changes after this point.
          record->Cas = res->Cas;
          record->Staged = txn->Operation.Staged.bytes;
          (*held)({});
        });
    // A request that could not be sent gets no callback, so the failure is reported from here.
    if (!sent) fail(classifyError(sent.error()));
  });
}

namespace {

// Where a revived or replaced body comes from, and the user flags the request carries.
struct unstageBodySource {
  // Left empty when an error is passed along with it, so a receiver has to look at the error
  // first.
  std::string path;
  SubdocFlag flags = memd::SubdocFlagXattrPath;
  uint32_t userFlags = 0;
};

}  // namespace

// Packs the arguments into one unstageDoc that every retry reuses. From here commitReplaceDoc and
// unstageFailed hand it back and forth until one of them calls cb.
void transactionAttempt::commitStagedReplace(transactionStagedMutation record, bool forceWrite,
                                             bool ambiguityResolution, bool supportsReplaceBody,
                                             Continuation<base::Error> cb) {
  auto d = std::make_shared<unstageDoc>();
  d->record = std::move(record);
  d->forceWrite = forceWrite;
  d->ambiguityResolution = ambiguityResolution;
  d->supportsReplaceBody = supportsReplaceBody;
  d->cb = std::move(cb);
  commitReplaceDoc(std::move(d));
}

// Takes no forceWrite: an insert begins unforced, and unstageFailed sets the flag only when it
// turns the insert into a replace.
void transactionAttempt::commitStagedInsert(transactionStagedMutation record, bool ambiguityResolution,
                                            bool supportsReplaceBody, Continuation<base::Error> cb) {
  auto d = std::make_shared<unstageDoc>();
  d->record = std::move(record);
  d->ambiguityResolution = ambiguityResolution;
  d->supportsReplaceBody = supportsReplaceBody;
  d->cb = std::move(cb);
  commitInsertDoc(std::move(d));
}

// A remove keeps its kind through every retry, so it needs no knowledge of how bodies are moved.
void transactionAttempt::commitStagedRemove(transactionStagedMutation record, bool ambiguityResolution,
                                            Continuation<base::Error> cb) {
  auto d = std::make_shared<unstageDoc>();
  d->record = std::move(record);
  d->ambiguityResolution = ambiguityResolution;
  d->cb = std::move(cb);
  commitRemoveDoc(std::move(d));
}

namespace {

// The steps an insert and a replace share before their write: the expiry check (overtime, never a
// stop), BeforeDocCommitted, the body source. next gets the source, or the error for the handler.
void beforeUnstageWrite(const std::shared_ptr<transactionAttempt>& self, const transactionStagedMutation& record,
                        Continuation<unstageBodySource, std::optional<classifiedError>> next) {
  auto held = heldContinuation(std::move(next));
  // The needed fields are copied into the callbacks, because record is a reference to something
  // the caller owns.
  self->checkExpiredAtomic(
      "commitDoc", record.Key, false,
      [self, agent = record.Agent, key = record.Key, flags = record.StagedUserFlags,
       held](std::optional<classifiedError> expired) {
        if (expired) self->setExpiryOvertimeAtomic();
        self->hooks->BeforeDocCommitted(key, [self, agent, flags, held](base::Error hookErr) {
          if (hookErr) {
            (*held)({}, classifyError(hookErr));
            return;
          }
          base::Error notStarted = self->supportsBucketCap(
              agent, BucketCapabilityBinaryXattr, "commit", [flags, held](bool binaryXattr, base::Error err) {
                if (err) {
                  (*held)({}, classifyError(err));
                  return;
                }
                unstageBodySource src;
                // Both conditions are needed. With the capability, flags 0x03000000 select the
                // binary path, while 0x02000000 or 0 select "txn.op.stgd"; without it, even
                // 0x03000000 goes to "txn.op.stgd".
                if (binaryXattr && stagedValueIsBinary(flags)) {
                  src.path = txnXattrBinPath;
                  src.flags = static_cast<SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagBinaryXattr);
                } else {
                  src.path = "txn.op.stgd";
                }
                // The staged flags go out only where the server has the binary capability;
                // elsewhere the request carries 0, whatever the record holds.
                src.userFlags = binaryXattr ? flags : 0;
                (*held)(std::move(src), std::nullopt);
              });
          if (notStarted) (*held)({}, classifyError(notStarted));
        });
      });
}

// The hooks after a document's write, the copy's CAS saved between them, then success.
void afterUnstageWrite(const std::shared_ptr<transactionAttempt>& self, transactionStagedMutation& record,
                       uint64_t cas, Continuation<std::optional<classifiedError>> done) {
  auto held = heldContinuation(std::move(done));
  // The lambda keeps a reference to record, so the caller must keep it alive until done runs.
  self->hooks->AfterDocCommittedBeforeSavingCAS(record.Key, [self, &record, cas, held](base::Error err) {
    if (err) {
      (*held)(classifyError(err));
      return;
    }
    // Saved only after the first hook has passed. If that hook fails, the old CAS stays, and a
    // retried replace meets its own earlier write as a mismatch.
    record.Cas = cas;
    self->hooks->AfterDocCommitted(record.Key, [held](base::Error afterErr) {
      (*held)(afterErr ? std::optional<classifiedError>(classifyError(afterErr)) : std::nullopt);
    });
  });
}

// A multi-operation request can be answered without a request error and still hold a failed
// operation. The first one in order is returned, or an empty error when there is none.
base::Error firstOpError(const std::vector<SubDocResult>& ops) {
  for (const SubDocResult& op : ops)
    if (op.Err) return op.Err;
  return {};
}

}  // namespace

namespace {

// What every unstaging write of a record carries: its document, the user on whose behalf, and
// the attempt's durability with the key-value deadline. Fails when the level has no wire form.
template <class Opts>
base::Error fillUnstageWrite(const transactionAttempt& a, const transactionStagedMutation& record, Opts& opts) {
  // Checked before any field is set, so after an error opts is unfilled and must not be sent.
  base::Result<memd::DurabilityLevel> level = transactionsDurabilityLevelToMemd(a.durabilityLevel);
  if (!level) return level.error();
  // Deadline and durability timeout come from one call, so the two belong together.
  const transactionsMutationTimeoutsResult t = transactionsMutationTimeouts(a.keyValueTimeout, a.durabilityLevel);
  opts.Key = memd::Bytes::Copy(record.Key);
  opts.Common.ScopeName = record.ScopeName;
  opts.Common.CollectionName = record.CollectionName;
  opts.Common.Deadline = t.deadline;
  opts.Common.User = record.OboUser;
  opts.DurabilityLevel = *level;
  opts.DurabilityLevelTimeout = t.durabilityTimeout;
  return {};
}

// The body moved from the body source into the document, and "txn" deleted, in one request.
std::vector<SubDocOp> replaceBodyOps(const unstageBodySource& src) {
  // The order matters: the source path lies under "txn", so deleting "txn" first would leave
  // nothing to move.
  return {SubDocOp{memd::SubDocOpReplaceBodyWithXattr, src.flags, src.path, std::nullopt},
          SubDocOp{memd::SubDocOpDelete, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt}};
}

// The answer of an unstaging write: its failures to failed; on success the after-write hooks,
// the copy's CAS saved between them, then succeeded. failed and succeeded keep the record alive.
template <class R>
crudCallback<R> onUnstageWritten(std::shared_ptr<transactionAttempt> self, transactionStagedMutation& record,
                                 std::function<void(const classifiedError&)> failed,
                                 std::function<void()> succeeded) {
  // Serves both MutateIn and Add. Server errors, failed operations and hook errors all end in
  // failed, so a hook can set off a retry even though the write has landed.
  return [self = std::move(self), &record, failed = std::move(failed),
          succeeded = std::move(succeeded)](const R* res, const base::Error& err) {
    if (err) {
      failed(classifyMutationError(err));
      return;
    }
    self->ReportResourceUnits(res->Internal.ResourceUnits);
    // Only a MutateIn answer has per-operation results; the compile-time test lets StoreResult do
    // without an Ops member.
    if constexpr (std::is_same_v<R, MutateInResult>) {
      if (base::Error opErr = firstOpError(res->Ops)) {
        failed(classifyError(opErr));
        return;
      }
    }
    afterUnstageWrite(self, record, res->Cas, [failed, succeeded](std::optional<classifiedError> hookErr) {
      if (hookErr) {
        failed(*hookErr);
        return;
      }
      succeeded();
    });
  };
}

}  // namespace

// One try of the replace, entered again for each retry with the same d. It also finishes inserts
// that met a live document, which is why failures are reported with the replace kind and not with
// the record's OpType.
void transactionAttempt::commitReplaceDoc(std::shared_ptr<unstageDoc> d) {
  auto self = shared_from_this();
  beforeUnstageWrite(self, d->record, [self, d](unstageBodySource src, std::optional<classifiedError> cerr) {
    std::function<void(const classifiedError&)> failed = [self, d](const classifiedError& c) {
      self->unstageFailed(d, TransactionStagedMutationReplace, c);
    };
    if (cerr) {
      failed(*cerr);
      return;
    }
    MutateInOptions opts;
    if (base::Error err = fillUnstageWrite(*self, d->record, opts)) {
      failed(classifyError(err));
      return;
    }
    // CAS 0 overwrites whatever version is there; otherwise the write passes only if the document
    // is still the version the record knows.
    opts.Cas = d->forceWrite ? 0 : d->record.Cas;
    if (d->supportsReplaceBody) {
      opts.Ops = replaceBodyOps(src);
    } else {
      // Without a server-side move the record is the only source of the body, so an empty one is
      // refused before it could replace the document's content.
      if (d->record.Staged.empty()) {
        failed(classifyError(wrapError(ErrIllegalState, "staged content is missing")));
        return;
      }
      // Deleting a path that does not exist fails the request. Setting "txn" to null first makes
      // sure it exists, for instance when a forced write meets a document whose last writer
      // dropped it. The staged body then replaces the whole document in the same request.
      opts.Ops = {SubDocOp{memd::SubDocOpDictSet, memd::SubdocFlagXattrPath, std::string(txnXattrPath),
                           memd::Bytes::Copy("null")},
                  SubDocOp{memd::SubDocOpDelete, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt},
                  SubDocOp{memd::SubDocOpSetDoc, memd::SubdocFlagNone, "", memd::Bytes::Copy(d->record.Staged)}};
    }
    opts.userFlags = src.userFlags;
    OpResult sent = d->record.Agent->MutateIn(std::move(opts),
                                              onUnstageWritten<MutateInResult>(self, d->record, failed, [d] { d->cb({}); }));
    if (!sent) failed(classifyError(sent.error()));
  });
}

// One try of the insert, also used for a replace whose document has disappeared. It either revives
// the tombstone or adds a new document, depending on what the server supports.
void transactionAttempt::commitInsertDoc(std::shared_ptr<unstageDoc> d) {
  auto self = shared_from_this();
  beforeUnstageWrite(self, d->record, [self, d](unstageBodySource src, std::optional<classifiedError> cerr) {
    std::function<void(const classifiedError&)> failed = [self, d](const classifiedError& c) {
      self->unstageFailed(d, TransactionStagedMutationInsert, c);
    };
    if (cerr) {
      failed(*cerr);
      return;
    }
    OpResult sent;
    if (d->supportsReplaceBody) {
      MutateInOptions opts;
      if (base::Error err = fillUnstageWrite(*self, d->record, opts)) {
        failed(classifyError(err));
        return;
      }
      // AccessDeleted lets the request reach the tombstone that holds the staged insert, and
      // ReviveDocument turns it into a live document.
      opts.Flags = static_cast<SubdocDocFlag>(memd::SubdocDocFlagReviveDocument | memd::SubdocDocFlagAccessDeleted);
      opts.Cas = d->record.Cas;
      opts.Ops = replaceBodyOps(src);
      opts.userFlags = src.userFlags;
      sent = d->record.Agent->MutateIn(std::move(opts),
                                       onUnstageWritten<MutateInResult>(self, d->record, failed, [d] { d->cb({}); }));
    } else {
      // Add carries no CAS and fails if a live document exists. unstageFailed treats that answer
      // like a CAS mismatch and goes on with a forced replace.
      AddOptions opts;
      if (base::Error err = fillUnstageWrite(*self, d->record, opts)) {
        failed(classifyError(err));
        return;
      }
      opts.Value = memd::Bytes::Copy(d->record.Staged);
      opts.Flags = src.userFlags;
      sent = d->record.Agent->Add(std::move(opts), onUnstageWritten<StoreResult>(self, d->record, failed, [d] { d->cb({}); }));
    }
    if (!sent) failed(classifyError(sent.error()));
  });
}

// One try of the remove. It moves no body, so it skips the capability query that the other two
// kinds make before their write.
void transactionAttempt::commitRemoveDoc(std::shared_ptr<unstageDoc> d) {
  auto self = shared_from_this();
  auto failed = [self, d](const classifiedError& c) { self->unstageFailed(d, TransactionStagedMutationRemove, c); };
  checkExpiredAtomic("commitDoc", d->record.Key, false, [self, d, failed](std::optional<classifiedError> expired) {
    if (expired) self->setExpiryOvertimeAtomic();
    self->hooks->BeforeDocRemoved(d->record.Key, [self, d, failed](base::Error hookErr) {
      if (hookErr) {
        failed(classifyError(hookErr));
        return;
      }
      DeleteOptions opts;  // no CAS: whatever the document holds now goes
      if (base::Error err = fillUnstageWrite(*self, d->record, opts)) {
        failed(classifyError(err));
        return;
      }
      OpResult sent =
          d->record.Agent->Delete(std::move(opts), [self, d, failed](const DeleteResult* res, const base::Error& err) {
            if (err) {
              failed(classifyMutationError(err));
              return;
            }
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            // No CAS is saved between these two hooks, unlike after the other writes, since the
            // document is gone.
            self->hooks->AfterDocRemovedPreRetry(d->record.Key, [self, d, failed](base::Error preErr) {
              if (preErr) {
                failed(classifyError(preErr));
                return;
              }
              self->hooks->AfterDocRemovedPostRetry(d->record.Key, [d, failed](base::Error postErr) {
                if (postErr) {
                  failed(classifyError(postErr));
                  return;
                }
                d->cb({});
              });
            });
          });
      if (!sent) failed(classifyError(sent.error()));
    });
  });
}

// Decides what follows a failed try: another try, a change of kind, or the end through cb. The
// argument as names the kind of write that failed, which differs from the record's OpType after a
// change of kind.
void transactionAttempt::unstageFailed(std::shared_ptr<unstageDoc> d, TransactionStagedMutationType as,
                                       classifiedError cerr) {
  ReportResourceUnitsError(cerr.Source);
  // fail and retry use the plain this because they run before this method returns; the timer's
  // lambda outlives it and takes a shared pointer.
  auto fail = [this, d](const classifiedError& c) {
    d->cb(operationFailed({c, true, true, false, TransactionErrorReasonTransactionFailedPostCommit}));
  };
  auto retry = [this, d, as] {
    afterFunc(unstageRetryWait, [self = shared_from_this(), d, as] {
      if (as == TransactionStagedMutationInsert) self->commitInsertDoc(d);
      else if (as == TransactionStagedMutationReplace) self->commitReplaceDoc(d);
      else self->commitRemoveDoc(d);
    });
  };
  // Comes before any look at the error class, so once the attempt has expired even an ambiguous
  // answer is not retried.
  if (HasExpired()) {
    const char* text = as == TransactionStagedMutationInsert    ? "committing an insert failed during overtime"
                       : as == TransactionStagedMutationReplace ? "committing a replace failed during overtime"
                                                                : "committing a remove failed during overtime";
    fail(classifyError(wrapError(ErrAttemptExpired, text)));
    return;
  }
  // An insert that finds the document already there is in the same position as a replace with an
  // outdated CAS, so both take the mismatch branch.
  if (cerr.Class == TransactionErrorClassFailDocAlreadyExists && as != TransactionStagedMutationRemove)
    cerr.Class = TransactionErrorClassFailCasMismatch;
  switch (cerr.Class) {
    case TransactionErrorClassFailDocNotFound:
      // The replaced document is gone: the staged value goes back as a new one.
      if (as == TransactionStagedMutationReplace) {
        // Goes on at once, without the retry wait, and with the same d, so an ambiguity noted
        // earlier still counts.
        commitInsertDoc(d);
        return;
      }
      fail(cerr);
      return;
    case TransactionErrorClassFailCasMismatch:
      if (as == TransactionStagedMutationRemove || d->ambiguityResolution) {
        // After an ambiguous answer the mismatch may be our own earlier write.
        fail(cerr);
        return;
      }
      // Someone wrote the document since staging; the committed value wins. An insert that
      // meets a live document goes on as that forced replace.
      d->forceWrite = true;
      // Calls commitReplaceDoc directly, because retry would repeat the kind in as. For an Add
      // that met a live document the path is already exists, then mismatch, then forceWrite, then
      // after 3ms a replace with CAS 0.
      afterFunc(unstageRetryWait, [self = shared_from_this(), d] { self->commitReplaceDoc(d); });
      return;
    case TransactionErrorClassFailAmbiguous:
      // The write may have landed, so the flag must be set before the next try, whose mismatch
      // could then be caused by this one.
      d->ambiguityResolution = true;
      retry();
      return;
    case TransactionErrorClassFailExpiry:
      setExpiryOvertimeAtomic();
      retry();
      return;
    default:
      fail(cerr);
      return;
  }
}

// ---- Commit.

base::Error transactionAttempt::Commit(Continuation<base::Error> cb) {
  logger->logInfof(id, "Performing commit");
  // Operations still running finish first, so the list of staged records is complete when the
  // commit starts.
  waitForOpsAndLock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    self->commit([self, unlock = std::move(unlock), cb = std::move(cb)](base::Error err) mutable {
      // The lock is released before commitFinish, so the rollback and the cleanup request there
      // start without it.
      unlock();
      self->commitFinish(std::move(err), std::move(cb));
    });
  });
  // The result is reported through cb alone; this return value carries no outcome.
  return {};
}

// Runs under the attempt's lock, from the gate through the entry's commit to the unstaging. It
// leaves cleanup and rollback to commitFinish.
void transactionAttempt::commit(Continuation<base::Error> cb) {
  // Has to come before the bit below is set, or the attempt would refuse its own first commit.
  if (base::Error refused = checkCanCommitLocked()) {
    cb(std::move(refused));
    return;
  }
  // Whatever follows, this attempt never commits a second time.
  applyStateBits(transactionStateBitShouldNotCommit, TransactionErrorReasonSuccess);
  auto held = heldContinuation(std::move(cb));
  checkExpiredAtomic("commit", "", false, [self = shared_from_this(), held](std::optional<classifiedError> expired) {
    if (expired) {
      (*held)(self->operationFailed({*expired, true, false, false, TransactionErrorReasonTransactionExpired}));
      return;
    }
    // Nothing was staged, so there is no entry to commit, and the commit succeeds with the state
    // unchanged.
    if (self->state == TransactionAttemptStateNothingWritten) {
      (*held)({});
      return;
    }
    self->state = TransactionAttemptStateCommitting;
    self->setATRCommittedLocked(false, [self, held](base::Error err) {
      if (err) {
        // The raised reason tells how far the entry got. A post-commit reason means it is
        // committed, an ambiguous one leaves the state at Committing because the outcome is
        // unknown, and others return it to Pending. An error of another type counts as a plain
        // failure and so also gives Pending.
        const TransactionOperationFailedError* f = asTransactionOperationFailedError(err);
        const TransactionErrorReason reason = f != nullptr ? f->shouldRaise : TransactionErrorReasonTransactionFailed;
        if (reason == TransactionErrorReasonTransactionFailedPostCommit)
          self->state = TransactionAttemptStateCommitted;
        else if (reason != TransactionErrorReasonTransactionCommitAmbiguous)
          self->state = TransactionAttemptStatePending;
        (*held)(std::move(err));
        return;
      }
      // The commit point: from here the staged values must become visible.
      self->state = TransactionAttemptStateCommitted;
      self->unstageAfterCommitLocked(std::move(*held));
    });
  });
}

// Makes the staged values visible and then completes the entry. The state is Committed on entry
// and becomes Completed only if both steps succeed.
void transactionAttempt::unstageAfterCommitLocked(Continuation<base::Error> cb) {
  forEachStagedMutationLocked(
      [self = shared_from_this()](transactionStagedMutation* record, Continuation<base::Error> done) {
        self->unstageMutation(record, std::move(done));
      },
      [self = shared_from_this(), cb = std::move(cb)](base::Error merged) mutable {
        if (merged) {
          // The entry stays COMMITTED for cleanup to finish.
          cb(std::move(merged));
          return;
        }
        // Runs only when no record failed, because the entry has to outlast every document that is
        // still staged.
        self->setATRCompletedLocked([self, cb = std::move(cb)](base::Error err) mutable {
          if (!err) {
            self->state = TransactionAttemptStateCompleted;
            cb({});
            return;
          }
          const TransactionOperationFailedError* f = asTransactionOperationFailedError(err);
          // A hard failure is the only one passed on from here. After others the caller gets
          // success, since the documents are already visible, and the state stays Committed.
          if (f != nullptr && f->errorClass == TransactionErrorClassFailHard) {
            cb(std::move(err));
            return;
          }
          // Committed with its entry left over: the failure raised failed_post_commit already.
          cb({});
        });
      });
}

// Ends a commit in one of three ways: success, failure without rollback, or failure with an
// implicit rollback. In each of them the cleanup request is dealt with before cb runs.
void transactionAttempt::commitFinish(base::Error err, Continuation<base::Error> cb) {
  auto self = shared_from_this();
  if (!err) {
    applyStateBits(transactionStateBitShouldNotRollback | transactionStateBitShouldNotRetry,
                   TransactionErrorReasonSuccess);
    ensureCleanUpRequest([cb = std::move(cb)]() mutable { cb({}); });
    return;
  }
  logger->logInfof(id, "Commit failed");
  // Some failures, such as those after the commit point, must not be undone; they go to the caller
  // without a rollback.
  if (!ShouldRollback()) {
    ensureCleanUpRequest([err, cb = std::move(cb)]() mutable { cb(err); });
    return;
  }
  // Asked before the rollback starts, so the bit tells whether the attempt still had time left
  // when its rollback began.
  if (!HasExpired()) applyStateBits(transactionStateBitPreExpiryAutoRollback, TransactionErrorReasonSuccess);
  rollback([self, err, cb = std::move(cb)](base::Error rollbackErr) mutable {
    if (rollbackErr) {
      self->logger->logInfof(self->id, "Rollback failed");
      LogDebugf("implicit rollback after commit failure errored: {}", rollbackErr.Message());
    }
    // The caller learns why the commit failed, never why its rollback did.
    self->ensureCleanUpRequest([err, cb = std::move(cb)]() mutable { cb(err); });
  });
}

// The transaction's forwarder; the attempt queues the cleanup request itself.
base::Error Transaction::Commit(TransactionCommitCallback cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  // Without a current attempt the error is returned and cb is not called, whereas a started commit
  // reports through cb.
  if (!a) return ErrNoAttempt;
  return a->Commit(std::move(cb));
}

}  // namespace quillon
