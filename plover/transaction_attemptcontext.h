// What the caller's transaction logic receives for one attempt: transactional reads and writes of
// documents, each a blocking call over the engine's asynchronous operation. The context builds
// the engine's options, starts the operation with a callback that only stores the outcome in a
// one-slot channel, and waits on it; an error the engine returns at once is not waited for. No
// wait outlasts the transaction's remaining time plus one key-value timeout: a callback that has
// not come by then fails the attempt as expired.
//
// Errors: key-value operations return failures as TransactionOperationFailedErrors, except where
// the caller must see the condition itself: a missing document from Get (and, with a server
// group, an unretrievable one or a missing feature), the document-exists error of Insert, an
// encoding error (which leaves the attempt as it was), and Insert's failure to find the bucket's
// agent. Once an attempt has run a query it is in query mode: the query-state lock is held through
// every query-mode operation, so they run strictly one after another; BulkGet and the replica
// reads are refused there and the attempt can no longer commit.
//
// Thread safety: the logic may call a context's operations from several threads; the engine's
// operation gating orders or refuses them. A context belongs to one attempt and is not used after
// it (Run makes a new one per attempt).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "plover/errors_transactions.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/transaction_getresult.h"
#include "plover/transaction_logger.h"
#include "plover/transaction_queryresult.h"
#include "plover/transcoding.h"
#include "quillon/transactions/transaction.h"

namespace plover {

class Cluster;
struct Scope;
class TransactionHooks;

// What the context asks of the engine and the connection: the engine's transaction and the
// connection manager in Run, a fake in tests.
class transactionAttemptBackend {
 public:
  virtual ~transactionAttemptBackend() = default;
  // The agent of the bucket, from the connection manager's connection.
  virtual base::Result<quillon::Agent*> agent(const std::string& bucketName) = 0;
  virtual base::Error Get(quillon::TransactionGetOptions opts, quillon::TransactionGetCallback cb) = 0;
  virtual base::Error GetMulti(quillon::TransactionGetMultiOptions opts, quillon::TransactionGetMultiCallback cb) = 0;
  virtual base::Error Insert(quillon::TransactionInsertOptions opts, quillon::TransactionStoreCallback cb) = 0;
  virtual base::Error Replace(quillon::TransactionReplaceOptions opts, quillon::TransactionStoreCallback cb) = 0;
  virtual base::Error Remove(quillon::TransactionRemoveOptions opts, quillon::TransactionStoreCallback cb) = 0;
  // Commit of the current attempt (ErrNoAttempt without one); Rollback of the transaction.
  virtual base::Error Commit(quillon::TransactionCommitCallback cb) = 0;
  virtual base::Error Rollback(quillon::TransactionRollbackCallback cb) = 0;
};

// The engine's transaction over the cluster's connection manager.
std::shared_ptr<transactionAttemptBackend> newCoreTransactionAttemptBackend(std::shared_ptr<quillon::Transaction> txn,
                                                                            const Cluster* cluster);

// Set once the attempt has begun a query-service transaction.
struct transactionQueryState {
  std::string queryTarget;            // the query node that ran "BEGIN WORK"
  std::shared_ptr<const Scope> scope;  // none for a cluster-level query
};

// The options of a statement inside a transaction; each becomes the QueryOptions field of its
// name (Prepared as Adhoc = !Prepared). Scope: the scope the statement runs in; none: cluster level.
struct TransactionQueryOptions {
  QueryScanConsistency ScanConsistency{};  // zero: request plus
  QueryProfileMode Profile;
  uint32_t ScanCap = 0;
  uint32_t PipelineBatch = 0;
  uint32_t PipelineCap = 0;
  base::Duration ScanWait{};
  bool Readonly = false;
  std::string ClientContextID;
  std::optional<std::vector<AnyValue>> PositionalParameters;
  std::optional<std::map<std::string, AnyValue>> NamedParameters;
  bool FlexIndex = false;
  std::map<std::string, AnyValue> Raw;
  bool Prepared = false;
  std::shared_ptr<const ::plover::Scope> Scope;
};

class InternalTransactionAttemptContext;

class TransactionAttemptContext : public std::enable_shared_from_this<TransactionAttemptContext> {
 public:
  struct params {
    std::shared_ptr<quillon::Transaction> txn;
    std::shared_ptr<Transcoder> transcoder;
    const Cluster* cluster = nullptr;
    uint32_t queryScanConsistency = 0;  // used for "BEGIN WORK"
    std::shared_ptr<transactionLogger> logger;
    std::string attemptID;
    std::string preferredServerGroup;
    std::shared_ptr<transactionAttemptBackend> backend;  // none: the engine's transaction
    std::shared_ptr<TransactionHooks> hooks;              // none: the SDK's default hooks
  };
  explicit TransactionAttemptContext(params p);
  TransactionAttemptContext(const TransactionAttemptContext&) = delete;
  TransactionAttemptContext& operator=(const TransactionAttemptContext&) = delete;

