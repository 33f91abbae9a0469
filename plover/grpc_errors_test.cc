/*
 * Checks the mapping from gRPC failures to GenericError from three sides. A parameterised table
 * checks the inner error for each kind of detail and code. The context tests compare whole
 * messages, which also pins the keys and the detail count. The last group starts from a
 * base::Error and checks how the status is found in its chain. The small builders at the top make
 * the rich details the cases carry.
 */
#include "plover/grpc_errors.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "farlightdefs/genproto/google/rpc/error_details.pb.h"
#include "farlightdefs/genproto/google/rpc/status.pb.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/error_records.h"

#include "quillonrpc/status.h"

namespace plover {
namespace {

// A status as the server sends it: code, message and the rich details serialised.
grpc::Status WithDetail(grpc::StatusCode code, const std::string& message, const google::protobuf::Message& detail) {
  // Code and message go into both the rich status and the gRPC one, but the mapping takes them
  // from the gRPC one and reads only the details from here.
  google::rpc::Status rich;
  rich.set_code(static_cast<int>(code));
  rich.set_message(message);
  rich.add_details()->PackFrom(detail);
  return grpc::Status(code, message, rich.SerializeAsString());
}

// With the default empty name the mapping writes no "resource_name" key, which the expected
// messages below rely on.
google::rpc::ResourceInfo Resource(const std::string& type, const std::string& name = "") {
  google::rpc::ResourceInfo r;
  r.set_resource_type(type);
  r.set_resource_name(name);
  return r;
}

// The second violation is a trap: if it were read, PreconditionUnknown would come out as
// ErrDocumentLocked instead of the status text.
google::rpc::PreconditionFailure Violation(const std::string& type) {
  google::rpc::PreconditionFailure f;
  f.add_violations()->set_type(type);
  f.add_violations()->set_type("LOCKED");  // only the first counts
  return f;
}

google::rpc::ErrorInfo Reason(const std::string& reason) {
  google::rpc::ErrorInfo i;
  i.set_reason(reason);
  i.set_domain("orvelle");
  return i;
}

// The inner error a case expects: a catalogue value (by identity) or, where the mapping makes an
// error of its own, that error's text.
struct grpcErrorWant {
  // When this is empty, InnerError compares text instead.
  base::Error value;
  std::string text;
};
grpcErrorWant WantValue(base::Error v) { return {std::move(v), ""}; }
grpcErrorWant Text(std::string t) { return {{}, std::move(t)}; }

struct MappingCase {
  std::string name;
  grpc::Status status;
  bool read_only;
  grpcErrorWant want;
};

// GoogleTest calls this when it prints a parameter, so a failure shows the case's name and not the
// bytes of the struct.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// Details are mostly paired with codes that have no rule of their own, such as NOT_FOUND or
// ABORTED, so the expected catalogue value can come only from the detail. Where the detail should
// be ignored, the code does have a rule, as in UnknownDetailType, or the raw status text is
// expected.
std::vector<MappingCase> Cases() {
  using C = grpc::StatusCode;
  // A well-formed message of a type the mapping does not recognise, used as a detail.
  orvelle::kv::v1::GetRequest unknown_type;
  unknown_type.set_key("k");
  // A wrapped error's text is its own message, then ": " and the text of the error inside, so the
  // cases append the inner message to this.
  const std::string denied = "server reported that permission to the resource was denied: ";
  // clang-format off
  return {
      {"NotFoundSearchIndex", WithDetail(C::NOT_FOUND, "m", Resource("searchindex", "idx")), false, WantValue(ErrIndexNotFound)},
      {"NotFoundQueryIndex", WithDetail(C::NOT_FOUND, "m", Resource("queryindex")), false, WantValue(ErrIndexNotFound)},
      {"NotFoundDocument", WithDetail(C::NOT_FOUND, "m", Resource("document")), true, WantValue(ErrDocumentNotFound)},
      {"NotFoundCollection", WithDetail(C::NOT_FOUND, "m", Resource("collection")), false, WantValue(ErrCollectionNotFound)},
      {"NotFoundPath", WithDetail(C::NOT_FOUND, "m", Resource("path")), false, WantValue(ErrPathNotFound)},
      {"ExistsBucket", WithDetail(C::ALREADY_EXISTS, "m", Resource("bucket")), false, WantValue(ErrBucketExists)},
      {"ExistsSearchIndex", WithDetail(C::ALREADY_EXISTS, "m", Resource("searchindex")), false, WantValue(ErrIndexExists)},
      {"ExistsScope", WithDetail(C::ALREADY_EXISTS, "m", Resource("scope")), false, WantValue(ErrScopeExists)},
      // A resource type no rule knows, and a known type under a code without resource rules.
      {"NotFoundUser", WithDetail(C::NOT_FOUND, "no user", Resource("user")), false, Text("rpc error: code = NotFound desc = no user")},
      {"DocumentUnderAborted", WithDetail(C::ABORTED, "m", Resource("document")), false, Text("rpc error: code = Aborted desc = m")},
      {"PreconditionLocked", WithDetail(C::FAILED_PRECONDITION, "m", Violation("LOCKED")), false, WantValue(ErrDocumentLocked)},
      {"PreconditionTooDeep", WithDetail(C::FAILED_PRECONDITION, "m", Violation("DOC_TOO_DEEP")), false, WantValue(ErrDocumentTooDeep)},
      {"PreconditionPathValue", WithDetail(C::FAILED_PRECONDITION, "m", Violation("PATH_VALUE_OUT_OF_RANGE")), false, WantValue(ErrNumberTooBig)},
      {"PreconditionUnknown", WithDetail(C::FAILED_PRECONDITION, "m", Violation("SOMETHING_NEW")), false, Text("rpc error: code = FailedPrecondition desc = m")},
      {"CasMismatch", WithDetail(C::ABORTED, "m", Reason("CAS_MISMATCH")), false, WantValue(ErrCasMismatch)},
      {"OtherReasonFallsToTheCode", WithDetail(C::INTERNAL, "m", Reason("NOPE")), false, WantValue(ErrInternalServerFailure)},
      {"UnknownDetailType", WithDetail(C::UNAVAILABLE, "m", unknown_type), false, WantValue(ErrServiceNotAvailable)},
      {"DetailsThatDoNotParse", grpc::Status(C::CANCELLED, "m", "\xff\xff\xff"), false, WantValue(ErrRequestCanceled)},
      {"DeadlineReadOnly", grpc::Status(C::DEADLINE_EXCEEDED, "m"), true, WantValue(ErrUnambiguousTimeout)},
      {"DeadlineMutation", grpc::Status(C::DEADLINE_EXCEEDED, "m"), false, WantValue(ErrAmbiguousTimeout)},
      {"InvalidArgument", grpc::Status(C::INVALID_ARGUMENT, "m"), false, WantValue(ErrInvalidArgument)},
      {"PermissionDenied", grpc::Status(C::PERMISSION_DENIED, "m"), false, Text(denied + ErrAuthenticationFailure.Message())},
      {"Unauthenticated", grpc::Status(C::UNAUTHENTICATED, "m"), false, Text(denied + ErrAuthenticationFailure.Message())},
      {"Unimplemented", grpc::Status(C::UNIMPLEMENTED, "no such call"), false, Text("no such call: feature is not available")},
      {"ResourceExhausted", grpc::Status(C::RESOURCE_EXHAUSTED, "too big"), false, Text("rpc error: code = ResourceExhausted desc = too big")},
      {"CodeOutsideTheTable", grpc::Status(static_cast<C>(20), "odd"), false, Text("rpc error: code = Code(20) desc = odd")},
  };
  // clang-format on
}

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, InnerError) {
  const MappingCase& c = GetParam();
  base::Error got = mapFlErrorStatusToPloverError(c.status, c.read_only);
  const GenericError* record = got.Payload<GenericError>();
  // Stops the test here, since the lines below dereference the record.
  ASSERT_NE(record, nullptr);
  if (c.want.value) {
    // Compares the error value itself, so another error with the same text would not pass.
    EXPECT_EQ(record->InnerError, c.want.value) << record->InnerError.Message();
  } else {
    EXPECT_EQ(record->InnerError.Message(), c.want.text);
  }
}

// The case names become part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, MappingTest, ::testing::ValuesIn(Cases()),
                         [](const auto& p) { return p.param.name; });

