// Captures the console logger's lines, without time, colour or caller, for as long as it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "plumelog/plumelog.h"

namespace backup::orvelle::testutil {

class logLines {
 public:
  logLines() {
    plumelog::ResetForTesting();
    plumelog::DisableTime();
    plumelog::DisableColor();
    plumelog::SetIncludeCaller(false);
    plumelog::SetOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      text_ += line;
    });
  }
  ~logLines() { plumelog::ResetForTesting(); }
  logLines(const logLines&) = delete;
  logLines& operator=(const logLines&) = delete;

  std::string text() const {
    std::lock_guard l(mu_);
    return text_;
  }
  // The lines so far, forgotten here.
  std::string take() {
    std::lock_guard l(mu_);
    return std::exchange(text_, {});
  }

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

}  // namespace backup::orvelle::testutil
