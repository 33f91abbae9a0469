// The per-call credentials of the credential API: one "authorization" entry, "Bearer " and the
// token. They require transport security: gRPC fails a call on a connection without it rather
// than send the token in the clear. Used inside this package (and its tests); holds gRPC headers.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>

namespace backup::orvelle::auth {

std::shared_ptr<grpc::CallCredentials> NewBearerCredentials(std::string token);

}  // namespace backup::orvelle::auth
