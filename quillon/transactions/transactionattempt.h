// One attempt of a transaction: its id, state, state word and staged mutations, the admission of
// its operations and the serialized form that query mode hands to the query service.
//
// State word (stateBits): flags are only ever set and the final error reason only ever rises,
// both by compare-and-swap, so whatever the order of concurrent failures the word ends the same;
// it is read without a lock, so a decision taken from an accessor may be overtaken by a
// concurrent failure, but never relaxed. operationFailed is the one way failures are made: it
// builds the error and applies its bits in the same step.
//
// Locks: `lock` (an asyncMutex) guards state, stagedMutations, the ATR fields and atrLocation;
// `opsWg` counts operations in flight. Routines whose names end in "Locked" need the lock held.
// State, UpdateState, GetMutations, GetATRLocation and SetATRLocation take it with LockSync, so
// they are for the caller's own threads, never for key-value completion threads.
//
// Ownership: attempts live in shared ownership (std::shared_ptr); every continuation the attempt
// starts holds it, so a completion that arrives late finds a live attempt.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/fields.h"
#include "base/json.h"
#include "quillon/kv/dispatch.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/transactions/asyncmutex.h"
#include "quillon/transactions/asyncwaitqueue.h"
#include "quillon/transactions/error_transactions.h"
#include "quillon/transactions/transaction_getdoc.h"
#include "quillon/transactions/transaction_logger.h"
#include "quillon/transactions/transaction_resourceunits.h"
#include "quillon/transactions/transactions_config.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"
#include "quillon/transactions/transactions_hooks.h"
#include "quillon/transactions/transactions_txnxattr.h"
#include "quillon/transactions/transactions_utils.h"

namespace quillon {

struct TransactionsCleanupRequest;
struct TransactionMutableItemMeta;
struct TransactionGetOptions;
struct TransactionGetResult;
struct TransactionGetMultiOptions;
struct TransactionGetMultiResult;
struct TransactionInsertOptions;
struct TransactionReplaceOptions;
struct TransactionRemoveOptions;
using TransactionsAddCleanupRequestFn = std::function<bool(std::shared_ptr<TransactionsCleanupRequest>)>;
using TransactionsAddLostCleanupLocationFn =
    std::function<void(const std::string& bucket, const std::string& scope, const std::string& collection)>;

// ---- The engine's own tasks.
// Where a manager's transactions run their short tasks (the loop over staged documents): the
// manager's executor while it lives, then a shared one, so that no task ever holds the executor
// it runs on and a transaction outliving its manager still finishes. A task never waits for
// another task.
class transactionsTaskRunner {
 public:
  explicit transactionsTaskRunner(base::Executor* tasks) : tasks_(tasks) {}
  void Go(std::function<void()> fn);
  // From the manager's destructor, before its executor goes.
  void Detach();
  // The shared one: for the manager's runner once detached, and for attempts made without one.
  static void GoShared(std::function<void()> fn);

 private:
  std::mutex mu_;
  base::Executor* tasks_;  // under mu_; null once detached
};

using TransactionClock = std::chrono::steady_clock;

enum TransactionAttemptState : int {
  TransactionAttemptStateNothingWritten = 1,
  TransactionAttemptStatePending = 2,
  TransactionAttemptStateCommitting = 3,
  TransactionAttemptStateCommitted = 4,
  TransactionAttemptStateCompleted = 5,
  TransactionAttemptStateAborted = 6,
  TransactionAttemptStateRolledBack = 7,
};

// "nothing_written", "pending", ...; "unknown" for any other value.
std::string transactionAttemptStateString(TransactionAttemptState state);

inline constexpr uint32_t transactionStateBitShouldNotCommit = 1 << 0;
inline constexpr uint32_t transactionStateBitShouldNotRollback = 1 << 1;
inline constexpr uint32_t transactionStateBitShouldNotRetry = 1 << 2;
inline constexpr uint32_t transactionStateBitHasExpired = 1 << 3;
// Above the reason's bits, so that no raise of the reason touches it.
inline constexpr uint32_t transactionStateBitPreExpiryAutoRollback = 1 << 7;
inline constexpr uint32_t transactionStateBitsMaskFinalError = 0x70;
inline constexpr uint32_t transactionStateBitsMaskBits = 0x0F;
inline constexpr int transactionStateBitsPositionFinalError = 4;

enum TransactionStagedMutationType : int {
  TransactionStagedMutationUnknown = 0,
  TransactionStagedMutationInsert = 1,
  TransactionStagedMutationReplace = 2,
  TransactionStagedMutationRemove = 3,
};

// One staged write of the attempt, one per document, in staging order.
struct transactionStagedMutation {
  TransactionStagedMutationType OpType = TransactionStagedMutationUnknown;
  ::quillon::Agent* Agent = nullptr;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  uint64_t Cas = 0;
  std::string Staged;  // emptied when the record is stored in the list
  std::string OperationID;
  uint32_t StagedUserFlags = 0;
  // The staging write's answer was lost: the document may or may not carry this attempt's "txn",
  // and Cas is not known. Only an attempt that can no longer commit keeps such a record; its
  // rollback reads the document before it undoes anything, and cleanup checks it anyway.
  bool Ambiguous = false;
};

// The public copy GetMutations returns.
struct TransactionStagedMutation {
  TransactionStagedMutationType OpType = TransactionStagedMutationUnknown;
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string Key;
  uint64_t Cas = 0;
  base::RawMessage Staged;
  std::string OperationID;
  uint32_t StagedUserFlags = 0;
};

// The snapshot State returns.
struct TransactionAttempt {
  TransactionAttemptState State{};
  std::string ID;
  std::string AtrID;
  std::string AtrBucketName;
  std::string AtrScopeName;
  std::string AtrCollectionName;
  bool UnstagingComplete = false;
  bool Expired = false;
  bool PreExpiryAutoRollback = false;
};

struct TransactionUpdateStateOptions {
  bool ShouldNotCommit = false;
  bool ShouldNotRollback = false;
  bool ShouldNotRetry = false;
  TransactionAttemptState State{};  // 0: unchanged
  TransactionErrorReason Reason = TransactionErrorReasonSuccess;

