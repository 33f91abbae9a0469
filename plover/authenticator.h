// The client SDK's source of credentials. The SDK hands every call its core client makes of its
// quillon::AuthProvider to the Authenticator unchanged, so the two are one interface over the core
// client's records (quillon/core/auth_provider.h); its gRPC connection takes the first pair.
//
// Thread safety: implementations must allow concurrent calls of every method.
#pragma once

#include "quillon/core/auth_provider.h"
#include "quillon/core/service_type.h"

namespace plover {

// The SDK's service numbers are the core client's.
using ServiceType = quillon::ServiceType;

using AuthCredsRequest = quillon::AuthCredsRequest;
using AuthCertRequest = quillon::AuthCertRequest;
using UserPassPair = quillon::UserPassPair;
using Authenticator = quillon::AuthProvider;

}  // namespace plover
