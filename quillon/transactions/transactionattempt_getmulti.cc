// The multi-document get and its read-skew resolution (transactions_getmulti.h), and the
// Transaction's forwarder.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"
#include "quillon/transactions/transactions_getmulti.h"
#include "quillon/transactions/transactions_txnxattr.h"

namespace quillon {

using namespace std::chrono_literals;

// Reads several documents for one transaction attempt and tries to return a set that another
// transaction's commit has not half changed. GetMulti builds a manager, and doGetMulti runs one
// round: fetch, count the other transactions seen, then resolve against that transaction's ATR
// entry. Each stage answers with a signal, which handleSignal turns into the next stage, a finish,
// or a delayed new round through doGetMulti. The fields toFetch, alreadyFetched, phase and
// deadline carry state between rounds. Before most gets of two or more documents succeed,
// confirmUnchanged reads every document again and compares CAS values with those in fetchedCas_.
transactionGetMultiMode transactionGetMultiModeOf(TransactionGetMultiMode mode) {
  switch (mode) {
    case TransactionGetMultiModeDisableReadSkewDetection:
      return transactionGetMultiModeDisableReadSkewDetection;
    case TransactionGetMultiModePrioritiseReadSkewDetection:
      return transactionGetMultiModePrioritiseReadSkewDetection;
    default:
      return transactionGetMultiModePrioritiseLatency;
  }
}

namespace {

// A spec may carry no agent, so the pointer is tested before the name is read.
std::string getMultiBucketOf(const TransactionGetMultiSpec& wanted) {
  return wanted.Agent != nullptr ? wanted.Agent->BucketName() : "";
}

// The test is by attempt, whereas documentDisambiguation counts by transaction. Metadata without
// an attempt ID never matches, which lets readSkewResolution use an empty t1Attempt to mean that
// none has been found yet.
bool getMultiStagedByOther(const transactionGetMultiSpecResult& r, const std::string& ownAttempt) {
  return r.Internal && r.Internal->TxnMeta && !r.Internal->TxnMeta->ID.Attempt.empty() &&
         r.Internal->TxnMeta->ID.Attempt != ownAttempt;
}

}  // namespace

// One pass of reads (a fetch pass or the confirming round): the documents not yet started, the
// count in flight and whether the pass stopped.
struct transactionGetMultiManager::fetchPass {
  // The reads of one pass complete independently and may do so at the same time. Since take runs
  // under this lock, the manager's alreadyFetched and fetchedCas_ need no lock of their own during
  // a pass.
  std::mutex mu;  // guards everything below and what take touches while the pass runs
  std::deque<TransactionGetMultiSpec> pending;
  // Counts reads started and not yet answered. It goes up under mu before the read starts, so a
  // fast answer cannot make the pass look finished early.
  std::size_t inFlight = 0;
  // Set once, by the first read that fails or gives a signal other than Continue. Later answers
  // see it and return, so cb runs once per pass.
  bool stopped = false;
  // Reads one document.
  std::function<void(TransactionGetMultiSpec, FetchCallback)> read;
  // Takes one read's result, under mu: Continue goes on, any other signal ends the pass with it.
  std::function<transactionGetMultiSignal(transactionGetMultiSpecResult)> take;
  // Called outside mu by the read that leaves pending empty and inFlight at 0. Nothing refills
  // pending, so only one read can see that state.
  std::function<void()> finish;  // every read taken
  std::shared_ptr<SignalCallback> cb;
};

// Creates the manager for one get and writes the indexes into the caller's opts. The first fetch
// gets a deadline from the key-value timeout; endFetchPass replaces it for later rounds in the
// modes that look for read skew.
std::shared_ptr<transactionGetMultiManager> transactionGetMultiManager::New(std::shared_ptr<transactionAttempt> attempt,
                                                                            TransactionGetMultiOptions& opts) {
  // The index identifies a request from here on: it selects the slot in fetchedCas_, matches
  // documents during resolution and keys the result. The same key asked for twice therefore stays
  // two separate requests.
  for (std::size_t i = 0; i < opts.Specs.size(); ++i) opts.Specs[i].index = i;
  std::shared_ptr<transactionGetMultiManager> m(new transactionGetMultiManager());
  m->forceNonFatal = attempt->enableNonFatalGets;
  // This and the line before read from attempt, so both must come before the move below.
  m->deadline = transactionsMutationTimeouts(attempt->keyValueTimeout, TransactionDurabilityLevelNone).deadline;
  m->txnAttempt = std::move(attempt);
  m->oboUser = opts.OboUser;
  m->serverGroup = opts.ServerGroup;
  m->originalSpecs = opts.Specs;
  m->backoffCalculator = ExponentialBackoff(1ms, 500ms, 2);
  m->toFetch = opts.Specs;
  m->mode = transactionGetMultiModeOf(opts.Mode);
  // One slot per request, with 0 standing for no document. The CAS values are kept apart from
  // alreadyFetched because resolution can drop entries there, while the confirming round still has
  // to compare every original request.
  m->fetchedCas_.assign(opts.Specs.size(), 0);
  return m;
}

// Wraps an error as an operation failure with the manager's forceNonFatal setting, so the callers
// choose only whether to retry and whether to roll back.
base::Error transactionGetMultiManager::failed(const base::Error& err, bool shouldNotRetry, bool shouldNotRollback,
                                               TransactionErrorReason reason) const {
  return txnAttempt->operationFailed({classifyError(err), shouldNotRetry, shouldNotRollback, forceNonFatal, reason});
}

// Runs one full round and is entered again for every retry, so each round begins with an expiry
// check. That check is what finally ends a get whose documents keep changing.
void transactionGetMultiManager::doGetMulti(Continuation<base::Error> cb) {
  auto done = std::make_shared<Continuation<base::Error>>(std::move(cb));
  txnAttempt->checkExpiredAtomic(
      "getMulti", "", false, [self = shared_from_this(), done](std::optional<classifiedError> expired) {
        if (expired) {
          (*done)(self->txnAttempt->operationFailed(
              {*expired, true, false, false, TransactionErrorReasonTransactionExpired}));
          return;
        }
        // Each stage starts only from the previous stage's Continue. Any other signal leaves the
        // chain inside handleSignal, which then owns the answer to done.
        self->fetchMultipleDocs([self, done](transactionGetMultiSignal sig, base::Error err) {
          self->handleSignal(sig, std::move(err), done, [self, done] {
            self->documentDisambiguation([self, done](transactionGetMultiSignal sig2, base::Error err2) {
              self->handleSignal(sig2, std::move(err2), done, [self, done] {
                self->readSkewResolution([self, done](transactionGetMultiSignal sig3, base::Error err3) {
                  // readSkewResolution sends Continue only together with an error, and
                  // handleSignal reports the error first. This last step is a guard against a
                  // signal that has no meaning here.
                  self->handleSignal(sig3, std::move(err3), done, [self, done] {
                    (*done)(self->failed(
                        wrapError(ErrIllegalState, "unexpected continue signal from read skew resolution"), false,
                        false));
                  });
                });
              });
            });
          });
        });
      });
}

// Decides what follows a stage. An error wins over any signal, which is why failing stages can
// pass Continue beside their error. Every path either calls done, runs next, or starts
// asynchronous work that holds done.
void transactionGetMultiManager::handleSignal(transactionGetMultiSignal signal, base::Error err,
                                              std::shared_ptr<Continuation<base::Error>> done,
                                              std::function<void()> next) {
  if (err) {
    (*done)(std::move(err));
    return;
  }
  switch (signal) {
    case transactionGetMultiSignalContinue:
      next();
      return;
    case transactionGetMultiSignalCompleted:
      if (!needsConfirming()) {
        (*done)({});
        return;
      }
      // Completed means only that the documents look consistent, so they are read once more before
      // success is reported.
      confirmUnchanged([self = shared_from_this(), done](transactionGetMultiSignal confirmed, base::Error failure) {
        if (failure || confirmed == transactionGetMultiSignalCompleted) {
          (*done)(std::move(failure));
          return;
        }
        // A Continue without an error cannot arrive here: the pass ends with Completed, an error
        // or a stopping signal, and confirmUnchanged turns an exceeded bound into an error. That
        // is why next may be null.
        self->handleSignal(confirmed, {}, done, nullptr);
      });
      return;
    case transactionGetMultiSignalBoundExceeded:
      // When the time runs out, a full set of results is returned as it stands, and a partial one
      // is a failure. With three requests, three results succeed and two fail. An absent document
      // that was looked up counts as a result.
      if (alreadyFetched.size() == originalSpecs.size()) {
        (*done)({});
      } else {
        (*done)(failed(base::Error::New("bound for operation exceeded"), false, false));
      }
      return;
    // Throws away everything read so far and starts again with the full request list. Plain Retry
    // below keeps alreadyFetched, toFetch and phase, so the next round repeats only the work that
    // resolution asked for.
    case transactionGetMultiSignalResetAndRetry:
      toFetch = originalSpecs;
      alreadyFetched.clear();
      // A phase such as DiscoveredDocsInT1 describes documents that have just been discarded. Left
      // in place, it would make the next round treat its new documents as if that step had already
      // been done for them.
      if (phase != transactionGetMultiPhaseFirstDocFetch) phase = transactionGetMultiPhaseSubsequentToFirstDocFetch;
      [[fallthrough]];
    case transactionGetMultiSignalRetry: {
      // retryAttempts counts over all rounds of this get and is not cleared by a reset, so the
      // waits follow the whole get and not the current phase.
      const base::Duration wait = backoffCalculator(retryAttempts);
      ++retryAttempts;
      txnAttempt->afterFunc(wait, [self = shared_from_this(), done] {
        self->doGetMulti([done](base::Error e) { (*done)(std::move(e)); });
      });
      return;
    }
  }
}

// Reads what toFetch lists and adds it to alreadyFetched, which may still hold documents kept from
// an earlier round.
void transactionGetMultiManager::fetchMultipleDocs(SignalCallback cb) {
  txnAttempt->logger->logInfof(txnAttempt->id, "GetMulti - fetching multiple docs, toFetch: {} documents",
                               toFetch.size());
  auto pass = std::make_shared<fetchPass>();
  pass->pending.assign(toFetch.begin(), toFetch.end());
  pass->cb = std::make_shared<SignalCallback>(std::move(cb));
  pass->read = [self = shared_from_this()](TransactionGetMultiSpec wanted, FetchCallback done) {
    self->fetchIndividualDoc(std::move(wanted), std::move(done));
  };
  pass->take = [self = shared_from_this()](transactionGetMultiSpecResult res) {
    // The CAS is recorded at fetch time, before any later step can replace or drop the document.
    // An absent document is recorded as 0 and still added, so the number of results matches the
    // number of reads.
    self->fetchedCas_[res.Spec.index] = res.Internal ? res.Internal->Cas : 0;
    self->alreadyFetched.push_back(std::move(res));
    return transactionGetMultiSignalContinue;
  };
  // The closure holds the callback and not the pass. A pass that held itself would never be freed.
  pass->finish = [self = shared_from_this(), done = pass->cb] { self->endFetchPass(done); };
  // A round can have nothing to fetch, for instance after a timed-out ATR read, when only that
  // read is to be repeated. launchReads would start nothing and so never call back, hence the
  // direct finish.
  if (pass->pending.empty()) {
    pass->finish();
    return;
  }
  launchReads(pass);
}

// Fills the free slots of a pass. It is called once to start and again by each completed read, so
// the next document starts as soon as a slot opens. With a limit of 2 and three documents, two
// start together and the third when one of them answers.
void transactionGetMultiManager::launchReads(const std::shared_ptr<fetchPass>& pass) {
  std::vector<TransactionGetMultiSpec> start;
  {
    // Documents are only picked under the lock; the reads start after it is released. A read may
    // answer before it returns, as confirmIndividualDoc does without an agent, and its callback
    // takes the same mutex, which would deadlock.
    std::lock_guard g(pass->mu);
    while (!pass->stopped && pass->inFlight < maxInFlight && !pass->pending.empty()) {
      start.push_back(std::move(pass->pending.front()));
      pass->pending.pop_front();
      ++pass->inFlight;
    }
  }
  for (TransactionGetMultiSpec& wanted : start) {
    pass->read(std::move(wanted), [self = shared_from_this(), pass](transactionGetMultiSignal sig,
                                                                  std::optional<transactionGetMultiSpecResult> res,
                                                                  base::Error err) {
      bool passDone = false;
      bool stopNow = false;
      {
        std::lock_guard g(pass->mu);
        --pass->inFlight;
        if (pass->stopped) return;  // the pass ended already; nothing waits for this one
        // Only a plain success reaches take, which may itself stop the pass by returning another
        // signal, as the confirming round does for a changed CAS.
        if (!err && sig == transactionGetMultiSignalContinue && res) sig = pass->take(std::move(*res));
        if (err || sig != transactionGetMultiSignalContinue) {
          pass->stopped = true;
          stopNow = true;
        } else {
          passDone = pass->pending.empty() && pass->inFlight == 0;
        }
      }
      // The callback runs outside the lock because it may go on to a whole new stage.
      if (stopNow) {
        (*pass->cb)(err ? transactionGetMultiSignalContinue : sig, std::move(err));
      } else if (passDone) {
        pass->finish();
      } else {
        self->launchReads(pass);
      }
    });
  }
}

// Sets up the state for the stages that follow a complete fetch. toFetch is emptied so that a bare
// Retry reads no document again.
void transactionGetMultiManager::endFetchPass(const std::shared_ptr<SignalCallback>& cb) {
  toFetch.clear();
  switch (mode) {
    case transactionGetMultiModePrioritiseLatency:
      // The 100 ms run from the end of this pass and bound the fetches of a following round, so
      // the ATR read and the wait between rounds use up part of them.
      deadline = TransactionClock::now() + 100ms;
      break;
    case transactionGetMultiModePrioritiseReadSkewDetection:
      // Here consistency matters more than speed, so later fetches may use all the time the
      // attempt has left.
      deadline = txnAttempt->expiryTime;
      break;
    // Ends before any look at other transactions. needsConfirming is false for this mode too, so
    // the documents are returned as fetched.
    case transactionGetMultiModeDisableReadSkewDetection:
      (*cb)(transactionGetMultiSignalCompleted, {});
      return;
  }
  if (phase == transactionGetMultiPhaseFirstDocFetch) phase = transactionGetMultiPhaseSubsequentToFirstDocFetch;
  (*cb)(transactionGetMultiSignalContinue, {});
}

// A single document cannot disagree with another, so the extra round is spent only on two or more
// requests. The count is of requests and not of results, since absent documents have to be
// confirmed as well.
bool transactionGetMultiManager::needsConfirming() const {
  return mode != transactionGetMultiModeDisableReadSkewDetection && originalSpecs.size() >= 2;
}

// Reads every original request again and compares CAS values. If all match, the fetched versions
// stood side by side in the time between the last fetch and the first confirming read. One
// mismatch is enough to stop the pass and start the get over.
void transactionGetMultiManager::confirmUnchanged(SignalCallback cb) {
  auto pass = std::make_shared<fetchPass>();
  pass->pending.assign(originalSpecs.begin(), originalSpecs.end());
  pass->cb = std::make_shared<SignalCallback>(
      [self = shared_from_this(), cb = std::move(cb)](transactionGetMultiSignal sig, base::Error err) mutable {
        // Passed on as a signal, this could reach the count test in handleSignal with all
        // documents fetched, and a set that was never confirmed would be returned. As an error it
        // fails the get.
        if (!err && sig == transactionGetMultiSignalBoundExceeded)
          err = self->failed(base::Error::New("bound for operation exceeded"), false, false);
        if (!err && sig == transactionGetMultiSignalResetAndRetry)
          self->txnAttempt->logger->logDebugf(self->txnAttempt->id,
                                              "GetMulti - documents changed or unread since they were fetched. "
                                              "Resetting & retrying.");
        cb(sig, std::move(err));
      });
  // Its own bound: the ATR read before it may have used up the fetch deadline. In the latency mode
  // a fresh key-value timeout, as the first fetch had: a later pass's 100 ms would fail every get
  // of two documents or more wherever one lookup takes longer.
  const TransactionClock::time_point until =
      mode == transactionGetMultiModePrioritiseLatency
          ? transactionsMutationTimeouts(txnAttempt->keyValueTimeout, TransactionDurabilityLevelNone).deadline
          : deadline;
  // The bound is captured by value, so this round leaves the deadline field as endFetchPass set
  // it.
  pass->read = [self = shared_from_this(), until](TransactionGetMultiSpec wanted, FetchCallback done) {
    self->confirmIndividualDoc(std::move(wanted), until, std::move(done));
  };
  pass->take = [self = shared_from_this()](transactionGetMultiSpecResult res) {
    // Absent both times compares 0 with 0 and passes. A document that was absent and now has a
    // CAS, or one whose CAS went from 5 to 9, resets the get.
    const uint64_t cas = res.Internal ? res.Internal->Cas : 0;
    return cas == self->fetchedCas_[res.Spec.index] ? transactionGetMultiSignalContinue
                                                    : transactionGetMultiSignalResetAndRetry;
  };
  pass->finish = [done = pass->cb] { (*done)(transactionGetMultiSignalCompleted, {}); };
  launchReads(pass);
}

// Looks up one document for its CAS alone. The body is not needed, since on a match the values
// already fetched are the ones returned.
void transactionGetMultiManager::confirmIndividualDoc(TransactionGetMultiSpec wanted,
                                                      TransactionClock::time_point until, FetchCallback cb) {
  auto held = std::make_shared<FetchCallback>(std::move(cb));
  // On failure res may be null, as in the case without an agent below, so err is tested before res
  // is used.
  auto onResult = [self = shared_from_this(), wanted, held](const LookupInResult* res, const base::Error& err) {
    if (!err) {
      self->txnAttempt->ReportResourceUnits(res->Internal.ResourceUnits);
      transactionGetDoc seen;
      seen.Cas = res->Cas;
      seen.Deleted = res->Internal.IsDeleted;
      (*held)(transactionGetMultiSignalContinue, transactionGetMultiSpecResult{wanted, std::move(seen)}, {});
      return;
    }
    self->txnAttempt->ReportResourceUnitsError(err);
    // Retrying one lookup would not pass the expiry check; a fresh start does.
    if (base::Is(err, ErrTimeout)) {
      (*held)(self->mode == transactionGetMultiModePrioritiseReadSkewDetection ? transactionGetMultiSignalResetAndRetry
                                                                               : transactionGetMultiSignalBoundExceeded,
              std::nullopt, {});
      return;
    }
    // Handled before the shared error handler, whose retry would start a full document fetch in
    // place of this lookup. Time-outs are taken out above for the same reason, so the handler
    // never retries from here.
    if (classifyError(err).Class == TransactionErrorClassFailTransient) {
      (*held)(transactionGetMultiSignalResetAndRetry, std::nullopt, {});
      return;
    }
    // Not found and unretrievable read as no document; other failures as a fetch's.
    self->handleFetchIndividualDocError(wanted, 0, err,
                                        [held](transactionGetMultiSignal s,
                                               std::optional<transactionGetMultiSpecResult> r,
                                               base::Error e) { (*held)(s, std::move(r), std::move(e)); });
  };
  if (wanted.Agent == nullptr) {
    onResult(nullptr, wrapError(ErrInvalidArgument, "no agent for the document's bucket"));
    return;
  }
  LookupInOptions opts;
  opts.Key = memd::Bytes::Copy(wanted.Key);
  // A fetched document can be a tombstone. A lookup that skipped tombstones would report it as not
  // found, compare 0 with its recorded CAS and reset the get each time.
  opts.Flags = memd::SubdocDocFlagAccessDeleted;
  // The CAS decides; "txn" is the one path every document read here may carry.
  opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(txnXattrPath), {}}};
  opts.Common.ScopeName = wanted.ScopeName;
  opts.Common.CollectionName = wanted.CollectionName;
  opts.Common.Deadline = until;
  opts.Common.User = oboUser;
  txnAttempt->lookupInCopy(wanted.Agent, {serverGroup, true}, std::move(opts), std::move(onResult));
}

