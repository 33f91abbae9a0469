// The cleaner: what the manager, the lost-transaction cleaner and the client SDK hold to finish or
// undo attempts that were left with work outstanding. An attempt that ends with work left behind
// describes it in a TransactionsCleanupRequest and hands it to AddRequest.
//
// stdTransactionsCleaner is the working cleaner: a bounded first-in-first-out queue of requests,
// one worker thread that cleans them one at a time (startCleanupThread), and a forced drain. The
// worker sleeps on the queue while it is empty: it sends nothing and takes no processor time.
// CleanupAttempt runs on the calling thread and blocks it until the attempt is cleaned, waiting
// for every hook, capability check and key-value answer through a one-slot channel; it is called
// only from the worker, a forced drain or the lost-transaction cleaner's own tasks, never from a
// key-value completion thread. Close stops the worker and returns once the request in hand (each
// of its waits bounded by the key-value timeout) is finished and the worker has ended; requests
// still queued stay for a forced drain.
//
// Ownership: a request is shared (std::shared_ptr) between whoever made it, the queue and the
// outcome that reports it; the cleanup writes only its DurabilityLevel. The worker shares
// ownership of the cleaner while it cleans a request, so a hook may close or drop the cleaner;
// the last reference dropped while the worker waits closes the cleaner and joins the worker.
//
// Thread safety: every cleaner accepts calls from any thread; callbacks may run on the caller's
// thread, before the call returns, and never under a lock of the cleaner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quillon/core/resource_units.h"
#include "quillon/kv/dispatch.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_config.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"
#include "quillon/transactions/transactions_txnxattr.h"

namespace quillon {

class Agent;
struct TransactionsConfig;
class TransactionCleanUpHooks;

// One document named by a cleanup request.
struct TransactionsDocRecord {
  std::string CollectionName;
  std::string ScopeName;
  std::string BucketName;
  std::string ID;  // the document key
};

// The cleanup of one attempt.
struct TransactionsCleanupRequest {
  std::string AttemptID;  // also the key of its entry in the ATR
  std::string AtrID;      // the key of the ATR document
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  std::vector<TransactionsDocRecord> Inserts;
  std::vector<TransactionsDocRecord> Replaces;
  std::vector<TransactionsDocRecord> Removes;
  TransactionAttemptState State = TransactionAttemptStateNothingWritten;
  // The ATR entry's requirements; none for requests the attempt made itself.
  std::optional<TransactionForwardCompatibilityMap> ForwardCompat;
  // Unknown: the cleaner's own level applies.
  TransactionDurabilityLevel DurabilityLevel = TransactionDurabilityLevelUnknown;
  base::Duration Age{};

  // "bucket: %s, collection: %s, scope: %s, atr: %s, attempt: %s, state: %s, age: %s"; the three
  // names wrapped in "<md>" while the core client redacts. Redacted always wraps them.
  std::string String() const;
  std::string Redacted() const;
};

// The outcome of cleaning one attempt.
struct TransactionsCleanupAttempt {
  bool Success = false;
  bool IsReqular = false;  // taken from the queue or a forced drain, not by lost cleanup
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  std::shared_ptr<TransactionsCleanupRequest> Request;  // null only from the no-op cleaner

  // "bucket: %s, collection: %s, scope: %s, atr: %s, attempt: %s", never wrapped.
  std::string String() const;
};

// Units the server reported for a cleaner's operations since the last reading.
struct TransactionResourceUnitResult {
  uint32_t NumOps = 0;
  uint32_t ReadUnits = 0;
  uint32_t WriteUnits = 0;
  friend bool operator==(const TransactionResourceUnitResult&, const TransactionResourceUnitResult&) = default;
};

using TransactionsCleanupAttemptCallback = std::function<void(TransactionsCleanupAttempt)>;
using TransactionsForceCleanupCallback = std::function<void(std::vector<TransactionsCleanupAttempt>)>;

class TransactionsCleaner {
 public:
  virtual ~TransactionsCleaner() = default;
  // Queues without waiting; the result says nothing the caller acts on.
  virtual bool AddRequest(std::shared_ptr<TransactionsCleanupRequest> req) = 0;
  // Cleans one attempt now; cb runs exactly once.
  virtual void CleanupAttempt(Agent* atrAgent, const std::string& oboUser,
                              std::shared_ptr<TransactionsCleanupRequest> req, bool regular,
                              TransactionsCleanupAttemptCallback cb) = 0;
  // Stops the worker; once it returns, no task of the cleaner uses an agent or the manager.
  virtual void Close() = 0;
  // Drains the queue and cleans every request taken; cb runs exactly once with their outcomes.
  virtual void ForceCleanupQueue(TransactionsForceCleanupCallback cb) = 0;
  virtual std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() = 0;
  virtual std::shared_ptr<TransactionsCleanupRequest> PopRequest() = 0;
  virtual int32_t QueueLength() const = 0;
};

// Used when client-attempt cleanup is off: drops requests, answers at once, holds nothing.
class noopTransactionsCleaner final : public TransactionsCleaner {
 public:
  bool AddRequest(std::shared_ptr<TransactionsCleanupRequest>) override { return true; }
  void CleanupAttempt(Agent*, const std::string&, std::shared_ptr<TransactionsCleanupRequest>, bool,
                      TransactionsCleanupAttemptCallback cb) override {
    cb(TransactionsCleanupAttempt{});
  }
  void Close() override {}
  void ForceCleanupQueue(TransactionsForceCleanupCallback cb) override { cb({}); }
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override { return std::nullopt; }
  std::shared_ptr<TransactionsCleanupRequest> PopRequest() override { return nullptr; }
  int32_t QueueLength() const override { return 0; }
};

// ---- The working cleaner.

// What a document's lookup gives the cleanup: the staged content and the document's state (the
// staged value in Body, unlike a transactional read's record of a fetched document).
struct transactionCleanupDoc {
  std::string Body;  // "txn.op.bin" when read, else the raw JSON of "op"."stgd"
  jsonTxnXattr TxnMeta;
  transactionDocMeta DocMeta;
  uint64_t Cas = 0;
  bool Deleted = false;  // a tombstone: where staged inserts live
};

class stdTransactionsCleaner final : public TransactionsCleaner {
 public:
  // Without a worker; startCleanupThread starts one.
  explicit stdTransactionsCleaner(const TransactionsConfig& config);
  // Closes.
  ~stdTransactionsCleaner() override;
  stdTransactionsCleaner(const stdTransactionsCleaner&) = delete;
  stdTransactionsCleaner& operator=(const stdTransactionsCleaner&) = delete;

