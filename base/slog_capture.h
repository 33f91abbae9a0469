// A structured logger that keeps its records in memory as text-handler lines, for tests that
// check what was logged. The time attribute is left out so that lines compare exactly:
// `level=ERROR msg="failed to execute function" error=boom`. Count and Has match a record by its
// message and only the attributes a test names, so that adding an attribute to a log call breaks
// no test that does not care about it.
//
// Thread safety: records may be logged from any thread while another reads Text(). Copies of the
// capture (and of its logger) share one buffer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

  // Attribute keys (groups joined with ".", as the line shows them) and values in their text form
  // unquoted: {"attempt", "1"}, {"error", "vault unreachable"}.
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  // The records with this message that carry every one of attrs; their other attributes, and the
  // order, do not matter. An attribute named twice in a record matches by any of its values.
  std::size_t Count(std::string_view msg, const Attrs& attrs = {}) const;
  bool Has(std::string_view msg, const Attrs& attrs = {}) const { return Count(msg, attrs) > 0; }

 private:
  struct State {
    std::mutex mu;  // guards text
    std::string text;
  };
  std::shared_ptr<State> state_;
  Logger logger_;
};

}  // namespace base::slog