  std::string String() const;
};

struct classifiedError {
  base::Error Source;
  TransactionErrorClass Class = TransactionErrorClassFailOther;
};

// What a failure path hands to operationFailed.
struct operationFailedDef {
  classifiedError Cerr;
  bool ShouldNotRetry = false;
  bool ShouldNotRollback = false;
  bool CanStillCommit = false;
  TransactionErrorReason Reason = TransactionErrorReasonSuccess;
};

// The first matching rule wins, through any wrapping; FailOther at worst.
classifiedError classifyError(const base::Error& err);

// classifyError for the answer to one of the engine's own writes: an end of stream after the
// request was written (the core client hands it back unretried, as closed-in-flight) does not
// prove the write was not applied, so it is FailAmbiguous rather than FailOther.
classifiedError classifyMutationError(const base::Error& err);

// None for none, the error itself for one; for several, an operation-failed error of class
// FailOther whose flags are OR-ed, whose reason is at least Failed and whose cause is the members
// as an aggregate, in order.
base::Error mergeOperationFailedErrors(const std::vector<base::Error>& errs);

// The serialized attempt, every key always written, in this order.
struct jsonSerializedAttempt {
  struct jsonIDs {
    std::string Transaction;
    std::string Attempt;
    static constexpr auto kFields = std::make_tuple(base::F("Transaction", &jsonIDs::Transaction, "txn"),
                                                    base::F("Attempt", &jsonIDs::Attempt, "atmpt"));
  };
  struct jsonATR {
    std::string Bucket;
    std::string Scope;
    std::string Collection;
    std::string ID;
    static constexpr auto kFields =
        std::make_tuple(base::F("Bucket", &jsonATR::Bucket, "bkt"), base::F("Scope", &jsonATR::Scope, "scp"),
                        base::F("Collection", &jsonATR::Collection, "coll"), base::F("ID", &jsonATR::ID, "id"));
  };
  struct jsonConfig {
    int64_t KeyValueTimeoutMs = 0;
    std::string DurabilityLevel;
    int NumATRs = 0;
    static constexpr auto kFields =
        std::make_tuple(base::F("KeyValueTimeoutMs", &jsonConfig::KeyValueTimeoutMs, "kvTimeoutMs"),
                        base::F("DurabilityLevel", &jsonConfig::DurabilityLevel, "durabilityLevel"),
                        base::F("NumATRs", &jsonConfig::NumATRs, "numAtrs"));
  };
  struct jsonState {
    int64_t TimeLeftMs = 0;
    static constexpr auto kFields = std::make_tuple(base::F("TimeLeftMs", &jsonState::TimeLeftMs, "timeLeftMs"));
  };
  struct jsonMutation {
    std::string Bucket;
    std::string Scope;
    std::string Collection;
    std::string ID;
    std::string Cas;  // decimal
    std::string Type;  // "INSERT", "REPLACE", "REMOVE"
    static constexpr auto kFields = std::make_tuple(
        base::F("Bucket", &jsonMutation::Bucket, "bkt"), base::F("Scope", &jsonMutation::Scope, "scp"),
        base::F("Collection", &jsonMutation::Collection, "coll"), base::F("ID", &jsonMutation::ID, "id"),
        base::F("Cas", &jsonMutation::Cas, "cas"), base::F("Type", &jsonMutation::Type, "type"));
  };

