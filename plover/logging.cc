#include "plover/logging.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plover {

namespace {

std::mutex installedMu;  // guards installed()
// Every logger ever installed, so that a racing call never uses a freed one.
std::vector<std::shared_ptr<Logger>>& installed() {
  static auto* loggers = new std::vector<std::shared_ptr<Logger>>();
  return *loggers;
}

static_assert(static_cast<int>(LogError) == quillon::LogError && static_cast<int>(LogWarn) == quillon::LogWarn &&
              static_cast<int>(LogInfo) == quillon::LogInfo && static_cast<int>(LogDebug) == quillon::LogDebug &&
              static_cast<int>(LogTrace) == quillon::LogTrace && static_cast<int>(LogSched) == quillon::LogSched);

// Hands the core client's lines to the SDK's logger; the two hooks number their levels alike.
class coreLogBridge final : public quillon::Logger {
 public:
  explicit coreLogBridge(std::shared_ptr<plover::Logger> sdk) : sdk_(std::move(sdk)) {}
  base::Error Log(quillon::LogLevel level, int offset, fmt::string_view format, fmt::format_args args) override {
    return sdk_->Log(static_cast<plover::LogLevel>(level), offset + 1, format, args);
  }

 private:
  const std::shared_ptr<plover::Logger> sdk_;
};

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  std::shared_ptr<quillon::Logger> core = logger ? std::make_shared<coreLogBridge>(logger) : nullptr;
  {
    std::lock_guard lock(installedMu);
    logging_detail::globalLogger.store(logger.get(), std::memory_order_release);
    if (logger) installed().push_back(std::move(logger));
  }
  quillon::SetLogger(std::move(core));
}

}  // namespace plover