  base::Result<TransactionGetResult> Get(const Collection& collection, const std::string& id);
  // Reads from a replica in the cluster's preferred server group (an empty group reads like Get).
  base::Result<TransactionGetResult> GetReplicaFromPreferredServerGroup(const Collection& collection,
                                                                         const std::string& id);
  base::Result<TransactionGetResult> Insert(const Collection& collection, const std::string& id, const Value& value);
  base::Result<TransactionGetResult> Replace(const TransactionGetResult& doc, const Value& value);
  base::Error Remove(const TransactionGetResult& doc);
  base::Result<TransactionBulkGetResult> BulkGet(const std::vector<TransactionBulkGetSpec>& docs,
                                                 const TransactionBulkGetOptions* opts = nullptr);
  base::Result<TransactionBulkGetReplicaFromPreferredServerGroupResult> BulkGetReplicaFromPreferredServerGroup(
      const std::vector<TransactionBulkGetReplicaFromPreferredServerGroupSpec>& docs,
      const TransactionBulkGetReplicaFromPreferredServerGroupOptions* opts = nullptr);
  // Runs the statement through the query service within this attempt; the first one moves the
  // attempt into query mode ("BEGIN WORK"). Every row is read before it returns.
  base::Result<TransactionQueryResult> Query(const std::string& statement,
                                             const TransactionQueryOptions* opts = nullptr);
  InternalTransactionAttemptContext Internal();

  // ---- Inside the SDK: the run loop and the error paths.
  base::Error commit();
  base::Error rollback();
  // The description's flags and reason onto the current attempt, when there is one.
  void updateState(const transactionOperationFailedDef& def);
  const std::shared_ptr<quillon::Transaction>& txn() const { return txn_; }
  const std::shared_ptr<transactionLogger>& logger() const { return logger_; }
  const std::string& attemptID() const { return attemptID_; }
  // The SDK hooks of the run's adapter, which query mode calls itself.
  const std::shared_ptr<TransactionHooks>& hooks() const { return hooks_; }
  // Enters query mode (the query path, under the query-state lock it already holds).
  void setQueryStateLocked(transactionQueryState state) { queryState_ = std::move(state); }
  std::mutex& queryStateLock() { return queryStateLock_; }
  // ---- Single-query transactions (single_query.cc).
  // The transaction's one statement, sent with "tximplicit" so that the query service carries it
  // out as the whole transaction. Without a first row, the result's error or a fatal status fails
  // the attempt; with one the attempt has succeeded and later errors surface through the result.
  base::Result<QueryResult> singleQueryStatement(std::shared_ptr<const Scope> scope, const std::string& statement,
                                                 QueryOptions opts);

