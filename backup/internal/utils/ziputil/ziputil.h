// Pieces shared by the code that writes zips through libzip (log collection, redaction): libzip's
// error texts in the system's form, the empty archive, and entries whose bytes an object of ours
// produces. libzip pulls an entry's bytes only while it writes the archive, at zip_close, so such
// an entry is read then, possibly more than once.
//
// Thread safety: an EntrySource is used by the thread that closes its archive.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace backup::utils::ziputil {

// libzip's text, with a lower-case first letter unless the word is an acronym ("CRC error").
base::Error ZipError(std::string text);
// The text of a libzip error code.
base::Error ZipError(int code);

// Empties path (which must exist) and writes the 22-byte archive without entries: libzip removes
// an archive that it would close with none.
base::Error WriteEmptyZip(const std::string& path);

// The bytes of one entry, produced while libzip writes the archive.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // libzip starts (or starts again) reading the entry from its beginning.
  virtual base::Error Open() = 0;
  // Up to len bytes into data; 0 at the end of the entry.
  virtual base::Result<std::size_t> Read(char* data, std::size_t len) = 0;
  // libzip is done reading, for now.
  virtual void Close() {}
  // The entry's length when known before it is read.
  virtual std::optional<uint64_t> Size() const { return std::nullopt; }
};

// A libzip source over `source`, which it owns from here on (zip_source_free, or the archive once
// zip_file_add took it, deletes it). A failing Open or Read fails the archive's zip_close as a
// read error (with the failure's errno when it is a toolshed::fs::util::PathError). Null when
// libzip cannot make the source; its error is then in the archive's.
zip_source_t* NewSource(zip_t* archive, std::unique_ptr<EntrySource> source);

}  // namespace backup::utils::ziputil
