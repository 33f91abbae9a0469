// Exclusive use of a directory (a backup archive) by one process, through a lock file that names
// its holder: {"hostname":"<host>","pid":<pid>} and a line end.
//
// Exclusion between processes rests on the exclusive creation of the file (mode 0400 while it is
// written, 0660 once Lock is done with it, whatever the outcome). After writing, Lock reads the
// file back through the same descriptor and fails if another process changed it. A file left
// behind by a process of this host that no longer runs is stale: Lock removes it and takes the
// lock. A file of another host, of a process that runs (also one we may not signal), or one that
// cannot be read is never removed; a file that cannot be read or parsed is reported as
// InvalidLockfileError (found with base::As) inside "failure trying to remove stale local
// lockfile: ...", and the user removes it by hand.
//
// A Lockfile is unlocked when made and can be locked again after Unlock. Destroying a locked one
// leaves the file on disk (it is stale once this process ends). Thread safety: the locked flag is
// atomic, but Lock and Unlock are meant for one owner; concurrent Lock calls on one object are not
// supported.
#pragma once

#include <cstdint>
#include <string>

#include "backup/internal/utils/sync.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::utils::lockfile {

// What the file holds.
struct Contents {
  std::string hostname;
  int64_t pid = 0;
  static constexpr auto kFields =
      std::make_tuple(base::F("Hostname", &Contents::hostname, "hostname"), base::F("PID", &Contents::pid, "pid"));
};

// A lock file that exists but cannot be read as Contents.
struct InvalidLockfileError {
  std::string path;
  std::string Error() const;  // "lockfile at '<path>' has invalid contents"
};

class Lockfile {
 public:
  // Takes the lock: (true, no error) on success; every failure is an error, and the object stays
  // unlocked. A failure after the file was created leaves it on disk.
  base::Result<bool> Lock();
  // Removes the file when locked (staying locked when the removal fails); nothing otherwise.
  base::Error Unlock();

  const std::string& Path() const { return path_; }
  bool Locked() const { return locked_.Load(); }

 private:
  friend base::Result<Lockfile> NewLockfile(std::string path);
  explicit Lockfile(std::string path) : path_(std::move(path)) {}

  // Removes the file at path_ when it is stale; the reason why not otherwise.
  base::Error RemoveStale() const;

  std::string path_;
  AtomicBool locked_;
};

// An unlocked handle for the file; nothing touches the disk. Fails with "lockfile path must be
// absolute" for a path that does not begin with "/".
base::Result<Lockfile> NewLockfile(std::string path);

}  // namespace backup::utils::lockfile
