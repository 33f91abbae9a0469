/*
 * Finds out whether a process exists by probing it with signal 0 and sorting the errno of a failed
 * probe.
 */
#include "backup/internal/platform/process.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace backup::platform {

base::Result<bool> IsProcessRunning(int64_t pid) {
  // Checked before the cast, which could otherwise turn an id into another process's: with a
  // 32-bit pid_t, 4294967297 would become 1.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  switch (errno) {
    case ESRCH:
      return false;
    case EPERM:
      return true;
    default:
      return std::unexpected(base::Error::New(std::strerror(errno)));
  }
}

}  // namespace backup::platform
