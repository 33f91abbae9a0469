/*
 * Cuts a byte stream into whole top-level JSON values without parsing them. Feed takes the stream
 * in pieces of any size and returns the values completed by that piece; an unfinished one waits in
 * pending, with depth, inString and escaped recording where the scan stopped. Once a value
 * outgrows maxValue, every later Feed fails too.
 */
#include "quillon/pollers_stream.h"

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
    if (pending.empty()) {
      if (isSpace(c)) continue;
      pending.push_back(c);
      if (c == '{' || c == '[') {
        depth = 1;
      } else if (c == '"') {
        inString = true;
      }
    } else if (inString) {
      pending.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) complete();
      }
    } else if (depth == 0) {
      // A bare scalar ends where a blank or the next value begins.
      if (isSpace(c) || c == '{' || c == '[' || c == '"') {
        complete();
        // Reads this byte again as the start of the next value; at i = 0 the unsigned wrap is
        // undone by the loop's ++i.
        --i;
        continue;
      }
      pending.push_back(c);
    } else {
      pending.push_back(c);
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        complete();
      }
    }
    if (pending.size() > maxValue) {
      failed = true;
      pending.clear();
      return std::unexpected(errConfigStreamValueTooLarge);
    }
  }
  return out;
}

}  // namespace quillon
