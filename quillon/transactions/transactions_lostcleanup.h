// The lost-transaction cleaner: finishes the expired attempts of clients that vanished, in the
// collections (locations) it watches. The clients watching one location register in its client
// record ("_txn:client-record"), split the location's ATR ids between the live ones, and each
// reads its share one ATR at a time, spread over the cleanup window, handing every expired entry
// to its own, never started, TransactionsCleaner.
//
// Tasks: one dispatch thread per cleaner; the passes of the handled locations run on the cleaner's
// bounded executor (kLostCleanupWorkers), one pass a task (client record, then the walk over the
// share, which scans each ATR and waits for each entry's cleanup on its own worker), each pass
// queueing the next behind the other locations' passes. No task waits for another, so a full
// executor only queues passes; ATR reads through ProcessATR scan on a task of the same executor.
// Every wait ends at the stop signal that Close raises.
//
// Shared input: ATR entry keys and gone clients' uuids come from documents any client writes and
// become sub-document paths; one that is empty or holds path syntax is skipped, never written.
//
// Thread safety: every cleaner accepts calls from any thread. `locationsLock` guards only
// `locations` and is never held across a queue wait, a provider call or a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/fields.h"
#include "quillon/core/resource_units.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_config.h"
#include "quillon/transactions/transactions_hooks.h"

namespace quillon {

struct TransactionsConfig;

// The passes and ATR scans a lost-transaction cleaner runs at once, as many as the HTTP
// components' requests. A pass spreads its share over the cleanup window on its worker, so with N
// locations past this count they take turns, each walked about once in every N / 32 windows.
inline constexpr int kLostCleanupWorkers = 32;

class lostTransactionCleaner {
 public:
  virtual ~lostTransactionCleaner() = default;
  // The watched locations, in no fixed order; empty once Close has begun.
  virtual std::vector<TransactionLostATRLocation> ATRLocations() const = 0;
  // Registers a location; one already watched, or any once Close has begun, is ignored.
  virtual void AddATRLocation(const TransactionLostATRLocation& location) = 0;
  // Stops the cleaner; once it returns, no task of the cleaner uses an agent or the manager.
  virtual void Close() = 0;
  virtual std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() = 0;
};

// Used when lost cleanup is off: watches nothing.
class noopLostTransactionCleaner final : public lostTransactionCleaner {
 public:
  std::vector<TransactionLostATRLocation> ATRLocations() const override { return {}; }
  void AddATRLocation(const TransactionLostATRLocation&) override {}
  void Close() override {}
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override { return std::nullopt; }
};

// ---- Client records.

inline constexpr std::string_view clientRecordKey = "_txn:client-record";

// One member of "records"."clients"; every key optional when read.
struct jsonClientRecord {
  std::string HeartbeatMS;  // the CAS of the member's last update, as "${Mutation.CAS}" wrote it
  int64_t ExpiresMS = 0;
  int64_t NumATRs = 0;  // written, never read
  static constexpr auto kFields = std::make_tuple(base::F("HeartbeatMS", &jsonClientRecord::HeartbeatMS, "heartbeat_ms"),
                                                  base::F("ExpiresMS", &jsonClientRecord::ExpiresMS, "expires_ms"),
                                                  base::F("NumATRs", &jsonClientRecord::NumATRs, "num_atrs"));
};

// "records"."override": never written by this client.
struct jsonClientOverride {
  bool Enabled = false;
  int64_t Expires = 0;  // an HLC time in nanoseconds
  static constexpr auto kFields = std::make_tuple(base::F("Enabled", &jsonClientOverride::Enabled, "enabled"),
                                                  base::F("Expires", &jsonClientOverride::Expires, "expires"));
};

// The "records" extended attribute.
struct jsonClientRecords {
  std::map<std::string, jsonClientRecord> Clients;
  std::optional<jsonClientOverride> Override;
  static constexpr auto kFields =
      std::make_tuple(base::F("Clients", &jsonClientRecords::Clients, "clients"),
                      base::F("Override", &jsonClientRecords::Override, "override,omitempty"));
};

struct TransactionClientRecordDetails {
  int NumActiveClients = 0;
  int IndexOfThisClient = 0;
  std::vector<std::string> ExpiredClientIDs;
  int NumExistingClients = 0;
  int NumExpiredClients = 0;
  bool OverrideEnabled = false;
  bool OverrideActive = false;
  int64_t OverrideExpiresCas = 0;
  std::vector<std::string> AtrsHandledByClient;  // in id-table order
  int CheckAtrEveryNMillis = 0;
  std::string ClientUUID;
};

// The share of this client from a decoded record and the server's time in milliseconds. Fails
// only when another member's heartbeat does not decode. An empty share (more live clients than
// numAtrs) reports the whole cleanup window as its pause, so that its passes never spin.
base::Result<TransactionClientRecordDetails> parseClientRecords(const jsonClientRecords& records,
                                                                std::string_view uuid, int64_t nowMS, int numAtrs,
                                                                base::Duration cleanupWindow);

// The server's time in milliseconds from a decoded "$vbucket.HLC" record; a "now" that is no
// decimal number, or whose milliseconds overflow, fails.
base::Result<int64_t> hlcToMilliseconds(const jsonHLC& hlc);

// ---- Lost-transaction cleanup.

struct TransactionProcessATRStats {
  int NumEntries = 0;
  int NumEntriesExpired = 0;
};

struct lostATRLocationWithShutdown {
  TransactionLostATRLocation location;
  base::Context shutdown;  // done once the location is dropped, or the cleaner stops
  base::CancelFunc raise;
};

class stdLostTransactionCleaner final : public lostTransactionCleaner {
 public:
  using ClientRecordCallback = Continuation<std::optional<TransactionClientRecordDetails>, base::Error>;
  using ErrorCallback = Continuation<base::Error>;
  using ProcessATRCallback =
      Continuation<std::vector<TransactionsCleanupAttempt>, TransactionProcessATRStats, base::Error>;

