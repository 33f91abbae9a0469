// A mutation state's JSON form as a caller hands it back: reading never crashes; a state that
// reads writes a form that reads again into the same form, and a second read appends.
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "plover/mutation_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  plover::MutationState state;
  if (!base::Unmarshal(text, state)) {
    TW_FUZZ_CHECK(state.Tokens().empty());
    return 0;
  }
  base::Result<std::string> out = base::Marshal(state);
  TW_FUZZ_CHECK(out.has_value());
  plover::MutationState again;
  TW_FUZZ_CHECK(base::Unmarshal(*out, again).has_value());
  TW_FUZZ_CHECK(again.Tokens().size() <= state.Tokens().size());
  TW_FUZZ_CHECK(*base::Marshal(again) == *out);
  const std::size_t held = again.Tokens().size();
  TW_FUZZ_CHECK(base::Unmarshal(*out, again).has_value());
  TW_FUZZ_CHECK(again.Tokens().size() == 2 * held);
  return 0;
}