  jsonIDs ID;
  jsonATR ATR;
  jsonConfig Config;
  jsonState State;
  std::vector<jsonMutation> Mutations;

  static constexpr std::string_view kGoName = "jsonSerializedAttempt";
  static constexpr auto kFields = std::make_tuple(
      base::F("ID", &jsonSerializedAttempt::ID, "id"), base::F("ATR", &jsonSerializedAttempt::ATR, "atr"),
      base::F("Config", &jsonSerializedAttempt::Config, "config"),
      base::F("State", &jsonSerializedAttempt::State, "state"),
      base::F("Mutations", &jsonSerializedAttempt::Mutations, "mutations"));
};

// What every attempt of a transaction copies from it.
struct transactionAttemptSettings {
  TransactionClock::time_point expiryTime{};
  TransactionClock::time_point txnStartTime{};
  base::Duration keyValueTimeout{};
  TransactionDurabilityLevel durabilityLevel = TransactionDurabilityLevelUnknown;
  std::string transactionID;
  std::shared_ptr<TransactionHooks> hooks;
  bool enableNonFatalGets = false;
  bool enableParallelUnstaging = false;
  bool enableExplicitATRs = false;
  int unstagingParallelismLimit = 0;
  TransactionATRLocation atrLocation;
  TransactionsBucketAgentProviderFn bucketAgentProvider;
  TransactionsAddCleanupRequestFn addCleanupRequest;
  TransactionsAddLostCleanupLocationFn addLostCleanupLocation;
  std::shared_ptr<transactionsTaskRunner> tasks;  // the shared runner when null
  std::shared_ptr<internalTransactionLogWrapper> logger;
  TransactionResourceUnitCallback recordResourceUnit;
  // The time now; the steady clock when empty. Tests set it to keep time left exact.
  std::function<TransactionClock::time_point()> clock;
};

// The ATR document ids: entry i is "_txn:atr-<i>-#<n in hex>" for the smallest n whose id's IEEE
// CRC-32 gives index i. Stored ATRs carry these names, so they never change.
inline constexpr uint32_t transactionAtrIDCount = 1024;
const std::array<std::string, transactionAtrIDCount>& transactionAtrIDList();
// (CRC-32(key) >> 16) & 0x3FF.
uint32_t transactionAtrIndex(std::string_view key);

// One document an ATR entry names; members left out when empty.
struct jsonAtrMutation {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocID;
  static constexpr std::string_view kGoName = "jsonAtrMutation";
  static constexpr auto kFields =
      std::make_tuple(base::F("BucketName", &jsonAtrMutation::BucketName, "bkt,omitempty"),
                      base::F("ScopeName", &jsonAtrMutation::ScopeName, "scp,omitempty"),
                      base::F("CollectionName", &jsonAtrMutation::CollectionName, "col,omitempty"),
                      base::F("DocID", &jsonAtrMutation::DocID, "id,omitempty"));
};

// One attempt's entry in an ATR's "attempts" attribute, as any client may have written it: every
// member is optional and a missing one reads as empty or zero. "p" (the commit marker) is only
// ever tested for by the server, never read.
struct jsonAtrAttempt {
  std::string TransactionID;
  int64_t ExpiryTime = 0;  // milliseconds from the PENDING write
  std::string State;
  std::string PendingCAS;
  std::string CommitCAS;
  std::string CompletedCAS;
  std::string AbortCAS;
  std::string RolledBackCAS;
  std::vector<jsonAtrMutation> Inserts;
  std::vector<jsonAtrMutation> Replaces;
  std::vector<jsonAtrMutation> Removes;
  std::string DurabilityLevel;
  jsonForwardCompatibilityMap ForwardCompat;
  static constexpr std::string_view kGoName = "jsonAtrAttempt";
  static constexpr auto kFields =
      std::make_tuple(base::F("TransactionID", &jsonAtrAttempt::TransactionID, "tid,omitempty"),
                      base::F("ExpiryTime", &jsonAtrAttempt::ExpiryTime, "exp,omitempty"),
                      base::F("State", &jsonAtrAttempt::State, "st,omitempty"),
                      base::F("PendingCAS", &jsonAtrAttempt::PendingCAS, "tst,omitempty"),
                      base::F("CommitCAS", &jsonAtrAttempt::CommitCAS, "tsc,omitempty"),
                      base::F("CompletedCAS", &jsonAtrAttempt::CompletedCAS, "tsco,omitempty"),
                      base::F("AbortCAS", &jsonAtrAttempt::AbortCAS, "tsrs,omitempty"),
                      base::F("RolledBackCAS", &jsonAtrAttempt::RolledBackCAS, "tsrc,omitempty"),
                      base::F("Inserts", &jsonAtrAttempt::Inserts, "ins,omitempty"),
                      base::F("Replaces", &jsonAtrAttempt::Replaces, "rep,omitempty"),
                      base::F("Removes", &jsonAtrAttempt::Removes, "rem,omitempty"),
                      base::F("DurabilityLevel", &jsonAtrAttempt::DurabilityLevel, "d,omitempty"),
                      base::F("ForwardCompat", &jsonAtrAttempt::ForwardCompat, "fc,omitempty"));
};

// The entry states readers accept; this system writes only the first three and removes the entry
// where the last two would be written.
inline constexpr std::string_view jsonAtrStatePending = "PENDING";
inline constexpr std::string_view jsonAtrStateCommitted = "COMMITTED";
inline constexpr std::string_view jsonAtrStateAborted = "ABORTED";
inline constexpr std::string_view jsonAtrStateCompleted = "COMPLETED";
inline constexpr std::string_view jsonAtrStateRolledBack = "ROLLED_BACK";

// Whether an attempt id read from another client's metadata can name its own member of
// "attempts": not empty, and none of the characters that sub-document paths give meaning to.
bool isPlainAttemptID(std::string_view id);

// An ATR read that takes its decoded parts: the entry (the value of "attempts.<id>") and the
// "$vbucket.HLC" record; the expiry in milliseconds of the server's clock ahead of "now" is
// tst (ms) + exp (ms) - now (s) * 1000. Errors name the part that failed.
struct atrEntryRead {
  jsonAtrAttempt entry;
  int64_t expiresInMs = 0;
};
base::Result<atrEntryRead> decodeAtrEntryRead(std::string_view entryJSON, std::string_view hlcJSON);

class transactionAttempt : public std::enable_shared_from_this<transactionAttempt> {
 public:
  using UnlockFn = asyncMutex::UnlockFn;
  using EndOpFn = std::function<void()>;