void transactionGetMultiManager::fetchIndividualDoc(TransactionGetMultiSpec wanted, FetchCallback cb) {
  fetchIndividualDocWithBackoffCalculator(std::move(wanted), 0, std::move(cb));
}

// Reads one document with its transaction metadata, after an expiry check on every try. The
// counter retries sets the wait before the next try and starts at 0 for each document in each
// round.
void transactionGetMultiManager::fetchIndividualDocWithBackoffCalculator(TransactionGetMultiSpec wanted, uint32_t retries,
                                                                         FetchCallback cb) {
  auto held = std::make_shared<FetchCallback>(std::move(cb));
  // Copied first because the call below also moves wanted into its lambda, and the order in which
  // arguments are evaluated is not fixed.
  const std::string key = wanted.Key;
  txnAttempt->checkExpiredAtomic(
      "getMultiIndividualDocument", key, false,
      [self = shared_from_this(), wanted = std::move(wanted), retries, held](std::optional<classifiedError> expired) {
        if (expired) {
          (*held)(transactionGetMultiSignalContinue, std::nullopt,
                  self->txnAttempt->operationFailed(
                      {*expired, false, true, self->forceNonFatal, TransactionErrorReasonTransactionExpired}));
          return;
        }
        auto onError = [self, wanted, retries, held](base::Error err) {
          self->handleFetchIndividualDocError(wanted, retries, std::move(err),
                                              [held](transactionGetMultiSignal s,
                                                     std::optional<transactionGetMultiSpecResult> r,
                                                     base::Error e) { (*held)(s, std::move(r), std::move(e)); });
        };
        // A retry after a time-out would otherwise carry the deadline that just passed, and fail
        // at once without asking the server, until the attempt expires.
        TransactionClock::time_point fetchDeadline = self->deadline;
        if (retries > 0 && fetchDeadline != TransactionClock::time_point{} && fetchDeadline <= TransactionClock::now())
          fetchDeadline = {};  // the key-value timeout from now
        self->txnAttempt->fetchDocWithMeta(
            wanted.Agent, self->oboUser, wanted.ScopeName, wanted.CollectionName, self->forceNonFatal, wanted.Key,
            {self->serverGroup, true}, fetchDeadline,
            [self, wanted, held, onError](std::optional<transactionGetDoc> doc, base::Error err) {
              if (err) {
                onError(std::move(err));
                return;
              }
              auto fetched = std::make_shared<transactionGetDoc>(std::move(*doc));
              // Moves the document out of fetched, so it may run only once. The paths below call
              // either done or onError, never both.
              auto done = [wanted, held, fetched] {
                (*held)(transactionGetMultiSignalContinue, transactionGetMultiSpecResult{wanted, std::move(*fetched)},
                        {});
              };
              // Without transaction metadata there are no forward compatibility rules to check.
              if (!fetched->TxnMeta) {
                done();
                return;
              }
              // The checks take a pointer into this map and answer through callbacks. Sharing
              // ownership with the first check's callback keeps the map alive until that callback
              // passes it to the second.
              auto fc = std::make_shared<std::optional<TransactionForwardCompatibilityMap>>(
                  jsonForwardCompatToForwardCompat(fetched->TxnMeta->ForwardCompat));
              const std::string bucket = getMultiBucketOf(wanted);
              auto* a = self->txnAttempt.get();
              a->checkForwardCompatability(
                  forwardCompatStage::GetMultiGet, *fc ? &**fc : nullptr, self->forceNonFatal, bucket,
                  wanted.ScopeName, wanted.CollectionName, wanted.Key,
                  [self, wanted, bucket, fc, onError, done](base::Error fcErr) {
                    if (fcErr) {
                      onError(std::move(fcErr));
                      return;
                    }
                    // A document has to pass both stages, GetMultiGet and then the ordinary Gets.
                    // A refusal by either goes through onError like a failed read.
                    self->txnAttempt->checkForwardCompatability(
                        forwardCompatStage::Gets, *fc ? &**fc : nullptr, self->forceNonFatal, bucket, wanted.ScopeName,
                        wanted.CollectionName, wanted.Key, [onError, done](base::Error fcErr2) {
                          if (fcErr2) {
                            onError(std::move(fcErr2));
                            return;
                          }
                          done();
                        });
                  });
            },
            true);
      });
}

