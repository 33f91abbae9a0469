#include "warden/warden.h"

namespace warden {

// The default authenticator and its start-up over the reverse-RPC link are not built yet, so
// there is never one to ask; callers fall back to their own credentials.
base::Result<std::pair<std::string, std::string>> GetHTTPServiceAuth(std::string_view) {
  static const base::Error not_initialized = base::Error::New("warden was not initialized");
  return std::unexpected(not_initialized);
}

}  // namespace warden
