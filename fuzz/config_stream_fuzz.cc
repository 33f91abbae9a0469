// The splitter of the cluster manager's configuration stream: the body arrives in reads of any
// size (the first byte sets them), and the values must come out the same as from the whole body
// at once, each within the limit, non-empty and starting with no whitespace; an over-long value
// is the error, and then the splitter is spent. Each value is handed to the configuration parser
// as the HTTP poller does.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/split_alike.h"
#include "quillon/pollers/pollers_stream.h"
#include "quillon/topology/config.h"

namespace {

constexpr std::size_t kLimit = 64;  // small, so that the fuzzer reaches it

void Feed(quillon::jsonValueSplitter& s, std::string_view read, tw_fuzz::Split& out) {
  base::Result<std::vector<std::string>> values = s.Feed(read);
  if (!values) {
    TW_FUZZ_CHECK(values.error() == quillon::errConfigStreamValueTooLarge);
    TW_FUZZ_CHECK(!s.Feed("{}"));
    out.too_long = true;
    return;
  }
  for (std::string& v : *values) {
    TW_FUZZ_CHECK(!v.empty() && v.size() <= kLimit);
    TW_FUZZ_CHECK(v.front() != ' ' && v.front() != '\n' && v.front() != '\t' && v.front() != '\r');
    out.items.push_back(std::move(v));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The values of the read that failed are not handed out, so only the error must agree then.
  const tw_fuzz::Split whole = tw_fuzz::SplitAlike(
      data, size, [] { return quillon::jsonValueSplitter(kLimit); }, Feed, false);
  for (const std::string& v : whole.items) (void)quillon::parseConfig(v, "127.0.0.1");
  return 0;
}
