/*
 * Bridges C++ entry sources to libzip's callback interface and supplies error texts and an empty
 * archive. NewSource wraps an EntrySource in an Adapter, and libzip drives it through Callback:
 * open, read until 0, close, and finally free. A failure is kept in the Adapter until libzip asks
 * for it.
 */
#include "backup/internal/utils/ziputil/ziputil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "toolshed/fs/util/util.h"

namespace backup::utils::ziputil {
namespace {

namespace fsutil = toolshed::fs::util;

// What libzip calls for a source made by NewSource.
struct Adapter {
  std::unique_ptr<EntrySource> source;
  zip_error_t error;

  explicit Adapter(std::unique_ptr<EntrySource> s) : source(std::move(s)) { zip_error_init(&error); }
  ~Adapter() { zip_error_fini(&error); }

  // Stores the failure for the later ZIP_SOURCE_ERROR command and returns the -1 that tells libzip
  // to ask for it. An error that is not a PathError is recorded with errno 0.
  zip_int64_t Fail(const base::Error& err) {
    const fsutil::PathError* failure = base::As<fsutil::PathError>(err);
    zip_error_set(&error, ZIP_ER_READ, failure != nullptr ? failure->errnum : 0);
    return -1;
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<Adapter*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        if (base::Error err = self->source->Open()) return self->Fail(err);
        return 0;
      case ZIP_SOURCE_READ: {
        base::Result<std::size_t> n = self->source->Read(static_cast<char*>(data), len);
        if (!n) return self->Fail(n.error());
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
        self->source->Close();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // The valid bit tells libzip that the size field counts; without a known size it stays
        // unset.
        if (std::optional<uint64_t> size = self->source->Size()) {
          st->size = *size;
          st->valid |= ZIP_STAT_SIZE;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      // The last command for this state: libzip does not use the pointer afterwards, so the
      // Adapter and its source go here.
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      // The list ends with -1. Seeking is not offered, so going back to the beginning means
      // closing and opening again.
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

base::Error ZipError(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::Error::New(std::move(text));
}

base::Error ZipError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the error object, so it is copied into a string before zip_error_fini
  // releases it.
  base::Error err = ZipError(zip_error_strerror(&error));
  zip_error_fini(&error);
  return err;
}

base::Error WriteEmptyZip(const std::string& path) {
  // The end record's signature; the remaining 18 bytes are zero, which means no entries, an empty
  // directory and no comment.
  static constexpr char kEndOfCentralDirectory[22] = {'P', 'K', 5, 6};
  // Without O_CREAT a missing file is an error instead of being created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, errno);
  fsutil::File file(fd, path);
  if (base::Error err = file.Write(std::string_view(kEndOfCentralDirectory, sizeof kEndOfCentralDirectory))) return err;
  // Returned to the caller, because a write error may show up no earlier than at close.
  return file.Close();
}

zip_source_t* NewSource(zip_t* archive, std::unique_ptr<EntrySource> source) {
  auto* adapter = new Adapter(std::move(source));
  zip_source_t* s = zip_source_function(archive, Adapter::Callback, adapter);
  // Without a source libzip has not taken the Adapter over, so it is deleted here; otherwise the
  // free command does it.
  if (s == nullptr) delete adapter;
  return s;
}

}  // namespace backup::utils::ziputil
