// For the transactions tests: agents that only name their buckets (they never reach a cluster),
// an attempt or transaction over them with a fixed clock, and a transaction logger that keeps
// its lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillon/agent/agent.h"
#include "quillon/transactions/transaction.h"

namespace quillon::testutil {

// One agent per bucket name for the whole test binary: bucket names are all the engine reads of
// them here. They point at a port nothing listens on and are closed at once (a closed agent
// keeps its bucket name), so that no thread of theirs runs while the process winds down.
inline Agent* bucketAgent(const std::string& bucket) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Agent>> agents;
  std::lock_guard g(mu);
  std::unique_ptr<Agent>& a = agents[bucket];
  if (!a) {
    AgentConfig cfg;
    cfg.BucketName = bucket;
    cfg.SeedConfig.MemdAddrs = {"127.0.0.1:1"};
    a = std::move(createAgent(cfg).value());
    (void)a->Close();  // only its name is wanted
  }
  return a.get();
}

inline TransactionsBucketAgentProviderFn bucketAgentProvider(std::string oboUser = "") {
  return [oboUser](const std::string& bucket) -> base::Result<TransactionsBucketAgent> {
    if (bucket == "missing") return std::unexpected(base::Error::New("bucket missing not found"));
    return TransactionsBucketAgent{bucketAgent(bucket), oboUser};
  };
}

class KeptLines final : public TransactionLogger {
 public:
  base::Error Log(LogLevel, int, const std::string& txnID, const std::string& attemptID, fmt::string_view format,
                  fmt::format_args args) override {
    std::lock_guard g(mu_);
    lines_.push_back(txnID + "/" + attemptID + " " + fmt::vformat(format, args));
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A staged mutation of a document in scope "s", collection "c" of the bucket.
inline transactionStagedMutation stagedMutation(TransactionStagedMutationType type, const std::string& bucket,
                                                const std::string& key, uint64_t cas) {
  transactionStagedMutation m;
  m.OpType = type;
  m.Agent = bucketAgent(bucket);
  m.ScopeName = "s";
  m.CollectionName = "c";
  m.Key = key;
  m.Cas = cas;
  return m;
}

// Attempt settings with the clock held at `now` and `timeLeft` until expiry.
inline transactionAttemptSettings attemptSettings(base::Duration timeLeft = std::chrono::seconds(10)) {
  transactionAttemptSettings s;
  const TransactionClock::time_point now = TransactionClock::now();
  s.txnStartTime = now;
  s.expiryTime = now + timeLeft;
  s.clock = [now] { return now; };
  s.keyValueTimeout = std::chrono::milliseconds(2500);
  s.durabilityLevel = TransactionDurabilityLevelMajority;
  s.transactionID = "11111111-2222-3333-4444-555555555555";
  s.bucketAgentProvider = bucketAgentProvider();
  return s;
}

// Scripted answers of interposition points, for hook classes of tests: each point answers with
// the error scripted for its call number (none once past), after onPoint has run.
class hookScript {
 public:
  struct Script {
    std::string point;
    base::Error err;
    int onCall = 1;
  };
  explicit hookScript(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}

  int Calls(const std::string& point) const {
    std::lock_guard g(mu_);
    auto it = calls_.find(point);
    return it == calls_.end() ? 0 : it->second;
  }
  // Runs before the point answers (from the thread that reached it).
  std::function<void(const std::string& point)> onPoint;

 protected:
  int count(const std::string& point) {
    std::lock_guard g(mu_);
    return ++calls_[point];
  }
  void answer(const std::string& point, Continuation<base::Error> cb) {
    const int n = count(point);
    if (onPoint) onPoint(point);
    for (const Script& s : scripts_) {
      if (s.point == point && s.onCall == n) {
        cb(s.err);
        return;
      }
    }
    cb({});
  }
  mutable std::mutex mu_;

 private:
  std::vector<Script> scripts_;
  std::map<std::string, int> calls_;
};

inline std::shared_ptr<const transactionsManagerSettings> managerSettings() {
  auto m = std::make_shared<transactionsManagerSettings>();
  m->bucketAgentProvider = bucketAgentProvider("manager-user");
  return m;
}

}  // namespace quillon::testutil
