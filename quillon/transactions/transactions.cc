/*
 * Creates the transactions manager and ties together what it runs on: the cleaners, the task
 * runner and the settings handed to every transaction. InitTransactions works on a copy of the
 * configuration, completes it, starts the cleaners from it and stores closures over them in a
 * shared settings object. BeginTransaction combines that configuration with the caller's options
 * for one transaction. The closures own the cleaners and the runner, not the manager, so
 * transactions can go on after it is gone; the destructor then detaches the runner and later tasks
 * move to a process-wide executor.
 */
#include "quillon/transactions/transactions.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/uuid.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

// These replace zero fields, so a caller cannot ask for a zero timeout or window: zero means "not
// given".
constexpr base::Duration kDefaultExpirationTime = std::chrono::seconds(10);
constexpr base::Duration kDefaultKeyValueTimeout = std::chrono::milliseconds(2500);
constexpr base::Duration kDefaultCleanupWindow = std::chrono::seconds(60);
constexpr uint32_t kDefaultCleanupQueueSize = 100000;
// The ATR id table has this many ids.
constexpr int kMaxNumATRs = 1024;
// Every task only starts requests (adding a lost-cleanup location, an unstaging or an undo) and
// never waits, so a few workers keep a burst of commits moving.
constexpr int kManagerTaskWorkers = 4;

// Takes the place of a missing provider, so that callers can call it without a null check and get
// an ordinary error.
base::Result<TransactionsBucketAgent> noBucketAgentProvider(const std::string&) {
  return std::unexpected(base::Error::New("no bucket agent provider was specified"));
}

// What %p gives for a callable or logger: its address, or 0x0 for none.
template <class F>
const void* identity(const F& f) {
  // This is the address of the function object inside the caller's record, not of the code it
  // calls, so two copies of one configuration print different values.
  return f ? static_cast<const void*>(&f) : nullptr;
}
// Being no template, this overload is preferred for loggers, and it gives the address of the
// logger itself rather than that of the pointer holding it.
const void* identity(const std::shared_ptr<TransactionLogger>& l) { return l.get(); }

struct transactionSettingsChoice {
  std::shared_ptr<internalTransactionLogWrapper> logger;
  TransactionResourceUnitCallback recordResourceUnit;
};

// The logger and resource-unit callback a transaction gets from its options (null: none).
transactionSettingsChoice chooseLoggerAndUnits(const std::shared_ptr<TransactionLogger>* logger,
                                               const TransactionResourceUnitCallback* units,
                                               std::string_view transactionID) {
  // There are two ways to have no logger: no options at all (a null pointer) or options with an
  // empty one. Both end in the no-op logger, so the wrapper always has something to write to.
  std::shared_ptr<TransactionLogger> l =
      logger && *logger ? *logger : std::make_shared<NoopTransactionLogger>(LogInfo);
  return {std::make_shared<internalTransactionLogWrapper>(std::move(l), transactionID),
          units && *units ? *units : TransactionResourceUnitCallback(noopResourceUnitCallback)};
}

}  // namespace

std::string TransactionsConfigString(const TransactionsConfig* c) {
  // Reached in normal use, since InitTransactions logs the configuration before it replaces a null
  // one.
  if (c == nullptr) return "<nil>";
  return fmt::format(
      "CustomATRLocation:{} ExpirationTime:{} DurabilityLevel:{} KeyValueTimeout:{} CleanupWindow:{} "
      "CleanupClientAttempts:{} CleanupLostAttempts:{} CleanupQueueSize:{} BucketAgentProvider:{} "
      "LostCleanupATRLocationProvider:{} Internal:{{EnableNonFatalGets:{} EnableParallelUnstaging:{} "
      "EnableExplicitATRs:{} NumATRs:{} UnstagingParallelismLimit:{}}}",
      c->CustomATRLocation.String(), base::FormatDuration(c->ExpirationTime),
      transactionDurabilityLevelToString(c->DurabilityLevel), base::FormatDuration(c->KeyValueTimeout),
      base::FormatDuration(c->CleanupWindow), c->CleanupClientAttempts, c->CleanupLostAttempts,
      c->CleanupQueueSize, identity(c->BucketAgentProvider), identity(c->LostCleanupATRLocationProvider),
      c->Internal.EnableNonFatalGets, c->Internal.EnableParallelUnstaging, c->Internal.EnableExplicitATRs,
      c->Internal.NumATRs, c->Internal.UnstagingParallelismLimit);
}

