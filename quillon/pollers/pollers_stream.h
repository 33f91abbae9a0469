// The splitter of the cluster manager's configuration stream: the body is a sequence of JSON
// values with any whitespace between them, arriving in reads of any size. Feed hands back each
// value whose last byte has arrived, exactly as it stood, without checking its syntax (the
// configuration parser does that).
//
// The body is outside input: one value is held to a limit (kMaxValueBytes unless given), and a
// longer one is the error errConfigStreamValueTooLarge, after which the splitter is spent.
//
// Thread safety: one owner at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

inline const base::Error errConfigStreamValueTooLarge =
    base::Error::New("configuration stream value too large");

class jsonValueSplitter {
 public:
  // Far above any cluster configuration.
  static constexpr std::size_t kMaxValueBytes = 64 << 20;

  explicit jsonValueSplitter(std::size_t maxValueBytes = kMaxValueBytes) : maxValue(maxValueBytes) {}

  // The values completed by these bytes, in order.
  base::Result<std::vector<std::string>> Feed(std::string_view bytes);

 private:
  const std::size_t maxValue;
  std::string pending;  // the value begun so far; empty between values
  int depth = 0;        // open brackets of the pending value
  bool inString = false;
  bool escaped = false;  // the last byte in a string was a backslash
  bool failed = false;
};

}  // namespace quillon
