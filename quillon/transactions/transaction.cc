/*
 * Keeps a transaction's settings and its current attempt, and forwards the caller's questions to
 * that attempt. The attempt pointer is the state shared between threads: CurrentAttempt copies it
 * under the lock, and the calls then run on the copy with the lock released. A transaction made by
 * New has no attempt until NewAttempt or setAttempt supplies one; until then the queries give
 * neutral answers. resumeTransactionAttempt is the other way in: it parses and checks the
 * serialized data, rebuilds settings and attempt from it, then joins both in a new transaction.
 */
#include "quillon/transactions/transaction.h"

#include <limits>

#include "base/deadline.h"
#include "base/strconv.h"
#include "base/uuid.h"
#include "quillon/core/errors.h"

namespace quillon {

std::shared_ptr<Transaction> Transaction::New(std::shared_ptr<const transactionsManagerSettings> parent,
                                              transactionAttemptSettings settings) {
  // Fills the gaps so that the settings handed to later attempts hold no null hooks, callback or
  // logger; Logger() dereferences settings_.logger without a check.
  if (!settings.hooks) settings.hooks = defaultTransactionHooks();
  if (!settings.recordResourceUnit) settings.recordResourceUnit = noopResourceUnitCallback;
  if (!settings.logger)
    settings.logger = std::make_shared<internalTransactionLogWrapper>(std::make_shared<NoopTransactionLogger>(),
                                                                      settings.transactionID);
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Transaction>(new Transaction(std::move(parent), std::move(settings)));
}

// The returned copy keeps the attempt alive even if another one replaces it meanwhile.
std::shared_ptr<transactionAttempt> Transaction::CurrentAttempt() const {
  std::lock_guard g(attemptMu_);
  return attempt_;
}

void Transaction::setAttempt(std::shared_ptr<transactionAttempt> a) {
  std::lock_guard g(attemptMu_);
  attempt_ = std::move(a);
}

base::Error Transaction::NewAttempt() {
  base::Result<std::string> id = base::NewUUID();
  // On failure the previous attempt stays current.
  if (!id) return base::Wrap("could not make an attempt id", id.error());
  setAttempt(transactionAttempt::New(settings_, std::move(*id)));
  return {};
}

TransactionAttempt Transaction::Attempt() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a ? a->State() : TransactionAttempt{};
}

// The yes-or-no queries answer false without an attempt. False here therefore does not prove that
// time is left: TimeRemaining gives zero in the same situation.
bool Transaction::HasExpired() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a && a->HasExpired();
}

bool Transaction::CanCommit() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a && a->CanCommit();
}

bool Transaction::ShouldRollback() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a && a->ShouldRollback();
}

bool Transaction::ShouldRetry() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a && a->ShouldRetry();
}

TransactionErrorReason Transaction::FinalErrorToRaise() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a ? a->FinalErrorToRaise() : TransactionErrorReasonSuccess;
}

base::Duration Transaction::TimeRemaining() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a ? a->TimeRemaining() : base::Duration::zero();
}

base::Error Transaction::SerializeAttempt(Continuation<base::Result<std::string>> cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return ErrNoAttempt;
  a->Serialize(std::move(cb));
  return {};
}

std::vector<TransactionStagedMutation> Transaction::GetMutations() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a ? a->GetMutations() : std::vector<TransactionStagedMutation>{};
}

// Before the first attempt this is the location from the settings; afterwards the attempt answers,
// since SetATRLocation goes to the attempt and leaves settings_ alone.
TransactionATRLocation Transaction::GetATRLocation() const {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  return a ? a->GetATRLocation() : settings_.atrLocation;
}

base::Error Transaction::SetATRLocation(const TransactionATRLocation& location) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return base::Error::New("cannot set ATR location without an active attempt");
  return a->SetATRLocation(location);
}

TransactionOptions Transaction::Config() const {
  TransactionOptions o;
  o.CustomATRLocation = settings_.atrLocation;
  // The time still left, not the span the transaction began with; zero without an attempt. The
  // other values come from settings_, so a location set later through SetATRLocation does not
  // appear.
  o.ExpirationTime = TimeRemaining();
  o.DurabilityLevel = settings_.durabilityLevel;
  o.KeyValueTimeout = settings_.keyValueTimeout;
  return o;
}

