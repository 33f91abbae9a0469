// TAP connect flags and the readers of the values some of them carry.
//
// TapFlagParsers is built when the program loads and never changes. The readers keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "binwire/io.h"

namespace binwire {

enum class TapConnectFlag : uint32_t {
  BACKFILL = 1,
  DUMP = 2,
  LIST_VBUCKETS = 4,
  TAKEOVER_VBUCKETS = 8,
  SUPPORT_ACK = 16,
  REQUEST_KEYS_ONLY = 32,
  CHECKPOINT = 64,
  REGISTERED_CLIENT = 128,
  FIX_FLAG_BYTEORDER = 256,
};

// A flag's value: a number (BACKFILL) or a list of vBucket ids (LIST_VBUCKETS).
using TapItem = std::variant<uint64_t, std::vector<uint16_t>>;
using TapItemParser = base::Result<TapItem> (*)(const Reader& r);

// One big-endian 64-bit number.
base::Result<TapItem> TapParseUint64(const Reader& r);
// A big-endian 16-bit count, then that many big-endian 16-bit vBucket ids.
base::Result<TapItem> TapParseVBList(const Reader& r);

// BACKFILL → TapParseUint64, LIST_VBUCKETS → TapParseVBList.
extern const std::map<TapConnectFlag, TapItemParser> TapFlagParsers;

}  // namespace binwire
