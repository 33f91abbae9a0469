#include "quillon/memd/collections.h"

#include <array>

namespace quillon::memd {

namespace {

constexpr CmdCode kPrefixedCmds[] = {
    CmdGet,           CmdSet,           CmdAdd,           CmdReplace,
    CmdDelete,        CmdIncrement,     CmdDecrement,     CmdAppend,
    CmdPrepend,       CmdTouch,         CmdGAT,           CmdDcpMutation,
    CmdDcpDeletion,   CmdDcpExpiration, CmdGetReplica,    CmdGetLocked,
    CmdUnlockKey,     CmdGetMeta,       CmdSetMeta,       CmdDelMeta,
    CmdSubDocGet,     CmdSubDocExists,  CmdSubDocDictAdd, CmdSubDocDictSet,
    CmdSubDocDelete,  CmdSubDocReplace, CmdSubDocArrayPushLast, CmdSubDocArrayPushFirst,
    CmdSubDocArrayInsert, CmdSubDocArrayAddUnique, CmdSubDocCounter, CmdSubDocMultiLookup,
    CmdSubDocMultiMutation, CmdSubDocGetCount,
};
static_assert(std::size(kPrefixedCmds) == 34);

constexpr std::size_t kTableLength = [] {
  std::size_t n = 0;
  for (CmdCode c : kPrefixedCmds) n = c + 1u > n ? c + 1u : n;
  return n;
}();
static_assert(kTableLength == 211);

// Indexed by opcode; opcodes past its end carry no prefix.
constexpr std::array<bool, kTableLength> kFlags = [] {
  std::array<bool, kTableLength> t{};
  for (CmdCode c : kPrefixedCmds) t[c] = true;
  return t;
}();

}  // namespace

bool HasCollectionPrefix(CmdCode command) { return command < kTableLength && kFlags[command]; }

base::Result<ULEB128_32> DecodeULEB128_32(std::span<const uint8_t> b) {
  if (b.empty()) return std::unexpected(base::Error::New("no data provided"));
  uint64_t u = 0;
  std::size_t n = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= b.size()) return std::unexpected(base::Error::New("encoded number is longer than provided data"));
    if (i * 7 > 32) {
      u = UINT64_MAX;  // caught below
      break;
    }
    u |= uint64_t{b[i] & 0x7fu} << (i * 7);
    if ((b[i] & 0x80) == 0) {
      n = i + 1;
      break;
    }
  }
  if (u > UINT32_MAX) return std::unexpected(base::Error::New("encoded data is longer than 32 bits"));
  return ULEB128_32{static_cast<uint32_t>(u), n};
}

std::size_t EncodeULEB128_32(uint32_t v, uint8_t* out) {
  std::size_t n = 0;
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    out[n++] = byte;
  } while (v != 0);
  return n;
}

}  // namespace quillon::memd
