// The reader behind the C interface: the table is mapped read-only and records are decoded in
// place, each checked against its CRC32C and against the ascending order of sequence numbers as
// the reader reaches it. Nothing throws across the C interface: a failure to allocate puts the
// reader in its error state.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crc32c/crc32c.h"
#include "standin/vorrik/sstable_format.h"
#include "standin/vorrik/vorrik_shared.h"

struct VorrikSSTableReader {
  std::string file;
  std::string_view table;  // the mapping; empty when none
  bool failed = false;
  std::string error;  // the failure's text (empty only when even that could not be allocated)
  bool valid = false;
  standin::vorrik::RecordView current;
  std::optional<uint64_t> before;  // sequence number of the record before the current one

  ~VorrikSSTableReader() {
    if (!table.empty()) ::munmap(const_cast<char*>(table.data()), table.size());
  }

  void Fail(std::string_view why) noexcept {
    valid = false;
    if (failed) return;
    failed = true;
    try {
      error = fmt::format("sstable {}: {}", file, why);
    } catch (...) {
    }
  }

  void Open(const char* dir, uint64_t table_id) {
    file = fmt::format("{}/sstable.{}.data", dir, table_id);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("open: {}", std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("stat: {}", std::strerror(err)));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < standin::vorrik::kHeaderSize) {
      ::close(fd);
      return Fail(fmt::format("{} bytes, too short for the table header", size));
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);
    if (p == MAP_FAILED) return Fail(fmt::format("mmap: {}", std::strerror(err)));
    table = std::string_view(static_cast<const char*>(p), size);
    if (std::string why = standin::vorrik::CheckHeader(table); !why.empty()) Fail(why);
  }

  // Positions on the record at `at`, or past the last one when `at` is the end of the table.
  void Load(std::size_t at) {
    if (at == table.size()) {
      valid = false;
      return;
    }
    auto rec = standin::vorrik::DecodeRecord(table, at);
    if (!rec) return Fail(rec.error());
    if (before && rec->seqno <= *before)
      return Fail(fmt::format("record at offset {} has sequence number {}, not above the previous {}", at,
                              rec->seqno, *before));
    current = *rec;
    valid = true;
  }

  void SeekTo(uint64_t seqno) {
    if (failed) return;
    // Forward from the current record when the target is not behind it, else from the start.
    if (!valid || current.seqno > seqno) {
      before.reset();
      Load(standin::vorrik::kHeaderSize);
    }
    while (valid && current.seqno < seqno) Next();
  }

  void Next() {
    if (!valid || failed) return;
    before = current.seqno;
    Load(current.end);
  }
};

namespace {

// Runs fn on the reader; anything thrown (memory running out) ends in the error state.
template <class Fn>
void Guarded(_vorrikSSTableReader* reader, Fn fn) noexcept {
  if (!reader) return;
  try {
    fn(*reader);
  } catch (const std::bad_alloc&) {
    reader->Fail("out of memory");
  } catch (...) {
    reader->Fail("unexpected failure");
  }
}

}  // namespace

extern "C" {

void InitVorrikExecutionEnv(void) {
  // Settles the checksum code's choice of instruction; nothing else is process-wide.
  (void)crc32c::HardwareAccelerated();
}

_vorrikSSTableReader* NewVorrikSSTableReader(const char* path, uint64_t table_id) {
  auto* r = new (std::nothrow) VorrikSSTableReader;
  if (!r) return nullptr;
  if (!path) {
    r->Fail("no directory given");
    return r;
  }
  Guarded(r, [&](VorrikSSTableReader& self) { self.Open(path, table_id); });
  return r;
}

bool VSR_HasError(_vorrikSSTableReader* reader) { return !reader || reader->failed; }

char* VSR_GetError(_vorrikSSTableReader* reader) {
  std::string_view text = reader ? std::string_view(reader->error) : "no reader";
  if (reader && reader->failed && text.empty()) text = "out of memory";
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void VSR_SeekTo(_vorrikSSTableReader* reader, uint64_t seqno) {
  Guarded(reader, [&](VorrikSSTableReader& self) { self.SeekTo(seqno); });
}

bool VSR_Valid(_vorrikSSTableReader* reader) { return reader && reader->valid && !reader->failed; }

void VSR_GetRecord(_vorrikSSTableReader* reader, VorrikSlice* key, VorrikSlice* meta, VorrikSlice* value,
                   uint64_t* seqno) {
  const bool ok = VSR_Valid(reader);
  if (reader && !ok) reader->Fail("no current record");
  const standin::vorrik::RecordView none;
  const standin::vorrik::RecordView& rec = ok ? reader->current : none;
  if (key) *key = VorrikSlice{rec.key.data(), rec.key.size()};
  if (meta) *meta = VorrikSlice{rec.meta.data(), rec.meta.size()};
  if (value) *value = VorrikSlice{rec.value.data(), rec.value.size()};
  if (seqno) *seqno = rec.seqno;
}

void VSR_Next(_vorrikSSTableReader* reader) {
  Guarded(reader, [](VorrikSSTableReader& self) { self.Next(); });
}

void DeleteVorrikSSTableReader(_vorrikSSTableReader* reader) { delete reader; }

}  // extern "C"
