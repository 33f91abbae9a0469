// The rich error details of a gRPC status as the SDK maps a failed call: the bytes as the whole
// serialised details, and as the value of a first detail of each type the mapping reads. Whatever
// the bytes, the mapping gives a GenericError whose text ends in a JSON object that parses, with
// the status message as "server".
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>

#include "base/json_value.h"
#include "farlightdefs/genproto/google/rpc/status.pb.h"
#include "fuzz/fuzz.h"
#include "plover/error_records.h"
#include "plover/grpc_errors.h"

namespace {

void Check(const grpc::Status& status) {
  for (bool read_only : {true, false}) {
    base::Error err = plover::mapFlErrorStatusToPloverError(status, read_only);
    const plover::GenericError* record = err.Payload<plover::GenericError>();
    TW_FUZZ_CHECK(record != nullptr);
    const std::string& text = err.Message();
    const std::size_t json_at = text.find(" | ");
    TW_FUZZ_CHECK(json_at != std::string::npos);
    base::Result<nlohmann::json> json = base::ParseJson(std::string_view(text).substr(json_at + 3));
    TW_FUZZ_CHECK(json.has_value());
    TW_FUZZ_CHECK(json->at("context").at("server") == status.error_message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(tw_fuzz::Text(data, size));
  for (grpc::StatusCode code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::ALREADY_EXISTS,
                                grpc::StatusCode::FAILED_PRECONDITION, grpc::StatusCode::ABORTED}) {
    Check(grpc::Status(code, "m &<>", bytes));
    for (const char* type : {"ErrorInfo", "ResourceInfo", "PreconditionFailure"}) {
      google::rpc::Status rich;
      google::protobuf::Any* detail = rich.add_details();
      detail->set_type_url(std::string("type.googleapis.com/google.rpc.") + type);
      detail->set_value(bytes);
      Check(grpc::Status(code, "m", rich.SerializeAsString()));
    }
  }
  return 0;
}
