// A process-wide registry that stands an integer handle for an object passed through the storage
// engine's library, which carries only plain pointers and integers back to our callbacks.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <any>
#include <cstdint>

namespace backup::value::storageengine {

using Handle = uintptr_t;

// Registers value and gives its handle; handles are never 0 and never reused.
Handle NewHandle(std::any value);
// The value registered under h; an empty any when h is not (or no longer) registered.
std::any HandleValue(Handle h);
// Forgets h; unknown handles are ignored.
void DeleteHandle(Handle h);

}  // namespace backup::value::storageengine
