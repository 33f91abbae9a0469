// Wire forms that are easy to get wrong in the schemas: numbers that differ between similar
// messages, explicit presence at the zero value, oneofs, reserved numbers, packed lists and open
// enums. Expected bytes are written out by hand from the tables, not produced by the code.
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "farlightdefs/genproto/descriptors.h"
#include "farlightdefs/genproto/google/rpc/error_details.pb.h"
#include "farlightdefs/genproto/google/rpc/status.pb.h"
#include "farlightdefs/genproto/orvelle/analytics/v1/analytics.pb.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "farlightdefs/genproto/orvelle/query/v1/query.pb.h"
#include "farlightdefs/genproto/orvelle/routing/v1/routing.pb.h"
#include "farlightdefs/genproto/orvelle/view/v1/view.pb.h"

namespace farlightdefs::genproto {
namespace {

namespace kv = ::orvelle::kv::v1;

// The field numbers on the wire, in order, read without the schema.
std::vector<int> WireNumbers(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

// Sets each field of a whole-document write alone and reads the number it travels under.
template <typename M>
std::map<std::string, int> WriteNumbers() {
  std::map<std::string, int> out;
  auto one = [&out](const std::string& name, auto set) {
    M m;
    set(m);
    auto numbers = WireNumbers(m.SerializeAsString());
    out[name] = numbers.size() == 1 ? numbers[0] : -1;
  };
  one("content_uncompressed", [](M& m) { m.set_content_uncompressed("v"); });
  one("content_compressed", [](M& m) { m.set_content_compressed("v"); });
  one("content_flags", [](M& m) { m.set_content_flags(1); });
  one("expiry_time", [](M& m) { m.mutable_expiry_time()->set_seconds(1); });
  one("expiry_secs", [](M& m) { m.set_expiry_secs(0); });
  one("durability_level", [](M& m) { m.set_durability_level(kv::DURABILITY_LEVEL_MAJORITY); });
  if constexpr (requires(M m) { m.set_cas(1); }) one("cas", [](M& m) { m.set_cas(0); });
  if constexpr (requires(M m) { m.set_preserve_expiry_on_existing(true); })
    one("preserve_expiry_on_existing", [](M& m) { m.set_preserve_expiry_on_existing(false); });
  return out;
}

TEST(WireTest, WholeDocumentWritesNumberTheirFieldsEachTheirOwnWay) {
  using Numbers = std::map<std::string, int>;
  EXPECT_EQ(WriteNumbers<kv::InsertRequest>(),
            (Numbers{{"content_uncompressed", 5}, {"content_compressed", 12}, {"content_flags", 11},
                     {"expiry_time", 7}, {"expiry_secs", 10}, {"durability_level", 9}}));
  EXPECT_EQ(WriteNumbers<kv::UpsertRequest>(),
            (Numbers{{"content_uncompressed", 5}, {"content_compressed", 13}, {"content_flags", 11},
                     {"expiry_time", 7}, {"expiry_secs", 10}, {"preserve_expiry_on_existing", 12},
                     {"durability_level", 9}}));
  EXPECT_EQ(WriteNumbers<kv::ReplaceRequest>(),
            (Numbers{{"content_uncompressed", 5}, {"content_compressed", 13}, {"content_flags", 12},
                     {"cas", 7}, {"expiry_time", 8}, {"expiry_secs", 11}, {"durability_level", 10}}));
}

// Enum fields of DurabilityLevel and CompressionEnabled have no value that means none: 0 is a
// level of its own and must travel.
TEST(WireTest, ZeroEnumValuesWithPresenceAreSentAndReadBackAsSet) {
  kv::UpsertRequest upsert;
  upsert.set_durability_level(kv::DURABILITY_LEVEL_MAJORITY);
  EXPECT_EQ(upsert.SerializeAsString(), std::string("\x48\x00", 2));
  kv::UpsertRequest upsert_back;
  ASSERT_TRUE(upsert_back.ParseFromString(upsert.SerializeAsString()));
  EXPECT_TRUE(upsert_back.has_durability_level());
  EXPECT_EQ(upsert_back.durability_level(), kv::DURABILITY_LEVEL_MAJORITY);

  kv::GetRequest get;
  get.set_compression(kv::COMPRESSION_ENABLED_OPTIONAL);
  EXPECT_EQ(get.SerializeAsString(), std::string("\x30\x00", 2));
  kv::GetRequest get_back;
  ASSERT_TRUE(get_back.ParseFromString(get.SerializeAsString()));
  EXPECT_TRUE(get_back.has_compression());

  // Unset: nothing on the wire, and the value still reads as 0.
  EXPECT_EQ(kv::UpsertRequest().SerializeAsString(), "");
  EXPECT_EQ(kv::GetRequest().SerializeAsString(), "");
  ASSERT_TRUE(upsert_back.ParseFromString(""));
  EXPECT_FALSE(upsert_back.has_durability_level());
  EXPECT_EQ(upsert_back.durability_level(), 0);
  ASSERT_TRUE(get_back.ParseFromString(""));
  EXPECT_FALSE(get_back.has_compression());
}

TEST(WireTest, ExpiryTimeSetAfterExpirySecsLeavesOnlyExpiryTime) {
  kv::UpsertRequest m;
  m.set_expiry_secs(0);
  EXPECT_EQ(m.expiry_case(), kv::UpsertRequest::kExpirySecs);
  EXPECT_EQ(m.SerializeAsString(), std::string("\x50\x00", 2));  // 0 is a set member and travels

  m.mutable_expiry_time()->set_seconds(5);
  EXPECT_EQ(m.expiry_case(), kv::UpsertRequest::kExpiryTime);
  EXPECT_FALSE(m.has_expiry_secs());
  EXPECT_EQ(WireNumbers(m.SerializeAsString()), std::vector<int>{7});
}

// A reserved number is never a named field: it lands among the unknown fields and is sent on as
// it came.
TEST(WireTest, ReservedNumbersDecodeIntoUnknownFieldsAndReencodeUnchanged) {
  // cas (3) = 1, then field 2 as bytes "ab" and field 5 as varint 7.
  const std::string read_response("\x18\x01\x12\x02\x61\x62\x28\x07", 8);
  // content_uncompressed (5) = "v", then field 6 as varint 1.
  const std::string write_request("\x2a\x01\x76\x30\x01", 5);
  struct Case {
    std::string name;
    google::protobuf::Message* message;
    std::string wire;
    std::vector<int> unknown;
  };
  kv::GetResponse get;
  kv::GetAndTouchResponse get_and_touch;
  kv::GetAndLockResponse get_and_lock;
  kv::InsertRequest insert;
  kv::UpsertRequest upsert;
  kv::ReplaceRequest replace;
  const std::vector<Case> cases = {
      {"GetResponse", &get, read_response, {2, 5}},
      {"GetAndTouchResponse", &get_and_touch, read_response, {2, 5}},
      {"GetAndLockResponse", &get_and_lock, read_response, {2, 5}},
      {"InsertRequest", &insert, write_request, {6}},
      {"UpsertRequest", &upsert, write_request, {6}},
      {"ReplaceRequest", &replace, write_request, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(c.wire));
    const auto* reflection = c.message->GetReflection();
    const auto& unknown = reflection->GetUnknownFields(*c.message);
    std::vector<int> numbers;
    for (int i = 0; i < unknown.field_count(); ++i) numbers.push_back(unknown.field(i).number());
    EXPECT_EQ(numbers, c.unknown);
    std::vector<const google::protobuf::FieldDescriptor*> set;
    reflection->ListFields(*c.message, &set);
    EXPECT_EQ(set.size(), 1u);  // only the declared field that the bytes carry
    EXPECT_EQ(c.message->SerializeAsString(), c.wire);
  }
  EXPECT_EQ(get.cas(), 1u);
  EXPECT_FALSE(get.has_expiry());
  EXPECT_EQ(insert.content_uncompressed(), "v");
}

TEST(WireTest, AnalyticsRequestDeclaresEightAndNineFirst) {
  const auto* d = ::orvelle::analytics::v1::AnalyticsQueryRequest::descriptor();
  ASSERT_GE(d->field_count(), 3);
  EXPECT_EQ(d->field(0)->name(), "bucket_name");
  EXPECT_EQ(d->field(0)->number(), 8);
  EXPECT_EQ(d->field(1)->name(), "scope_name");
  EXPECT_EQ(d->field(1)->number(), 9);
  EXPECT_EQ(d->field(2)->name(), "statement");
  EXPECT_EQ(d->field(2)->number(), 1);

  ::orvelle::analytics::v1::AnalyticsQueryRequest m;
  m.set_bucket_name("");  // optional: the empty text travels
  m.set_scope_name("s");
  m.set_statement("q");
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0a\x01q\x42\x00\x4a\x01s", 8));
}

TEST(WireTest, ViewRequestBucketNameIsPlainNumberEight) {
  ::orvelle::view::v1::ViewQueryRequest m;
  EXPECT_FALSE(m.GetDescriptor()->FindFieldByName("bucket_name")->has_presence());
  m.set_bucket_name("");
  EXPECT_EQ(m.SerializeAsString(), "");  // an empty plain text is not sent
  m.set_bucket_name("b");
  m.set_design_document_name("d");
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0a\x01" "d\x42\x01" "b", 6));
}

TEST(WireTest, PackedListsReadFromPackedAndUnpackedForms) {
  const std::string packed("\x12\x04\x01\x02\x83\x01", 6);  // local_vbuckets [1, 2, 131]
  const std::string unpacked("\x10\x01\x10\x02\x10\x83\x01", 7);
  for (const auto& wire : {packed, unpacked}) {
    ::orvelle::routing::v1::DataRoutingEndpoint m;
    ASSERT_TRUE(m.ParseFromString(wire));
    EXPECT_EQ(std::vector<uint32_t>(m.local_vbuckets().begin(), m.local_vbuckets().end()),
              (std::vector<uint32_t>{1, 2, 131}));
    EXPECT_EQ(m.SerializeAsString(), packed);  // written packed, whatever was read
  }
  ::orvelle::routing::v1::WatchRoutingResponse response;
  ASSERT_TRUE(response.ParseFromString(std::string("\x08\x05\x08\x06", 4)));  // revision, unpacked
  EXPECT_EQ(response.revision_size(), 2);
  EXPECT_EQ(response.SerializeAsString(), std::string("\x0a\x02\x05\x06", 4));
}

TEST(WireTest, UndeclaredEnumNumberIsKeptAndPrintedInDecimal) {
  using Metadata = ::orvelle::query::v1::QueryResponse::MetaData;
  Metadata m;
  ASSERT_TRUE(m.ParseFromString(std::string("\x20\x2a", 2)));  // status = 42, not declared
  EXPECT_EQ(static_cast<int>(m.status()), 42);
  EXPECT_EQ(EnumText(m.status()), "42");
  EXPECT_EQ(m.SerializeAsString(), std::string("\x20\x2a", 2));
  EXPECT_EQ(EnumText(Metadata::STATUS_FATAL), "STATUS_FATAL");
  EXPECT_EQ(EnumText(static_cast<kv::DurabilityLevel>(-1)), "-1");

  kv::GetRequest get;  // an explicit-presence enum keeps its undeclared number too
  ASSERT_TRUE(get.ParseFromString(std::string("\x30\x07", 2)));
  EXPECT_TRUE(get.has_compression());
  EXPECT_EQ(EnumText(get.compression()), "7");
}

TEST(WireTest, WatchRoutingRequestWithEmptyAndWithoutBucketNameDiffer) {
  ::orvelle::routing::v1::WatchRoutingRequest none;
  ::orvelle::routing::v1::WatchRoutingRequest empty;
  empty.set_bucket_name("");
  EXPECT_EQ(none.SerializeAsString(), "");
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x0a\x00", 2));
  ::orvelle::routing::v1::WatchRoutingRequest back;
  ASSERT_TRUE(back.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(back.has_bucket_name());
}

// Failure statuses name their cause by the first detail, found by its type URL.
TEST(WireTest, ErrorDetailsTravelInStatusUnderTheirUsualTypeUrls) {
  google::rpc::Status status;
  status.set_code(5);
  google::rpc::ResourceInfo resource;
  resource.set_resource_type("document");
  resource.set_resource_name("k");
  status.add_details()->PackFrom(resource);
  google::rpc::PreconditionFailure failure;
  failure.add_violations()->set_type("LOCKED");
  status.add_details()->PackFrom(failure);

  google::rpc::Status back;
  ASSERT_TRUE(back.ParseFromString(status.SerializeAsString()));
  ASSERT_EQ(back.details_size(), 2);
  EXPECT_EQ(back.details(0).type_url(), "type.googleapis.com/google.rpc.ResourceInfo");
  EXPECT_EQ(back.details(1).type_url(), "type.googleapis.com/google.rpc.PreconditionFailure");
  google::rpc::ResourceInfo resource_back;
  ASSERT_TRUE(back.details(0).UnpackTo(&resource_back));
  EXPECT_EQ(resource_back.resource_type(), "document");
  google::rpc::ErrorInfo info;
  EXPECT_FALSE(back.details(1).UnpackTo(&info));  // another type: refused, not misread
}

}  // namespace
}  // namespace farlightdefs::genproto
