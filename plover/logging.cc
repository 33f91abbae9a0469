#include "plover/logging.h"

#include <mutex>
#include <string>
#include <vector>

namespace plover {

namespace {

std::mutex installedMu;  // guards installed()
// Every logger ever installed, so that a racing call never uses a freed one.
std::vector<std::shared_ptr<Logger>>& installed() {
  static auto* loggers = new std::vector<std::shared_ptr<Logger>>();
  return *loggers;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(installedMu);
  logging_detail::globalLogger.store(logger.get(), std::memory_order_release);
  if (logger) installed().push_back(std::move(logger));
}

}  // namespace plover
