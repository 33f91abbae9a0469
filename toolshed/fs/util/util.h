// File-system functions through which the system reads and writes its own files.
//
// Guarantees:
// - Modes are explicit: a mode of 0 means DefaultFileMode / DefaultDirMode, and the mode given is
//   set exactly, whatever the process's permission mask.
// - WriteFile and WriteJSONFile end with a flush of the file to stable storage.
// - Atomic replaces a file through a temporary sibling and a rename: readers see the whole old
//   content or the whole new one, never a partial write. The new content is flushed before the
//   rename and the directory after it, so a crash cannot leave a renamed but empty file. A failed
//   Atomic leaves the target untouched and removes its temporary file.
// - Operating-system failures come back as PathError / LinkError values with the operation and
//   path in their text ("open /x: no such file or directory"); ErrNotExist, ErrExist and
//   ErrPermission are reachable through their chains. No other wrapping is added.
//
// The functions hold no state and may be called from any thread; two concurrent Atomic calls on
// one target each use their own temporary file and the last rename wins. A File belongs to one
// owner at a time and is not safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"

#include "base/error.h"

namespace toolshed::fs::util {

inline constexpr mode_t DefaultFileMode = 0660;
inline constexpr mode_t DefaultDirMode = 0770;

inline const base::Error ErrNotFile = base::Error::New("not a file");
inline const base::Error ErrNotDir = base::Error::New("not a directory");

// Conditions of operating-system failures, found with base::Is through a PathError's chain.
inline const base::Error ErrNotExist = base::Error::New("file does not exist");
inline const base::Error ErrExist = base::Error::New("file already exists");
inline const base::Error ErrPermission = base::Error::New("permission denied");
// A read or copy that ran into the end of the file before the bytes it was asked for.
using base::ErrEOF;

// An operation on one path failed: "op path: reason".
struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;
  std::string Error() const;
};

// An operation on two paths failed: "op old new: reason".
struct LinkError {
  std::string op;
  std::string old_path;
  std::string new_path;
  int errnum = 0;
  std::string Error() const;
};

base::Error NewPathError(std::string op, std::string path, int errnum);
base::Error NewLinkError(std::string op, std::string old_path, std::string new_path, int errnum);

// Where copied bytes go. Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::string_view data) = 0;
  // A descriptor that Write writes to directly at its current offset, or -1. With one, copies
  // between files stay in the kernel.
  virtual int Fd() const { return -1; }
};

// An open file descriptor, closed when the File is destroyed (a failure then is not reported:
// call Close to see it).
class File final : public Writer {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File() override;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const override { return fd_; }
  const std::string& Name() const { return name_; }