  // Built, not started. cleaner is the cleaner's own: only its CleanupAttempt and
  // GetAndResetResourceUnits are used. Fails only when the random source gives no uuid.
  static base::Result<std::unique_ptr<stdLostTransactionCleaner>> New(const TransactionsConfig& config,
                                                                      std::shared_ptr<TransactionsCleaner> cleaner);
  ~stdLostTransactionCleaner() override;

  // Starts the dispatch task; the seams below are set before it.
  void start();

  std::vector<TransactionLostATRLocation> ATRLocations() const override;
  void AddATRLocation(const TransactionLostATRLocation& location) override;
  // Stop, take the locations out, add the configured ones, wait for every pass, then leave every
  // location's client record at once, each within 500 ms. A second call only waits for nothing.
  void Close() override;
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override;
  // Whether AddATRLocation would do nothing: the location is registered, or Close has begun.
  bool KnowsATRLocation(const TransactionLostATRLocation& location) const;

  void ProcessATR(Agent* agent, const std::string& oboUser, const std::string& collection, const std::string& scope,
                  const std::string& atrID, ProcessATRCallback cb);

  // ---- Client records (transactions_clientrecord.cc).
  void ProcessClient(Agent* agent, const std::string& oboUser, const std::string& collection,
                     const std::string& scope, const std::string& uuid, ClientRecordCallback cb);
  void createClientRecord(Agent* agent, const std::string& oboUser, const std::string& collection,
                          const std::string& scope, ErrorCallback cb);
  void processClientRecord(Agent* agent, const std::string& oboUser, const std::string& collection,
                           const std::string& scope, const std::string& uuid,
                           const TransactionClientRecordDetails& details, ErrorCallback cb);
  void unregisterClientRecord(const TransactionLostATRLocation& location, const std::string& uuid,
                              std::chrono::steady_clock::time_point deadline, ErrorCallback cb);

  const std::string& UUID() const { return uuid; }