std::string TransactionOptionsString(const TransactionOptions* o) {
  if (o == nullptr) return "<nil>";
  return fmt::format(
      "CustomATRLocation:{} ExpirationTime:{} DurabilityLevel:{} KeyValueTimeout:{} BucketAgentProvider:{} "
      "TransactionLogger:{} ",
      o->CustomATRLocation.String(), base::FormatDuration(o->ExpirationTime),
      transactionDurabilityLevelToString(o->DurabilityLevel), base::FormatDuration(o->KeyValueTimeout),
      identity(o->BucketAgentProvider), identity(o->TransactionLogger));
}

base::Result<std::unique_ptr<TransactionsManager>> InitTransactions(const TransactionsConfig* given) {
  // Logged as given, before any default is filled in, so zero fields show up as zero here.
  LogExf(LogInfo, 0, "Initializing transactions: {}", TransactionsConfigString(given));

  TransactionsConfig c;
  if (given != nullptr) {
    // The switches are taken as they are, so a default-constructed configuration runs with both
    // cleanups off, whereas a null one turns them on.
    c = *given;
  } else {
    c.ExpirationTime = kDefaultExpirationTime;
    c.DurabilityLevel = TransactionDurabilityLevelMajority;
    c.KeyValueTimeout = kDefaultKeyValueTimeout;
    c.CleanupWindow = kDefaultCleanupWindow;
    c.CleanupClientAttempts = true;
    c.CleanupLostAttempts = true;
  }
  if (c.ExpirationTime == base::Duration::zero()) c.ExpirationTime = kDefaultExpirationTime;
  if (c.KeyValueTimeout == base::Duration::zero()) c.KeyValueTimeout = kDefaultKeyValueTimeout;
  if (c.CleanupWindow == base::Duration::zero()) c.CleanupWindow = kDefaultCleanupWindow;
  // All defaults must be in c before the cleaners are made further down, because they are built
  // from this copy.
  if (!c.BucketAgentProvider) c.BucketAgentProvider = noBucketAgentProvider;
  if (!c.Internal.Hooks) c.Internal.Hooks = defaultTransactionHooks();
  if (!c.Internal.CleanUpHooks) c.Internal.CleanUpHooks = defaultTransactionCleanUpHooks();
  if (!c.Internal.ClientRecordHooks) c.Internal.ClientRecordHooks = defaultTransactionClientRecordHooks();
  if (c.CleanupQueueSize == 0) c.CleanupQueueSize = kDefaultCleanupQueueSize;
  // Tested before the zero and upper limits. So -1 fails, 0 becomes 1024, 512 is kept, and 5000 is
  // cut to 1024 with a warning.
  if (c.Internal.NumATRs < 0) {
    // Would be written into the client record for every other client to read.
    return std::unexpected(base::Error::New(
        fmt::format("invalid NumATRs {}: must not be negative (0 takes the default of {})", c.Internal.NumATRs,
                    kMaxNumATRs)));
  }
  if (c.Internal.NumATRs == 0) c.Internal.NumATRs = kMaxNumATRs;
  if (c.Internal.NumATRs > kMaxNumATRs) {
    // More would index past the ATR id table.
    LogExf(LogWarn, 0, "NumATRs {} is above the {} ATR ids there are; using {}", c.Internal.NumATRs, kMaxNumATRs,
           kMaxNumATRs);
    c.Internal.NumATRs = kMaxNumATRs;
  }

  // The constructor is private and open only to this friend function, which rules out
  // std::make_unique.
  std::unique_ptr<TransactionsManager> m(new TransactionsManager());
  m->config_ = c;
  if (c.CleanupClientAttempts) {
    m->cleaner_ = startCleanupThread(c);
  } else {
    // A no-op object instead of null, so Close and the inspection methods can call the cleaner
    // without a check.
    m->cleaner_ = std::make_shared<noopTransactionsCleaner>();
  }
  if (c.CleanupLostAttempts) {
    // A cleaner of its own, never started: only its CleanupAttempt is used.
    base::Result<std::unique_ptr<stdLostTransactionCleaner>> lost =
        startLostTransactionCleaner(c, newStdCleaner(c));
    // Leaving here destroys m while runner_ is still null, which is why the destructor tests it.
    if (!lost) return std::unexpected(base::Wrap("could not start lost-transaction cleanup", lost.error()));
    m->lostCleanup_ = std::move(*lost);
  } else {
    m->lostCleanup_ = std::make_shared<noopLostTransactionCleaner>();
  }
  m->tasks_ = std::make_unique<base::Executor>(kManagerTaskWorkers);
  // The runner gets a plain pointer to the executor and can outlive it, so the manager must detach
  // it before tasks_ is destroyed.
  m->runner_ = std::make_shared<transactionsTaskRunner>(m->tasks_.get());

  // Filled while it can still be changed; once stored in the manager it is const and is read from
  // many threads without a lock.
  auto settings = std::make_shared<transactionsManagerSettings>();
  settings->bucketAgentProvider = c.BucketAgentProvider;
  settings->hooks = c.Internal.Hooks;
  settings->enableParallelUnstaging = c.Internal.EnableParallelUnstaging;
  settings->unstagingParallelismLimit = c.Internal.UnstagingParallelismLimit;
  settings->enableNonFatalGets = c.Internal.EnableNonFatalGets;
  settings->enableExplicitATRs = c.Internal.EnableExplicitATRs;
  settings->tasks = m->runner_;
  // Captures the cleaner and not the manager, since a transaction may hand in its request after
  // the manager has been destroyed.
  settings->addCleanupRequest = [cleaner = m->cleaner_](std::shared_ptr<TransactionsCleanupRequest> req) {
    return cleaner->AddRequest(std::move(req));
  };
  if (c.CleanupLostAttempts) {
    // known points into the object that lost keeps alive, so the two must be captured together.
    // The cast is done once here; if it gives null, the shortcut below is skipped and every report
    // becomes a task.
    settings->addLostCleanupLocation = [tasks = m->runner_, lost = m->lostCleanup_,
                                        known = dynamic_cast<stdLostTransactionCleaner*>(m->lostCleanup_.get())](
                                           const std::string& bucket, const std::string& scope,
                                           const std::string& collection) {
      TransactionLostATRLocation loc{bucket, scope, collection};
      // Every attempt reports its location; only a new one is worth a task.
      if (known != nullptr && known->KnowsATRLocation(loc)) return;
      // The check above and this task are separate steps: two attempts reporting the same new
      // location at once can both get here, so AddATRLocation may receive it twice.
      tasks->Go([lost, loc = std::move(loc)] { lost->AddATRLocation(loc); });
    };
  } else {
    // A function that does nothing, because calling an empty std::function would throw.
    settings->addLostCleanupLocation = [](const std::string&, const std::string&, const std::string&) {};
  }
  m->settings_ = settings;

  // A custom location is known from the start, so it is reported now instead of waiting for the
  // first attempt to do so.
  if (c.CleanupLostAttempts && c.CustomATRLocation.Agent != nullptr)
    settings->addLostCleanupLocation(agentBucketName(c.CustomATRLocation.Agent), c.CustomATRLocation.ScopeName,
                                     c.CustomATRLocation.CollectionName);
  return m;
}

