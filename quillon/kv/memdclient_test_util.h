// For tests of the key-value connection client: requests with owned bytes, a record of what
// their callbacks and the post-completion handler saw, and a client over a dialled connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdconn.h"

namespace quillon::testutil {

// What one callback call saw.
struct Completion {
  uint32_t opaque = 0;  // the request's
  bool hasResponse = false;
  uint32_t respOpaque = 0;
  memd::StatusCode status{};
  uint8_t datatype = 0;
  std::string value{};
  base::Error err{};
};

// Every callback and handler call, by request; waits without polling.
class CallRecord {
 public:
  memdQRequestCallback Callback() {
    return [this](const memdQResponse* resp, memdQRequest& req, const base::Error& err) {
      Completion c{.opaque = std::atomic_ref<uint32_t>(req.opaque).load(), .err = err};
      if (resp != nullptr) {
        c.hasResponse = true;
        c.respOpaque = resp->packet->opaque;
        c.status = resp->packet->status;
        c.datatype = resp->packet->datatype;
        c.value = resp->packet->value.str();
      }
      std::lock_guard l(mu_);
      calls_[&req].push_back(std::move(c));
      ++total_;
      cv_.notify_all();
    };
  }

  // A handler that records its calls and takes none of them over.
  postCompleteErrorHandler Handler() {
    return [this](const memdQResponse*, memdQRequest& req, const base::Error& err) -> std::pair<bool, base::Error> {
      std::lock_guard l(mu_);
      handled_[&req].push_back(err);
      cv_.notify_all();
      return {false, err};
    };
  }

  // Until at least n callback calls were made; false after 10 s.
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return total_ >= n; });
  }
  std::vector<Completion> Calls(const memdQRequest& req) {
    std::lock_guard l(mu_);
    auto it = calls_.find(&req);
    return it == calls_.end() ? std::vector<Completion>{} : it->second;
  }
  std::vector<base::Error> Offered(const memdQRequest& req) {
    std::lock_guard l(mu_);
    auto it = handled_.find(&req);
    return it == handled_.end() ? std::vector<base::Error>{} : it->second;
  }
  std::size_t Total() {
    std::lock_guard l(mu_);
    return total_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const memdQRequest*, std::vector<Completion>> calls_;
  std::map<const memdQRequest*, std::vector<base::Error>> handled_;
  std::size_t total_ = 0;
};

inline std::shared_ptr<memdQRequest> NewReq(memd::CmdCode cmd, std::string_view key, std::string_view value,
                                            memdQRequestCallback cb) {
  auto req = std::make_shared<memdQRequest>();
  req->command = cmd;
  req->key = memd::Bytes::Copy(key);
  req->value = memd::Bytes::Copy(value);
  if (cmd == memd::CmdSet || cmd == memd::CmdAdd || cmd == memd::CmdReplace) {
    static constexpr uint8_t kFlagsAndExpiry[8] = {};
    req->extras = memd::Bytes::Borrow(std::span<const uint8_t>(kFlagsAndExpiry));
  }
  req->Callback = std::move(cb);
  return req;
}

inline std::unique_ptr<memdConn> Dial(int port) {
  routeEndpoint ep;
  ep.Address = "127.0.0.1:" + std::to_string(port);
  auto conn = dialMemdConn(base::Context::Background(), std::nullopt,
                           std::chrono::steady_clock::now() + std::chrono::seconds(10), 0, ep);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
  return conn ? std::move(*conn) : nullptr;
}

// Until the signal is closed; false after 10 s.
inline bool Closed(const memdClientSignal& s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto got = s.Receive(ctx);
  cancel();
  return got && !got->has_value();
}

// A fake monotonic clock and a task starter whose canaries the test joins.
struct BreakerSeams {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1);
  std::shared_ptr<std::vector<std::thread>> tasks = std::make_shared<std::vector<std::thread>>();

  memdClientOptions Options() const {
    memdClientOptions o;
    o.breakerOptions.now = [n = now] { return n->load(); };
    o.breakerOptions.start_task = [t = tasks](std::function<void()> task) {
      t->emplace_back(std::move(task));
      return true;
    };
    return o;
  }
  void Advance(std::chrono::nanoseconds d) { now->fetch_add(d.count()); }
  void JoinTasks() {
    for (std::thread& t : *tasks) t.join();
    tasks->clear();
  }
};

}  // namespace quillon::testutil