// Sorts a failed read into one of three outcomes: try this document again after a wait, report it
// as absent, or end the pass. The order of the tests matters, since the special cases must be
// taken out before the general classification.
void transactionGetMultiManager::handleFetchIndividualDocError(TransactionGetMultiSpec wanted, uint32_t retries,
                                                               base::Error err, FetchCallback cb) {
  // Captures wanted and cb by reference and moves from cb, so it must run before this function
  // returns and at most once. The delayed call inside holds its own copies.
  auto retry = [self = shared_from_this(), &wanted, retries, &cb] {
    auto held = std::make_shared<FetchCallback>(std::move(cb));
    const base::Duration wait = self->backoffCalculator(retries);
    self->txnAttempt->afterFunc(wait, [self, wanted, retries, held] {
      self->fetchIndividualDocWithBackoffCalculator(
          wanted, retries + 1,
          [held](transactionGetMultiSignal s, std::optional<transactionGetMultiSpecResult> r, base::Error e) {
            (*held)(s, std::move(r), std::move(e));
          });
    });
  };
  // Such an error already carries its retry and rollback decisions; wrapping it again would
  // replace them.
  if (asTransactionOperationFailedError(err) != nullptr) {
    cb(transactionGetMultiSignalContinue, std::nullopt, std::move(err));
    return;
  }
  // Reported as an absent document and not as a failure, so one document that cannot be retrieved
  // does not end the whole get.
  if (base::Is(err, ErrDocumentUnretrievable)) {
    cb(transactionGetMultiSignalContinue, transactionGetMultiSpecResult{std::move(wanted), std::nullopt}, {});
    return;
  }
  if (base::Is(err, ErrTimeout)) {
    // Only this mode has the attempt's remaining time to spend on another try. In the others a
    // single slow document ends the pass with the bound exceeded.
    if (mode == transactionGetMultiModePrioritiseReadSkewDetection) {
      retry();
    } else {
      cb(transactionGetMultiSignalBoundExceeded, std::nullopt, {});
    }
    return;
  }
  classifiedError cerr = classifyError(err);
  switch (cerr.Class) {
    case TransactionErrorClassFailTransient:
      retry();
      return;
    case TransactionErrorClassFailDocNotFound:
      cb(transactionGetMultiSignalContinue, transactionGetMultiSpecResult{std::move(wanted), std::nullopt}, {});
      return;
    case TransactionErrorClassFailHard:
      // A hard failure permits neither a retry nor a rollback, while the default case below still
      // allows the rollback.
      cb(transactionGetMultiSignalContinue, std::nullopt, failed(err, true, true));
      return;
    default:
      cb(transactionGetMultiSignalContinue, std::nullopt, failed(err, true, false));
      return;
  }
}