TransactionsManager::~TransactionsManager() {
  // Tasks queued from now on go to the shared executor; the queued ones still run here.
  if (runner_) runner_->Detach();
}

// May be called from any thread, also after the manager is gone, when tasks_ is null.
void transactionsTaskRunner::Go(std::function<void()> fn) {
  {
    // Held while the task is handed over, so that Detach cannot return, and the executor cannot be
    // destroyed, halfway through.
    std::lock_guard g(mu_);
    if (tasks_ != nullptr) {
      tasks_->Go(std::move(fn));  // never blocks
      return;
    }
  }
  // fn is still whole here, as the branch that moves it returns. The lock has been released
  // because it guards only tasks_.
  GoShared(std::move(fn));
}

// Once this returns, no call to Go can reach the old executor any more.
void transactionsTaskRunner::Detach() {
  std::lock_guard g(mu_);
  tasks_ = nullptr;
}

void transactionsTaskRunner::GoShared(std::function<void()> fn) {
  // Never destroyed: transactions made without a manager may run tasks until the process ends.
  // Nor are its workers let go when idle: an ended worker is joined only by the next Go or the
  // destructor, so one ended at the last Go would stay unjoined until exit. At most
  // kManagerTaskWorkers threads, and only once something has used it.
  static base::Executor* const shared = new base::Executor(kManagerTaskWorkers, std::chrono::hours(24 * 365));
  shared->Go(std::move(fn));
}

