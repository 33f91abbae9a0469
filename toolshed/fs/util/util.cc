#include "toolshed/fs/util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "toolshed/fs/util/dirs.h"

namespace toolshed::fs::util {

namespace {

// The system's error text in lower case, as the rest of the system's messages read.
std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (!desc) return fmt::format("errno {}", errnum);
  std::string text = desc;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The condition an errno stands for, as a cause the caller can test with base::Is.
base::Error Condition(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrExist;
    case EACCES:
    case EPERM:
      return ErrPermission;
    default:
      return {};
  }
}

base::Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("stat", path, errno));
  return st;
}

bool IsNotExist(const base::Error& err) { return base::Is(err, ErrNotExist); }

base::Result<File> Open(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  return File(fd, path);
}

base::Result<std::string> ReadAll(const std::string& path) {
  base::Result<File> f = Open(path, O_RDONLY);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    base::Result<std::size_t> n = f->Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The directory part and the last element of a path ("a" gives "." and "a").
std::pair<std::string, std::string> Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

template <class Json>
base::Error ReadJSON(const std::string& path, Json& target) {
  base::Result<std::string> text = ReadAll(path);
  if (!text) return text.error();
  try {
    // Reading from a stream stops after the first value instead of demanding the end of input.
    std::istringstream in(std::move(*text));
    in >> target;
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
  return {};
}

// A name for Atomic's temporary file; only needs to be unlikely to collide.
std::string TempName(const std::string& dir, const std::string& base) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{}{}temporary_{}_{}", dir, dir.ends_with('/') ? "" : "/", base, gen());
}

// The test hook's count of kernel copies still allowed; negative: no limit.
std::atomic<int64_t> kernel_copies_allowed{-1};

ssize_t KernelCopy(int in, int out, std::size_t n) {
  int64_t allowed = kernel_copies_allowed.load(std::memory_order_relaxed);
  while (allowed >= 0) {
    if (allowed == 0) {
      errno = EXDEV;
      return -1;
    }
    if (kernel_copies_allowed.compare_exchange_weak(allowed, allowed - 1, std::memory_order_relaxed)) break;
  }
  return ::copy_file_range(in, nullptr, out, nullptr, n, 0);
}

// Whether a kernel copy to the descriptor's current offset lines pages up with the source's. The
// kernel copies a range whose offsets differ within a page by splitting every page in two, which
// measured about a third slower than a read and a write through a buffer. An offset it cannot
// tell (not a seekable file) is left to the kernel to refuse.
bool PagesLineUp(int64_t src_offset, int dst_fd) {
  const off_t dst_offset = ::lseek(dst_fd, 0, SEEK_CUR);
  if (dst_offset < 0) return true;
  static const int64_t page = ::sysconf(_SC_PAGESIZE);
  return (src_offset - dst_offset) % page == 0;
}

// Copies as CopyFileRangeTo does; with write_behind, starts the writeback of `w`'s file after each
// chunk of at least kCopyChunkSize bytes (and after the last).
base::Error Copy(const base::Context& ctx, const std::string& path, int64_t offset, int64_t length, Writer& w,
                 File* write_behind) {
  if (base::Error err = ctx.Err()) return err;
  base::Result<File> in = OpenSeqAccess(path, offset, length);
  if (!in) return in.error();
  // A file just opened is at 0 already; not seeking then lets a pipe be the source.
  if (offset != 0)
    if (base::Result<int64_t> pos = in->Seek(offset, SEEK_SET); !pos) return pos.error();

  const bool to_end = length == 0;
  int64_t remaining = length;
  int64_t unflushed = 0;  // written since the last writeback was started
  // Only a hint: a refusal changes nothing, and a failed write shows in the caller's Sync.
  auto wrote = [&](int64_t n, bool last) {
    unflushed += n;
    if (!write_behind || unflushed == 0 || (!last && unflushed < kCopyChunkSize)) return;
    unflushed = 0;
    (void)write_behind->StartWriteback();
  };
  // In the kernel while it can and pages line up; anything it refuses (another file system, a
  // pipe, an appending destination) or leaves over goes through read and write below, which also
  // tell a real end of file from a file system that copies nothing. Both go in bounded chunks, so
  // that a cancelled copy stops after at most one of them.
  if (w.Fd() >= 0 && PagesLineUp(offset, w.Fd())) {
    while (to_end || remaining > 0) {
      if (base::Error err = ctx.Err()) return err;
      const std::size_t chunk =
          static_cast<std::size_t>(to_end ? kCopyChunkSize : std::min<int64_t>(remaining, kCopyChunkSize));
      const ssize_t n = KernelCopy(in->Fd(), w.Fd(), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      remaining -= n;
      wrote(n, !to_end && remaining == 0);
    }
  }
  // Big enough that a whole table copied this way costs few system calls; taken only when needed.
  constexpr int64_t kBuffer = int64_t{1} << 20;
  std::unique_ptr<char[]> buf;
  while (to_end || remaining > 0) {
    if (base::Error err = ctx.Err()) return err;
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kBuffer);
    const std::size_t want = static_cast<std::size_t>(to_end ? kBuffer : std::min(remaining, kBuffer));
    base::Result<std::size_t> n = in->Read(std::span<char>(buf.get(), want));
    if (!n) return n.error();
    if (*n == 0) {
      if (!to_end) return ErrEOF;
      wrote(0, true);
      return {};
    }
    if (base::Error err = w.Write(std::string_view(buf.get(), *n))) return err;
    remaining -= static_cast<int64_t>(*n);
    wrote(static_cast<int64_t>(*n), !to_end && remaining == 0);
  }
  return {};
}

}  // namespace

