// For tests: the shared recording logger, installed in the core client's logging hook for the life
// of the object.
#pragma once

#include <memory>
#include <ostream>
#include <utility>

#include "quillon/core/log.h"
#include "toolshed/testutil/log_capture.h"

namespace quillon::testutil {

using LogLine = toolshed::testutil::LogLine<LogLevel>;

}  // namespace quillon::testutil

namespace quillon {
// How a failed expectation shows a recorded line (found by argument-dependent lookup through the
// level's namespace).
inline void PrintTo(const testutil::LogLine& line, std::ostream* os) { *os << line.level << " \"" << line.text << '"'; }
}  // namespace quillon

namespace quillon::testutil {

class RecordingLogger : public toolshed::testutil::RecordingLogger<Logger> {
 public:
  explicit RecordingLogger(LogRedactLevel redaction = RedactNone)
      : toolshed::testutil::RecordingLogger<Logger>(
            [redaction](std::shared_ptr<Logger> logger) { SetLogger(std::move(logger), redaction); }) {}
};

}  // namespace quillon::testutil