  // A fresh attempt: state NothingWritten, nothing staged, no ATR.
  static std::shared_ptr<transactionAttempt> New(const transactionAttemptSettings& settings, std::string id);
  // A restored one (resumeAttempt): the given state, ATR and staged mutations.
  static std::shared_ptr<transactionAttempt> Restore(const transactionAttemptSettings& settings, std::string id,
                                                     TransactionAttemptState state, TransactionsBucketAgent atr,
                                                     std::string atrScope, std::string atrCollection,
                                                     std::string atrKey,
                                                     std::vector<transactionStagedMutation> mutations);

  // ---- Accessors of the state word: no lock.
  bool HasExpired() const { return (stateBits.load() & transactionStateBitHasExpired) != 0; }
  bool CanCommit() const { return (stateBits.load() & transactionStateBitShouldNotCommit) == 0; }
  // From the state word alone, as State() reports it but without the attempt's lock, which an
  // operation whose continuation never came may still hold.
  bool PreExpiryAutoRollback() const { return (stateBits.load() & transactionStateBitPreExpiryAutoRollback) != 0; }
  bool ShouldRollback() const { return (stateBits.load() & transactionStateBitShouldNotRollback) == 0; }
  bool ShouldRetry() const {
    return (stateBits.load() & (transactionStateBitShouldNotRetry | transactionStateBitHasExpired)) == 0;
  }
  TransactionErrorReason FinalErrorToRaise() const {
    return static_cast<TransactionErrorReason>((stateBits.load() & transactionStateBitsMaskFinalError) >>
                                               transactionStateBitsPositionFinalError);
  }
  uint32_t StateBits() const { return stateBits.load(); }
  const std::string& ID() const { return id; }

  // ---- Under the lock (LockSync).
  TransactionAttempt State();
  void UpdateState(const TransactionUpdateStateOptions& opts);
  std::vector<TransactionStagedMutation> GetMutations();
  TransactionATRLocation GetATRLocation();
  base::Error SetATRLocation(const TransactionATRLocation& location);

  base::Duration TimeRemaining() const;

  // Waits for the operations in flight, then gives the serialized attempt, or the refusal of a
  // commit check when the attempt may no longer commit.
  void Serialize(Continuation<base::Result<std::string>> cb);

  void ReportResourceUnits(const std::optional<ResourceUnitResult>& units) const {
    ::quillon::ReportResourceUnits(recordResourceUnit, units);
  }
  void ReportResourceUnitsError(const base::Error& err) const {
    ::quillon::ReportResourceUnitsError(recordResourceUnit, err);
  }

  // Sets the flags and raises the reason, by compare-and-swap until it holds.
  void applyStateBits(uint32_t stateBits, TransactionErrorReason reason);
  base::Error operationFailed(const operationFailedDef& def);

  // ---- Admission (continuations run on the thread that grants the lock).
  // The lock and one count in opsWg; endOp ends the count.
  void beginOpAndLock(Continuation<UnlockFn, EndOpFn> cb);
  // The lock, once no operation is in flight.
  void waitForOpsAndLock(Continuation<UnlockFn> cb);

