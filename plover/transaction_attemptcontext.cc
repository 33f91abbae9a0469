/*
 * Runs one attempt's operations as blocking calls and decides what each failure does to the
 * attempt. The public operations look at the query state under its lock: in query mode they run a
 * query-service routine with the lock still held or refuse, otherwise they release it and go on to
 * the engine. That path builds options, starts the operation through the backend and waits in
 * awaitEngine or awaitEngineError. Outcomes are then examined in a fixed order: lost, error,
 * value. A lost operation also marks the attempt as failed, except in rollback, which only reports
 * it.
 */
#include "plover/transaction_attemptcontext.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/deadline.h"
#include "plover/cluster.h"
#include "plover/connection_manager.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/providers_core.h"
#include "plover/transaction_hooks.h"

namespace plover {

namespace {

// How one engine operation ended. Test lost first: a lost outcome has neither value nor error and
// would otherwise pass for a success. An empty value with an empty error is a success that brought
// no result.
template <class T>
struct engineOutcome {
  std::optional<T> value;
  base::Error err;
  bool lost = false;  // the callback did not come within the bound
};

// The value in the slot, waiting at most `bound`; none when it did not come. A value that is there
// when the bound passes still counts.
template <class T>
std::optional<T> receiveWithin(const base::Channel<T>& slot, base::Duration bound) {
  // Built on the background context, so the bound alone ends the wait; no cancellation by a caller
  // reaches it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
  base::Result<std::optional<T>> got = slot.Receive(ctx);
  cancel();
  if (!got) got = slot.TryReceive();
  // Two ways of having nothing are folded into one here: a failed receive, and a receive that
  // succeeded but carried no value.
  if (!got || !got->has_value()) return std::nullopt;
  return std::move(**got);
}

// Starts an engine operation and waits for its callback on a one-slot channel, at most `bound`.
// The callback only stores the outcome: it runs on the engine's threads and must never wait; one
// that comes after the bound finds the slot still alive and is dropped. An error the engine
// returns at once means the callback never runs.
template <class T, class Start>
engineOutcome<T> awaitEngine(base::Duration bound, Start&& start) {
  auto slot = base::Channel<engineOutcome<T>>::New(1);
  base::Error immediate = start([slot](std::optional<T> value, base::Error err) {
    // One callback into a slot of one: the send cannot find it full.
    (void)slot.TrySend(engineOutcome<T>{std::move(value), std::move(err)});
  });
  if (immediate) return {std::nullopt, std::move(immediate)};
  std::optional<engineOutcome<T>> got = receiveWithin(slot, bound);
  if (!got) return {std::nullopt, {}, true};
  return std::move(*got);
}

// For operations whose callback brings only an error. The value stays empty even on success, so
// callers judge by lost and err alone. An empty error in the slot means the operation succeeded,
// whereas an empty slot means no callback came; the optional around the error keeps the two apart.
template <class Start>
engineOutcome<std::monostate> awaitEngineError(base::Duration bound, Start&& start) {
  auto slot = base::Channel<base::Error>::New(1);
  base::Error immediate = start([slot](base::Error err) { (void)slot.TrySend(std::move(err)); });
  if (immediate) return {std::nullopt, std::move(immediate)};
  std::optional<base::Error> got = receiveWithin(slot, bound);
  if (!got) return {std::nullopt, {}, true};
  return {std::nullopt, std::move(*got)};
}

}  // namespace

// With 2 s left and a key-value timeout of 2.5 s the wait is at most 4.5 s; with a timeout of -1 s
// it is 2 s, since a negative setting counts as zero. The addition saturates, so a huge timeout
// cannot wrap round to a short wait. Without an engine transaction there is no expiry to measure
// against, and the wait is in effect unbounded.
base::Duration TransactionAttemptContext::engineWaitBound() const {
  if (!txn_) return base::Duration::max();
  const base::Duration left = txn_->TimeRemaining();
  const base::Duration kv = std::max(txn_->settings().keyValueTimeout, base::Duration::zero());
  return base::AddSaturating(left, kv);
}

// Logs and builds the error but leaves the attempt's state alone, which is why rollback can use it
// directly while engineLost and engineLostCommit wrap it in a failure.
base::Error TransactionAttemptContext::engineLostCause(std::string_view operation) {
  logger_->logExf(attemptID_, LogWarn, "No answer from the transactions engine to {} within the transaction's expiry",
                  operation);
  return MakeError(wrappedError{
      fmt::format("the transactions engine did not complete {} before the transaction expired", operation),
      ErrAttemptExpired});
}

base::Error TransactionAttemptContext::engineLost(std::string_view operation) {
  // Its outcome is unknown: nothing of this attempt may commit, and the rollback may still undo
  // what it staged.
  return operationFailed({true, false, quillon::TransactionErrorReasonTransactionExpired, engineLostCause(operation),
                          quillon::TransactionErrorClassFailExpiry, true},
                         this);
}

base::Error TransactionAttemptContext::engineLostCommit() {
  // The commit still runs in the engine and may reach its commit point: the caller must not take
  // the transaction for not committed, and nothing may roll it back.
  return operationFailed({true, true, quillon::TransactionErrorReasonTransactionCommitAmbiguous,
                          engineLostCause("commit"), quillon::TransactionErrorClassFailAmbiguous, true},
                         this);
}

base::Result<std::string> TransactionAttemptContext::serializeAttempt() {
  // The engine answers with a single result, which is split here into the value and error
  // awaitEngine stores. An error returned at once and one delivered by the callback both end up in
  // out.err and go back to the caller unconverted.
  engineOutcome<std::string> out = awaitEngine<std::string>(engineWaitBound(), [&](auto deliver) {
    return txn_->SerializeAttempt([deliver](base::Result<std::string> data) mutable {
      if (data)
        deliver(std::move(*data), {});
      else
        deliver(std::nullopt, data.error());
    });
  });
  if (out.lost) return std::unexpected(engineLost("serialize attempt"));
  if (out.err) return std::unexpected(std::move(out.err));
  // The value is present here: the callback delivers either data or an error, and the lost and
  // error cases have already returned.
  return std::move(*out.value);
}

namespace {

// Passes operations straight to the engine's transaction and adds no waiting or error handling.
// The cluster is used only to find a bucket's agent, and is borrowed, so it must outlive this
// object.
class coreTransactionAttemptBackend final : public transactionAttemptBackend {
 public:
  coreTransactionAttemptBackend(std::shared_ptr<quillon::Transaction> txn, const Cluster* cluster)
      : txn_(std::move(txn)), cluster_(cluster) {}

