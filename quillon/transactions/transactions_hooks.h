// The interposition points of the transactions engine: at fixed points of every attempt
// (TransactionHooks), of the cleanup of finished attempts (TransactionCleanUpHooks) and of the
// client-record updates of lost-transaction cleanup (TransactionClientRecordHooks), the engine
// hands a continuation to the configured object and goes on only when it is called.
//
// - Calling the continuation with no error lets the engine go on; with an error injects a
//   failure, which the engine classifies and handles as a failure of the request at that point
//   (a point before a request then sends nothing; after one, the request has taken effect).
// - A continuation may be called later and from any thread; whatever the engine held when it
//   reached the point (the attempt's lock, say) stays held until then. One that is never called
//   stalls that operation.
// - The pass-through defaults answer at once, on the calling thread, with no error (expired:
//   false; ATR id: empty). One shared instance of each serves every transaction.
//
// Thread safety: points of different operations of one attempt may be reached at once on
// different threads; an implementation that keeps state guards it itself.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "quillon/transactions/transactions_utils.h"

namespace quillon {

using TransactionHookCallback = Continuation<base::Error>;

// In the order the engine's interface has always listed them. AfterDocsCommitted and
// AfterDocsRemoved are never called.
class TransactionHooks {
 public:
  virtual ~TransactionHooks() = default;
  virtual void AfterATRAborted(TransactionHookCallback cb) = 0;
  virtual void AfterATRCommit(TransactionHookCallback cb) = 0;
  virtual void AfterATRComplete(TransactionHookCallback cb) = 0;
  virtual void AfterATRPending(TransactionHookCallback cb) = 0;
  virtual void AfterATRRolledBack(TransactionHookCallback cb) = 0;
  virtual void AfterDocCommitted(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterDocCommittedBeforeSavingCAS(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterDocRemovedPostRetry(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterDocRemovedPreRetry(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterDocsCommitted(TransactionHookCallback cb) = 0;
  virtual void AfterDocsRemoved(TransactionHookCallback cb) = 0;
  virtual void AfterGetComplete(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterRemoveStagedInsert(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterRollbackDeleteInserted(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterRollbackReplaceOrRemove(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterStagedInsertComplete(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterStagedRemoveComplete(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void AfterStagedReplaceComplete(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeATRAborted(TransactionHookCallback cb) = 0;
  virtual void BeforeATRCommit(TransactionHookCallback cb) = 0;
  virtual void BeforeATRCommitAmbiguityResolution(TransactionHookCallback cb) = 0;
  virtual void BeforeATRComplete(TransactionHookCallback cb) = 0;
  virtual void BeforeATRPending(TransactionHookCallback cb) = 0;
  virtual void BeforeATRRolledBack(TransactionHookCallback cb) = 0;
  // Receives the ATR document's key.
  virtual void BeforeCheckATREntryForBlockingDoc(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeDocCommitted(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeDocGet(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeDocRemoved(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeDocRolledBack(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeGetDocInExistsDuringStagedInsert(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeRemoveStagedInsert(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeRemovingDocDuringStagedInsert(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeRollbackDeleteInserted(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeStagedInsert(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeStagedRemove(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeStagedReplace(const std::string& key, TransactionHookCallback cb) = 0;
  // (expired, error) at every expiry check; an empty key for checks not about a document.
  virtual void HasExpiredClientSideHook(const std::string& stage, const std::string& key,
                                        Continuation<bool, base::Error> cb) = 0;
  // (ATR document key, error) when the attempt chooses its ATR; an empty key keeps the engine's.
  virtual void RandomATRIDForVbucket(Continuation<std::string, base::Error> cb) = 0;
};

class TransactionCleanUpHooks {
 public:
  virtual ~TransactionCleanUpHooks() = default;
  virtual void BeforeATRGet(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeATRRemove(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeCommitDoc(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeDocGet(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeRemoveDoc(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeRemoveDocStagedForRemoval(const std::string& key, TransactionHookCallback cb) = 0;
  virtual void BeforeRemoveLinks(const std::string& key, TransactionHookCallback cb) = 0;
};

// BeforeUpdateCAS is never called.
class TransactionClientRecordHooks {
 public:
  virtual ~TransactionClientRecordHooks() = default;
  virtual void BeforeCreateRecord(TransactionHookCallback cb) = 0;
  virtual void BeforeGetRecord(TransactionHookCallback cb) = 0;
  virtual void BeforeRemoveClient(TransactionHookCallback cb) = 0;
  virtual void BeforeUpdateCAS(TransactionHookCallback cb) = 0;
  virtual void BeforeUpdateRecord(TransactionHookCallback cb) = 0;
};

// Not final: a test overrides the one hook it scripts.
class TransactionDefaultHooks : public TransactionHooks {
 public:
  void AfterATRAborted(TransactionHookCallback cb) override { cb({}); }
  void AfterATRCommit(TransactionHookCallback cb) override { cb({}); }
  void AfterATRComplete(TransactionHookCallback cb) override { cb({}); }
  void AfterATRPending(TransactionHookCallback cb) override { cb({}); }
  void AfterATRRolledBack(TransactionHookCallback cb) override { cb({}); }
  void AfterDocCommitted(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterDocCommittedBeforeSavingCAS(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterDocRemovedPostRetry(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterDocRemovedPreRetry(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterDocsCommitted(TransactionHookCallback cb) override { cb({}); }
  void AfterDocsRemoved(TransactionHookCallback cb) override { cb({}); }
  void AfterGetComplete(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterRemoveStagedInsert(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterRollbackDeleteInserted(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterRollbackReplaceOrRemove(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterStagedInsertComplete(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterStagedRemoveComplete(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void AfterStagedReplaceComplete(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeATRAborted(TransactionHookCallback cb) override { cb({}); }
  void BeforeATRCommit(TransactionHookCallback cb) override { cb({}); }
  void BeforeATRCommitAmbiguityResolution(TransactionHookCallback cb) override { cb({}); }
  void BeforeATRComplete(TransactionHookCallback cb) override { cb({}); }
  void BeforeATRPending(TransactionHookCallback cb) override { cb({}); }
  void BeforeATRRolledBack(TransactionHookCallback cb) override { cb({}); }
  void BeforeCheckATREntryForBlockingDoc(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeDocCommitted(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeDocGet(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeDocRemoved(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeDocRolledBack(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeGetDocInExistsDuringStagedInsert(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveStagedInsert(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemovingDocDuringStagedInsert(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRollbackDeleteInserted(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeStagedInsert(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeStagedRemove(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeStagedReplace(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void HasExpiredClientSideHook(const std::string&, const std::string&,
                                Continuation<bool, base::Error> cb) override {
    cb(false, {});
  }
  void RandomATRIDForVbucket(Continuation<std::string, base::Error> cb) override { cb({}, {}); }
};

class TransactionDefaultCleanupHooks final : public TransactionCleanUpHooks {
 public:
  void BeforeATRGet(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeATRRemove(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeCommitDoc(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeDocGet(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveDoc(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveDocStagedForRemoval(const std::string&, TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveLinks(const std::string&, TransactionHookCallback cb) override { cb({}); }
};

class TransactionDefaultClientRecordHooks final : public TransactionClientRecordHooks {
 public:
  void BeforeCreateRecord(TransactionHookCallback cb) override { cb({}); }
  void BeforeGetRecord(TransactionHookCallback cb) override { cb({}); }
  void BeforeRemoveClient(TransactionHookCallback cb) override { cb({}); }
  void BeforeUpdateCAS(TransactionHookCallback cb) override { cb({}); }
  void BeforeUpdateRecord(TransactionHookCallback cb) override { cb({}); }
};

// The shared pass-through instances.
const std::shared_ptr<TransactionHooks>& defaultTransactionHooks();
const std::shared_ptr<TransactionCleanUpHooks>& defaultTransactionCleanUpHooks();
const std::shared_ptr<TransactionClientRecordHooks>& defaultTransactionClientRecordHooks();

}  // namespace quillon
