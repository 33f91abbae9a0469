// The cluster-authentication library as the statistics endpoint's request guard sees it
// (toolshed::brisk::rest::util::AuthLibrary): the tooling library cannot depend on this one, so
// the guard is handed this adapter.
//
// Thread safety: the adapters are immutable; every call may come from any number of request
// tasks at once.
#pragma once

#include <memory>

#include "toolshed/brisk/rest/util/auth_middleware.h"
#include "warden/library.h"

namespace warden {

// Over the process's library (warden.h), looked up at each request, so it may be made before Init.
std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary> ProcessGuardLibrary();

// Over one instance; lib must not be null.
std::shared_ptr<const toolshed::brisk::rest::util::AuthLibrary> NewGuardLibrary(std::shared_ptr<const Library> lib);

}  // namespace warden
