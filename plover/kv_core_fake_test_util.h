// Test fakes for the core key-value provider: an agent that records every request's options and
// answers at once, fails, refuses at dispatch or keeps the callback for the test to run, a
// cluster-map snapshot with a fixed number of replicas, a collection handle of bucket "b", scope
// "s", collection "c", and a provider over the fake agent whose tracer keeps every span.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "plover/bucket.h"
#include "plover/kvprovider_core.h"
#include "plover/kvprovider_core_provider.h"
#include "plover/provider_test_util.h"
#include "plover/retry.h"

namespace plover::testutil {

class fakePendingOp final : public quillon::PendingOp {
 public:
  void Cancel() override { canceled.Close(); }
  // Closed by the first Cancel.
  base::Channel<std::monostate> canceled = base::Channel<std::monostate>::New(0);
};

class fakeSnapshot final : public coreConfigSnapshot {
 public:
  explicit fakeSnapshot(int replicas) : replicas_(replicas) {}
  base::Result<std::map<std::string, std::vector<int>>> KeyToServersByServerGroup(std::string_view) const override {
    return std::map<std::string, std::vector<int>>{};
  }
  base::Result<int> NumReplicas() const override { return replicas_; }
  int NumServers() const override { return replicas_ + 1; }
  base::Result<int> NumVbuckets() const override { return 1024; }
  int64_t RevID() const override { return 1; }
  base::Result<std::vector<uint16_t>> VbucketsOnServer(int) const override { return std::vector<uint16_t>{}; }

 private:
  int replicas_;
};

class fakeKvAgent final : public kvProviderCoreProvider {
 public:
  enum class Mode { kAnswer, kFail, kRefuse, kHold };
  struct Call {
    std::string op;
    std::any opts;  // the core options record as sent
  };

  // What every later call does. kAnswer completes at once with `result` (a zero record when it
  // holds none), kFail with `err`; kRefuse returns `err` from the dispatch; kHold keeps the
  // callback for Complete.
  void Script(Mode mode, std::any result = {}, base::Error err = {}) {
    std::lock_guard lk(mu_);
    mode_ = mode;
    result_ = std::move(result);
    err_ = std::move(err);
  }
  int replicas = 1;  // of WaitForConfigSnapshot's snapshot
  std::shared_ptr<const coreConfigSnapshot> snapshot;  // set: WaitForConfigSnapshot's instead
  // A token for every call held.
  base::Channel<std::monostate> heldCalls = base::Channel<std::monostate>::New(64);

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  template <class Opts>
  Opts Last() const {
    std::lock_guard lk(mu_);
    return std::any_cast<Opts>(calls_.at(calls_.size() - 1).opts);
  }
  // The pending op of the last held call, and that call's completion (result or error).
  std::shared_ptr<fakePendingOp> HeldOp() const {
    std::lock_guard lk(mu_);
    return heldOp_;
  }
  // CompleteHeld runs the callback of the i-th call held, in order of arrival.
  void CompleteHeld(size_t i, std::any result, base::Error err) {
    std::function<void(std::any, base::Error)> held;
    {
      std::lock_guard lk(mu_);
      held = allHeld_.at(i);
    }
    held(std::move(result), std::move(err));
  }
  void Complete(std::any result, base::Error err) {
    std::function<void(std::any, base::Error)> held;
    {
      std::lock_guard lk(mu_);
      held = std::move(held_);
    }
    held(std::move(result), std::move(err));
  }