  base::Result<quillon::Agent*> agent(const std::string& bucketName) override {
    base::Result<std::shared_ptr<coreBucketAgent>> conn = cluster_->connectionMgr->connection(bucketName);
    if (!conn) return std::unexpected(conn.error());
    // A connection can be found before it is usable, so a null connection and a null agent both
    // become an error; callers may use the pointer of a successful result without testing it.
    if (!*conn || (*conn)->agent() == nullptr) return std::unexpected(base::Error::New("bucket not yet connected"));
    return (*conn)->agent();
  }
  base::Error Get(quillon::TransactionGetOptions opts, quillon::TransactionGetCallback cb) override {
    return txn_->Get(std::move(opts), std::move(cb));
  }
  base::Error GetMulti(quillon::TransactionGetMultiOptions opts, quillon::TransactionGetMultiCallback cb) override {
    return txn_->GetMulti(std::move(opts), std::move(cb));
  }
  base::Error Insert(quillon::TransactionInsertOptions opts, quillon::TransactionStoreCallback cb) override {
    return txn_->Insert(std::move(opts), std::move(cb));
  }
  base::Error Replace(quillon::TransactionReplaceOptions opts, quillon::TransactionStoreCallback cb) override {
    return txn_->Replace(std::move(opts), std::move(cb));
  }
  base::Error Remove(quillon::TransactionRemoveOptions opts, quillon::TransactionStoreCallback cb) override {
    return txn_->Remove(std::move(opts), std::move(cb));
  }
  base::Error Commit(quillon::TransactionCommitCallback cb) override { return txn_->Commit(std::move(cb)); }
  base::Error Rollback(quillon::TransactionRollbackCallback cb) override { return txn_->Rollback(std::move(cb)); }

