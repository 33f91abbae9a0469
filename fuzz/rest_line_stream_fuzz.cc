// The line splitter of streamed REST answers: the body arrives in reads of any size (the first
// byte sets them), and the lines must come out the same as from the whole body at once, each
// trimmed, non-empty, without a line feed and within the limit; an over-long line is the error.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/split_alike.h"
#include "toolshed/orvelle/rest/line_splitter.h"

namespace {

namespace rest = toolshed::orvelle::rest;

constexpr std::size_t kLimit = 64;  // small, so that the fuzzer reaches it

void Feed(rest::LineSplitter& s, std::string_view read, tw_fuzz::Split& out) {
  s.Feed(read);
  for (;;) {
    base::Result<std::optional<std::string_view>> line = s.Next();
    if (!line) {
      TW_FUZZ_CHECK(base::Is(line.error(), rest::ErrStreamLineTooLong));
      out.too_long = true;
      return;
    }
    if (!*line) return;
    const std::string_view l = **line;
    TW_FUZZ_CHECK(!l.empty() && l.size() <= kLimit && l.find('\n') == std::string_view::npos);
    TW_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(l.front())));
    TW_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(l.back())));
    out.items.emplace_back(l);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)tw_fuzz::SplitAlike(data, size, [] { return rest::LineSplitter(kLimit); }, Feed);
  return 0;
}