TEST(MappingContextTest, TheFirstDetailLeavesItsKeysAlsoWhenNoRuleMatches) {
  const auto user = Resource("user", "alice");
  base::Error got = mapFlErrorStatusToPloverError(WithDetail(grpc::StatusCode::NOT_FOUND, "no <user>", user), false);
  EXPECT_EQ(got.Message(),
            R"(rpc error: code = NotFound desc = no <user> | {"context":{"details":1,"resource_name":"alice",)"
            R"("resource_type":"user","server":"no \u003cuser\u003e"}})");
  // The status stays reachable, so the failure can be told apart from a mapped one.
  const grpc::Status* status = base::As<grpc::Status>(got);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->error_code(), grpc::StatusCode::NOT_FOUND);

  // Here a rule does match, and no name was given, so "resource_name" is missing from the context.
  const auto index = Resource("searchindex");
  got = mapFlErrorStatusToPloverError(WithDetail(grpc::StatusCode::NOT_FOUND, "gone", index), true);
  EXPECT_EQ(got.Message(),
            R"(index not found | {"context":{"details":1,"resource_type":"searchindex","server":"gone"}})");

  // No rule knows this violation, so INTERNAL supplies the inner error while the violation's key
  // stays in the context.
  const auto violation = Violation("SOMETHING_NEW");
  got = mapFlErrorStatusToPloverError(WithDetail(grpc::StatusCode::INTERNAL, "m", violation), false);
  EXPECT_EQ(got.Message(), R"(internal server failure | {"context":{"details":1,)"
                           R"("precondition_violation":"SOMETHING_NEW","server":"m"}})");

  const auto reason = Reason("NOPE");
  got = mapFlErrorStatusToPloverError(WithDetail(grpc::StatusCode::UNAVAILABLE, "m", reason), false);
  EXPECT_EQ(got.Message(), R"(service not available | {"context":{"details":1,"reason":"NOPE","server":"m"}})");
}