  quillon::OpResult Add(quillon::AddOptions o, quillon::StoreCallback cb) override { return handle("Add", o, cb); }
  quillon::OpResult Append(quillon::AdjoinOptions o, quillon::AdjoinCallback cb) override {
    return handle("Append", o, cb);
  }
  quillon::OpResult Decrement(quillon::CounterOptions o, quillon::CounterCallback cb) override {
    return handle("Decrement", o, cb);
  }
  quillon::OpResult Delete(quillon::DeleteOptions o, quillon::DeleteCallback cb) override {
    return handle("Delete", o, cb);
  }
  quillon::OpResult Get(quillon::GetOptions o, quillon::GetCallback cb) override { return handle("Get", o, cb); }
  quillon::OpResult GetAndLock(quillon::GetAndLockOptions o, quillon::GetAndLockCallback cb) override {
    return handle("GetAndLock", o, cb);
  }
  quillon::OpResult GetAndTouch(quillon::GetAndTouchOptions o, quillon::GetAndTouchCallback cb) override {
    return handle("GetAndTouch", o, cb);
  }
  quillon::OpResult GetCollectionID(const std::string& scope, const std::string& collection,
                                    quillon::GetCollectionIDOptions o, quillon::GetCollectionIDCallback cb) override {
    return handle("GetCollectionID " + scope + "." + collection, o, cb);
  }
  quillon::OpResult GetMeta(quillon::GetMetaOptions o, quillon::GetMetaCallback cb) override {
    return handle("GetMeta", o, cb);
  }
  quillon::OpResult GetOneReplica(quillon::GetOneReplicaOptions o, quillon::GetReplicaCallback cb) override {
    return handle("GetOneReplica", o, cb);
  }
  quillon::OpResult Increment(quillon::CounterOptions o, quillon::CounterCallback cb) override {
    return handle("Increment", o, cb);
  }
  quillon::OpResult LookupIn(quillon::LookupInOptions o, quillon::LookupInCallback cb) override {
    return handle("LookupIn", o, cb);
  }
  quillon::OpResult MutateIn(quillon::MutateInOptions o, quillon::MutateInCallback cb) override {
    return handle("MutateIn", o, cb);
  }
  quillon::OpResult Observe(quillon::ObserveOptions o, quillon::ObserveCallback cb) override {
    return handle("Observe", o, cb);
  }
  quillon::OpResult ObserveVb(quillon::ObserveVbOptions o, quillon::ObserveVbCallback cb) override {
    return handle("ObserveVb", o, cb);
  }
  quillon::OpResult Prepend(quillon::AdjoinOptions o, quillon::AdjoinCallback cb) override {
    return handle("Prepend", o, cb);
  }
  // Range scans go to rangeScanCreate when it is set; else they are refused.
  std::function<quillon::OpResult(uint16_t, quillon::RangeScanCreateOptions, quillon::RangeScanCreateCallback)>
      rangeScanCreate;
  quillon::OpResult RangeScanCreate(uint16_t vb, quillon::RangeScanCreateOptions o,
                                    quillon::RangeScanCreateCallback cb) override {
    if (rangeScanCreate) return rangeScanCreate(vb, std::move(o), std::move(cb));
    return refuse("RangeScanCreate", o);
  }
  quillon::OpResult Replace(quillon::ReplaceOptions o, quillon::StoreCallback cb) override {
    return handle("Replace", o, cb);
  }
  quillon::OpResult Set(quillon::SetOptions o, quillon::StoreCallback cb) override { return handle("Set", o, cb); }
  quillon::OpResult Touch(quillon::TouchOptions o, quillon::TouchCallback cb) override { return handle("Touch", o, cb); }
  quillon::OpResult Unlock(quillon::UnlockOptions o, quillon::UnlockCallback cb) override {
    return handle("Unlock", o, cb);
  }
  quillon::OpResult WaitForConfigSnapshot(clock::time_point, quillon::WaitForConfigSnapshotOptions o,
                                          coreConfigSnapshotCallback cb) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back({"WaitForConfigSnapshot", o});
    }
    if (snapshot)
      cb(snapshot, {});
    else
      cb(std::make_shared<fakeSnapshot>(replicas), {});
    return std::make_shared<fakePendingOp>();
  }

 private:
  template <class Opts>
  quillon::OpResult refuse(std::string op, Opts o) {
    std::lock_guard lk(mu_);
    calls_.push_back({std::move(op), std::move(o)});
    return std::unexpected(base::Error::New("not faked"));
  }

  template <class Opts, class R>
  quillon::OpResult handle(std::string op, Opts o, std::function<void(const R*, const base::Error&)> cb) {
    auto complete = [cb](std::any result, base::Error err) {
      if (err) {
        cb(nullptr, err);
        return;
      }
      R r = result.has_value() ? std::any_cast<R>(result) : R{};
      cb(&r, {});
    };
    // The request's bytes are borrowed from the caller: keep copies.
    if constexpr (requires { o.Key; }) o.Key = quillon::memd::Bytes::Copy(o.Key.view());
    if constexpr (requires { o.Value; }) o.Value = quillon::memd::Bytes::Copy(o.Value.view());
    auto pending = std::make_shared<fakePendingOp>();
    std::any result;
    base::Error err;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({std::move(op), std::move(o)});
      if (mode_ == Mode::kRefuse) return std::unexpected(err_);
      if (mode_ == Mode::kHold) {
        held_ = complete;
        allHeld_.push_back(complete);
        heldOp_ = pending;
        (void)heldCalls.TrySend(std::monostate{});
        return pending;
      }
      result = result_;
      if (mode_ == Mode::kFail) err = err_;
    }
    complete(std::move(result), std::move(err));
    return pending;
  }

  mutable std::mutex mu_;  // guards everything below
  Mode mode_ = Mode::kAnswer;
  std::any result_;
  base::Error err_;
  std::vector<Call> calls_;
  std::function<void(std::any, base::Error)> held_;
  std::vector<std::function<void(std::any, base::Error)>> allHeld_;
  std::shared_ptr<fakePendingOp> heldOp_;
};

inline TimeoutsConfig kvTimeouts(base::Duration kv, base::Duration durable) {
  TimeoutsConfig t;
  t.KVTimeout = kv;
  t.KVDurableTimeout = durable;
  return t;
}

inline Collection testCollection(TimeoutsConfig t = kvTimeouts(std::chrono::milliseconds(2500), std::chrono::seconds(10)),
                                 bool tokens = true) {
  Collection c;
  c.collectionName = "c";
  c.scopeName = "s";
  c.keyspace = {"b", "s", "c"};
  c.timeoutsConfig = t;
  c.transcoder = std::make_shared<JSONTranscoder>();
  c.retryStrategyWrapper = newCoreRetryStrategyWrapper(NewBestEffortRetryStrategy());
  c.useMutationTokens = tokens;
  return c;
}

struct fakeCoreProvider {
  std::shared_ptr<spanRecorder> spans = std::make_shared<spanRecorder>();
  std::shared_ptr<fakeKvAgent> agent = std::make_shared<fakeKvAgent>();
  kvProviderCore kv;
  fakeCoreProvider() {
    kv.tracer = std::make_shared<tracerWrapper>(spans);
    kv.agent = agent;
    kv.snapshotProvider = std::make_shared<stdCoreConfigSnapshotProvider>(agent);
  }
};

// A key-value error of the core client for document "k", as the fake agent hands it back.
inline base::Error kvError(base::Error inner, quillon::memd::StatusCode status = quillon::memd::StatusSuccess) {
  quillon::KeyValueError rec;
  rec.InnerError = std::move(inner);
  rec.StatusCode = status;
  rec.DocumentKey = "k";
  return quillon::MakeError(std::move(rec));
}

}  // namespace plover::testutil
