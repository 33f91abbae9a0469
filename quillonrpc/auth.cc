/*
 * Builds the Basic credential once and wraps it as a gRPC plugin, which adds the ready header to
 * each call's metadata.
 */
#include "quillonrpc/auth.h"

#include <utility>

#include "base/base64.h"

namespace quillonrpc {

std::map<std::string, std::string> GrpcBasicAuth::GetRequestMetadata() const {
  return {{"authorization", "Basic " + EncodedData}};
}

grpc::Status GrpcBasicAuth::GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                                        std::multimap<grpc::string, grpc::string>* metadata) {
  // Adds to the map gRPC passes in and leaves its other entries alone. The value can be moved
  // because the source map is a temporary.
  for (auto& [key, value] : GetRequestMetadata()) metadata->emplace(key, std::move(value));
  return grpc::Status::OK;
}

std::unique_ptr<GrpcBasicAuth> NewGrpcBasicAuth(std::string_view username, std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + 1 + password.size());
  // The user "u" with the password "p" gives "u:p", encoded as "dTpw".
  joined.append(username).append(":").append(password);
  return std::make_unique<GrpcBasicAuth>(base::Base64Encode(std::string_view(joined)));
}

std::shared_ptr<grpc::CallCredentials> BasicCallCredentials(std::unique_ptr<GrpcBasicAuth> auth) {
  return grpc::experimental::MetadataCredentialsFromPlugin(std::move(auth), GRPC_PRIVACY_AND_INTEGRITY);
}

}  // namespace quillonrpc
