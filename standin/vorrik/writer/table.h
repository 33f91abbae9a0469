// One live table of the stand-in engine: a file in the SSTable format (sstable_format.h) that
// grows by appended records, whose sequence numbers must rise strictly.
//
// Durability: appends are single write(2) calls on a file opened for appending and are not
// synced; the stand-in serves tests, the demo and benchmarks.
//
// Thread safety: a TableWriter belongs to one owner; two writers must not share a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "standin/vorrik/writer/record.h"

namespace standin::vorrik::writer {

// What a generation's metadata says of a table.
struct TableState {
  uint64_t size = 0;  // bytes, header included
  uint64_t records = 0;
  uint64_t low_seqno = 0;   // meaningful when records > 0
  uint64_t high_seqno = 0;  // meaningful when records > 0
  uint64_t max_cas = 0;     // the highest CAS of the records' metadata blocks
};

class TableWriter {
 public:
  // Opens the table at path: a missing or empty file is created with its header; an existing one
  // is read through, each record checked, to learn its state (a damaged table fails).
  static base::Result<TableWriter> Open(std::string path);

  // Appends the records in one write. Fails, writing nothing, when a sequence number is not above
  // the one before it.
  base::Error Append(std::span<const Record> records);

  const std::string& Path() const { return path_; }
  const TableState& State() const { return state_; }

 private:
  TableWriter(std::string path, TableState state) : path_(std::move(path)), state_(state) {}

  std::string path_;
  TableState state_;
};

}  // namespace standin::vorrik::writer