 private:
  std::shared_ptr<quillon::Transaction> txn_;
  const Cluster* cluster_;
};

}  // namespace

std::shared_ptr<transactionAttemptBackend> newCoreTransactionAttemptBackend(std::shared_ptr<quillon::Transaction> txn,
                                                                            const Cluster* cluster) {
  return std::make_shared<coreTransactionAttemptBackend>(std::move(txn), cluster);
}

TransactionAttemptContext::TransactionAttemptContext(params p)
    : txn_(std::move(p.txn)),
      transcoder_(std::move(p.transcoder)),
      cluster_(p.cluster),
      queryScanConsistency_(p.queryScanConsistency),
      logger_(std::move(p.logger)),
      attemptID_(std::move(p.attemptID)),
      preferredServerGroup_(std::move(p.preferredServerGroup)),
      backend_(std::move(p.backend)),
      hooks_(std::move(p.hooks)) {
  // Uses the members, not p: p.txn has already been moved from and is empty by now.
  if (!backend_) backend_ = newCoreTransactionAttemptBackend(txn_, cluster_);
  if (!hooks_) hooks_ = sharedTransactionsDefaultHooks();
}

// The returned object only points back at this context and does not keep it alive.
InternalTransactionAttemptContext TransactionAttemptContext::Internal() {
  return InternalTransactionAttemptContext(*this);
}

bool InternalTransactionAttemptContext::IsExpired() const {
  // A missing transaction and a transaction without a current attempt are treated alike: not
  // expired.
  std::shared_ptr<quillon::transactionAttempt> a = ac_->txn() ? ac_->txn()->CurrentAttempt() : nullptr;
  return a && a->HasExpired();
}

// Passes on the three flags and the reason; the description's cause and class are not copied to
// the attempt. Without a current attempt this does nothing, so error paths may call it without
// checking first.
void TransactionAttemptContext::updateState(const transactionOperationFailedDef& def) {
  std::shared_ptr<quillon::transactionAttempt> a = txn_ ? txn_->CurrentAttempt() : nullptr;
  if (!a) return;
  quillon::TransactionUpdateStateOptions opts;
  opts.ShouldNotCommit = def.ShouldNotCommit;
  opts.ShouldNotRollback = def.ShouldNotRollback;
  opts.ShouldNotRetry = def.ShouldNotRetry;
  opts.Reason = def.Reason;
  a->UpdateState(opts);
}

// Marks the attempt before the error is returned, so it cannot commit even if the caller's logic
// swallows the error and carries on.
base::Error TransactionAttemptContext::refuse(base::Error cause) {
  updateState(failedCannotCommitDef(cause));
  return createTransactionOperationFailedError(cause);
}

// ---- Reads.

base::Result<TransactionGetResult> TransactionAttemptContext::Get(const Collection& collection, const std::string& id) {
  // The lock covers the test and, in query mode, the whole statement. It is released before the
  // engine path, because holding it while waiting for a callback would make operations from other
  // threads queue behind this one.
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    base::Result<TransactionGetResult> got = getQueryModeLocked(collection, id);
    if (got) return got;
    logger_->logExf(attemptID_, LogInfo, "Query mode get failed");
    // A missing document is an answer the logic may handle and go on from, so it leaves the
    // attempt's state untouched. Other failures are recorded on the attempt even if the logic
    // ignores the error.
    if (!base::Is(got.error(), ErrDocumentNotFound)) updateState({false, false, {}, {}, {}, true});
    return got;
  }
  guard.unlock();
  return get(collection, id, "");
}

base::Result<TransactionGetResult> TransactionAttemptContext::GetReplicaFromPreferredServerGroup(
    const Collection& collection, const std::string& id) {
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    return std::unexpected(refuse(MakeError(wrappedError{
        "the GetReplicaFromPreferredServerGroup operation is not available for queries", ErrFeatureNotAvailable})));
  }
  guard.unlock();
  // Shares the path of Get; the group is the only difference. A non-empty one also lets two more
  // errors through unwrapped.
  return get(collection, id, preferredServerGroup_);
}

