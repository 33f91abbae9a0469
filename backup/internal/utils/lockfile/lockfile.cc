/*
 * Takes and releases a lock that is a file created exclusively and filled with this host's name
 * and process id. Lock loops: it tries to create the file, and if one exists it asks RemoveStale
 * to judge and delete it before trying again. A created file is written, synced and read back
 * before the locked flag is set. Unlock deletes the file and clears the flag, in that order.
 */
#include "backup/internal/utils/lockfile/lockfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "backup/internal/platform/process.h"
#include "base/json.h"
#include "toolshed/fs/util/util.h"

namespace backup::utils::lockfile {
namespace {

namespace fsutil = toolshed::fs::util;

// The mode given at creation does not limit the descriptor that created the file, so Lock can
// still write through it although the file is read-only to its owner.
constexpr mode_t kCreateMode = 0400;
constexpr mode_t kFinalMode = 0660;

base::Result<std::string> Hostname() {
  // The buffer is zeroed and its last byte is kept out of the call, so the name is terminated even
  // if it fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(base::Error::New(std::strerror(errno)));
  return std::string(name);
}

base::Result<std::string> ReadAll(fsutil::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    base::Result<std::size_t> n = f.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Whatever way Lock leaves after creating the file, the file ends up 0660 and closed.
class FinalModeGuard {
 public:
  explicit FinalModeGuard(fsutil::File& f) : f_(f) {}
  // fchmod sets the mode exactly, without the umask that applies at creation. It needs the open
  // descriptor, so it comes before Close.
  ~FinalModeGuard() {
    ::fchmod(f_.Fd(), kFinalMode);
    // Either its contents were synced before, or the lock was not taken: a failing close loses
    // nothing.
    (void)f_.Close();
  }

 private:
  fsutil::File& f_;
};

base::Error WriteContents(fsutil::File& f, const std::string& host) {
  const Contents mine{host, static_cast<int64_t>(::getpid())};
  base::Result<std::string> json = base::Marshal(mine);
  if (!json) return base::Errorf("failed to write PID and hostname to lockfile: {}", json.error());
  if (base::Error err = f.Write(*json + "\n"))
    return base::Errorf("failed to write PID and hostname to lockfile: {}", err);
  if (base::Error err = f.Sync()) return base::Errorf("failed to sync lockfile to disk: {}", err);
  // The write left the offset at the end of the file; without the seek the read back would find no
  // text to parse.
  if (base::Result<int64_t> pos = f.Seek(0, SEEK_SET); !pos)
    return base::Errorf("failed to seek to the start of the file: {}", pos.error());

  Contents read;
  base::Result<std::string> text = ReadAll(f);
  base::Result<void> parsed = text ? base::Unmarshal(*text, read) : std::unexpected(text.error());
  if (!parsed)
    return base::Errorf("failed to get exclusive access to lock file; another process modified it: {}",
                        parsed.error());
  // Both fields must match: the same pid can exist on two hosts, and one host runs many pids.
  if (read.hostname != mine.hostname || read.pid != mine.pid)
    return base::Errorf(
        "failed to get exclusive access to lock file; the process '{}' running on '{}' already holds the lock", read.pid,
        read.hostname);
  return {};
}

}  // namespace

std::string InvalidLockfileError::Error() const { return fmt::format("lockfile at '{}' has invalid contents", path); }

base::Result<Lockfile> NewLockfile(std::string path) {
  if (!path.starts_with('/')) return std::unexpected(base::Error::New("lockfile path must be absolute"));
  return Lockfile(std::move(path));
}

base::Result<bool> Lockfile::Lock() {
  for (;;) {
    if (locked_.Load()) return std::unexpected(base::Error::New("we already have exclusive access to the archive"));

    base::Result<fsutil::File> f = fsutil::CreateFile(path_, O_RDWR | O_EXCL, kCreateMode);
    if (!f) {
      // Only "already exists" leads to the stale check. Other failures, such as a missing
      // directory, go back unwrapped so that callers can test for them.
      if (!base::Is(f.error(), fsutil::ErrExist)) return std::unexpected(f.error());
      if (base::Error err = RemoveStale())
        return std::unexpected(base::Errorf("failure trying to remove stale local lockfile: {}", err));
      continue;  // the stale file is gone: try again
    }

    // Declared after f, so it is destroyed first and its reference to the file is still valid when
    // it sets the mode and closes.
    FinalModeGuard guard(*f);
    base::Result<std::string> host = Hostname();
    if (!host)
      return std::unexpected(base::Error::New(
          "failed to determine system hostname; it's required to ensure exclusive access to the lockfile"));
    if (base::Error err = WriteContents(*f, *host)) return std::unexpected(err);
    locked_.Store(true);
    return true;
  }
}

base::Error Lockfile::RemoveStale() const {
  Contents held;
  base::Result<std::string> text = fsutil::ReadIfProvided(path_);
  if (!text || !base::Unmarshal(*text, held)) return base::Error::From(InvalidLockfileError{path_});

  base::Result<std::string> host = Hostname();
  if (!host) return base::Errorf("failed to determine hostname, refusing to remove lockfile: {}", host.error());
  // The host is compared before the pid is looked up, because a pid can be checked only on the
  // host it belongs to.
  if (held.hostname != *host)
    return base::Errorf("the process '{}' running on '{}' already holds the lock", held.pid, held.hostname);

  // When the check itself fails the holder counts as possibly alive and the file stays.
  base::Result<bool> running = platform::IsProcessRunning(held.pid);
  if (!running)
    return base::Errorf("refusing to remove the lockfile because it may be owned by another active process: {}",
                        running.error());
  if (*running) return base::Error::New("refusing to remove the lockfile because it's owned by another active process");
  if (::unlink(path_.c_str()) != 0) return fsutil::NewPathError("remove", path_, errno);
  return {};
}

base::Error Lockfile::Unlock() {
  if (!locked_.Load()) return {};
  if (::unlink(path_.c_str()) != 0) return fsutil::NewPathError("remove", path_, errno);
  // Cleared only after the file is gone, so a failed removal can be retried with another Unlock.
  locked_.Store(false);
  return {};
}

}  // namespace backup::utils::lockfile
