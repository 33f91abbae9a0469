/*
 * Carries the bookkeeping of a single gRPC operation: its span, timeout, retry strategy and retry
 * count. A provider holds the defaults of one service and makes a manager per operation, opening
 * the span as it does so. The caller then adjusts the manager, asks CheckReadyForOp whether it can
 * run, and calls Finish to write the retry count to the span and end it. The retriable request
 * counts the attempts that Finish reports.
 */
#include "plover/fl_op_manager.h"

#include <utility>

#include "base/uuid.h"
#include "plover/errors.h"

namespace plover {

// Log lines only need to tell operations apart; a failing random source leaves the id empty.
std::string shortRandomIdentifier() {
  base::Result<std::string> uuid = base::NewUUID();
  return uuid ? uuid->substr(0, 6) : std::string();
}

// The logger identifier is derived from the member traceIdentifier_, not from the moved-from
// parameter, so traceIdentifier_ must stay declared before loggerIdentifier_ in the class. An
// empty trace identifier stays empty; only the logger identifier gets the random one.
retriableRequestFl::retriableRequestFl(std::string operation, bool idempotent, std::shared_ptr<RequestSpan> parentSpan,
                                       std::string traceIdentifier,
                                       std::shared_ptr<const ::plover::RetryStrategy> strategy)
    : operation_(std::move(operation)),
      traceIdentifier_(std::move(traceIdentifier)),
      loggerIdentifier_(traceIdentifier_.empty() ? shortRandomIdentifier() : traceIdentifier_),
      idempotent_(idempotent),
      strategy_(std::move(strategy)),
      parentSpan_(std::move(parentSpan)) {}

// Every attempt counts, but each reason is kept once, in order of first appearance: reasons A, B,
// A give 3 attempts and the list A, B. Reasons are compared by value but stored by address, so
// they must outlive the request.
void retriableRequestFl::recordRetryAttempt(const RetryReason& reason) {
  ++attempts_;
  for (const RetryReason* seen : reasons_)
    if (*seen == reason) return;
  reasons_.push_back(&reason);
}

std::shared_ptr<retriableRequestFl> newRetriableRequestFL(std::string operation, bool idempotent,
                                                          std::shared_ptr<RequestSpan> parentSpan,
                                                          std::string traceIdentifier,
                                                          std::shared_ptr<const RetryStrategy> strategy) {
  return std::make_shared<retriableRequestFl>(std::move(operation), idempotent, std::move(parentSpan),
                                              std::move(traceIdentifier), std::move(strategy));
}

flOpManagerProvider::flOpManagerProvider(std::shared_ptr<const ::plover::RetryStrategy> defaultRetryStrategy,
                                         std::shared_ptr<tracerWrapper> tracer, base::Duration defaultTimeout,
                                         std::shared_ptr<meterWrapper> meter, std::string service)
    : defaultRetryStrategy_(std::move(defaultRetryStrategy)),
      tracer_(std::move(tracer)),
      defaultTimeout_(defaultTimeout),
      meter_(std::move(meter)),
      service_(std::move(service)) {}

std::unique_ptr<flOpManagerDefault> flOpManagerProvider::NewManager(const std::shared_ptr<RequestSpan>& parent,
                                                                    std::string_view opName,
                                                                    const spanAttributes& attributes) const {
  // Taken before the span is created, so ElapsedTime includes the cost of creating it.
  auto created = flOpManager::clock::now();
  std::shared_ptr<RequestSpan> span = tracer_->createSpan(parent, opName, service_);
  auto manager = std::make_unique<flOpManagerDefault>(*this, created, span, std::string(opName));
  // A null span is not an error here: the attributes are dropped and CheckReadyForOp reports it
  // later.
  if (span)
    for (const auto& [key, value] : attributes) span->SetAttribute(key, value);
  return manager;
}

flOpManagerCommon::flOpManagerCommon(std::shared_ptr<tracerWrapper> tracer, clock::time_point createdTime,
                                     std::shared_ptr<RequestSpan> span, std::string opName, std::string operationID,
                                     std::shared_ptr<const ::plover::RetryStrategy> retryStrategy)
    : tracer_(std::move(tracer)),
      createdTime_(createdTime),
      span_(std::move(span)),
      opName_(std::move(opName)),
      operationID_(std::move(operationID)),
      retryStrategy_(std::move(retryStrategy)) {}

// May be called repeatedly; only the first call with a span has an effect. The retry count is set
// before End, while the span is still open, and is 0 when no request was attached.
void flOpManagerCommon::Finish() {
  if (finished_ || !span_) return;
  finished_ = true;
  span_->SetAttribute("db.orvelle.retries", req_ ? req_->RetryAttempts() : uint32_t{0});
  span_->End();
}

base::Duration flOpManagerCommon::ElapsedTime() const {
  return std::chrono::duration_cast<base::Duration>(clock::now() - createdTime_);
}

// Copies what it needs from the provider and keeps no reference to it. The default strategy is
// stored twice: as the current one and as the one SetRetryStrategy returns to.
flOpManagerDefault::flOpManagerDefault(const flOpManagerProvider& provider, clock::time_point createdTime,
                                       std::shared_ptr<RequestSpan> span, std::string opName)
    : flOpManagerCommon(provider.tracer(), createdTime, std::move(span), std::move(opName), std::string(),
                        provider.defaultRetryStrategy()),
      defaultRetryStrategy_(provider.defaultRetryStrategy()),
      defaultTimeout_(provider.defaultTimeout()),
      service_(provider.service()) {}

// Null means the error gives no reason to retry.
const RetryReason* flOpManagerDefault::RetryReasonFor(const base::Error& err) const {
  if (base::Is(err, ErrServiceNotAvailable)) return &ServiceNotAvailableRetryReason;
  return nullptr;
}

// A zero or negative timeout_ counts as unset: with a default of 75 seconds, 0 gives 75 and 5
// seconds gives 5.
base::Duration flOpManagerDefault::Timeout() const {
  return timeout_ > base::Duration::zero() ? timeout_ : defaultTimeout_;
}

// Passing null restores the provider's default, so the strategy in use is never cleared by
// accident.
void flOpManagerDefault::SetRetryStrategy(std::shared_ptr<const ::plover::RetryStrategy> strategy) {
  retryStrategy_ = strategy ? std::move(strategy) : defaultRetryStrategy_;
}

// The new span is a child of the operation's own span, under the same service name.
std::shared_ptr<RequestSpan> flOpManagerDefault::NewSpan(std::string_view name) const {
  return tracer_->createSpan(span_, name, service_);
}

// The timeout is checked first, so an operation lacking both a timeout and a span reports
// ErrOpManagerNoTimeout.
base::Error flOpManagerDefault::CheckReadyForOp() const {
  if (timeout_ <= base::Duration::zero() && defaultTimeout_ == base::Duration::zero()) return ErrOpManagerNoTimeout;
  if (!span_) return ErrOpManagerNoSpan;
  return {};
}

}  // namespace plover
