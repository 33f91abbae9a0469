// Basic authentication as per-call credentials: every call carries "authorization" with
// "Basic " and the standard Base64 (with padding) of the user name, a colon and the password.
//
// The credential is sent only over a channel with privacy and integrity (the routing client's
// channels are always TLS). Nothing prints EncodedData.
//
// Thread safety: immutable once made; gRPC asks it for metadata from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/security/credentials.h>

namespace quillonrpc {

class GrpcBasicAuth final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit GrpcBasicAuth(std::string encoded_data) : EncodedData(std::move(encoded_data)) {}

  // {"authorization": "Basic " + EncodedData}.
  std::map<std::string, std::string> GetRequestMetadata() const;

  // The metadata is ready at once: gRPC need not call it on a thread of its own.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "basic"; }
  grpc::Status GetMetadata(grpc::string_ref service_url, grpc::string_ref method_name,
                           const grpc::AuthContext& channel_auth_context,
                           std::multimap<grpc::string, grpc::string>* metadata) override;
  grpc::string DebugString() override { return "GrpcBasicAuth"; }

  const std::string EncodedData;
};

std::unique_ptr<GrpcBasicAuth> NewGrpcBasicAuth(std::string_view username, std::string_view password);

// The call credentials of a GrpcBasicAuth.
std::shared_ptr<grpc::CallCredentials> BasicCallCredentials(std::unique_ptr<GrpcBasicAuth> auth);

}  // namespace quillonrpc
