/*
 * Turns one staged change into the JSON text of its "txn" attribute and then into the sub-document
 * operations that store it, and parses such attributes back. newTxnXattr decides which members a
 * change carries, marshalTxnXattr makes the text, and newTxnStagingWrite wraps that text and adds
 * the operations that fill members beneath it. The change is named by one enum in the first step
 * and by another in the last, so the caller has to pick a matching pair. No state is shared;
 * encoding and decoding failures come back as base::Result errors.
 */
#include "quillon/transactions/transactions_txnxattr.h"

#include <utility>

#include "quillon/transactions/transactions_subdoc.h"

namespace quillon {

namespace {

std::string_view opTypeText(txnStagedOp op) {
  switch (op) {
    case txnStagedOp::Insert:
      return txnOpTypeInsert;
    case txnStagedOp::Replace:
      return txnOpTypeReplace;
    case txnStagedOp::Remove:
      return txnOpTypeRemove;
  }
  return {};
}

// Joins already encoded members into one object, in the order given; empty texts are left out.
class objectText {
 public:
  // Only the first error is kept and the chain goes on, so callers can string add calls together
  // and check once, in finish.
  objectText& add(std::string_view key, const base::Result<std::string>& value) {
    if (!value) {
      if (!err_) err_ = value.error();
      return *this;
    }
    return add(key, std::string_view(*value));
  }
  objectText& add(std::string_view key, std::string_view value) {
    if (value.empty()) return *this;
    // A length of 1 means only the opening brace is there: "type" follows it directly, and a later
    // "crc32" gets the comma.
    out_ += out_.size() == 1 ? "" : ",";
    out_ += base::Marshal(key).value_or("\"\"");
    out_ += ':';
    out_ += value;
    return *this;
  }
  // With no members added the result is {}, still a valid object.
  base::Result<std::string> finish() {
    if (err_) return std::unexpected(err_);
    return out_ + "}";
  }

