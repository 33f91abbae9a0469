// The program's log file as one shared, closable object. The interceptor, the structured text
// handler and the standard-error writer all write to it, and some of them outlive the command
// that closes it (the console logger keeps its output for the rest of the process). After Close
// every write fails with ErrClosed instead of reaching whatever file the kernel later gives the
// same descriptor number.
//
// Thread safety: Write and Dup may run on any threads at once (each write is one append to the
// file); Close waits for writes in progress and then closes the descriptor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolshed/fs/util/util.h"

namespace backup::utils::logging::setup {

// An operation on a file that does not exist (no file was given).
inline const base::Error ErrInvalid = base::Error::New("invalid argument");
// An operation on a file after its Close.
inline const base::Error ErrClosed = base::Error::New("file already closed");

class LogFile {
 public:
  explicit LogFile(toolshed::fs::util::File file);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens path with flags (close-on-exec added) and mode, as given: the process's permission
  // mask applies. Fails with "open <path>: <reason>".
  static base::Result<std::shared_ptr<LogFile>> Open(const std::string& path, int flags, mode_t mode);

  const std::string& Name() const { return name_; }
  // All of data, or "write <name>: <reason>".
  base::Error Write(std::string_view data);
  // A close-on-exec duplicate of the descriptor, owned by the caller.
  base::Result<int> Dup() const;
  // Closes the descriptor; a second call fails with "close <name>: file already closed".
  base::Error Close();

 private:
  mutable std::shared_mutex mu_;  // shared for Write and Dup, exclusive for Close; guards file_
  toolshed::fs::util::File file_;
  const std::string name_;
};

}  // namespace backup::utils::logging::setup
