// The start-up values of the legacy cluster client: its worker count, its queue-full error, its
// object pools, its observe-persist queues and its HTTP transport settings. The client's
// operations are not part of this system, and nothing in it uses these values after start-up.
//
// Everything is made when the program loads (the pools, queues and worker count at their first
// use, which no caller can tell apart) and lives until it ends. The pools and channels are safe for
// concurrent use; the rest is constant.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "binwire/response.h"

namespace dunepool {

// (logical processors this process may run on + 1) / 2. Linux: from the CPU affinity mask.
int NUM_CHANNEL_WORKERS();

inline const base::Error ERR_CHAN_FULL = base::Error::New("Data request queue full, aborting query.");

// Reusable objects: Get hands out a kept one or a new one; Put empties an object and keeps it.
template <class T>
class ObjectPool {
 public:
  ObjectPool(std::function<T()> make, std::function<void(T&)> reset)
      : make_(std::move(make)), reset_(std::move(reset)) {}

  T Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return make_();
    T v = std::move(free_.back());
    free_.pop_back();
    return v;
  }
  void Put(T v) {
    reset_(v);
    std::lock_guard lock(mu_);
    free_.push_back(std::move(v));
  }

 private:
  const std::function<T()> make_;
  const std::function<void(T&)> reset_;
  std::mutex mu_;
  std::vector<T> free_;  // guarded by mu_
};

// The size each pooled map is made for and each pooled list's capacity.
inline constexpr size_t kPoolObjectSize = 16;

using KeyResponses = std::unordered_map<std::string, std::shared_ptr<binwire::MCResponse>>;
using Strings = std::vector<std::string>;
using VBStrings = std::unordered_map<uint16_t, Strings>;

ObjectPool<KeyResponses>& StringMCResponsePool();
ObjectPool<Strings>& StringPool();
ObjectPool<VBStrings>& VBStringPool();

// A job of the observe-persist path. That path is not part of this system, so the record is
// empty: only the queues exist.
struct OPJob {};

inline constexpr size_t kOPJobQueueSize = 1024;
base::Channel<std::shared_ptr<OPJob>>& OPJobChan();
base::Channel<std::shared_ptr<OPJob>>& OPJobQueue();
// Unbuffered.
base::Channel<bool>& OPJobDone();

// The client's HTTP transport.
struct Dialer {
  base::Duration timeout;
  base::Duration keep_alive;
};
struct HTTPTransport {
  int MaxIdleConnsPerHost;
  Dialer dialer;
};
inline constexpr base::Duration ClientTimeOut = std::chrono::seconds(10);
inline constexpr HTTPTransport Transport{256, Dialer{std::chrono::seconds(30), std::chrono::seconds(30)}};

}  // namespace dunepool