  // ---- Seams, for tests; set before start.
  // Waits d unless ctx ends first; false when it did.
  std::function<bool(base::Duration d, const base::Context& ctx)> waitFor;
  // Runs fn after d: the unregister's 10 ms retries.
  std::function<void(base::Duration d, std::function<void()> fn)> afterFunc;
  // Called at the end of every pass of a location, with its error.
  std::function<void(const TransactionLostATRLocation&, const base::Error&)> onPassEnd;

 private:
  stdLostTransactionCleaner() = default;
  void dispatch();
  // The new entry, or none when the location is watched already or Close has begun.
  std::optional<lostATRLocationWithShutdown> registerLocation(const TransactionLostATRLocation& location);
  void handleLocation(lostATRLocationWithShutdown loc);
  void runPasses(TransactionsBucketAgent agent, lostATRLocationWithShutdown loc);
  base::Error perLocation(const TransactionsBucketAgent& agent, const lostATRLocationWithShutdown& loc);
  base::Error walk(const TransactionsBucketAgent& agent, const TransactionLostATRLocation& loc,
                   const TransactionClientRecordDetails& details);
  // ProcessATR, handing a read with entries to runScan (false: closed, the read fails).
  void processATR(Agent* agent, const std::string& oboUser, const std::string& collection, const std::string& scope,
                  const std::string& atrID, ProcessATRCallback cb, std::function<bool(std::function<void()>)> runScan);
  void scanEntries(Agent* agent, const std::string& oboUser, const std::string& collection, const std::string& scope,
                   const std::string& atrID, std::map<std::string, jsonAtrAttempt> attempts, int64_t nowMS,
                   ProcessATRCallback cb);
  base::Error removeClient(const std::string& clientUUID, const std::vector<TransactionLostATRLocation>& locations);
  void dropLocation(const lostATRLocationWithShutdown& loc);
  // Starts fn as one of the cleaner's tasks; false once Close has joined them.
  bool goTask(std::function<void()> fn);
  // After the last task has ended: takes the group out and joins its threads.
  void joinTasks();
  void updateResourceUnits(const std::optional<ResourceUnitResult>& units);
  void updateResourceUnitsError(const base::Error& err);
  std::chrono::steady_clock::time_point kvDeadline() const;
  struct unregisterRun;
  void unregisterStep(std::shared_ptr<unregisterRun> run);
  void unregisterRetry(std::shared_ptr<unregisterRun> run, const char* timeoutLine);

  std::string uuid;
  std::shared_ptr<TransactionCleanUpHooks> cleanupHooks;
  std::shared_ptr<TransactionClientRecordHooks> clientRecordHooks;
  int numAtrs = 0;
  base::Duration cleanupWindow{};
  std::shared_ptr<TransactionsCleaner> cleaner;
  base::Duration keyValueTimeout{};
  TransactionsBucketAgentProviderFn bucketAgentProvider;
  mutable std::mutex locationsLock;
  // Guarded by locationsLock; none once Close has begun.
  std::optional<std::map<TransactionLostATRLocation, lostATRLocationWithShutdown>> locations;
  base::Channel<lostATRLocationWithShutdown> newLocationCh;
  base::Context stop;
  base::CancelFunc raiseStop;
  TransactionsLostCleanupATRLocationProviderFn atrLocationFinder;
  // The passes and ProcessATR's scans, so Close can wait for every pass to end; Close then takes
  // it out and destroys it, which joins its workers, so that a cleaner kept alive after Close
  // holds no thread. Its presence is guarded by tasksLock.
  std::mutex tasksLock;
  std::unique_ptr<base::Executor> processTasks;
  std::atomic<uint32_t> numResourceUnitOps{0};
  std::atomic<uint32_t> readUnits{0};
  std::atomic<uint32_t> writeUnits{0};
  std::thread dispatchTask;
  std::once_flag closed;
};

// Builds the cleaner and starts its dispatch task when the configuration has an agent provider.
base::Result<std::unique_ptr<stdLostTransactionCleaner>> startLostTransactionCleaner(
    const TransactionsConfig& config, std::shared_ptr<TransactionsCleaner> cleaner);

}  // namespace quillon