// Chooses the path by how many other transactions appear in the fetched metadata: none completes,
// one goes on to readSkewResolution, and more start the get over. A lone result takes the ordinary
// single-document read logic instead.
void transactionGetMultiManager::documentDisambiguation(SignalCallback cb) {
  transactionAttempt& a = *txnAttempt;
  if (alreadyFetched.size() == 1) {
    a.logger->logDebugf(a.id, "GetMulti - only one document fetched, performing standard MAV read logic.");
    transactionGetMultiSpecResult& only = alreadyFetched.front();
    if (!only.Internal) {
      cb(transactionGetMultiSignalCompleted, {});
      return;
    }
    singleDocPath_ = true;
    auto held = std::make_shared<SignalCallback>(std::move(cb));
    const TransactionGetMultiSpec wanted = only.Spec;
    a.performMavLogic(wanted.Agent, oboUser, wanted.ScopeName, wanted.CollectionName, false, wanted.Key, "", forceNonFatal,
                      serverGroup, std::move(*only.Internal),
                      [self = shared_from_this(), held](std::optional<transactionGetDoc> doc, base::Error err) {
                        if (err) {
                          (*held)(transactionGetMultiSignalContinue, std::move(err));
                          return;
                        }
                        transactionGetMultiSpecResult& shown = self->alreadyFetched.front();
                        shown.Internal = std::move(doc);
                        // The decision may have read the document again.
                        self->fetchedCas_[shown.Spec.index] = shown.Internal ? shown.Internal->Cas : 0;
                        (*held)(transactionGetMultiSignalCompleted, {});
                      });
    return;
  }
  // A set, so several documents staged by one transaction count once. Two documents staged by T1
  // and one plain document give a size of 1; one staged by T1 and one by T2 give 2 and a reset.
  std::set<std::string> others;
  for (const transactionGetMultiSpecResult& r : alreadyFetched) {
    if (r.Internal && r.Internal->TxnMeta && !r.Internal->TxnMeta->ID.Transaction.empty() &&
        r.Internal->TxnMeta->ID.Transaction != a.transactionID)
      others.insert(r.Internal->TxnMeta->ID.Transaction);
  }
  if (others.empty()) {
    cb(transactionGetMultiSignalCompleted, {});
  } else if (others.size() == 1) {
    cb(transactionGetMultiSignalContinue, {});
  } else {
    a.logger->logDebugf(a.id,
                        "Documents known to be involved in {} other transactions. Too complex to detect read skew. "
                        "Resetting & retrying.",
                        others.size());
    cb(transactionGetMultiSignalResetAndRetry, {});
  }
}

