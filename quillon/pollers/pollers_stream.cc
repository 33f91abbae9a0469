/*
 * Cuts a byte stream into whole JSON values by tracking only bracket depth and string state. Both
 * live in the object together with the unfinished value, so Feed can stop at any byte and the next
 * call resumes there, even between a backslash and the character it escapes.
 */
#include "quillon/pollers/pollers_stream.h"

namespace quillon {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Result<std::vector<std::string>> jsonValueSplitter::Feed(std::string_view bytes) {
  if (failed) return std::unexpected(errConfigStreamValueTooLarge);
  std::vector<std::string> out;
  auto complete = [&] {
    out.push_back(std::move(pending));
    pending.clear();
    depth = 0;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (pending.empty() && isSpace(c)) continue;
    // A bare scalar ends where a blank or the next value begins; that byte starts afresh.
    if (!pending.empty() && !inString && depth == 0 && (isSpace(c) || c == '{' || c == '[' || c == '"')) {
      complete();
      // At i == 0 the unsigned index wraps, and the loop's ++i brings it back to 0. When "12" is
      // pending and " true" arrives, the blank is looked at again with nothing pending.
      --i;
      continue;
    }
    if (pending.size() == maxValue) {
      failed = true;
      pending.clear();
      return std::unexpected(errConfigStreamValueTooLarge);
    }
    pending.push_back(c);
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) complete();
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      complete();
    }
  }
  return out;
}

}  // namespace quillon
