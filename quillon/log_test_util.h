// For tests: the shared recording logger, installed in the core client's logging hook for the life
// of the object.
#pragma once

#include <memory>
#include <utility>

#include "quillon/log.h"
#include "toolshed/testutil/log_capture.h"

namespace quillon::testutil {

using LogLine = toolshed::testutil::LogLine<LogLevel>;

class RecordingLogger : public toolshed::testutil::RecordingLogger<Logger> {
 public:
  explicit RecordingLogger(LogRedactLevel redaction = RedactNone)
      : toolshed::testutil::RecordingLogger<Logger>(
            [redaction](std::shared_ptr<Logger> logger) { SetLogger(std::move(logger), redaction); }) {}
};

}  // namespace quillon::testutil
