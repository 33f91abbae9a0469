/*
 * Tests the management provider core, the rate-limit check and the wrappers that turn the core
 * client's callback calls into blocking ones. The provider tests run over a scripted HTTP layer
 * that records each request and counts body closes, so they can check both what was sent and what
 * was released. The wrapper tests use fake core clients that answer from a thread of their own or
 * refuse at dispatch. Those fakes join their threads when destroyed, and each test declares its
 * fake before the wrapper that uses it.
 */
#include "plover/mgmt.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "plover/error_records.h"
#include "plover/errors.h"

namespace plover {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A body that counts its closes.
class countingBody final : public base::ReadCloser {
 public:
  // The counter is held by reference and must outlive the body, since a close can come as late as
  // the response's destruction.
  countingBody(std::string data, std::atomic<int>& closes) : data_(std::move(data)), closes_(closes) {}
  // The last bytes come together with ErrEOF: "not found" read through a 4-byte buffer gives 4, 4,
  // then 1 with ErrEOF. An empty body gives 0 bytes and ErrEOF on the first read.
  base::ReadResult Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? base::ErrEOF : base::Error{}};
  }
  // Counts every call and not just the first, so a repeated close that reached the body would
  // show.
  base::Error Close() override {
    closes_.fetch_add(1);
    return {};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::atomic<int>& closes_;
};

std::unique_ptr<quillon::HTTPResponse> Response(int status, std::string body, std::atomic<int>& closes) {
  auto r = std::make_unique<quillon::HTTPResponse>();
  r->Endpoint = "http://10.0.0.1:8091";
  r->StatusCode = status;
  r->Body = std::make_unique<countingBody>(std::move(body), closes);
  return r;
}

// The blocking HTTP call, answered from a script; records the requests it is given.
class scriptedHTTP final : public httpProvider {
 public:
  // The request is recorded before the failure is looked at, so sent also holds requests that were
  // answered with an error. The deadline and context are ignored.
  base::Result<std::unique_ptr<quillon::HTTPResponse>> DoHTTPRequest(const base::Context&,
                                                                     quillon::HTTPRequest req) override {
    sent.push_back(std::move(req));
    if (fail) return std::unexpected(fail);
    return Response(status, body, closes);
  }
  std::vector<quillon::HTTPRequest> sent;
  // While this is empty, requests are answered with status and body.
  base::Error fail;
  int status = 200;
  std::string body = "{}";
  std::atomic<int> closes{0};
};

// An SDK strategy that counts how often the core client asks it.
class countingStrategy final : public RetryStrategy {
 public:
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    asked.fetch_add(1);
    return nullptr;
  }
  // Mutable because RetryAfter is const.
  mutable std::atomic<int> asked{0};
};

// Members are initialised in the order declared, so http_ and connStrategy_ must stay above mgmt_,
// which is built from them.
class MgmtProviderCore : public ::testing::Test {
 protected:
  std::shared_ptr<scriptedHTTP> http_ = std::make_shared<scriptedHTTP>();
  std::shared_ptr<const quillon::RetryStrategy> connStrategy_ =
      newCoreRetryStrategyWrapper(std::make_shared<countingStrategy>());
  // The 75 s is the management timeout that a request with a zero timeout is expected to get.
  mgmtProviderCore mgmt_{http_, 75s, connStrategy_};
};

TEST_F(MgmtProviderCore, TimeoutZeroTakesTheManagementTimeout) {
  struct Case {
    base::Duration timeout;
    base::Duration expected;
  };
  // Only zero is replaced: -1 s is kept and gives a deadline already past, which the scripted
  // layer answers all the same.
  for (const Case& c : {Case{0s, 75s}, Case{5s, 5s}, Case{-1s, -1s}}) {
    mgmtRequest req;
    req.Timeout = c.timeout;
    Clock::time_point before = Clock::now();
    ASSERT_TRUE(mgmt_.executeMgmtRequest(base::Context::Background(), req));
    Clock::time_point after = Clock::now();
    // The provider reads the clock somewhere between before and after, so the deadline is checked
    // against a range: for 5 s it lies from before + 5 s to after + 5 s.
    Clock::time_point deadline = http_->sent.back().Deadline;
    EXPECT_GE(deadline, before + c.expected) << c.timeout.count();
    EXPECT_LE(deadline, after + c.expected) << c.timeout.count();
  }
}

