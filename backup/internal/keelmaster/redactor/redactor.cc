/*
 * Copies a zip entry by entry, passing the contents through a salted StreamRedactor. New settles
 * the salt, its hash and the output names; Redact then opens the source, empties the target and
 * queues one RedactedEntry per file entry. Hardly any data moves until zip_close, when libzip
 * opens, reads and closes the queued entries. The source archive, the salt, the header line and
 * the shared failure slot are borrowed by those entries, so they must outlive the copy.
 */
#include "backup/internal/keelmaster/redactor/redactor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/keelmaster/redactor/stream.h"
#include "backup/internal/utils/messages.h"
#include "backup/internal/utils/ziputil/ziputil.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/utils/crypto/random/random.h"

namespace backup::keelmaster::redactor {
namespace {

using utils::ziputil::ZipError;

// 62 characters; 16 draws give 62^16 combinations, about 95 bits.
constexpr std::string_view kSaltCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kSaltLength = 16;
// Both the size of one read from a source entry and the amount of delivered output that may pile
// up before it is erased.
constexpr std::size_t kReadChunk = 64 * 1024;

// The lexically shortest equal path, as Go's path.Clean.
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The "<=" gives one last pass at the end of the path, where an empty part is skipped. An empty
  // path takes just that pass and ends as ".".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      // Only a real name can be cancelled: "/a/b/../c" gives "/a/c". A kept ".." is not popped, so
      // the relative "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // Reached for relative paths only; at the root of a rooted path a ".." is dropped, so
        // "/../x" gives "/x".
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out.append(i ? "/" : "").append(parts[i]);
  return out.empty() ? "." : out;
}

// The source's directory joined with "redacted-" and the source's file name.
std::string RedactedPath(std::string_view source) {
  std::string_view trimmed = source;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  // The directory keeps its slash and the format adds another, which CleanPath merges:
  // "/var/logs.zip" gives "/var/redacted-logs.zip". A bare "logs.zip" goes through
  // "./redacted-logs.zip" to "redacted-logs.zip".
  const std::string_view dir = slash == std::string_view::npos ? "." : trimmed.substr(0, slash + 1);
  const std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  return CleanPath(fmt::format("{}/redacted-{}", dir, base));
}

// The path's file name without the extension (from its last '.' on).
std::string NameWithoutExtension(std::string_view path) {
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path is taken as the
  // file name.
  std::string_view base = path.substr(path.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

// The entry's name below the top folder; ".." cannot climb out of it.
std::string EntryName(std::string_view top, std::string_view name) {
  // The leading slash makes the path rooted, so "../../etc/x" cleans to "/etc/x" and becomes
  // "etc/x" under the top folder. The result starts with '/', so substr(1) is in range.
  const std::string inner = CleanPath("/" + std::string(name)).substr(1);
  return inner.empty() ? std::string(top) : fmt::format("{}/{}", top, inner);
}

// Creates the file (0666 less the creation mask) or empties it, keeping its permissions.
base::Error CreateEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return toolshed::fs::util::NewPathError("open", path, errno);
  ::close(fd);
  return {};
}

// One entry of the copy: libzip pulls its bytes while it writes the copy (at zip_close), and this
// source reads the source entry in pieces and redacts them on the way.
class RedactedEntry final : public utils::ziputil::EntrySource {
 public:
  // Only the name is copied. The archive, both views and the failure slot belong to the caller and
  // must stay valid until the copy is closed or discarded.
  RedactedEntry(zip_t* archive, zip_uint64_t index, std::string name, std::string_view salt,
                std::string_view first_line, base::Error* failure)
      : archive_(archive), index_(index), name_(std::move(name)), salt_(salt), first_line_(first_line),
        failure_(failure) {}
  ~RedactedEntry() override { Close(); }

  // Starts the entry from its beginning each time, so a repeated open gives the header line and a
  // fresh redactor again.
  base::Error Open() override {
    Close();
    file_ = zip_fopen_index(archive_, index_, 0);
    if (file_ == nullptr) return Fail(zip_strerror(archive_));
    const std::string name = name_;
    stream_ = std::make_unique<StreamRedactor>(salt_, [name] {
      utils::Warnf("(Redactor)", "Number of opening and closing tags do not match in file '{}'. Check for data leakage\n",
                   name);
    });
    // The header goes straight into the output buffer, so it comes before the entry's text and is
    // not redacted itself.
    out_.assign(first_line_);
    pos_ = 0;
    done_ = false;
    return {};
  }

  // Fills the buffer until len bytes are ready or the entry ends, so a count below len means the
  // end was reached. Needs a successful Open first.
  base::Result<std::size_t> Read(char* data, std::size_t len) override {
    while (out_.size() - pos_ < len && !done_) {
      char chunk[kReadChunk];
      const zip_int64_t n = zip_fread(file_, chunk, sizeof chunk);
      if (n < 0) return std::unexpected(Fail(zip_file_strerror(file_)));
      if (n == 0) {
        // Finish gets the buffer so that text the redactor still holds at the end of the entry can
        // be added before done_ stops the loop.
        stream_->Finish(out_);
        done_ = true;
      } else {
        // Redacted text can differ in length from the chunk, so the loop tests what is in the
        // buffer and not how much was read.
        stream_->Write(std::string_view(chunk, static_cast<std::size_t>(n)), out_);
      }
    }
    const std::size_t count = std::min<std::size_t>(len, out_.size() - pos_);
    std::memcpy(data, out_.data() + pos_, count);
    pos_ += count;
    // A drained buffer is simply reset. Otherwise the delivered front is erased only from 64 KiB
    // on: with 8 KiB reads that is every eighth one, which saves moving the remainder each time.
    if (pos_ == out_.size()) {
      out_.clear();
      pos_ = 0;
    } else if (pos_ >= kReadChunk) {
      out_.erase(0, pos_);
      pos_ = 0;
    }
    return count;
  }

  // May run repeatedly, as Open and the destructor call it too; the null check keeps the handle
  // from being closed twice.
  void Close() override {
    if (file_ != nullptr) zip_fclose(file_);
    file_ = nullptr;
    stream_.reset();
    std::string().swap(out_);  // thousands of entries wait their turn: hold no buffer meanwhile
  }

 private:
  // Keeps the first failure for Redact, which prefers it to the text zip_close leaves on the
  // archive, and also returns it to the caller.
  base::Error Fail(std::string text) {
    base::Error err = ZipError(std::move(text));
    if (!*failure_) *failure_ = err;
    return err;
  }

  zip_t* archive_;
  zip_uint64_t index_;
  std::string name_;
  std::string_view salt_;
  std::string_view first_line_;
  base::Error* failure_;  // the first failure of any entry, which Redact returns

  zip_file_t* file_ = nullptr;
  std::unique_ptr<StreamRedactor> stream_;
  std::string out_;  // redacted bytes not yet handed to libzip, from pos_ on
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

base::Result<Redactor> Redactor::New(std::string source_zip, std::string salt) {
  if (salt.empty()) {
    utils::Warnf("(Redactor)", "Automatically generating salt. This will make it difficult to cross reference logs\n");
    base::Result<std::vector<char>> drawn = toolshed::utils::crypto::random::Selection(kSaltCharacters, kSaltLength);
    if (!drawn) return std::unexpected(drawn.error());
    salt.assign(drawn->begin(), drawn->end());
  }
  Redactor r;
  // Must come before the salt is moved into the object on the next line; the paths below likewise
  // are worked out before source_zip is moved.
  r.hashed_salt_ = Sha1Hex(salt, salt);
  r.salt_ = std::move(salt);
  r.redacted_zip_ = RedactedPath(source_zip);
  // Taken from the copy's name, not the source's: "/tmp/logs.zip" gives the top folder
  // "redacted-logs".
  r.archive_name_ = NameWithoutExtension(r.redacted_zip_);
  r.source_zip_ = std::move(source_zip);
  return r;
}

base::Result<std::string> Redactor::Redact() const {
  const int fd = ::open(source_zip_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Errorf("could not read un-redacted zip file: {}",
                                        toolshed::fs::util::NewPathError("open", source_zip_, errno)));
  }
  int code = 0;
  // On success the archive owns the descriptor; on failure it is still ours, so the branch below
  // closes it.
  zip_t* source = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (source == nullptr) {
    ::close(fd);
    return std::unexpected(base::Errorf("could not read un-redacted zip file: {}", ZipError(code)));
  }
  // Closed last, after the copy: libzip reads the source entries while it writes the copy.
  const std::unique_ptr<zip_t, decltype(&zip_discard)> source_closer(source, zip_discard);

  if (base::Error err = CreateEmpty(redacted_zip_)) {
    return std::unexpected(base::Errorf("could not create redacted zip file: {}", err));
  }
  zip_t* copy = zip_open(redacted_zip_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (copy == nullptr) return std::unexpected(base::Errorf("could not create redacted zip file: {}", ZipError(code)));

  // Declared ahead of the entries and alive until after zip_close, because they hold a view of
  // this line and a pointer to entry_failure.
  const std::string first_line = fmt::format("Hash of the salt used to redact the file: {}\n", hashed_salt_);
  base::Error entry_failure;
  // Discarding frees the entries queued so far and writes nothing, so the emptied target stays
  // empty. It also serves a failed zip_close, which leaves the archive open.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    zip_discard(copy);
    return std::unexpected(std::move(err));
  };

  const zip_int64_t count = zip_get_num_entries(source, 0);
  zip_int64_t added = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(source, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return fail(ZipError(zip_strerror(source)));
    // Directories are skipped, which is why added is counted apart from the source's own count.
    if (std::string_view(name).ends_with('/')) continue;  // a directory entry

    zip_source_t* data = utils::ziputil::NewSource(
        copy, std::make_unique<RedactedEntry>(source, index, name, salt_, first_line, &entry_failure));
    if (data == nullptr) return fail(ZipError(zip_strerror(copy)));
    const zip_int64_t added_index = zip_file_add(copy, EntryName(archive_name_, name).c_str(), data, ZIP_FL_ENC_GUESS);
    if (added_index < 0) {
      // The archive takes over the source only when the add succeeds; until then it has to be
      // freed here.
      zip_source_free(data);
      return fail(ZipError(zip_strerror(copy)));
    }
    const auto at = static_cast<zip_uint64_t>(added_index);
    if (zip_set_file_compression(copy, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(copy, at, std::time(nullptr), 0) != 0)
      return fail(ZipError(zip_strerror(copy)));
    ++added;
  }

  // libzip does not write an archive without entries, so an empty zip is written separately. A
  // source that holds only directories ends up here as well.
  if (added == 0) {
    zip_discard(copy);
    if (base::Error err = utils::ziputil::WriteEmptyZip(redacted_zip_)) return std::unexpected(err);
    return redacted_zip_;
  }
  // Every entry is read, redacted and written here.
  if (zip_close(copy) != 0) return fail(entry_failure ? entry_failure : ZipError(zip_strerror(copy)));
  return redacted_zip_;
}

}  // namespace backup::keelmaster::redactor
