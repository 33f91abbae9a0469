/*
 * Looks for transaction attempts left in ATR documents past their expiry and hands them to the
 * cleaner. Locations come from the configured finder or from AddATRLocation, are registered once,
 * and reach the dispatch thread, which queues a first pass for them on a shared executor. A pass
 * learns this client's share of ATRs from ProcessClient, walks them with a pause before each,
 * scans their entries and then queues its successor. The stop signal ends the pauses and the queue
 * waits; locationsLock guards the location set and tasksLock the executor pointer. Close stops and
 * joins this work before it removes the client from the records.
 */
#include "quillon/transactions/transactions_lostcleanup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/json.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "quillon/agent/agent.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/core/retry_reason.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions.h"
#include "quillon/transactions/transactions_utils.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Bounds how many registered locations may wait for the dispatch thread; a further AddATRLocation
// blocks until there is room or the cleaner stops.
constexpr size_t newLocationQueueSize = 20;
// Spaces out passes that fail. A pass can fail before its first pause, so without this wait a
// broken location would be retried in a tight loop.
constexpr base::Duration passRetryWait = 1s;
// Counted separately for each location, from the moment its unregistering starts.
constexpr base::Duration unregisterTimeLimit = 500ms;

// A time-out whose retries met a collection the server no longer knows.
bool isCollectionOutdatedTimeout(const base::Error& err) {
  const TimeoutError* t = base::As<TimeoutError>(err);
  if (t == nullptr) return false;
  return std::any_of(t->RetryReasons.begin(), t->RetryReasons.end(), [](const RetryReason* r) {
    return r != nullptr && r->Equals(KVCollectionOutdatedRetryReason);
  });
}

// Wider than the test in runPasses, which knows just the two not-found errors. walk therefore
// answers ErrCollectionNotFound for whatever matches here, so that the location gets dropped.
bool isCollectionGone(const base::Error& err) {
  return base::Is(err, ErrCollectionNotFound) || base::Is(err, ErrScopeNotFound) || isCollectionOutdatedTimeout(err);
}

// Maps the state text stored in an ATR entry to the engine's state. Text outside these five gives
// no value, and scanEntries then leaves the entry alone rather than guess how to clean it.
std::optional<TransactionAttemptState> lostEntryState(std::string_view st) {
  if (st == jsonAtrStatePending) return TransactionAttemptStatePending;
  if (st == jsonAtrStateCommitted) return TransactionAttemptStateCommitted;
  if (st == jsonAtrStateCompleted) return TransactionAttemptStateCompleted;
  if (st == jsonAtrStateAborted) return TransactionAttemptStateAborted;
  if (st == jsonAtrStateRolledBack) return TransactionAttemptStateRolledBack;
  return std::nullopt;
}

// The record is filled by position: collection, scope, bucket, key. Reordering its fields would
// silently swap names, since the initialiser names none of them.
std::vector<TransactionsDocRecord> lostDocRecords(const std::vector<jsonAtrMutation>& muts) {
  std::vector<TransactionsDocRecord> out;
  out.reserve(muts.size());
  for (const jsonAtrMutation& m : muts) out.push_back({m.CollectionName, m.ScopeName, m.BucketName, m.DocID});
  return out;
}

}  // namespace

