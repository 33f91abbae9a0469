// Salted redaction of a zip of collected logs: a copy beside it, "redacted-" plus its name, in
// which each user-data run between "<ud>" and "</ud>" on a line is replaced by the SHA-1 of the
// salt followed by the run (stream.h says exactly what is replaced). Equal user data gives equal
// digests under one salt, so redacted logs can still be cross-referenced.
//
// The copy holds one deflated entry per file entry of the source, in the source's order, each
// under the top folder ArchiveName() and stamped with the time it was written; its first line is
// "Hash of the salt used to redact the file: " and HashedSalt() (the SHA-1 of the salt followed
// by the salt again), so copies made with one salt can be recognised as such. The salt itself is
// never written, logged or shown, and is not part of any error text.
//
// Entries are redacted as the copy is written, reading the source entry in pieces: memory stays
// bounded whatever the size of the logs (see stream.h). The copy is created, or emptied keeping
// its permissions, before anything else is written; if Redact fails part-way the copy is left
// empty. Entry names of the source that climb with ".." stay below the top folder.
//
// A Redactor is used by one thread; nothing is shared.
#pragma once

#include <string>

#include "base/error.h"

namespace backup::keelmaster::redactor {

class Redactor {
 public:
  // source_zip: the zip to redact. salt: its bytes are the salt; when empty, a warning is shown
  // (utils::Warnf, "(Redactor)") and 16 random letters and digits are drawn, a failure of the
  // random source being returned as it is.
  static base::Result<Redactor> New(std::string source_zip, std::string salt);

  // Writes the copy and returns its path. Failures: "could not read un-redacted zip file: <cause>",
  // "could not create redacted zip file: <cause>", or, unwrapped, the failure of reading or
  // writing an entry. A line whose numbers of opening and closing tags differ only warns
  // ("Number of opening and closing tags do not match in file '<entry>'. Check for data leakage").
  base::Result<std::string> Redact() const;

  const std::string& HashedSalt() const { return hashed_salt_; }
  const std::string& SourceZIP() const { return source_zip_; }
  const std::string& RedactedZIP() const { return redacted_zip_; }
  // The copy's file name without its extension.
  const std::string& ArchiveName() const { return archive_name_; }

 private:
  Redactor() = default;

  std::string salt_;
  std::string hashed_salt_;
  std::string source_zip_;
  std::string redacted_zip_;
  std::string archive_name_;
};

}  // namespace backup::keelmaster::redactor
