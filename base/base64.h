// Base64 with the standard alphabet and padding, as Go's encoding/base64 StdEncoding (and so the
// form Go's JSON uses for byte slices).
//
// Decoding is Go's: line breaks ("\r", "\n") anywhere are skipped, padding is required, bits
// after the last full byte are not checked, and bad input fails with Go's text
// "illegal base64 data at input byte N" (N counts bytes of the input, line breaks included).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);

Result<std::vector<uint8_t>> Base64Decode(std::string_view text);
// The same, with the bytes in a string.
Result<std::string> Base64DecodeString(std::string_view text);

}  // namespace base