// Decides between the values before and after the one other transaction, T1, by reading its ATR
// entry. A pending or aborted T1 leaves the current bodies valid. A committed one means its staged
// values count, once every document it changed has been read late enough.
void transactionGetMultiManager::readSkewResolution(SignalCallback cb) {
  transactionAttempt& a = *txnAttempt;
  a.logger->logDebugf(a.id, "GetMulti - read skew resolution, alreadyFetched: {} documents", alreadyFetched.size());
  if (alreadyFetched.size() < 2) {
    a.logger->logWarnf(a.id, "Unexpected number of documents for read skew resolution: {}. At least 2 expected.",
                       alreadyFetched.size());
    cb(transactionGetMultiSignalResetAndRetry, {});
    return;
  }
  std::string t1Attempt;
  jsonTxnXattrATR t1Atr;
  for (const transactionGetMultiSpecResult& r : alreadyFetched) {
    if (!getMultiStagedByOther(r, a.id)) continue;
    const jsonTxnXattr& meta = *r.Internal->TxnMeta;
    // The first match fixes T1, and the others must name the same attempt. Two attempts of one
    // transaction pass the earlier count by transaction, so they are caught here.
    if (t1Attempt.empty()) {
      t1Attempt = meta.ID.Attempt;
      t1Atr = meta.ATR;
    } else if (meta.ID.Attempt != t1Attempt) {
      a.logger->logWarnf(a.id,
                         "Documents involved in more than one other transaction during read skew resolution. This "
                         "should not be the case.");
      cb(transactionGetMultiSignalResetAndRetry, {});
      return;
    }
  }
  if (t1Attempt.empty()) {
    a.logger->logWarnf(a.id, "No other transaction found during read skew resolution. This should not be the case.");
    cb(transactionGetMultiSignalResetAndRetry, {});
    return;
  }
  auto held = std::make_shared<SignalCallback>(std::move(cb));
  a.getTxnState(
      t1Atr.BucketName, t1Atr.ScopeName, t1Atr.CollectionName, t1Atr.DocID, t1Attempt,
      [self = shared_from_this(), held, t1Attempt](std::optional<jsonAtrAttempt> entry, TransactionClock::time_point,
                                                   std::optional<classifiedError> cerr) {
        if (cerr) {
          if (base::Is(cerr->Source, ErrTimeout)) {
            (*held)(self->mode == transactionGetMultiModePrioritiseReadSkewDetection
                        ? transactionGetMultiSignalRetry
                        : transactionGetMultiSignalBoundExceeded,
                    {});
          } else {
            (*held)(transactionGetMultiSignalContinue,
                    self->txnAttempt->operationFailed(
                        {*cerr, false, false, self->forceNonFatal, TransactionErrorReasonTransactionFailed}));
          }
          return;
        }
        // Splits the documents that exist by whether T1 staged them. Absent ones go into neither
        // list, and Result would leave them out in any case.
        std::vector<transactionGetMultiSpecResult> inT1, notInT1;
        for (const transactionGetMultiSpecResult& r : self->alreadyFetched) {
          if (!r.Internal) continue;
          const bool in = r.Internal->TxnMeta && r.Internal->TxnMeta->ID.Attempt == t1Attempt;
          (in ? inT1 : notInT1).push_back(r);
        }
        auto wantedOf = [](const std::vector<transactionGetMultiSpecResult>& rs) {
          std::vector<TransactionGetMultiSpec> out;
          for (const transactionGetMultiSpecResult& r : rs) out.push_back(r.Spec);
          return out;
        };
        if (!entry) {
          // A missing entry may mean that T1 finished after its documents were fetched, so those
          // documents are read once more and the rest are kept. The phase records this, so a
          // second missing entry is settled below without another such fetch.
          if (self->phase != transactionGetMultiPhaseResolvingT1ATREntryMissing) {
            self->toFetch = wantedOf(inT1);
            self->alreadyFetched = std::move(notInT1);
            self->phase = transactionGetMultiPhaseResolvingT1ATREntryMissing;
            (*held)(transactionGetMultiSignalRetry, {});
          } else {
            (*held)(inT1.empty() ? transactionGetMultiSignalResetAndRetry : transactionGetMultiSignalCompleted, {});
          }
          return;
        }
        const std::string& st = entry->State;
        // T1 had not committed when its entry was read, so none of its staged values count and the
        // fetched bodies are the right ones.
        if (st == jsonAtrStatePending || st == jsonAtrStateAborted) {
          (*held)(transactionGetMultiSignalCompleted, {});
          return;
        }
        if (st == jsonAtrStateCommitted && self->phase == transactionGetMultiPhaseSubsequentToFirstDocFetch) {
          // Looks for documents that T1 changed but that showed no staged write when fetched. They
          // may have been read before T1 staged them, and so may hold values older than its
          // commit.
          std::vector<transactionGetMultiSpecResult> before = self->documentsAlreadyFetchedWereInTransaction(*entry);
          if (before.empty()) {
            self->takeT1Values(t1Attempt);
            (*held)(transactionGetMultiSignalCompleted, {});
            return;
          }
          // Compares by index, so a key that was requested twice is still told apart.
          auto isBefore = [&before](const transactionGetMultiSpecResult& r) {
            return std::any_of(before.begin(), before.end(),
                               [&r](const transactionGetMultiSpecResult& b) { return b.Spec.index == r.Spec.index; });
          };
          std::vector<transactionGetMultiSpecResult> keep;
          for (transactionGetMultiSpecResult& r : self->alreadyFetched)
            if (r.Internal && !isBefore(r)) keep.push_back(std::move(r));
          self->phase = transactionGetMultiPhaseDiscoveredDocsInT1;
          // Suppose A was staged by T1 and B was plain but listed in its entry. Only B is read
          // again, and since T1 is already committed, B now shows either its staged write or the
          // value T1 has written.
          self->toFetch = wantedOf(before);
          self->alreadyFetched = std::move(keep);
          (*held)(transactionGetMultiSignalRetry, {});
          return;
        }
        // The listed documents have been read again since the commit was seen. Those still staged
        // take their staged value, and the plain ones already hold what T1 wrote, so together they
        // show the state after T1.
        if (st == jsonAtrStateCommitted && self->phase == transactionGetMultiPhaseDiscoveredDocsInT1) {
          self->takeT1Values(t1Attempt);
          (*held)(transactionGetMultiSignalCompleted, {});
          return;
        }
        (*held)(transactionGetMultiSignalResetAndRetry, {});
      });
}

