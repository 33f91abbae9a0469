#include "farlightdefs/genproto/descriptors.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "farlightdefs/genproto/orvelle/query/v1/query.pb.h"
#include "toolshed/utils/gzip/gzip_test_util.h"

namespace farlightdefs::genproto {
namespace {

namespace kv = ::orvelle::kv::v1;

using toolshed::utils::gzip::testutil::Gunzip;

TEST(DescriptorsTest, IndexPathsHaveOneIndexPerLevelOfNesting) {
  struct Case {
    std::string name;
    LegacyDescriptor got;
    std::vector<int> path;
  };
  const std::vector<Case> cases = {
      {"LegacyDurabilitySpec", LegacyDescriptorOf(kv::LegacyDurabilitySpec::descriptor()), {0}},
      {"GetAllReplicasResponse", LegacyDescriptorOf(kv::GetAllReplicasResponse::descriptor()), {35}},
      {"LookupInRequest.Flags", LegacyDescriptorOf(kv::LookupInRequest::Flags::descriptor()), {30, 1}},
      {"MutateInRequest.Spec.Flags", LegacyDescriptorOf(kv::MutateInRequest::Spec::Flags::descriptor()),
       {32, 0, 0}},
      {"CompressionEnabled", LegacyDescriptorOf(kv::CompressionEnabled_descriptor()), {1}},
      {"MutateInRequest.StoreSemantic", LegacyDescriptorOf(kv::MutateInRequest::StoreSemantic_descriptor()),
       {32, 0}},
      {"MutateInRequest.Spec.Operation", LegacyDescriptorOf(kv::MutateInRequest::Spec::Operation_descriptor()),
       {32, 0, 0}},
      {"QueryResponse.MetaData.Status",
       LegacyDescriptorOf(::orvelle::query::v1::QueryResponse::MetaData::Status_descriptor()), {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.path, c.path) << c.name;
}

TEST(DescriptorsTest, GzippedFileIsTheSchemaFilesDescriptorMadeOnce) {
  const auto first = LegacyDescriptorOf(kv::GetRequest::descriptor()).gzipped_file;
  const auto again = LegacyDescriptorOf(kv::DurabilityLevel_descriptor()).gzipped_file;
  EXPECT_EQ(first.data(), again.data());  // one copy per file, shared by its messages and enums
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(first[0]), 0x1f);  // the gzip magic
  EXPECT_EQ(static_cast<unsigned char>(first[1]), 0x8b);

  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(first)));
  EXPECT_EQ(file.name(), "orvelle/kv/v1/kv.proto");
  EXPECT_EQ(file.package(), "orvelle.kv.v1");
  EXPECT_EQ(file.message_type_size(), 36);
  EXPECT_EQ(file.message_type(2).field(0).json_name(), "bucketName");

  const auto query = LegacyDescriptorOf(::orvelle::query::v1::QueryRequest::descriptor()).gzipped_file;
  EXPECT_NE(query.data(), first.data());
  ASSERT_TRUE(file.ParseFromString(Gunzip(query)));
  EXPECT_EQ(file.name(), "orvelle/query/v1/query.proto");
}

TEST(DescriptorsTest, EnumTextIsTheDeclaredNameOrTheNumber) {
  EXPECT_EQ(EnumText(kv::DURABILITY_LEVEL_PERSIST_TO_MAJORITY), "DURABILITY_LEVEL_PERSIST_TO_MAJORITY");
  EXPECT_EQ(EnumText(kv::MutateInRequest::Spec::OPERATION_COUNTER), "OPERATION_COUNTER");
  EXPECT_EQ(EnumText(static_cast<kv::CompressionEnabled>(2)), "2");
  EXPECT_EQ(EnumText(kv::CompressionEnabled_descriptor(), 1), "COMPRESSION_ENABLED_ALWAYS");
  EXPECT_EQ(EnumText(kv::CompressionEnabled_descriptor(), -7), "-7");
}

}  // namespace
}  // namespace farlightdefs::genproto
