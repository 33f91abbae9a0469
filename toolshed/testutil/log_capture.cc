/*
 * Points the console logger's process-wide output at a mutex-guarded vector that gets one entry
 * per write. The constructor resets the logger, sets it up and installs the sink. Readers copy or
 * empty the vector under the same lock, and the destructor resets the logger again.
 */
#include "toolshed/testutil/log_capture.h"

#include "plumelog/plumelog.h"

namespace toolshed::testutil {

ConsoleLogCapture::ConsoleLogCapture(Options options) {
  // Comes first: a reset after the calls below would undo them.
  plumelog::ResetForTesting();
  plumelog::DisableTime();
  plumelog::DisableColor();
  plumelog::SetIncludeCaller(options.caller);
  if (options.debug) plumelog::SetLevel(plumelog::LevelDebug);
  // The state outlives a line that is being written while the capture ends.
  plumelog::SetOutput([state = state_](std::string_view line) {
    std::lock_guard lock(state->mu);
    state->writes.emplace_back(line);
  });
}

ConsoleLogCapture::~ConsoleLogCapture() { plumelog::ResetForTesting(); }

namespace {
std::string Join(const std::vector<std::string>& writes) {
  std::string text;
  for (const std::string& w : writes) text += w;
  return text;
}
}  // namespace

std::string ConsoleLogCapture::Text() const {
  std::lock_guard lock(state_->mu);
  return Join(state_->writes);
}

std::string ConsoleLogCapture::Take() {
  std::lock_guard lock(state_->mu);
  // Reading and emptying under one lock means a line logged meanwhile is neither lost nor returned
  // twice.
  return Join(std::exchange(state_->writes, {}));
}

std::vector<std::string> ConsoleLogCapture::Lines() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  // One write is one line, whatever its message holds.
  for (const std::string& w : state_->writes) out.push_back(w.ends_with('\n') ? w.substr(0, w.size() - 1) : w);
  return out;
}

std::vector<std::string> ConsoleLogCapture::Matching(std::string_view part) const {
  std::vector<std::string> out;
  // Lines() returns a copy, so its strings can be moved from.
  for (std::string& l : Lines())
    if (l.find(part) != std::string::npos) out.push_back(std::move(l));
  return out;
}

}  // namespace toolshed::testutil
