// The search service's error bodies as the search component classifies them, and a payload's
// "ctl" object as the send loop rewrites it. An error body never crashes the classification and
// always classifies; a "ctl" that parses takes "timeout" and is written again as one valid object
// with the same members.
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "quillon/http/raw_payload.h"
#include "quillon/http/search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);

  for (int status : {400, 401, 429, 500}) {
    quillon::searchErrorParse parsed = quillon::parseSearchError(status, text);
    TW_FUZZ_CHECK(static_cast<bool>(parsed.classified));
  }

  base::Result<quillon::RawPayload> ctl = quillon::RawPayload::Parse(text);
  if (ctl) {
    const std::size_t members = ctl->Members().size() + (ctl->Has("timeout") ? 0 : 1);
    ctl->SetRaw("timeout", "1234");
    base::Result<std::string> out = ctl->Encode();
    TW_FUZZ_CHECK(out.has_value());
    base::Result<quillon::RawPayload> again = quillon::RawPayload::Parse(*out);
    TW_FUZZ_CHECK(again.has_value());
    TW_FUZZ_CHECK(again->Members().size() == members);
    TW_FUZZ_CHECK(*again->Raw("timeout") == "1234");
  }
  return 0;
}