TEST_F(MgmtProviderCore, RequestIsCopiedWithItsOwnStrategyWrapped) {
  auto own = std::make_shared<countingStrategy>();
  mgmtRequest req;
  req.Service = quillon::MgmtService;
  req.Method = "POST";
  req.Path = "/pools/default/buckets";
  req.Body = "name=travel";
  req.Headers = {{"X-Test", "1"}};
  req.ContentType = "application/x-www-form-urlencoded";
  req.IsIdempotent = true;
  req.UniqueID = "op-1";
  req.Endpoint = "http://10.0.0.2:8091";
  req.RetryStrategy = own;
  ASSERT_TRUE(mgmt_.executeMgmtRequest(base::Context::Background(), req));
  // The second send differs from the first only in having no strategy of its own.
  req.RetryStrategy = nullptr;
  ASSERT_TRUE(mgmt_.executeMgmtRequest(base::Context::Background(), req));

  ASSERT_EQ(http_->sent.size(), 2u);
  // Taken after both sends, because a push_back into sent may move its elements and leave an
  // earlier reference dangling.
  const quillon::HTTPRequest& sent = http_->sent[0];
  EXPECT_EQ(sent.Service, quillon::MgmtService);
  EXPECT_EQ(sent.Method, "POST");
  EXPECT_EQ(sent.Path, "/pools/default/buckets");
  EXPECT_EQ(sent.Body, "name=travel");
  EXPECT_EQ(sent.Headers, req.Headers);
  EXPECT_EQ(sent.ContentType, req.ContentType);
  EXPECT_TRUE(sent.IsIdempotent);
  EXPECT_EQ(sent.UniqueID, "op-1");
  EXPECT_EQ(sent.Endpoint, "http://10.0.0.2:8091");
  // The request goes down without credentials.
  EXPECT_TRUE(sent.Username.empty() && sent.Password.empty() && sent.User.empty());

  // The request's own strategy answers the core client through a wrapper; without one, the
  // connection's wrapper is used as it is.
  ASSERT_TRUE(sent.RetryStrategy);
  quillon::httpRequest coreReq;
  sent.RetryStrategy->RetryAfter(coreReq, quillon::UnknownRetryReason);
  EXPECT_EQ(own->asked.load(), 1);
  // Compares pointers: the very same wrapper object is expected, not a new one around the same
  // strategy.
  EXPECT_EQ(http_->sent[1].RetryStrategy, connStrategy_);
}

// An HTTP error status is a successful result here, with status, endpoint and body left for the
// caller to judge.
TEST_F(MgmtProviderCore, EveryStatusIsAResponse) {
  http_->status = 404;
  http_->body = "not found";
  base::Result<mgmtResponse> resp = mgmt_.executeMgmtRequest(base::Context::Background(), mgmtRequest{});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->StatusCode, 404u);
  EXPECT_EQ(resp->Endpoint, "http://10.0.0.1:8091");
  EXPECT_EQ(quillon::ReadAllHTTPBody(*resp->Body).value(), "not found");
}

