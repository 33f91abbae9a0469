// The random identifiers of the core client: an agent's client id, each key-value connection's
// id and the label of each dial attempt in debug lines.
//
// Thread safety: both functions may be called from any thread at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quillon {

using OvUID = std::array<uint8_t, 8>;

// 8 bytes from the cryptographic random source. Should the source fail, the failure is logged at
// warn and the bytes (zero) are used as they are: an identifier only names, it guards nothing.
OvUID randomOvUID();

// The bytes as 16 lower-case hexadecimal digits.
std::string formatOvUID(const OvUID& id);

}  // namespace quillon
