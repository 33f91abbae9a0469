// Test support for the credentials service: a hand-driven clock, a recorder of callback runs and
// a sample database. Included by tests only.
//
// FakeClock: time moves only when Advance is called, and timers run then, on the calling thread.
// Recorder: records the change masks a callback is run with and answers each run from a script of
// results (nil once the script is used up). Both must outlive whatever was given their clock or
// callback.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "warden/wardencore/clock.h"

namespace warden::wardencore::testutil {

class FakeClock {
 public:
  explicit FakeClock(base::Time start = base::Time::Unix(1'700'000'000, 0)) : now_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Clock clock() {
    return Clock{.now = [this] { return Now(); },
                 .after_func = [this](base::Duration d, std::function<void()> fn) { Schedule(d, std::move(fn)); }};
  }

  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves time on by d and runs the timers that fall due, in due order.
  void Advance(base::Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ = now_.Add(d);
      std::vector<Timer*> ready;
      for (Timer& t : timers_)
        if (t.fn && !t.due.After(now_)) ready.push_back(&t);
      std::stable_sort(ready.begin(), ready.end(), [](Timer* a, Timer* b) { return a->due.Before(b->due); });
      for (Timer* t : ready) due.push_back(std::exchange(t->fn, nullptr));
    }
    for (auto& fn : due) fn();
  }

  // When the timers scheduled so far fall due, once at least n have been scheduled.
  std::vector<base::Time> WaitForTimers(std::size_t n) {
    std::unique_lock lock(mu_);
    scheduled_.wait(lock, [&] { return timers_.size() >= n; });
    std::vector<base::Time> out;
    for (const Timer& t : timers_) out.push_back(t.due);
    return out;
  }

 private:
  struct Timer {
    base::Time due;
    std::function<void()> fn;  // empty once run
  };

  void Schedule(base::Duration d, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      timers_.push_back({now_.Add(d), std::move(fn)});
    }
    scheduled_.notify_all();
  }

  std::mutex mu_;  // guards now_ and timers_
  std::condition_variable scheduled_;
  base::Time now_;
  std::vector<Timer> timers_;
};

class Recorder {
 public:
  explicit Recorder(std::deque<base::Error> results = {}) : results_(std::move(results)) {}

  std::function<base::Error(uint64_t)> Callback() {
    return [this](uint64_t changes) {
      std::lock_guard lock(mu_);
      calls_.push_back(changes);
      cv_.notify_all();
      if (results_.empty()) return base::Error();
      base::Error r = results_.front();
      results_.pop_front();
      return r;
    };
  }

  // The masks of the runs so far, once there have been at least n.
  std::vector<uint64_t> WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<uint64_t> calls_;
  std::deque<base::Error> results_;
};

// A database as the cluster manager pushes it: keys in the cases it sends (and some in other
// cases, which must match all the same), an unknown key, and every field set.
inline constexpr std::string_view kSampleDB = R"({
  "nodes": [
    {"host": "10.1.1.1", "user": "@node1", "password": "s3cret-1", "ports": [8091, 11210], "local": true},
    {"Host": "node2.cluster.internal", "User": "@node2", "Password": "s3cret-2", "Ports": [11210], "Local": false}
  ],
  "authCheckUrl": "http://127.0.0.1:8091/_auth",
  "permissionCheckUrl": "http://127.0.0.1:8091/_permissions",
  "UuidCheckURL": "http://127.0.0.1:8091/_uuid",
  "userBucketsUrl": "http://127.0.0.1:8091/_buckets",
  "specialUser": "@warden-node1",
  "specialPasswords": ["sp-1", "sp-2"],
  "PermissionsVersion": "p7",
  "UserVersion": "u3",
  "AuthVersion": "a9",
  "CertVersion": 4,
  "ClientCertVersion": 2,
  "extractUserFromCertURL": "http://127.0.0.1:8091/_cert",
  "clientCertAuthState": "hybrid",
  "clientCertAuthVersion": "c1",
  "clusterEncryptionConfig": {"EncryptData": true, "DisableNonSSLPorts": false},
  "tlsConfig": {
    "MinTLSVersion": "TLSv1.3",
    "Ciphers": [4865, 4866],
    "CipherNames": ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"],
    "CipherOpenSSLNames": ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"],
    "CipherOrder": true,
    "Present": true,
    "PrivateKeyPassphrase": "cGFzcw==",
    "ClientPrivateKeyPassphrase": ""
  },
  "cacheConfig": {"uuidCacheSize": 16, "userBktsCacheSize": 32, "upCacheSize": 64, "authCacheSize": 8,
                  "clientCertCacheSize": 4},
  "guardrailStatuses": [{"resource": "disk", "severity": "serious"}],
  "someFutureKey": {"ignored": true}
})";

}  // namespace warden::wardencore::testutil
