#include "warden/warden.h"

#include <atomic>
#include <mutex>

namespace warden {

namespace {

// Set once by Init and never freed: the babysitter runs for the life of the process.
std::atomic<const std::shared_ptr<const Library>*> process{nullptr};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { process.store(new std::shared_ptr<const Library>(Library::Start())); });
}

std::shared_ptr<const Library> Process() {
  const std::shared_ptr<const Library>* lib = process.load();
  return lib ? *lib : nullptr;
}

std::shared_ptr<const Authenticator> Default() {
  std::shared_ptr<const Library> lib = Process();
  return lib ? lib->Default() : nullptr;
}

base::Error ErrNotInitialized() {
  std::shared_ptr<const Library> lib = Process();
  return lib ? lib->ErrNotInitialized() : ErrWasNotInitialized;
}

base::Result<ServiceAuth> GetHTTPServiceAuth(std::string_view hostport) {
  std::shared_ptr<const Library> lib = Process();
  if (!lib) return std::unexpected(ErrWasNotInitialized);
  return lib->GetHTTPServiceAuth(hostport);
}

}  // namespace warden
