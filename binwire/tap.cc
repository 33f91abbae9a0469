/*
 * Reads big-endian values that connect flags carry and maps each such flag to its reader;
 * ReadFull's error is passed on unchanged.
 */
#include "binwire/tap.h"

#include <array>

namespace binwire {

base::Result<TapItem> TapParseUint64(const Reader& r) {
  std::array<uint8_t, 8> b;
  if (IoResult got = ReadFull(r, b); got.err) return std::unexpected(got.err);
  uint64_t v = 0;
  // Earlier bytes move up by eight bits, so the first one read ends up highest.
  for (uint8_t c : b) v = v << 8 | c;
  return TapItem(v);
}

base::Result<TapItem> TapParseVBList(const Reader& r) {
  std::array<uint8_t, 2> count;
  if (IoResult got = ReadFull(r, count); got.err) return std::unexpected(got.err);
  // A 16-bit count limits this to 131070 bytes; a count of 0 reads nothing more and gives an empty
  // list.
  std::vector<uint8_t> raw(2 * static_cast<size_t>(count[0] << 8 | count[1]));
  if (IoResult got = ReadFull(r, raw); got.err) return std::unexpected(got.err);
  std::vector<uint16_t> ids(raw.size() / 2);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
  return TapItem(std::move(ids));
}

const std::map<TapConnectFlag, TapItemParser> TapFlagParsers = {
    {TapConnectFlag::BACKFILL, &TapParseUint64},
    {TapConnectFlag::LIST_VBUCKETS, &TapParseVBList},
};

}  // namespace binwire
