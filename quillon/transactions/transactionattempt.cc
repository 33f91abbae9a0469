/*
 * Holds the state of one attempt, created new or restored, hands out copies of it and writes it as
 * JSON. The state, the ATR and the staged mutations are guarded by the lock, while the flags sit
 * in a separate word of bits that is read without it. Whether atrAgent is set decides much of the
 * behaviour: once it is, the chosen ATR takes precedence over the configured location, which can
 * then no longer be changed. Serialize waits for running operations, checks that a commit is still
 * possible, copies the data under the lock and calls back after releasing it.
 */
#include "quillon/transactions/transactionattempt.h"

#include <fmt/format.h>

#include "base/timer.h"
#include "quillon/core/errors.h"

namespace quillon {

// There is no default case, so a compiler can warn when an enumerator is missing; values outside
// the enum fall through to "unknown".
std::string transactionAttemptStateString(TransactionAttemptState state) {
  switch (state) {
    case TransactionAttemptStateNothingWritten:
      return "nothing_written";
    case TransactionAttemptStatePending:
      return "pending";
    case TransactionAttemptStateCommitting:
      return "committing";
    case TransactionAttemptStateCommitted:
      return "committed";
    case TransactionAttemptStateCompleted:
      return "completed";
    case TransactionAttemptStateAborted:
      return "aborted";
    case TransactionAttemptStateRolledBack:
      return "rolled_back";
  }
  return "unknown";
}

std::string TransactionUpdateStateOptions::String() const {
  return fmt::format("Should not commit: {}, should not rollback: {}, should not retry: {}, state: {}, reason: {}",
                     ShouldNotCommit, ShouldNotRollback, ShouldNotRetry, transactionAttemptStateString(State),
                     transactionErrorReasonString(Reason));
}

// Hooks, logger, resource callback and clock get a stand-by when the settings leave them empty, so
// other methods can call them without a check. The provider, the cleanup callbacks and the tasks
// are taken as given.
transactionAttempt::transactionAttempt(const transactionAttemptSettings& s, std::string attemptID)
    : afterFunc([](base::Duration d, std::function<void()> fn) { base::Timer::AfterFunc(d, std::move(fn)); }),
      expiryTime(s.expiryTime),
      txnStartTime(s.txnStartTime),
      keyValueTimeout(s.keyValueTimeout),
      durabilityLevel(s.durabilityLevel),
      transactionID(s.transactionID),
      id(std::move(attemptID)),
      hooks(s.hooks ? s.hooks : defaultTransactionHooks()),
      enableNonFatalGets(s.enableNonFatalGets),
      enableParallelUnstaging(s.enableParallelUnstaging),
      enableExplicitATRs(s.enableExplicitATRs),
      unstagingParallelismLimit(s.unstagingParallelismLimit),
      atrLocation(s.atrLocation),
      bucketAgentProvider(s.bucketAgentProvider),
      addCleanupRequest(s.addCleanupRequest),
      addLostCleanupLocation(s.addLostCleanupLocation),
      tasks(s.tasks),
      logger(s.logger ? s.logger
                      : std::make_shared<internalTransactionLogWrapper>(std::make_shared<NoopTransactionLogger>(),
                                                                        s.transactionID)),
      recordResourceUnit(s.recordResourceUnit ? s.recordResourceUnit : noopResourceUnitCallback),
      clock(s.clock ? s.clock : [] { return TransactionClock::now(); }) {}

// Attempts must be owned by a shared_ptr because Serialize calls shared_from_this, which throws
// for an object without such an owner.
std::shared_ptr<transactionAttempt> transactionAttempt::New(const transactionAttemptSettings& settings,
                                                            std::string id) {
  return std::shared_ptr<transactionAttempt>(new transactionAttempt(settings, std::move(id)));
}

// Goes through New so that the same defaults apply. Nothing is checked here: the caller must pass
// a state, ATR and mutations that fit together.
std::shared_ptr<transactionAttempt> transactionAttempt::Restore(const transactionAttemptSettings& settings,
                                                                std::string id, TransactionAttemptState state,
                                                                TransactionsBucketAgent atr, std::string atrScope,
                                                                std::string atrCollection, std::string atrKey,
                                                                std::vector<transactionStagedMutation> mutations) {
  std::shared_ptr<transactionAttempt> a = New(settings, std::move(id));
  // Not yet shared with anyone: no lock needed.
  a->state = state;
  // A null agent means no ATR was chosen, whatever the scope, collection and key say.
  a->atrAgent = atr.Agent;
  a->atrOboUser = std::move(atr.OboUser);
  a->atrScopeName = std::move(atrScope);
  a->atrCollectionName = std::move(atrCollection);
  a->atrKey = std::move(atrKey);
  a->stagedMutations = std::move(mutations);
  return a;
}

// The fields copied under the lock belong to one moment, so state and ATR agree with each other.
TransactionAttempt transactionAttempt::State() {
  TransactionAttempt snap;
  {
    asyncMutexSyncGuard g(lock);
    snap.State = state;
    snap.ID = id;
    // True for "completed" only; a "committed" attempt still reports false.
    snap.UnstagingComplete = state == TransactionAttemptStateCompleted;
    if (atrAgent) {
      snap.AtrID = atrKey;
      snap.AtrBucketName = agentBucketName(atrAgent);
      snap.AtrScopeName = atrScopeName;
      snap.AtrCollectionName = atrCollectionName;
    }
  }
  // Read after the lock is released, so the flags can be newer than the state copied above.
  const uint32_t bits = stateBits.load();
  snap.Expired = (bits & transactionStateBitHasExpired) != 0;
  snap.PreExpiryAutoRollback = (bits & transactionStateBitPreExpiryAutoRollback) != 0;
  return snap;
}

void transactionAttempt::UpdateState(const TransactionUpdateStateOptions& opts) {
  logger->logInfof(id, "Updating state to {}", opts.String());
  // Options that are false add no bit. ShouldNotCommit with an expired reason, for example, gives
  // two bits.
  uint32_t bits = 0;
  if (opts.ShouldNotCommit) bits |= transactionStateBitShouldNotCommit;
  if (opts.ShouldNotRollback) bits |= transactionStateBitShouldNotRollback;
  if (opts.ShouldNotRetry) bits |= transactionStateBitShouldNotRetry;
  if (opts.Reason == TransactionErrorReasonTransactionExpired) bits |= transactionStateBitHasExpired;
  // Flags are applied before the state changes, and State() reads them in the opposite order, so a
  // snapshot with the new state does not miss its flags.
  applyStateBits(bits, opts.Reason);
  // A state of zero means "leave it as it is", which allows updating the flags alone.
  if (opts.State > 0) {
    asyncMutexSyncGuard g(lock);
    state = opts.State;
  }
}

// Returns copies in staging order, so the caller can keep the list while the attempt goes on.
std::vector<TransactionStagedMutation> transactionAttempt::GetMutations() {
  std::vector<TransactionStagedMutation> out;
  asyncMutexSyncGuard g(lock);
  out.reserve(stagedMutations.size());
  for (const transactionStagedMutation& m : stagedMutations)
    out.push_back({m.OpType, agentBucketName(m.Agent), m.ScopeName, m.CollectionName, m.Key, m.Cas,
                   base::RawMessage{m.Staged}, m.OperationID, m.StagedUserFlags});
  return out;
}

// With neither an ATR nor a configured location, the result has no agent.
TransactionATRLocation transactionAttempt::GetATRLocation() {
  asyncMutexSyncGuard g(lock);
  return atrAgent ? TransactionATRLocation{atrAgent, "", atrScopeName, atrCollectionName} : atrLocation;
}

base::Error transactionAttempt::SetATRLocation(const TransactionATRLocation& location) {
  if (!location.Agent) return wrapError(errInvalidArgument, "atr location must have an agent");
  // Logged ahead of the checks below, so the line also appears for calls that are then refused.
  logger->logInfof(id, "Setting ATR location to {}",
                   loggableATRKey{agentBucketName(location.Agent), location.ScopeName, location.CollectionName, ""});
  // Both checks and the assignment share one lock, so of two concurrent callers only one can set
  // the location.
  asyncMutexSyncGuard g(lock);
  if (atrAgent) return base::Error::New("atr location cannot be set after mutations have occurred");
  if (atrLocation.Agent) return base::Error::New("atr location can only be set once");
  atrLocation = location;
  return {};
}

base::Duration transactionAttempt::TimeRemaining() const {
  // The clock is read once, so that the comparison and the subtraction use the same instant and
  // the result cannot be negative.
  const auto now = clock();
  if (now >= expiryTime) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(expiryTime - now);
}

// The caller must hold the lock. TimeRemaining takes none, so calling it from here cannot
// deadlock.
jsonSerializedAttempt transactionAttempt::serializedLocked() const {
  jsonSerializedAttempt out;
  out.ID = {transactionID, id};
  // The empty id in the second branch is what tells a configured location from a chosen ATR when
  // the data is read back.
  if (atrAgent)
    out.ATR = {agentBucketName(atrAgent), atrScopeName, atrCollectionName, atrKey};
  else if (atrLocation.Agent)
    out.ATR = {agentBucketName(atrLocation.Agent), atrLocation.ScopeName, atrLocation.CollectionName, ""};
  out.Config.KeyValueTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(keyValueTimeout).count();
  out.Config.DurabilityLevel = transactionDurabilityLevelToString(durabilityLevel);
  out.Config.NumATRs = 1024;
  // Fractions are cut off: 1999.9 ms becomes 1999, and less than one millisecond becomes 0, which
  // resuming refuses.
  out.State.TimeLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(TimeRemaining()).count();
  for (const transactionStagedMutation& m : stagedMutations) {
    const char* type = m.OpType == TransactionStagedMutationInsert    ? "INSERT"
                       : m.OpType == TransactionStagedMutationReplace ? "REPLACE"
                       : m.OpType == TransactionStagedMutationRemove  ? "REMOVE"
                                                                      : "";
    // Only place, key, CAS and type are written; the staged content is not part of the data.
    out.Mutations.push_back(
        {agentBucketName(m.Agent), m.ScopeName, m.CollectionName, m.Key, std::to_string(m.Cas), type});
  }
  return out;
}

void transactionAttempt::Serialize(Continuation<base::Result<std::string>> cb) {
  // The captured self keeps the attempt alive until the running operations have ended, even if the
  // caller lets go of it.
  waitForOpsAndLock([self = shared_from_this(), cb = std::move(cb)](UnlockFn unlock) mutable {
    // Checked only after the wait, since an operation that was still running may have failed. The
    // lock is held from here until the copy is made, so the answer still holds for the data.
    if (base::Error err = self->checkCanCommitLocked()) {
      unlock();
      cb(std::unexpected(std::move(err)));
      return;
    }
    jsonSerializedAttempt data = self->serializedLocked();
    // Released before marshalling and calling back, which need only the copy; the callback may
    // then use methods that take the lock.
    unlock();
    cb(base::Marshal(data));
  });
}

}  // namespace quillon
