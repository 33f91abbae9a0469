/*
 * Keeps a table file and its running state in step. Open learns the state by reading the file
 * through, or starts a new file with a header; Append then extends both, checking and encoding the
 * batch in memory before it touches the file.
 */
#include "standin/vorrik/writer/table.h"

#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "standin/vorrik/sstable_format.h"
#include "toolshed/fs/util/util.h"

namespace standin::vorrik::writer {

namespace fsu = toolshed::fs::util;

namespace {

// Relies on ascending order: the first record sets the low number and each later one overwrites
// the high.
void Count(TableState& s, uint64_t seqno, std::string_view meta) {
  if (s.records++ == 0) s.low_seqno = seqno;
  s.high_seqno = seqno;
  s.max_cas = std::max(s.max_cas, MetaBlockCAS(meta));
}

base::Error WriteAppending(const std::string& path, std::string_view bytes) {
  // Without O_CREAT, a table removed since Open gives an error and not a new file lacking its
  // header.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fsu::NewPathError("open", path, errno);
  fsu::File f(fd, path);
  if (base::Error err = f.Write(bytes)) return err;
  return f.Close();
}

}  // namespace

base::Result<TableWriter> TableWriter::Open(std::string path) {
  base::Result<std::string> content = fsu::ReadIfProvided(path);
  if (!content && !base::Is(content.error(), fsu::ErrNotExist)) return std::unexpected(content.error());
  if (!content || content->empty()) {
    std::string header;
    AppendHeader(header);
    if (base::Error err = fsu::WriteFile(path, header, 0)) return std::unexpected(err);
    return TableWriter(std::move(path), TableState{header.size(), 0, 0, 0, 0});
  }
  const std::string_view table = *content;
  if (std::string why = CheckHeader(table); !why.empty())
    return std::unexpected(base::Error::New(fmt::format("table {}: {}", path, why)));
  TableState state{table.size(), 0, 0, 0, 0};
  // Each record's end is the next one's start, so one that fails to decode ends the walk with an
  // error.
  for (std::size_t at = kHeaderSize; at < table.size();) {
    auto rec = DecodeRecord(table, at);
    if (!rec) return std::unexpected(base::Error::New(fmt::format("table {}: {}", path, rec.error())));
    Count(state, rec->seqno, rec->meta);
    at = rec->end;
  }
  return TableWriter(std::move(path), state);
}

base::Error TableWriter::Append(std::span<const Record> records) {
  // Works on a copy, so a refused batch or failed write leaves state_ as it was.
  TableState next = state_;
  std::string bytes;
  for (const Record& r : records) {
    // A table's first record may have any number, zero included.
    if (next.records > 0 && r.seqno <= next.high_seqno)
      return base::Error::New(fmt::format("table {}: sequence number {} does not follow {}", path_, r.seqno,
                                          next.high_seqno));
    if (!AppendRecord(bytes, r.seqno, r.key, r.meta, r.value))
      return base::Error::New(fmt::format("table {}: record {} is too large", path_, r.seqno));
    Count(next, r.seqno, r.meta);
  }
  next.size += bytes.size();
  if (base::Error err = WriteAppending(path_, bytes)) return err;
  state_ = next;
  return {};
}

}  // namespace standin::vorrik::writer
