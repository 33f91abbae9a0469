// The zip that log collection writes, entry after entry, through libzip.
//
// libzip writes an archive only when it is closed, pulling every entry's bytes then. So that
// memory does not grow with the entries, an entry's bytes go to a spool file as they are written
// (a temporary file beside the zip, unlinked as soon as it is made, so nothing is left behind even
// by a crash) and libzip reads them back from there at Close.
//
// Every entry is deflated and carries no modification time: its DOS date and time fields are
// zero in the local and the central headers. libzip cannot write zero fields (it rounds them
// through a time_t to 1980-11-30), so Close clears them after libzip has written the archive;
// they are outside every checksum. Entries are stored in the order they were created.
//
// Durability and modes: the zip file is created, or emptied, with exactly the given mode when the
// writer is made; libzip replaces it at Close through a renamed temporary of its own, which is
// then given that mode again. A zip closed without entries is the 22-byte empty archive (libzip
// would remove the file instead). Nothing is synced.
//
// Thread safety: a ZipWriter is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct zip;

namespace backup::cmd::tidewatch::cmd {

class ZipWriter {
 public:
  // Creates or empties path with the mode and opens it for writing.
  static base::Result<std::unique_ptr<ZipWriter>> Create(std::string path, mode_t mode);
  ~ZipWriter();  // discards the archive when Close was not called
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts the entry `name`; later writes go into it. libzip refuses a name that an earlier entry
  // already has.
  base::Error CreateEntry(const std::string& name);
  // Appends to the entry last created.
  base::Error Write(std::string_view data);
  // Writes the archive (deflating every entry), clears the entries' times and sets the file's
  // mode. The writer takes no more entries afterwards, whatever the outcome.
  base::Error Close();

  const std::string& Path() const { return path_; }

 private:
  struct Entry;
  ZipWriter(std::string path, mode_t mode, zip* archive, int spool)
      : path_(std::move(path)), mode_(mode), archive_(archive), spool_(spool) {}

  std::string path_;
  mode_t mode_;
  zip* archive_;      // null once closed
  int spool_;         // the entries' bytes, back to back
  uint64_t spooled_ = 0;
  Entry* current_ = nullptr;  // owned by libzip's source of the entry last created
  uint64_t entries_ = 0;
};

}  // namespace backup::cmd::tidewatch::cmd
