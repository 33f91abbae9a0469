// Times the server writes into transaction metadata: the hybrid-logical-clock time of the
// "$vbucket.HLC" virtual attribute, and CAS values expanded by the "${Mutation.CAS}" macro.
//
// Both read outside input: a malformed value is an error, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/fields.h"

namespace quillon {

// {"now": "<seconds>"}, the part of "$vbucket.HLC" the engine reads.
struct jsonHLC {
  std::string NowSecs;
  static constexpr auto kFields = std::make_tuple(base::F("NowSecs", &jsonHLC::NowSecs, "now"));
};

// "0x" and 16 hexadecimal digits giving the CAS's 8 bytes least significant first; the CAS
// (nanoseconds since the epoch) in whole milliseconds. A text shorter than 18 characters fails
// with "invalid cas value provided", a bad digit with "could not parse CAS: <text>".
base::Result<uint64_t> parseCASToMilliseconds(std::string_view text);

// NowSecs as a signed decimal number of seconds; the parse error as it is.
base::Result<int64_t> parseHLCToSeconds(const jsonHLC& hlc);

}  // namespace quillon
