// The SDK's interposition points of transactions, and the adapters that present them to the
// engine as its continuation-style hooks (quillon/transactions/transactions_hooks.h).
//
// The SDK's hooks are plain calls: they receive the attempt context (attempt hooks) and the
// document id as text, and return an error, which the engine handles as a failure of the stage
// where the point sits. The configuration sets them cluster-wide (TransactionsConfig's Internal)
// or for one transaction (TransactionOptions' Internal.Hooks).
//
// - A configured adapter starts one task for every point the engine reaches and returns at once;
//   the task calls the SDK hook and then the engine's continuation, so the engine goes on in that
//   task, never in the caller's. Tasks run on a shared bounded executor (or the starter a test
//   gives); a hook that waits for another hook's call therefore waits for a free worker too.
// - The adapters for hook sets that are not configured call back at once, on the calling thread,
//   with no error, and start no task: they are the engine's pass-through hooks.
// - The attempt context is opaque here: the run loop shares it through SetAttemptContext, and a
//   hook sees the one stored when its task starts. One provider-level adapter serves every
//   transaction without hooks of its own, so with transactions in parallel a hook sees the
//   attempt started last through it.
//
// Thread safety: every method of the adapters may be called from any thread at once; the SDK
// hooks are then called from several tasks at once and must allow that.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/atomic_shared_ptr.h"
#include "base/error.h"
#include "quillon/transactions/transactions_hooks.h"

