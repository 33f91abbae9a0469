// A MemcachedAgent that sends nothing: it keeps the options record of every write, answers each
// call with the next scripted immediate error (none: accepted) and keeps the callbacks of the
// accepted writes for the test to complete, oldest or newest first, on any thread; the PendingOp of
// an accepted write cancels it as the core client does (its callback gets the request-canceled
// error, once). Tests await a number of calls or of pending writes instead of sleeping, and may ask
// for the most writes of one key (collection and key) that were ever pending at once. Safe from any
// thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backup/internal/orvelle/operation.h"
#include "backup/internal/orvelle/pool.h"
#include "quillon/core/errors.h"
#include "quillon/core/pendingop.h"

namespace backup::orvelle::testutil {

class FakeAgent final : public MemcachedAgent {
 public:
  using Sent = std::variant<quillon::SetOptions, quillon::SetMetaOptions, quillon::DeleteOptions,
                            quillon::DeleteMetaOptions>;

  FakeAgent() = default;
  // Also counts its closes in `closes`, which outlives the agent.
  explicit FakeAgent(std::shared_ptr<std::atomic<int>> closes) : closeCount_(std::move(closes)) {}

  // The next calls' immediate errors, in order.
  void Refuse(std::vector<base::Error> errs) {
    std::lock_guard l(mu_);
    for (auto& e : errs) refusals_.push_back(std::move(e));
  }
  std::vector<Sent> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Completes the oldest accepted write that is still pending (false when none is).
  bool CompleteOldest(const base::Error& err) { return complete(err, true); }
  bool CompleteNewest(const base::Error& err) { return complete(err, false); }
  // Until at least n calls were made / n accepted writes are pending.
  void AwaitSent(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return sent_.size() >= n; });
  }
  void AwaitPending(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return pending_.size() >= n; });
  }
  // Close's answer; and how often it was called, and writes that came after it.
  void FailClose(base::Error err) {
    std::lock_guard l(mu_);
    closeErr_ = std::move(err);
  }
  int closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }
  int writesAfterClose() const {
    std::lock_guard l(mu_);
    return afterClose_;
  }
  int mostPendingOfOneKey() const {
    std::lock_guard l(mu_);
    return mostOfOneKey_;
  }

  base::Error Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    if (closeCount_) ++*closeCount_;
    return closeErr_;
  }
  base::Result<quillon::ConfigSnapshot> ConfigSnapshot() const override {
    return std::unexpected(quillon::ErrFeatureNotAvailable);
  }
  bool HasCollectionsSupport() const override { return true; }
  quillon::OpResult Stats(quillon::StatsOptions, quillon::StatsCallback) override {
    return std::unexpected(quillon::ErrFeatureNotAvailable);
  }
  quillon::OpResult Set(quillon::SetOptions o, quillon::StoreCallback cb) override { return take(std::move(o), cb); }
  quillon::OpResult SetMeta(quillon::SetMetaOptions o, quillon::SetMetaCallback cb) override {
    return take(std::move(o), cb);
  }
  quillon::OpResult Delete(quillon::DeleteOptions o, quillon::DeleteCallback cb) override {
    return take(std::move(o), cb);
  }
  quillon::OpResult DeleteMeta(quillon::DeleteMetaOptions o, quillon::DeleteMetaCallback cb) override {
    return take(std::move(o), cb);
  }

 private:
  template <class Opts, class Result>
  quillon::OpResult take(Opts o, const quillon::crudCallback<Result>& cb) {
    std::lock_guard l(mu_);
    cv_.notify_all();
    if (closes_ > 0) ++afterClose_;
    const std::string key = std::to_string(o.Common.CollectionID) + ":" + o.Key.str();
    sent_.emplace_back(std::move(o));
    if (!refusals_.empty()) {
      base::Error err = std::move(refusals_.front());
      refusals_.pop_front();
      if (err) return std::unexpected(err);
    }
    auto w = std::make_shared<write>();
    mostOfOneKey_ = std::max(mostOfOneKey_, ++pendingOfKey_[key]);
    // Counted off before the callback runs, as the write is then no longer pending.
    w->cb = [this, cb, key](const base::Error& err) {
      {
        std::lock_guard counted(mu_);
        --pendingOfKey_[key];
      }
      Result r{};
      cb(err ? nullptr : &r, err);
    };
    pending_.push_back(w);
    return std::make_shared<canceller>(w);
  }

  // One accepted write's callback, taken once by whoever completes or cancels it.
  struct write {
    std::mutex mu;  // guards cb
    std::function<void(const base::Error&)> cb;
    std::function<void(const base::Error&)> take() {
      std::lock_guard l(mu);
      return std::exchange(cb, nullptr);
    }
  };
  class canceller final : public quillon::PendingOp {
   public:
    explicit canceller(std::shared_ptr<write> w) : w_(std::move(w)) {}
    void Cancel() override {
      if (auto cb = w_->take()) cb(quillon::ErrRequestCanceled);
    }

   private:
    const std::shared_ptr<write> w_;
  };

  bool complete(const base::Error& err, bool oldest) {
    std::function<void(const base::Error&)> cb;
    while (!cb) {
      std::lock_guard l(mu_);
      if (pending_.empty()) return false;
      cb = (oldest ? pending_.front() : pending_.back())->take();  // none: cancelled
      oldest ? pending_.pop_front() : pending_.pop_back();
    }
    cb(err);
    return true;
  }

  const std::shared_ptr<std::atomic<int>> closeCount_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  base::Error closeErr_;
  int closes_ = 0;
  int afterClose_ = 0;
  std::deque<base::Error> refusals_;
  std::vector<Sent> sent_;
  std::deque<std::shared_ptr<write>> pending_;
  std::map<std::string, int> pendingOfKey_;
  int mostOfOneKey_ = 0;
};

// An agent factory for a pool: each agent it makes is a FakeAgent, listed in `made` (which must
// outlive the pool) in the order the workers are built; closes, when given, counts the closes of
// all of them beyond their lives.
inline AgentFactory FakeAgents(std::vector<FakeAgent*>& made, std::shared_ptr<std::atomic<int>> closes = nullptr) {
  return [&made, closes](const std::string&, const std::string&, const std::shared_ptr<auth::BaseProvider>&,
                         const toolshed::http::tls::Config*) -> base::Result<std::unique_ptr<MemcachedAgent>> {
    auto agent = closes ? std::make_unique<FakeAgent>(closes) : std::make_unique<FakeAgent>();
    made.push_back(agent.get());
    return agent;
  };
}

}  // namespace backup::orvelle::testutil
