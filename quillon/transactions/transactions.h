// The transactions manager: the engine's entry object. InitTransactions fills the configuration's
// defaults and picks the cleaner and lost-transaction cleaner; the manager then begins
// transactions, rebuilds one from a serialized attempt, and stops its background work on Close.
//
// Close returns only once no task of the engine can still use an agent or the manager's state, so
// that the connection may close its agents right after it. No operation refuses to run after
// Close; a transaction begun then simply has no cleanup behind it.
//
// Thread safety: the manager's fields are written only by InitTransactions; every method may be
// called from any thread afterwards. Transactions hold what they need of the manager in shared
// ownership and may outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/executor.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_config.h"
#include "quillon/transactions/transactions_hooks.h"
#include "quillon/transactions/transactions_lostcleanup.h"

namespace quillon {

// The engine's configuration; a zero field takes its default in InitTransactions.
struct TransactionsConfig {
  TransactionATRLocation CustomATRLocation;  // unset: each attempt's first document's bucket
  base::Duration ExpirationTime{};           // 10s
  TransactionDurabilityLevel DurabilityLevel = TransactionDurabilityLevelUnknown;  // kept as given
  base::Duration KeyValueTimeout{};  // 2.5s
  base::Duration CleanupWindow{};    // 60s
  bool CleanupClientAttempts = false;
  bool CleanupLostAttempts = false;
  uint32_t CleanupQueueSize = 0;  // 100000
  TransactionsBucketAgentProviderFn BucketAgentProvider;  // one that always fails
  TransactionsLostCleanupATRLocationProviderFn LostCleanupATRLocationProvider;
  bool CleanupWatchATRs = false;  // carried, never consulted
  struct {
    std::shared_ptr<TransactionHooks> Hooks;
    std::shared_ptr<TransactionCleanUpHooks> CleanUpHooks;
    std::shared_ptr<TransactionClientRecordHooks> ClientRecordHooks;
    // The agents of buckets the client has open already, opening none. Cleanup resolves the
    // documents of an ATR entry through it, so that planted entries cannot make every cleaning
    // client open buckets without bound. Unset: BucketAgentProvider.
    TransactionsBucketAgentProviderFn OpenedBucketAgentProvider;
    bool EnableNonFatalGets = false;
    bool EnableParallelUnstaging = false;
    bool EnableExplicitATRs = false;
    int NumATRs = 0;                    // 1024, which is also the most
    int UnstagingParallelismLimit = 0;  // kept as given
  } Internal;
};

// The log forms; "<nil>" for none.
std::string TransactionsConfigString(const TransactionsConfig* config);
std::string TransactionOptionsString(const TransactionOptions* opts);

struct TransactionCreateGetResultOptions {
  ::quillon::Agent* Agent = nullptr;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  uint64_t Cas = 0;
  TransactionMutableItemMeta Meta;
};

class TransactionsManagerInternal;

class TransactionsManager {
 public:
  ~TransactionsManager();
  TransactionsManager(const TransactionsManager&) = delete;
  TransactionsManager& operator=(const TransactionsManager&) = delete;

  // The filled copy.
  TransactionsConfig Config() const { return config_; }
  // A transaction without an attempt; fails only when the random source cannot give an id.
  base::Result<std::shared_ptr<Transaction>> BeginTransaction(const TransactionOptions* opts);
  // A transaction with its attempt restored from Serialize's bytes; the first failed check, a
  // parse error or an agent-provider error otherwise.
  base::Result<std::shared_ptr<Transaction>> ResumeTransactionAttempt(std::string_view data,
                                                                      const ResumeTransactionOptions* opts);
  // The cleaner, then the lost-transaction cleaner, then every task of the manager's own.
  base::Error Close();
  TransactionsManagerInternal Internal();

  const std::shared_ptr<TransactionsCleaner>& cleaner() const { return cleaner_; }
  const std::shared_ptr<lostTransactionCleaner>& lostCleanup() const { return lostCleanup_; }

 private:
  friend base::Result<std::unique_ptr<TransactionsManager>> InitTransactions(const TransactionsConfig* config);
  TransactionsManager() = default;

  TransactionsConfig config_;
  std::shared_ptr<TransactionsCleaner> cleaner_;
  std::shared_ptr<lostTransactionCleaner> lostCleanup_;
  // Runs the short tasks (adding lost-cleanup locations, the loops over staged documents), so
  // that an attempt never waits for one; reached only through runner_, which the destructor
  // detaches first.
  std::unique_ptr<base::Executor> tasks_;
  std::shared_ptr<transactionsTaskRunner> runner_;
  std::shared_ptr<const transactionsManagerSettings> settings_;
};

// Inspection of a manager, for tests and the client SDK's internal view.
class TransactionsManagerInternal {
 public:
  explicit TransactionsManagerInternal(TransactionsManager& parent) : parent_(&parent) {}
  TransactionGetResult CreateGetResult(const TransactionCreateGetResultOptions& opts) const;
  void ForceCleanupQueue(TransactionsForceCleanupCallback cb) const;
  uint32_t CleanupQueueLength() const;
  std::vector<TransactionLostATRLocation> CleanupLocations() const;
  std::optional<TransactionResourceUnitResult> LostCleanupGetAndResetResourceUnits() const;
  std::optional<TransactionResourceUnitResult> CleanupThreadGetAndResetResourceUnits() const;

 private:
  TransactionsManager* parent_;
};

// A null config takes the defaults of a fresh record (both cleanups on, durability Majority); a
// given one has only its zero fields filled. Fails on a negative NumATRs, and when the random
// source cannot give the lost-transaction cleaner its id.
base::Result<std::unique_ptr<TransactionsManager>> InitTransactions(const TransactionsConfig* config);

}  // namespace quillon
