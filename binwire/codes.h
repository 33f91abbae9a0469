// Command and status codes of the memcached binary protocol, with the names the protocol library
// gives them, and the magic bytes of its packets.
//
// The tables are built when the program loads and never change; reading them is safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace binwire {

inline constexpr uint8_t REQ_MAGIC = 0x80;
inline constexpr uint8_t RES_MAGIC = 0x81;
// A response with flexible framing extras.
inline constexpr uint8_t FLEX_RES_MAGIC = 0x18;
// The fixed header of every packet.
inline constexpr size_t HDR_LEN = 24;

// An opcode. Codes without a name are valid values too.
enum class CommandCode : uint8_t {
  GET = 0x00,
  SET = 0x01,
  ADD = 0x02,
  REPLACE = 0x03,
  DELETE = 0x04,
  INCREMENT = 0x05,
  DECREMENT = 0x06,
  QUIT = 0x07,
  FLUSH = 0x08,
  GETQ = 0x09,
  NOOP = 0x0a,
  VERSION = 0x0b,
  GETK = 0x0c,
  GETKQ = 0x0d,
  APPEND = 0x0e,
  PREPEND = 0x0f,
  STAT = 0x10,
  SETQ = 0x11,
  ADDQ = 0x12,
  REPLACEQ = 0x13,
  DELETEQ = 0x14,
  INCREMENTQ = 0x15,
  DECREMENTQ = 0x16,
  QUITQ = 0x17,
  FLUSHQ = 0x18,
  APPENDQ = 0x19,
  PREPENDQ = 0x1a,
  SASL_LIST_MECHS = 0x20,
  SASL_AUTH = 0x21,
  SASL_STEP = 0x22,
  RGET = 0x30,
  RSET = 0x31,
  RSETQ = 0x32,
  RAPPEND = 0x33,
  RAPPENDQ = 0x34,
  RPREPEND = 0x35,
  RPREPENDQ = 0x36,
  RDELETE = 0x37,
  RDELETEQ = 0x38,
  RINCR = 0x39,
  RINCRQ = 0x3a,
  RDECR = 0x3b,
  RDECRQ = 0x3c,
  TAP_CONNECT = 0x40,
  TAP_MUTATION = 0x41,
  TAP_DELETE = 0x42,
  TAP_FLUSH = 0x43,
  TAP_OPAQUE = 0x44,
  TAP_VBUCKET_SET = 0x45,
  TAP_CHECKPOINT_START = 0x46,
  TAP_CHECKPOINT_END = 0x47,
  UPR_OPEN = 0x50,
  UPR_ADDSTREAM = 0x51,
  UPR_CLOSESTREAM = 0x52,
  UPR_STREAMREQ = 0x53,
  UPR_FAILOVERLOG = 0x54,
  UPR_STREAMEND = 0x55,
  UPR_SNAPSHOT = 0x56,
  UPR_MUTATION = 0x57,
  UPR_DELETION = 0x58,
  UPR_EXPIRATION = 0x59,
  UPR_FLUSH = 0x5a,
  UPR_NOOP = 0x5c,
  UPR_BUFFERACK = 0x5d,
  UPR_CONTROL = 0x5e,
  DCP_SYSTEM_EVENT = 0x5f,
  DCP_SEQNO_ADV = 0x64,
  GET_COLLECTIONS_MANIFEST = 0xba,
  COLLECTIONS_GET_CID = 0xbb,
  SUBDOC_GET = 0xc5,
  SUBDOC_MULTI_LOOKUP = 0xd0,
  CREATE_RANGE_SCAN = 0xda,
  CONTINUE_RANGE_SCAN = 0xdb,
  CANCEL_RANGE_SCAN = 0xdc,
};

// A response status. The five names that <cerrno> defines as macros (E2BIG, EINVAL, ENOMEM,
// EBUSY, ERANGE) carry a trailing underscore here; their texts are the protocol's names.
enum class Status : uint16_t {
  SUCCESS = 0x00,
  KEY_ENOENT = 0x01,
  KEY_EEXISTS = 0x02,
  E2BIG_ = 0x03,
  EINVAL_ = 0x04,
  NOT_STORED = 0x05,
  DELTA_BADVAL = 0x06,
  NOT_MY_VBUCKET = 0x07,
  NO_BUCKET = 0x08,
  WOULD_THROTTLE = 0x0c,
  CONFIG_ONLY = 0x0d,
  AUTH_STALE = 0x1f,
  AUTH_ERROR = 0x20,
  AUTH_CONTINUE = 0x21,
  ERANGE_ = 0x22,
  ROLLBACK = 0x23,
  EACCESS = 0x24,
  NOT_INITIALIZED = 0x25,
  RATE_LIMITED_NETWORK_INGRESS = 0x30,
  RATE_LIMITED_NETWORK_EGRESS = 0x31,
  RATE_LIMITED_MAX_CONNECTIONS = 0x32,
  RATE_LIMITED_MAX_COMMANDS = 0x33,
  SCOPE_SIZE_LIMIT_EXCEEDED = 0x34,
  BUCKET_SIZE_LIMIT_EXCEEDED = 0x35,
  BUCKET_RESIDENT_RATIO_TOO_LOW = 0x36,
  BUCKET_DATA_SIZE_TOO_BIG = 0x37,
  BUCKET_DISK_SPACE_TOO_LOW = 0x38,
  UNKNOWN_COMMAND = 0x81,
  ENOMEM_ = 0x82,
  NOT_SUPPORTED = 0x83,
  EINTERNAL = 0x84,
  EBUSY_ = 0x85,
  TMPFAIL = 0x86,
  UNKNOWN_COLLECTION = 0x88,
  DURABILITY_INVALID_LEVEL = 0xa0,
  DURABILITY_IMPOSSIBLE = 0xa1,
  SYNC_WRITE_IN_PROGRESS = 0xa2,
  SYNC_WRITE_AMBIGUOUS = 0xa3,
  SYNC_WRITE_RECOMMITINPROGRESS = 0xa4,
  RANGE_SCAN_MORE = 0xa6,
  RANGE_SCAN_COMPLETE = 0xa7,
  SUBDOC_PATH_NOT_FOUND = 0xc0,
  SUBDOC_INVALID_COMBO = 0xcb,
  SUBDOC_BAD_MULTI = 0xcc,
};

// The 74 named opcodes and the 44 named statuses.
extern const std::map<CommandCode, std::string> CommandNames;
extern const std::map<Status, std::string> StatusNames;
// Descriptions of the rate and size limits (0x30 to 0x35).
extern const std::map<Status, std::string> StatusDesc;

// The name, or "0x%02x" of the code ("0x5b", "0x1234").
std::string String(CommandCode code);
std::string String(Status status);

// True for the quiet forms: GETQ, GETKQ, SETQ to PREPENDQ (0x11-0x1a) and the quiet range
// commands RSETQ, RAPPENDQ, RPREPENDQ, RDELETEQ, RINCRQ, RDECRQ.
bool IsQuiet(CommandCode code);

}  // namespace binwire