  base::Error checkCanPerformOpLocked();
  base::Error checkCanCommitRollbackLocked();
  base::Error checkCanCommitLocked();
  base::Error checkCanRollbackLocked();

  // ---- Expiry. Stages that pass proceedInOvertime pass at once once HasExpired is set; every
  // other check asks the hook and the clock.
  bool transactionHasExpired(TransactionClock::time_point t) const { return clock() > t; }
  void setExpiryOvertimeAtomic();
  void checkExpiredAtomic(const std::string& stage, const std::string& key, bool proceedInOvertime,
                          Continuation<std::optional<classifiedError>> cb);

  // ---- The staged-mutation list (one record per document, in staging order).
  // (index, record) of the document's record, (-1, null) when it has none.
  std::pair<int, transactionStagedMutation*> getStagedMutationLocked(const std::string& bucketName,
                                                                     const std::string& scopeName,
                                                                     const std::string& collectionName,
                                                                     const std::string& key);
  void recordStagedMutation(transactionStagedMutation record, Continuation<> cb);
  void removeStagedMutation(const std::string& bucketName, const std::string& scopeName,
                            const std::string& collectionName, const std::string& key, Continuation<> cb);

  // ---- Staged insert, replace and remove.
  // Each call returns no error itself and calls cb exactly once, after its count in opsWg has
  // ended; a failure that forbids rollback has queued the cleanup request first. Nothing blocks
  // and the lock is never held across a request.
  using StoreCallback = Continuation<std::optional<TransactionGetResult>, base::Error>;
  base::Error Insert(TransactionInsertOptions opts, StoreCallback cb);
  base::Error Replace(TransactionReplaceOptions opts, StoreCallback cb);
  base::Error Remove(TransactionRemoveOptions opts, StoreCallback cb);

  // The document a staging step writes, as the caller named it.
  struct stagedDoc {
    ::quillon::Agent* agent = nullptr;
    std::string oboUser;
    std::string scopeName;
    std::string collectionName;
    std::string key;
  };
  // The staging writes with their own failure tables. CAS 0 inserts a document that must not
  // exist yet; any other CAS overwrites that tombstone or staged insert. An ambiguous insert is
  // sent again after 3 ms with the same operation id, so that its conflict read can recognise it.
  void stageInsert(stagedDoc doc, std::string value, uint64_t cas, std::string operationID, uint32_t userFlags,
                   StoreCallback cb);
  // docFlags: the document's flags as read, sent again when the new value is binary.
  void stageReplace(stagedDoc doc, std::string value, uint64_t cas, std::string operationID, uint32_t userFlags,
                    uint32_t docFlags, StoreCallback cb);
  void stageRemove(stagedDoc doc, uint64_t cas, std::string operationID, StoreCallback cb);
  // Takes back this attempt's own staged insert: its "txn" goes, its record is dropped.
  void stageRemoveOfInsert(stagedDoc doc, uint64_t cas, StoreCallback cb);

  // What the conflict read of an insert found: the document's "txn" (none when it has none),
  // whether it is a tombstone, and its CAS.
  struct conflictedInsertMeta {
    bool isTombstone = false;
    std::optional<jsonTxnXattr> txn;
    uint64_t cas = 0;
  };
  void resolveConflictedInsert(stagedDoc doc, std::string value, std::string operationID, uint32_t userFlags,
                               StoreCallback cb);
  void getMetaForConflictedInsert(const stagedDoc& doc,
                                  Continuation<std::optional<conflictedInsertMeta>, base::Error> cb);
  // Makes room for this insert over another attempt's staged insert; gives the CAS to stage with.
  // A live document is deleted with the CAS the conflict read gave, so that a write landing in
  // between is not destroyed (it fails retryably instead).
  void cleanupStagedInsert(const stagedDoc& doc, bool isTombstone, uint64_t cas, Continuation<uint64_t, base::Error> cb);

  // The failure of a document's or entry's requirements for the stage, none when it may go on;
  // forceNonFatal leaves commit possible.
  void checkForwardCompatability(std::string_view stage, const TransactionForwardCompatibilityMap* fc,
                                 bool forceNonFatal, const std::string& bucket, const std::string& scope,
                                 const std::string& collection, const std::string& key, Continuation<base::Error> cb);

  // Hands the cleanup queue one request per attempt at most, then calls cb. The lock is taken
  // with a continuation, so it may run on key-value completion threads.
  void ensureCleanUpRequest(Continuation<> cb);

  // ---- The ATR (the lock held). Chooses the attempt's ATR from the first staged document, or
  // the configured location; sends nothing.
  void selectAtrLocked(Agent* firstAgent, std::string firstOboUser, std::string firstScopeName,
                       std::string firstCollectionName, std::string firstKey, Continuation<base::Error> cb);

