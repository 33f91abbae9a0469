// Snappy block decoding of a value the server sent compressed, shared by the connection client
// and the range-scan item parser.
//
// A value whose declared length exceeds what a packet body may hold is refused before anything
// is allocated (a server could claim up to 4 GiB). Thread safety: a pure function.
#pragma once

#include <optional>

#include "quillon/memd/bytes.h"

namespace quillon {

// The decoded value (a new buffer); none when it does not decode or declares too much.
std::optional<memd::Bytes> snappyDecode(const memd::Bytes& value);

}  // namespace quillon
