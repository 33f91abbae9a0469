// Packet: one key-value protocol packet as the core client sees it, and its debug text.
//
// The record shows the three plain magics only (CmdMagicReq, CmdMagicRes, CmdMagicServerReq);
// whether a packet travels in the framed form is decided by the codec from its frames (Conn).
// CollectionID travels as a key prefix or, for CmdGetRandom, as the extras; Key never holds the
// prefix. A frame is present when its optional is set.
//
// A packet read by a Conn has every Bytes field pointing into its one body buffer (see bytes.h).
// A packet to be written may borrow its bytes from the caller.
// Thread safety: a plain value for one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "quillon/memd/bytes.h"
#include "quillon/memd/cmd.h"
#include "quillon/memd/enums.h"
#include "quillon/memd/status.h"

namespace quillon::memd {

// Frame types, in the high four bits of a frame's first byte (15 escapes to 15 + the next byte).
// Requests (magic 0x08) and responses (magic 0x18) number their frames apart.
enum FrameType : uint8_t {
  frameTypeReqBarrier = 0,
  frameTypeReqSyncDurability = 1,
  frameTypeReqStreamID = 2,
  frameTypeReqOpenTracing = 3,
  frameTypeReqUserImpersonation = 4,
  frameTypeReqPreserveExpiry = 5,
  frameTypeResSrvDuration = 0,
  frameTypeResReadUnits = 1,
  frameTypeResWriteUnits = 2,
};

struct BarrierFrame {};
struct DurabilityLevelFrame {
  DurabilityLevel durability_level{};
};
// Sent in whole milliseconds (truncated), at most 65535 ms; needs the level frame.
struct DurabilityTimeoutFrame {
  base::Duration durability_timeout{};
};
struct StreamIDFrame {
  uint16_t stream_id = 0;
};
struct OpenTracingFrame {
  Bytes trace_context;
};
struct ServerDurationFrame {
  base::Duration server_duration{};
};
struct UserImpersonationFrame {
  Bytes user;
};
struct PreserveExpiryFrame {};
struct ReadUnitsFrame {
  uint16_t read_units = 0;
};
struct WriteUnitsFrame {
  uint16_t write_units = 0;
};
// Any frame the codec does not decode, kept so that it can be written back unchanged. The type
// escape reaches 15 + 255, hence 16 bits (types from 15 on are written with the escape).
struct UnsupportedFrame {
  uint16_t type = 0;
  Bytes data;
};

struct Packet {
  CmdMagic magic{};
  CmdCode command{};
  uint8_t datatype = 0;  // DatatypeFlag bits
  StatusCode status{};   // responses only
  uint16_t vbucket = 0;  // requests only
  uint32_t opaque = 0;
  uint64_t cas = 0;
  uint32_t collection_id = 0;
  Bytes key;  // without the collection prefix
  Bytes extras;
  Bytes value;

  std::optional<BarrierFrame> barrier_frame;
  std::optional<DurabilityLevelFrame> durability_level_frame;
  std::optional<DurabilityTimeoutFrame> durability_timeout_frame;
  std::optional<StreamIDFrame> stream_id_frame;
  std::optional<OpenTracingFrame> open_tracing_frame;
  std::optional<ServerDurationFrame> server_duration_frame;
  std::optional<UserImpersonationFrame> user_impersonation_frame;
  std::optional<PreserveExpiryFrame> preserve_expiry_frame;
  std::optional<ReadUnitsFrame> read_units_frame;    // decoded only, never written
  std::optional<WriteUnitsFrame> write_units_frame;  // decoded only, never written
  std::vector<UnsupportedFrame> unsupported_frames;  // in arrival order

  // The multi-line debug rendering: "memd.Packet{Magic:0x80(CmdMagicReq), Command:0x00(CMD_GET),
  // ..." with hex dumps of key, value and extras, then the frames that are present, then "}".
  std::string String() const;
};

// 16 bytes a line: "%4d" offset, two groups of eight " %02X" (each group after one space), two
// spaces and the bytes as characters ("." outside 32..126); the last line padded to 16 positions.
// No bytes give "".
std::string HexDump(std::span<const uint8_t> b);

}  // namespace quillon::memd
