// For tests of the key-value connection client: requests with owned bytes, a record of what
// their callbacks and the post-completion handler saw, and a client over a dialled connection.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// A peer that answers every request packet with a success of the same opcode and opaque,
// recording the opaques in the order they arrived, but stops reading at the header of packet
// holdAt (counted from 0) until told.
class HoldingPeer {
 public:
  explicit HoldingPeer(std::size_t holdAt = 0) : holdAt_(holdAt) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HoldingPeer() {
    Release();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Until the peer has read the held header; it then reads no more until Release.
  bool AwaitHeldHeader() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return gotHeader_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<uint32_t> Opaques() {
    std::lock_guard l(mu_);
    return opaques_;
  }

 private:
  bool ReadAll(int fd, uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> body;
    for (std::size_t i = 0;; ++i) {
      uint8_t h[24];
      if (!ReadAll(fd, h, sizeof h)) break;
      if (i == holdAt_) {
        std::unique_lock l(mu_);
        gotHeader_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return released_; });
      }
      const uint32_t bodyLen = uint32_t{h[8]} << 24 | uint32_t{h[9]} << 16 | uint32_t{h[10]} << 8 | h[11];
      body.resize(bodyLen);
      if (!ReadAll(fd, body.data(), body.size())) break;
      {
        std::lock_guard l(mu_);
        opaques_.push_back(uint32_t{h[12]} << 24 | uint32_t{h[13]} << 16 | uint32_t{h[14]} << 8 | h[15]);
      }
      uint8_t r[24] = {0x81, h[1]};
      std::memcpy(r + 12, h + 12, 4);
      if (::send(fd, r, sizeof r, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof r)) break;
    }
    ::close(fd);
  }

  const std::size_t holdAt_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool gotHeader_ = false, released_ = false;
  std::vector<uint32_t> opaques_;
};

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