// Builds a cleaner that is idle: no thread runs until start(). The id made here is the name under
// which this client enters and later leaves the client records.
base::Result<std::unique_ptr<stdLostTransactionCleaner>> stdLostTransactionCleaner::New(
    const TransactionsConfig& config, std::shared_ptr<TransactionsCleaner> cleaner) {
  base::Result<std::string> id = base::NewUUID();
  if (!id) return std::unexpected(base::Wrap("could not make the lost-transaction cleaner's id", id.error()));
  std::unique_ptr<stdLostTransactionCleaner> c(new stdLostTransactionCleaner());
  c->uuid = std::move(*id);
  c->cleanupHooks = config.Internal.CleanUpHooks ? config.Internal.CleanUpHooks : defaultTransactionCleanUpHooks();
  c->clientRecordHooks =
      config.Internal.ClientRecordHooks ? config.Internal.ClientRecordHooks : defaultTransactionClientRecordHooks();
  c->numAtrs = config.Internal.NumATRs;
  c->cleanupWindow = config.CleanupWindow;
  c->cleaner = std::move(cleaner);
  c->keyValueTimeout = config.KeyValueTimeout;
  c->bucketAgentProvider = config.BucketAgentProvider;
  // An engaged but empty map means open with no locations; a disengaged one means closed.
  // registerLocation refuses everything until this is set.
  c->locations.emplace();
  c->processTasks = std::make_unique<base::Executor>(kLostCleanupWorkers);
  c->newLocationCh = base::Channel<lostATRLocationWithShutdown>::New(newLocationQueueSize);
  std::tie(c->stop, c->raiseStop) = base::WithCancel(base::Context::Background());
  c->atrLocationFinder = config.LostCleanupATRLocationProvider;
  // True means the whole duration passed, false that the context ended first. Callers treat false
  // as the order to quit.
  c->waitFor = [](base::Duration d, const base::Context& ctx) { return !ctx.WaitFor(d); };
  c->afterFunc = [](base::Duration d, std::function<void()> fn) { base::Timer::AfterFunc(d, std::move(fn)); };
  return c;
}

base::Result<std::unique_ptr<stdLostTransactionCleaner>> startLostTransactionCleaner(
    const TransactionsConfig& config, std::shared_ptr<TransactionsCleaner> cleaner) {
  base::Result<std::unique_ptr<stdLostTransactionCleaner>> c = stdLostTransactionCleaner::New(config, std::move(cleaner));
  // Without an agent provider no dispatch thread is started, because handleLocation calls the
  // provider without checking it.
  if (c && config.BucketAgentProvider) (*c)->start();
  return c;
}

// Stop has to be raised first, or the dispatch thread would stay in Receive and the join would
// never return. After Close both joins find nothing left to do. Destruction alone does not remove
// the client from the records; Close does that.
stdLostTransactionCleaner::~stdLostTransactionCleaner() {
  raiseStop();
  if (dispatchTask.joinable()) dispatchTask.join();
  joinTasks();
}

// False means the executor is already gone and fn will not run, so a caller that owes someone an
// answer must give it itself.
bool stdLostTransactionCleaner::goTask(std::function<void()> fn) {
  std::lock_guard g(tasksLock);
  if (!processTasks) return false;
  processTasks->Go(std::move(fn));
  return true;
}

void stdLostTransactionCleaner::joinTasks() {
  // Waits without the lock, since a pass still running queues its next pass through goTask (a
  // stopped location's pass queues none). Only this takes the executor out, so reading the
  // pointer here races with nothing.
  if (processTasks) processTasks->Wait();
  std::unique_ptr<base::Executor> tasks;
  {
    std::lock_guard g(tasksLock);
    // From here goTask refuses new work. Whatever was queued between the wait above and this move
    // is finished by the reset below, which must not hold tasksLock: a task calling goTask would
    // block on it while the reset waited for that task.
    tasks = std::move(processTasks);
  }
  tasks.reset();  // joins, outside the lock
}

void stdLostTransactionCleaner::start() {
  dispatchTask = std::thread([this] { dispatch(); });
}

// A zero or negative timeout yields the default time point instead of a due time computed from it.
std::chrono::steady_clock::time_point stdLostTransactionCleaner::kvDeadline() const {
  if (keyValueTimeout <= base::Duration::zero()) return {};
  return base::Timer::Due(keyValueTimeout);
}

