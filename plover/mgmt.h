// The management side's REST executor, and the blocking forms of the core client's asynchronous
// HTTP, ping, analytics and query calls.
//
// mgmtProviderCore runs one management REST call through an httpProvider with the cluster's
// management timeout and retry strategy as defaults. Every HTTP status, 4xx and 5xx included, is
// a success of the call: the calling provider reads the code and the body. A failure to get a
// response comes back as an HTTPError (error_records.h).
//
// The wrappers (httpProviderWrapper, diagnosticsProviderWrapper, viewProviderWrapper,
// analyticsProviderWrapper, queryProviderWrapper) block their caller on one core call through asyncOpManager: a refusal at
// dispatch comes back at once; a context that ends (or has ended) cancels the core operation and
// the call returns the core client's cancellation error once the core client has called back.
// Errors are returned exactly as the core client gave them.
//
// Response bodies: a mgmtResponseBody that its holder drops unclosed is closed when it is
// destroyed, so a provider that returns early never leaks the connection.
//
// Thread safety: the executor and the wrappers hold no state between calls and may be used by
// any number of threads at once. A response and its body belong to one caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "plover/async_op.h"
#include "plover/authenticator.h"
#include "plover/retry.h"
#include "plover/tracing.h"
#include "quillon/core/pendingop.h"
#include "quillon/http/analytics.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/http/query.h"
#include "quillon/http/search.h"
#include "quillon/http/views.h"
#include "quillon/ops/diagnostics.h"

namespace plover {

// Closes the body; a failure is only logged.
void ensureBodyClosed(base::ReadCloser& body);

// ErrRateLimitedFailure or ErrQuotaLimitedFailure for a 429 whose message says so (letter case
// ignored); nil otherwise.
base::Error checkForRateLimitError(uint32_t statusCode, std::string_view message);

// A response body that is closed when dropped unclosed.
class mgmtResponseBody final : public base::ReadCloser {
 public:
  explicit mgmtResponseBody(std::unique_ptr<base::ReadCloser> body) : body_(std::move(body)) {}
  ~mgmtResponseBody() override;
  mgmtResponseBody(const mgmtResponseBody&) = delete;
  mgmtResponseBody& operator=(const mgmtResponseBody&) = delete;

  base::ReadResult Read(std::span<char> buf) override;
  base::Error Close() override;

 private:
  std::unique_ptr<base::ReadCloser> body_;  // may be null: an empty body
  bool closed_ = false;
};

struct mgmtRequest {
  ServiceType Service{};
  std::string Method;
  std::string Path;
  std::string Body;
  std::map<std::string, std::string> Headers;
  std::string ContentType;
  bool IsIdempotent = false;
  std::string UniqueID;
  std::string Endpoint;  // one node, or empty for any
  // Zero: the management timeout. A negative one is kept, and the deadline has then passed.
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;  // null: the connection's
  RequestSpanContext parentSpanCtx{};
};

struct mgmtResponse {
  std::string Endpoint;  // the node that answered
  uint32_t StatusCode = 0;
  std::unique_ptr<mgmtResponseBody> Body;  // never null on success
};

class mgmtProvider {
 public:
  virtual ~mgmtProvider() = default;
  virtual base::Result<mgmtResponse> executeMgmtRequest(const base::Context& ctx, const mgmtRequest& req) = 0;
};

// One blocking HTTP request of the core client.
class httpProvider {
 public:
  virtual ~httpProvider() = default;
  // A response (never null) or the core client's error.
  virtual base::Result<std::unique_ptr<quillon::HTTPResponse>> DoHTTPRequest(const base::Context& ctx,
                                                                             quillon::HTTPRequest req) = 0;
};

class mgmtProviderCore final : public mgmtProvider {
 public:
  // retryStrategyWrapper: the connection's strategy as the core client takes it.
  mgmtProviderCore(std::shared_ptr<httpProvider> provider, base::Duration mgmtTimeout,
                   std::shared_ptr<const quillon::RetryStrategy> retryStrategyWrapper)
      : provider_(std::move(provider)),
        mgmtTimeout_(mgmtTimeout),
        retryStrategyWrapper_(std::move(retryStrategyWrapper)) {}

  base::Result<mgmtResponse> executeMgmtRequest(const base::Context& ctx, const mgmtRequest& req) override;

 private:
  std::shared_ptr<httpProvider> provider_;
  base::Duration mgmtTimeout_;
  std::shared_ptr<const quillon::RetryStrategy> retryStrategyWrapper_;
};

// ---- The core client's asynchronous calls, as the wrappers use them: implemented over the agent
// group or an agent by the adapters at the end, and by fakes in tests.

class quillonHTTPProvider {
 public:
  virtual ~quillonHTTPProvider() = default;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest req,
                                                                          quillon::DoHTTPRequestCallback cb) = 0;
};

class quillonDiagnosticsProvider {
 public:
  virtual ~quillonDiagnosticsProvider() = default;
  virtual base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) = 0;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts,
                                                                 quillon::PingCallback cb) = 0;
};

class quillonAnalyticsProvider {
 public:
  virtual ~quillonAnalyticsProvider() = default;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> AnalyticsQuery(quillon::AnalyticsQueryOptions opts,
                                                                           quillon::AnalyticsQueryCallback cb) = 0;
};

