// The binding over the storage engine's SSTable reader (libvorrik_shared): opens a reader on one
// table and walks its records in sequence-number order, each turned into a value::Document.
//
// - The library is reached through a Library table of function pointers; DefaultLibrary() is the
//   real one, tests hand in their own to inject failures.
// - Every library failure is an error "<prefix>: <library text>"; the library's text is freed.
// - Records are untrusted backup data: a malformed key or metadata block is an error, never a
//   crash. The key and value bytes are copied once into the Document, which outlives the reader.
// - An SSTableReader owns its handle and releases it when destroyed or on Release(). The library
//   maps the table file, so release the reader before removing its file.
//
// Thread safety: InitExecutionEnvironment may be called from any number of threads. A reader is
// used by one thread at a time; separate readers may be used at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "backup/internal/value/document.h"
#include "base/error.h"
#include "standin/vorrik/vorrik_shared.h"

namespace backup::vorrik {

struct Library {
  void (*init_env)();
  _vorrikSSTableReader* (*new_reader)(const char* path, uint64_t table_id);
  bool (*has_error)(_vorrikSSTableReader*);
  char* (*get_error)(_vorrikSSTableReader*);
  void (*seek_to)(_vorrikSSTableReader*, uint64_t seqno);
  bool (*valid)(_vorrikSSTableReader*);
  void (*get_record)(_vorrikSSTableReader*, VorrikSlice* key, VorrikSlice* meta, VorrikSlice* value,
                     uint64_t* seqno);
  void (*next)(_vorrikSSTableReader*);
  void (*delete_reader)(_vorrikSSTableReader*);
};

// The storage engine's library itself.
const Library& DefaultLibrary();

// Sets up the library's execution environment, once per process; later calls do nothing.
void InitExecutionEnvironment(const Library& lib = DefaultLibrary());

class SSTableReader {
 public:
  SSTableReader() = default;
  SSTableReader(const Library* lib, _vorrikSSTableReader* handle) : lib_(lib), handle_(handle) {}
  SSTableReader(SSTableReader&& o) noexcept : lib_(o.lib_), handle_(std::exchange(o.handle_, nullptr)) {}
  SSTableReader& operator=(SSTableReader&& o) noexcept;
  SSTableReader(const SSTableReader&) = delete;
  SSTableReader& operator=(const SSTableReader&) = delete;
  ~SSTableReader() { Release(); }

  // Releases the handle and the library's view of the table; afterwards traversals fail.
  void Release();

  const Library* lib() const { return lib_; }
  _vorrikSSTableReader* handle() const { return handle_; }

 private:
  const Library* lib_ = nullptr;
  _vorrikSSTableReader* handle_ = nullptr;
};

// Opens the table "sstable.<table_id>.data" in directory dir.
base::Result<SSTableReader> NewSSTableReader(const std::string& dir, uint64_t table_id,
                                             const Library& lib = DefaultLibrary());

using DocumentCallback = std::function<base::Error(value::Document)>;

// Gives fn every document from the seek to start up to and including end, in order. The
// callback's failure comes back as "callback failed: <its text>", still found by base::Is.
base::Error TraverseBySeqNo(SSTableReader& reader, uint64_t start, uint64_t end, const DocumentCallback& fn);

// What a record's metadata block holds.
struct RecordMeta {
  uint64_t cas = 0;
  uint8_t datatype = 0;
  bool deletion = false;
  uint64_t rev_seqno = 0;
  uint64_t expiry = 0;
  uint64_t flags = 0;  // as stored: its low four bytes reversed against the document's flags
};

// Parses a metadata block in place.
base::Result<RecordMeta> ParseMetadata(std::span<const uint8_t> block);

// Builds the Document of one record; fails as "failed to decode key: ..." or
// "failed to parse metadata: ...".
base::Result<value::Document> DecodeRecord(std::span<const uint8_t> key, std::span<const uint8_t> meta,
                                           std::span<const uint8_t> value, uint64_t seqno);

}  // namespace backup::vorrik