  // The first write of the attempt: under the lock, chooses the ATR from the first document and
  // writes the entry PENDING, once however many first writes race; the state is Pending after.
  void confirmATRPending(Agent* firstAgent, std::string firstOboUser, std::string firstScopeName,
                         std::string firstCollectionName, std::string firstKey, Continuation<base::Error> cb);

  // Another attempt's ATR entry and its expiry on this process's clock. A missing ATR document or
  // entry is (none, zero time, no error). An attempt id that is no plain id fails as a read would,
  // with nothing sent.
  using TxnStateCallback =
      Continuation<std::optional<jsonAtrAttempt>, TransactionClock::time_point, std::optional<classifiedError>>;
  void getTxnState(std::string bucketName, std::string scopeName, std::string collectionName, std::string atrDocID,
                   std::string attemptID, TxnStateCallback cb);

  // ---- Transactional get and multi-document get.
  // Both start at once and call back exactly once; the "Get failed" line and the cleanup request
  // are the transaction's (its forwarders).
  void Get(TransactionGetOptions opts, Continuation<std::optional<TransactionGetResult>, base::Error> cb);
  void GetMulti(TransactionGetMultiOptions opts, Continuation<std::optional<TransactionGetMultiResult>, base::Error> cb);

  using GetDocCallback = Continuation<std::optional<transactionGetDoc>, base::Error>;
  // One lookup of the document with its metadata, tombstones included. A zero deadline is the
  // key-value timeout from now. Failures come classified (not found and unretrievable as plain
  // errors); with rawTransient a transient failure (a timeout, say) comes as it is, for the
  // multi-document get, which retries it and must not have marked the attempt.
  void fetchDocWithMeta(Agent* agent, std::string oboUser, std::string scopeName, std::string collectionName,
                        bool forceNonFatal, std::string key, transactionFetchReplicaOptions replica,
                        TransactionClock::time_point deadline, GetDocCallback cb, bool rawTransient = false);
  // The lookup of a document read: the active copy, or with a server group any copy in it (any
  // copy at all withFallback; none there answers errDocumentUnretrievable). A request that
  // cannot be sent answers its error to cb, which runs exactly once.
  void lookupInCopy(Agent* agent, transactionFetchReplicaOptions replica, LookupInOptions opts, LookupInCallback cb);
  // The visibility decision over a fetched document; resolvingATREntry is the attempt whose ATR
  // entry was missing when the document was read again.
  void performMavLogic(Agent* agent, std::string oboUser, std::string scopeName, std::string collectionName,
                       bool disableRYOW, std::string key, std::string resolvingATREntry, bool forceNonFatal,
                       std::string serverGroup, transactionGetDoc doc, GetDocCallback cb);
  void mavRead(Agent* agent, std::string oboUser, std::string scopeName, std::string collectionName, bool disableRYOW,
               std::string key, std::string resolvingATREntry, bool forceNonFatal, std::string serverGroup,
               GetDocCallback cb);
  // The value a staged insert or replace shows and its flags: the binary staged value with the
  // "aux" flags, else the JSON one with the JSON flags.
  static std::pair<std::string, uint32_t> stagedValueOf(const transactionGetDoc& doc);

  // Waits, for one second at most, for the transaction that staged the document (meta) to end;
  // none when the write may go on. Reads are 200 ms apart, from the end of one to the next.
  void writeWriteConflictPoll(std::string stage, Agent* agent, std::string oboUser, std::string scopeName,
                              std::string collectionName, std::string key, uint64_t cas,
                              const TransactionMutableItemMeta* meta, const transactionStagedMutation* existingMutation,
                              Continuation<base::Error> cb);

  // The one mutate-in of every ATR entry write, on the chosen ATR. The returned error: the
  // capability wait could not be started (cb is not called then).
  using AtrMutateInCallback = Continuation<std::optional<MutateInResult>, std::optional<classifiedError>>;
  std::optional<classifiedError> atrMutateInWrapper(std::string operationID, std::vector<SubDocOp> ops,
                                                    SubdocDocFlag flags, AtrMutateInCallback cb);

  // The entry writes, the lock held by the caller across them and their 3 ms retries, which end
  // at the latest at the attempt's expiry (or once more in overtime for the last three).
  void setATRPendingLocked(Continuation<base::Error> cb);
  void setATRCommittedLocked(bool ambiguityResolution, Continuation<base::Error> cb);
  // The state of this attempt's entry, read when a COMMITTED write met its own commit marker.
  void fetchATRCommitConflictLocked(Continuation<std::string, base::Error> cb);
  void setATRCompletedLocked(Continuation<base::Error> cb);
  void setATRAbortedLocked(Continuation<base::Error> cb);
  void setATRRolledBackLocked(Continuation<base::Error> cb);