  // Never waits: a full queue drops the request with a debug line. True in both cases.
  bool AddRequest(std::shared_ptr<TransactionsCleanupRequest> req) override;
  // Blocks the calling thread until the attempt is cleaned; cb runs on it before the return.
  void CleanupAttempt(Agent* atrAgent, const std::string& oboUser, std::shared_ptr<TransactionsCleanupRequest> req,
                      bool regular, TransactionsCleanupAttemptCallback cb) override;
  // Idempotent; returns once the worker has finished the request in hand and ended. Once called,
  // the worker takes no further request. Called from the worker itself (a cleanup hook), it
  // returns at once and the worker ends after that request.
  void Close() override;
  // Takes every queued request and cleans them on the calling thread; cb gets the outcomes in the
  // order the cleanups finished, once, after the drain's lock is released.
  void ForceCleanupQueue(TransactionsForceCleanupCallback cb) override;
  // None when no operation reported units since the last reading.
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override;
  std::shared_ptr<TransactionsCleanupRequest> PopRequest() override;
  int32_t QueueLength() const override;

  void updateResourceUnits(const std::optional<ResourceUnitResult>& units);
  void updateResourceUnitsError(const base::Error& err);

 private:
  friend std::shared_ptr<stdTransactionsCleaner> startCleanupThread(const TransactionsConfig& config);

  enum class docList { CommitInsRep, CommitRem, RollbackIns, RollbackRepRem };
  struct docPhase;

  // The worker's loop. It holds its own handles of the queue and the stop context, and the
  // cleaner only while it cleans a request, so it never runs on a cleaner that is gone. id: the
  // cleaner's address, for the log.
  static void processQ(const void* id, const std::weak_ptr<stdTransactionsCleaner>& weak,
                       const base::Channel<std::shared_ptr<TransactionsCleanupRequest>>& q, const base::Context& stop);
  void cleanQueued(std::shared_ptr<TransactionsCleanupRequest> req);
  base::Error cleanupDocs(TransactionsCleanupRequest& req);
  base::Error cleanupList(docList list, const std::string& attemptID, const std::vector<TransactionsDocRecord>& docs,
                          const docPhase& phase);
  base::Result<std::optional<transactionCleanupDoc>> perDoc(bool crc32MatchStaging, const std::string& attemptID,
                                                        const TransactionsDocRecord& doc, Agent* agent,
                                                        const std::string& oboUser);
  base::Error docAction(docList list, const TransactionsDocRecord& doc, const transactionCleanupDoc& view, Agent* agent,
                        const std::string& oboUser, const docPhase& phase);
  base::Error cleanupATR(Agent* atrAgent, const std::string& oboUser, TransactionsCleanupRequest& req);

  std::shared_ptr<TransactionCleanUpHooks> hooks_;
  uint32_t qSize_;
  base::Channel<std::shared_ptr<TransactionsCleanupRequest>> q_;
  // Cancelled by Close; the worker's wait on the queue watches it, and a done context wins over a
  // ready queue, so no request is taken after Close.
  base::Context stopCtx_;
  base::CancelFunc stop_;
  TransactionsBucketAgentProviderFn bucketAgentProvider_;
  // For the documents a request names: the configuration's opened-bucket provider when it has one.
  TransactionsBucketAgentProviderFn docAgentProvider_;
  base::Duration keyValueTimeout_;
  TransactionDurabilityLevel durabilityLevel_;
  std::atomic<uint32_t> numResourceUnitOps_{0};
  std::atomic<uint32_t> readUnits_{0};
  std::atomic<uint32_t> writeUnits_{0};
  std::mutex closeMu_;  // guards worker_ against two Close calls
  std::thread worker_;
  bool destroying_ = false;  // set by the destructor, on the thread that runs it
};

// A cleaner with its worker running (when the configuration has an agent provider).
std::shared_ptr<stdTransactionsCleaner> startCleanupThread(const TransactionsConfig& config);
// A cleaner without a worker, for the lost-transaction cleaner.
std::shared_ptr<stdTransactionsCleaner> newStdCleaner(const TransactionsConfig& config);

// Whether the agent's bucket lists the capability as supported, waiting for its first cluster
// configuration until the deadline (the zero time: none). Blocks the calling thread: never call it
// from a key-value completion thread.
base::Result<bool> agentSupportsBucketCapBlocking(Agent* agent, BucketCapability capability, std::string operationID,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace quillon

template <>
struct fmt::formatter<quillon::TransactionsCleanupRequest> : fmt::formatter<std::string_view> {
  auto format(const quillon::TransactionsCleanupRequest& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
template <>
struct fmt::formatter<quillon::TransactionsCleanupAttempt> : fmt::formatter<std::string_view> {
  auto format(const quillon::TransactionsCleanupAttempt& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
