/*
 * Maps a stream-end status to fixed text with one switch, and formats whatever number the switch
 * does not name.
 */
#include "quillon/memd/enums.h"

#include <fmt/format.h>

namespace quillon::memd {

std::string KVText(StreamEndStatus status) {
  switch (status) {
    case StreamEndOK:
      return "success";
    case StreamEndClosed:
      return "stream closed";
    case StreamEndStateChanged:
      return "state changed";
    case StreamEndDisconnected:
      return "disconnected";
    case StreamEndTooSlow:
      return "too slow";
    case StreamEndBackfillFailed:
      return "backfill failed";
    case StreamEndFilterEmpty:
      return "filter empty";
  }
  // The switch has no default, so a received 6 ends here as "unknown stream close reason (6)".
  return fmt::format("unknown stream close reason ({})", static_cast<uint32_t>(status));
}

}  // namespace quillon::memd
