// Wire forms that are easy to get wrong in the schemas: numbers that differ between similar
// messages, explicit presence at the zero value, oneofs, reserved numbers, packed lists and open
// enums. Expected bytes are written out by hand from the tables, not produced by the code.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "farlightdefs/genproto/descriptors.h"
#include "farlightdefs/genproto/google/rpc/error_details.pb.h"
#include "farlightdefs/genproto/google/rpc/status.pb.h"
#include "farlightdefs/genproto/orvelle/admin/bucket/v1/bucket.pb.h"
#include "farlightdefs/genproto/orvelle/admin/query/v1/query.pb.h"
#include "farlightdefs/genproto/orvelle/admin/search/v1/search.pb.h"
#include "farlightdefs/genproto/orvelle/analytics/v1/analytics.pb.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "farlightdefs/genproto/orvelle/query/v1/query.pb.h"
#include "farlightdefs/genproto/orvelle/routing/v1/routing.pb.h"
#include "farlightdefs/genproto/orvelle/search/v1/search.pb.h"
#include "farlightdefs/genproto/orvelle/view/v1/view.pb.h"

namespace farlightdefs::genproto {
namespace {

namespace kv = ::orvelle::kv::v1;
namespace search = ::orvelle::search::v1;
namespace bucket = ::orvelle::admin::bucket::v1;
namespace query_admin = ::orvelle::admin::query::v1;
namespace search_admin = ::orvelle::admin::search::v1;

// The field numbers on the wire, in order, read without the schema.
std::vector<int> WireNumbers(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) numbers.push_back(fields.field(i).number());
  return numbers;
}

// The numbers a parsed message holds among its unknown fields, in order.
std::vector<int> UnknownNumbers(const google::protobuf::Message& m) {
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  std::vector<int> numbers;
  for (int i = 0; i < unknown.field_count(); ++i) numbers.push_back(unknown.field(i).number());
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
    EXPECT_EQ(UnknownNumbers(*c.message), c.unknown);
    std::vector<const google::protobuf::FieldDescriptor*> set;
    c.message->GetReflection()->ListFields(*c.message, &set);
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

// Reads the list [1, 2, 131] of field `number` in its packed and its unpacked form; either way it
// is written packed.
template <typename M, typename List>
void ExpectPackedAndUnpackedRead(char number, List list) {
  const char packed_tag = static_cast<char>(number << 3 | 2);
  const char varint_tag = static_cast<char>(number << 3);
  const std::string packed = std::string{packed_tag} + std::string("\x04\x01\x02\x83\x01", 5);
  std::string unpacked;
  for (const char* value : {"\x01", "\x02", "\x83\x01"}) {
    unpacked += varint_tag + std::string(value);
  }
  for (const auto& wire : {packed, unpacked}) {
    M m;
    ASSERT_TRUE(m.ParseFromString(wire));
    const auto& values = list(m);
    EXPECT_EQ(std::vector<uint32_t>(values.begin(), values.end()),
              (std::vector<uint32_t>{1, 2, 131}));
    EXPECT_EQ(m.SerializeAsString(), packed);
  }
}

TEST(WireTest, PackedListsReadFromPackedAndUnpackedForms) {
  ExpectPackedAndUnpackedRead<::orvelle::routing::v1::DataRoutingEndpoint>(
      2, [](const auto& m) { return m.local_vbuckets(); });
  ExpectPackedAndUnpackedRead<search::SearchQueryResponse::Location>(
      6, [](const auto& m) { return m.array_positions(); });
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

  bucket::ListBucketsResponse::Bucket listed;
  ASSERT_TRUE(listed.ParseFromString(std::string("\x30\x07", 2)));  // bucket_type = 7
  EXPECT_EQ(EnumText(listed.bucket_type()), "7");
  EXPECT_EQ(EnumText(bucket::BUCKET_TYPE_EPHEMERAL), "BUCKET_TYPE_EPHEMERAL");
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

// Explicit presence in the query kinds: each zero value below is set, so it travels and reads back
// as present; unset, nothing is written, though the getter gives the same zero.
TEST(WireTest, QueryKindZeroValuesWithPresenceAreWritten) {
  using Q = search::Query;
  struct Case {
    std::string name;
    std::function<void(Q&)> set;
    std::string body;  // the kind's bytes, inside its Query member
    std::function<bool(const Q&)> present;
  };
  const std::vector<Case> cases = {
      {"operator OR",
       [](Q& q) { q.mutable_match_query()->set_operator_(search::MatchQuery::OPERATOR_OR); },
       std::string("\x30\x00", 2), [](const Q& q) { return q.match_query().has_operator_(); }},
      {"boost 0", [](Q& q) { q.mutable_match_query()->set_boost(0); },
       std::string("\x0d\x00\x00\x00\x00", 5),
       [](const Q& q) { return q.match_query().has_boost(); }},
      {"fuzziness 0", [](Q& q) { q.mutable_term_query()->set_fuzziness(0); },
       std::string("\x20\x00", 2), [](const Q& q) { return q.term_query().has_fuzziness(); }},
      {"prefix_length 0", [](Q& q) { q.mutable_match_query()->set_prefix_length(0); },
       std::string("\x38\x00", 2), [](const Q& q) { return q.match_query().has_prefix_length(); }},
      {"minimum 0", [](Q& q) { q.mutable_disjunction_query()->set_minimum(0); },
       std::string("\x18\x00", 2), [](const Q& q) { return q.disjunction_query().has_minimum(); }},
      {"inclusive_max false", [](Q& q) { q.mutable_term_range_query()->set_inclusive_max(false); },
       std::string("\x40\x00", 2),
       [](const Q& q) { return q.term_range_query().has_inclusive_max(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Q set;
    c.set(set);
    const std::string wire = set.SerializeAsString();
    ASSERT_GT(wire.size(), c.body.size() + 1);
    const std::string tag = wire.substr(0, wire.size() - c.body.size() - 1);  // the member's
    EXPECT_EQ(wire, tag + static_cast<char>(c.body.size()) + c.body);
    Q back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_TRUE(c.present(back));

    // The same kind with nothing set: an empty body, nothing present.
    ASSERT_TRUE(back.ParseFromString(tag + std::string("\x00", 1)));
    EXPECT_FALSE(c.present(back));
  }
  search::MatchQuery absent;
  EXPECT_EQ(absent.SerializeAsString(), "");
  EXPECT_EQ(absent.operator_(), search::MatchQuery::OPERATOR_OR);
}

TEST(WireTest, QueryWithAnEmptyKindIsItsTagAloneAndWithNoneIsEmpty) {
  search::Query all;
  all.mutable_match_all_query();
  EXPECT_EQ(all.SerializeAsString(), std::string("\x52\x00", 2));  // member 10, empty body
  search::Query none;
  none.mutable_match_none_query();
  EXPECT_EQ(none.SerializeAsString(), std::string("\x5a\x00", 2));  // member 11
  search::Query back;
  ASSERT_TRUE(back.ParseFromString(all.SerializeAsString()));
  EXPECT_EQ(back.query_case(), search::Query::kMatchAllQuery);

  EXPECT_EQ(search::Query().SerializeAsString(), "");
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.query_case(), search::Query::QUERY_NOT_SET);
}

// Numbers a message skips are not declared (nor reserved): what arrives under them is kept as
// unknown and sent on, never read as a neighbouring field.
TEST(WireTest, SkippedNumbersDecodeAsUnknownFields) {
  struct Case {
    std::string name;
    std::unique_ptr<google::protobuf::Message> message;
    std::string wire;
    std::vector<int> unknown;
  };
  std::vector<Case> cases;
  const auto add = [&cases](std::string name, google::protobuf::Message* m, std::string wire,
                            std::vector<int> unknown) {
    cases.push_back({std::move(name), std::unique_ptr<google::protobuf::Message>(m),
                     std::move(wire), std::move(unknown)});
  };
  add("DocIdQuery", new search::DocIdQuery, std::string("\x12\x01x", 3), {2});
  add("QueryStringQuery", new search::QueryStringQuery, std::string("\x12\x01x", 3), {2});
  add("BooleanFieldQuery", new search::BooleanFieldQuery,
      std::string("\x18\x01\x20\x01\x28\x01", 6), {3, 4, 5});
  add("TermRangeQuery", new search::TermRangeQuery, std::string("\x1a\x01x\x22\x01y", 6), {3, 4});
  add("UpdateBucketRequest", new bucket::UpdateBucketRequest,
      std::string("\x0a\x01" "b\x48\x01", 5), {9});
  add("GetIndexedDocumentsCountRequest", new search_admin::GetIndexedDocumentsCountRequest,
      std::string("\x12\x01x", 3), {2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(c.wire));
    EXPECT_EQ(UnknownNumbers(*c.message), c.unknown);
    EXPECT_EQ(c.message->SerializeAsString(), c.wire);
  }
  EXPECT_EQ(static_cast<search::DocIdQuery&>(*cases[0].message).ids_size(), 0);
  EXPECT_FALSE(static_cast<search::TermRangeQuery&>(*cases[3].message).has_min());

  // Where the count request does put its names: 3 and 4, not 2 and 3.
  search_admin::GetIndexedDocumentsCountRequest count;
  count.set_bucket_name("b");
  count.set_scope_name("s");
  EXPECT_EQ(WireNumbers(count.SerializeAsString()), (std::vector<int>{3, 4}));
}

TEST(WireTest, RequestRangeBoundsAreFloatsAndResultBoundsWholeUnsigned64) {
  search::NumericRange range;
  range.set_min(1.5f);
  EXPECT_EQ(range.SerializeAsString(), std::string("\x15\x00\x00\xc0\x3f", 5));  // fixed32
  range.set_min(16777217.0);  // 2^24 + 1 has no float
  EXPECT_EQ(range.min(), 16777216.0f);
  search::NumericRangeQuery query;
  query.set_max(1.5f);
  EXPECT_EQ(query.SerializeAsString(), std::string("\x25\x00\x00\xc0\x3f", 5));

  // min = 2^32 + 1, max = 2^64 - 1, written by hand.
  const std::string wire("\x18\x81\x80\x80\x80\x10"
                         "\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 17);
  search::SearchQueryResponse::NumericRangeResult result;
  ASSERT_TRUE(result.ParseFromString(wire));
  EXPECT_EQ(result.min(), (uint64_t{1} << 32) + 1);
  EXPECT_EQ(result.max(), UINT64_MAX);
  EXPECT_EQ(result.SerializeAsString(), wire);
}

// The three facet results reserve 1: whatever arrives there stays unknown and never fills field.
// Their oneof counts from the term facet, the request's Facet from the date-range facet.
TEST(WireTest, FacetResultsKeepFieldOneAmongUnknownFields) {
  // field (2) = "f", then 1 = "x": the order they are written back in, known fields first.
  const std::string wire("\x12\x01" "f\x0a\x01x", 6);
  search::SearchQueryResponse::TermFacetResult term;
  search::SearchQueryResponse::DateRangeFacetResult date;
  search::SearchQueryResponse::NumericRangeFacetResult numeric;
  for (auto* m : std::vector<google::protobuf::Message*>{&term, &date, &numeric}) {
    SCOPED_TRACE(m->GetTypeName());
    ASSERT_TRUE(m->ParseFromString(wire));
    EXPECT_EQ(UnknownNumbers(*m), std::vector<int>{1});
    EXPECT_EQ(m->SerializeAsString(), wire);
  }
  EXPECT_EQ(term.field(), "f");
  EXPECT_EQ(numeric.field(), "f");

  search::SearchQueryResponse::FacetResult result;
  ASSERT_TRUE(result.ParseFromString(std::string("\x0a\x00", 2)));
  EXPECT_EQ(result.search_facet_case(), search::SearchQueryResponse::FacetResult::kTermFacet);
  search::Facet facet;
  ASSERT_TRUE(facet.ParseFromString(std::string("\x0a\x00", 2)));
  EXPECT_EQ(facet.facet_case(), search::Facet::kDateRangeFacet);
}

TEST(WireTest, AdminRequestsTellEmptyFromUnsetOnlyWhereOptional) {
  search_admin::ListIndexesRequest list;
  EXPECT_EQ(list.SerializeAsString(), "");
  list.set_bucket_name("");
  list.set_scope_name("");
  EXPECT_EQ(list.SerializeAsString(), std::string("\x0a\x00\x12\x00", 4));

  query_admin::CreatePrimaryIndexRequest primary;
  primary.set_bucket_name("b");
  const std::string without = primary.SerializeAsString();
  primary.set_num_replicas(0);
  EXPECT_EQ(without, std::string("\x0a\x01" "b", 3));
  EXPECT_EQ(primary.SerializeAsString(), without + std::string("\x28\x00", 2));
  query_admin::CreatePrimaryIndexRequest back;
  ASSERT_TRUE(back.ParseFromString(primary.SerializeAsString()));
  EXPECT_TRUE(back.has_num_replicas());

  // The index records' names are plain: an empty name is not sent.
  query_admin::GetAllIndexesResponse::Index index;
  index.set_scope_name("");
  index.set_collection_name("");
  EXPECT_EQ(index.SerializeAsString(), "");
  query_admin::WaitForIndexOnlineRequest wait;
  wait.set_bucket_name("");
  wait.set_scope_name("");
  wait.set_collection_name("");
  wait.set_name("");
  EXPECT_EQ(wait.SerializeAsString(), "");
}

}  // namespace
}  // namespace farlightdefs::genproto
