/*
 * Collects entries in a spool file, has libzip turn them into a zip, then patches the finished
 * file. CreateEntry gives libzip a source that describes a range of the spool, and Write appends
 * to the spool and lengthens the newest range. Ranges lie back to back, so an entry can grow only
 * until the next one starts. Close makes libzip read the ranges, after which ClearEntryTimes finds
 * the central directory and zeroes the time fields there and in each local header. The spool
 * descriptor must stay open until libzip is done with the sources.
 */
#include "backup/cmd/tidewatch/cmd/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/utils/ziputil/ziputil.h"
#include "toolshed/fs/util/util.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fsutil = toolshed::fs::util;
namespace ziputil = utils::ziputil;
using ziputil::ZipError;

base::Error Malformed(std::string_view what) { return base::Error::New(fmt::format("malformed zip: {}", what)); }

// Values are put together byte by byte, so neither the host's byte order nor alignment matters:
// the bytes 50 4b give 0x4b50. The caller guarantees that the bytes exist.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift; as a promoted int, a value of 0x8000 or more would
// not fit after shifting by 16.
uint32_t Le32(const unsigned char* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// All of buf from offset, or the read's failure (ErrEOF when the file ends first).
base::Error ReadAt(int fd, const std::string& name, std::span<unsigned char> buf, uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop goes on from done. It leaves the
  // descriptor's file position alone, and an empty buf succeeds without a call.
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsutil::NewPathError("read", name, errno);
    if (n == 0) return fsutil::ErrEOF;
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes all of buf, resuming after short writes and interrupts. On failure a first part of buf
// may already be in the file.
base::Error WriteAt(int fd, const std::string& name, std::span<const unsigned char> buf, uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsutil::NewPathError("write", name, errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

constexpr std::array<unsigned char, 4> kNoTime = {0, 0, 0, 0};
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
// Sizes of the fixed parts: the end record may be followed by a comment, and a central header by
// its name, extra field and comment.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;

struct CentralDirectory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Where the central directory is, from the end records (zip64 ones when the plain record is full).
base::Result<CentralDirectory> FindCentralDirectory(int fd, const std::string& name, uint64_t file_size) {
  // The record's comment length has 16 bits, so the record starts within the last 22 + 65535 =
  // 65557 bytes; a shorter file is read whole.
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndSize + 0xFFFF);
  std::vector<unsigned char> tail(tail_size);
  if (base::Error err = ReadAt(fd, name, tail, file_size - tail_size)) return std::unexpected(err);
  std::size_t at = tail.size();
  // Searches backwards from the last place where a whole record fits. The start is one too high
  // because the condition decrements before the body runs: a 22-byte tail starts at 1 and tests
  // index 0, and a shorter tail tests nothing.
  for (std::size_t i = tail.size() >= kEndSize ? tail.size() - kEndSize + 1 : 0; i-- > 0;) {
    // The signature's bytes can also occur inside a comment or entry data, so a match counts only
    // if the record and its stated comment end exactly at the end of the file.
    if (Le32(&tail[i]) == kEndSig && i + kEndSize + Le16(&tail[i + 20]) == tail.size()) {
      at = i;
      break;
    }
  }
  if (at == tail.size()) return std::unexpected(Malformed("no end of central directory"));
  const unsigned char* end = &tail[at];
  CentralDirectory cd{Le16(end + 10), Le32(end + 12), Le32(end + 16)};
  if (cd.entries == 0xFFFF || cd.size == 0xFFFFFFFF || cd.offset == 0xFFFFFFFF) {
    // Turns the index in tail into a file offset: with 100000 bytes the tail begins at 34443, so
    // index 65535 is offset 99978. The locator sits directly before that, and the next check keeps
    // the unsigned subtraction from wrapping.
    const uint64_t end_offset = file_size - tail_size + at;
    std::array<unsigned char, 20> locator{};
    if (end_offset < locator.size()) return std::unexpected(Malformed("no zip64 locator"));
    if (base::Error err = ReadAt(fd, name, locator, end_offset - locator.size())) return std::unexpected(err);
    if (Le32(locator.data()) != kZip64LocatorSig) return std::unexpected(Malformed("no zip64 locator"));
    std::array<unsigned char, 56> end64{};
    // Bytes 8 to 15 of the locator hold the file offset of the zip64 end record.
    if (base::Error err = ReadAt(fd, name, end64, Le64(&locator[8]))) return std::unexpected(err);
    if (Le32(end64.data()) != kZip64EndSig) return std::unexpected(Malformed("no zip64 end of central directory"));
    cd = {Le64(&end64[32]), Le64(&end64[40]), Le64(&end64[48])};
  }
  return cd;
}

// The local header's offset of the central header at h: the zip64 extra field holds it when the
// header's own field is full, after whichever of the two sizes are full too.
base::Result<uint64_t> LocalHeaderOffset(const unsigned char* h) {
  // The caller has checked that the whole header, with name, extra field and comment, lies in its
  // buffer.
  const uint64_t offset = Le32(h + 42);
  if (offset != 0xFFFFFFFF) return offset;
  const unsigned char* extra = h + kCentralHeaderSize + Le16(h + 28);
  const unsigned char* extra_end = extra + Le16(h + 30);
  // Each extra field is a 2-byte id, a 2-byte size and then that many bytes. A field that runs
  // past the end stops the walk and ends in the error below.
  while (extra + 4 <= extra_end) {
    const uint16_t id = Le16(extra);
    const uint16_t size = Le16(extra + 2);
    const unsigned char* field = extra + 4;
    if (field + size > extra_end) break;
    if (id == 0x0001) {
      std::size_t skip = 0;
      // A size is present here only if its 32-bit place is all ones. With both full, skip is 16
      // and the field needs at least 24 bytes; with neither, the offset comes first.
      if (Le32(h + 24) == 0xFFFFFFFF) skip += 8;
      if (Le32(h + 20) == 0xFFFFFFFF) skip += 8;
      if (skip + 8 > size) break;
      return Le64(field + skip);
    }
    extra = field + size;
  }
  return std::unexpected(Malformed("no zip64 offset of a local header"));
}

// Sets the DOS time and date of every entry to zero, in its local and its central header.
base::Error ClearEntryTimes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, errno);
  fsutil::File file(fd, path);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("stat", path, errno);

  base::Result<CentralDirectory> cd = FindCentralDirectory(fd, path, static_cast<uint64_t>(st.st_size));
  if (!cd) return cd.error();
  std::vector<unsigned char> dir(cd->size);
  if (base::Error err = ReadAt(fd, path, dir, cd->offset)) return err;

  std::size_t pos = 0;
  for (uint64_t i = 0; i < cd->entries; ++i) {
    if (pos + kCentralHeaderSize > dir.size() || Le32(&dir[pos]) != kCentralHeaderSig)
      return Malformed("central directory ends early");
    unsigned char* h = &dir[pos];
    // Name, extra field and comment have variable lengths, so their sum with the fixed part gives
    // the distance to the next header.
    const std::size_t header_size = kCentralHeaderSize + Le16(h + 28) + Le16(h + 30) + Le16(h + 32);
    if (pos + header_size > dir.size()) return Malformed("central directory ends early");
    // Time and date are two bytes each, at offset 12 here and at offset 10 in the local header.
    // This changes the copy in memory; the file's directory is written after the loop.
    std::memset(h + 12, 0, 4);

    base::Result<uint64_t> local = LocalHeaderOffset(h);
    if (!local) return local.error();
    std::array<unsigned char, 4> sig{};
    if (base::Error err = ReadAt(fd, path, sig, *local)) return err;
    // Checking the signature before the write keeps a wrong offset from overwriting four bytes of
    // an entry's data.
    if (Le32(sig.data()) != kLocalHeaderSig) return Malformed("no local header where the central directory says");
    if (base::Error err = WriteAt(fd, path, kNoTime, *local + 10)) return err;
    pos += header_size;
  }
  if (base::Error err = WriteAt(fd, path, dir, cd->offset)) return err;
  return file.Close();
}

}  // namespace

