/*
 * Walks the records of one SSTable through a table of library functions and turns them into
 * documents. NewSSTableReader returns an owner of the library's handle; TraverseBySeqNo seeks it,
 * then fetches, decodes, hands over and advances until the table ends or a record lies above the
 * range. The library reports faults as a state on the handle, so CheckError runs after opening,
 * seeking, fetching and advancing. DecodeRecord joins the decoded key, the parsed metadata and the
 * value into a document with its own bytes.
 */
#include "backup/internal/vorrik/reader.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/value/collection_key.h"
#include "backup/internal/utils/leb128.h"

namespace backup::vorrik {
namespace {

// The fixed part of a metadata block, up to where its three numbers begin.
constexpr std::size_t kMetaFixedSize = 21;

// "<prefix>: <library text>" when the reader is in its error state, nil otherwise.
base::Error CheckError(const Library& lib, _vorrikSSTableReader* handle, std::string_view prefix) {
  if (!lib.has_error(handle)) return {};
  char* text = lib.get_error(handle);
  std::string msg = fmt::format("{}: {}", prefix, text ? text : "");
  // The caller owns the library's text, and msg already holds a copy. free accepts null, so a
  // missing text needs no branch.
  std::free(text);
  return base::Error::New(std::move(msg));
}

// Borrows the slice's memory without copying. A null data pointer gives an empty span, whatever
// len says.
std::span<const uint8_t> Bytes(const VorrikSlice& s) {
  return {reinterpret_cast<const uint8_t*>(s.data), s.data ? s.len : 0};
}

}  // namespace

const Library& DefaultLibrary() {
  // Entries match the fields of Library by position, so reordering those fields means reordering
  // this list.
  static const Library lib{InitVorrikExecutionEnv, NewVorrikSSTableReader, VSR_HasError, VSR_GetError,
                           VSR_SeekTo,             VSR_Valid,              VSR_GetRecord, VSR_Next,
                           DeleteVorrikSSTableReader};
  return lib;
}

void InitExecutionEnvironment(const Library& lib) {
  // One flag serves all libraries: the first lib passed is set up, and a different one passed
  // later is not. Threads that arrive during the set-up wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [&] { lib.init_env(); });
}

SSTableReader& SSTableReader::operator=(SSTableReader&& o) noexcept {
  if (this != &o) {
    // The old handle must go back through the old lib_, so it is released before both members are
    // replaced.
    Release();
    lib_ = o.lib_;
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

void SSTableReader::Release() {
  // Clearing handle_ as it is handed over makes a second Release, or the destructor after it, do
  // nothing.
  if (handle_ != nullptr) lib_->delete_reader(std::exchange(handle_, nullptr));
}

base::Result<SSTableReader> NewSSTableReader(const std::string& dir, uint64_t table_id, const Library& lib) {
  _vorrikSSTableReader* handle = lib.new_reader(dir.c_str(), table_id);
  if (handle == nullptr) return std::unexpected(base::Error::New("could not create sstable reader: no reader returned"));
  // Takes ownership before the error check, so a handle that opened in an error state is deleted
  // on the early return.
  SSTableReader reader(&lib, handle);
  if (base::Error err = CheckError(lib, handle, "could not create sstable reader")) return std::unexpected(err);
  return reader;
}

base::Result<RecordMeta> ParseMetadata(std::span<const uint8_t> block) {
  if (block.size() < kMetaFixedSize)
    return std::unexpected(
        base::Error::New(fmt::format("metadata block of {} bytes is shorter than {}", block.size(), kMetaFixedSize)));
  RecordMeta m;
  // The CAS is little-endian in bytes 7 to 14: a 1 in byte 7 with the rest zero gives 1.
  for (std::size_t i = 0; i < 8; ++i) m.cas |= static_cast<uint64_t>(block[7 + i]) << (8 * i);
  m.datatype = block[19];
  // Only the lowest bit marks a deletion; 0xFE here is still a mutation.
  m.deletion = (block[20] & 0x01) != 0;
  std::span<const uint8_t> rest = block.subspan(kMetaFixedSize);
  struct Field {
    uint64_t* out;
    std::string_view what;
  };
  // The order is that of the stored numbers, each starting where the one before ended. The tail AC
  // 02 00 01 reads as 300 (0x2C + 2 * 128), 0 and 1.
  for (const Field& f : {Field{&m.rev_seqno, "failed to decompress sequence number"},
                         Field{&m.expiry, "failed to decompress expiry time"},
                         Field{&m.flags, "failed to decompress flags"}}) {
    if (rest.empty()) break;  // missing numbers are 0
    auto v = utils::LEB128Uint64(rest);
    if (!v) return std::unexpected(base::Wrap(f.what, v.error()));
    *f.out = v->value;
    rest = v->rest;
  }
  return m;
}

base::Result<value::Document> DecodeRecord(std::span<const uint8_t> key, std::span<const uint8_t> meta,
                                           std::span<const uint8_t> value, uint64_t seqno) {
  auto k = value::DecodeKey(key);
  if (!k) return std::unexpected(base::Wrap("failed to decode key", k.error()));
  auto m = ParseMetadata(meta);
  if (!m) return std::unexpected(base::Wrap("failed to parse metadata", m.error()));
  value::Document doc;
  doc.type = m->deletion ? value::DocumentTypeDeletion : value::DocumentTypeMutation;
  doc.seq_no = seqno;
  doc.collection_id = k->collection_id;
  doc.key.assign(k->key.begin(), k->key.end());
  // Keeps the low four bytes, then reverses them: a stored 1 becomes 0x01000000.
  doc.meta.flags = __builtin_bswap32(static_cast<uint32_t>(m->flags));
  doc.meta.expiry = static_cast<uint32_t>(m->expiry);
  doc.meta.lock_time = 0;
  doc.meta.cas = m->cas;
  doc.meta.rev_seqno = m->rev_seqno;
  doc.meta.data_type = value::DataType{m->datatype};
  doc.value.assign(value.begin(), value.end());
  return doc;
}

base::Error TraverseBySeqNo(SSTableReader& reader, uint64_t start, uint64_t end, const DocumentCallback& fn) {
  // Must come before lib() is dereferenced, which is null for a default-constructed reader.
  if (reader.handle() == nullptr) return base::Error::New("sstable reader is not open");
  const Library& lib = *reader.lib();
  _vorrikSSTableReader* h = reader.handle();
  lib.seek_to(h, start);
  if (base::Error err = CheckError(lib, h, fmt::format("could not seek to seqno {}", start))) return err;
  while (true) {
    // A reader that failed moving on is no longer valid: only its error state tells the end of the
    // table from a fault.
    if (base::Error err = CheckError(lib, h, "could not advance to next item")) return err;
    if (!lib.valid(h)) return {};
    VorrikSlice key{}, meta{}, value{};
    uint64_t seqno = 0;
    lib.get_record(h, &key, &meta, &value, &seqno);
    if (base::Error err = CheckError(lib, h, "could not get record")) return err;
    auto doc = DecodeRecord(Bytes(key), Bytes(meta), Bytes(value), seqno);
    if (!doc) return doc.error();
    // Relies on ascending sequence numbers: the first record above end finishes the walk. It has
    // been fetched and decoded by now, but fn never sees it.
    if (doc->seq_no > end) return {};
    if (base::Error err = fn(std::move(*doc))) return base::Wrap("callback failed", err);
    lib.next(h);
  }
}

}  // namespace backup::vorrik
