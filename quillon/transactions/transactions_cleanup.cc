/*
 * Finishes or undoes the staged writes of a transaction attempt and then deletes the attempt's
 * entry from its ATR document. Requests enter a bounded queue, from which the worker thread or a
 * forced drain takes them, and both lead to CleanupAttempt. That method checks forward
 * compatibility, looks up and settles the documents one by one, and touches the ATR only when they
 * all went through. Asynchronous calls are turned into blocking ones by awaitOne, so an attempt
 * runs top to bottom on one thread. Shared state is the queue, the stop context and the atomic
 * resource-unit counters, which successful and failed operations both feed.
 */
#include "quillon/transactions/transactions_cleanup.h"

#include <utility>

#include "base/timer.h"
#include "quillon/agent/agent.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/kv/kvmux.h"
#include "quillon/ops/crud.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_hooks.h"
#include "quillon/transactions/transactions_utils.h"

namespace quillon {

namespace {

// Flags a committed document gets: JSON, and the one-byte ATR body's binary form.
constexpr uint32_t kJSONCommonFlags = 0x02000000;
constexpr uint32_t kBinaryCommonFlags = 0x03000000;
// A failing request older than this is worth a second warning.
constexpr base::Duration kSeriousCleanupAge = std::chrono::hours(2);

// The stage names double as the failure flag in CleanupAttempt, where an empty name means success,
// so none of them may be empty.
constexpr std::string_view kStageForwardCompat = "forward compatability";
constexpr std::string_view kStageCleanupDocs = "cleanup docs";
constexpr std::string_view kStageCleanupATR = "cleanup atr";

// Starts an asynchronous step and blocks the calling thread until it delivers. The channel is
// shared with the step's callback, so a late wake-up never touches freed state.
template <class T, class Start>
T awaitOne(Start start) {
  // One slot lets a callback that runs inside start, on this very thread, leave its value before
  // Receive is reached. With no slot, TrySend would find no waiting receiver and the value would
  // be lost.
  auto ch = base::Channel<T>::New(1);
  start([ch](T v) { (void)ch.TrySend(std::move(v)); });
  // The background context is never cancelled and nothing closes the channel, so the wait ends
  // only with a value and the double dereference below relies on that. In return, start must lead
  // to a delivery on every path, or the thread blocks for good.
  base::Result<std::optional<T>> got = ch.Receive(base::Context::Background());
  return std::move(**got);
}

// Runs one hook and returns its error, empty when the hook lets the cleanup go on. The hook may
// answer from another thread, so deliver is copied into its callback, while call can be captured
// by reference because this frame waits for the answer.
base::Error awaitHook(const std::function<void(TransactionHookCallback)>& call) {
  return awaitOne<base::Error>([&](auto deliver) { call([deliver](base::Error err) { deliver(std::move(err)); }); });
}

// Either err is set and result is empty, or err is empty and result holds the answer. Callers test
// err first and dereference result without a further check.
template <class R>
struct opOutcome {
  std::optional<R> result;
  base::Error err;
};

// Sends through send(opts, callback) and waits for the answer; a refusal at once is the error.
template <class R, class Send>
opOutcome<R> awaitOp(Send send) {
  // There are two ways to an answer: the callback, or a refusal returned by send itself, in which
  // case the error in sent is delivered here to end the wait. The result is copied out of res
  // inside the callback, and res is read only when err is empty.
  return awaitOne<opOutcome<R>>([&](auto deliver) {
    OpResult sent = send([deliver](const R* res, const base::Error& err) {
      deliver(err ? opOutcome<R>{std::nullopt, err} : opOutcome<R>{*res, {}});
    });
    if (!sent) deliver(opOutcome<R>{std::nullopt, sent.error()});
  });
}

// The key-value level of a request's documents: an unset level writes without durability.
memd::DurabilityLevel coreDurabilityLevel(TransactionDurabilityLevel level) {
  if (level == TransactionDurabilityLevelUnknown) return memd::DurabilityLevel{};
  // A level the conversion rejects ends up with the same default value as an unset one, so this
  // function has no failure to report.
  base::Result<memd::DurabilityLevel> l = transactionsDurabilityLevelToMemd(level);
  return l ? *l : memd::DurabilityLevel{};
}

std::string md(const std::string& s) { return fmt::format("<md>{}</md>", s); }

// Only the bucket, collection and scope names are ever wrapped. The ATR key, attempt ID, state and
// age stay plain in both forms, so a log line can still be matched to its attempt.
std::string requestText(const TransactionsCleanupRequest& r, bool wrap) {
  return fmt::format("bucket: {}, collection: {}, scope: {}, atr: {}, attempt: {}, state: {}, age: {}",
                     wrap ? md(r.AtrBucketName) : r.AtrBucketName, wrap ? md(r.AtrCollectionName) : r.AtrCollectionName,
                     wrap ? md(r.AtrScopeName) : r.AtrScopeName, r.AtrID, r.AttemptID,
                     transactionAttemptStateString(r.State), base::FormatDuration(r.Age));
}

// Builds the outcome by position, so the order here must match the field order of
// TransactionsCleanupAttempt. Five neighbouring fields are strings, and swapping two of them would
// still compile.
TransactionsCleanupAttempt outcomeOf(const std::shared_ptr<TransactionsCleanupRequest>& req, bool success,
                                     bool regular) {
  return {success,           regular,           req->AttemptID, req->AtrID, req->AtrCollectionName,
          req->AtrScopeName, req->AtrBucketName, req};
}

// Deletes the whole transaction attribute, which takes the staged content and the link to the
// attempt with it. A repeated cleanup then finds no such attribute in perDoc and skips the
// document.
SubDocOp removeTxnOp() {
  return SubDocOp{memd::SubDocOpDelete, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt};
}

}  // namespace

std::string TransactionsCleanupRequest::String() const {
  return requestText(*this, log_detail::global_redaction_level.load(std::memory_order_relaxed) != RedactNone);
}

std::string TransactionsCleanupRequest::Redacted() const { return requestText(*this, true); }

std::string TransactionsCleanupAttempt::String() const {
  return fmt::format("bucket: {}, collection: {}, scope: {}, atr: {}, attempt: {}", AtrBucketName, AtrCollectionName,
                     AtrScopeName, AtrID, AttemptID);
}

// Turns the wait for the first configuration into a plain result. An error means that support is
// unknown, not that it is absent, and the callers in this code stop on it instead of assuming
// false.
base::Result<bool> agentSupportsBucketCapBlocking(Agent* agent, BucketCapability capability, std::string operationID,
                                                  std::chrono::steady_clock::time_point deadline) {
  struct answer {
    bool supported = false;
    base::Error err;
  };
  answer a = awaitOne<answer>([&](auto deliver) {
    base::Result<std::shared_ptr<PendingOp>> op = agent->Internal().BlockUntilFirstConfig(
        deadline, std::move(operationID), [deliver, capability](std::shared_ptr<const kvMuxState> st, base::Error err) {
          // A callback with neither a state nor an error is reported as ErrShutdown, so that st is
          // never dereferenced when null.
          if (err || !st) {
            deliver(answer{false, err ? err : ErrShutdown});
            return;
          }
          deliver(answer{st->HasBucketCapabilityStatus(capability, BucketCapabilityStatusSupported), {}});
        });
    // A call refused at once has no pending operation to wait for, so its error is delivered here
    // to release awaitOne.
    if (!op) deliver(answer{false, op.error()});
  });
  if (a.err) return std::unexpected(a.err);
  return a.supported;
}

// ---- The cleaner, its queue and worker.

stdTransactionsCleaner::stdTransactionsCleaner(const TransactionsConfig& c)
    : hooks_(c.Internal.CleanUpHooks ? c.Internal.CleanUpHooks : defaultTransactionCleanUpHooks()),
      qSize_(c.CleanupQueueSize),
      q_(base::Channel<std::shared_ptr<TransactionsCleanupRequest>>::New(c.CleanupQueueSize)),
      bucketAgentProvider_(c.BucketAgentProvider),
      docAgentProvider_(c.Internal.OpenedBucketAgentProvider ? c.Internal.OpenedBucketAgentProvider
                                                             : c.BucketAgentProvider),
      keyValueTimeout_(c.KeyValueTimeout),
      durabilityLevel_(c.DurabilityLevel) {
  // The context and its cancel function come as a pair: the worker gets a copy of the context, and
  // Close calls the function to wake it.
  std::tie(stopCtx_, stop_) = base::WithCancel(base::Context::Background());
}

stdTransactionsCleaner::~stdTransactionsCleaner() {
  // Must be set before Close, which reads it to decide whether a worker that is destroying its own
  // cleaner has to be detached. A std::thread member still joinable at its destruction would end
  // the program.
  destroying_ = true;
  Close();
}

std::shared_ptr<stdTransactionsCleaner> startCleanupThread(const TransactionsConfig& config) {
  auto c = std::make_shared<stdTransactionsCleaner>(config);
  // Without an agent provider the worker could not reach any ATR, so no thread is started and
  // Close finds nothing to join.
  if (!c->bucketAgentProvider_) return c;
  // Under closeMu_, so that a Close from the worker's first request sees the thread. The worker
  // keeps only a weak reference while it waits (so that dropping the cleaner closes it) and
  // shares ownership while it cleans a request.
  std::lock_guard g(c->closeMu_);
  // The thread gets copies of the queue and stop handles plus a bare address for logging.
  // Capturing c itself would keep the cleaner alive for as long as its worker runs, and dropping
  // the last outside reference would then no longer close it.
  c->worker_ = std::thread(
      [id = static_cast<const void*>(c.get()), weak = std::weak_ptr<stdTransactionsCleaner>(c), q = c->q_,
       stop = c->stopCtx_] { stdTransactionsCleaner::processQ(id, weak, q, stop); });
  return c;
}

std::shared_ptr<stdTransactionsCleaner> newStdCleaner(const TransactionsConfig& config) {
  return std::make_shared<stdTransactionsCleaner>(config);
}

bool stdTransactionsCleaner::AddRequest(std::shared_ptr<TransactionsCleanupRequest> req) {
  // A capacity of 0 would make the channel a hand-over, which TrySend only completes with a
  // waiting receiver; such a queue holds nothing.
  if (qSize_ == 0 || q_.TrySend(req)) LogExf(LogDebug, 0, "Not queueing request for: {}, limit size reached", *req);
  return true;
}

void stdTransactionsCleaner::processQ(const void* id, const std::weak_ptr<stdTransactionsCleaner>& weak,
                                      const base::Channel<std::shared_ptr<TransactionsCleanupRequest>>& q,
                                      const base::Context& stop) {
  LogExf(LogDebug, 0, "Starting cleanup for {}", id);
  for (;;) {
    // Sleeps until a request comes or Close cancels the context; a done context wins. Only the
    // worker's own handles are touched here: the cleaner may be gone.
    base::Result<std::optional<std::shared_ptr<TransactionsCleanupRequest>>> got = q.Receive(stop);
    // A cancelled wait gives an error and a closed queue gives an empty value; both end the
    // thread.
    if (!got || !got->has_value()) return;
    std::shared_ptr<stdTransactionsCleaner> self = weak.lock();
    // The cleaner can go away between the receive and this lock. The request just taken is then
    // dropped uncleaned.
    if (!self) return;
    self->cleanQueued(std::move(**got));
    // When that was the last reference, the cleaner is destroyed here, on this thread: its
    // Close has cancelled stop and detached this thread, which ends at the next Receive.
  }
}

// Cleans one request on the worker. When no agent can be had for the ATR's bucket, the request is
// logged and dropped, not queued again.
void stdTransactionsCleaner::cleanQueued(std::shared_ptr<TransactionsCleanupRequest> req) {
  base::Result<TransactionsBucketAgent> agent = bucketAgentProvider_(req->AtrBucketName);
  if (!agent) {
    LogExf(LogDebug, 0, "Failed to get agent for request: {}, err: {}", *req, agent.error().Message());
    return;
  }
  LogExf(LogSched, 0, "Running cleanup for request: {}", *req);
  CleanupAttempt(agent->Agent, agent->OboUser, req, true, [](TransactionsCleanupAttempt outcome) {
    if (!outcome.Success) LogExf(LogDebug, 0, "Cleanup attempt failed for entry: {}", outcome);
  });
}

void stdTransactionsCleaner::Close() {
  std::lock_guard g(closeMu_);
  // Cancelling has to come before the join: a worker asleep on an empty queue wakes only through
  // this context, and the join would otherwise never return.
  stop_();
  LogExf(LogDebug, 0, "Stopping cleanup for {}", static_cast<const void*>(this));
  // Not joinable means that no worker was started, or that an earlier Close has already joined it.
  // This is what makes repeated calls harmless.
  if (!worker_.joinable()) return;
  // A thread cannot join itself, so the join is only for callers on other threads.
  if (worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
    return;
  }
  // On the worker itself: from a hook of its request, where the worker shares ownership, or from
  // the destructor when that request's end dropped the last reference. The worker ends at its
  // next wait. Left joinable in the first case, so that the destructor, which can then only run
  // on the worker, detaches it.
  if (destroying_) worker_.detach();
}

// Works in two passes: it first empties the queue into taken, then cleans what it took. The total
// is therefore fixed before the first outcome arrives, and requests queued during the cleaning
// wait for the next drain or the worker.
void stdTransactionsCleaner::ForceCleanupQueue(TransactionsForceCleanupCallback cb) {
  std::vector<std::shared_ptr<TransactionsCleanupRequest>> taken;
  for (;;) {
    base::Result<std::optional<std::shared_ptr<TransactionsCleanupRequest>>> got = q_.TryReceive();
    if (!got || !got->has_value()) break;
    taken.push_back(std::move(**got));
  }
  // With nothing taken, add would never run, so the callback has to be answered here.
  if (taken.empty()) {
    cb({});
    return;
  }

  // Shared by every copy of add, so it lives until the last of them is gone. n is written before
  // the first cleanup starts and only read afterwards.
  struct drain {
    std::mutex mu;  // guards outcomes and cb
    std::vector<TransactionsCleanupAttempt> outcomes;
    std::size_t n = 0;
    TransactionsForceCleanupCallback cb;
  };
  auto d = std::make_shared<drain>();
  d->n = taken.size();
  d->cb = std::move(cb);
  auto add = [d](TransactionsCleanupAttempt outcome) {
    TransactionsForceCleanupCallback done;
    std::vector<TransactionsCleanupAttempt> all;
    {
      std::lock_guard g(d->mu);
      d->outcomes.push_back(std::move(outcome));
      // Only the outcome that completes the count goes on. With three requests of which one has no
      // agent, the first two calls return here and the third finds size 3 equal to n, then takes
      // the list and the callback.
      if (d->outcomes.size() != d->n) return;
      all = std::move(d->outcomes);
      done = std::move(d->cb);
    }
    // Outside the lock: the caller may drain again or read the queue from its callback.
    done(std::move(all));
  };
  for (const std::shared_ptr<TransactionsCleanupRequest>& req : taken) {
    base::Result<TransactionsBucketAgent> agent = bucketAgentProvider_(req->AtrBucketName);
    if (!agent) {
      // A request without an agent still has to add an outcome; otherwise the count would stay
      // below n and the callback would never run.
      add(outcomeOf(req, false, true));
      continue;
    }
    CleanupAttempt(agent->Agent, agent->OboUser, req, true, add);
  }
}

// Reads the counters and sets them back to zero. Two answers with 3 read and 0 write units, then 0
// read and 5 write units, give 2 operations, 3 read and 5 write; a second call right after gives
// none.
std::optional<TransactionResourceUnitResult> stdTransactionsCleaner::GetAndResetResourceUnits() {
  const uint32_t ops = numResourceUnitOps_.exchange(0);
  if (ops == 0) return std::nullopt;
  const uint32_t read = readUnits_.exchange(0);
  const uint32_t write = writeUnits_.exchange(0);
  return TransactionResourceUnitResult{ops, read, write};
}

// Takes the oldest queued request without waiting, or returns null when there is none. The caller
// then owns the job of cleaning it, since the worker will no longer see it.
std::shared_ptr<TransactionsCleanupRequest> stdTransactionsCleaner::PopRequest() {
  base::Result<std::optional<std::shared_ptr<TransactionsCleanupRequest>>> got = q_.TryReceive();
  if (!got || !got->has_value()) return nullptr;
  return std::move(**got);
}

int32_t stdTransactionsCleaner::QueueLength() const { return static_cast<int32_t>(q_.Len()); }

void stdTransactionsCleaner::updateResourceUnits(const std::optional<ResourceUnitResult>& units) {
  // An answer without units is not counted as an operation either, so NumOps is the number of
  // answers that reported units, not of requests sent.
  if (!units) return;
  numResourceUnitOps_.fetch_add(1);
  readUnits_.fetch_add(static_cast<uint32_t>(units->ReadUnits));
  writeUnits_.fetch_add(static_cast<uint32_t>(units->WriteUnits));
}

void stdTransactionsCleaner::updateResourceUnitsError(const base::Error& err) {
  if (!err) return;
  // A failed operation can carry units too, but only inside a KeyValueError; other errors, such as
  // a failed hook, add nothing.
  if (const KeyValueError* kv = base::As<KeyValueError>(err)) updateResourceUnits(kv->Internal.ResourceUnits);
}

// ---- Attempt cleanup.

struct stdTransactionsCleaner::docPhase {
  memd::DurabilityLevel durabilityLevel{};
  base::Duration durabilityTimeout{};
  std::chrono::steady_clock::time_point deadline{};
};

// Each step runs only while failedAt is empty. Documents go before the ATR entry because the entry
// is the record of the attempt: when a document fails, the entry is left in place and the attempt
// stays visible there. Success or failure, the callback runs once, at the end.
void stdTransactionsCleaner::CleanupAttempt(Agent* atrAgent, const std::string& oboUser,
                                            std::shared_ptr<TransactionsCleanupRequest> req, bool regular,
                                            TransactionsCleanupAttemptCallback cb) {
  LogExf(LogSched, 0, "Cleaning up attempt {} with {}", req->AttemptID, static_cast<const void*>(this));
  std::string_view failedAt;
  if (req->ForwardCompat) {
    base::Result<forwardCompatCheckResult> fc =
        checkForwardCompatability(forwardCompatStage::CleanupEntry, &*req->ForwardCompat);
    // A retry verdict fails too: the worker does not come back to a request.
    if (!fc || !fc->compatible) failedAt = kStageForwardCompat;
  }
  if (failedAt.empty() && cleanupDocs(*req)) failedAt = kStageCleanupDocs;
  if (failedAt.empty()) {
    base::Error hookErr = awaitHook([&](TransactionHookCallback done) { hooks_->BeforeATRRemove(req->AtrID, std::move(done)); });
    if (hookErr) {
      // A hook answering ErrPathNotFound stands for an entry that is already gone: the removal is
      // skipped and the attempt counts as cleaned.
      if (!base::Is(hookErr, ErrPathNotFound)) failedAt = kStageCleanupATR;
    } else if (cleanupATR(atrAgent, oboUser, *req)) {
      failedAt = kStageCleanupATR;
    }
  }
  if (!failedAt.empty()) {
    LogExf(LogWarn, 0, "Cleanup attempt {} with {} failed at {} check", *req, static_cast<const void*>(this), failedAt);
    // The comparison is strict: a failing request aged exactly 2 hours gets one warning, one aged
    // 3 hours gets both.
    if (req->Age > kSeriousCleanupAge)
      LogExf(LogWarn, 0,
             "Cleanup request is {} old which could indicate a serious error - please raise with support.",
             base::FormatDuration(req->Age));
  }
  cb(outcomeOf(req, failedAt.empty(), regular));
}

base::Error stdTransactionsCleaner::cleanupDocs(TransactionsCleanupRequest& req) {
  docPhase phase;
  phase.durabilityLevel = coreDurabilityLevel(req.DurabilityLevel);
  const transactionsMutationTimeoutsResult t = transactionsMutationTimeouts(keyValueTimeout_, req.DurabilityLevel);
  phase.deadline = t.deadline;
  phase.durabilityTimeout = t.durabilityTimeout;

  // Points at the vectors inside req, so no records are copied; req has to outlive the loop below.
  // Any state other than committed or aborted leaves this empty: no document is touched, and the
  // attempt moves straight on to its ATR entry.
  std::vector<std::pair<docList, const std::vector<TransactionsDocRecord>*>> lists;
  if (req.State == TransactionAttemptStateCommitted) {
    lists = {{docList::CommitInsRep, &req.Inserts}, {docList::CommitInsRep, &req.Replaces},
             {docList::CommitRem, &req.Removes}};
  } else if (req.State == TransactionAttemptStateAborted) {
    lists = {{docList::RollbackIns, &req.Inserts}, {docList::RollbackRepRem, &req.Replaces},
             {docList::RollbackRepRem, &req.Removes}};
  }
  for (const auto& [list, docs] : lists) {
    // The first failing document ends the whole phase. Documents handled before it stay settled,
    // as nothing is rolled back here.
    if (base::Error err = cleanupList(list, req.AttemptID, *docs, phase)) return err;
  }
  return {};
}

base::Error stdTransactionsCleaner::cleanupList(docList list, const std::string& attemptID,
                                                const std::vector<TransactionsDocRecord>& docs, const docPhase& phase) {
  // Only the commit lists ask perDoc to compare checksums. A rollback throws the staged content
  // away, so a body changed since staging does not matter to it.
  const bool committed = list == docList::CommitInsRep || list == docList::CommitRem;
  for (const TransactionsDocRecord& doc : docs) {
    base::Result<TransactionsBucketAgent> agent = docAgentProvider_(doc.BucketName);
    if (!agent) {
      LogDebugf("Failed to get agent for bucket: {}, collection: {}, scope: {}, id: {}, err: {}", doc.BucketName,
                doc.CollectionName, doc.ScopeName, doc.ID, agent.error().Message());
      return agent.error();
    }
    base::Result<std::optional<transactionCleanupDoc>> view =
        perDoc(committed, attemptID, doc, agent->Agent, agent->OboUser);
    if (!view) return view.error();
    // An empty view means that this document needs nothing from the attempt, so neither the hook
    // nor a write follows and the loop moves on.
    if (!view->has_value()) continue;

    // Each list has its own hook, called after the lookup and just before the write. An error from
    // it stops the phase with this document unwritten.
    base::Error hookErr = awaitHook([&](TransactionHookCallback done) {
      switch (list) {
        case docList::CommitInsRep:
          return hooks_->BeforeCommitDoc(doc.ID, std::move(done));
        case docList::CommitRem:
          return hooks_->BeforeRemoveDocStagedForRemoval(doc.ID, std::move(done));
        case docList::RollbackIns:
          return hooks_->BeforeRemoveDoc(doc.ID, std::move(done));
        case docList::RollbackRepRem:
          return hooks_->BeforeRemoveLinks(doc.ID, std::move(done));
      }
    });
    if (hookErr) return hookErr;
    if (base::Error err = docAction(list, doc, **view, agent->Agent, agent->OboUser, phase)) return err;
  }
  return {};
}

// Looks a document up and decides whether the attempt still has work on it. An error stops the
// cleanup; an empty optional means skip, and comes back when the document or its transaction
// attribute is missing, when another attempt has staged there, or when the checksum no longer
// matches.
base::Result<std::optional<transactionCleanupDoc>> stdTransactionsCleaner::perDoc(bool crc32MatchStaging,
                                                                              const std::string& attemptID,
                                                                              const TransactionsDocRecord& doc,
                                                                              Agent* agent, const std::string& oboUser) {
  if (base::Error err = awaitHook([&](TransactionHookCallback done) { hooks_->BeforeDocGet(doc.ID, std::move(done)); }))
    return std::unexpected(err);
  // Covers the capability check and the lookup together, and is computed anew per document, apart
  // from the shared write deadline. A timeout of zero or less gives the zero time point, which
  // stands for no deadline.
  const std::chrono::steady_clock::time_point deadline =
      keyValueTimeout_ > base::Duration::zero() ? base::Timer::Due(keyValueTimeout_)
                                                : std::chrono::steady_clock::time_point{};
  base::Result<bool> binaryXattr =
      agentSupportsBucketCapBlocking(agent, BucketCapabilityBinaryXattr, "commitInsRepDocs", deadline);
  if (!binaryXattr) return std::unexpected(binaryXattr.error());

  LookupInOptions opts;
  opts.Key = memd::Bytes::Copy(doc.ID);
  // Staged inserts live in tombstones, which a lookup without this flag would report as not found,
  // and they would then be skipped.
  opts.Flags = memd::SubdocDocFlagAccessDeleted;
  // Results are read by position below: 0 is the document's metadata, 1 the transaction attribute,
  // 2 the binary body. The third path is appended only when the bucket supports it, so the first
  // two keep their places.
  opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(documentXattrPath), std::nullopt},
              SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(txnXattrPath), std::nullopt}};
  if (*binaryXattr)
    opts.Ops.push_back(SubDocOp{memd::SubDocOpGet,
                                static_cast<SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagBinaryXattr),
                                std::string(txnXattrBinPath), std::nullopt});
  opts.Common.CollectionName = doc.CollectionName;
  opts.Common.ScopeName = doc.ScopeName;
  opts.Common.Deadline = deadline;
  opts.Common.User = oboUser;
  // Taken before the send, because opts is moved into LookupIn and its list cannot be relied on
  // afterwards.
  const std::size_t paths = opts.Ops.size();
  opOutcome<LookupInResult> got = awaitOp<LookupInResult>(
      [&](LookupInCallback cb) { return agent->LookupIn(std::move(opts), std::move(cb)); });
  if (got.err) {
    updateResourceUnitsError(got.err);
    // A document that no longer exists has nothing staged on it, so this counts as done and not as
    // a failure.
    if (base::Is(got.err, ErrDocumentNotFound)) return std::nullopt;
    LogDebugf("Failed to lookup doc for bucket: {}, collection: {}, scope: {}, id: {}, err: {}", doc.BucketName,
              doc.CollectionName, doc.ScopeName, doc.ID, got.err.Message());
    return std::unexpected(got.err);
  }
  const LookupInResult& res = *got.result;
  updateResourceUnits(res.Internal.ResourceUnits);
  // Guards the fixed indexes below against an answer shorter than the request.
  if (res.Ops.size() != paths)
    return std::unexpected(base::Error::New("document lookup answered a wrong number of paths"));
  if (res.Ops[0].Err) return std::unexpected(res.Ops[0].Err);
  if (res.Ops[1].Err) return std::nullopt;  // no "txn": nothing staged here
  base::Result<jsonTxnXattr> txn = decodeTxnXattr(res.Ops[1].Value.view());
  if (!txn) return std::unexpected(txn.error());
  // A later attempt may have staged its own change on this document. Its data must not be touched,
  // so only a matching attempt ID goes further.
  if (txn->ID.Attempt != attemptID) return std::nullopt;
  base::Result<transactionDocMeta> meta = decodeTransactionDocMeta(res.Ops[0].Value.view());
  if (!meta) return std::unexpected(meta.error());
  // The body was changed after staging: the staged content is no longer the one to commit.
  if (crc32MatchStaging && meta->CRC32 != txn->Operation.CRC32) return std::nullopt;

  transactionCleanupDoc view;
  // With only two paths requested, or with the binary path absent from the document, the staged
  // JSON text inside the attribute is used instead.
  if (res.Ops.size() > 2 && !res.Ops[2].Err) {
    view.Body = res.Ops[2].Value.str();
  } else {
    view.Body = txn->Operation.Staged.bytes;
  }
  view.TxnMeta = std::move(*txn);
  view.DocMeta = std::move(*meta);
  // Carried into docAction, where updates and deletes are tied to the version of the document that
  // was checked here.
  view.Cas = res.Cas;
  view.Deleted = res.Internal.IsDeleted;
  return view;
}

