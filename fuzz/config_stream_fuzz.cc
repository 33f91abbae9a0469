// The splitter of the cluster manager's configuration stream: the body arrives in reads of any
// size (the first byte sets them), and the values must come out the same as from the whole body
// at once, each within the limit, non-empty and starting with no whitespace; an over-long value
// is the error, and then the splitter is spent. Each value is handed to the configuration parser
// as the HTTP poller does.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "quillon/config.h"
#include "quillon/pollers_stream.h"

namespace {

constexpr std::size_t kLimit = 64;  // small, so that the fuzzer reaches it

struct Split {
  std::vector<std::string> values;
  bool too_large = false;
};

Split SplitAll(std::string_view body, std::size_t piece) {
  quillon::jsonValueSplitter s(kLimit);
  Split out;
  for (std::size_t at = 0; at < body.size() && !out.too_large; at += piece) {
    base::Result<std::vector<std::string>> values = s.Feed(body.substr(at, piece));
    if (!values) {
      TW_FUZZ_CHECK(values.error() == quillon::errConfigStreamValueTooLarge);
      TW_FUZZ_CHECK(!s.Feed("{}"));
      out.too_large = true;
      break;
    }
    for (std::string& v : *values) {
      TW_FUZZ_CHECK(!v.empty() && v.size() <= kLimit);
      TW_FUZZ_CHECK(v.front() != ' ' && v.front() != '\n' && v.front() != '\t' && v.front() != '\r');
      out.values.push_back(std::move(v));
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
  TW_FUZZ_CHECK(whole.too_large == pieces.too_large);
  if (!whole.too_large) TW_FUZZ_CHECK(whole.values == pieces.values);
  for (const std::string& v : whole.values) (void)quillon::parseConfig(v, "127.0.0.1");
  return 0;
}
