// gRPC's process-wide log, pointed at a structured logger.
//
// The gRPC library has one log function for the whole process. SetGrpcLogger installs ours once
// and puts the logger in a process-wide slot that every gRPC message reads atomically; each dial
// of a routing client puts its logger there (the last dial wins). The slot shares ownership of
// the logger, so a message never reaches a logger that is gone; ReleaseGrpcLogger empties the slot
// if it still holds the given logger (a closed client's), and messages then go to the process's
// default logger (base::slog::Default). Levels: gRPC's debug, info and error become DEBUG, INFO and ERROR, with
// the fields "file" and "line" of the message's source.
//
// Thread safety: any thread, at any time, also while gRPC logs from its own threads.
#pragma once

#include <memory>

#include "base/slog.h"

namespace quillonrpc {

void SetGrpcLogger(std::shared_ptr<const base::slog::Logger> logger);
void ReleaseGrpcLogger(const std::shared_ptr<const base::slog::Logger>& logger);

}  // namespace quillonrpc
