// Small synchronisation values of the tooling library that other modules set up at start-up.
//
// An init barrier is a channel of capacity one that holds one token: whoever takes the token may
// run a one-time initialisation and puts it back afterwards, so initialisers of one module run
// one at a time. The channel is safe for concurrent use from any thread (base/channel.h).
#pragma once

#include <variant>

#include "base/channel.h"

namespace toolshed::sync {

// The token the barrier holds.
using InitToken = std::monostate;

// A channel of capacity one with its one token already in it.
base::Channel<InitToken> NewInitBarrier();

}  // namespace toolshed::sync
