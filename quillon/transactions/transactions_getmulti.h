// The multi-document get of one attempt: fetches every document in parallel (at most 100 in
// flight), then guards against read skew, where some documents show another transaction (T1)
// before its commit and others after. Documents staged by exactly one other transaction are
// resolved through T1's ATR entry: its values stand, T1's staged values are taken, or some
// documents are fetched again; more than one other transaction starts the get over. The mode
// trades latency against the effort spent on detection.
//
// The resolution alone cannot see a transaction that committed between two fetches, nor one
// that finished with documents fetched before it reached them. So a resolved result of two
// documents or more is confirmed by one more lookup round (CAS and "txn" of every document):
// every document still holding the version its value came from means that all of them held
// those versions at once, after the last fetch and T1's ATR read; one that changed starts the
// get over from a fresh fetch of every document, bounded as a start-over is (the attempt's
// expiry). The round has the time of a pass after the first. Off with DisableReadSkewDetection
// and for a single document. An undisturbed get of n documents costs n lookups more, sent
// together (at most 100 in flight), and one round trip.
//
// One manager serves one GetMulti call and is dropped with it. Its steps run one after another
// as a chain of continuations; during a fetch pass only the pass's completions touch
// alreadyFetched, under the pass's mutex, and once a pass has stopped on an error or a bound the
// fetches still in flight complete into nothing. Backoff waits are timers (the attempt's
// afterFunc), never sleeps on a completion thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/core/retry.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transaction_getdoc.h"
#include "quillon/transactions/transactionattempt.h"

namespace quillon {

enum transactionGetMultiMode : uint8_t {
  transactionGetMultiModePrioritiseLatency = 0,
  transactionGetMultiModeDisableReadSkewDetection = 1,
  transactionGetMultiModePrioritiseReadSkewDetection = 2,
};

enum transactionGetMultiPhase : uint8_t {
  transactionGetMultiPhaseFirstDocFetch = 0,
  transactionGetMultiPhaseSubsequentToFirstDocFetch = 1,
  transactionGetMultiPhaseDiscoveredDocsInT1 = 2,
  transactionGetMultiPhaseResolvingT1ATREntryMissing = 3,
};

enum transactionGetMultiSignal : int {
  transactionGetMultiSignalContinue = 0,
  transactionGetMultiSignalRetry = 1,
  transactionGetMultiSignalCompleted = 2,
  transactionGetMultiSignalBoundExceeded = 3,
  transactionGetMultiSignalResetAndRetry = 4,
};

// The manager mode of a public one; unknown values prioritise latency.
transactionGetMultiMode transactionGetMultiModeOf(TransactionGetMultiMode mode);

struct transactionGetMultiSpecResult {
  TransactionGetMultiSpec Spec;
  std::optional<transactionGetDoc> Internal;  // none: the document does not exist or no copy gave it
  bool tookT1Value = false;                   // read-skew resolution gave it T1's staged value
};

class transactionGetMultiManager : public std::enable_shared_from_this<transactionGetMultiManager> {
 public:
  using SignalCallback = Continuation<transactionGetMultiSignal, base::Error>;
  using FetchCallback = Continuation<transactionGetMultiSignal, std::optional<transactionGetMultiSpecResult>, base::Error>;

  // Numbers the requested documents 0, 1, 2, ... in list order.
  static std::shared_ptr<transactionGetMultiManager> New(std::shared_ptr<transactionAttempt> attempt,
                                                         TransactionGetMultiOptions& opts);

  // One run (expiry check, fetch pass, disambiguation, resolution) and the retries it signals.
  void doGetMulti(Continuation<base::Error> cb);
  // What the caller sees once doGetMulti ended without error.
  TransactionGetMultiResult Result() const;

  // Fields in the order of the record; the chain touches them one step at a time.
  std::shared_ptr<transactionAttempt> txnAttempt;
  std::string oboUser;
  bool forceNonFatal = false;
  std::string serverGroup;
  std::vector<TransactionGetMultiSpec> originalSpecs;
  BackoffCalculator backoffCalculator;
  uint32_t retryAttempts = 0;
  TransactionClock::time_point deadline{};
  std::vector<TransactionGetMultiSpec> toFetch;
  std::vector<transactionGetMultiSpecResult> alreadyFetched;
  transactionGetMultiMode mode = transactionGetMultiModePrioritiseLatency;
  transactionGetMultiPhase phase = transactionGetMultiPhaseFirstDocFetch;

  // At most this many document fetches in flight per pass.
  static constexpr std::size_t maxInFlight = 100;

 private:
  struct fetchPass;
  transactionGetMultiManager() = default;

  void fetchMultipleDocs(SignalCallback cb);
  void launchReads(const std::shared_ptr<fetchPass>& pass);
  void endFetchPass(const std::shared_ptr<SignalCallback>& cb);
  // The confirming round: Completed when every document is as fetched, ResetAndRetry when one
  // changed or could not be read for now; a time-out outside PrioritiseReadSkewDetection is the
  // bound's failure, as no unconfirmed values are given.
  void confirmUnchanged(SignalCallback cb);
  void confirmIndividualDoc(TransactionGetMultiSpec wanted, TransactionClock::time_point until, FetchCallback cb);
  bool needsConfirming() const;
  void documentDisambiguation(SignalCallback cb);
  void readSkewResolution(SignalCallback cb);
  void fetchIndividualDoc(TransactionGetMultiSpec wanted, FetchCallback cb);
  void fetchIndividualDocWithBackoffCalculator(TransactionGetMultiSpec wanted, uint32_t retries, FetchCallback cb);
  void handleFetchIndividualDocError(TransactionGetMultiSpec wanted, uint32_t retries, base::Error err,
                                     FetchCallback cb);
  std::vector<transactionGetMultiSpecResult> documentsAlreadyFetchedWereInTransaction(const jsonAtrAttempt& t1) const;
  void handleSignal(transactionGetMultiSignal signal, base::Error err, std::shared_ptr<Continuation<base::Error>> done,
                    std::function<void()> next);
  void takeT1Values(const std::string& t1Attempt);
  base::Error failed(const base::Error& err, bool shouldNotRetry, bool shouldNotRollback,
                     TransactionErrorReason reason = TransactionErrorReasonTransactionFailed) const;

  bool singleDocPath_ = false;  // the one-document path decided the result
  // By the index of the requested document, the CAS of the fetch its value came from; 0 for no
  // document. Written where alreadyFetched is, and read by the confirming round.
  std::vector<uint64_t> fetchedCas_;
};

}  // namespace quillon
