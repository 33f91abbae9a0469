// The tooling library's SQLite module. The system links the database engine but never opens a
// database; what the module sets up at program start is its init barrier, through which the
// module's one-time initialisations would take turns.
//
// Thread safety: the barrier is made during static initialisation and is a channel, safe for
// concurrent use from any thread.
#pragma once

#include "base/channel.h"
#include "toolshed/sync/sync.h"

namespace toolshed::databases::sqlite {

// The module's init barrier (toolshed::sync::NewInitBarrier), holding its token until taken.
const base::Channel<toolshed::sync::InitToken>& InitBarrier();

}  // namespace toolshed::databases::sqlite
