#include "backup/internal/utils/logging/setup/stderr.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/slog.h"

namespace backup::utils::logging::setup {
namespace {

struct Current {
  std::mutex mu;  // guards writer
  std::shared_ptr<const StderrWriter> writer;
};

Current& current() {
  static Current c;
  return c;
}

std::shared_ptr<const StderrWriter> Descriptor2() {
  return std::make_shared<const StderrWriter>(base::slog::FdWriter(STDERR_FILENO));
}

}  // namespace

base::Error WriteStderr(std::string_view text) {
  std::shared_ptr<const StderrWriter> w;
  {
    std::lock_guard lock(current().mu);
    if (!current().writer) current().writer = Descriptor2();
    w = current().writer;
  }
  return (*w)(text);
}

void SetStderr(StderrWriter w) {
  auto next = w ? std::make_shared<const StderrWriter>(std::move(w)) : Descriptor2();
  std::lock_guard lock(current().mu);
  current().writer = std::move(next);
}

}  // namespace backup::utils::logging::setup
