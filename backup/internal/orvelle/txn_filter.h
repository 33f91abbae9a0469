// The two extended-attribute filters a restore runs over each document before it is written.
//
// FilterOutTXN rolls a document back to the metadata it had before an unfinished multi-document
// transaction touched it and drops the transaction's "txn" attribute, or tells the caller to skip
// the document: an active transaction record, the transactions client record, or a document that
// exists only as a transaction's staged insert. FilterOutHLVXattrs drops the "_vv" attribute.
//
// The attribute section (at the front of the value when the xattrs bit is set; integers
// big-endian) is a 4-byte length T, then pairs {4-byte length L, key, 0, value, 0}, then the body.
// It comes from a backup and is treated as untrusted: every step of the walk is bounds-checked,
// and a section whose lengths do not add up (a key without its 0 byte, a length past the section
// or before the key's end) leaves the document unchanged, as if it had no such attribute.
//
// A compressed value is inflated first; the answer's recompress then tells the caller to compress
// it again. A value that cannot be inflated is left as it is.
//
// Thread safety: both filters keep no state and change only the document handed to them; the
// record-key expression is compiled once and read-only.
#pragma once

#include "backup/internal/value/document.h"

namespace backup::orvelle {

struct TXNFilterResult {
  bool skip = false;        // the document must not be written
  bool recompress = false;  // the value was inflated and must be compressed again
};

struct HLVFilterResult {
  bool removed = false;     // the "_vv" pair was removed
  bool recompress = false;  // as above
};

TXNFilterResult FilterOutTXN(value::Document& document);
HLVFilterResult FilterOutHLVXattrs(value::Document& document);

}  // namespace backup::orvelle
