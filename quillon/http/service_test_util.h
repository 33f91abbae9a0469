// Test fakes shared by the service components' tests (analytics, search): a body over a string,
// an HTTP component that answers scripted replies in order and records what it was sent, and a
// retry strategy that grants every retry after a fixed wait.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry.h"
#include "quillon/http/httpcomponent.h"

namespace quillon {

class stringBody final : public HTTPResponseBody {
 public:
  explicit stringBody(std::string s) : data(std::move(s)) {}
  base::ReadResult Read(std::span<char> buf) override {
    if (closed) return {0, base::Error::New("read on closed body")};
    if (pos == data.size()) return {0, base::ErrEOF};
    const std::size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return {n, {}};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }

 private:
  std::string data;
  std::size_t pos = 0;
  bool closed = false;
};

struct reply {
  int status = 200;
  std::string body;
  bool blockUntilCancelled = false;  // the send waits for the request's context
};

struct sentRequest {
  ServiceType service{};
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  bool idempotent = false;
  std::string uniqueID;
};

// Answers the scripted replies in order and records what it was sent.
class fakeHTTP final : public httpComponentInterface {
 public:
  base::Result<HTTPResponse> DoInternalHTTPRequest(const std::shared_ptr<httpRequest>& req, bool) override {
    reply r;
    {
      std::lock_guard l(mu);
      sent.push_back({req->Service, req->Method, req->Path, req->Headers, req->Body, req->IsIdempotent,
                      req->UniqueID});
      if (replies.empty()) {
        sentCV.notify_all();
        return std::unexpected(base::Error::New("no reply scripted"));
      }
      r = replies.front();
      replies.pop_front();
      lastRequest = req;
    }
    sentCV.notify_all();
    if (r.blockUntilCancelled) {
      req->Context->Wait();
      return std::unexpected(errRequestCanceled);
    }
    return HTTPResponse{.StatusCode = r.status, .Body = std::make_unique<stringBody>(r.body)};
  }

  std::vector<sentRequest> Sent() {
    std::lock_guard l(mu);
    return sent;
  }

  void Script(reply r) {
    std::lock_guard l(mu);
    replies.push_back(std::move(r));
  }

  void WaitSent(std::size_t n) {
    std::unique_lock l(mu);
    sentCV.wait(l, [&] { return sent.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable sentCV;
  std::deque<reply> replies;
  std::vector<sentRequest> sent;
  std::shared_ptr<httpRequest> lastRequest;
};

// Grants every retry after a fixed wait and notes the idempotency it was shown.
class grantingStrategy final : public RetryStrategy {
 public:
  explicit grantingStrategy(base::Duration wait) : wait_(wait) {}
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest& req, const RetryReason&) const override {
    std::lock_guard l(mu);
    sawIdempotent.push_back(req.Idempotent());
    return std::make_shared<WithDurationRetryAction>(wait_);
  }
  mutable std::mutex mu;
  mutable std::vector<bool> sawIdempotent;

 private:
  base::Duration wait_;
};

}  // namespace quillon
