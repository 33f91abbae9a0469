#include "plover/connection_manager.h"

namespace plover {

void releaseTracer(const std::shared_ptr<tracerWrapper>& tracer) {
  if (!tracer) return;
  if (auto* counted = dynamic_cast<refCountedRequestTracer*>(tracer->tracer().get())) counted->DecRef();
}

void releaseMeter(const std::shared_ptr<meterWrapper>& meter) {
  if (!meter) return;
  if (auto* logging = dynamic_cast<LoggingMeter*>(meter->meter().get())) logging->close();
}

}  // namespace plover