base::Error stdTransactionsCleaner::docAction(docList list, const TransactionsDocRecord& doc,
                                              const transactionCleanupDoc& view, Agent* agent, const std::string& oboUser,
                                              const docPhase& phase) {
  CommonKVOptions common;
  common.CollectionName = doc.CollectionName;
  common.ScopeName = doc.ScopeName;
  common.Deadline = phase.deadline;
  common.User = oboUser;

  auto mutateIn = [&](SubdocDocFlag flags, std::vector<SubDocOp> ops, uint32_t userFlags) {
    MutateInOptions opts;
    opts.Key = memd::Bytes::Copy(doc.ID);
    opts.Flags = flags;
    // The write succeeds only if the document is unchanged since perDoc read it. A concurrent
    // change comes back as an error, which fails the attempt instead of overwriting the newer
    // version.
    opts.Cas = view.Cas;
    opts.Ops = std::move(ops);
    opts.Common = common;
    opts.DurabilityLevel = phase.durabilityLevel;
    opts.DurabilityLevelTimeout = phase.durabilityTimeout;
    opts.userFlags = userFlags;
    return awaitOp<MutateInResult>([&](MutateInCallback cb) { return agent->MutateIn(std::move(opts), std::move(cb)); });
  };
  auto remove = [&] {
    DeleteOptions opts;
    opts.Key = memd::Bytes::Copy(doc.ID);
    opts.Cas = view.Cas;
    opts.Common = common;
    opts.DurabilityLevel = phase.durabilityLevel;
    opts.DurabilityLevelTimeout = phase.durabilityTimeout;
    return awaitOp<DeleteResult>([&](DeleteCallback cb) { return agent->Delete(std::move(opts), std::move(cb)); });
  };
  // Counts the units, and logs what the server refused.
  auto finish = [&](const auto& outcome) -> base::Error {
    const bool commit = list == docList::CommitInsRep || list == docList::CommitRem;
    if (outcome.err) {
      updateResourceUnitsError(outcome.err);
      if (commit) {
        LogDebugf("Failed to commit for bucket: {}, collection: {}, scope: {}, id: {}, err: {}", doc.BucketName,
                  doc.CollectionName, doc.ScopeName, doc.ID, outcome.err.Message());
      } else {
        LogDebugf("Failed to rollback for bucket: {}, collection: {}, scope: {}, id: {}, err: {}", doc.BucketName,
                  doc.CollectionName, doc.ScopeName, doc.ID, outcome.err.Message());
      }
      return outcome.err;
    }
    updateResourceUnits(outcome.result->Internal.ResourceUnits);
    return {};
  };

  switch (list) {
    case docList::CommitInsRep: {
      base::Result<bool> binaryXattr =
          agentSupportsBucketCapBlocking(agent, BucketCapabilityBinaryXattr, "createClientRecord", phase.deadline);
      if (!binaryXattr) return binaryXattr.error();
      uint32_t userFlags = 0;
      // Flags are set only when the bucket has the capability. A staged value of 0 counts as not
      // recorded and becomes kJSONCommonFlags, any other value is kept as it is, and without the
      // capability the flags stay 0.
      if (*binaryXattr) userFlags = view.TxnMeta.Aux.UserFlags != 0 ? view.TxnMeta.Aux.UserFlags : kJSONCommonFlags;
      if (view.Deleted) {
        // The staged insert's tombstone becomes the document: a plain store, no CAS to keep.
        SetOptions opts;
        opts.Key = memd::Bytes::Copy(doc.ID);
        opts.Value = memd::Bytes::Copy(view.Body);
        opts.Flags = userFlags;
        opts.Common = common;
        opts.DurabilityLevel = phase.durabilityLevel;
        opts.DurabilityLevelTimeout = phase.durabilityTimeout;
        return finish(
            awaitOp<StoreResult>([&](StoreCallback cb) { return agent->Set(std::move(opts), std::move(cb)); }));
      }
      // Removing the attribute and replacing the body travel in one mutation, so no reader sees
      // the new body with the old staging data still attached. The empty path addresses the whole
      // document.
      return finish(mutateIn(memd::SubdocDocFlagNone,
                             {removeTxnOp(), SubDocOp{memd::SubDocOpSetDoc, memd::SubdocFlag{}, "",
                                                      memd::Bytes::Copy(view.Body)}},
                             userFlags));
    }
    case docList::CommitRem:
      // Being listed under Removes is not enough: unless the staged operation is itself a remove,
      // the document is left alone and the step succeeds.
      if (view.TxnMeta.Operation.Type != txnOpTypeRemove) return {};
      return finish(remove());
    case docList::RollbackIns:
      // A tombstone is no visible document, so dropping the attribute is enough to undo the
      // insert, and the flag is needed to reach it. A live document is deleted whole.
      if (view.Deleted) return finish(mutateIn(memd::SubdocDocFlagAccessDeleted, {removeTxnOp()}, 0));
      return finish(remove());
    case docList::RollbackRepRem:
      // The body still holds its content from before the transaction, since the staged change sits
      // in the attribute alone. Dropping the attribute is the entire rollback.
      return finish(mutateIn(memd::SubdocDocFlagAccessDeleted, {removeTxnOp()}, 0));
  }
  return {};
}

