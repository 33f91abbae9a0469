// Staged document metadata: the "txn" extended attribute that every staged insert, replace and
// remove carries until its attempt is committed or rolled back, the server macros that fill parts
// of it, the "$document" members readers take back, and the sub-document form of each staging
// write.
//
// Writing: marshalTxnXattr puts the members in their fixed order and leaves empty ones out, except
// that "id", "atr", "op" and "aux" are always objects and "restore"."exptime" is written even when
// zero (its macro fills it later in the same request). The staged JSON value goes into "stgd" as
// the caller's bytes, after a check that they are one JSON value: it is never re-encoded, so the
// body that commit makes is what the caller gave. A binary value is never part of this JSON; it
// travels in its own operation on "txn.op.bin".
//
// Reading: decodeTxnXattr and decodeTransactionDocMeta parse attributes that other clients and the
// server wrote; they are outside input, so every malformed text is an error, and members other
// than the known ones are ignored.
//
// Thread safety: pure functions over plain values; the macro texts are process-wide constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"

namespace quillon {

// Server macros: JSON strings (quotes included) that the server replaces in an operation carrying
// the expand-macros flag. The "$document" ones give the document as it was before the mutation.
inline constexpr std::string_view crc32cMacro = "\"${Mutation.value_crc32c}\"";
inline constexpr std::string_view casMacro = "\"${$document.CAS}\"";
inline constexpr std::string_view exptimeMacro = "\"${$document.exptime}\"";
inline constexpr std::string_view revidMacro = "\"${$document.revid}\"";

// The attribute's paths.
inline constexpr std::string_view txnXattrPath = "txn";
inline constexpr std::string_view txnXattrCRC32Path = "txn.op.crc32";
inline constexpr std::string_view txnXattrBinPath = "txn.op.bin";
inline constexpr std::string_view txnXattrRestoreCASPath = "txn.restore.CAS";
inline constexpr std::string_view txnXattrRestoreExptimePath = "txn.restore.exptime";
inline constexpr std::string_view txnXattrRestoreRevidPath = "txn.restore.revid";
inline constexpr std::string_view documentXattrPath = "$document";

// "op"."type".
inline constexpr std::string_view txnOpTypeInsert = "insert";
inline constexpr std::string_view txnOpTypeReplace = "replace";
inline constexpr std::string_view txnOpTypeRemove = "remove";

struct jsonTxnXattrID {
  std::string Transaction;
  std::string Attempt;
  std::string Operation;  // not written by a remove
  static constexpr std::string_view kGoName = "jsonTxnXattrID";
  static constexpr auto kFields = std::make_tuple(base::F("Transaction", &jsonTxnXattrID::Transaction, "txn,omitempty"),
                                                  base::F("Attempt", &jsonTxnXattrID::Attempt, "atmpt,omitempty"),
                                                  base::F("Operation", &jsonTxnXattrID::Operation, "op,omitempty"));
  friend bool operator==(const jsonTxnXattrID&, const jsonTxnXattrID&) = default;
};

// The writer attempt's ATR ("coll", where the ATR entry's references use "col").
struct jsonTxnXattrATR {
  std::string DocID;
  std::string BucketName;
  std::string CollectionName;
  std::string ScopeName;
  static constexpr std::string_view kGoName = "jsonTxnXattrATR";
  static constexpr auto kFields =
      std::make_tuple(base::F("DocID", &jsonTxnXattrATR::DocID, "id,omitempty"),
                      base::F("BucketName", &jsonTxnXattrATR::BucketName, "bkt,omitempty"),
                      base::F("CollectionName", &jsonTxnXattrATR::CollectionName, "coll,omitempty"),
                      base::F("ScopeName", &jsonTxnXattrATR::ScopeName, "scp,omitempty"));
  friend bool operator==(const jsonTxnXattrATR&, const jsonTxnXattrATR&) = default;
};

struct jsonTxnXattrOp {
  std::string Type;
  base::RawMessage Staged;  // "stgd": the JSON value as its bytes, empty when absent
  std::string CRC32;        // filled by crc32cMacro
  static constexpr std::string_view kGoName = "jsonTxnXattrOp";
  static constexpr auto kFields = std::make_tuple(base::F("Type", &jsonTxnXattrOp::Type, "type,omitempty"),
                                                  base::F("Staged", &jsonTxnXattrOp::Staged, "stgd,omitempty"),
                                                  base::F("CRC32", &jsonTxnXattrOp::CRC32, "crc32,omitempty"));
  friend bool operator==(const jsonTxnXattrOp&, const jsonTxnXattrOp&) = default;
};

struct jsonTxnXattrAux {
  uint32_t UserFlags = 0;
  static constexpr std::string_view kGoName = "jsonTxnXattrAux";
  static constexpr auto kFields = std::make_tuple(base::F("UserFlags", &jsonTxnXattrAux::UserFlags, "uf,omitempty"));
  friend bool operator==(const jsonTxnXattrAux&, const jsonTxnXattrAux&) = default;
};

// The document before staging, each member filled by its macro.
struct jsonTxnXattrRestore {
  std::string OriginalCAS;
  uint64_t ExpiryTime = 0;  // written even when zero
  std::string RevID;
  static constexpr std::string_view kGoName = "jsonTxnXattrRestore";
  static constexpr auto kFields =
      std::make_tuple(base::F("OriginalCAS", &jsonTxnXattrRestore::OriginalCAS, "CAS,omitempty"),
                      base::F("ExpiryTime", &jsonTxnXattrRestore::ExpiryTime, "exptime"),
                      base::F("RevID", &jsonTxnXattrRestore::RevID, "revid,omitempty"));
  friend bool operator==(const jsonTxnXattrRestore&, const jsonTxnXattrRestore&) = default;
};

struct jsonTxnXattr {
  jsonTxnXattrID ID;
  jsonTxnXattrATR ATR;
  jsonTxnXattrOp Operation;
  jsonTxnXattrAux Aux;
  std::optional<jsonTxnXattrRestore> Restore;  // replaces and removes only
  jsonForwardCompatibilityMap ForwardCompat;
  static constexpr std::string_view kGoName = "jsonTxnXattr";
  static constexpr auto kFields = std::make_tuple(base::F("ID", &jsonTxnXattr::ID, "id"),
                                                  base::F("ATR", &jsonTxnXattr::ATR, "atr"),
                                                  base::F("Operation", &jsonTxnXattr::Operation, "op"),
                                                  base::F("Aux", &jsonTxnXattr::Aux, "aux"),
                                                  base::F("Restore", &jsonTxnXattr::Restore, "restore,omitempty"),
                                                  base::F("ForwardCompat", &jsonTxnXattr::ForwardCompat, "fc,omitempty"));
  friend bool operator==(const jsonTxnXattr&, const jsonTxnXattr&) = default;
};

// The "$document" members readers use; the engine writes none of them.
struct transactionDocMeta {
  std::string Cas;
  std::string RevID;
  uint64_t Expiry = 0;
  std::string CRC32;   // may be absent
  uint32_t Flags = 0;  // may be absent
  static constexpr std::string_view kGoName = "transactionDocMeta";
  static constexpr auto kFields = std::make_tuple(base::F("Cas", &transactionDocMeta::Cas, "CAS"),
                                                  base::F("RevID", &transactionDocMeta::RevID, "revid"),
                                                  base::F("Expiry", &transactionDocMeta::Expiry, "exptime"),
                                                  base::F("CRC32", &transactionDocMeta::CRC32, "value_crc32c"),
                                                  base::F("Flags", &transactionDocMeta::Flags, "flags"));
  friend bool operator==(const transactionDocMeta&, const transactionDocMeta&) = default;
};

// The change a staging write makes.
enum class txnStagedOp { Insert, Replace, Remove };

// What the staging operations give to build a "txn" attribute.
struct txnXattrInput {
  txnStagedOp op = txnStagedOp::Insert;
  std::string transactionID;
  std::string attemptID;
  std::string operationID;  // ignored for a remove
  jsonTxnXattrATR atr;
  std::string_view value;     // the JSON value to stage (insert and replace, unless binary)
  bool binary = false;        // the value travels on "txn.op.bin" instead
  uint32_t userFlags = 0;     // the caller's flags
  bool binaryXattr = false;   // the bucket supports binary attributes
};

// The attribute of one staging write: "id"."op" for inserts and replaces only; "aux"."uf" the
// caller's flags for an insert, for a replace only with binary attributes, never for a remove;
// "restore" (exptime 0) for replaces and removes; for a binary value no "stgd" and one
// {"e":"BS","b":"f"} entry under each of "CL_E", "G", "WW_I", "WW_IG".
jsonTxnXattr newTxnXattr(const txnXattrInput& in);

// The JSON written as "txn". Fails with "staged value is not valid JSON: <syntax error>" when
// "stgd" is not exactly one JSON value.
base::Result<std::string> marshalTxnXattr(const jsonTxnXattr& x);

// Parses a "txn" or "$document" attribute read back from the server.
base::Result<jsonTxnXattr> decodeTxnXattr(std::string_view text);
base::Result<transactionDocMeta> decodeTransactionDocMeta(std::string_view text);

// The staging write of a change: its document flags and operations, in wire order.
enum class txnStagingWriteKind {
  InsertNew,            // CAS 0: the document must not exist yet
  InsertOverTombstone,  // over a tombstone or a staged insert, with its CAS
  Replace,
  Remove,
  RemoveOwnInsert,      // takes back the attempt's own staged insert
};
struct txnStagingWrite {
  SubdocDocFlag docFlags = memd::SubdocDocFlagNone;
  std::vector<SubDocOp> ops;
};
// txnJSON is marshalTxnXattr's text (unused by RemoveOwnInsert); binaryValue, when given, is
// appended as the "txn.op.bin" operation of an insert or replace.
txnStagingWrite newTxnStagingWrite(txnStagingWriteKind kind, std::string_view txnJSON,
                                   std::optional<std::string_view> binaryValue);

}  // namespace quillon