  base::Error Write(std::string_view data) override;
  // Up to buf.size() bytes; 0 at the end of the file.
  base::Result<std::size_t> Read(std::span<char> buf);
  // lseek: the new offset.
  base::Result<int64_t> Seek(int64_t offset, int whence);
  // Flushes the file's data and metadata to stable storage.
  base::Error Sync();
  // Sync that a done context ends early: it waits for the data's writeback in chunks of
  // kCopyChunkSize, looking at ctx before each, and then flushes as Sync does. A context done first
  // gives its error, and nothing is known to be durable then.
  base::Error Sync(const base::Context& ctx);
  // Starts writing the file's dirty pages out without waiting for them: a Sync that follows waits
  // only for what is still in flight. Makes nothing durable by itself.
  base::Error StartWriteback();
  base::Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// True for a directory; false and no error when nothing is there; ErrNotDir for anything else.
base::Result<bool> DirExists(const std::string& path);
// True for an entry that is not a directory; false and no error when nothing is there; ErrNotFile
// for a directory.
base::Result<bool> FileExists(const std::string& path);
base::Result<int64_t> FileSize(const std::string& path);

// Creates the directory (with parents, every missing one) and sets its mode to exactly `mode`;
// with parents only the last directory gets the explicit mode. With ignore_exists an existing
// directory is no error, but an existing entry of another kind still is.
base::Error Mkdir(const std::string& path, mode_t mode, bool parents, bool ignore_exists);

// Opens with `flags` plus create and truncate, then sets the mode to exactly `mode`.
base::Result<File> CreateFile(const std::string& path, int flags, mode_t mode);
// CreateFile for reading and writing with DefaultFileMode.
base::Result<File> Create(const std::string& path);

// Creates, writes all of data and flushes to stable storage. A failure of the final close is not
// reported (the data is on disk by then).
base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// WriteFile of the value's JSON (base/json.h: Go's encoding, "<", ">", "&", U+2028 and U+2029
// escaped) and a newline. A value that cannot be encoded writes nothing.
template <class T>
base::Error WriteJSONFile(const std::string& path, const T& value, mode_t mode) {
  base::Result<std::string> text = base::Marshal(value);
  if (!text) return text.error();
  text->push_back('\n');
  return WriteFile(path, *text, mode);
}
// Decodes the first JSON value of the file; anything after it is ignored.
base::Error ReadJSONFile(const std::string& path, nlohmann::json& target);
base::Error ReadJSONFile(const std::string& path, nlohmann::ordered_json& target);
// The text of the file's first JSON value, as ReadJSONFile reads it: leading white space skipped,
// anything after the value left out. A value cut off by the end of the file is returned as far as
// it goes (decoding it then fails); a file of white space only gives ErrEOF.
base::Result<std::string> ReadFirstJSONValue(const std::string& path);
// ReadJSONFile into a C++ value, decoded with base::Unmarshal's rules (Go's).
template <class T>
base::Error ReadJSONFileInto(const std::string& path, T& target) {
  base::Result<std::string> text = ReadFirstJSONValue(path);
  if (!text) return text.error();
  if (base::Result<void> r = base::Unmarshal(*text, target); !r) return r.error();
  return {};
}

// The whole file; an empty path gives an empty result and no error.
base::Result<std::string> ReadIfProvided(const std::string& path);

// Flushes a file (or directory) to stable storage.
base::Error Sync(const std::string& path);

// Opens read-only for a sequential read of [offset, offset + length); the range is only a hint.
base::Result<File> OpenSeqAccess(const std::string& path, int64_t offset, int64_t length);

// The most that CopyFileRangeTo moves between two looks at its context.
inline constexpr int64_t kCopyChunkSize = int64_t{8} << 20;

// Copies `length` bytes from `offset` of the file into w (ErrEOF when the file ends first), or
// everything to the end of the file when length is 0. Into a file the copy stays in the kernel
// where the file system can do it and both offsets fall at the same place within a page; other
// copies go through a buffer. With a context the copy goes in chunks of at
// most kCopyChunkSize and stops with the context's error once it is done; what was copied by then
// stays in w.
base::Error CopyFileRangeTo(const std::string& path, int64_t offset, int64_t length, Writer& w);
base::Error CopyFileRangeTo(const base::Context& ctx, const std::string& path, int64_t offset, int64_t length,
                            Writer& w);
// CopyFileRangeTo with a context into a file that the caller syncs next: the writeback of each
// chunk starts as soon as the chunk is written, so the device writes while the copy goes on and
// the Sync waits for little more than the last chunk. Durability still comes from that Sync alone.
base::Error CopyFileRangeWriteBehind(const base::Context& ctx, const std::string& path, int64_t offset, int64_t length,
                                     File& out);

// For tests: the kernel copy is taken `calls` more times and then refused, as a file system that
// cannot copy between files refuses it, so the copies go on by read and write. A negative count
// (the default) never refuses. Process-wide.
void RefuseKernelCopyAfterForTest(int64_t calls);

// Replaces path atomically: fn writes the whole new content to the temporary path it is given
// ("temporary_<base>_<digits>" beside the target, created empty with mode 0600); the file is then
// flushed and renamed over path, and the directory flushed. fn's error is returned as is.
base::Error Atomic(const std::string& path, const std::function<base::Error(const std::string& temp_path)>& fn);

}  // namespace toolshed::fs::util