void RefuseKernelCopyAfterForTest(int64_t calls) { kernel_copies_allowed.store(calls); }

std::string PathError::Error() const { return fmt::format("{} {}: {}", op, path, ErrnoText(errnum)); }

std::string LinkError::Error() const {
  return fmt::format("{} {} {}: {}", op, old_path, new_path, ErrnoText(errnum));
}

base::Error NewPathError(std::string op, std::string path, int errnum) {
  return base::Error::From(PathError{std::move(op), std::move(path), errnum}, Condition(errnum));
}

base::Error NewLinkError(std::string op, std::string old_path, std::string new_path, int errnum) {
  return base::Error::From(LinkError{std::move(op), std::move(old_path), std::move(new_path), errnum},
                           Condition(errnum));
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> File::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(NewPathError("read", name_, errno));
  }
}

base::Result<int64_t> File::Seek(int64_t offset, int whence) {
  const off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return std::unexpected(NewPathError("seek", name_, errno));
  return pos;
}

base::Error File::Sync() {
  if (::fsync(fd_) != 0) return NewPathError("sync", name_, errno);
  return {};
}

base::Error File::Sync(const base::Context& ctx) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return NewPathError("sync", name_, errno);
  constexpr unsigned kWaitForRange = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (off_t at = 0; at < st.st_size; at += kCopyChunkSize) {
    if (base::Error err = ctx.Err()) return err;
    if (::sync_file_range(fd_, at, std::min<off_t>(kCopyChunkSize, st.st_size - at), kWaitForRange) != 0)
      return NewPathError("sync", name_, errno);
  }
  if (base::Error err = ctx.Err()) return err;
  return Sync();
}

base::Error File::StartWriteback() {
  // The whole file: pages already on their way are skipped, so this costs little per chunk.
  if (::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return NewPathError("sync", name_, errno);
  return {};
}

base::Error File::Close() {
  if (fd_ < 0) return NewPathError("close", name_, EBADF);
  // The descriptor is gone whatever close reports, so it is never closed twice.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return NewPathError("close", name_, errno);
  return {};
}

base::Result<bool> DirExists(const std::string& path) {
  base::Result<struct stat> st = Stat(path);
  if (!st) return IsNotExist(st.error()) ? base::Result<bool>(false) : std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return std::unexpected(ErrNotDir);
  return true;
}

base::Result<bool> FileExists(const std::string& path) {
  base::Result<struct stat> st = Stat(path);
  if (!st) return IsNotExist(st.error()) ? base::Result<bool>(false) : std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return std::unexpected(ErrNotFile);
  return true;
}

base::Result<int64_t> FileSize(const std::string& path) {
  base::Result<struct stat> st = Stat(path);
  if (!st) return std::unexpected(st.error());
  return st->st_size;
}

base::Error Mkdir(const std::string& path, mode_t mode, bool parents, bool ignore_exists) {
  if (mode == 0) mode = DefaultDirMode;
  base::Error err;
  if (parents) {
    err = MkdirAll(path, mode, /*sync=*/false);
  } else if (::mkdir(path.c_str(), mode) != 0) {
    err = NewPathError("mkdir", path, errno);
  }
  if (err) {
    const PathError* pe = base::As<PathError>(err);
    const bool exists = pe && pe->errnum == EEXIST;
    // An existing file is not the directory the caller asked for: never chmod it as one.
    base::Result<bool> is_dir = exists && ignore_exists ? DirExists(path) : base::Result<bool>(false);
    if (!is_dir.value_or(false)) return err;
  }
  if (::chmod(path.c_str(), mode) != 0) return NewPathError("chmod", path, errno);
  return {};
}

base::Result<File> CreateFile(const std::string& path, int flags, mode_t mode) {
  if (mode == 0) mode = DefaultFileMode;
  base::Result<File> f = Open(path, flags | O_CREAT | O_TRUNC, mode);
  if (!f) return f;
  // open applies the permission mask; the caller's mode must hold exactly.
  if (::fchmod(f->Fd(), mode) != 0) return std::unexpected(NewPathError("chmod", path, errno));
  return f;
}

base::Result<File> Create(const std::string& path) { return CreateFile(path, O_RDWR, DefaultFileMode); }

base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  base::Result<File> f = CreateFile(path, O_WRONLY, mode);
  if (!f) return f.error();
  if (base::Error err = f->Write(data)) return err;
  return f->Sync();
}