TEST(MappingContextTest, DetailsCountedAndOnlyTheFirstRead) {
  google::rpc::Status rich;
  rich.add_details()->PackFrom(orvelle::kv::v1::GetRequest());
  // Read on its own, this detail would give ErrDocumentNotFound under NOT_FOUND. The expected text
  // shows it was counted, since details is 2, but left no resource keys.
  rich.add_details()->PackFrom(Resource("document"));
  base::Error got =
      mapFlErrorStatusToPloverError(grpc::Status(grpc::StatusCode::NOT_FOUND, "m", rich.SerializeAsString()), false);
  EXPECT_EQ(got.Message(), R"(rpc error: code = NotFound desc = m | {"context":{"details":2,"server":"m"}})");

  // A known type URL whose bytes are not that message falls to the code table too.
  google::rpc::Status broken;
  google::protobuf::Any* any = broken.add_details();
  // Set by hand because PackFrom would write matching bytes; the URL alone gets the detail into
  // the ResourceInfo branch, where unpacking then fails.
  any->set_type_url("type.googleapis.com/google.rpc.ResourceInfo");
  any->set_value("\xff\xff");
  got =
      mapFlErrorStatusToPloverError(grpc::Status(grpc::StatusCode::NOT_FOUND, "m", broken.SerializeAsString()), false);
  // The outer status parsed, so the broken detail still counts as 1.
  EXPECT_EQ(got.Message(), R"(rpc error: code = NotFound desc = m | {"context":{"details":1,"server":"m"}})");

  // Here the status bytes themselves do not parse, so the count is 0 and the code alone decides.
  got = mapFlErrorStatusToPloverError(grpc::Status(grpc::StatusCode::INTERNAL, "m", "\xff"), false);
  EXPECT_EQ(got.Message(), R"(internal server failure | {"context":{"details":0,"server":"m"}})");
}

TEST(MappingContextTest, TimeoutsBothMatchTheTimeoutValue) {
  // The read-only flag selects different errors, yet a caller that does not care whether a write
  // took effect can test for ErrTimeout alone.
  for (bool read_only : {true, false}) {
    base::Error got =
        mapFlErrorStatusToPloverError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"), read_only);
    EXPECT_TRUE(base::Is(got, ErrTimeout));
  }
}

TEST(MappingFromErrorTest, FindsTheStatusInTheChainOrKeepsTheError) {
  grpc::Status status(grpc::StatusCode::UNAVAILABLE, "down");
  // The status sits one level down, under a wrapper, so the mapping has to search the chain and
  // not just the outermost error.
  base::Error from_client =
      base::Wrap("query", base::Error::Typed(status, "rpc error: code = Unavailable desc = down"));
  base::Error got = mapFlErrorToPloverError(from_client, false);
  // Neither the "query" prefix nor the client's own text survives: the message is built from the
  // status alone.
  EXPECT_EQ(got.Message(), R"(service not available | {"context":{"details":0,"server":"down"}})");

  base::Error plain = base::Error::New("no status here");
  got = mapFlErrorToPloverError(plain, true);
  const GenericError* record = got.Payload<GenericError>();
  ASSERT_NE(record, nullptr);
  // The original error is kept by identity, so callers can still match it.
  EXPECT_EQ(record->InnerError, plain);
  EXPECT_TRUE(record->Context.empty());
  // An empty context prints as "{}", without even the "context" key.
  EXPECT_EQ(got.Message(), "no status here | {}");
}

TEST(MappingFromErrorTest, ReadsTheRoutingClientsStatusRecord) {
  const auto index = Resource("searchindex");
  google::rpc::Status rich;
  // Only the details are filled in here; the NotFound that selects the rule comes from the
  // RpcStatus record below.
  rich.add_details()->PackFrom(index);
  base::Error from_client = base::Wrap(
      "search",
      base::Error::Typed(quillonrpc::RpcStatus{quillonrpc::StatusCode::NotFound, "gone", rich.SerializeAsString()},
                         "rpc error: code = NotFound desc = gone"));
  // The index value can appear only if the record's detail bytes were carried over along with its
  // code.
  base::Error got = mapFlErrorToPloverError(from_client, true);
  EXPECT_EQ(got.Message(),
            R"(index not found | {"context":{"details":1,"resource_type":"searchindex","server":"gone"}})");
}

TEST(MappingFromErrorTest, AnOKStatusGivesARecordWithoutInnerError) {
  // An OK status and an empty error must give the same record, because the second is mapped as the
  // first.
  for (const base::Error& got :
       {mapFlErrorStatusToPloverError(grpc::Status::OK, false), mapFlErrorToPloverError(base::Error(), false)}) {
    const GenericError* record = got.Payload<GenericError>();
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->InnerError);
    // With no inner error the message is the JSON alone, without the " | " separator.
    EXPECT_EQ(got.Message(), R"({"context":{"details":0,"server":""}})");
  }
}

}  // namespace
}  // namespace plover
