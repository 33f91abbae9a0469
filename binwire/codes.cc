/*
 * Turns command and status codes of the memcached binary protocol into text and tells quiet
 * commands from the rest. Both String overloads look the code up in a name table and fall back to
 * hex, so a code without a name still prints. IsQuiet reads no table and decides from the numeric
 * value alone. The tables are filled by dynamic initialisation, so the initialiser of a static
 * object in another source file must not count on them, or on String, being ready.
 */
#include "binwire/codes.h"

#include <fmt/format.h>

namespace binwire {

// An opcode added to CommandCode needs a row here too, or it prints as hex; nothing ties the two
// together at compile time. Keys must be unique: a map built from a list keeps one entry per key
// and drops a duplicate without an error.
const std::map<CommandCode, std::string> CommandNames = {
    {CommandCode::GET, "GET"},
    {CommandCode::SET, "SET"},
    {CommandCode::ADD, "ADD"},
    {CommandCode::REPLACE, "REPLACE"},
    {CommandCode::DELETE, "DELETE"},
    {CommandCode::INCREMENT, "INCREMENT"},
    {CommandCode::DECREMENT, "DECREMENT"},
    {CommandCode::QUIT, "QUIT"},
    {CommandCode::FLUSH, "FLUSH"},
    {CommandCode::GETQ, "GETQ"},
    {CommandCode::NOOP, "NOOP"},
    {CommandCode::VERSION, "VERSION"},
    {CommandCode::GETK, "GETK"},
    {CommandCode::GETKQ, "GETKQ"},
    {CommandCode::APPEND, "APPEND"},
    {CommandCode::PREPEND, "PREPEND"},
    {CommandCode::STAT, "STAT"},
    {CommandCode::SETQ, "SETQ"},
    {CommandCode::ADDQ, "ADDQ"},
    {CommandCode::REPLACEQ, "REPLACEQ"},
    {CommandCode::DELETEQ, "DELETEQ"},
    {CommandCode::INCREMENTQ, "INCREMENTQ"},
    {CommandCode::DECREMENTQ, "DECREMENTQ"},
    {CommandCode::QUITQ, "QUITQ"},
    {CommandCode::FLUSHQ, "FLUSHQ"},
    {CommandCode::APPENDQ, "APPENDQ"},
    {CommandCode::PREPENDQ, "PREPENDQ"},
    {CommandCode::SASL_LIST_MECHS, "SASL_LIST_MECHS"},
    {CommandCode::SASL_AUTH, "SASL_AUTH"},
    {CommandCode::SASL_STEP, "SASL_STEP"},
    {CommandCode::RGET, "RGET"},
    {CommandCode::RSET, "RSET"},
    {CommandCode::RSETQ, "RSETQ"},
    {CommandCode::RAPPEND, "RAPPEND"},
    {CommandCode::RAPPENDQ, "RAPPENDQ"},
    {CommandCode::RPREPEND, "RPREPEND"},
    {CommandCode::RPREPENDQ, "RPREPENDQ"},
    {CommandCode::RDELETE, "RDELETE"},
    {CommandCode::RDELETEQ, "RDELETEQ"},
    {CommandCode::RINCR, "RINCR"},
    {CommandCode::RINCRQ, "RINCRQ"},
    {CommandCode::RDECR, "RDECR"},
    {CommandCode::RDECRQ, "RDECRQ"},
    {CommandCode::TAP_CONNECT, "TAP_CONNECT"},
    {CommandCode::TAP_MUTATION, "TAP_MUTATION"},
    {CommandCode::TAP_DELETE, "TAP_DELETE"},
    {CommandCode::TAP_FLUSH, "TAP_FLUSH"},
    {CommandCode::TAP_OPAQUE, "TAP_OPAQUE"},
    {CommandCode::TAP_VBUCKET_SET, "TAP_VBUCKET_SET"},
    {CommandCode::TAP_CHECKPOINT_START, "TAP_CHECKPOINT_START"},
    {CommandCode::TAP_CHECKPOINT_END, "TAP_CHECKPOINT_END"},
    {CommandCode::UPR_OPEN, "UPR_OPEN"},
    {CommandCode::UPR_ADDSTREAM, "UPR_ADDSTREAM"},
    {CommandCode::UPR_CLOSESTREAM, "UPR_CLOSESTREAM"},
    {CommandCode::UPR_STREAMREQ, "UPR_STREAMREQ"},
    {CommandCode::UPR_FAILOVERLOG, "UPR_FAILOVERLOG"},
    {CommandCode::UPR_STREAMEND, "UPR_STREAMEND"},
    {CommandCode::UPR_SNAPSHOT, "UPR_SNAPSHOT"},
    {CommandCode::UPR_MUTATION, "UPR_MUTATION"},
    {CommandCode::UPR_DELETION, "UPR_DELETION"},
    {CommandCode::UPR_EXPIRATION, "UPR_EXPIRATION"},
    {CommandCode::UPR_FLUSH, "UPR_FLUSH"},
    {CommandCode::UPR_NOOP, "UPR_NOOP"},
    {CommandCode::UPR_BUFFERACK, "UPR_BUFFERACK"},
    {CommandCode::UPR_CONTROL, "UPR_CONTROL"},
    {CommandCode::DCP_SYSTEM_EVENT, "DCP_SYSTEM_EVENT"},
    {CommandCode::DCP_SEQNO_ADV, "DCP_SEQNO_ADV"},
    {CommandCode::GET_COLLECTIONS_MANIFEST, "GET_COLLECTIONS_MANIFEST"},
    {CommandCode::COLLECTIONS_GET_CID, "COLLECTIONS_GET_CID"},
    {CommandCode::SUBDOC_GET, "SUBDOC_GET"},
    {CommandCode::SUBDOC_MULTI_LOOKUP, "SUBDOC_MULTI_LOOKUP"},
    {CommandCode::CREATE_RANGE_SCAN, "CREATE_RANGE_SCAN"},
    {CommandCode::CONTINUE_RANGE_SCAN, "CONTINUE_RANGE_SCAN"},
    {CommandCode::CANCEL_RANGE_SCAN, "CANCEL_RANGE_SCAN"},
};

// A text can differ from its enumerator: E2BIG_ prints as "E2BIG". Generating the rows from the
// enumerators' spelling would change five of the texts.
const std::map<Status, std::string> StatusNames = {
    {Status::SUCCESS, "SUCCESS"},
    {Status::KEY_ENOENT, "KEY_ENOENT"},
    {Status::KEY_EEXISTS, "KEY_EEXISTS"},
    {Status::E2BIG_, "E2BIG"},
    {Status::EINVAL_, "EINVAL"},
    {Status::NOT_STORED, "NOT_STORED"},
    {Status::DELTA_BADVAL, "DELTA_BADVAL"},
    {Status::NOT_MY_VBUCKET, "NOT_MY_VBUCKET"},
    {Status::NO_BUCKET, "NO_BUCKET"},
    {Status::WOULD_THROTTLE, "WOULD_THROTTLE"},
    {Status::CONFIG_ONLY, "CONFIG_ONLY"},
    {Status::AUTH_STALE, "AUTH_STALE"},
    {Status::AUTH_ERROR, "AUTH_ERROR"},
    {Status::AUTH_CONTINUE, "AUTH_CONTINUE"},
    {Status::ERANGE_, "ERANGE"},
    {Status::ROLLBACK, "ROLLBACK"},
    {Status::EACCESS, "EACCESS"},
    {Status::NOT_INITIALIZED, "NOT_INITIALIZED"},
    {Status::RATE_LIMITED_NETWORK_INGRESS, "RATE_LIMITED_NETWORK_INGRESS"},
    {Status::RATE_LIMITED_NETWORK_EGRESS, "RATE_LIMITED_NETWORK_EGRESS"},
    {Status::RATE_LIMITED_MAX_CONNECTIONS, "RATE_LIMITED_MAX_CONNECTIONS"},
    {Status::RATE_LIMITED_MAX_COMMANDS, "RATE_LIMITED_MAX_COMMANDS"},
    {Status::SCOPE_SIZE_LIMIT_EXCEEDED, "SCOPE_SIZE_LIMIT_EXCEEDED"},
    {Status::BUCKET_SIZE_LIMIT_EXCEEDED, "BUCKET_SIZE_LIMIT_EXCEEDED"},
    {Status::BUCKET_RESIDENT_RATIO_TOO_LOW, "BUCKET_RESIDENT_RATIO_TOO_LOW"},
    {Status::BUCKET_DATA_SIZE_TOO_BIG, "BUCKET_DATA_SIZE_TOO_BIG"},
    {Status::BUCKET_DISK_SPACE_TOO_LOW, "BUCKET_DISK_SPACE_TOO_LOW"},
    {Status::UNKNOWN_COMMAND, "UNKNOWN_COMMAND"},
    {Status::ENOMEM_, "ENOMEM"},
    {Status::NOT_SUPPORTED, "NOT_SUPPORTED"},
    {Status::EINTERNAL, "EINTERNAL"},
    {Status::EBUSY_, "EBUSY"},
    {Status::TMPFAIL, "TMPFAIL"},
    {Status::UNKNOWN_COLLECTION, "UNKNOWN_COLLECTION"},
    {Status::DURABILITY_INVALID_LEVEL, "DURABILITY_INVALID_LEVEL"},
    {Status::DURABILITY_IMPOSSIBLE, "DURABILITY_IMPOSSIBLE"},
    {Status::SYNC_WRITE_IN_PROGRESS, "SYNC_WRITE_IN_PROGRESS"},
    {Status::SYNC_WRITE_AMBIGUOUS, "SYNC_WRITE_AMBIGUOUS"},
    {Status::SYNC_WRITE_RECOMMITINPROGRESS, "SYNC_WRITE_RECOMMITINPROGRESS"},
    {Status::RANGE_SCAN_MORE, "RANGE_SCAN_MORE"},
    {Status::RANGE_SCAN_COMPLETE, "RANGE_SCAN_COMPLETE"},
    {Status::SUBDOC_PATH_NOT_FOUND, "SUBDOC_PATH_NOT_FOUND"},
    {Status::SUBDOC_INVALID_COMBO, "SUBDOC_INVALID_COMBO"},
    {Status::SUBDOC_BAD_MULTI, "SUBDOC_BAD_MULTI"},
};

// A lookup here must expect a miss even for a named status: BUCKET_RESIDENT_RATIO_TOO_LOW (0x36)
// has a name above but no description. String does not read this table.
const std::map<Status, std::string> StatusDesc = {
    {Status::RATE_LIMITED_NETWORK_INGRESS, "Network input rate limit exceeded"},
    {Status::RATE_LIMITED_NETWORK_EGRESS, "Network output rate limit exceeded"},
    {Status::RATE_LIMITED_MAX_CONNECTIONS, "Connections limit exceeded"},
    {Status::RATE_LIMITED_MAX_COMMANDS, "Request rate limit exceeded"},
    {Status::SCOPE_SIZE_LIMIT_EXCEEDED, "Scope size limit exceeded"},
    {Status::BUCKET_SIZE_LIMIT_EXCEEDED, "Bucket size limit exceeded"},
};

// Accepts any byte: 0x1a gives "PREPENDQ", while 0x1b, in the gap before SASL_LIST_MECHS (0x20),
// gives "0x1b".
std::string String(CommandCode code) {
  // find() reports a miss that can be handled here, where at() would throw on an unnamed code. The
  // caller gets its own copy of the name.
  if (auto it = CommandNames.find(code); it != CommandNames.end()) return it->second;
  // The cast gives fmt a plain integer, since it does not format a scoped enum by itself.
  return fmt::format("0x{:02x}", static_cast<uint8_t>(code));
}

std::string String(Status status) {
  if (auto it = StatusNames.find(status); it != StatusNames.end()) return it->second;
  // The cast keeps all 16 bits, and 02 is a minimum width, not a limit: 0x09 prints as "0x09" and
  // 0x0100 as "0x100".
  return fmt::format("0x{:02x}", static_cast<uint16_t>(status));
}

// Defined for every byte; an opcode without a name counts as not quiet.
bool IsQuiet(CommandCode code) {
  switch (code) {
    // These eight do not form one run, as loud commands sit between them: RSET is 0x31, RSETQ
    // 0x32, RAPPEND 0x33. A new quiet opcode outside 0x11 to 0x1a has to be listed here, or it
    // falls to the default and gives false.
    case CommandCode::GETQ:
    case CommandCode::GETKQ:
    case CommandCode::RSETQ:
    case CommandCode::RAPPENDQ:
    case CommandCode::RPREPENDQ:
    case CommandCode::RDELETEQ:
    case CommandCode::RINCRQ:
    case CommandCode::RDECRQ:
      return true;
    default:
      // Scoped enumerators compare by their underlying value, and SETQ to PREPENDQ fill 0x11 to
      // 0x1a without a gap, so two inclusive bounds cover ten commands. STAT (0x10) and 0x1b lie
      // just outside and give false. The test holds only while that run contains nothing but quiet
      // commands.
      return code >= CommandCode::SETQ && code <= CommandCode::PREPENDQ;
  }
}

}  // namespace binwire
