// The base JSON reader, under every document that reaches it (records, answers, stored files):
// validity and compaction agree, a decoded value writes back as JSON that decodes to an equal
// value, and numbers decode into each integer and float type without undefined behaviour.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz/fuzz.h"

using tw_fuzz::Decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  const bool valid = base::JsonValid(text);
  base::Result<std::string> compact = base::JsonCompact(text);
  TW_FUZZ_CHECK(valid == compact.has_value());
  if (compact) {
    TW_FUZZ_CHECK(base::JsonValid(*compact));
    base::Result<std::string> again = base::JsonCompact(*compact);
    TW_FUZZ_CHECK(again && *again == *compact);
  }

  nlohmann::json j;
  if (base::Unmarshal(text, j)) {
    base::Result<std::string> written = base::Marshal(j);
    TW_FUZZ_CHECK(written.has_value());
    // Equal as values: a float's -0 is written "-0", which reads back as the integer 0.
    nlohmann::json back;
    TW_FUZZ_CHECK(base::Unmarshal(*written, back).has_value());
    TW_FUZZ_CHECK(back == j);
  }
  Decode<int64_t>(text);
  Decode<uint64_t>(text);
  Decode<uint8_t>(text);
  Decode<double>(text);
  Decode<float>(text);
  Decode<std::string>(text);
  Decode<std::vector<uint8_t>>(text);
  Decode<std::vector<int32_t>>(text);
  Decode<std::map<std::string, double>>(text);
  Decode<nlohmann::ordered_json>(text);
  return 0;
}