base::Error ReadJSONFile(const std::string& path, nlohmann::json& target) { return ReadJSON(path, target); }

base::Error ReadJSONFile(const std::string& path, nlohmann::ordered_json& target) { return ReadJSON(path, target); }

base::Result<std::string> ReadFirstJSONValue(const std::string& path) {
  base::Result<std::string> text = ReadAll(path);
  if (!text) return text;
  const std::string& t = *text;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < t.size() && is_space(t[begin])) ++begin;
  if (begin == t.size()) return std::unexpected(ErrEOF);

  const char first = t[begin];
  std::size_t end = t.size();  // a value cut off by the end of the file runs to it
  if (first == '"') {
    for (std::size_t i = begin + 1; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        end = i + 1;
        break;
      }
    }
  } else if (first == '{' || first == '[') {
    // Brackets count outside strings only.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = begin; i < t.size(); ++i) {
      const char c = t[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        end = i + 1;
        break;
      }
    }
  } else {
    // A number or a literal: up to the first character that cannot continue it.
    const bool number = first == '-' || (first >= '0' && first <= '9');
    auto continues = [number](char c) {
      if (number) return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      return c >= 'a' && c <= 'z';
    };
    end = begin + 1;
    while (end < t.size() && continues(t[end])) ++end;
  }
  return t.substr(begin, end - begin);
}

base::Result<std::string> ReadIfProvided(const std::string& path) {
  if (path.empty()) return std::string();
  return ReadAll(path);
}

base::Error Sync(const std::string& path) {
  base::Result<File> f = Open(path, O_RDONLY);
  if (!f) return f.error();
  return f->Sync();
}

base::Result<File> OpenSeqAccess(const std::string& path, int64_t offset, int64_t length) {
  base::Result<File> f = Open(path, O_RDONLY);
  // Only a read-ahead hint: a refusal changes nothing about the reads.
  if (f) (void)::posix_fadvise(f->Fd(), offset, length, POSIX_FADV_SEQUENTIAL);
  return f;
}

base::Error CopyFileRangeTo(const std::string& path, int64_t offset, int64_t length, Writer& w) {
  return CopyFileRangeTo(base::Context::Background(), path, offset, length, w);
}

base::Error CopyFileRangeTo(const base::Context& ctx, const std::string& path, int64_t offset, int64_t length,
                            Writer& w) {
  return Copy(ctx, path, offset, length, w, nullptr);
}

base::Error CopyFileRangeWriteBehind(const base::Context& ctx, const std::string& path, int64_t offset, int64_t length,
                                     File& out) {
  return Copy(ctx, path, offset, length, out, &out);
}

base::Error Atomic(const std::string& path, const std::function<base::Error(const std::string& temp_path)>& fn) {
  const auto [dir, base_name] = Split(path);
  std::string temp;
  base::Result<File> created = std::unexpected(base::Error());
  // A collision draws another name; anything else is a real failure.
  for (int tries = 0; tries < 10000; ++tries) {
    temp = TempName(dir, base_name);
    created = Open(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created) break;
    const PathError* pe = base::As<PathError>(created.error());
    if (!pe || pe->errnum != EEXIST) break;
  }
  if (!created) return created.error();

  // From here on a failure must not leave the temporary file behind.
  base::Error err = created->Close();
  if (!err) err = fn(temp);
  if (!err) err = Sync(temp);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = NewLinkError("rename", temp, path, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The rename is durable only once the directory is.
  return Sync(dir);
}

}  // namespace toolshed::fs::util