class quillonQueryProvider {
 public:
  virtual ~quillonQueryProvider() = default;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions opts,
                                                                       quillon::QERVAQueryCallback cb) = 0;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions opts,
                                                                               quillon::QERVAQueryCallback cb) = 0;
};

class quillonViewProvider {
 public:
  virtual ~quillonViewProvider() = default;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> ViewQuery(quillon::ViewQueryOptions opts,
                                                                      quillon::ViewQueryCallback cb) = 0;
};

// ---- The blocking wrappers. Each borrows its core provider, which outlives it.

class httpProviderWrapper final : public httpProvider {
 public:
  explicit httpProviderWrapper(quillonHTTPProvider& provider) : provider_(provider) {}
  base::Result<std::unique_ptr<quillon::HTTPResponse>> DoHTTPRequest(const base::Context& ctx,
                                                                     quillon::HTTPRequest req) override;

 private:
  quillonHTTPProvider& provider_;
};

class diagnosticsProviderWrapper {
 public:
  explicit diagnosticsProviderWrapper(quillonDiagnosticsProvider& provider) : provider_(provider) {}
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) {
    return provider_.Diagnostics(opts);
  }
  base::Result<quillon::PingResult> Ping(const base::Context& ctx, quillon::PingOptions opts);

 private:
  quillonDiagnosticsProvider& provider_;
};

class viewProviderWrapper {
 public:
  explicit viewProviderWrapper(quillonViewProvider& provider) : provider_(provider) {}
  base::Result<std::unique_ptr<quillon::ViewQueryRowReader>> ViewQuery(const base::Context& ctx,
                                                                       quillon::ViewQueryOptions opts);

 private:
  quillonViewProvider& provider_;
};

// The row readers are the core client's own; the query and analytics providers present them.
class analyticsProviderWrapper {
 public:
  explicit analyticsProviderWrapper(quillonAnalyticsProvider& provider) : provider_(provider) {}
  base::Result<std::unique_ptr<quillon::AnalyticsRowReader>> AnalyticsQuery(const base::Context& ctx,
                                                                            quillon::AnalyticsQueryOptions opts);

 private:
  quillonAnalyticsProvider& provider_;
};

class quillonSearchProvider {
 public:
  virtual ~quillonSearchProvider() = default;
  virtual base::Result<std::shared_ptr<quillon::PendingOp>> SearchQuery(quillon::SearchQueryOptions opts,
                                                                        quillon::SearchQueryCallback cb) = 0;
};

class searchProviderWrapper {
 public:
  explicit searchProviderWrapper(quillonSearchProvider& provider) : provider_(provider) {}
  base::Result<std::unique_ptr<quillon::SearchRowReader>> SearchQuery(const base::Context& ctx,
                                                                      quillon::SearchQueryOptions opts);

 private:
  quillonSearchProvider& provider_;
};

class queryProviderWrapper {
 public:
  explicit queryProviderWrapper(quillonQueryProvider& provider) : provider_(provider) {}
  base::Result<std::unique_ptr<quillon::QERVARowReader>> QERVAQuery(const base::Context& ctx,
                                                                    quillon::QERVAQueryOptions opts);
  base::Result<std::unique_ptr<quillon::QERVARowReader>> PreparedQERVAQuery(const base::Context& ctx,
                                                                            quillon::QERVAQueryOptions opts);

 private:
  quillonQueryProvider& provider_;
};

// ---- Adapters over the core client's agent group or one bucket's agent (Core), which outlives
// them.

template <class Core>
class coreHTTPProvider final : public quillonHTTPProvider {
 public:
  explicit coreHTTPProvider(const Core& core) : core_(core) {}
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest req,
                                                                  quillon::DoHTTPRequestCallback cb) override {
    return core_.DoHTTPRequest(std::move(req), std::move(cb));
  }

 private:
  const Core& core_;
};

template <class Core>
class coreDiagnosticsProvider final : public quillonDiagnosticsProvider {
 public:
  explicit coreDiagnosticsProvider(const Core& core) : core_(core) {}
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) override {
    return core_.Diagnostics(opts);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts, quillon::PingCallback cb) override {
    return core_.Ping(std::move(opts), std::move(cb));
  }

 private:
  const Core& core_;
};

template <class Core>
class coreAnalyticsProvider final : public quillonAnalyticsProvider {
 public:
  explicit coreAnalyticsProvider(const Core& core) : core_(core) {}
  base::Result<std::shared_ptr<quillon::PendingOp>> AnalyticsQuery(quillon::AnalyticsQueryOptions opts,
                                                                   quillon::AnalyticsQueryCallback cb) override {
    return core_.AnalyticsQuery(std::move(opts), std::move(cb));
  }

 private:
  const Core& core_;
};

template <class Core>
class coreQueryProvider final : public quillonQueryProvider {
 public:
  explicit coreQueryProvider(const Core& core) : core_(core) {}
  base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions opts,
                                                               quillon::QERVAQueryCallback cb) override {
    return core_.QERVAQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions opts,
                                                                       quillon::QERVAQueryCallback cb) override {
    return core_.PreparedQERVAQuery(std::move(opts), std::move(cb));
  }

 private:
  const Core& core_;
};

}  // namespace plover
