// Random (version 4) UUIDs in their 36-character text form, for request and archive identifiers.
//
// Linux: the bytes come from getrandom(2), the kernel's generator, which never blocks once the
// system has booted. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Fails only when the kernel's random source fails: "random source failed: <errno text>".
Result<std::string> NewUUID();

}  // namespace base
