// A structured logger that keeps its records in memory as text-handler lines, for tests that
// check what was logged. The time attribute is left out so that lines compare exactly:
// `level=ERROR msg="failed to execute function" error=boom`.
//
// Thread safety: records may be logged from any thread while another reads Text(). Copies of the
// capture (and of its logger) share one buffer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/slog.h"

namespace base::slog {

class Capture {
 public:
  explicit Capture(Level level = Level::Info)
      : state_(std::make_shared<State>()),
        logger_(NewTextHandler(
            [state = state_](std::string_view line) {
              std::lock_guard lock(state->mu);
              state->text.append(line);
              return base::Error();
            },
            {.level = level, .replace_attr = [](const std::vector<std::string>& groups, Attr a) {
               return groups.empty() && a.key == "time" ? Attr{} : a;
             }})) {}

  const Logger& logger() const { return logger_; }
  // Every line so far, each ending in "\n".
  std::string Text() const {
    std::lock_guard lock(state_->mu);
    return state_->text;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->text.clear();
  }

 private:
  struct State {
    std::mutex mu;  // guards text
    std::string text;
  };
  std::shared_ptr<State> state_;
  Logger logger_;
};

}  // namespace base::slog
