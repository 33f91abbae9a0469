// One logical transaction of the engine: an id, an expiry time shared by all its attempts, the
// settings it was begun with, and its current attempt. The caller (the client SDK's run loop)
// starts attempts with NewAttempt, drives reads, staged writes, commit and rollback through the
// transaction, and reads the attempt's state bits to decide whether to retry.
//
// Transactions are made by the manager (BeginTransaction) or rebuilt from a serialized attempt
// (resumeTransactionAttempt) and live in shared ownership; every operation that needs an attempt
// fails with ErrNoAttempt at once without one. Operations are continuation style: they return
// what scheduling returns and call back later, on the thread that completes the work.
//
// Thread safety: operations may be started from several threads at once. The current attempt is
// replaced only by NewAttempt, which the caller runs between attempts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"

namespace quillon {

// ---- The public records of the transactional operations (filled by the client SDK).

// The foreign transaction that has staged a change on a document that was read.
struct TransactionMutableItemMetaATR {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocID;
  static constexpr auto kFields = std::make_tuple(
      base::F("BucketName", &TransactionMutableItemMetaATR::BucketName, "bkt"),
      base::F("ScopeName", &TransactionMutableItemMetaATR::ScopeName, "scp"),
      base::F("CollectionName", &TransactionMutableItemMetaATR::CollectionName, "coll"),
      base::F("DocID", &TransactionMutableItemMetaATR::DocID, "key"));
};

struct TransactionMutableItemMeta {
  std::string TransactionID;
  std::string AttemptID;
  std::string OperationID;
  TransactionMutableItemMetaATR ATR;
  TransactionForwardCompatibilityMap ForwardCompat;
  static constexpr auto kFields =
      std::make_tuple(base::F("TransactionID", &TransactionMutableItemMeta::TransactionID, "txn"),
                      base::F("AttemptID", &TransactionMutableItemMeta::AttemptID, "atmpt"),
                      base::F("OperationID", &TransactionMutableItemMeta::OperationID, "op"),
                      base::F("ATR", &TransactionMutableItemMeta::ATR, "atr"),
                      base::F("ForwardCompat", &TransactionMutableItemMeta::ForwardCompat, "fc,omitempty"));
};

struct TransactionGetOptions {
  ::quillon::Agent* Agent = nullptr;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  bool NoRYOW = false;      // do not return this attempt's own staged write
  std::string ServerGroup;  // read from a replica in this group when set
};

struct TransactionGetResult {
  ::quillon::Agent* agent = nullptr;
  std::string oboUser;
  std::string scopeName;
  std::string collectionName;
  std::string key;
  std::optional<TransactionMutableItemMeta> Meta;
  std::string Value;
  uint64_t Cas = 0;
  uint32_t Flags = 0;
};

enum TransactionGetMultiMode : int {
  TransactionGetMultiModeUnset = 0,
  TransactionGetMultiModePrioritiseLatency = 1,
  TransactionGetMultiModeDisableReadSkewDetection = 2,
  TransactionGetMultiModePrioritiseReadSkewDetection = 3,
};

struct TransactionGetMultiSpec {
  ::quillon::Agent* Agent = nullptr;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  std::size_t index = 0;  // the entry's position in the caller's list
};

struct TransactionGetMultiOptions {
  std::string OboUser;
  std::vector<TransactionGetMultiSpec> Specs;
  std::string ServerGroup;
  TransactionGetMultiMode Mode = TransactionGetMultiModeUnset;
};

// A position absent from Values: the document does not exist.
struct TransactionGetMultiResult {
  std::map<std::size_t, std::string> Values;
  std::map<std::size_t, uint32_t> Flags;
};

struct TransactionInsertOptions {
  ::quillon::Agent* Agent = nullptr;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  std::string Value;  // raw JSON, or bytes for a binary document
  uint32_t Flags = 0;
};

struct TransactionReplaceOptions {
  TransactionGetResult Document;
  std::string Value;
  uint32_t Flags = 0;
};

struct TransactionRemoveOptions {
  TransactionGetResult Document;
};

using TransactionGetCallback = Continuation<std::optional<TransactionGetResult>, base::Error>;
using TransactionStoreCallback = Continuation<std::optional<TransactionGetResult>, base::Error>;
using TransactionGetMultiCallback = Continuation<std::optional<TransactionGetMultiResult>, base::Error>;
using TransactionCommitCallback = Continuation<base::Error>;
using TransactionRollbackCallback = Continuation<base::Error>;

// What a transaction takes from its manager's configuration.
struct transactionsManagerSettings {
  TransactionsBucketAgentProviderFn bucketAgentProvider;  // the configured one, used when resuming
  std::shared_ptr<TransactionHooks> hooks;
  bool enableParallelUnstaging = false;
  int unstagingParallelismLimit = 0;
  bool enableNonFatalGets = false;
  bool enableExplicitATRs = false;
  TransactionsAddCleanupRequestFn addCleanupRequest;
  TransactionsAddLostCleanupLocationFn addLostCleanupLocation;
  std::shared_ptr<transactionsTaskRunner> tasks;
};

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  // The manager's BeginTransaction and resumeTransactionAttempt make transactions; `attempt`
  // settings carry everything but the attempt id.
  static std::shared_ptr<Transaction> New(std::shared_ptr<const transactionsManagerSettings> parent,
                                          transactionAttemptSettings settings);

