/*
 * Routes gRPC's log messages to the structured logger in a process-wide slot, or to the default
 * logger while the slot is empty.
 */
#include "quillonrpc/grpclog.h"

#include <mutex>
#include <utility>

#include <grpc/support/log.h>

#include "base/atomic_shared_ptr.h"

namespace quillonrpc {

namespace {

// Never destroyed: gRPC may log from its own threads while the process exits.
base::AtomicSharedPtr<const base::slog::Logger>& Slot() {
  static auto* slot = new base::AtomicSharedPtr<const base::slog::Logger>();
  return *slot;
}

base::slog::Level LevelOf(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return base::slog::Level::Debug;
    case GPR_LOG_SEVERITY_INFO:
      return base::slog::Level::Info;
    default:
      return base::slog::Level::Error;
  }
}

void Log(gpr_log_func_args* args) {
  // Holds a share of the logger until the message is written, so a release on another thread
  // cannot destroy it midway.
  std::shared_ptr<const base::slog::Logger> logger = Slot().load();
  const base::slog::Logger& to = logger ? *logger : base::slog::Default();
  to.Log(LevelOf(args->severity), args->message ? args->message : "", "file", args->file ? args->file : "",
         "line", args->line);
}

}  // namespace

void SetGrpcLogger(std::shared_ptr<const base::slog::Logger> logger) {
  // Stored before the function is installed, so the first message routed here already finds the
  // logger.
  Slot().store(std::move(logger));
  static std::once_flag installed;
  std::call_once(installed, [] { gpr_set_log_function(Log); });
}

void ReleaseGrpcLogger(const std::shared_ptr<const base::slog::Logger>& logger) {
  // A copy, as the exchange takes a changeable expected value. Comparing and clearing in one step
  // keeps a logger that another dial has just stored.
  std::shared_ptr<const base::slog::Logger> expected = logger;
  Slot().compare_exchange(expected, nullptr);
}

}  // namespace quillonrpc