// Returns the fetched documents that carry no transaction metadata and yet appear among T1's
// inserts, replaces or removes. Bucket, scope, collection and key must all match, because the same
// key can exist in several collections.
std::vector<transactionGetMultiSpecResult> transactionGetMultiManager::documentsAlreadyFetchedWereInTransaction(
    const jsonAtrAttempt& t1) const {
  std::vector<transactionGetMultiSpecResult> out;
  for (const transactionGetMultiSpecResult& r : alreadyFetched) {
    if (!r.Internal || r.Internal->TxnMeta) continue;
    const std::string bucket = getMultiBucketOf(r.Spec);
    auto listed = [&](const std::vector<jsonAtrMutation>& list) {
      return std::any_of(list.begin(), list.end(), [&](const jsonAtrMutation& m) {
        return m.BucketName == bucket && m.ScopeName == r.Spec.ScopeName &&
               m.CollectionName == r.Spec.CollectionName && m.DocID == r.Spec.Key;
      });
    };
    if (listed(t1.Inserts) || listed(t1.Replaces) || listed(t1.Removes)) out.push_back(r);
  }
  return out;
}

// Makes the documents staged by T1 look as they will once its commit is written out. Call it only
// when T1 is known to be committed. fetchedCas_ is left alone, so the confirming round still
// compares the CAS that was fetched.
void transactionGetMultiManager::takeT1Values(const std::string& t1Attempt) {
  for (transactionGetMultiSpecResult& r : alreadyFetched) {
    if (!r.Internal || !r.Internal->TxnMeta || r.Internal->TxnMeta->ID.Attempt != t1Attempt) continue;
    const std::string& type = r.Internal->TxnMeta->Operation.Type;
    if (type == txnOpTypeRemove) {
      // A committed removal means no document, and an empty Internal makes Result leave it out.
      r.Internal.reset();
      continue;
    }
    if (type != txnOpTypeInsert && type != txnOpTypeReplace) continue;
    auto [value, flags] = transactionAttempt::stagedValueOf(*r.Internal);
    r.Internal->Body = std::move(value);
    r.Internal->Flags = flags;
    // The staged value may sit on a tombstone. Without this mark Result would see Deleted and drop
    // a document that T1 has inserted.
    r.tookT1Value = true;
  }
}

