// Platform queries of the program driver: whether a process runs (the lock file's stale check).
//
// Linux build: the check is kill(2) with signal 0, which only tests that the process exists and
// that we may signal it; Linux answers it as the original platform does. Ids that name no single
// process on Linux (0 and below name process groups, above the pid_t range nothing) are refused
// up front and answered as not running, the way the original platform's process lookup refuses
// such ids without a system error number.
//
// Thread safety: no state; call from any thread.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace backup::platform {

// True when the process exists, also when it belongs to someone else and may not be signalled
// (a lock held by another user's process is never taken over). False with no error when there is
// no such process or the id names none; false with the error for any other failure of the check.
base::Result<bool> IsProcessRunning(int64_t pid);

}  // namespace backup::platform
