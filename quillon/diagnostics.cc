#include "quillon/diagnostics.h"

#include "quillon/errors.h"

namespace quillon {

struct diagnosticsComponent::taskTracker {};

std::string readinessPath(ServiceType service) {
  switch (service) {
    case MgmtService:
      return "/whoami";
    case CapiService:
      return "/";
    case QervaService:
    case WrenqService:
      return "/admin/ping";
    case FtsService:
      return "/api/ping";
    default:
      return "";
  }
}

diagnosticsComponent::diagnosticsComponent(std::shared_ptr<diagnosticsKvSource> kvSource,
                                           std::shared_ptr<diagnosticsHTTPSource> httpSource, std::string bucketName,
                                           std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                                           std::function<base::Error()> pollerError)
    : kv(std::move(kvSource)),
      http(std::move(httpSource)),
      bucket(std::move(bucketName)),
      defaultRetry(std::move(defaultRetryStrategy)),
      pollerErrorProvider(std::move(pollerError)),
      tasks(std::make_shared<taskTracker>()) {}

diagnosticsComponent::~diagnosticsComponent() = default;

base::Result<std::shared_ptr<PendingOp>> diagnosticsComponent::WaitUntilReady(WaitUntilReadyDeadline, bool,
                                                                              WaitUntilReadyOptions opts,
                                                                              WaitUntilReadyCallback) {
  if (opts.DesiredState == ClusterStateOffline) {
    return std::unexpected(wrapError(errInvalidArgument, "cannot use offline as a desired state"));
  }
  return std::unexpected(errFeatureNotAvailable);
}

void diagnosticsComponent::onBootstrapFail(const base::Error& err) {
  std::lock_guard guard(preConfigBootstrapErrorLock);
  preConfigBootstrapError = err;
}

}  // namespace quillon
