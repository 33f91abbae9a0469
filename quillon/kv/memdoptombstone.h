// What a cancelled key-value request leaves on its connection once its packet was on the wire, so
// that the server's late answer can still be reported as an orphan (the orphaned-response logger)
// and counted by the application telemetry.
//
// Thread safety: a plain value; the connection's tombstone store holds it under the connection's
// lock.
#pragma once

#include <chrono>

#include "base/duration.h"
#include "quillon/memd/cmd.h"

namespace quillon {

struct memdOpTombstone {
  base::Duration totalServerDuration{};                     // of the request's responses before its cancellation
  std::chrono::steady_clock::time_point dispatchTime{};     // the request's first dispatch
  std::chrono::steady_clock::time_point lastAttemptTime{};  // its last write; the zero time when it was never written
  bool isDurable = false;                                   // it carried a durability level other than none
  memd::CmdCode command{};
};

}  // namespace quillon
