// For the SDK's transactions tests: an engine transaction with a live attempt that reaches no
// cluster, and a backend that records what the attempt context asks of the engine and answers
// each operation as the test says, on a thread of its own as the engine would.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "plover/bucket.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_logger.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactions_test_util.h"

namespace plover::testutil {

// A transaction of the engine with its first attempt started, logging to logger; its clock stands
// still with timeLeft to go.
inline std::shared_ptr<quillon::Transaction> txnForTest(const std::shared_ptr<transactionLogger>& logger,
                                                        base::Duration timeLeft = std::chrono::seconds(10),
                                                        base::Duration keyValueTimeout = std::chrono::milliseconds(2500)) {
  quillon::transactionAttemptSettings s = quillon::testutil::attemptSettings(timeLeft);
  s.keyValueTimeout = keyValueTimeout;
  s.logger = std::make_shared<quillon::internalTransactionLogWrapper>(logger, s.transactionID);
  std::shared_ptr<quillon::Transaction> txn = quillon::Transaction::New(quillon::testutil::managerSettings(), s);
  EXPECT_FALSE(txn->NewAttempt());
  return txn;
}

inline Collection collectionForTest(const std::string& bucket, const std::string& scope, const std::string& name) {
  Collection c;
  c.keyspace.bucketName = bucket;
  c.scopeName = scope;
  c.collectionName = name;
  return c;
}

// Every operation: an immediate error when `immediate` is set, else a callback with `err` or
// `result` after `effect` (which may change the attempt's state) has run; with `lost`, the
// callback is kept and never called.
class fakeAttemptBackend final : public transactionAttemptBackend {
 public:
  struct answer {
    base::Error immediate;
    base::Error err;
    std::optional<quillon::TransactionGetResult> result;
    std::optional<quillon::TransactionGetMultiResult> multi;
    std::function<void()> effect;
    bool lost = false;
  };

  ~fakeAttemptBackend() override {
    for (std::thread& t : threads_) t.join();
  }

  base::Error agentErr;  // agent() fails with it when set
  answer get, getMulti, insert, replace, remove, commit, rollback;

  // What was asked, in order ("get", "commit", ...), and the last options of each kind.
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  quillon::TransactionGetOptions lastGet;
  quillon::TransactionGetMultiOptions lastGetMulti;
  quillon::TransactionInsertOptions lastInsert;
  quillon::TransactionReplaceOptions lastReplace;
  quillon::TransactionRemoveOptions lastRemove;

  base::Result<quillon::Agent*> agent(const std::string& bucketName) override {
    if (agentErr) return std::unexpected(agentErr);
    return quillon::testutil::bucketAgent(bucketName);
  }
  base::Error Get(quillon::TransactionGetOptions opts, quillon::TransactionGetCallback cb) override {
    lastGet = opts;
    return store("get", get, std::move(cb));
  }
  base::Error GetMulti(quillon::TransactionGetMultiOptions opts, quillon::TransactionGetMultiCallback cb) override {
    lastGetMulti = opts;
    return answerWith("getMulti", getMulti, [cb = std::move(cb), a = getMulti]() mutable { cb(a.multi, a.err); });
  }
  base::Error Insert(quillon::TransactionInsertOptions opts, quillon::TransactionStoreCallback cb) override {
    lastInsert = opts;
    return store("insert", insert, std::move(cb));
  }
  base::Error Replace(quillon::TransactionReplaceOptions opts, quillon::TransactionStoreCallback cb) override {
    lastReplace = opts;
    return store("replace", replace, std::move(cb));
  }
  base::Error Remove(quillon::TransactionRemoveOptions opts, quillon::TransactionStoreCallback cb) override {
    lastRemove = opts;
    return store("remove", remove, std::move(cb));
  }
  base::Error Commit(quillon::TransactionCommitCallback cb) override {
    return answerWith("commit", commit, [cb = std::move(cb), a = commit]() mutable { cb(a.err); });
  }
  base::Error Rollback(quillon::TransactionRollbackCallback cb) override {
    return answerWith("rollback", rollback, [cb = std::move(cb), a = rollback]() mutable { cb(a.err); });
  }

 private:
  base::Error store(const char* name, const answer& a, quillon::TransactionStoreCallback cb) {
    return answerWith(name, a, [cb = std::move(cb), a]() mutable { cb(a.result, a.err); });
  }
  template <class F>
  base::Error answerWith(const char* name, const answer& a, F&& reply) {
    std::lock_guard g(mu_);
    calls_.push_back(name);
    if (a.immediate) return a.immediate;
    if (a.lost) {
      lost_.push_back(std::make_shared<std::decay_t<F>>(std::forward<F>(reply)));
      return {};
    }
    threads_.emplace_back([effect = a.effect, reply = std::forward<F>(reply)]() mutable {
      if (effect) effect();
      reply();
    });
    return {};
  }

  mutable std::mutex mu_;  // guards calls_, threads_ and lost_
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<void>> lost_;  // the callbacks of lost answers, never called
};

}  // namespace plover::testutil