  // ---- Commit, unstaging and rollback.
  // Commit and Rollback wait for the operations in flight and hold the lock until their flow
  // ends; the loops over the staged documents wait on a thread of their own, never on a
  // key-value completion thread. cb runs exactly once, the lock released; both return none.
  // Commit's failure is always its own: the implicit rollback it starts is only logged.
  base::Error Commit(Continuation<base::Error> cb);
  // Queues the cleanup request whatever the outcome (nothing once rolled back), then calls cb.
  base::Error Rollback(Continuation<base::Error> cb);
  // The rollback flow alone: ABORTED, the staged documents undone, the entry removed.
  void rollback(Continuation<base::Error> cb);
  // Unstaging one record, while commit holds the lock. fetchBeforeUnstage reads the staged value
  // back into the stored record when the bucket cannot revive documents; the commit routines
  // work on copies. Every failure is final: (no retry, no rollback, FailedPostCommit).
  void fetchBeforeUnstage(transactionStagedMutation* record, bool supportsReplaceBody, Continuation<base::Error> cb);
  void commitStagedInsert(transactionStagedMutation record, bool ambiguityResolution, bool supportsReplaceBody,
                          Continuation<base::Error> cb);
  void commitStagedReplace(transactionStagedMutation record, bool forceWrite, bool ambiguityResolution,
                           bool supportsReplaceBody, Continuation<base::Error> cb);
  void commitStagedRemove(transactionStagedMutation record, bool ambiguityResolution, Continuation<base::Error> cb);
  // Undoing one staged document: its "txn" removed under the staging CAS. Requests carry the
  // key-value deadline, so one never answered ends as an ambiguous failure and is retried.
  void removeStagedInsert(transactionStagedMutation record, Continuation<base::Error> cb);
  void removeStagedRemoveReplace(transactionStagedMutation record, Continuation<base::Error> cb);

  // Runs fn after d: the engine's 3 ms retries, the conflict poll's 200 ms and the forward
  // compatibility's retry interval go through it. A
  // base::Timer unless a test puts its own here before the first operation.
  std::function<void(base::Duration d, std::function<void()> fn)> afterFunc;

  // Whether the bucket's capability is Supported, once the agent has its first configuration
  // (waiting until the attempt's expiry); an absent capability is false. The returned error: the
  // wait could not be started.
  base::Error supportsBucketCap(Agent* agent, BucketCapability capability, std::string operationID,
                                Continuation<bool, base::Error> cb);
  // Whether unstaging may revive a document; the capability asked is ReviveDocument, whose flag
  // that write carries. Failures are final (no retry, no rollback, FailedPostCommit).
  base::Error supportsReplaceBodyWithXattr(Agent* agent, std::string operationID, Continuation<bool, base::Error> cb);

  // Whether common flags name a binary value; formats other than JSON and binary fail.
  static base::Result<bool> isBinary(uint32_t flags);

  // The fields, in the order of the record; those under `lock` say so.
  TransactionClock::time_point expiryTime{};
  TransactionClock::time_point txnStartTime{};
  base::Duration keyValueTimeout{};
  TransactionDurabilityLevel durabilityLevel = TransactionDurabilityLevelUnknown;
  std::string transactionID;
  std::string id;
  std::shared_ptr<TransactionHooks> hooks;
  bool enableNonFatalGets = false;
  bool enableParallelUnstaging = false;
  bool enableExplicitATRs = false;
  int unstagingParallelismLimit = 0;
  TransactionATRLocation atrLocation;  // under lock
  TransactionsBucketAgentProviderFn bucketAgentProvider;
  TransactionAttemptState state = TransactionAttemptStateNothingWritten;  // under lock
  std::atomic<uint32_t> stateBits{0};
  std::vector<transactionStagedMutation> stagedMutations;  // under lock
  Agent* atrAgent = nullptr;                               // under lock, as the other ATR fields
  std::string atrOboUser;
  std::string atrScopeName;
  std::string atrCollectionName;
  std::string atrKey;
  asyncMutex lock;
  asyncWaitGroup opsWg;
  bool hasCleanupRequest = false;  // under lock
  TransactionsAddCleanupRequestFn addCleanupRequest;
  TransactionsAddLostCleanupLocationFn addLostCleanupLocation;
  std::shared_ptr<transactionsTaskRunner> tasks;
  std::shared_ptr<internalTransactionLogWrapper> logger;
  TransactionResourceUnitCallback recordResourceUnit;
  std::function<TransactionClock::time_point()> clock;