void stdLostTransactionCleaner::dispatch() {
  LogExf(LogDebug, 0, "Lost transactions {} starting", uuid);
  if (atrLocationFinder) {
    base::Result<std::vector<TransactionLostATRLocation>> extra = atrLocationFinder();
    if (!extra) {
      LogExf(LogDebug, 0, "{} failed to fetch extra cleanup locations: {}", uuid, extra.error().Message());
    } else {
      // Handled here rather than queued: this task is the queue's only reader, so more than its
      // capacity would block it on itself.
      for (const TransactionLostATRLocation& loc : *extra) {
        // Empty when AddATRLocation has already registered the same location, which keeps it from
        // getting two chains of passes.
        std::optional<lostATRLocationWithShutdown> fresh = registerLocation(loc);
        if (fresh) handleLocation(std::move(*fresh));
      }
    }
  }
  for (;;) {
    base::Result<std::optional<lostATRLocationWithShutdown>> next = newLocationCh.Receive(stop);
    // A failed receive and an empty one both end the thread; raising stop is what brings this
    // about on shutdown.
    if (!next || !*next) return;
    handleLocation(std::move(**next));
  }
}

// Decides who starts a location: the look-up and the insert share one lock, so of several callers
// naming the same location just one gets a value back. After Close has taken the map, nobody does.
std::optional<lostATRLocationWithShutdown> stdLostTransactionCleaner::registerLocation(
    const TransactionLostATRLocation& location) {
  std::optional<lostATRLocationWithShutdown> fresh;
  {
    std::lock_guard g(locationsLock);
    if (!locations || locations->contains(location)) return std::nullopt;
    fresh.emplace();
    fresh->location = location;
    // A child of stop: raising stop ends this location too, while raising this signal leaves the
    // other locations running.
    std::tie(fresh->shutdown, fresh->raise) = base::WithCancel(stop);
    locations->emplace(location, *fresh);
  }
  LogExf(LogDebug, 0, "Adding location {} to lost cleanup for {}", location.String(), uuid);
  return fresh;
}

// Registers before queueing, so KnowsATRLocation is true at once. If stop interrupts the send, the
// location is still in the map that Close takes.
void stdLostTransactionCleaner::AddATRLocation(const TransactionLostATRLocation& location) {
  std::optional<lostATRLocationWithShutdown> fresh = registerLocation(location);
  // Waits while the queue is full, until the cleaner stops.
  if (fresh) (void)newLocationCh.Send(stop, std::move(*fresh));
}

// Gives a snapshot copied under the lock; it is empty once the cleaner is closed.
std::vector<TransactionLostATRLocation> stdLostTransactionCleaner::ATRLocations() const {
  std::vector<TransactionLostATRLocation> out;
  std::lock_guard g(locationsLock);
  if (locations)
    for (const auto& [loc, _] : *locations) out.push_back(loc);
  return out;
}

bool stdLostTransactionCleaner::KnowsATRLocation(const TransactionLostATRLocation& location) const {
  std::lock_guard g(locationsLock);
  // A closed cleaner answers true for any location, which tells callers there is nothing to add.
  return !locations || locations->contains(location);
}

// Runs on the dispatch thread and only queues the first pass. When no agent can be had, no pass
// starts, but the location stays registered.
void stdLostTransactionCleaner::handleLocation(lostATRLocationWithShutdown loc) {
  LogExf(LogDebug, 0, "Starting new location handler for {}, location {}", uuid, loc.location.String());
  base::Result<TransactionsBucketAgent> agent = bucketAgentProvider(loc.location.BucketName);
  if (!agent) {
    LogExf(LogDebug, 0, "Failed to fetch agent for {}, location: {}:, err: {}", uuid, loc.location.String(),
           agent.error().Message());
    return;
  }
  (void)goTask([this, agent = *agent, loc = std::move(loc)] { runPasses(agent, loc); });
}