// Builds the answer from alreadyFetched, keyed by request index because reads complete in any
// order. Absent documents get no entry: of three requests with the second missing, only indexes 0
// and 2 are filled.
TransactionGetMultiResult transactionGetMultiManager::Result() const {
  TransactionGetMultiResult out;
  for (const transactionGetMultiSpecResult& r : alreadyFetched) {
    if (!r.Internal) continue;
    const transactionGetDoc& d = *r.Internal;
    std::string value = d.Body;
    uint32_t flags = d.Flags;
    // Values settled by performMavLogic or takeT1Values are shown as they are. The rest still need
    // the attempt's own staged writes applied.
    if (!singleDocPath_ && !r.tookT1Value) {
      // As the single get shows them: the attempt's own staged writes, and no tombstones.
      if (d.TxnMeta && d.TxnMeta->ID.Attempt == txnAttempt->id) {
        const std::string& type = d.TxnMeta->Operation.Type;
        if (type == txnOpTypeInsert || type == txnOpTypeReplace) {
          std::tie(value, flags) = transactionAttempt::stagedValueOf(d);
        } else {
          // The attempt's own staged removal hides the document from its own later reads.
          continue;
        }
      } else if (d.Deleted) {
        continue;
      }
    }
    out.Values[r.Spec.index] = std::move(value);
    out.Flags[r.Spec.index] = flags;
  }
  return out;
}