 private:
  explicit transactionAttempt(const transactionAttemptSettings& settings, std::string id);
  struct atrWrite;
  struct wwcPoll;
  struct stagedLoop;
  // Staged insert, replace and remove: their records are in transactionattempt_staging.h.
  struct stagingCall;
  using StagingSentCallback = Continuation<std::optional<MutateInResult>, std::optional<classifiedError>>;
  struct stagingStart;
  void beginStagingOp(std::string stage, const stagedDoc& doc, Continuation<base::Result<stagingStart>, EndOpFn> cb);
  void stagingPrelude(std::string stage, void (TransactionHooks::*hook)(const std::string&, TransactionHookCallback),
                      const std::string& key, Continuation<std::optional<classifiedError>> cb);
  void stagedValueKind(std::shared_ptr<stagingCall> c, Continuation<std::optional<classifiedError>> cb);
  void sendStagingWrite(const stagedDoc& doc, uint64_t cas, txnStagingWrite w, uint32_t userFlags,
                        StagingSentCallback cb);
  jsonTxnXattrATR txnXattrATR() const;
  void writeStagedValue(std::shared_ptr<stagingCall> c, txnStagedOp op, txnStagingWriteKind kind,
                        uint32_t requestFlags, StagingSentCallback cb);
  base::Error stagingRefused(const base::Error& inner, std::string message);
  base::Error conflictStepFailed(const base::Error& err, TransactionErrorClass alsoRetry);
  void runStageInsert(std::shared_ptr<stagingCall> c);
  void stageInsertFailed(std::shared_ptr<stagingCall> c, classifiedError cerr);
  void runStageReplace(std::shared_ptr<stagingCall> c);
  void stagingDone(std::shared_ptr<stagingCall> c, TransactionStagedMutationType type, uint64_t cas,
                   void (TransactionHooks::*after)(const std::string&, TransactionHookCallback));
  base::Error stageReplaceFailed(classifiedError cerr);
  // A failed staging write of any kind, by its kind's table; an ambiguous one keeps a record.
  void stagingWriteFailed(std::shared_ptr<stagingCall> c, TransactionStagedMutationType type, classifiedError cerr);
  // Marks the document's record Ambiguous, or adds an Ambiguous record of the type, unless the
  // attempt can still commit (the failure then proved the write absent); then cb.
  void keepAmbiguousStaging(const stagedDoc& doc, TransactionStagedMutationType type, Continuation<> cb);
  void finishStore(const std::string& failedLine, EndOpFn endOp, StoreCallback cb,
                   std::optional<TransactionGetResult> res, base::Error err);
  void runAtrWriteLocked(std::shared_ptr<atrWrite> w);
  void atrWriteFailed(std::shared_ptr<atrWrite> w, const classifiedError& cerr);
  void resolveATRCommitConflictLocked(Continuation<base::Error> cb);
  void pollWriteWriteConflict(std::shared_ptr<wwcPoll> p);
  // Transactional get: a fetch failure by its class, as operation failure or plain error.
  base::Error getFetchFailure(const base::Error& err, bool forceNonFatal);
  base::Result<std::vector<jsonAtrMutation>> atrMutationListLocked(TransactionStagedMutationType type) const;
  base::Error refusal(std::string message, const base::Error& inner, bool shouldNotRollback);
  jsonSerializedAttempt serializedLocked() const;
  // ---- Commit, unstaging and rollback.
  struct unstageDoc;
  struct undoDoc;
  void commit(Continuation<base::Error> cb);
  void commitFinish(base::Error err, Continuation<base::Error> cb);
  void unstageMutation(transactionStagedMutation* record, Continuation<base::Error> cb);
  void unstageAfterCommitLocked(Continuation<base::Error> cb);
  void commitReplaceDoc(std::shared_ptr<unstageDoc> d);
  void commitInsertDoc(std::shared_ptr<unstageDoc> d);
  void commitRemoveDoc(std::shared_ptr<unstageDoc> d);
  void unstageFailed(std::shared_ptr<unstageDoc> d, TransactionStagedMutationType as, classifiedError cerr);
  void undoDocument(std::shared_ptr<undoDoc> u);
  // An Ambiguous record's document read first: undone with the CAS read while its "txn" is this
  // attempt's, else there is nothing to undo.
  void readBeforeUndo(std::shared_ptr<undoDoc> u);
  void sendUndo(std::shared_ptr<undoDoc> u);
  void undoFailed(std::shared_ptr<undoDoc> u, classifiedError cerr);
  // Runs each over every staged record, each start a task of `tasks`, in parallel (within
  // unstagingParallelismLimit) or serially up to the first failure; done gets the merged failure,
  // in a task too. Nothing waits: each completion starts the next record.
  void forEachStagedMutationLocked(
      std::function<void(transactionStagedMutation* record, Continuation<base::Error> cb)> each,
      Continuation<base::Error> done);
};

}  // namespace quillon