// Each value comes from the manager's configuration unless the options give one of their own.
base::Result<std::shared_ptr<Transaction>> TransactionsManager::BeginTransaction(const TransactionOptions* opts) {
  LogExf(LogDebug, 0, "Beginning transaction: {}", TransactionOptionsString(opts));
  base::Result<std::string> id = base::NewUUID();
  if (!id) return std::unexpected(base::Wrap("could not make a transaction id", id.error()));

  transactionAttemptSettings s;
  base::Duration expiration = config_.ExpirationTime;
  s.durabilityLevel = config_.DurabilityLevel;
  s.keyValueTimeout = config_.KeyValueTimeout;
  s.atrLocation = config_.CustomATRLocation;
  s.bucketAgentProvider = config_.BucketAgentProvider;
  s.hooks = config_.Internal.Hooks;
  if (opts != nullptr) {
    // With 10 s in the configuration, an option of 0 keeps 10 s and an option of 2 s gives 2 s.
    if (opts->ExpirationTime != base::Duration::zero()) expiration = opts->ExpirationTime;
    if (opts->DurabilityLevel != TransactionDurabilityLevelUnknown) s.durabilityLevel = opts->DurabilityLevel;
    if (opts->KeyValueTimeout != base::Duration::zero()) s.keyValueTimeout = opts->KeyValueTimeout;
    // The location is replaced as a whole, and only when it names an agent; a scope or collection
    // name alone has no effect.
    if (opts->CustomATRLocation.Agent != nullptr) s.atrLocation = opts->CustomATRLocation;
    if (opts->BucketAgentProvider) s.bucketAgentProvider = opts->BucketAgentProvider;
    if (opts->Internal.Hooks) s.hooks = opts->Internal.Hooks;
  }
  transactionSettingsChoice chosen =
      chooseLoggerAndUnits(opts ? &opts->TransactionLogger : nullptr,
                           opts ? &opts->Internal.ResourceUnitCallback : nullptr, *id);
  s.logger = std::move(chosen.logger);
  s.recordResourceUnit = std::move(chosen.recordResourceUnit);
  s.txnStartTime = TransactionClock::now();
  // Counted from the start time recorded just above, not from a second reading of the clock, so
  // the two fields agree exactly.
  s.expiryTime = base::DueAfter(s.txnStartTime, expiration);
  // These four can be set only for the whole manager; the options are not consulted for them.
  s.enableParallelUnstaging = config_.Internal.EnableParallelUnstaging;
  s.unstagingParallelismLimit = config_.Internal.UnstagingParallelismLimit;
  s.enableNonFatalGets = config_.Internal.EnableNonFatalGets;
  s.enableExplicitATRs = config_.Internal.EnableExplicitATRs;
  // Moved only now, because chooseLoggerAndUnits above still reads the id.
  s.transactionID = std::move(*id);
  s.addCleanupRequest = settings_->addCleanupRequest;
  s.addLostCleanupLocation = settings_->addLostCleanupLocation;
  s.tasks = settings_->tasks;
  return Transaction::New(settings_, std::move(s));
}

base::Result<std::shared_ptr<Transaction>> TransactionsManager::ResumeTransactionAttempt(
    std::string_view data, const ResumeTransactionOptions* opts) {
  // Passes on the shared settings, so a restored attempt has the same cleanup and task runner as
  // one begun here.
  return resumeTransactionAttempt(data, opts, settings_);
}

base::Error TransactionsManager::Close() {
  // Both cleaners are closed before the wait below. The runner stays attached, so a task queued
  // after Close still goes to tasks_ until the destructor runs.
  cleaner_->Close();
  lostCleanup_->Close();
  // The location tasks hold the lost cleaner, which may hold agents.
  tasks_->Wait();
  return {};
}

// The returned view holds a plain pointer to this manager and must not be used after it is
// destroyed.
TransactionsManagerInternal TransactionsManager::Internal() { return TransactionsManagerInternal(*this); }

// Copies the caller's values without fetching the document, so Cas and Meta are only as current as
// what the caller passes.
TransactionGetResult TransactionsManagerInternal::CreateGetResult(const TransactionCreateGetResultOptions& o) const {
  TransactionGetResult r;
  r.agent = o.Agent;
  r.oboUser = o.OboUser;
  r.scopeName = o.ScopeName;
  r.collectionName = o.CollectionName;
  r.key = o.Key;
  r.Cas = o.Cas;
  r.Meta = o.Meta;
  return r;
}

void TransactionsManagerInternal::ForceCleanupQueue(TransactionsForceCleanupCallback cb) const {
  parent_->cleaner()->ForceCleanupQueue(std::move(cb));
}

uint32_t TransactionsManagerInternal::CleanupQueueLength() const {
  // A negative length is raised to 0 first; cast directly, -1 would become 4294967295.
  return static_cast<uint32_t>(std::max<int32_t>(0, parent_->cleaner()->QueueLength()));
}

std::vector<TransactionLostATRLocation> TransactionsManagerInternal::CleanupLocations() const {
  return parent_->lostCleanup()->ATRLocations();
}

std::optional<TransactionResourceUnitResult> TransactionsManagerInternal::LostCleanupGetAndResetResourceUnits() const {
  return parent_->lostCleanup()->GetAndResetResourceUnits();
}

std::optional<TransactionResourceUnitResult> TransactionsManagerInternal::CleanupThreadGetAndResetResourceUnits()
    const {
  // Asks the cleaner for client attempts, which is a different object from the one given to the
  // lost-transaction cleaner, so the two results are read separately.
  return parent_->cleaner()->GetAndResetResourceUnits();
}

}  // namespace quillon