// Runs one pass and queues the next as a new task, so the passes of one location never overlap.
// The chain ends when the location is dropped or its shutdown signal is raised.
void stdLostTransactionCleaner::runPasses(TransactionsBucketAgent agent, lostATRLocationWithShutdown loc) {
  base::Error err = perLocation(agent, loc);
  // Time-outs caused by an outdated collection arrive here already turned into
  // ErrCollectionNotFound by perLocation or walk.
  const bool dropped = err && (base::Is(err, ErrCollectionNotFound) || base::Is(err, ErrScopeNotFound));
  if (err) {
    LogExf(LogDebug, 0, "Cleanup failed for {} on {}", uuid, loc.location.String());
    if (dropped) dropLocation(loc);
  }
  // Called after the drop, so an observer told of a missing collection no longer finds the
  // location in the set.
  if (onPassEnd) onPassEnd(loc.location, err);
  if (dropped) return;
  if (!err) {
    // A pass cut short by stop also returns no error, so the signal has to be checked before
    // another is queued. No extra wait is needed here, as walk has already spread its pauses over
    // the pass.
    if (loc.shutdown.IsDone()) return;
  } else if (!waitFor(passRetryWait, loc.shutdown)) {
    // The shutdown signal is a child of the stop signal, so either ends the wait.
    return;
  }
  // The next pass queues behind the other locations' passes, so more locations than workers take
  // turns instead of the first ones keeping the workers.
  (void)goTask([this, agent, loc = std::move(loc)] { runPasses(agent, loc); });
}

// The reference l points into the pass's own copy, not into the map, so it stays valid across the
// erase. Once erased, the same location can be registered again.
void stdLostTransactionCleaner::dropLocation(const lostATRLocationWithShutdown& loc) {
  const TransactionLostATRLocation& l = loc.location;
  LogExf(LogDebug, 0, "Removing {}.{}.{} from lost cleanup {} due to collection no longer existing", l.BucketName,
         l.ScopeName, l.CollectionName, uuid);
  loc.raise();
  std::lock_guard g(locationsLock);
  if (locations) locations->erase(l);
}

// Turns the callback of ProcessClient into a blocking call on this worker. The promise lives on
// this stack and is captured by reference, which holds because the function cannot leave before
// got.get() has its value.
base::Error stdLostTransactionCleaner::perLocation(const TransactionsBucketAgent& agent,
                                                   const lostATRLocationWithShutdown& loc) {
  const TransactionLostATRLocation& l = loc.location;
  LogExf(LogSched, 0, "Running cleanup {} on {}", uuid, l.String());
  std::promise<std::pair<std::optional<TransactionClientRecordDetails>, base::Error>> done;
  std::future<std::pair<std::optional<TransactionClientRecordDetails>, base::Error>> got = done.get_future();
  ProcessClient(agent.Agent, agent.OboUser, l.CollectionName, l.ScopeName, uuid,
                [&done](std::optional<TransactionClientRecordDetails> d, base::Error err) {
                  done.set_value({std::move(d), std::move(err)});
                });
  auto [details, err] = got.get();
  if (err || !details) {
    LogExf(LogDebug, 0, "Failed to process client {} on {}.{}.{}", uuid, agentBucketName(agent.Agent), l.ScopeName,
           l.CollectionName);
    // Renamed so that runPasses recognises it and drops the location instead of retrying it every
    // second.
    if (isCollectionOutdatedTimeout(err)) return ErrCollectionNotFound;
    return err ? err : base::Error::New("client record read gave no details");
  }
  LogExf(LogDebug, 0, "{} will check {} atrs, check every {} ms", uuid, details->AtrsHandledByClient.size(),
         details->CheckAtrEveryNMillis);
  return walk(agent, l, *details);
}