// Registers the get as an operation of the attempt and checks under the lock that it is allowed.
// endOp runs once on either path and before the caller's callback.
void transactionAttempt::GetMulti(TransactionGetMultiOptions opts,
                                  Continuation<std::optional<TransactionGetMultiResult>, base::Error> cb) {
  logger->logInfof(id, "Performing getMulti for {} documents. non fatal enabled: {}", opts.Specs.size(),
                   enableNonFatalGets);
  auto held = std::make_shared<Continuation<std::optional<TransactionGetMultiResult>, base::Error>>(std::move(cb));
  beginOpAndLock([self = shared_from_this(), opts = std::move(opts), held](UnlockFn unlock, EndOpFn endOp) mutable {
    base::Error refused = self->checkCanPerformOpLocked();
    // Released before the callback or any read starts, so neither runs while the attempt is
    // locked.
    unlock();
    if (refused) {
      endOp();
      (*held)(std::nullopt, std::move(refused));
      return;
    }
    std::shared_ptr<transactionGetMultiManager> m = transactionGetMultiManager::New(self, opts);
    // The callback holds the manager, which keeps it alive until Result has been read. Result is
    // asked for only on success, since a failed get may hold only part of the documents.
    m->doGetMulti([m, held, endOp](base::Error err) {
      std::optional<TransactionGetMultiResult> res;
      if (!err) res = m->Result();
      endOp();
      (*held)(std::move(res), std::move(err));
    });
  });
}

// Without a current attempt the error is returned directly and cb is never called. Otherwise the
// return value is empty and the outcome, good or bad, arrives through cb.
base::Error Transaction::GetMulti(TransactionGetMultiOptions opts, TransactionGetMultiCallback cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return ErrNoAttempt;
  a->GetMulti(std::move(opts),
              [a, cb = std::move(cb)](std::optional<TransactionGetMultiResult> res, base::Error err) mutable {
                // If the get failed and the attempt is not to be rolled back, the cleanup request
                // comes first and the callback is handed to it, so the caller hears of the failure
                // only afterwards.
                if (!err || a->ShouldRollback()) {
                  cb(std::move(res), std::move(err));
                  return;
                }
                auto held = std::make_shared<TransactionGetMultiCallback>(std::move(cb));
                a->ensureCleanUpRequest([held, err]() { (*held)(std::nullopt, err); });
              });
  return {};
}

}  // namespace quillon