base::Result<TransactionGetResult> TransactionAttemptContext::get(const Collection& collection, const std::string& id,
                                                                  const std::string& serverGroup) {
  base::Result<quillon::Agent*> agent = backend_->agent(collection.bucketName());
  if (!agent) return std::unexpected(createTransactionOperationFailedError(agent.error()));
  quillon::TransactionGetOptions opts;
  opts.Agent = *agent;
  opts.ScopeName = collection.ScopeName();
  opts.CollectionName = collection.Name();
  opts.Key = id;
  opts.NoRYOW = false;
  opts.ServerGroup = serverGroup;
  // The lambda may capture by reference and move opts out because awaitEngine calls it exactly
  // once and before returning. What outlives the call is the callback, which holds its own copy of
  // the slot.
  engineOutcome<quillon::TransactionGetResult> out = awaitEngine<quillon::TransactionGetResult>(
      engineWaitBound(),
      [&](quillon::TransactionGetCallback cb) { return backend_->Get(std::move(opts), std::move(cb)); });
  if (out.lost) return std::unexpected(engineLost("get"));
  if (out.err) {
    // The caller tests for these itself. (An engine operation-failed error hides its cause from
    // base::Is, so it is never mistaken for one of them.)
    if (base::Is(out.err, ErrDocumentNotFound)) return std::unexpected(std::move(out.err));
    // For example, ErrFeatureNotAvailable from a read with group "g1" comes back as it is, while
    // the same error from a plain Get, whose group is empty, becomes an operation-failed error.
    if (!serverGroup.empty() &&
        (base::Is(out.err, ErrDocumentUnretrievable) || base::Is(out.err, ErrFeatureNotAvailable)))
      return std::unexpected(std::move(out.err));
    return std::unexpected(createTransactionOperationFailedError(out.err));
  }
  // A callback with neither error nor result still counts as success and yields a default engine
  // result under the requested collection and id.
  return TransactionGetResult(collection, id, out.value ? std::move(*out.value) : quillon::TransactionGetResult{});
}

base::Result<TransactionBulkGetResult> TransactionAttemptContext::BulkGet(
    const std::vector<TransactionBulkGetSpec>& docs, const TransactionBulkGetOptions* opts) {
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    return std::unexpected(refuse(
        MakeError(wrappedError{"the BulkGet operation is not available in query mode", ErrFeatureNotAvailable})));
  }
  guard.unlock();
  // Null options and options with an unset mode come to the same thing.
  return bulkGet(docs, opts ? opts->Mode : TransactionBulkGetModeUnset, "");
}

base::Result<TransactionBulkGetReplicaFromPreferredServerGroupResult>
TransactionAttemptContext::BulkGetReplicaFromPreferredServerGroup(
    const std::vector<TransactionBulkGetReplicaFromPreferredServerGroupSpec>& docs,
    const TransactionBulkGetReplicaFromPreferredServerGroupOptions* opts) {
  // Tested before the mode: without a group there is nothing to read from in either mode.
  if (preferredServerGroup_.empty())
    return std::unexpected(
        refuse(base::Error::New("PreferredServerGroup must have previously been set in ClusterOptions")));
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    return std::unexpected(refuse(
        MakeError(wrappedError{"the BulkGet operation is not available in query mode", ErrFeatureNotAvailable})));
  }
  guard.unlock();
  // The mode is cast to the plain bulk read's type so that both calls can share bulkGet; null
  // options give mode 0.
  return bulkGet(docs, static_cast<TransactionBulkGetMode>(opts ? opts->Mode : 0), preferredServerGroup_);
}