// An entry's bytes in the spool, which libzip reads back while it writes the archive.
struct ZipWriter::Entry final : ziputil::EntrySource {
  // Borrowed from the writer, which closes it; the entry does not.
  int spool;
  uint64_t start;
  // Grows with each Write while this entry is the current one.
  uint64_t length = 0;
  uint64_t pos = 0;

  Entry(int fd, uint64_t at) : spool(fd), start(at) {}

  // Rewinding here lets the source be read from its start each time it is opened.
  base::Error Open() override {
    pos = 0;
    return {};
  }
  base::Result<std::size_t> Read(char* data, std::size_t len) override {
    // Cuts the read at the entry's end, since the next entry's bytes follow directly: with length
    // 10 and pos 8, a request for 8192 gets 2. At the end the result is 0.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(len, length - pos));
    if (base::Error err = ReadAt(spool, "spool", std::span(reinterpret_cast<unsigned char*>(data), n), start + pos))
      return std::unexpected(err);
    pos += n;
    return n;
  }
  std::optional<uint64_t> Size() const override { return length; }
};

base::Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(std::string path, mode_t mode) {
  // Made and closed before libzip is involved, so a path that cannot be created fails here and not
  // at Close.
  base::Result<fsutil::File> created = fsutil::CreateFile(path, O_WRONLY | O_CLOEXEC, mode);
  if (!created) return std::unexpected(created.error());
  if (base::Error err = created->Close()) return std::unexpected(err);

  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return std::unexpected(ZipError(code));

  std::string spool_name = path + ".spool-XXXXXX";
  const int spool = ::mkostemp(spool_name.data(), O_CLOEXEC);
  if (spool < 0) {
    // Saved first because zip_discard may change errno.
    const int errnum = errno;
    zip_discard(archive);
    return std::unexpected(fsutil::NewPathError("create", spool_name, errnum));
  }
  ::unlink(spool_name.c_str());
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(path), mode, archive, spool));
}