// Deletes the attempt's entry by its path and sets no CAS: other attempts keep their entries in
// the same ATR document, and their writes must not make this one fail.
base::Error stdTransactionsCleaner::cleanupATR(Agent* atrAgent, const std::string& oboUser,
                                               TransactionsCleanupRequest& req) {
  // For an attempt ID of a1 the entry path is attempts.a1 and its commit marker is attempts.a1.p.
  const std::string entry = "attempts." + req.AttemptID;
  std::vector<SubDocOp> ops;
  // A pending entry gets its commit marker in the same mutation, so that a late COMMITTED write
  // of the attempt fails instead of recreating the entry.
  if (req.State == TransactionAttemptStatePending)
    ops.push_back(SubDocOp{memd::SubDocOpDictAdd, memd::SubdocFlagXattrPath, entry + ".p", memd::Bytes::Copy("null")});
  ops.push_back(SubDocOp{memd::SubDocOpDelete, memd::SubdocFlagXattrPath, entry, std::nullopt});
  // The level is filled in on the request itself, so the timeouts, the write below and the request
  // inside the reported outcome all show the same one.
  if (req.DurabilityLevel == TransactionDurabilityLevelUnknown) req.DurabilityLevel = durabilityLevel_;
  const transactionsMutationTimeoutsResult t = transactionsMutationTimeouts(keyValueTimeout_, req.DurabilityLevel);

  base::Result<bool> binaryXattr =
      agentSupportsBucketCapBlocking(atrAgent, BucketCapabilityBinaryXattr, "createClientRecord", t.deadline);
  if (!binaryXattr) return binaryXattr.error();

  MutateInOptions opts;
  opts.Key = memd::Bytes::Copy(req.AtrID);
  opts.Ops = std::move(ops);
  opts.Common.ScopeName = req.AtrScopeName;
  opts.Common.CollectionName = req.AtrCollectionName;
  opts.Common.Deadline = t.deadline;
  opts.Common.User = oboUser;
  opts.DurabilityLevel = coreDurabilityLevel(req.DurabilityLevel);
  opts.DurabilityLevelTimeout = t.durabilityTimeout;
  opts.userFlags = *binaryXattr ? kBinaryCommonFlags : 0;
  opOutcome<MutateInResult> got = awaitOp<MutateInResult>(
      [&](MutateInCallback cb) { return atrAgent->MutateIn(std::move(opts), std::move(cb)); });
  if (got.err) {
    updateResourceUnitsError(got.err);
    // Someone else may have cleaned the same attempt in the meantime. The goal is reached either
    // way, so this is a success.
    if (base::Is(got.err, ErrPathNotFound)) return {};  // the entry is gone already
    LogDebugf("Failed to cleanup ATR for request: {}, err: {}", req, got.err.Message());
    return got.err;
  }
  updateResourceUnits(got.result->Internal.ResourceUnits);
  return {};
}

}  // namespace quillon