void Transaction::UpdateState(const TransactionUpdateStateOptions& opts) {
  if (std::shared_ptr<transactionAttempt> a = CurrentAttempt()) a->UpdateState(opts);
}

namespace {

// Milliseconds read from outside input, held at the largest duration instead of overflowing.
base::Duration saturatingMs(int64_t ms) {
  // Milliseconds are multiplied by 1000000 to become nanoseconds, so the limit is 9223372036854:
  // that value still converts, 9223372036855 gives the maximum. There is no lower bound here; the
  // callers pass values already checked to be above 0.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  return ms > kMax ? base::Duration::max() : base::Duration(std::chrono::milliseconds(ms));
}

base::Result<TransactionsBucketAgent> resolveBucket(const transactionsManagerSettings& parent,
                                                    const std::string& bucket) {
  if (!parent.bucketAgentProvider)
    return std::unexpected(base::Error::New("no bucket agent provider was specified"));
  return parent.bucketAgentProvider(bucket);
}

base::Result<TransactionStagedMutationType> mutationType(const std::string& text) {
  if (text == "INSERT") return TransactionStagedMutationInsert;
  if (text == "REPLACE") return TransactionStagedMutationReplace;
  if (text == "REMOVE") return TransactionStagedMutationRemove;
  return std::unexpected(base::Error::New("invalid mutation type string"));
}

// The attempt of the data (resumeAttempt); fails with the first failed check.
base::Result<std::shared_ptr<transactionAttempt>> resumeAttempt(const transactionsManagerSettings& parent,
                                                                 const transactionAttemptSettings& settings,
                                                                 const jsonSerializedAttempt& data) {
  if (data.ID.Attempt.empty()) return std::unexpected(base::Error::New("invalid txn data - no attempt id"));
  TransactionsBucketAgent atr;
  TransactionAttemptState state = TransactionAttemptStateNothingWritten;
  // An ATR id means the attempt had already picked its record, so it resumes as pending and needs
  // the bucket; without an id it resumes as nothing written. A bucket without an id is a chosen
  // location and is handled in resumeTransactionAttempt.
  if (!data.ATR.ID.empty()) {
    if (data.ATR.Bucket.empty()) return std::unexpected(base::Error::New("invalid atr data - no bucket"));
    base::Result<TransactionsBucketAgent> got = resolveBucket(parent, data.ATR.Bucket);
    if (!got) return std::unexpected(got.error());
    atr = std::move(*got);
    state = TransactionAttemptStatePending;
  }
  std::vector<transactionStagedMutation> mutations;
  // One bad mutation fails the whole resume, so the attempt never comes back with part of its
  // staged writes.
  for (const jsonSerializedAttempt::jsonMutation& m : data.Mutations) {
    if (m.Bucket.empty()) return std::unexpected(base::Error::New("invalid staged mutation - no bucket"));
    if (m.ID.empty()) return std::unexpected(base::Error::New("invalid staged mutation - no key"));
    if (m.Cas.empty()) return std::unexpected(base::Error::New("invalid staged mutation - no cas"));
    if (m.Type.empty()) return std::unexpected(base::Error::New("invalid staged mutation - no type"));
    base::Result<TransactionsBucketAgent> agent = resolveBucket(parent, m.Bucket);
    if (!agent) return std::unexpected(agent.error());
    // Decimal here, unlike the byte-reversed hexadecimal form that parseCASToMilliseconds reads.
    base::Result<uint64_t> cas = base::ParseUint(m.Cas, 10, 64);
    if (!cas) return std::unexpected(cas.error());
    base::Result<TransactionStagedMutationType> type = mutationType(m.Type);
    if (!type) return std::unexpected(type.error());
    transactionStagedMutation sm;
    sm.OpType = *type;
    sm.Agent = agent->Agent;
    sm.OboUser = agent->OboUser;
    sm.ScopeName = m.Scope;
    sm.CollectionName = m.Collection;
    sm.Key = m.ID;
    sm.Cas = *cas;
    mutations.push_back(std::move(sm));
  }
  // No ATR yet: the agent and the location strings are empty, matching the nothing-written state.
  if (data.ATR.ID.empty()) return transactionAttempt::Restore(settings, data.ID.Attempt, state, {}, "", "", "",
                                                               std::move(mutations));
  return transactionAttempt::Restore(settings, data.ID.Attempt, state, std::move(atr), data.ATR.Scope,
                                     data.ATR.Collection, data.ATR.ID, std::move(mutations));
}

}  // namespace