// Visits the share in order with one pause before each ATR: 100 ATRs at 600 ms make a walk of at
// least 60 seconds. An ATR that fails is passed over and the walk goes on, unless the error says
// the collection is gone. Being stopped counts as success.
base::Error stdLostTransactionCleaner::walk(const TransactionsBucketAgent& agent,
                                            const TransactionLostATRLocation& loc,
                                            const TransactionClientRecordDetails& details) {
  const base::Duration pause = std::chrono::milliseconds(details.CheckAtrEveryNMillis);
  if (details.AtrsHandledByClient.empty()) {
    // An empty share still takes a window, so that passes never follow each other at once.
    (void)waitFor(pause, stop);
    return {};
  }
  for (const std::string& atrID : details.AtrsHandledByClient) {
    if (!waitFor(pause, stop)) return {};
    // The ATR's scan runs here, on this pass's worker: queued behind other passes on the same
    // executor, a full executor of passes would wait for it for good.
    struct outcome {
      std::mutex mu;  // guards the fields below
      std::condition_variable cv;
      // Empty means no answer yet; an engaged but null error means the scan succeeded. The wait
      // below depends on telling the two apart.
      std::optional<base::Error> err;
      std::function<void()> scan;
    };
    // Shared, because the callbacks keep copies of it that may outlast this turn of the loop.
    auto o = std::make_shared<outcome>();
    processATR(
        agent.Agent, agent.OboUser, loc.CollectionName, loc.ScopeName, atrID,
        [o](std::vector<TransactionsCleanupAttempt>, TransactionProcessATRStats, base::Error err) {
          std::lock_guard g(o->mu);
          o->err = std::move(err);
          o->cv.notify_all();
        },
        [o](std::function<void()> scan) {
          std::lock_guard g(o->mu);
          o->scan = std::move(scan);
          o->cv.notify_all();
          // Tells processATR that the scan was accepted; false would make it report the cleaner as
          // closed.
          return true;
        });
    std::function<void()> scan;
    {
      std::unique_lock g(o->mu);
      // Two things can end the wait: an answer without a scan (a failure or an ATR with no
      // entries), or a scan to be run on this thread.
      o->cv.wait(g, [&] { return o->err || o->scan; });
      // Moved out so that it runs after the lock is released. The scan finishes through the
      // callback that locks the same mutex, and would block on itself if called under it.
      scan = std::move(o->scan);
    }
    if (scan) scan();  // completes through the callback above, before it returns
    std::lock_guard g(o->mu);
    if (o->err && isCollectionGone(*o->err)) return ErrCollectionNotFound;
  }
  return {};
}

// Unlike walk, this queues the scan on the executor and returns without waiting, so cb may run
// later on a worker thread. Once the executor is gone, cb gets an error instead.
void stdLostTransactionCleaner::ProcessATR(Agent* agent, const std::string& oboUser, const std::string& collection,
                                           const std::string& scope, const std::string& atrID,
                                           ProcessATRCallback cb) {
  processATR(agent, oboUser, collection, scope, atrID, std::move(cb),
             [this](std::function<void()> scan) { return goTask(std::move(scan)); });
}

