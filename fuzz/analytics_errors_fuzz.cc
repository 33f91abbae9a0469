// The analytics service's error bodies (and result metadata) as the analytics component classifies
// them. A body never crashes the classification; the raw "errors" text is kept only when nothing
// was classified, and it is valid JSON.
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "quillon/http/analytics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quillon::analyticsErrorParse parsed = quillon::parseAnalyticsError(tw_fuzz::Text(data, size));
  if (parsed.classified) {
    TW_FUZZ_CHECK(!parsed.errors.empty());
    TW_FUZZ_CHECK(parsed.errorText.empty());
  }
  if (!parsed.errorText.empty()) TW_FUZZ_CHECK(base::JsonValid(parsed.errorText));
  return 0;
}
