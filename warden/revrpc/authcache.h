// The credentials database service on a reverse-RPC link: the RPC service "AuthCacheSvc" whose
// methods UpdateDB, UpdateDBExt, Heartbeat and GetStats the cluster manager calls to push the
// database and read the lookup caches' statistics.
//
// The registered methods share `svc`, which does its own locking; they may run concurrently.
#pragma once

#include <memory>

#include "base/error.h"
#include "warden/revrpc/rpc.h"
#include "warden/wardencore/svc.h"

namespace warden::revrpc {

inline constexpr std::string_view kAuthCacheSvcName = "AuthCacheSvc";

// Registers svc's RPC methods on a link's server under "AuthCacheSvc" (a link setup callback).
base::Error RegisterAuthCacheSvc(RPCServer& server, std::shared_ptr<wardencore::Svc> svc);

}  // namespace warden::revrpc