TEST_F(MgmtProviderCore, FailureBecomesAnHTTPError) {
  http_->fail = base::Wrap("send failed", ErrServiceNotAvailable);
  mgmtRequest req;
  req.UniqueID = "op-2";
  base::Result<mgmtResponse> resp = mgmt_.executeMgmtRequest(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  const HTTPError* rec = base::As<HTTPError>(resp.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->InnerError, http_->fail);
  EXPECT_EQ(rec->UniqueID, "op-2");
  // Is looks through the whole chain: the HTTPError, the "send failed" wrap, then
  // ErrServiceNotAvailable.
  EXPECT_TRUE(base::Is(resp.error(), ErrServiceNotAvailable));
}

// The first response is dropped unread and must still close its body. The second is closed twice
// by hand and then dropped, yet the count may rise only from 1 to 2, so the response must pass on
// just one close. EXPECT_FALSE on Close means that no error came back.
TEST_F(MgmtProviderCore, DroppedBodyIsClosedOnce) {
  {
    base::Result<mgmtResponse> resp = mgmt_.executeMgmtRequest(base::Context::Background(), mgmtRequest{});
    ASSERT_TRUE(resp);
  }
  EXPECT_EQ(http_->closes.load(), 1);
  {
    base::Result<mgmtResponse> resp = mgmt_.executeMgmtRequest(base::Context::Background(), mgmtRequest{});
    ASSERT_TRUE(resp);
    EXPECT_FALSE(resp->Body->Close());
    EXPECT_FALSE(resp->Body->Close());
  }
  EXPECT_EQ(http_->closes.load(), 2);
}

// Status and message must both match: a 429 with other text, or a 500 with the right text, gives
// no error. Letter case is ignored, and the phrase may be followed by more text.
TEST(CheckForRateLimitError, StatusAndMessage) {
  struct Case {
    uint32_t status;
    std::string message;
    base::Error want;
  };
  const Case cases[] = {
      {429, "Limit(s) Exceeded [num_concurrent_requests]", ErrRateLimitedFailure},
      {429, "MAXIMUM NUMBER OF COLLECTIONS HAS BEEN REACHED FOR SCOPE \"s\"", ErrQuotaLimitedFailure},
      {429, "too busy", {}},
      {500, "limit(s) exceeded", {}},
      {500, "maximum number of collections has been reached for scope", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(checkForRateLimitError(c.status, c.message), c.want) << c.message;
}

// The asynchronous core call: calls back from a thread of its own, refuses at dispatch, or waits
// until cancelled and then calls back with the cancellation error.
class fakeCoreHTTP final : public quillonHTTPProvider {
 public:
  enum class Mode { respond, refuse, untilCancelled };

  explicit fakeCoreHTTP(Mode m) : mode(m) {}
  // The threads use this object's members through this, so they are joined before those members
  // are destroyed.
  ~fakeCoreHTTP() override {
    for (auto& t : threads) t.join();
  }

  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest,
                                                                  quillon::DoHTTPRequestCallback cb) override {
    if (mode == Mode::refuse) return std::unexpected(refusal);
    if (mode == Mode::respond) {
      // The callback is copied into the thread's function because it runs independently of this
      // call; it may even fire before the pending operation has been returned.
      callBack([this, cb] { cb(Response(204, "", closes), {}); });
      return std::make_shared<quillon::noopPendingOp>();
    }
    auto op = std::make_shared<pending>();
    // Cancelling only starts the callback on another thread, so Cancel can return before the
    // callback has run.
    op->onCancel = [this, cb] {
      cancelled.store(true);
      callBack([cb] { cb(nullptr, ErrRequestCanceled); });
    };
    return op;
  }

  struct pending final : quillon::PendingOp {
    // However often Cancel is called, onCancel runs once, so the callback is not repeated.
    void Cancel() override { std::call_once(once, onCancel); }
    std::function<void()> onCancel;
    std::once_flag once;
  };

  void callBack(std::function<void()> fn) {
    std::lock_guard lock(mu);
    threads.emplace_back([this, fn] {
      // Set before fn runs: fn releases the waiting caller, which may read the flag straight away.
      calledBack.store(true);
      fn();
    });
  }

  const Mode mode;
  base::Error refusal = base::Error::New("refused");
  std::atomic<int> closes{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> calledBack{false};  // set as a callback starts
  std::mutex mu;  // guards threads
  std::vector<std::thread> threads;
};

TEST(HTTPProviderWrapper, BlocksUntilTheCallback) {
  fakeCoreHTTP core(fakeCoreHTTP::Mode::respond);
  httpProviderWrapper w(core);
  auto resp = w.DoHTTPRequest(base::Context::Background(), {});
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->StatusCode, 204);
}

// No thread is started, so no callback will ever come; the wrapper has to return on the refusal
// instead of waiting.
TEST(HTTPProviderWrapper, RefusalComesBackAtOnce) {
  fakeCoreHTTP core(fakeCoreHTTP::Mode::refuse);
  httpProviderWrapper w(core);
  auto resp = w.DoHTTPRequest(base::Context::Background(), {});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), core.refusal);
  EXPECT_TRUE(core.threads.empty());
}

TEST(HTTPProviderWrapper, EndedContextCancelsAndWaitsForTheCallback) {
  fakeCoreHTTP core(fakeCoreHTTP::Mode::untilCancelled);
  httpProviderWrapper w(core);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before the call begins, so the test needs no timing.
  cancel();
  auto resp = w.DoHTTPRequest(ctx, {});
  ASSERT_FALSE(resp);
  // This error is the one the callback delivers after the cancel.
  EXPECT_EQ(resp.error(), ErrRequestCanceled);
  EXPECT_TRUE(core.cancelled.load());
  EXPECT_TRUE(core.calledBack.load());  // returned only once the core client called back
}

// The other wrappers share the pattern; the query one stands for them.
class fakeCoreQuery final : public quillonQueryProvider {
 public:
  base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions,
                                                               quillon::QERVAQueryCallback cb) override {
    // Good for one call per fake: assigning over a std::thread that is still joinable ends the
    // program.
    thread = std::thread([this, cb] { cb(nullptr, failure); });
    return std::make_shared<quillon::noopPendingOp>();
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions,
                                                                       quillon::QERVAQueryCallback) override {
    // Refuses at dispatch, so the two methods cover both ways a core error can arrive.
    return std::unexpected(failure);
  }
  ~fakeCoreQuery() override {
    // The thread exists only if QERVAQuery was called, and joining one that was never started
    // would throw.
    if (thread.joinable()) thread.join();
  }
  base::Error failure = base::Error::New("query failed");
  std::thread thread;
};

// The first error comes through the callback and the second from dispatch; both must equal the
// core's error with no wrapping added.
TEST(QueryProviderWrapper, CoreErrorsComeBackUnchanged) {
  fakeCoreQuery core;
  queryProviderWrapper w(core);
  auto r = w.QERVAQuery(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core.failure);
  auto p = w.PreparedQERVAQuery(base::Context::Background(), {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), core.failure);
}

}  // namespace
}  // namespace plover