// Runs the hook, then one lookup, then decodes, and gives the scan to runScan, which decides the
// thread. Failures on the way are answered through fail, so that a caller blocked on the result,
// as walk is, gets released.
void stdLostTransactionCleaner::processATR(Agent* agent, const std::string& oboUser, const std::string& collection,
                                           const std::string& scope, const std::string& atrID,
                                           ProcessATRCallback cb, std::function<bool(std::function<void()>)> runScan) {
  // Shared because the failure path and the scan both need the one callback, and the closures
  // holding it must be copyable to fit in std::function.
  auto held = std::make_shared<ProcessATRCallback>(std::move(cb));
  auto fail = [this, agent, collection, scope, atrID, held](const base::Error& err) {
    // A missing ATR document is not worth a log line, but the callback still receives the error.
    if (!base::Is(err, ErrDocumentNotFound))
      LogExf(LogSched, 0, "{} failed to get atr {} on {}.{}.{}", uuid, atrID, agentBucketName(agent), scope,
             collection);
    (*held)({}, {}, err);
  };
  cleanupHooks->BeforeATRGet(atrID, [this, agent, oboUser, collection, scope, atrID, held, fail,
                                     runScan = std::move(runScan)](base::Error err) {
    if (err) {
      fail(err);
      return;
    }
    LookupInOptions opts;
    opts.Key = memd::Bytes::Copy(atrID);
    // One lookup fetches the entries together with the server's clock. Expiry is judged by that
    // clock, so a wrong local clock cannot make a live attempt look expired. The order matters:
    // the results are read back by index.
    opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, "attempts", std::nullopt},
                SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, "$vbucket.HLC", std::nullopt}};
    opts.Common.ScopeName = scope;
    opts.Common.CollectionName = collection;
    opts.Common.Deadline = kvDeadline();
    opts.Common.User = oboUser;
    OpResult sent = agent->LookupIn(std::move(opts), [this, agent, oboUser, collection, scope, atrID, held, fail,
                                                      runScan](const LookupInResult* res, const base::Error& readErr) {
      if (readErr) {
        updateResourceUnitsError(readErr);
        fail(readErr);
        return;
      }
      updateResourceUnits(res->Internal.ResourceUnits);
      // Checked before indexing, since entries 0 and 1 are used without further tests.
      if (res->Ops.size() != 2) return fail(base::Error::New("ATR read answered a wrong number of paths"));
      if (res->Ops[0].Err) return fail(res->Ops[0].Err);
      if (res->Ops[1].Err) return fail(res->Ops[1].Err);
      std::map<std::string, jsonAtrAttempt> attempts;
      if (base::Result<void> r = base::Unmarshal(res->Ops[0].Value.view(), attempts); !r)
        return fail(wrapError(r.error(), "could not decode ATR attempts"));
      jsonHLC hlc;
      if (base::Result<void> r = base::Unmarshal(res->Ops[1].Value.view(), hlc); !r)
        return fail(wrapError(r.error(), "could not decode HLC"));
      base::Result<int64_t> nowMS = hlcToMilliseconds(hlc);
      if (!nowMS) return fail(nowMS.error());
      // Nothing to scan, so the answer is given right here with no outcomes and default
      // statistics.
      if (attempts.empty()) {
        (*held)({}, {}, {});
        return;
      }
      LogExf(LogSched, 0, "{} processing {} entries for atr {} on {}.{}.{}", uuid, attempts.size(), atrID,
             agentBucketName(agent), scope, collection);
      // The scan waits for each cleanup, so it runs on a task's thread, never on this
      // completion thread; Close waits for it with the passes.
      auto state = std::make_shared<std::map<std::string, jsonAtrAttempt>>(std::move(attempts));
      const bool started = runScan([this, agent, oboUser, collection, scope, atrID, held, nowMS = *nowMS, state] {
        scanEntries(agent, oboUser, collection, scope, atrID, std::move(*state), nowMS, std::move(*held));
      });
      // A refused scan has not run, so the callback has not been moved away and fail can still use
      // it.
      if (!started) fail(base::Error::New("the lost-transaction cleaner is closed"));
    });
    if (!sent) fail(sent.error());
  });
}

