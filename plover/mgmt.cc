/*
 * Blocking calls are built here from the core client's callback-style ones, and management REST
 * requests run on top of them. A request goes from executeMgmtRequest, which fills in defaults and
 * the deadline, to an httpProvider such as httpProviderWrapper, and from there through
 * waitForCoreCall, which parks the caller until the callback has delivered. The response returns
 * with its body wrapped in mgmtResponseBody, so that dropping it closes the connection. The other
 * wrappers use the same waiting helper and differ only in the core call and result type.
 */
#include "plover/mgmt.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include "base/timer.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "quillon/agent/agent.h"
#include "quillon/agent/agent_group.h"

namespace plover {

namespace {

// The blocking pattern over one asynchronous core call. start(callback) starts the call; the
// callback receives (result, error) from the core client exactly once, unless the call is refused
// at dispatch.
template <class T, class Start>
base::Result<T> waitForCoreCall(const base::Context& ctx, Start&& start) {
  // op, result and err live in this stack frame and the callback writes to them by reference. That
  // holds only because Wait does not return while an accepted call can still call back, even when
  // ctx has ended.
  asyncOpManager op(ctx);
  std::optional<T> result;
  base::Error err;
  auto dispatched = start([&](auto&& value, const base::Error& callErr) {
    if (callErr) {
      err = callErr;
      // Reject and Resolve come last in their branches: they release the waiter, which then reads
      // err and result.
      op.Reject();
      return;
    }
    result.emplace(std::forward<decltype(value)>(value));
    op.Resolve();
  });
  // An error from Wait, such as a refusal at dispatch, where no callback comes, replaces err. If
  // Wait reports none, the error stored by the callback stands.
  if (base::Error waitErr = op.Wait(dispatched)) err = waitErr;
  if (err) return std::unexpected(err);
  // No error means the callback took its success branch, so result holds a value.
  return std::move(*result);
}

}  // namespace

void ensureBodyClosed(base::ReadCloser& body) {
  if (base::Error err = body.Close()) logDebugf("Failed to close socket: {}", err.Message());
}

base::Error checkForRateLimitError(uint32_t statusCode, std::string_view message) {
  // Other statuses are passed over even if their message mentions a limit.
  if (statusCode != 429) return {};
  std::string lower(message);
  // The phrases searched for below are in lower case, so the message is lowered first. Taking
  // unsigned char keeps bytes above 127 from reaching tolower as negative numbers, which is
  // undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("limit(s) exceeded") != std::string::npos) return ErrRateLimitedFailure;
  if (lower.find("maximum number of collections has been reached for scope") != std::string::npos)
    return ErrQuotaLimitedFailure;
  return {};
}

mgmtResponseBody::~mgmtResponseBody() {
  if (!closed_ && body_) ensureBodyClosed(*body_);
}

base::ReadResult mgmtResponseBody::Read(std::span<char> buf) {
  if (!body_) return {0, base::ErrEOF};
  return body_->Read(buf);
}

base::Error mgmtResponseBody::Close() {
  if (closed_) return {};
  // Set before the inner Close, so a close that fails is not tried again, neither by a second
  // call, which returns nil, nor by the destructor.
  closed_ = true;
  return body_ ? body_->Close() : base::Error{};
}

base::Result<mgmtResponse> mgmtProviderCore::executeMgmtRequest(const base::Context& ctx, const mgmtRequest& req) {
  base::Duration timeout = req.Timeout == base::Duration::zero() ? mgmtTimeout_ : req.Timeout;
  // A strategy given with the request is wrapped into the core client's form for this call; the
  // connection's was wrapped beforehand.
  std::shared_ptr<const quillon::RetryStrategy> retryStrategy =
      req.RetryStrategy ? newCoreRetryStrategyWrapper(req.RetryStrategy) : retryStrategyWrapper_;

  // No user name, password or on-behalf-of user: the connection's authenticator supplies them.
  quillon::HTTPRequest coreReq;
  coreReq.Service = req.Service;
  coreReq.Method = req.Method;
  coreReq.Endpoint = req.Endpoint;
  coreReq.Path = req.Path;
  coreReq.Body = req.Body;
  coreReq.Headers = req.Headers;
  coreReq.ContentType = req.ContentType;
  coreReq.IsIdempotent = req.IsIdempotent;
  coreReq.UniqueID = req.UniqueID;
  // The relative timeout becomes a fixed point in time here, so the core client's retries share
  // one budget and do not each start a new one.
  coreReq.Deadline = base::Timer::Due(timeout);
  coreReq.RetryStrategy = std::move(retryStrategy);
  coreReq.TraceContext = req.parentSpanCtx;

  base::Result<std::unique_ptr<quillon::HTTPResponse>> resp = provider_->DoHTTPRequest(ctx, std::move(coreReq));
  if (!resp) {
    // The error record takes only the request's unique id.
    quillon::HTTPRequest failed;
    failed.UniqueID = req.UniqueID;
    return std::unexpected(makeGenericHTTPError(resp.error(), &failed, nullptr));
  }

  // Every status is a success here; the calling provider reads the code.
  quillon::HTTPResponse& r = **resp;
  // Only the body is moved out of the core response. It is wrapped even when null, so Body is
  // never null and an empty one reads as end of file.
  return mgmtResponse{r.Endpoint, static_cast<uint32_t>(r.StatusCode),
                      std::make_unique<mgmtResponseBody>(std::move(r.Body))};
}

base::Result<std::unique_ptr<quillon::HTTPResponse>> httpProviderWrapper::DoHTTPRequest(const base::Context& ctx,
                                                                                        quillon::HTTPRequest req) {
  // The request is captured by reference and moved into the core call. This is sound because
  // waitForCoreCall runs the lambda exactly once, before it waits.
  return waitForCoreCall<std::unique_ptr<quillon::HTTPResponse>>(
      ctx, [&](auto cb) { return provider_.DoHTTPRequest(std::move(req), cb); });
}

base::Result<quillon::PingResult> diagnosticsProviderWrapper::Ping(const base::Context& ctx,
                                                                   quillon::PingOptions opts) {
  return waitForCoreCall<quillon::PingResult>(ctx, [&](auto cb) { return provider_.Ping(std::move(opts), cb); });
}

base::Result<std::unique_ptr<quillon::ViewQueryRowReader>> viewProviderWrapper::ViewQuery(
    const base::Context& ctx, quillon::ViewQueryOptions opts) {
  return waitForCoreCall<std::unique_ptr<quillon::ViewQueryRowReader>>(
      ctx, [&](auto cb) { return provider_.ViewQuery(std::move(opts), cb); });
}

base::Result<std::unique_ptr<quillon::AnalyticsRowReader>> analyticsProviderWrapper::AnalyticsQuery(
    const base::Context& ctx, quillon::AnalyticsQueryOptions opts) {
  return waitForCoreCall<std::unique_ptr<quillon::AnalyticsRowReader>>(
      ctx, [&](auto cb) { return provider_.AnalyticsQuery(std::move(opts), cb); });
}

base::Result<std::unique_ptr<quillon::SearchRowReader>> searchProviderWrapper::SearchQuery(
    const base::Context& ctx, quillon::SearchQueryOptions opts) {
  return waitForCoreCall<std::unique_ptr<quillon::SearchRowReader>>(
      ctx, [&](auto cb) { return provider_.SearchQuery(std::move(opts), cb); });
}

base::Result<std::unique_ptr<quillon::QERVARowReader>> queryProviderWrapper::QERVAQuery(
    const base::Context& ctx, quillon::QERVAQueryOptions opts) {
  return waitForCoreCall<std::unique_ptr<quillon::QERVARowReader>>(
      ctx, [&](auto cb) { return provider_.QERVAQuery(std::move(opts), cb); });
}

base::Result<std::unique_ptr<quillon::QERVARowReader>> queryProviderWrapper::PreparedQERVAQuery(
    const base::Context& ctx, quillon::QERVAQueryOptions opts) {
  return waitForCoreCall<std::unique_ptr<quillon::QERVARowReader>>(
      ctx, [&](auto cb) { return provider_.PreparedQERVAQuery(std::move(opts), cb); });
}

// The core providers the connection managers adapt.
template class coreHTTPProvider<quillon::AgentGroup>;
// Explicit instantiation compiles each adapter method here, where the agent headers are included,
// so a signature that no longer fits the core client fails in this file.
template class coreHTTPProvider<quillon::Agent>;
template class coreDiagnosticsProvider<quillon::Agent>;
template class coreAnalyticsProvider<quillon::AgentGroup>;
template class coreQueryProvider<quillon::AgentGroup>;

}  // namespace plover