// The archive goes first because its sources refer to the spool. After Close both members hold
// their empty values and nothing is left to do.
ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (spool_ >= 0) ::close(spool_);
}

base::Error ZipWriter::CreateEntry(const std::string& name) {
  if (archive_ == nullptr) return base::Error::New("zip writer is closed");
  current_ = nullptr;  // a refused entry takes no bytes, and no other entry takes them either
  auto owned = std::make_unique<Entry>(spool_, spooled_);
  // Ownership moves into the source below; this plain pointer is kept so that Write can lengthen
  // the entry.
  Entry* entry = owned.get();
  zip_source_t* source = ziputil::NewSource(archive_, std::move(owned));
  if (source == nullptr) return ZipError(zip_strerror(archive_));
  // On success the archive takes over the source. Without the overwrite flag a name already
  // present is refused.
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);  // frees the entry
    return ZipError(zip_strerror(archive_));
  }
  current_ = entry;
  ++entries_;
  // The entry is already part of the archive at this point, so it is counted and made current
  // before the method is set.
  if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
    return ZipError(zip_strerror(archive_));
  return {};
}

base::Error ZipWriter::Write(std::string_view data) {
  if (current_ == nullptr) return base::Error::New(archive_ == nullptr ? "zip writer is closed" : "no zip entry to write");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Both counters move only after the whole write succeeded, so the bytes of a failed write belong
  // to no entry and the next write covers them. Writes of 5 and 2 bytes to a first entry give it
  // start 0 and length 7, and the next entry starts at 7.
  if (base::Error err = WriteAt(spool_, path_ + " spool", std::span(bytes, data.size()), spooled_)) return err;
  spooled_ += data.size();
  current_->length += data.size();
  return {};
}

base::Error ZipWriter::Close() {
  if (archive_ == nullptr) return base::Error::New("zip writer is closed");
  // Cleared before anything can fail, so later calls report a closed writer and the destructor
  // does not discard the archive again.
  zip_t* archive = std::exchange(archive_, nullptr);
  current_ = nullptr;
  base::Error err;
  if (entries_ == 0) {
    zip_discard(archive);
    err = ziputil::WriteEmptyZip(path_);
  } else if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive allocated, so its error text is read first and the
    // archive then discarded; a successful one frees it.
    err = ZipError(zip_strerror(archive));
    zip_discard(archive);
  } else {
    err = ClearEntryTimes(path_);
  }
  ::close(std::exchange(spool_, -1));
  // Reached for the empty archive too; an earlier error is kept and skips the mode change.
  if (!err && ::chmod(path_.c_str(), mode_) != 0) err = fsutil::NewPathError("chmod", path_, errno);
  return err;
}

}  // namespace backup::cmd::tidewatch::cmd