 private:
  base::Result<TransactionGetResult> get(const Collection& collection, const std::string& id,
                                         const std::string& serverGroup);
  base::Result<TransactionGetResult> insert(const Collection& collection, const std::string& id, std::string bytes);
  base::Result<TransactionGetResult> replace(const TransactionGetResult& doc, std::string bytes);
  base::Error remove(const TransactionGetResult& doc);
  base::Result<TransactionBulkGetResult> bulkGet(const std::vector<TransactionBulkGetSpec>& docs,
                                                 TransactionBulkGetMode mode, const std::string& serverGroup);
  // The refusal of an operation that query mode does not offer: the attempt can no longer commit.
  base::Error refuse(base::Error cause);
  // How long one engine continuation is waited for: the transaction's remaining time plus one
  // key-value timeout, which the engine's last request may take past the expiry.
  base::Duration engineWaitBound() const;
  // The failure of an attempt whose engine continuation did not come within that bound: expired,
  // no commit, no retry; the rollback may still run.
  base::Error engineLost(std::string_view operation);
  // The same for the commit, whose writes may still land: its outcome is unknown (commit
  // ambiguous, no rollback).
  base::Error engineLostCommit();
  // The text of a continuation that did not come within the bound, logged.
  base::Error engineLostCause(std::string_view operation);
  // The engine's serialized attempt, for "BEGIN WORK"; waited for within the same bound.
  base::Result<std::string> serializeAttempt();
  // ---- Query mode (transaction_attemptcontext_query.cc). The *Locked routines run with the
  // query-state lock held; queryWrapper reads the query state only for statements of an attempt.
  struct queryCall {
    std::shared_ptr<const Scope> scope;
    std::string statement;
    QueryOptions opts;
    std::string hookPoint;
    bool beginWork = false;
    bool existingErrorCheck = false;
    std::string txData;  // raw JSON; empty: none
    bool txImplicit = false;
  };
  // A statement of an attempt in query mode: to its scope, ad hoc.
  queryCall attemptStatementLocked(const char* statement, const char* hookPoint, bool existingErrorCheck) const;
  base::Result<QueryResult> queryWrapper(queryCall call);
  base::Result<TransactionQueryResult> queryWrapperWrapperLocked(queryCall call);
  // The answer's metadata once its rows are read: the result's error or a metadata error
  // translated, and a fatal status failing the attempt.
  base::Result<QueryMetaData> queryAnswerMetaData(QueryResult& res);
  base::Error queryBeginWorkLocked(const std::shared_ptr<const Scope>& scope);
  base::Result<TransactionGetResult> getQueryModeLocked(const Collection& collection, const std::string& id);
  base::Result<TransactionGetResult> insertQueryModeLocked(const Collection& collection, const std::string& id,
                                                           std::string bytes);
  base::Result<TransactionGetResult> replaceQueryModeLocked(const TransactionGetResult& doc, std::string bytes);
  base::Error removeQueryModeLocked(const TransactionGetResult& doc);
  base::Error commitQueryModeLocked();
  base::Error rollbackQueryModeLocked();
  // The request members "durability_level", "txtimeout" and, with a custom ATR location,
  // "atrcollection".
  void addTransactionRaw(std::map<std::string, AnyValue>& raw) const;
  // Taken with the query-state lock held: whether the attempt is in query mode.
  bool inQueryModeLocked() const { return queryState_.has_value(); }

  std::shared_ptr<quillon::Transaction> txn_;
  std::shared_ptr<Transcoder> transcoder_;
  const Cluster* cluster_;
  std::optional<transactionQueryState> queryState_;  // guarded by queryStateLock_
  std::mutex queryStateLock_;
  uint32_t queryScanConsistency_;
  std::shared_ptr<transactionLogger> logger_;
  std::string attemptID_;
  std::string preferredServerGroup_;
  std::shared_ptr<transactionAttemptBackend> backend_;
  std::shared_ptr<TransactionHooks> hooks_;
};

class InternalTransactionAttemptContext {
 public:
  explicit InternalTransactionAttemptContext(TransactionAttemptContext& ac) : ac_(&ac) {}
  // The attempt's HasExpired state bit; false without an attempt.
  bool IsExpired() const;

 private:
  TransactionAttemptContext* ac_;
};

}  // namespace plover
