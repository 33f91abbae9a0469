// The per-operation state of the SDK's operations on the gRPC connection: the retry record of one
// call, the op-manager contract the gRPC call runner drives, and its general implementation.
//
// - retriableRequestFl: how often and why one operation was sent again. It keeps each distinct
//   reason once, in the order first seen; its log identifier is the operation id, or the first
//   six characters of a fresh random UUID when the operation has none.
// - flOpManagerProvider: held by every gRPC provider; it opens each operation's span and makes
//   one flOpManagerDefault per operation, with the provider's default timeout and retry strategy.
// - flOpManagerCommon: what every gRPC-path manager shares, Finish among it, which puts the retry
//   count on the span and ends it once.
// - flOpManagerDefault: set up by the provider from the operation's options, validated by
//   CheckReadyForOp, driven by the runner and ended by Finish. The only failure it classifies as
//   retriable is ErrServiceNotAvailable.
//
// Thread safety: a provider is immutable and shared by any number of operations at once; an op
// manager and its retry record belong to the one task that runs their operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/meter.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// What an error record tells of a retried operation.
class retriedRequestInfo {
 public:
  virtual ~retriedRequestInfo() = default;
  virtual std::string Identifier() const = 0;
  virtual std::string Operation() const = 0;
  virtual uint32_t RetryAttempts() const = 0;
  virtual std::vector<const RetryReason*> RetryReasons() const = 0;
};

// The first six characters of a fresh random UUID's text; empty when the random source fails.
std::string shortRandomIdentifier();

// The retry record of one gRPC-path operation.
class retriableRequestFl final : public internalRetryRequest, public retriedRequestInfo {
 public:
  // loggerIdentifier: traceIdentifier when it is not empty, else six characters of a new UUID.
  retriableRequestFl(std::string operation, bool idempotent, std::shared_ptr<RequestSpan> parentSpan,
                     std::string traceIdentifier, std::shared_ptr<const ::plover::RetryStrategy> strategy);

  bool Idempotent() const override { return idempotent_; }
  std::string Identifier() const override { return loggerIdentifier_; }
  std::string Operation() const override { return operation_; }
  uint32_t RetryAttempts() const override { return attempts_; }
  std::vector<const RetryReason*> RetryReasons() const override { return reasons_; }
  void recordRetryAttempt(const RetryReason& reason) override;
  std::shared_ptr<const ::plover::RetryStrategy> retryStrategy() const override { return strategy_; }

  const std::string& traceIdentifier() const { return traceIdentifier_; }
  const std::shared_ptr<RequestSpan>& parentSpan() const { return parentSpan_; }

 private:
  std::vector<const RetryReason*> reasons_;
  uint32_t attempts_ = 0;
  std::string operation_;
  std::string traceIdentifier_;
  std::string loggerIdentifier_;
  bool idempotent_;
  std::shared_ptr<const ::plover::RetryStrategy> strategy_;  // may be null
  std::shared_ptr<RequestSpan> parentSpan_;                  // may be null
};

std::shared_ptr<retriableRequestFl> newRetriableRequestFL(std::string operation, bool idempotent,
                                                          std::shared_ptr<RequestSpan> parentSpan,
                                                          std::string traceIdentifier,
                                                          std::shared_ptr<const RetryStrategy> strategy);

// What the gRPC call runner needs of an operation. The key-value path has its own implementation.
class flOpManager {
 public:
  using clock = std::chrono::steady_clock;

  virtual ~flOpManager() = default;
  virtual base::Context Context() const = 0;
  virtual clock::time_point CreatedAt() const = 0;
  virtual bool IsIdempotent() const = 0;
  virtual std::string OpName() const = 0;
  virtual std::string OperationID() const = 0;
  // Null until the runner has attached a record.
  virtual const retriedRequestInfo* RetryInfo() const = 0;
  // Null: not retriable.
  virtual const RetryReason* RetryReasonFor(const base::Error& err) const = 0;
  virtual std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy() const = 0;
  virtual void SetRetryRequest(std::shared_ptr<retriableRequestFl> req) = 0;
  virtual base::Duration Timeout() const = 0;
  virtual std::shared_ptr<RequestSpan> TraceSpan() const = 0;
  virtual std::shared_ptr<tracerWrapper> Tracer() const = 0;
};

// The span attributes an operation starts with.
using spanAttributes = std::map<std::string, SpanAttributeValue>;

class flOpManagerDefault;

class flOpManagerProvider {
 public:
  flOpManagerProvider(std::shared_ptr<const ::plover::RetryStrategy> defaultRetryStrategy,
                      std::shared_ptr<tracerWrapper> tracer, base::Duration defaultTimeout,
                      std::shared_ptr<meterWrapper> meter, std::string service);

