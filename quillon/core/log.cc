#include "quillon/core/log.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace quillon {

namespace {

std::mutex installed_mu;  // guards Installed()
// Every logger ever installed, so that a racing call never uses a freed one.
std::vector<std::shared_ptr<Logger>>& Installed() {
  static auto* loggers = new std::vector<std::shared_ptr<Logger>>();
  return *loggers;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger, LogRedactLevel redaction) {
  std::lock_guard lock(installed_mu);
  log_detail::global_redaction_level.store(redaction, std::memory_order_relaxed);
  log_detail::global_logger.store(logger.get(), std::memory_order_release);
  if (logger) Installed().push_back(std::move(logger));
}

namespace log_detail {

void ReportLoggerError(const base::Error& err) {
  const std::string line = fmt::format("Logger error occurred ({})\n", err.Message());
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace log_detail

}  // namespace quillon