  const std::string& ID() const { return settings_.transactionID; }
  // Starts the next attempt; the previous one is dropped (its cleanup request, if any, is queued
  // already). Fails only when the random source cannot give an attempt id.
  base::Error NewAttempt();
  TransactionAttempt Attempt() const;

  // Declared with their operations: get, multi-get, insert, replace, remove, commit, rollback.
  base::Error Get(TransactionGetOptions opts, TransactionGetCallback cb);
  base::Error GetMulti(TransactionGetMultiOptions opts, TransactionGetMultiCallback cb);
  base::Error Insert(TransactionInsertOptions opts, TransactionStoreCallback cb);
  base::Error Replace(TransactionReplaceOptions opts, TransactionStoreCallback cb);
  base::Error Remove(TransactionRemoveOptions opts, TransactionStoreCallback cb);
  base::Error Commit(TransactionCommitCallback cb);
  base::Error Rollback(TransactionRollbackCallback cb);

  bool HasExpired() const;
  bool CanCommit() const;
  bool ShouldRollback() const;
  bool ShouldRetry() const;
  TransactionErrorReason FinalErrorToRaise() const;
  base::Duration TimeRemaining() const;

  // ErrNoAttempt at once without an attempt (cb never runs).
  base::Error SerializeAttempt(Continuation<base::Result<std::string>> cb);
  std::vector<TransactionStagedMutation> GetMutations() const;
  TransactionATRLocation GetATRLocation() const;
  base::Error SetATRLocation(const TransactionATRLocation& location);
  TransactionOptions Config() const;
  void UpdateState(const TransactionUpdateStateOptions& opts);
  const std::shared_ptr<TransactionLogger>& Logger() const { return settings_.logger->Wrapped(); }

  // The current attempt, or none.
  std::shared_ptr<transactionAttempt> CurrentAttempt() const;
  void setAttempt(std::shared_ptr<transactionAttempt> a);
  const transactionsManagerSettings& parent() const { return *parent_; }
  const transactionAttemptSettings& settings() const { return settings_; }

 private:
  Transaction(std::shared_ptr<const transactionsManagerSettings> parent, transactionAttemptSettings settings)
      : parent_(std::move(parent)), settings_(std::move(settings)) {}

  std::shared_ptr<const transactionsManagerSettings> parent_;
  transactionAttemptSettings settings_;
  mutable std::mutex attemptMu_;  // guards attempt_
  std::shared_ptr<transactionAttempt> attempt_;
};

// Rebuilds a transaction from a serialized attempt (the bytes Serialize gave): the data's checks
// in their order, each failing with its own text; a parse or agent-provider error is returned as
// it is. The options (may be null) supply the logger and resource-unit callback, and an agent
// provider for the transaction's later operations; ATRs and staged mutations resolve their
// buckets through the manager's configured provider.
base::Result<std::shared_ptr<Transaction>> resumeTransactionAttempt(
    std::string_view data, const ResumeTransactionOptions* opts,
    std::shared_ptr<const transactionsManagerSettings> parent);

}  // namespace quillon
