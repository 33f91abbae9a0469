// A MemcachedAgent that sends nothing: it keeps the options record of every write, answers each
// call with the next scripted immediate error (none: accepted) and keeps the callbacks of the
// accepted writes for the test to complete, on any thread. Safe from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "backup/internal/orvelle/operation.h"
#include "quillon/errors.h"
#include "quillon/pendingop.h"

namespace backup::orvelle::testutil {

class FakeAgent final : public MemcachedAgent {
 public:
  using Sent = std::variant<quillon::SetOptions, quillon::SetMetaOptions, quillon::DeleteOptions,
                            quillon::DeleteMetaOptions>;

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
  bool CompleteOldest(const base::Error& err) {
    std::function<void(const base::Error&)> cb;
    {
      std::lock_guard l(mu_);
      if (pending_.empty()) return false;
      cb = std::move(pending_.front());
      pending_.pop_front();
    }
    cb(err);
    return true;
  }

  base::Error Close() override { return {}; }
  base::Result<quillon::ConfigSnapshot> ConfigSnapshot() const override {
    return std::unexpected(quillon::ErrFeatureNotAvailable);
  }
  bool HasCollectionsSupport() const override { return true; }
  quillon::OpResult Stats() override { return std::unexpected(quillon::ErrFeatureNotAvailable); }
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
    sent_.emplace_back(std::move(o));
    if (!refusals_.empty()) {
      base::Error err = std::move(refusals_.front());
      refusals_.pop_front();
      if (err) return std::unexpected(err);
    }
    pending_.emplace_back([cb](const base::Error& err) {
      Result r{};
      cb(err ? nullptr : &r, err);
    });
    return std::make_shared<quillon::noopPendingOp>();
  }

  mutable std::mutex mu_;  // guards the three below
  std::deque<base::Error> refusals_;
  std::vector<Sent> sent_;
  std::deque<std::function<void(const base::Error&)>> pending_;
};

}  // namespace backup::orvelle::testutil
