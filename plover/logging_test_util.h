// For tests: the shared recording logger, installed in the SDK's logging hook for the life of the
// object.
#pragma once

#include <memory>
#include <utility>

#include "plover/logging.h"
#include "toolshed/testutil/log_capture.h"

namespace plover::testutil {

using LogLine = toolshed::testutil::LogLine<LogLevel>;

class RecordingLogger : public toolshed::testutil::RecordingLogger<Logger> {
 public:
  RecordingLogger()
      : toolshed::testutil::RecordingLogger<Logger>([](std::shared_ptr<Logger> logger) { SetLogger(std::move(logger)); }) {}
};

}  // namespace plover::testutil