// Goes through one ATR's entries and cleans the expired ones strictly one after another, blocking
// on each. The callback is called once, at the end or at the first CAS that cannot be parsed.
void stdLostTransactionCleaner::scanEntries(Agent* agent, const std::string& oboUser, const std::string& collection,
                                            const std::string& scope, const std::string& atrID,
                                            std::map<std::string, jsonAtrAttempt> attempts, int64_t nowMS,
                                            ProcessATRCallback cb) {
  std::vector<TransactionsCleanupAttempt> outcomes;
  TransactionProcessATRStats stats;
  stats.NumEntries = static_cast<int>(attempts.size());
  for (const auto& [attemptID, entry] : attempts) {
    // On stop the remaining entries are left as they are, and the callback gets the outcomes so
    // far with no error.
    if (stop.IsDone()) break;
    // The key is another client's text and would become the path of a cleanup write.
    if (!isPlainAttemptID(attemptID)) {
      LogExf(LogDebug, 0, "{} skipping attempt \"{}\" on atr {}, which cannot name an ATR entry", uuid, attemptID,
             atrID);
      continue;
    }
    base::Result<uint64_t> startMS = parseCASToMilliseconds(entry.PendingCAS);
    if (!startMS) {
      LogExf(LogDebug, 0, "{} failed to parse CAS value {} for attempt {} on atr {}: {}", uuid, entry.PendingCAS,
             attemptID, atrID, startMS.error().Message());
      // Ends the whole scan: outcomes gathered from earlier entries are not passed on, although
      // their cleanups have already run.
      cb({}, {}, startMS.error());
      return;
    }
    std::optional<TransactionAttemptState> state = lostEntryState(entry.State);
    if (!state) continue;
    // Peer values: compare in a wider type so no sum overflows.
    if (!(static_cast<__int128>(*startMS) + entry.ExpiryTime < static_cast<__int128>(nowMS))) continue;
    LogExf(LogDebug, 0, "{} detected expired attempt {} on atr {}", uuid, attemptID, atrID);
    auto req = std::make_shared<TransactionsCleanupRequest>();
    req->AttemptID = attemptID;
    req->AtrID = atrID;
    req->AtrCollectionName = collection;
    req->AtrScopeName = scope;
    req->AtrBucketName = agentBucketName(agent);
    req->Inserts = lostDocRecords(entry.Inserts);
    req->Replaces = lostDocRecords(entry.Replaces);
    req->Removes = lostDocRecords(entry.Removes);
    req->State = *state;
    if (!entry.ForwardCompat.empty()) req->ForwardCompat = jsonForwardCompatToForwardCompat(entry.ForwardCompat);
    req->DurabilityLevel = transactionsDurabilityLevelFromShorthand(entry.DurabilityLevel);
    const __int128 age = static_cast<__int128>(nowMS) - static_cast<__int128>(*startMS);
    // The cap is 9,223,372,036,854 ms, the largest count that still fits in int64_t once
    // multiplied into nanoseconds. An age below zero, possible when the stored expiry time is
    // negative, becomes 0.
    req->Age = std::chrono::milliseconds(static_cast<int64_t>(
        std::clamp<__int128>(age, 0, std::numeric_limits<int64_t>::max() / 1'000'000)));
    std::promise<TransactionsCleanupAttempt> done;
    std::future<TransactionsCleanupAttempt> got = done.get_future();
    // The reference to done is valid because got.get() below keeps this frame alive until the
    // cleanup has answered.
    cleaner->CleanupAttempt(agent, oboUser, req, false,
                            [&done](TransactionsCleanupAttempt outcome) { done.set_value(std::move(outcome)); });
    outcomes.push_back(got.get());
    ++stats.NumEntriesExpired;
  }
  cb(std::move(outcomes), stats, {});
}

// Works once; a second caller waits until the first is through and then returns. The order is:
// raise stop, take the map so that nothing more registers, join dispatch, join the passes, and
// only then remove the client.
void stdLostTransactionCleaner::Close() {
  std::call_once(closed, [this] {
    LogExf(LogDebug, 0, "Lost transactions {} stopping", uuid);
    raiseStop();
    std::optional<std::map<TransactionLostATRLocation, lostATRLocationWithShutdown>> taken;
    {
      std::lock_guard g(locationsLock);
      taken = std::move(locations);
      // Needed after the move, because a moved-from optional stays engaged and the cleaner would
      // still look open.
      locations.reset();
    }
    // No handler starts once the dispatch task has ended.
    if (dispatchTask.joinable()) dispatchTask.join();
    if (!taken) {
      joinTasks();
      return;
    }
    LogExf(LogDebug, 0, "Removing {} from all locations", uuid);
    std::vector<TransactionLostATRLocation> leave;
    for (const auto& [loc, _] : *taken) leave.push_back(loc);
    base::Error err;
    if (atrLocationFinder) {
      base::Result<std::vector<TransactionLostATRLocation>> extra = atrLocationFinder();
      if (!extra) {
        LogExf(LogDebug, 0, "Failed to get atr locations for {}: {}", uuid, extra.error().Message());
        err = extra.error();
      } else {
        // Adds locations the finder names that are not in the taken map, each once, so that no
        // location is unregistered twice.
        for (const TransactionLostATRLocation& loc : *extra)
          if (!taken->contains(loc) && std::find(leave.begin(), leave.end(), loc) == leave.end()) leave.push_back(loc);
      }
    }
    // Must come before removeClient: a pass still running works on the client records under this
    // same id through ProcessClient.
    joinTasks();
    // If the finder failed, its error is the one logged and no removal is attempted.
    if (!err) err = removeClient(uuid, leave);
    if (err) LogExf(LogDebug, 0, "Failed to remove client from all buckets: {}", err.Message());
  });
}