namespace plover {

class TransactionAttemptContext;

// What an attempt hook receives: the attempt's context, shared; null before any was set.
using TransactionHookContext = std::shared_ptr<TransactionAttemptContext>;

// The attempt points of the engine under the same names, plus BeforeQuery and AfterQuery, which
// query mode calls itself. AfterDocsCommitted and AfterDocsRemoved are never called.
class TransactionHooks {
 public:
  virtual ~TransactionHooks() = default;
  virtual base::Error AfterATRAborted(TransactionHookContext ctx) = 0;
  virtual base::Error AfterATRCommit(TransactionHookContext ctx) = 0;
  virtual base::Error AfterATRComplete(TransactionHookContext ctx) = 0;
  virtual base::Error AfterATRPending(TransactionHookContext ctx) = 0;
  virtual base::Error AfterATRRolledBack(TransactionHookContext ctx) = 0;
  virtual base::Error AfterDocCommitted(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterDocCommittedBeforeSavingCAS(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterDocRemovedPostRetry(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterDocRemovedPreRetry(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterDocsCommitted(TransactionHookContext ctx) = 0;
  virtual base::Error AfterDocsRemoved(TransactionHookContext ctx) = 0;
  virtual base::Error AfterGetComplete(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterRemoveStagedInsert(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterRollbackDeleteInserted(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterRollbackReplaceOrRemove(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterStagedInsertComplete(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterStagedRemoveComplete(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error AfterStagedReplaceComplete(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeATRAborted(TransactionHookContext ctx) = 0;
  virtual base::Error BeforeATRCommit(TransactionHookContext ctx) = 0;
  virtual base::Error BeforeATRCommitAmbiguityResolution(TransactionHookContext ctx) = 0;
  virtual base::Error BeforeATRComplete(TransactionHookContext ctx) = 0;
  virtual base::Error BeforeATRPending(TransactionHookContext ctx) = 0;
  virtual base::Error BeforeATRRolledBack(TransactionHookContext ctx) = 0;
  // Receives the ATR document's id.
  virtual base::Error BeforeCheckATREntryForBlockingDoc(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeDocCommitted(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeDocGet(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeDocRemoved(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeDocRolledBack(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeGetDocInExistsDuringStagedInsert(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeRemoveStagedInsert(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeRemovingDocDuringStagedInsert(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeRollbackDeleteInserted(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeStagedInsert(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeStagedRemove(TransactionHookContext ctx, const std::string& id) = 0;
  virtual base::Error BeforeStagedReplace(TransactionHookContext ctx, const std::string& id) = 0;
  // True: the attempt counts as expired; an empty id for checks not about a document.
  virtual base::Result<bool> HasExpiredClientSideHook(TransactionHookContext ctx, const std::string& stage,
                                                      const std::string& id) = 0;
  // A non-empty id replaces the ATR the engine chose.
  virtual base::Result<std::string> RandomATRIDForVbucket(TransactionHookContext ctx) = 0;
  virtual base::Error BeforeQuery(TransactionHookContext ctx, const std::string& statement) = 0;
  virtual base::Error AfterQuery(TransactionHookContext ctx, const std::string& statement) = 0;
};

// The points of cleanup; each receives the document's (or the ATR's) id.
class TransactionCleanupHooks {
 public:
  virtual ~TransactionCleanupHooks() = default;
  virtual base::Error BeforeATRGet(const std::string& id) = 0;
  virtual base::Error BeforeATRRemove(const std::string& id) = 0;
  virtual base::Error BeforeCommitDoc(const std::string& id) = 0;
  virtual base::Error BeforeDocGet(const std::string& id) = 0;
  virtual base::Error BeforeRemoveDoc(const std::string& id) = 0;
  virtual base::Error BeforeRemoveDocStagedForRemoval(const std::string& id) = 0;
  virtual base::Error BeforeRemoveLinks(const std::string& id) = 0;
};

// The points of the client record of lost-transaction cleanup. BeforeUpdateCAS is never called.
class TransactionClientRecordHooks {
 public:
  virtual ~TransactionClientRecordHooks() = default;
  virtual base::Error BeforeCreateRecord() = 0;
  virtual base::Error BeforeGetRecord() = 0;
  virtual base::Error BeforeRemoveClient() = 0;
  virtual base::Error BeforeUpdateCAS() = 0;
  virtual base::Error BeforeUpdateRecord() = 0;
};

// The SDK's default hooks: no error, not expired, no ATR id of their own. Not final: a test
// overrides the one hook it scripts.
class transactionsDefaultHooks : public TransactionHooks {
 public:
  base::Error AfterATRAborted(TransactionHookContext) override { return {}; }
  base::Error AfterATRCommit(TransactionHookContext) override { return {}; }
  base::Error AfterATRComplete(TransactionHookContext) override { return {}; }
  base::Error AfterATRPending(TransactionHookContext) override { return {}; }
  base::Error AfterATRRolledBack(TransactionHookContext) override { return {}; }
  base::Error AfterDocCommitted(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterDocCommittedBeforeSavingCAS(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterDocRemovedPostRetry(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterDocRemovedPreRetry(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterDocsCommitted(TransactionHookContext) override { return {}; }
  base::Error AfterDocsRemoved(TransactionHookContext) override { return {}; }
  base::Error AfterGetComplete(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterRemoveStagedInsert(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterRollbackDeleteInserted(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterRollbackReplaceOrRemove(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterStagedInsertComplete(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterStagedRemoveComplete(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterStagedReplaceComplete(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeATRAborted(TransactionHookContext) override { return {}; }
  base::Error BeforeATRCommit(TransactionHookContext) override { return {}; }
  base::Error BeforeATRCommitAmbiguityResolution(TransactionHookContext) override { return {}; }
  base::Error BeforeATRComplete(TransactionHookContext) override { return {}; }
  base::Error BeforeATRPending(TransactionHookContext) override { return {}; }
  base::Error BeforeATRRolledBack(TransactionHookContext) override { return {}; }
  base::Error BeforeCheckATREntryForBlockingDoc(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeDocCommitted(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeDocGet(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeDocRemoved(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeDocRolledBack(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeGetDocInExistsDuringStagedInsert(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeRemoveStagedInsert(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeRemovingDocDuringStagedInsert(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeRollbackDeleteInserted(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeStagedInsert(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeStagedRemove(TransactionHookContext, const std::string&) override { return {}; }
  base::Error BeforeStagedReplace(TransactionHookContext, const std::string&) override { return {}; }
  base::Result<bool> HasExpiredClientSideHook(TransactionHookContext, const std::string&, const std::string&) override {
    return false;
  }
  base::Result<std::string> RandomATRIDForVbucket(TransactionHookContext) override { return std::string(); }
  base::Error BeforeQuery(TransactionHookContext, const std::string&) override { return {}; }
  base::Error AfterQuery(TransactionHookContext, const std::string&) override { return {}; }
};

// The shared instance of the default hooks.
const std::shared_ptr<TransactionHooks>& sharedTransactionsDefaultHooks();

// Runs a hook task; empty: the shared executor of hook tasks.
using hookTaskStarter = std::function<void(std::function<void()>)>;

// The attempt hooks as the provider and the run loop hold them.
class transactionHooksWrapper {
 public:
  virtual ~transactionHooksWrapper() = default;
  // What the engine is given as its attempt hooks.
  virtual std::shared_ptr<quillon::TransactionHooks> engineHooks() = 0;
  // Once per attempt, before the caller's logic runs.
  virtual void SetAttemptContext(TransactionHookContext ctx) = 0;
  // At the end of an attempt: forgets ctx unless a later attempt has replaced it already, so that
  // the adapter does not keep an ended attempt (and, through it, the engine's hooks) alive.
  virtual void ClearAttemptContext(const TransactionHookContext& ctx) = 0;
  // The SDK hooks that query mode calls itself.
  virtual std::shared_ptr<TransactionHooks> Hooks() const = 0;
};

// Configured attempt hooks. Made through New, since its tasks keep it alive.
class coreTxnsHooksWrapper final : public transactionHooksWrapper,
                                   public quillon::TransactionHooks,
                                   public std::enable_shared_from_this<coreTxnsHooksWrapper> {
  using Cb = quillon::TransactionHookCallback;
  using K = const std::string&;
  using H = ::plover::TransactionHooks;

 public:
  static std::shared_ptr<coreTxnsHooksWrapper> New(std::shared_ptr<::plover::TransactionHooks> hooks,
                                                   hookTaskStarter start = {});

  std::shared_ptr<quillon::TransactionHooks> engineHooks() override;
  void SetAttemptContext(TransactionHookContext ctx) override { ctx_.store(std::move(ctx)); }
  void ClearAttemptContext(const TransactionHookContext& ctx) override {
    TransactionHookContext expected = ctx;
    (void)ctx_.compare_exchange(expected, nullptr);
  }
  std::shared_ptr<::plover::TransactionHooks> Hooks() const override { return hooks_; }

  void AfterATRAborted(Cb cb) override { point(&H::AfterATRAborted, std::move(cb)); }
  void AfterATRCommit(Cb cb) override { point(&H::AfterATRCommit, std::move(cb)); }
  void AfterATRComplete(Cb cb) override { point(&H::AfterATRComplete, std::move(cb)); }
  void AfterATRPending(Cb cb) override { point(&H::AfterATRPending, std::move(cb)); }
  void AfterATRRolledBack(Cb cb) override { point(&H::AfterATRRolledBack, std::move(cb)); }
  void AfterDocCommitted(K k, Cb cb) override { point(&H::AfterDocCommitted, k, std::move(cb)); }
  void AfterDocCommittedBeforeSavingCAS(K k, Cb cb) override {
    point(&H::AfterDocCommittedBeforeSavingCAS, k, std::move(cb));
  }
  void AfterDocRemovedPostRetry(K k, Cb cb) override { point(&H::AfterDocRemovedPostRetry, k, std::move(cb)); }
  void AfterDocRemovedPreRetry(K k, Cb cb) override { point(&H::AfterDocRemovedPreRetry, k, std::move(cb)); }
  void AfterDocsCommitted(Cb cb) override { point(&H::AfterDocsCommitted, std::move(cb)); }
  void AfterDocsRemoved(Cb cb) override { point(&H::AfterDocsRemoved, std::move(cb)); }
  void AfterGetComplete(K k, Cb cb) override { point(&H::AfterGetComplete, k, std::move(cb)); }
  void AfterRemoveStagedInsert(K k, Cb cb) override { point(&H::AfterRemoveStagedInsert, k, std::move(cb)); }
  void AfterRollbackDeleteInserted(K k, Cb cb) override { point(&H::AfterRollbackDeleteInserted, k, std::move(cb)); }
  void AfterRollbackReplaceOrRemove(K k, Cb cb) override {
    point(&H::AfterRollbackReplaceOrRemove, k, std::move(cb));
  }
  void AfterStagedInsertComplete(K k, Cb cb) override { point(&H::AfterStagedInsertComplete, k, std::move(cb)); }
  void AfterStagedRemoveComplete(K k, Cb cb) override { point(&H::AfterStagedRemoveComplete, k, std::move(cb)); }
  void AfterStagedReplaceComplete(K k, Cb cb) override { point(&H::AfterStagedReplaceComplete, k, std::move(cb)); }
  void BeforeATRAborted(Cb cb) override { point(&H::BeforeATRAborted, std::move(cb)); }
  void BeforeATRCommit(Cb cb) override { point(&H::BeforeATRCommit, std::move(cb)); }
  void BeforeATRCommitAmbiguityResolution(Cb cb) override {
    point(&H::BeforeATRCommitAmbiguityResolution, std::move(cb));
  }
  void BeforeATRComplete(Cb cb) override { point(&H::BeforeATRComplete, std::move(cb)); }
  void BeforeATRPending(Cb cb) override { point(&H::BeforeATRPending, std::move(cb)); }
  void BeforeATRRolledBack(Cb cb) override { point(&H::BeforeATRRolledBack, std::move(cb)); }
  void BeforeCheckATREntryForBlockingDoc(K k, Cb cb) override {
    point(&H::BeforeCheckATREntryForBlockingDoc, k, std::move(cb));
  }
  void BeforeDocCommitted(K k, Cb cb) override { point(&H::BeforeDocCommitted, k, std::move(cb)); }
  void BeforeDocGet(K k, Cb cb) override { point(&H::BeforeDocGet, k, std::move(cb)); }
  void BeforeDocRemoved(K k, Cb cb) override { point(&H::BeforeDocRemoved, k, std::move(cb)); }
  void BeforeDocRolledBack(K k, Cb cb) override { point(&H::BeforeDocRolledBack, k, std::move(cb)); }
  void BeforeGetDocInExistsDuringStagedInsert(K k, Cb cb) override {
    point(&H::BeforeGetDocInExistsDuringStagedInsert, k, std::move(cb));
  }
  void BeforeRemoveStagedInsert(K k, Cb cb) override { point(&H::BeforeRemoveStagedInsert, k, std::move(cb)); }
  void BeforeRemovingDocDuringStagedInsert(K k, Cb cb) override {
    point(&H::BeforeRemovingDocDuringStagedInsert, k, std::move(cb));
  }
  void BeforeRollbackDeleteInserted(K k, Cb cb) override {
    point(&H::BeforeRollbackDeleteInserted, k, std::move(cb));
  }
  void BeforeStagedInsert(K k, Cb cb) override { point(&H::BeforeStagedInsert, k, std::move(cb)); }
  void BeforeStagedRemove(K k, Cb cb) override { point(&H::BeforeStagedRemove, k, std::move(cb)); }
  void BeforeStagedReplace(K k, Cb cb) override { point(&H::BeforeStagedReplace, k, std::move(cb)); }
  void HasExpiredClientSideHook(K stage, K k, quillon::Continuation<bool, base::Error> cb) override;
  void RandomATRIDForVbucket(quillon::Continuation<std::string, base::Error> cb) override;

 private:
  coreTxnsHooksWrapper(std::shared_ptr<::plover::TransactionHooks> hooks, hookTaskStarter start)
      : hooks_(std::move(hooks)), start_(std::move(start)) {}
  void point(base::Error (H::*hook)(TransactionHookContext), Cb cb);
  void point(base::Error (H::*hook)(TransactionHookContext, K), K key, Cb cb);

  base::AtomicSharedPtr<TransactionAttemptContext> ctx_;  // replaced per attempt, copied per task
  const std::shared_ptr<::plover::TransactionHooks> hooks_;
  const hookTaskStarter start_;
};

// No attempt hooks configured: the engine's pass-through hooks, and the SDK's default hooks for
// query mode.
class noopHooksWrapper final : public transactionHooksWrapper {
 public:
  std::shared_ptr<quillon::TransactionHooks> engineHooks() override;
  void SetAttemptContext(TransactionHookContext) override {}
  void ClearAttemptContext(const TransactionHookContext&) override {}
  std::shared_ptr<TransactionHooks> Hooks() const override { return sharedTransactionsDefaultHooks(); }
};

// The cleanup and client-record adapters are exactly the engine's interfaces; without configured
// hooks the engine's pass-through classes serve.
using transactionCleanupHooksWrapper = quillon::TransactionCleanUpHooks;
using clientRecordHooksWrapper = quillon::TransactionClientRecordHooks;
using noopCleanupHooksWrapper = quillon::TransactionDefaultCleanupHooks;
using noopClientRecordHooksWrapper = quillon::TransactionDefaultClientRecordHooks;

class coreTxnsCleanupHooksWrapper final : public transactionCleanupHooksWrapper {
  using Cb = quillon::TransactionHookCallback;
  using K = const std::string&;
  using H = TransactionCleanupHooks;

 public:
  explicit coreTxnsCleanupHooksWrapper(std::shared_ptr<TransactionCleanupHooks> hooks, hookTaskStarter start = {})
      : CleanupHooks(std::move(hooks)), start_(std::move(start)) {}

  void BeforeATRGet(K k, Cb cb) override { point(&H::BeforeATRGet, k, std::move(cb)); }
  void BeforeATRRemove(K k, Cb cb) override { point(&H::BeforeATRRemove, k, std::move(cb)); }
  void BeforeCommitDoc(K k, Cb cb) override { point(&H::BeforeCommitDoc, k, std::move(cb)); }
  void BeforeDocGet(K k, Cb cb) override { point(&H::BeforeDocGet, k, std::move(cb)); }
  void BeforeRemoveDoc(K k, Cb cb) override { point(&H::BeforeRemoveDoc, k, std::move(cb)); }
  void BeforeRemoveDocStagedForRemoval(K k, Cb cb) override {
    point(&H::BeforeRemoveDocStagedForRemoval, k, std::move(cb));
  }
  void BeforeRemoveLinks(K k, Cb cb) override { point(&H::BeforeRemoveLinks, k, std::move(cb)); }

  const std::shared_ptr<TransactionCleanupHooks> CleanupHooks;

 private:
  void point(base::Error (H::*hook)(K), K key, Cb cb);
  const hookTaskStarter start_;
};

// Only the client-record points reach the engine; the cleanup points have their own adapter.
class coreTxnsClientRecordHooksWrapper final : public clientRecordHooksWrapper {
  using Cb = quillon::TransactionHookCallback;
  using H = ::plover::TransactionClientRecordHooks;

 public:
  explicit coreTxnsClientRecordHooksWrapper(std::shared_ptr<::plover::TransactionClientRecordHooks> hooks,
                                            hookTaskStarter start = {})
      : ClientRecordHooks(std::move(hooks)), start_(std::move(start)) {}

  void BeforeCreateRecord(Cb cb) override { point(&H::BeforeCreateRecord, std::move(cb)); }
  void BeforeGetRecord(Cb cb) override { point(&H::BeforeGetRecord, std::move(cb)); }
  void BeforeRemoveClient(Cb cb) override { point(&H::BeforeRemoveClient, std::move(cb)); }
  void BeforeUpdateCAS(Cb cb) override { point(&H::BeforeUpdateCAS, std::move(cb)); }
  void BeforeUpdateRecord(Cb cb) override { point(&H::BeforeUpdateRecord, std::move(cb)); }

  const std::shared_ptr<::plover::TransactionClientRecordHooks> ClientRecordHooks;

 private:
  void point(base::Error (H::*hook)(), Cb cb);
  const hookTaskStarter start_;
};

}  // namespace plover