base::Result<std::shared_ptr<Transaction>> resumeTransactionAttempt(
    std::string_view text, const ResumeTransactionOptions* opts,
    std::shared_ptr<const transactionsManagerSettings> parent) {
  jsonSerializedAttempt data;
  if (base::Result<void> parsed = base::Unmarshal(text, data); !parsed) return std::unexpected(parsed.error());

  auto fail = [](const char* message) { return std::unexpected(base::Error::New(message)); };
  // These checks read the parsed data alone and come before the first bucket lookup, so data that
  // fails them is refused without calling the provider. When several would fail, the earliest one
  // gives the error.
  if (data.ID.Transaction.empty()) return fail("invalid txn data - no transaction id");
  if (data.Config.DurabilityLevel.empty()) return fail("invalid txn data - no durability level");
  if (data.State.TimeLeftMs <= 0) return fail("invalid txn data - time left must be greater than 0");
  if (data.Config.KeyValueTimeoutMs <= 0) return fail("invalid txn data - operation timeout must be greater than 0");
  // The text says "less than 1024", yet 1024 itself has always been accepted.
  if (data.Config.NumATRs < 1 || data.Config.NumATRs > 1024)
    return fail("invalid txn data - num atrs must be greater than 0 and less than 1024");

  transactionAttemptSettings s;
  if (!data.ATR.Bucket.empty() && data.ATR.ID.empty()) {
    // A custom ATR location was chosen but no ATR yet.
    base::Result<TransactionsBucketAgent> got = resolveBucket(*parent, data.ATR.Bucket);
    if (!got) return std::unexpected(got.error());
    s.atrLocation = {got->Agent, got->OboUser, data.ATR.Scope, data.ATR.Collection};
  }
  base::Result<TransactionDurabilityLevel> durability = transactionDurabilityLevelFromString(data.Config.DurabilityLevel);
  if (!durability) return std::unexpected(durability.error());

  std::shared_ptr<TransactionLogger> logger;
  if (opts && opts->TransactionLogger)
    logger = opts->TransactionLogger;
  else
    logger = std::make_shared<NoopTransactionLogger>(LogInfo);
  s.logger = std::make_shared<internalTransactionLogWrapper>(std::move(logger), data.ID.Transaction);
  s.recordResourceUnit = opts && opts->Internal.ResourceUnitCallback ? opts->Internal.ResourceUnitCallback
                                                                      : TransactionResourceUnitCallback(noopResourceUnitCallback);
  // One reading of the clock serves start and expiry. The data carries time left rather than a
  // point in time, so 5000 ms left expires five seconds after this moment, whatever clock the
  // serializing process used.
  const TransactionClock::time_point now = TransactionClock::now();
  s.txnStartTime = now;
  s.expiryTime = base::DueAfter(now, saturatingMs(data.State.TimeLeftMs));
  s.keyValueTimeout = saturatingMs(data.Config.KeyValueTimeoutMs);
  s.durabilityLevel = *durability;
  s.transactionID = data.ID.Transaction;
  // Hooks, switches, cleanup functions and the task runner come from the manager doing the
  // resuming, not from the data, so they may differ from those the attempt began with.
  s.hooks = parent->hooks;
  s.enableNonFatalGets = parent->enableNonFatalGets;
  s.enableParallelUnstaging = parent->enableParallelUnstaging;
  s.enableExplicitATRs = parent->enableExplicitATRs;
  s.unstagingParallelismLimit = parent->unstagingParallelismLimit;
  s.bucketAgentProvider = opts && opts->BucketAgentProvider ? opts->BucketAgentProvider : parent->bucketAgentProvider;
  s.addCleanupRequest = parent->addCleanupRequest;
  s.addLostCleanupLocation = parent->addLostCleanupLocation;
  s.tasks = parent->tasks;

  // Must come before the next step, which moves parent and s away. It also means that a failure
  // here leaves no transaction behind.
  base::Result<std::shared_ptr<transactionAttempt>> attempt = resumeAttempt(*parent, s, data);
  if (!attempt) return std::unexpected(attempt.error());
  std::shared_ptr<Transaction> txn = Transaction::New(std::move(parent), std::move(s));
  // The attempt keeps its serialized id; New has given the transaction the settings for attempts
  // started later.
  txn->setAttempt(std::move(*attempt));
  return txn;
}

}  // namespace quillon
