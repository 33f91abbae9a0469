// Fuzz target of the collection manifest's JSON reader (quillon/ops/collections.h).
//
// The input is a manifest as a server sends it: decoding gives a manifest or an error, and a
// failed decoding leaves the record as it was. A decoded manifest writes out and reads back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "quillon/ops/collections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  quillon::Manifest m;
  m.UID = 7;
  if (!m.UnmarshalJSON(text)) {
    TW_FUZZ_CHECK(m.UID == 7 && m.Scopes.empty());
    return 0;
  }
  const std::string out = m.MarshalJSON();
  quillon::Manifest again;
  TW_FUZZ_CHECK(again.UnmarshalJSON(out).has_value());
  TW_FUZZ_CHECK(again.MarshalJSON() == out);
  return 0;
}