// Starts all the unregistrations without waiting in between, then blocks until the last has
// answered. With several failures, the caller sees only the one reported last.
base::Error stdLostTransactionCleaner::removeClient(const std::string& clientUUID,
                                                    const std::vector<TransactionLostATRLocation>& leave) {
  // With no locations no callback would ever fulfil the promise, and the wait below would not end.
  if (leave.empty()) return {};
  struct outcomes {
    std::mutex mu;
    base::Error kept;  // under mu; the last one reported wins
    size_t left = 0;   // under mu
    std::promise<void> done;
  };
  auto o = std::make_shared<outcomes>();
  // Set to the full number before the loop starts. Counting up inside it would let an early answer
  // bring the count to zero while others were still to be started.
  o->left = leave.size();
  std::future<void> all = o->done.get_future();
  for (const TransactionLostATRLocation& loc : leave) {
    unregisterClientRecord(loc, clientUUID, std::chrono::steady_clock::now() + unregisterTimeLimit,
                           [this, o, loc](base::Error err) {
                             if (err)
                               LogExf(LogDebug, 0, "Failed to unregister {} from cleanup record on from location {}: {}",
                                      uuid, loc.String(), err.Message());
                             LogExf(LogInfo, 0, "Unregistered {} from cleanup record for location {}", uuid,
                                    loc.String());
                             std::lock_guard g(o->mu);
                             if (err) o->kept = err;
                             if (--o->left == 0) o->done.set_value();
                           });
  }
  all.wait();
  // The last callback still holds the mutex when it fulfils the promise, so taking it here also
  // waits for that callback to let go.
  std::lock_guard g(o->mu);
  return o->kept;
}

// Operations whose reply carried no units are not counted, so the operation count covers only
// those that reported some.
void stdLostTransactionCleaner::updateResourceUnits(const std::optional<ResourceUnitResult>& units) {
  if (!units) return;
  numResourceUnitOps.fetch_add(1);
  readUnits.fetch_add(units->ReadUnits);
  writeUnits.fetch_add(units->WriteUnits);
}

// Failed requests can carry units as well; errors of other kinds add nothing.
void stdLostTransactionCleaner::updateResourceUnitsError(const base::Error& err) {
  if (const KeyValueError* kv = base::As<KeyValueError>(err)) updateResourceUnits(kv->Internal.ResourceUnits);
}

// Adds this object's counters to those of the cleaner it drives and zeroes its own. No value comes
// back when neither has anything to report.
std::optional<TransactionResourceUnitResult> stdLostTransactionCleaner::GetAndResetResourceUnits() {
  std::optional<TransactionResourceUnitResult> inner = cleaner->GetAndResetResourceUnits();
  const uint32_t ops = numResourceUnitOps.exchange(0);
  if (ops == 0 && !inner) return std::nullopt;
  TransactionResourceUnitResult own{ops, readUnits.exchange(0), writeUnits.exchange(0)};
  if (ops == 0) return inner;
  // With 2 operations, 3 read and 0 write units here and 1, 1 and 2 from the cleaner, the result
  // is 3, 4 and 2.
  if (inner) return TransactionResourceUnitResult{own.NumOps + inner->NumOps, own.ReadUnits + inner->ReadUnits,
                                                  own.WriteUnits + inner->WriteUnits};
  return own;
}

}  // namespace quillon