base::Result<TransactionBulkGetResult> TransactionAttemptContext::bulkGet(
    const std::vector<TransactionBulkGetSpec>& docs, TransactionBulkGetMode mode, const std::string& serverGroup) {
  quillon::TransactionGetMultiOptions opts;
  opts.Specs.reserve(docs.size());
  // Agents are looked up per document, so one call may span several buckets. The first lookup that
  // fails ends the call before the engine has been asked for anything. The last member, i, records
  // the document's place in the request: for three documents, 0, 1 and 2.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const TransactionBulkGetSpec& s = docs[i];
    base::Result<quillon::Agent*> agent = backend_->agent(s.collection.bucketName());
    if (!agent) return std::unexpected(createTransactionOperationFailedError(agent.error()));
    opts.Specs.push_back({*agent, s.collection.ScopeName(), s.collection.Name(), s.ID, i});
  }
  opts.ServerGroup = serverGroup;
  opts.Mode = static_cast<quillon::TransactionGetMultiMode>(mode);
  engineOutcome<quillon::TransactionGetMultiResult> out = awaitEngine<quillon::TransactionGetMultiResult>(
      engineWaitBound(),
      [&](quillon::TransactionGetMultiCallback cb) { return backend_->GetMulti(std::move(opts), std::move(cb)); });
  if (out.lost) return std::unexpected(engineLost("get multi"));
  if (out.err) return std::unexpected(createTransactionOperationFailedError(out.err));
  // Given the number of documents asked for, since the engine's result alone need not tell it, for
  // instance when it is the empty default.
  return TransactionBulkGetResult(docs.size(),
                                  out.value ? std::move(*out.value) : quillon::TransactionGetMultiResult{});
}

// ---- Writes.

base::Result<TransactionGetResult> TransactionAttemptContext::Insert(const Collection& collection,
                                                                     const std::string& id, const Value& value) {
  // Before anything else, so that a value that cannot be encoded leaves the attempt as it was.
  base::Result<encodedValue> encoded = transcoder_->Encode(value);
  if (!encoded) return std::unexpected(encoded.error());
  // Taken only after encoding, so a slow transcoder does not hold up the attempt's other
  // operations.
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    // The bytes are moved in this branch or in the engine path below; the return keeps the two
    // from both running.
    base::Result<TransactionGetResult> got = insertQueryModeLocked(collection, id, std::move(encoded->bytes));
    if (!got) logger_->logExf(attemptID_, LogInfo, "Query mode insert failed");
    return got;
  }
  guard.unlock();
  return insert(collection, id, std::move(encoded->bytes));
}

base::Result<TransactionGetResult> TransactionAttemptContext::insert(const Collection& collection,
                                                                     const std::string& id, std::string bytes) {
  // Unwrapped: the run loop then fails the attempt as it would for any error of the logic.
  base::Result<quillon::Agent*> agent = backend_->agent(collection.bucketName());
  if (!agent) return std::unexpected(agent.error());
  quillon::TransactionInsertOptions opts;
  opts.Agent = *agent;
  opts.ScopeName = collection.ScopeName();
  opts.CollectionName = collection.Name();
  opts.Key = id;
  opts.Value = std::move(bytes);
  opts.Flags = 0;  // the engine's own flags; the transcoder's are not used
  engineOutcome<quillon::TransactionGetResult> out = awaitEngine<quillon::TransactionGetResult>(
      engineWaitBound(),
      [&](quillon::TransactionStoreCallback cb) { return backend_->Insert(std::move(opts), std::move(cb)); });
  if (out.lost) return std::unexpected(engineLost("insert"));
  if (out.err) {
    // Stays recognisable to the caller, who can test for an existing document and choose another
    // course; other engine errors are wrapped.
    if (base::Is(out.err, ErrDocumentExists)) return std::unexpected(std::move(out.err));
    return std::unexpected(createTransactionOperationFailedError(out.err));
  }
  return TransactionGetResult(collection, id, out.value ? std::move(*out.value) : quillon::TransactionGetResult{});
}

base::Result<TransactionGetResult> TransactionAttemptContext::Replace(const TransactionGetResult& doc,
                                                                      const Value& value) {
  base::Result<encodedValue> encoded = transcoder_->Encode(value);
  // As in Insert, an encoding error returns before the lock is taken or the engine is called, so
  // the attempt is unaffected.
  if (!encoded) return std::unexpected(encoded.error());
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    base::Result<TransactionGetResult> got = replaceQueryModeLocked(doc, std::move(encoded->bytes));
    if (!got) logger_->logExf(attemptID_, LogInfo, "Query mode replace failed");
    return got;
  }
  guard.unlock();
  return replace(doc, std::move(encoded->bytes));
}