 private:
  std::string out_ = "{";
  base::Error err_;
};

// An empty text is a success here, not an error: it is the signal on which objectText::add leaves
// the member out.
template <class T>
base::Result<std::string> marshalNonEmpty(const T& v) {
  if (base::detail::IsEmpty(v)) return std::string();
  return base::Marshal(v);
}

SubDocOp stagingOp(SubDocOpType op, unsigned flags, std::string_view path, std::optional<std::string_view> value) {
  return txnSubdocOp(op, static_cast<SubdocFlag>(flags), std::string(path), value);
}

}  // namespace

jsonTxnXattr newTxnXattr(const txnXattrInput& in) {
  jsonTxnXattr x;
  x.ID.Transaction = in.transactionID;
  x.ID.Attempt = in.attemptID;
  if (in.op != txnStagedOp::Remove) x.ID.Operation = in.operationID;
  x.ATR = in.atr;
  x.Operation.Type = std::string(opTypeText(in.op));
  switch (in.op) {
    case txnStagedOp::Insert:
      x.Aux.UserFlags = in.userFlags;
      break;
    case txnStagedOp::Replace:
      if (in.binaryXattr) x.Aux.UserFlags = in.userFlags;
      // Set although its members are still defaults: the macro operations on "txn.restore.*" carry
      // no mkdir flag, so their parent object has to be in the text already.
      x.Restore = jsonTxnXattrRestore{};
      break;
    case txnStagedOp::Remove:
      x.Restore = jsonTxnXattrRestore{};
      // Returns before the value is looked at, so a remove ignores in.value and in.binary.
      return x;
  }
  // in.value is not read for a binary change; the caller has to hand the bytes to
  // newTxnStagingWrite as binaryValue.
  if (in.binary) {
    const jsonForwardCompatibilityEntry needsBinary{.ProtocolVersion = "", .ProtocolExtension = "BS", .Behaviour = "f", .RetryInterval = 0};
    for (std::string_view stage : {forwardCompatStage::CleanupEntry, forwardCompatStage::Gets,
                                   forwardCompatStage::WWCInsert, forwardCompatStage::WWCInsertGet})
      x.ForwardCompat[std::string(stage)] = {needsBinary};
  } else {
    x.Operation.Staged.bytes = std::string(in.value);
  }
  return x;
}

base::Result<std::string> marshalTxnXattr(const jsonTxnXattr& x) {
  const std::string& staged = x.Operation.Staged.bytes;
  if (!staged.empty() && !base::JsonValid(staged)) {
    // Run only after the check has failed, to get the syntax error for the message; its compacted
    // text is not used.
    base::Result<std::string> compact = base::JsonCompact(staged);
    return std::unexpected(compact ? base::Error::New("staged value is not valid JSON")
                                   : base::Wrap("staged value is not valid JSON", compact.error()));
  }
  // The staged bytes go in as they are; the rest through the JSON writer.
  objectText op;
  // newTxnXattr leaves CRC32 empty, so a new attribute has no "crc32" until the macro operation on
  // "txn.op.crc32" adds it.
  op.add("type", marshalNonEmpty(x.Operation.Type)).add("stgd", std::string_view(staged)).add("crc32", marshalNonEmpty(x.Operation.CRC32));
  objectText out;
  out.add("id", base::Marshal(x.ID))
      .add("atr", base::Marshal(x.ATR))
      .add("op", op.finish())
      .add("aux", base::Marshal(x.Aux))
      .add("restore", marshalNonEmpty(x.Restore))
      .add("fc", marshalNonEmpty(x.ForwardCompat));
  return out.finish();
}

// Members missing from the text keep their defaults, so Restore stays unset when there is no
// "restore".
base::Result<jsonTxnXattr> decodeTxnXattr(std::string_view text) {
  jsonTxnXattr x;
  if (base::Result<void> r = base::Unmarshal(text, x); !r)
    return std::unexpected(base::Wrap("could not decode txn attribute", r.error()));
  return x;
}

base::Result<transactionDocMeta> decodeTransactionDocMeta(std::string_view text) {
  transactionDocMeta m;
  if (base::Result<void> r = base::Unmarshal(text, m); !r)
    return std::unexpected(base::Wrap("could not decode $document attribute", r.error()));
  return m;
}

// The "txn" operation comes first because it sets the whole attribute: placed later, it would
// overwrite what the macro and binary operations had put beneath it.
txnStagingWrite newTxnStagingWrite(txnStagingWriteKind kind, std::string_view txnJSON,
                                   std::optional<std::string_view> binaryValue) {
  constexpr unsigned xattr = memd::SubdocFlagXattrPath;
  constexpr unsigned mkdirXattr = memd::SubdocFlagMkDirP | memd::SubdocFlagXattrPath;
  constexpr unsigned macro = memd::SubdocFlagXattrPath | memd::SubdocFlagExpandMacros;
  constexpr unsigned binary = memd::SubdocFlagXattrPath | memd::SubdocFlagBinaryXattr;
  txnStagingWrite w;
  switch (kind) {
    case txnStagingWriteKind::InsertNew:
    case txnStagingWriteKind::InsertOverTombstone: {
      const bool fresh = kind == txnStagingWriteKind::InsertNew;
      // InsertNew adds the add-document flag, so an existing document or tombstone refuses it; the
      // other kind leaves it out and sets "txn" instead of adding it, replacing an earlier staged
      // insert.
      w.docFlags = static_cast<SubdocDocFlag>((fresh ? memd::SubdocDocFlagAddDoc : 0) |
                                              memd::SubdocDocFlagAccessDeleted | memd::SubdocDocFlagCreateAsDeleted);
      w.ops.push_back(stagingOp(fresh ? memd::SubDocOpDictAdd : memd::SubDocOpDictSet, mkdirXattr, txnXattrPath, txnJSON));
      w.ops.push_back(stagingOp(memd::SubDocOpDictSet, macro, txnXattrCRC32Path, crc32cMacro));
      break;
    }
    case txnStagingWriteKind::Replace:
    case txnStagingWriteKind::Remove:
      w.docFlags = memd::SubdocDocFlagAccessDeleted;
      w.ops.push_back(stagingOp(memd::SubDocOpDictSet, mkdirXattr, txnXattrPath, txnJSON));
      w.ops.push_back(stagingOp(memd::SubDocOpDictSet, macro, txnXattrCRC32Path, crc32cMacro));
      w.ops.push_back(stagingOp(memd::SubDocOpDictSet, macro, txnXattrRestoreCASPath, casMacro));
      w.ops.push_back(stagingOp(memd::SubDocOpDictSet, macro, txnXattrRestoreExptimePath, exptimeMacro));
      w.ops.push_back(stagingOp(memd::SubDocOpDictSet, macro, txnXattrRestoreRevidPath, revidMacro));
      if (kind == txnStagingWriteKind::Remove) return w;
      break;
    case txnStagingWriteKind::RemoveOwnInsert:
      w.docFlags = memd::SubdocDocFlagAccessDeleted;
      // Deleting "txn" takes everything beneath it along, "txn.op.bin" included, so one operation
      // is enough.
      w.ops.push_back(stagingOp(memd::SubDocOpDelete, xattr, txnXattrPath, std::nullopt));
      return w;
  }
  // Tests presence, not length: a binary value of zero bytes still gets its operation.
  if (binaryValue) w.ops.push_back(stagingOp(memd::SubDocOpDictSet, binary, txnXattrBinPath, *binaryValue));
  return w;
}

}  // namespace quillon
