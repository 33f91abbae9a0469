// warden: the cluster-authentication library that a service process started by the cluster
// manager uses to authenticate incoming web requests and to learn the internal credentials of
// the cluster's nodes. This header is the process-wide face of it; authenticator.h holds the
// authenticator itself, web.h the request helpers and replies, library.h one instance.
//
// Start-up: the program calls Init once, first thing in main. Only when "WARDEN_REVRPC_URL" is
// set (read then, and only then) does it start the library: the reverse-RPC link to the cluster
// manager, kept by a background task for the life of the process, and the default
// authenticator. Otherwise, and before Init, Default is null and ErrNotInitialized says why;
// the program runs on without the library.
//
// Thread safety: Init may race with nothing (call it before any other thread uses the library);
// every other function may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "warden/authenticator.h"
#include "warden/library.h"

namespace warden {

// Starts the process's library; later calls do nothing.
void Init();

// The process's instance; null before Init.
std::shared_ptr<const Library> Process();

// The default authenticator; null when the library was not started.
std::shared_ptr<const Authenticator> Default();

// "warden was not initialized", or why start-up failed ("Unable to initialize warden's revrpc:
// warden environment variable WARDEN_REVRPC_URL is not set"). The same value on every call.
base::Error ErrNotInitialized();

// The special internal user name and the password that the cluster manager set for the node at
// hostport ("10.0.0.1:8091"), as (user, password). Fails with ErrNotInitialized when there is no
// default authenticator, and with UnknownHostPortError when the database lists no such node.
base::Result<ServiceAuth> GetHTTPServiceAuth(std::string_view hostport);

}  // namespace warden
