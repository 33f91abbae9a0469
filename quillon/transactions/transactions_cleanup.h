// The cleaner: what the manager, the lost-transaction cleaner and the client SDK hold to finish or
// undo attempts that were left with work outstanding. An attempt that ends with work left behind
// describes it in a TransactionsCleanupRequest and hands it to AddRequest.
//
// Only the interface and the no-op cleaner are here; the manager installs the no-op one until the
// queue and its worker exist.
//
// Ownership: a request is shared (std::shared_ptr) between whoever made it, the queue and the
// outcome that reports it.
//
// Thread safety: every cleaner accepts calls from any thread; callbacks may run on the caller's
// thread, before the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_config.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"

namespace quillon {

class Agent;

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

}  // namespace quillon