  // Opens the operation's span under parent (none when null) with the provider's service, sets
  // the attributes on it and makes the operation's manager.
  std::unique_ptr<flOpManagerDefault> NewManager(const std::shared_ptr<RequestSpan>& parent,
                                                 std::string_view opName, const spanAttributes& attributes) const;

  const std::shared_ptr<const ::plover::RetryStrategy>& defaultRetryStrategy() const { return defaultRetryStrategy_; }
  const std::shared_ptr<tracerWrapper>& tracer() const { return tracer_; }
  base::Duration defaultTimeout() const { return defaultTimeout_; }
  const std::shared_ptr<meterWrapper>& meter() const { return meter_; }
  const std::string& service() const { return service_; }

 private:
  std::shared_ptr<const ::plover::RetryStrategy> defaultRetryStrategy_;
  std::shared_ptr<tracerWrapper> tracer_;  // never null
  base::Duration defaultTimeout_;
  std::shared_ptr<meterWrapper> meter_;
  std::string service_;
};

inline const base::Error ErrOpManagerNoTimeout = base::Error::New("op manager had no timeout specified");
inline const base::Error ErrOpManagerNoSpan = base::Error::New("op manager had no span specified");

// What every gRPC-path manager keeps of its operation and how it ends it; the general manager
// and the key-value one (kvopmanager_fl.h) add their timeout, retry reasons and checks.
class flOpManagerCommon : public flOpManager {
 public:
  base::Context Context() const override { return ctx_; }
  clock::time_point CreatedAt() const override { return createdTime_; }
  bool IsIdempotent() const override { return isIdempotent_; }
  std::string OpName() const override { return opName_; }
  std::string OperationID() const override { return operationID_; }
  const retriedRequestInfo* RetryInfo() const override { return req_.get(); }
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy() const override { return retryStrategy_; }
  void SetRetryRequest(std::shared_ptr<retriableRequestFl> req) override { req_ = std::move(req); }
  std::shared_ptr<RequestSpan> TraceSpan() const override { return span_; }
  std::shared_ptr<tracerWrapper> Tracer() const override { return tracer_; }

  // None: a context that never ends.
  void SetContext(std::optional<base::Context> ctx) { ctx_ = ctx ? *ctx : base::Context::Background(); }
  void SetIsIdempotent(bool idempotent) { isIdempotent_ = idempotent; }

  // "db.orvelle.retries" = the retry record's attempts (0 without a record), then the span ends;
  // later calls do nothing, so every way out of an operation may call it.
  void Finish();
  base::Duration ElapsedTime() const;

 protected:
  flOpManagerCommon(std::shared_ptr<tracerWrapper> tracer, clock::time_point createdTime,
                    std::shared_ptr<RequestSpan> span, std::string opName, std::string operationID,
                    std::shared_ptr<const ::plover::RetryStrategy> retryStrategy);

  std::shared_ptr<tracerWrapper> tracer_;
  clock::time_point createdTime_;
  std::shared_ptr<RequestSpan> span_;
  std::string opName_;
  std::string operationID_;
  std::shared_ptr<const ::plover::RetryStrategy> retryStrategy_;
  base::Context ctx_ = base::Context::Background();
  bool isIdempotent_ = false;
  std::shared_ptr<retriableRequestFl> req_;
  bool finished_ = false;
};

class flOpManagerDefault final : public flOpManagerCommon {
 public:
  flOpManagerDefault(const flOpManagerProvider& provider, clock::time_point createdTime,
                     std::shared_ptr<RequestSpan> span, std::string opName);

  // ServiceNotAvailableRetryReason for ErrServiceNotAvailable, else none.
  const RetryReason* RetryReasonFor(const base::Error& err) const override;
  // The operation's own timeout when above zero, else the provider's default.
  base::Duration Timeout() const override;

  void SetTimeout(base::Duration timeout) { timeout_ = timeout; }
  // Null: the provider's default.
  void SetRetryStrategy(std::shared_ptr<const ::plover::RetryStrategy> strategy);
  void SetOperationID(std::string id) { operationID_ = std::move(id); }

  // A child of the operation's span, with the manager's service.
  std::shared_ptr<RequestSpan> NewSpan(std::string_view name) const;
  // ErrOpManagerNoTimeout when neither the operation nor the provider gives a timeout, else
  // ErrOpManagerNoSpan without a span, else none.
  base::Error CheckReadyForOp() const;

 private:
  std::shared_ptr<const ::plover::RetryStrategy> defaultRetryStrategy_;
  base::Duration defaultTimeout_;
  std::string service_;
  base::Duration timeout_{};
};

}  // namespace plover
