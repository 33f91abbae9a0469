/*
 * Takes a transaction from the caller's options to its final outcome. A run settles the options,
 * begins an engine transaction and packs what its attempts share into one parameter object. The
 * attempt loop then calls the logic, commits or rolls back, and reads from the engine attempt's
 * state whether to go round again or which result or error to return. One logger serves the whole
 * run and supplies the logs of that result or error. The cleanup accessors reach the provider
 * through the same controller but turn a failure into an empty value.
 */
#include <algorithm>
#include <thread>

#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/logging.h"
#include "plover/providers_core.h"
#include "plover/runner.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_hooks.h"
#include "plover/transaction_logger.h"

namespace plover {

namespace {

template <class R, class Body>
R internalOr(const Transactions& txns, R empty, Body&& body) {
  base::Result<R> r = autoOpControl<R>(txns.controller(), "", [&](std::shared_ptr<transactionsProvider>& p) {
    return base::Result<R>(body(*p->Internal()));
  });
  // The error is dropped here, so a caller cannot tell the two cases apart: a queue length of 0
  // means an empty queue or a provider that could not be reached.
  return r ? std::move(*r) : std::move(empty);
}

// The inner cause of an operation-failed error (found anywhere in the chain), else the error.
base::Error finalCause(const base::Error& err) {
  if (!err) return {};
  // If the logic returned E and the loop wrapped it as operation-failed, the caller of Run gets E
  // back as the cause.
  if (const TransactionOperationFailedError* tofe = base::As<TransactionOperationFailedError>(err))
    return tofe->errorCause;
  return err;
}

// Clears the adapter's context when the attempt's iteration ends, however it ends.
struct attemptContextRelease {
  // Not owned and may be null. The run parameters hold the wrapper and outlive each iteration, so
  // the pointer is still good when the destructor runs.
  transactionHooksWrapper* hooks;
  std::shared_ptr<TransactionAttemptContext> ctx;
  ~attemptContextRelease() {
    if (hooks) hooks->ClearAttemptContext(ctx);
  }
};

}  // namespace

base::Result<TransactionResult> Transactions::Run(const AttemptFunc& logic, const TransactionOptions* opts) const {
  return autoOpControl<TransactionResult>(controller(), "", [&](std::shared_ptr<transactionsProvider>& p) {
    return p->Run(logic, opts, false);
  });
}

base::Duration transactionRetryBackoff(int n) {
  // Doubles from 2 ms at n = 1 to 64 ms at n = 6, then stays at 100 ms. Testing n first also keeps
  // a large n from shifting past the width of the integer.
  const int64_t ms = n >= 7 ? 100 : std::clamp<int64_t>(int64_t{1} << n, 1, 100);
  return std::chrono::milliseconds(ms);
}

base::Result<TransactionResult> transactionsProviderCore::Run(const AttemptFunc& logic, const TransactionOptions* opts,
                                                              bool singleQueryMode) {
  TransactionOptions o;
  // Given options are taken whole, with no merging: the configured durability and timeout apply
  // just when opts is null.
  if (opts != nullptr) {
    o = *opts;
  } else {
    o.DurabilityLevel = config_.DurabilityLevel;
    o.Timeout = config_.Timeout;
  }

  quillon::TransactionOptions engine;
  // The bucket's agent is looked up before the engine transaction begins, so a failed connection
  // returns with nothing to undo.
  if (o.MetadataCollection) {
    base::Result<std::shared_ptr<coreBucketAgent>> conn =
        cluster_->connectionMgr->connection(o.MetadataCollection->bucketName());
    if (!conn) return std::unexpected(conn.error());
    engine.CustomATRLocation = {(*conn)->agent(), "", o.MetadataCollection->ScopeName(),
                                o.MetadataCollection->Name()};
  }
  // The engine wants the logger in its options, before the transaction has an id; the id is
  // therefore set on the logger right after BeginTransaction.
  auto logger = std::make_shared<transactionLogger>(256, LogInfo);
  engine.ExpirationTime = o.Timeout;
  engine.DurabilityLevel = static_cast<quillon::TransactionDurabilityLevel>(o.DurabilityLevel);
  engine.TransactionLogger = logger;
  std::shared_ptr<transactionHooksWrapper> hooks = hooksWrapperForRun(opts, engine);

  base::Result<std::shared_ptr<quillon::Transaction>> txn = txns_->BeginTransaction(&engine);
  if (!txn) return std::unexpected(txn.error());
  logger->setTxnID((*txn)->ID());

  transactionRunParams p;
  p.txn = std::move(*txn);
  p.logger = std::move(logger);
  p.transcoder = transcoder_;
  p.cluster = cluster_;
  p.queryScanConsistency = config_.QueryConfig.ScanConsistency;
  p.preferredServerGroup = cluster_->preferredServerGroup;
  p.hooksWrapper = std::move(hooks);
  return runTransactionAttempts(logic, singleQueryMode, p);
}

base::Result<TransactionResult> runTransactionAttempts(const AttemptFunc& logic, bool singleQueryMode,
                                                       const transactionRunParams& p) {
  const std::shared_ptr<quillon::Transaction>& txn = p.txn;
  transactionLogger& log = *p.logger;
  // n counts retries, not attempts. It is raised before the delay is computed, so the first retry
  // waits 2 ms.
  for (int n = 0;;) {
    if (base::Error err = txn->NewAttempt()) return std::unexpected(std::move(err));
    std::shared_ptr<quillon::transactionAttempt> attempt = txn->CurrentAttempt();
    const std::string attemptID = attempt ? attempt->ID() : "";
    logDebugf("New transaction attempt starting for {}, {}", txn->ID(), attemptID);
    log.logExf(attemptID, LogInfo, "New transaction attempt starting");

    TransactionAttemptContext::params cp;
    cp.txn = txn;
    cp.transcoder = p.transcoder;
    cp.cluster = p.cluster;
    cp.queryScanConsistency = p.queryScanConsistency;
    cp.logger = p.logger;
    cp.attemptID = attemptID;
    cp.preferredServerGroup = p.preferredServerGroup;
    if (p.backend) cp.backend = p.backend(txn);
    if (p.hooksWrapper) cp.hooks = p.hooksWrapper->Hooks();
    // Shared, since the hooks adapter hands the context to hook tasks that may outlive a step.
    const auto ctxShared = std::make_shared<TransactionAttemptContext>(std::move(cp));
    TransactionAttemptContext& ctx = *ctxShared;
    if (p.hooksWrapper) p.hooksWrapper->SetAttemptContext(ctxShared);
    const attemptContextRelease release{p.hooksWrapper.get(), ctxShared};

    base::Error e = logic(ctx);

    // A plain error from the logic is wrapped so that it is tied to this attempt's context; one
    // that is already operation-failed keeps its own class and flags. In single-query mode e stays
    // as the logic returned it.
    if (!singleQueryMode && e) {
      log.logExf(attemptID, LogInfo, "Lambda returned error and not single query mode");
      if (!asTransactionOperationFailedError(e)) e = operationFailed(failedCannotCommitDef(e), &ctx);
    }
    if (!singleQueryMode) {
      // The bits decide, not e: commit sets ShouldNotRollback, a failure ShouldNotCommit.
      if (attempt && attempt->CanCommit()) e = ctx.commit();
      // Asked after the commit, so a commit that failed but may be undone is rolled back in the
      // same pass. A rollback error is logged and leaves e as it was.
      if (attempt && attempt->ShouldRollback()) {
        if (base::Error rbErr = ctx.rollback()) logWarnf("rollback after error failed: {}", rbErr.Message());
      }
    }

    // Read after commit and rollback, since both can change the attempt's state. Without an
    // attempt the outcome counts as success.
    const quillon::TransactionErrorReason toRaise =
        attempt ? attempt->FinalErrorToRaise() : quillon::TransactionErrorReasonSuccess;
    if (attempt && attempt->ShouldRetry() && toRaise != quillon::TransactionErrorReasonSuccess) {
      ++n;
      logDebugf("retrying lambda after backoff");
      const base::Duration delay = transactionRetryBackoff(n);
      log.logExf(attemptID, LogInfo, "Will retry lambda after {}", base::FormatDuration(delay));
      if (p.sleep)
        p.sleep(delay);
      else
        std::this_thread::sleep_for(delay);
      continue;
    }

    const base::Error cause = finalCause(e);
    const std::string& id = txn->ID();
    switch (toRaise) {
      case quillon::TransactionErrorReasonSuccess:
        // This loop did not commit or roll back in single-query mode, so an error can remain
        // although the engine has nothing to raise. It goes out unwrapped.
        if (singleQueryMode && e) return std::unexpected(e);
        return TransactionResult{id, attempt && attempt->State().State == quillon::TransactionAttemptStateCompleted,
                                 log.Logs()};
      case quillon::TransactionErrorReasonTransactionExpired:
        // An attempt that was rolled back automatically before expiry is reported as a failure
        // with its cause, by falling through, rather than as an expiry.
        if (!(attempt && attempt->PreExpiryAutoRollback()))
          return std::unexpected(newTransactionExpiredError({id, false, log.Logs()}));
        [[fallthrough]];
      case quillon::TransactionErrorReasonTransactionFailed:
        return std::unexpected(newTransactionFailedError(cause, {id, false, log.Logs()}));
      case quillon::TransactionErrorReasonTransactionCommitAmbiguous:
        return std::unexpected(newTransactionCommitAmbiguousError(cause, {id, false, log.Logs()}));
      case quillon::TransactionErrorReasonTransactionFailedPostCommit:
        // A result and not an error, but with false where the success case reports whether the
        // attempt reached the completed state.
        return TransactionResult{id, false, log.Logs()};
      default:
        return std::unexpected(base::Error::New("invalid final transaction state"));
    }
  }
}

TransactionsInternal Transactions::Internal() const { return TransactionsInternal(*this); }

std::vector<TransactionCleanupAttempt> TransactionsInternal::ForceCleanupQueue() const {
  return internalOr(*parent_, std::vector<TransactionCleanupAttempt>{},
                    [](transactionsInternal& in) { return in.ForceCleanupQueue(); });
}

int32_t TransactionsInternal::CleanupQueueLength() const {
  return internalOr(*parent_, int32_t{0}, [](transactionsInternal& in) { return in.CleanupQueueLength(); });
}

bool TransactionsInternal::ClientCleanupEnabled() const {
  return internalOr(*parent_, false, [](transactionsInternal& in) { return in.ClientCleanupEnabled(); });
}

std::vector<quillon::TransactionLostATRLocation> TransactionsInternal::CleanupLocations() const {
  return internalOr(*parent_, std::vector<quillon::TransactionLostATRLocation>{},
                    [](transactionsInternal& in) { return in.CleanupLocations(); });
}

}  // namespace plover