base::Result<TransactionGetResult> TransactionAttemptContext::replace(const TransactionGetResult& doc,
                                                                      std::string bytes) {
  quillon::TransactionReplaceOptions opts;
  // The earlier result identifies the document for the engine, so unlike insert no agent, scope,
  // collection or key is set here.
  opts.Document = doc.coreRes();
  opts.Value = std::move(bytes);
  opts.Flags = 0;
  engineOutcome<quillon::TransactionGetResult> out = awaitEngine<quillon::TransactionGetResult>(
      engineWaitBound(),
      [&](quillon::TransactionStoreCallback cb) { return backend_->Replace(std::move(opts), std::move(cb)); });
  if (out.lost) return std::unexpected(engineLost("replace"));
  // No error is exempt, unlike in get and insert: whatever the engine reports is wrapped before
  // the logic sees it.
  if (out.err) return std::unexpected(createTransactionOperationFailedError(out.err));
  return TransactionGetResult(doc.collection(), doc.docID(),
                              out.value ? std::move(*out.value) : quillon::TransactionGetResult{});
}

base::Error TransactionAttemptContext::Remove(const TransactionGetResult& doc) {
  // In query mode the lock stays held until the statement finishes, so a remove cannot overlap
  // another statement of the attempt.
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    base::Error err = removeQueryModeLocked(doc);
    if (err) logger_->logExf(attemptID_, LogInfo, "Query mode remove failed");
    return err;
  }
  guard.unlock();
  return remove(doc);
}

base::Error TransactionAttemptContext::remove(const TransactionGetResult& doc) {
  quillon::TransactionRemoveOptions opts;
  opts.Document = doc.coreRes();
  // The engine reports a removal through the same callback type as a store, hence the result type;
  // the value is ignored.
  engineOutcome<quillon::TransactionGetResult> out = awaitEngine<quillon::TransactionGetResult>(
      engineWaitBound(),
      [&](quillon::TransactionStoreCallback cb) { return backend_->Remove(std::move(opts), std::move(cb)); });
  if (out.lost) return engineLost("remove");
  // Success comes through here too, with an empty error, so the conversion must leave an empty
  // error empty.
  return createTransactionOperationFailedError(out.err);
}

// ---- The run loop's ends of an attempt.

base::Error TransactionAttemptContext::commit() {
  // Waits for a query-mode statement still running on another thread, and in query mode keeps new
  // ones out until the commit is done.
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    base::Error err = commitQueryModeLocked();
    if (err) logger_->logExf(attemptID_, LogInfo, "Query mode commit failed");
    return err;
  }
  guard.unlock();
  engineOutcome<std::monostate> out = awaitEngineError(
      engineWaitBound(), [&](quillon::TransactionCommitCallback cb) { return backend_->Commit(std::move(cb)); });
  // Differs from the other operations: a lost commit may have taken effect, so it is reported as
  // ambiguous and not as a plain expiry.
  if (out.lost) return engineLostCommit();
  return createTransactionOperationFailedError(out.err);
}

base::Error TransactionAttemptContext::rollback() {
  std::unique_lock guard(queryStateLock_);
  if (inQueryModeLocked()) {
    base::Error err = rollbackQueryModeLocked();
    if (err) logger_->logExf(attemptID_, LogInfo, "Query mode rollback failed");
    return err;
  }
  guard.unlock();
  // Bounded like the other operations: if the transaction has already run out of time, roughly one
  // key-value timeout is left for the rollback to answer.
  engineOutcome<std::monostate> out = awaitEngineError(
      engineWaitBound(), [&](quillon::TransactionRollbackCallback cb) { return backend_->Rollback(std::move(cb)); });
  // Rollback failures are only logged by the caller: a lost one raises no reason over the
  // failure that led to it.
  if (out.lost) return engineLostCause("rollback");
  // As in commit, an empty error from a successful rollback passes through this conversion.
  return createTransactionOperationFailedError(out.err);
}

}  // namespace plover
