// The line splitter of streamed REST answers: the body arrives in reads of any size (the first
// byte sets them), and the lines must come out the same as from the whole body at once, each
// trimmed, non-empty, without a line feed and within the limit; an over-long line is the error.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "toolshed/orvelle/rest/line_splitter.h"

namespace {

namespace rest = toolshed::orvelle::rest;

constexpr std::size_t kLimit = 64;  // small, so that the fuzzer reaches it

struct Split {
  std::vector<std::string> lines;
  bool too_long = false;
};

Split SplitAll(std::string_view body, std::size_t piece) {
  rest::LineSplitter s(kLimit);
  Split out;
  for (std::size_t at = 0; at < body.size() && !out.too_long; at += piece) {
    s.Feed(body.substr(at, piece));
    for (;;) {
      base::Result<std::optional<std::string_view>> line = s.Next();
      if (!line) {
        TW_FUZZ_CHECK(base::Is(line.error(), rest::ErrStreamLineTooLong));
        out.too_long = true;
        break;
      }
      if (!*line) break;
      const std::string_view l = **line;
      TW_FUZZ_CHECK(!l.empty() && l.size() <= kLimit && l.find('\n') == std::string_view::npos);
      TW_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(l.front())));
      TW_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(l.back())));
      out.lines.emplace_back(l);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = tw_fuzz::Text(data + 1, size - 1);
  const Split whole = SplitAll(body, body.size() + 1);
  const Split pieces = SplitAll(body, data[0] % 16 + 1);
  TW_FUZZ_CHECK(whole.too_long == pieces.too_long && whole.lines == pieces.lines);
  return 0;
}
