// Checks the descriptors that the generated code registers against tables written by hand from
// the protocol's message definitions, apart from the .proto files, so that a slip in a schema is
// not copied into its check. Each row names a field as the definitions give it; the test also
// reports whatever the registered files hold beyond the tables.
#include "google/rpc/error_details.pb.h"
#include "orvelle/admin/bucket/v1/bucket.pb.h"
#include "orvelle/admin/collection/v1/collection.pb.h"
#include "orvelle/admin/query/v1/query.pb.h"
#include "orvelle/admin/search/v1/search.pb.h"
#include "orvelle/analytics/v1/analytics.pb.h"
#include "orvelle/kv/v1/kv.pb.h"
#include "orvelle/query/v1/query.pb.h"
#include "orvelle/routing/v1/routing.pb.h"
#include "orvelle/search/v1/search.pb.h"
#include "orvelle/view/v1/view.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace farlightdefs::genproto {
namespace {

namespace pb = ::google::protobuf;

// kPlain: implicit presence for scalars, text, bytes and enums (message fields have presence
// anyway); kOptional: the `optional` keyword. A oneof member is kPlain with its oneof's name.
enum class Label { kPlain, kOptional, kRepeated, kMap };
// Unscoped names for the table rows below. They are constants, so LabelName can also use them as
// case labels.
constexpr Label kPlain = Label::kPlain, kOptional = Label::kOptional, kRepeated = Label::kRepeated,
                kMap = Label::kMap;

// Types: a scalar's protobuf name ("string" for text, "uint32" for unsigned 32-bit, ...),
// "map<key,value>", or a message or enum name: relative to the file's package when it starts
// with a capital, else full.
struct Field {
  // The views in these tables point at string literals, which live as long as the program, so rows
  // and whole tables can be copied freely. A view onto a string built at run time would dangle
  // once its row outlived that string.
  std::string_view name;
  // The number on the wire. It is independent of the row's position, which stands for declaration
  // order: in ReadResponse, content_flags has number 6 and comes before cas with number 3.
  int number;
  // A nested type carries its outer messages, as in "LookupInRequest.Spec.Flags", because
  // ExpectedType merely puts the package in front. A type from another package needs its full
  // name, as in "orvelle.kv.v1.MutationToken".
  std::string_view type;
  Label label;
  // Empty means that the field must be in no declared oneof. The one-member oneof that proto3
  // makes up for an optional field does not count as one; see CheckField.
  std::string_view oneof = {};
};
using Fields = std::vector<Field>;

// Messages and enums are listed in declaration order: each one's index among its siblings (same
// file or same enclosing message) is checked from that order.
struct Message {
  std::string_view name;  // relative to the package, nested ones as "Outer.Inner"
  // In declaration order: CheckMessage takes a row's position as the field's expected index.
  Fields fields;
  // Single numbers in ascending order. CheckMessage expands and sorts the descriptor's ranges but
  // compares this list as it stands, so {5, 2} would fail where {2, 5} passes. A number that is
  // just unused does not belong here.
  std::vector<int> reserved = {};
};

struct Enum {
  std::string_view name;
  // Name and number in declaration order; CheckEnum compares the list as a whole.
  std::vector<std::pair<std::string_view, int>> values;
};

struct Call {
  // The request and response are relative to the file's package, since the File test runs both
  // through FullName; a type from another package cannot be named here.
  std::string_view name, request, response;
  // There is no column for client streaming: the File test expects that to be off for every call.
  bool server_stream;
  // Written out in full, not built from the other columns, so it is a check of its own on the
  // package, service and call name in the descriptor.
  std::string_view path;
};

// Which declaration orders the definitions fix: each one's index among its siblings is checked
// only where they do.
enum class Order {
  // The one value under which CheckEnum compares an enum's index.
  kFixed,     // every message and enum
  kMessages,  // every message, not the enums
  kTopLevel,  // the top-level messages only
  // No index of a message or enum is compared. The fields inside a message are still held to the
  // order of their rows.
  kFree,
};

// What one .proto file should declare. The File test reads the header columns and the calls and
// holds the tables against the counts; the Messages and Enums tests then go through the two tables
// row by row.
struct Schema {
  std::string_view id;  // test name
  std::string_view file, package;
  // Direct imports, in whatever order: the File test compares them as a set.
  std::vector<std::string_view> imports;
  // Stated apart from the tables below, so the File test can hold both the descriptor and the
  // length of each table against them.
  int messages, enums;  // nested ones included, map entries left out
  std::string_view service;  // empty: the file declares none
  // In declaration order, because the File test matches calls to methods by position.
  std::vector<Call> calls;
  std::vector<Message> message_table;
  std::vector<Enum> enum_table;
  // A table whose initializer ends at enum_table gets the strictest setting; Search, AdminQuery
  // and the two google.rpc tables name a looser one.
  Order order = Order::kFixed;
};

// ---- orvelle/kv/v1/kv.proto ----

// The four fields that open every key-value request.
Fields Addressed(Fields rest) {
  // Numbers 1 to 4 and indexes 0 to 3 are taken by these fields, so the first field of rest is
  // expected at index 4 whatever its number. ExistsRequest passes an empty rest and has just these
  // four.
  Fields all{{"bucket_name", 1, "string", kPlain},
             {"scope_name", 2, "string", kPlain},
             {"collection_name", 3, "string", kPlain},
             {"key", 4, "string", kPlain}};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// GetResponse, GetAndTouchResponse and GetAndLockResponse.
Message ReadResponse(std::string_view name) {
  // The two content members share a oneof though their numbers, 1 and 7, lie apart. Numbers 2 and
  // 5 must be declared as reserved; leaving them merely unused would fail the comparison in
  // CheckMessage.
  return {name,
          {{"content_uncompressed", 1, "bytes", kPlain, "content"},
           {"content_compressed", 7, "bytes", kPlain, "content"},
           {"content_flags", 6, "uint32", kPlain},
           {"cas", 3, "uint64", kPlain},
           {"expiry", 4, "google.protobuf.Timestamp", kPlain}},
          {2, 5}};
}

// The responses of Touch and of the whole-document writes but the counters.
Message WriteResponse(std::string_view name) {
  return {name, {{"cas", 1, "uint64", kPlain}, {"mutation_token", 2, "MutationToken", kPlain}}};
}

// The increment and decrement requests are alike. Number 8 is unused and not listed as reserved,
// so the test expects the schema not to reserve it: a gap in the numbers and a reservation are
// different things here.
Message CounterRequest(std::string_view name) {
  return {name, Addressed({{"delta", 5, "uint64", kPlain},
                           {"expiry_time", 6, "google.protobuf.Timestamp", kPlain, "expiry"},
                           {"expiry_secs", 10, "uint32", kPlain, "expiry"},
                           {"initial", 7, "int64", kOptional},
                           {"durability_level", 9, "DurabilityLevel", kOptional}})};
}

Message CounterResponse(std::string_view name) {
  return {name,
          {{"cas", 1, "uint64", kPlain},
           {"content", 2, "int64", kPlain},
           {"mutation_token", 3, "MutationToken", kPlain}}};
}

// Append and prepend take plain bytes at number 5, without the content oneof of Insert, Upsert and
// Replace, and have neither content flags nor an expiry.
Message AppendPrependRequest(std::string_view name) {
  return {name, Addressed({{"content", 5, "bytes", kPlain},
                           {"cas", 6, "uint64", kOptional},
                           {"durability_level", 8, "DurabilityLevel", kOptional}})};
}

Call Unary(std::string_view name, std::string_view request, std::string_view response,
           std::string_view path) {
  return {name, request, response, false, path};
}

// 36 top-level and 8 nested messages make up the 44, and the 17 calls are 16 unary ones and one
// stream. Nested messages are listed after the message that holds them, yet their expected index
// counts within that message alone: LookupInRequest.Spec is 0 and LookupInRequest.Flags is 1,
// wherever they stand in the whole table.
Schema Kv() {
  // The two ways to give an expiry, members of one oneof, with the same numbers in
  // GetAndTouchRequest and TouchRequest.
  const Fields get_and_touch_expiry{{"expiry_time", 5, "google.protobuf.Timestamp", kPlain, "expiry"},
                                    {"expiry_secs", 6, "uint32", kPlain, "expiry"}};
  // A copy, because TouchRequest uses the two expiry fields alone. In GetAndTouchRequest
  // compression then follows four address fields and two expiry fields, at index 6 with number 7;
  // in GetRequest and GetAndLockRequest it has number 6.
  Fields get_and_touch = get_and_touch_expiry;
  get_and_touch.push_back({"compression", 7, "CompressionEnabled", kOptional});
  // The values go by position to the members of Schema: after the imports come the message count
  // 44 and the enum count 5, then the service, its calls and the two tables. Reordering the
  // members of Schema would shift the meaning of the values here and in the other tables.
  return {
      "Kv",
      "orvelle/kv/v1/kv.proto",
      "orvelle.kv.v1",
      {"google/rpc/status.proto", "google/protobuf/timestamp.proto"},
      44,
      5,
      "KvService",
      {Unary("Get", "GetRequest", "GetResponse", "/orvelle.kv.v1.KvService/Get"),
       Unary("GetAndTouch", "GetAndTouchRequest", "GetAndTouchResponse", "/orvelle.kv.v1.KvService/GetAndTouch"),
       Unary("GetAndLock", "GetAndLockRequest", "GetAndLockResponse", "/orvelle.kv.v1.KvService/GetAndLock"),
       Unary("Unlock", "UnlockRequest", "UnlockResponse", "/orvelle.kv.v1.KvService/Unlock"),
       Unary("Touch", "TouchRequest", "TouchResponse", "/orvelle.kv.v1.KvService/Touch"),
       Unary("Exists", "ExistsRequest", "ExistsResponse", "/orvelle.kv.v1.KvService/Exists"),
       Unary("Insert", "InsertRequest", "InsertResponse", "/orvelle.kv.v1.KvService/Insert"),
       Unary("Upsert", "UpsertRequest", "UpsertResponse", "/orvelle.kv.v1.KvService/Upsert"),
       Unary("Replace", "ReplaceRequest", "ReplaceResponse", "/orvelle.kv.v1.KvService/Replace"),
       Unary("Remove", "RemoveRequest", "RemoveResponse", "/orvelle.kv.v1.KvService/Remove"),
       Unary("Increment", "IncrementRequest", "IncrementResponse", "/orvelle.kv.v1.KvService/Increment"),
       Unary("Decrement", "DecrementRequest", "DecrementResponse", "/orvelle.kv.v1.KvService/Decrement"),
       Unary("Append", "AppendRequest", "AppendResponse", "/orvelle.kv.v1.KvService/Append"),
       Unary("Prepend", "PrependRequest", "PrependResponse", "/orvelle.kv.v1.KvService/Prepend"),
       Unary("LookupIn", "LookupInRequest", "LookupInResponse", "/orvelle.kv.v1.KvService/LookupIn"),
       Unary("MutateIn", "MutateInRequest", "MutateInResponse", "/orvelle.kv.v1.KvService/MutateIn"),
       {"GetAllReplicas", "GetAllReplicasRequest", "GetAllReplicasResponse", true,
        "/orvelle.kv.v1.KvService/GetAllReplicas"}},
      {
          {"LegacyDurabilitySpec", {{"num_replicated", 1, "uint32", kPlain}, {"num_persisted", 2, "uint32", kPlain}}},
          {"MutationToken",
           {{"bucket_name", 1, "string", kPlain},
            {"vbucket_id", 2, "uint32", kPlain},
            {"vbucket_uuid", 3, "uint64", kPlain},
            {"seq_no", 4, "uint64", kPlain}}},
          {"GetRequest", Addressed({{"project", 5, "string", kRepeated},
                                    {"compression", 6, "CompressionEnabled", kOptional}})},
          ReadResponse("GetResponse"),
          {"GetAndTouchRequest", Addressed(get_and_touch)},
          ReadResponse("GetAndTouchResponse"),
          {"GetAndLockRequest", Addressed({{"lock_time", 5, "uint32", kPlain},
                                           {"compression", 6, "CompressionEnabled", kOptional}})},
          ReadResponse("GetAndLockResponse"),
          {"UnlockRequest", Addressed({{"cas", 5, "uint64", kPlain}})},
          {"UnlockResponse", {}},
          {"TouchRequest", Addressed(get_and_touch_expiry)},
          WriteResponse("TouchResponse"),
          {"ExistsRequest", Addressed({})},
          {"ExistsResponse", {{"result", 1, "bool", kPlain}, {"cas", 2, "uint64", kPlain}}},
          {"InsertRequest",
           Addressed({{"content_uncompressed", 5, "bytes", kPlain, "content"},
                      {"content_compressed", 12, "bytes", kPlain, "content"},
                      {"content_flags", 11, "uint32", kPlain},
                      {"expiry_time", 7, "google.protobuf.Timestamp", kPlain, "expiry"},
                      {"expiry_secs", 10, "uint32", kPlain, "expiry"},
                      {"durability_level", 9, "DurabilityLevel", kOptional}}),
           {6}},
          WriteResponse("InsertResponse"),
          {"UpsertRequest",
           Addressed({{"content_uncompressed", 5, "bytes", kPlain, "content"},
                      {"content_compressed", 13, "bytes", kPlain, "content"},
                      {"content_flags", 11, "uint32", kPlain},
                      {"expiry_time", 7, "google.protobuf.Timestamp", kPlain, "expiry"},
                      {"expiry_secs", 10, "uint32", kPlain, "expiry"},
                      {"preserve_expiry_on_existing", 12, "bool", kOptional},
                      {"durability_level", 9, "DurabilityLevel", kOptional}}),
           {6}},
          WriteResponse("UpsertResponse"),
          {"ReplaceRequest",
           Addressed({{"content_uncompressed", 5, "bytes", kPlain, "content"},
                      {"content_compressed", 13, "bytes", kPlain, "content"},
                      {"content_flags", 12, "uint32", kPlain},
                      {"cas", 7, "uint64", kOptional},
                      {"expiry_time", 8, "google.protobuf.Timestamp", kPlain, "expiry"},
                      {"expiry_secs", 11, "uint32", kPlain, "expiry"},
                      {"durability_level", 10, "DurabilityLevel", kOptional}}),
           {6}},
          WriteResponse("ReplaceResponse"),
          {"RemoveRequest", Addressed({{"cas", 5, "uint64", kOptional},
                                       {"durability_level", 7, "DurabilityLevel", kOptional}})},
          WriteResponse("RemoveResponse"),
          CounterRequest("IncrementRequest"),
          CounterResponse("IncrementResponse"),
          CounterRequest("DecrementRequest"),
          CounterResponse("DecrementResponse"),
          AppendPrependRequest("AppendRequest"),
          WriteResponse("AppendResponse"),
          AppendPrependRequest("PrependRequest"),
          WriteResponse("PrependResponse"),
          {"LookupInRequest", Addressed({{"specs", 5, "LookupInRequest.Spec", kRepeated},
                                         {"flags", 6, "LookupInRequest.Flags", kOptional}})},
          {"LookupInRequest.Spec",
           {{"operation", 1, "LookupInRequest.Spec.Operation", kPlain},
            {"path", 2, "string", kPlain},
            {"flags", 3, "LookupInRequest.Spec.Flags", kOptional}}},
          {"LookupInRequest.Spec.Flags", {{"xattr", 1, "bool", kOptional}}},
          {"LookupInRequest.Flags", {{"access_deleted", 1, "bool", kOptional}}},
          {"LookupInResponse", {{"specs", 1, "LookupInResponse.Spec", kRepeated}, {"cas", 2, "uint64", kPlain}}},
          {"LookupInResponse.Spec", {{"status", 1, "google.rpc.Status", kPlain}, {"content", 2, "bytes", kPlain}}},
          {"MutateInRequest", Addressed({{"specs", 5, "MutateInRequest.Spec", kRepeated},
                                         {"store_semantic", 6, "MutateInRequest.StoreSemantic", kOptional},
                                         {"durability_level", 8, "DurabilityLevel", kOptional},
                                         {"cas", 9, "uint64", kOptional},
                                         {"flags", 10, "MutateInRequest.Flags", kOptional},
                                         {"expiry_time", 11, "google.protobuf.Timestamp", kPlain, "expiry"},
                                         {"expiry_secs", 12, "uint32", kPlain, "expiry"}})},
          {"MutateInRequest.Spec",
           {{"operation", 1, "MutateInRequest.Spec.Operation", kPlain},
            {"path", 2, "string", kPlain},
            {"content", 3, "bytes", kPlain},
            {"flags", 4, "MutateInRequest.Spec.Flags", kOptional}}},
          {"MutateInRequest.Spec.Flags", {{"create_path", 1, "bool", kOptional}, {"xattr", 2, "bool", kOptional}}},
          {"MutateInRequest.Flags", {{"access_deleted", 1, "bool", kOptional}}},
          {"MutateInResponse",
           {{"specs", 1, "MutateInResponse.Spec", kRepeated},
            {"cas", 2, "uint64", kPlain},
            {"mutation_token", 3, "MutationToken", kPlain}}},
          {"MutateInResponse.Spec", {{"content", 1, "bytes", kOptional}}},
          {"GetAllReplicasRequest", Addressed({})},
          {"GetAllReplicasResponse",
           {{"is_replica", 1, "bool", kPlain},
            {"content", 2, "bytes", kPlain},
            {"content_flags", 3, "uint32", kPlain},
            {"cas", 4, "uint64", kPlain}}},
      },
      {
          {"DurabilityLevel",
           {{"DURABILITY_LEVEL_MAJORITY", 0},
            {"DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE", 1},
            {"DURABILITY_LEVEL_PERSIST_TO_MAJORITY", 2}}},
          {"CompressionEnabled", {{"COMPRESSION_ENABLED_OPTIONAL", 0}, {"COMPRESSION_ENABLED_ALWAYS", 1}}},
          {"LookupInRequest.Spec.Operation", {{"OPERATION_GET", 0}, {"OPERATION_EXISTS", 1}, {"OPERATION_COUNT", 2}}},
          {"MutateInRequest.Spec.Operation",
           {{"OPERATION_INSERT", 0},
            {"OPERATION_UPSERT", 1},
            {"OPERATION_REPLACE", 2},
            {"OPERATION_REMOVE", 3},
            {"OPERATION_ARRAY_APPEND", 4},
            {"OPERATION_ARRAY_PREPEND", 5},
            {"OPERATION_ARRAY_INSERT", 6},
            {"OPERATION_ARRAY_ADD_UNIQUE", 7},
            {"OPERATION_COUNTER", 8}}},
          {"MutateInRequest.StoreSemantic",
           {{"STORE_SEMANTIC_REPLACE", 0}, {"STORE_SEMANTIC_UPSERT", 1}, {"STORE_SEMANTIC_INSERT", 2}}},
      }};
}

// ---- the query-like services ----

// The warnings of the query and analytics metadata.
Message Warning(std::string_view name) {
  // The two callers nest it in their MetaData message, so the name passed in is a path such as
  // QueryResponse.MetaData.Warning.
  return {name, {{"code", 1, "uint32", kPlain}, {"message", 2, "string", kPlain}}};
}

// The query and analytics metrics; analytics adds a ninth counter.
Message Metrics(std::string_view name, bool processed_objects) {
  // Two durations and six counters, numbered 1 to 8 in the order they are declared.
  Message m{name,
            {{"elapsed_time", 1, "google.protobuf.Duration", kPlain},
             {"execution_time", 2, "google.protobuf.Duration", kPlain},
             {"result_count", 3, "uint64", kPlain},
             {"result_size", 4, "uint64", kPlain},
             {"mutation_count", 5, "uint64", kPlain},
             {"sort_count", 6, "uint64", kPlain},
             {"error_count", 7, "uint64", kPlain},
             {"warning_count", 8, "uint64", kPlain}}};
  // Appended last, hence index 8 beside number 9. Only Analytics asks for it; Query passes false,
  // and a processed_objects field in its metrics would be reported as not in the table.
  if (processed_objects) m.fields.push_back({"processed_objects", 9, "uint64", kPlain});
  return m;
}

// The counterpart of Unary for a call that answers with a stream; the request side stays single.
Call Stream(std::string_view name, std::string_view request, std::string_view response,
            std::string_view path) {
  return {name, request, response, true, path};
}

// The map field named_parameters makes protobuf generate a nested entry message, which Walk passes
// over, so the count stays at 6. consistent_with takes its type from the key-value package: that
// is why the type is given in full and why kv.proto is among the imports. Warning and Metrics sit
// inside MetaData, where they have the indexes 0 and 1.
Schema Query() {
  return {"Query",
          "orvelle/query/v1/query.proto",
          "orvelle.query.v1",
          {"google/protobuf/duration.proto", "orvelle/kv/v1/kv.proto"},
          6,
          3,
          "QueryService",
          {Stream("Query", "QueryRequest", "QueryResponse", "/orvelle.query.v1.QueryService/Query")},
          {
              {"QueryRequest",
               {{"bucket_name", 1, "string", kOptional},
                {"scope_name", 2, "string", kOptional},
                {"statement", 3, "string", kPlain},
                {"read_only", 4, "bool", kOptional},
                {"prepared", 5, "bool", kOptional},
                {"tuning_options", 6, "QueryRequest.TuningOptions", kOptional},
                {"client_context_id", 7, "string", kOptional},
                {"scan_consistency", 8, "QueryRequest.ScanConsistency", kOptional},
                {"positional_parameters", 9, "bytes", kRepeated},
                {"named_parameters", 10, "map<string,bytes>", kMap},
                {"flex_index", 11, "bool", kOptional},
                {"preserve_expiry", 12, "bool", kOptional},
                {"consistent_with", 13, "orvelle.kv.v1.MutationToken", kRepeated},
                {"profile_mode", 14, "QueryRequest.ProfileMode", kOptional}}},
              {"QueryRequest.TuningOptions",
               {{"max_parallelism", 1, "uint32", kOptional},
                {"pipeline_batch", 2, "uint32", kOptional},
                {"pipeline_cap", 3, "uint32", kOptional},
                {"scan_wait", 4, "google.protobuf.Duration", kOptional},
                {"scan_cap", 5, "uint32", kOptional},
                {"disable_metrics", 6, "bool", kOptional}}},
              {"QueryResponse",
               {{"rows", 1, "bytes", kRepeated}, {"meta_data", 2, "QueryResponse.MetaData", kOptional}}},
              {"QueryResponse.MetaData",
               {{"request_id", 1, "string", kPlain},
                {"client_context_id", 2, "string", kPlain},
                {"metrics", 3, "QueryResponse.MetaData.Metrics", kOptional},
                {"status", 4, "QueryResponse.MetaData.Status", kPlain},
                {"warnings", 5, "QueryResponse.MetaData.Warning", kRepeated},
                {"profile", 6, "bytes", kOptional},
                {"signature", 7, "bytes", kPlain}}},
              Warning("QueryResponse.MetaData.Warning"),
              Metrics("QueryResponse.MetaData.Metrics", false),
          },
          {
              {"QueryRequest.ScanConsistency", {{"SCAN_CONSISTENCY_NOT_BOUNDED", 0}, {"SCAN_CONSISTENCY_REQUEST_PLUS", 1}}},
              {"QueryRequest.ProfileMode", {{"PROFILE_MODE_OFF", 0}, {"PROFILE_MODE_PHASES", 1}, {"PROFILE_MODE_TIMINGS", 2}}},
              {"QueryResponse.MetaData.Status",
               {{"STATUS_RUNNING", 0},
                {"STATUS_SUCCESS", 1},
                {"STATUS_ERRORS", 2},
                {"STATUS_COMPLETED", 3},
                {"STATUS_STOPPED", 4},
                {"STATUS_TIMEOUT", 5},
                {"STATUS_CLOSED", 6},
                {"STATUS_FATAL", 7},
                {"STATUS_ABORTED", 8},
                {"STATUS_UNKNOWN", 9}}},
          }};
}

// The request declares bucket_name and scope_name first though they have the highest numbers, 8
// and 9, so index and number part ways from the first row: statement is at index 2 with number 1.
// Unlike in Query, Metrics is a sibling of MetaData rather than nested in it, and the status is a
// string, which leaves ScanConsistency as the one enum.
Schema Analytics() {
  return {"Analytics",
          "orvelle/analytics/v1/analytics.proto",
          "orvelle.analytics.v1",
          {"google/protobuf/duration.proto"},
          5,
          1,
          "AnalyticsService",
          {Stream("AnalyticsQuery", "AnalyticsQueryRequest", "AnalyticsQueryResponse",
                  "/orvelle.analytics.v1.AnalyticsService/AnalyticsQuery")},
          {
              {"AnalyticsQueryRequest",
               {{"bucket_name", 8, "string", kOptional},
                {"scope_name", 9, "string", kOptional},
                {"statement", 1, "string", kPlain},
                {"read_only", 2, "bool", kOptional},
                {"client_context_id", 3, "string", kOptional},
                {"priority", 4, "bool", kOptional},
                {"scan_consistency", 5, "AnalyticsQueryRequest.ScanConsistency", kOptional},
                {"positional_parameters", 6, "bytes", kRepeated},
                {"named_parameters", 7, "map<string,bytes>", kMap}}},
              {"AnalyticsQueryResponse",
               {{"rows", 1, "bytes", kRepeated}, {"meta_data", 2, "AnalyticsQueryResponse.MetaData", kOptional}}},
              {"AnalyticsQueryResponse.MetaData",
               {{"request_id", 1, "string", kPlain},
                {"client_context_id", 2, "string", kPlain},
                {"metrics", 3, "AnalyticsQueryResponse.Metrics", kPlain},
                {"signature", 4, "bytes", kPlain},
                {"warnings", 5, "AnalyticsQueryResponse.MetaData.Warning", kRepeated},
                {"status", 6, "string", kPlain}}},
              Warning("AnalyticsQueryResponse.MetaData.Warning"),
              Metrics("AnalyticsQueryResponse.Metrics", true),
          },
          {
              {"AnalyticsQueryRequest.ScanConsistency",
               {{"SCAN_CONSISTENCY_NOT_BOUNDED", 0}, {"SCAN_CONSISTENCY_REQUEST_PLUS", 1}}},
          }};
}

// There are no imports, since the fields are scalars or types of this file. bucket_name is
// declared first but has number 8, between group with 7 and group_level with 9. The four enums are
// nested in ViewQueryRequest, so their indexes run from 0 to 3 there.
Schema View() {
  return {"View",
          "orvelle/view/v1/view.proto",
          "orvelle.view.v1",
          {},
          4,
          4,
          "ViewService",
          {Stream("ViewQuery", "ViewQueryRequest", "ViewQueryResponse", "/orvelle.view.v1.ViewService/ViewQuery")},
          {
              {"ViewQueryRequest",
               {{"bucket_name", 8, "string", kPlain},
                {"design_document_name", 1, "string", kPlain},
                {"view_name", 2, "string", kPlain},
                {"skip", 3, "uint32", kOptional},
                {"limit", 4, "uint32", kOptional},
                {"scan_consistency", 5, "ViewQueryRequest.ScanConsistency", kOptional},
                {"reduce", 6, "bool", kOptional},
                {"group", 7, "bool", kOptional},
                {"group_level", 9, "uint32", kOptional},
                {"key", 10, "bytes", kOptional},
                {"keys", 11, "bytes", kRepeated},
                {"start_key", 12, "bytes", kOptional},
                {"end_key", 13, "bytes", kOptional},
                {"inclusive_end", 14, "bool", kOptional},
                {"start_key_doc_id", 15, "string", kOptional},
                {"end_key_doc_id", 16, "string", kOptional},
                {"on_error", 17, "ViewQueryRequest.ErrorMode", kOptional},
                {"debug", 18, "bool", kOptional},
                {"namespace", 19, "ViewQueryRequest.Namespace", kOptional},
                {"order", 20, "ViewQueryRequest.Order", kOptional}}},
              {"ViewQueryResponse",
               {{"rows", 1, "ViewQueryResponse.Row", kRepeated}, {"meta_data", 2, "ViewQueryResponse.MetaData", kOptional}}},
              {"ViewQueryResponse.Row",
               {{"id", 1, "string", kPlain}, {"key", 2, "bytes", kPlain}, {"value", 3, "bytes", kPlain}}},
              {"ViewQueryResponse.MetaData", {{"total_rows", 1, "uint64", kPlain}, {"debug", 2, "bytes", kPlain}}},
          },
          {
              {"ViewQueryRequest.ScanConsistency",
               {{"SCAN_CONSISTENCY_NOT_BOUNDED", 0},
                {"SCAN_CONSISTENCY_REQUEST_PLUS", 1},
                {"SCAN_CONSISTENCY_UPDATE_AFTER", 2}}},
              {"ViewQueryRequest.ErrorMode", {{"ERROR_MODE_CONTINUE", 0}, {"ERROR_MODE_STOP", 1}}},
              {"ViewQueryRequest.Namespace", {{"NAMESPACE_PRODUCTION", 0}, {"NAMESPACE_DEVELOPMENT", 1}}},
              {"ViewQueryRequest.Order", {{"ORDER_ASCENDING", 0}, {"ORDER_DESCENDING", 1}}},
          }};
}

// The data_routing oneof has a single member. It is a declared oneof, so CheckField expects to
// find it by name, unlike the made-up oneofs behind query_routing and views_routing, whose rows
// leave that column empty. VbucketDataRoutingStrategy goes from number 1 to 3 without a
// reservation. The repeated uint32 and uint64 fields here are also subject to the packing check.
Schema Routing() {
  return {"Routing",
          "orvelle/routing/v1/routing.proto",
          "orvelle.routing.v1",
          {},
          9,
          0,
          "RoutingService",
          {Stream("WatchRouting", "WatchRoutingRequest", "WatchRoutingResponse",
                  "/orvelle.routing.v1.RoutingService/WatchRouting")},
          {
              {"RoutingEndpoint",
               {{"id", 1, "string", kPlain}, {"server_group", 2, "string", kPlain}, {"address", 3, "string", kPlain}}},
              {"DataRoutingEndpoint",
               {{"endpoint_idx", 1, "uint32", kPlain},
                {"local_vbuckets", 2, "uint32", kRepeated},
                {"group_vbuckets", 3, "uint32", kRepeated}}},
              {"VbucketDataRoutingStrategy",
               {{"endpoints", 1, "DataRoutingEndpoint", kRepeated}, {"num_vbuckets", 3, "uint32", kPlain}}},
              {"QueryRoutingEndpoint", {{"endpoint_idx", 1, "uint32", kPlain}}},
              {"ViewsRoutingEndpoint", {{"endpoint_idx", 1, "uint32", kPlain}}},
              {"QueryRouting", {{"endpoints", 1, "QueryRoutingEndpoint", kRepeated}}},
              {"ViewsRouting", {{"endpoints", 1, "ViewsRoutingEndpoint", kRepeated}}},
              {"WatchRoutingRequest", {{"bucket_name", 1, "string", kOptional}}},
              {"WatchRoutingResponse",
               {{"revision", 1, "uint64", kRepeated},
                {"endpoints", 2, "RoutingEndpoint", kRepeated},
                {"vbucket_data_routing", 3, "VbucketDataRoutingStrategy", kPlain, "data_routing"},
                {"query_routing", 4, "QueryRouting", kOptional},
                {"views_routing", 5, "ViewsRouting", kOptional}}},
          },
          {}};
}

// ---- orvelle/search/v1/search.proto ----

// A query kind: `boost` 1 and, where the kind applies to a document field, `field` 2, then its own.
Message Kind(std::string_view name, bool has_field, Fields rest) {
  // Fields of rest begin at index 1 without a field entry and at index 2 with one. Their numbers
  // are given in full by the caller: BooleanQuery starts at 2, while DocIdQuery has no field entry
  // and still starts at 3, leaving 2 unused.
  Fields all{{"boost", 1, "float", kOptional}};
  // Number 2 is taken for these kinds, so a caller that passes true must not use it in rest.
  if (has_field) all.push_back({"field", 2, "string", kOptional});
  all.insert(all.end(), rest.begin(), rest.end());
  return {name, all};
}

// The three facet results share their shape and reserve field 1.
Message FacetResult(std::string_view name, std::string_view buckets, std::string_view bucket_type) {
  // buckets is the name of the repeated field at number 6 and bucket_type its element type; the
  // other rows are the same for terms, date ranges and numeric ranges.
  return {name,
          {{"field", 2, "string", kPlain},
           {"total", 3, "int64", kPlain},
           {"missing", 4, "int64", kPlain},
           {"other", 5, "int64", kPlain},
           {buckets, 6, bucket_type, kRepeated}},
          {1}};
}

Schema Search() {
  // The position in this list gives both the declaration index and the number in the Query
  // message, so an entry put in the middle would renumber those after it. The next number free at
  // the end is 22.
  const std::vector<std::pair<std::string_view, std::string_view>> kinds{
      {"boolean_field_query", "BooleanFieldQuery"}, {"boolean_query", "BooleanQuery"},
      {"conjunction_query", "ConjunctionQuery"},    {"date_range_query", "DateRangeQuery"},
      {"disjunction_query", "DisjunctionQuery"},    {"doc_id_query", "DocIdQuery"},
      {"geo_bounding_box_query", "GeoBoundingBoxQuery"}, {"geo_distance_query", "GeoDistanceQuery"},
      {"geo_polygon_query", "GeoPolygonQuery"},     {"match_all_query", "MatchAllQuery"},
      {"match_none_query", "MatchNoneQuery"},       {"match_phrase_query", "MatchPhraseQuery"},
      {"match_query", "MatchQuery"},                {"numeric_range_query", "NumericRangeQuery"},
      {"phrase_query", "PhraseQuery"},              {"prefix_query", "PrefixQuery"},
      {"query_string_query", "QueryStringQuery"},   {"regexp_query", "RegexpQuery"},
      {"term_query", "TermQuery"},                  {"term_range_query", "TermRangeQuery"},
      {"wildcard_query", "WildcardQuery"}};
  // Built ahead of the table, since its fields come from a loop. The rows copy views onto
  // literals, not onto kinds, so they stay valid after this function returns.
  Message query{"Query", {}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Position 0, boolean_field_query, gets number 1 and position 20, wildcard_query, gets number
    // 21. The cast is needed: braces do not allow the narrowing from std::size_t to int. Each row
    // belongs to the oneof called query.
    query.fields.push_back({kinds[i].first, static_cast<int>(i) + 1, kinds[i].second, kPlain, "query"});
  }
  // 36 messages are top-level and 12 are nested in SearchQueryResponse. With Order::kTopLevel the
  // first 36 are held to their order, while the nested ones and the three enums are checked for
  // content and enclosing message without an index. The five map fields, one in the request and
  // four in the response messages, add no rows for their entry messages.
  return {
      "Search",
      "orvelle/search/v1/search.proto",
      "orvelle.search.v1",
      {"google/protobuf/duration.proto", "google/protobuf/timestamp.proto"},
      48,
      3,
      "SearchService",
      {Stream("SearchQuery", "SearchQueryRequest", "SearchQueryResponse", "/orvelle.search.v1.SearchService/SearchQuery")},
      {
          Kind("BooleanFieldQuery", true, {{"value", 6, "bool", kPlain}}),
          Kind("BooleanQuery", false,
               {{"must", 2, "ConjunctionQuery", kOptional},
                {"must_not", 3, "DisjunctionQuery", kOptional},
                {"should", 4, "DisjunctionQuery", kOptional}}),
          Kind("ConjunctionQuery", false, {{"queries", 2, "Query", kRepeated}}),
          Kind("DateRangeQuery", true,
               {{"date_time_parser", 3, "string", kOptional},
                {"start_date", 4, "string", kOptional},
                {"end_date", 5, "string", kOptional}}),
          Kind("DisjunctionQuery", false, {{"queries", 2, "Query", kRepeated}, {"minimum", 3, "uint32", kOptional}}),
          Kind("DocIdQuery", false, {{"ids", 3, "string", kRepeated}}),
          {"LatLng", {{"latitude", 1, "double", kPlain}, {"longitude", 2, "double", kPlain}}},
          Kind("GeoBoundingBoxQuery", true, {{"top_left", 3, "LatLng", kPlain}, {"bottom_right", 4, "LatLng", kPlain}}),
          Kind("GeoDistanceQuery", true, {{"center", 3, "LatLng", kPlain}, {"distance", 4, "string", kPlain}}),
          Kind("GeoPolygonQuery", true, {{"vertices", 3, "LatLng", kRepeated}}),
          {"MatchAllQuery", {}},
          {"MatchNoneQuery", {}},
          Kind("MatchPhraseQuery", true, {{"phrase", 3, "string", kPlain}, {"analyzer", 4, "string", kOptional}}),
          Kind("MatchQuery", true,
               {{"value", 3, "string", kPlain},
                {"analyzer", 4, "string", kOptional},
                {"fuzziness", 5, "uint64", kOptional},
                {"operator", 6, "MatchQuery.Operator", kOptional},
                {"prefix_length", 7, "uint64", kOptional}}),
          Kind("NumericRangeQuery", true,
               {{"min", 3, "float", kOptional},
                {"max", 4, "float", kOptional},
                {"inclusive_min", 5, "bool", kOptional},
                {"inclusive_max", 6, "bool", kOptional}}),
          Kind("PhraseQuery", true, {{"terms", 3, "string", kRepeated}}),
          Kind("PrefixQuery", true, {{"prefix", 3, "string", kPlain}}),
          Kind("QueryStringQuery", false, {{"query_string", 3, "string", kPlain}}),
          Kind("RegexpQuery", true, {{"regexp", 3, "string", kPlain}}),
          Kind("TermQuery", true,
               {{"term", 3, "string", kPlain},
                {"fuzziness", 4, "uint64", kOptional},
                {"prefix_length", 5, "uint64", kOptional}}),
          Kind("TermRangeQuery", true,
               {{"min", 5, "string", kOptional},
                {"max", 6, "string", kOptional},
                {"inclusive_min", 7, "bool", kOptional},
                {"inclusive_max", 8, "bool", kOptional}}),
          Kind("WildcardQuery", true, {{"wildcard", 3, "string", kPlain}}),
          query,
          {"FieldSorting",
           {{"field", 1, "string", kPlain},
            {"descending", 2, "bool", kPlain},
            {"missing", 3, "string", kPlain},
            {"mode", 4, "string", kPlain},
            {"type", 5, "string", kPlain}}},
          {"GeoDistanceSorting",
           {{"field", 1, "string", kPlain},
            {"descending", 2, "bool", kPlain},
            {"center", 3, "LatLng", kPlain},
            {"unit", 4, "string", kPlain}}},
          {"IdSorting", {{"descending", 1, "bool", kPlain}}},
          {"ScoreSorting", {{"descending", 1, "bool", kPlain}}},
          {"Sorting",
           {{"field_sorting", 1, "FieldSorting", kPlain, "sorting"},
            {"geo_distance_sorting", 2, "GeoDistanceSorting", kPlain, "sorting"},
            {"id_sorting", 3, "IdSorting", kPlain, "sorting"},
            {"score_sorting", 4, "ScoreSorting", kPlain, "sorting"}}},
          {"DateRange",
           {{"name", 1, "string", kPlain}, {"start", 2, "string", kOptional}, {"end", 3, "string", kOptional}}},
          {"DateRangeFacet",
           {{"field", 1, "string", kPlain}, {"size", 2, "uint32", kPlain}, {"date_ranges", 3, "DateRange", kRepeated}}},
          {"NumericRange", {{"name", 1, "string", kPlain}, {"min", 2, "float", kOptional}, {"max", 3, "float", kOptional}}},
          {"NumericRangeFacet",
           {{"field", 1, "string", kPlain},
            {"size", 2, "uint32", kPlain},
            {"numeric_ranges", 3, "NumericRange", kRepeated}}},
          {"TermFacet", {{"field", 1, "string", kPlain}, {"size", 2, "uint32", kPlain}}},
          {"Facet",
           {{"date_range_facet", 1, "DateRangeFacet", kPlain, "facet"},
            {"numeric_range_facet", 2, "NumericRangeFacet", kPlain, "facet"},
            {"term_facet", 3, "TermFacet", kPlain, "facet"}}},
          {"SearchQueryRequest",
           {{"index_name", 1, "string", kPlain},
            {"query", 2, "Query", kPlain},
            {"scan_consistency", 3, "SearchQueryRequest.ScanConsistency", kPlain},
            {"limit", 4, "uint32", kPlain},
            {"skip", 5, "uint32", kPlain},
            {"include_explanation", 6, "bool", kPlain},
            {"highlight_style", 7, "SearchQueryRequest.HighlightStyle", kPlain},
            {"highlight_fields", 8, "string", kRepeated},
            {"fields", 9, "string", kRepeated},
            {"sort", 10, "Sorting", kRepeated},
            {"disable_scoring", 11, "bool", kPlain},
            {"collections", 12, "string", kRepeated},
            {"include_locations", 13, "bool", kPlain},
            {"facets", 14, "map<string,Facet>", kMap},
            {"bucket_name", 15, "string", kOptional},
            {"scope_name", 16, "string", kOptional}}},
          {"SearchQueryResponse",
           {{"hits", 1, "SearchQueryResponse.SearchQueryRow", kRepeated},
            {"facets", 2, "map<string,SearchQueryResponse.FacetResult>", kMap},
            {"meta_data", 3, "SearchQueryResponse.MetaData", kOptional}}},
          {"SearchQueryResponse.SearchQueryRow",
           {{"id", 1, "string", kPlain},
            {"score", 2, "double", kPlain},
            {"index", 3, "string", kPlain},
            {"explanation", 4, "bytes", kPlain},
            {"locations", 5, "SearchQueryResponse.Location", kRepeated},
            {"fragments", 6, "map<string,SearchQueryResponse.Fragment>", kMap},
            {"fields", 7, "map<string,bytes>", kMap}}},
          {"SearchQueryResponse.Location",
           {{"field", 1, "string", kPlain},
            {"term", 2, "string", kPlain},
            {"position", 3, "uint32", kPlain},
            {"start", 4, "uint32", kPlain},
            {"end", 5, "uint32", kPlain},
            {"array_positions", 6, "uint32", kRepeated}}},
          {"SearchQueryResponse.Fragment", {{"content", 1, "string", kRepeated}}},
          {"SearchQueryResponse.MetaData",
           {{"metrics", 1, "SearchQueryResponse.SearchMetrics", kPlain},
            {"errors", 2, "map<string,string>", kMap}}},
          {"SearchQueryResponse.SearchMetrics",
           {{"execution_time", 1, "google.protobuf.Duration", kPlain},
            {"total_rows", 2, "uint64", kPlain},
            {"max_score", 3, "double", kPlain},
            {"total_partition_count", 4, "uint64", kPlain},
            {"success_partition_count", 5, "uint64", kPlain},
            {"error_partition_count", 6, "uint64", kPlain}}},
          {"SearchQueryResponse.FacetResult",
           {{"term_facet", 1, "SearchQueryResponse.TermFacetResult", kPlain, "search_facet"},
            {"date_range_facet", 2, "SearchQueryResponse.DateRangeFacetResult", kPlain, "search_facet"},
            {"numeric_range_facet", 3, "SearchQueryResponse.NumericRangeFacetResult", kPlain, "search_facet"}}},
          FacetResult("SearchQueryResponse.TermFacetResult", "terms", "SearchQueryResponse.TermResult"),
          FacetResult("SearchQueryResponse.DateRangeFacetResult", "date_ranges", "SearchQueryResponse.DateRangeResult"),
          FacetResult("SearchQueryResponse.NumericRangeFacetResult", "numeric_ranges",
                      "SearchQueryResponse.NumericRangeResult"),
          {"SearchQueryResponse.TermResult",
           {{"name", 1, "string", kPlain}, {"field", 2, "string", kPlain}, {"size", 3, "uint64", kPlain}}},
          {"SearchQueryResponse.DateRangeResult",
           {{"name", 1, "string", kPlain},
            {"size", 2, "uint64", kPlain},
            {"start", 3, "google.protobuf.Timestamp", kPlain},
            {"end", 4, "google.protobuf.Timestamp", kPlain}}},
          {"SearchQueryResponse.NumericRangeResult",
           {{"name", 1, "string", kPlain},
            {"size", 2, "uint64", kPlain},
            {"min", 3, "uint64", kPlain},
            {"max", 4, "uint64", kPlain}}},
      },
      {
          {"MatchQuery.Operator", {{"OPERATOR_OR", 0}, {"OPERATOR_AND", 1}}},
          {"SearchQueryRequest.ScanConsistency", {{"SCAN_CONSISTENCY_NOT_BOUNDED", 0}}},
          {"SearchQueryRequest.HighlightStyle",
           {{"HIGHLIGHT_STYLE_DEFAULT", 0}, {"HIGHLIGHT_STYLE_HTML", 1}, {"HIGHLIGHT_STYLE_ANSI", 2}}},
      },
      // The top-level order is fixed; where the nested messages and the enums sit among their
      // siblings is not.
      Order::kTopLevel};
}

// ---- orvelle/admin/bucket/v1/bucket.proto ----

Message BucketNamed(std::string_view name) { return {name, {{"bucket_name", 1, "string", kPlain}}}; }

// ListBucketsResponse.Bucket stands last in the table, yet its expected index is 0, as it is the
// only message nested in ListBucketsResponse. UpdateBucketRequest has a numbering of its own:
// ram_quota_mb is 2 there and 3 in CreateBucketRequest, and 9 is unused without being reserved.
// Labels differ between listing and creating too: num_replicas is plain in Bucket and optional in
// CreateBucketRequest.
Schema AdminBucket() {
  return {"AdminBucket",
          "orvelle/admin/bucket/v1/bucket.proto",
          "orvelle.admin.bucket.v1",
          {"orvelle/kv/v1/kv.proto"},
          11,
          5,
          "BucketAdminService",
          {Unary("ListBuckets", "ListBucketsRequest", "ListBucketsResponse",
                 "/orvelle.admin.bucket.v1.BucketAdminService/ListBuckets"),
           Unary("CreateBucket", "CreateBucketRequest", "CreateBucketResponse",
                 "/orvelle.admin.bucket.v1.BucketAdminService/CreateBucket"),
           Unary("UpdateBucket", "UpdateBucketRequest", "UpdateBucketResponse",
                 "/orvelle.admin.bucket.v1.BucketAdminService/UpdateBucket"),
           Unary("DeleteBucket", "DeleteBucketRequest", "DeleteBucketResponse",
                 "/orvelle.admin.bucket.v1.BucketAdminService/DeleteBucket"),
           Unary("FlushBucket", "FlushBucketRequest", "FlushBucketResponse",
                 "/orvelle.admin.bucket.v1.BucketAdminService/FlushBucket")},
          {
              {"ListBucketsRequest", {}},
              {"ListBucketsResponse", {{"buckets", 1, "ListBucketsResponse.Bucket", kRepeated}}},
              {"CreateBucketRequest",
               {{"bucket_name", 1, "string", kPlain},
                {"bucket_type", 2, "BucketType", kPlain},
                {"ram_quota_mb", 3, "uint64", kOptional},
                {"num_replicas", 4, "uint32", kOptional},
                {"flush_enabled", 5, "bool", kOptional},
                {"replica_indexes", 6, "bool", kOptional},
                {"eviction_mode", 7, "EvictionMode", kOptional},
                {"max_expiry_secs", 8, "uint32", kOptional},
                {"compression_mode", 9, "CompressionMode", kOptional},
                {"minimum_durability_level", 10, "orvelle.kv.v1.DurabilityLevel", kOptional},
                {"storage_backend", 11, "StorageBackend", kOptional},
                {"conflict_resolution_type", 12, "ConflictResolutionType", kOptional},
                {"history_retention_collection_default", 13, "bool", kOptional},
                {"history_retention_bytes", 14, "uint64", kOptional},
                {"history_retention_duration_secs", 15, "uint32", kOptional}}},
              {"CreateBucketResponse", {{"bucket_uuid", 1, "string", kPlain}}},
              {"UpdateBucketRequest",
               {{"bucket_name", 1, "string", kPlain},
                {"ram_quota_mb", 2, "uint64", kOptional},
                {"num_replicas", 3, "uint32", kOptional},
                {"flush_enabled", 4, "bool", kOptional},
                {"eviction_mode", 5, "EvictionMode", kOptional},
                {"max_expiry_secs", 6, "uint32", kOptional},
                {"compression_mode", 7, "CompressionMode", kOptional},
                {"minimum_durability_level", 8, "orvelle.kv.v1.DurabilityLevel", kOptional},
                {"history_retention_collection_default", 10, "bool", kOptional},
                {"history_retention_bytes", 11, "uint64", kOptional},
                {"history_retention_duration_secs", 12, "uint32", kOptional}}},
              {"UpdateBucketResponse", {}},
              BucketNamed("DeleteBucketRequest"),
              {"DeleteBucketResponse", {}},
              BucketNamed("FlushBucketRequest"),
              {"FlushBucketResponse", {}},
              {"ListBucketsResponse.Bucket",
               {{"bucket_name", 1, "string", kPlain},
                {"flush_enabled", 2, "bool", kPlain},
                {"ram_quota_mb", 3, "uint64", kPlain},
                {"num_replicas", 4, "uint32", kPlain},
                {"replica_indexes", 5, "bool", kPlain},
                {"bucket_type", 6, "BucketType", kPlain},
                {"eviction_mode", 7, "EvictionMode", kPlain},
                {"max_expiry_secs", 8, "uint32", kPlain},
                {"compression_mode", 9, "CompressionMode", kPlain},
                {"minimum_durability_level", 10, "orvelle.kv.v1.DurabilityLevel", kOptional},
                {"storage_backend", 11, "StorageBackend", kOptional},
                {"conflict_resolution_type", 12, "ConflictResolutionType", kPlain},
                {"history_retention_collection_default", 13, "bool", kOptional},
                {"history_retention_bytes", 14, "uint64", kOptional},
                {"history_retention_duration_secs", 15, "uint32", kOptional}}},
          },
          {
              {"BucketType", {{"BUCKET_TYPE_ORVELLE", 0}, {"BUCKET_TYPE_EPHEMERAL", 1}}},
              {"EvictionMode",
               {{"EVICTION_MODE_FULL", 0},
                {"EVICTION_MODE_NOT_RECENTLY_USED", 1},
                {"EVICTION_MODE_VALUE_ONLY", 2},
                {"EVICTION_MODE_NONE", 3}}},
              {"CompressionMode",
               {{"COMPRESSION_MODE_OFF", 0}, {"COMPRESSION_MODE_PASSIVE", 1}, {"COMPRESSION_MODE_ACTIVE", 2}}},
              {"StorageBackend", {{"STORAGE_BACKEND_RAVELSTORE", 0}, {"STORAGE_BACKEND_VORRIK", 1}}},
              {"ConflictResolutionType",
               {{"CONFLICT_RESOLUTION_TYPE_TIMESTAMP", 0},
                {"CONFLICT_RESOLUTION_TYPE_SEQUENCE_NUMBER", 1},
                {"CONFLICT_RESOLUTION_TYPE_CUSTOM", 2}}},
          }};
}

// ---- orvelle/admin/collection/v1/collection.proto ----

Message ManifestResponse(std::string_view name) { return {name, {{"manifest_uid", 1, "uint64", kPlain}}}; }

Message ScopeRequest(std::string_view name) {
  return {name, {{"bucket_name", 1, "string", kPlain}, {"scope_name", 2, "string", kPlain}}};
}

// settings is true for the create and update requests and false for the delete request, which
// needs the address alone.
Message CollectionRequest(std::string_view name, bool settings) {
  Message m{name,
            {{"bucket_name", 1, "string", kPlain},
             {"scope_name", 2, "string", kPlain},
             {"collection_name", 3, "string", kPlain}}};
  if (settings) {
    // Optional, so leaving a setting out can be told from sending zero or, for the next one,
    // false.
    m.fields.push_back({"max_expiry_secs", 4, "uint32", kOptional});
    m.fields.push_back({"history_retention_enabled", 5, "bool", kOptional});
  }
  return m;
}

// 12 top-level messages, a request and a response for each of the six calls, and two nested ones.
// Collection is listed before Scope, which gives them the indexes 0 and 1 in
// ListCollectionsResponse, although Scope is the one that refers to Collection. manifest_uid has
// number 2 in ListCollectionsResponse and 1 in the ManifestResponse messages.
Schema AdminCollection() {
  return {"AdminCollection",
          "orvelle/admin/collection/v1/collection.proto",
          "orvelle.admin.collection.v1",
          {},
          14,
          0,
          "CollectionAdminService",
          {Unary("ListCollections", "ListCollectionsRequest", "ListCollectionsResponse",
                 "/orvelle.admin.collection.v1.CollectionAdminService/ListCollections"),
           Unary("CreateScope", "CreateScopeRequest", "CreateScopeResponse",
                 "/orvelle.admin.collection.v1.CollectionAdminService/CreateScope"),
           Unary("DeleteScope", "DeleteScopeRequest", "DeleteScopeResponse",
                 "/orvelle.admin.collection.v1.CollectionAdminService/DeleteScope"),
           Unary("CreateCollection", "CreateCollectionRequest", "CreateCollectionResponse",
                 "/orvelle.admin.collection.v1.CollectionAdminService/CreateCollection"),
           Unary("UpdateCollection", "UpdateCollectionRequest", "UpdateCollectionResponse",
                 "/orvelle.admin.collection.v1.CollectionAdminService/UpdateCollection"),
           Unary("DeleteCollection", "DeleteCollectionRequest", "DeleteCollectionResponse",
                 "/orvelle.admin.collection.v1.CollectionAdminService/DeleteCollection")},
          {
              {"ListCollectionsRequest", {{"bucket_name", 1, "string", kPlain}}},
              {"ListCollectionsResponse",
               {{"scopes", 1, "ListCollectionsResponse.Scope", kRepeated}, {"manifest_uid", 2, "uint64", kPlain}}},
              ScopeRequest("CreateScopeRequest"),
              ManifestResponse("CreateScopeResponse"),
              ScopeRequest("DeleteScopeRequest"),
              ManifestResponse("DeleteScopeResponse"),
              CollectionRequest("CreateCollectionRequest", true),
              ManifestResponse("CreateCollectionResponse"),
              CollectionRequest("UpdateCollectionRequest", true),
              ManifestResponse("UpdateCollectionResponse"),
              CollectionRequest("DeleteCollectionRequest", false),
              ManifestResponse("DeleteCollectionResponse"),
              {"ListCollectionsResponse.Collection",
               {{"name", 1, "string", kPlain},
                {"max_expiry_secs", 2, "uint32", kOptional},
                {"history_retention_enabled", 3, "bool", kOptional}}},
              {"ListCollectionsResponse.Scope",
               {{"name", 1, "string", kPlain},
                {"collections", 2, "ListCollectionsResponse.Collection", kRepeated}}},
          },
          {}};
}

// ---- orvelle/admin/query/v1/query.proto ----

// The bucket, scope and collection that address an index or a keyspace: the bucket plain, the
// other two optional.
Fields Keyspace(Fields rest) {
  // The caller's fields start at number 4. Messages that do not fit spell out their rows: in
  // GetAllIndexesRequest the bucket is optional as well, and in WaitForIndexOnlineRequest scope
  // and collection are plain.
  Fields all{{"bucket_name", 1, "string", kPlain},
             {"scope_name", 2, "string", kOptional},
             {"collection_name", 3, "string", kOptional}};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// 14 top-level messages and two nested ones both called Index, each with index 0 in its own
// response. The name is optional for a primary index and plain in CreateIndexRequest and
// DropIndexRequest. CreateIndexRequest has the extra entry fields at 6, so its deferred and
// ignore_if_exists are one number higher than in CreatePrimaryIndexRequest.
Schema AdminQuery() {
  return {"AdminQuery",
          "orvelle/admin/query/v1/query.proto",
          "orvelle.admin.query.v1",
          {},
          16,
          2,
          "QueryAdminService",
          {Unary("GetAllIndexes", "GetAllIndexesRequest", "GetAllIndexesResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/GetAllIndexes"),
           Unary("CreatePrimaryIndex", "CreatePrimaryIndexRequest", "CreatePrimaryIndexResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/CreatePrimaryIndex"),
           Unary("CreateIndex", "CreateIndexRequest", "CreateIndexResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/CreateIndex"),
           Unary("DropPrimaryIndex", "DropPrimaryIndexRequest", "DropPrimaryIndexResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/DropPrimaryIndex"),
           Unary("DropIndex", "DropIndexRequest", "DropIndexResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/DropIndex"),
           Unary("BuildDeferredIndexes", "BuildDeferredIndexesRequest", "BuildDeferredIndexesResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/BuildDeferredIndexes"),
           Unary("WaitForIndexOnline", "WaitForIndexOnlineRequest", "WaitForIndexOnlineResponse",
                 "/orvelle.admin.query.v1.QueryAdminService/WaitForIndexOnline")},
          {
              {"GetAllIndexesRequest",
               {{"bucket_name", 1, "string", kOptional},
                {"scope_name", 2, "string", kOptional},
                {"collection_name", 3, "string", kOptional}}},
              {"GetAllIndexesResponse", {{"indexes", 1, "GetAllIndexesResponse.Index", kRepeated}}},
              {"CreatePrimaryIndexRequest",
               Keyspace({{"name", 4, "string", kOptional},
                         {"num_replicas", 5, "int32", kOptional},
                         {"deferred", 6, "bool", kOptional},
                         {"ignore_if_exists", 7, "bool", kOptional}})},
              {"CreatePrimaryIndexResponse", {}},
              {"CreateIndexRequest",
               Keyspace({{"name", 4, "string", kPlain},
                         {"num_replicas", 5, "int32", kOptional},
                         {"fields", 6, "string", kRepeated},
                         {"deferred", 7, "bool", kOptional},
                         {"ignore_if_exists", 8, "bool", kOptional}})},
              {"CreateIndexResponse", {}},
              {"DropPrimaryIndexRequest",
               Keyspace({{"name", 4, "string", kOptional}, {"ignore_if_missing", 5, "bool", kOptional}})},
              {"DropPrimaryIndexResponse", {}},
              {"DropIndexRequest",
               Keyspace({{"name", 4, "string", kPlain}, {"ignore_if_missing", 5, "bool", kOptional}})},
              {"DropIndexResponse", {}},
              {"BuildDeferredIndexesRequest", Keyspace({})},
              {"BuildDeferredIndexesResponse", {{"indexes", 1, "BuildDeferredIndexesResponse.Index", kRepeated}}},
              {"WaitForIndexOnlineRequest",
               {{"bucket_name", 1, "string", kPlain},
                {"scope_name", 2, "string", kPlain},
                {"collection_name", 3, "string", kPlain},
                {"name", 4, "string", kPlain}}},
              {"WaitForIndexOnlineResponse", {}},
              {"GetAllIndexesResponse.Index",
               {{"bucket_name", 1, "string", kPlain},
                {"scope_name", 2, "string", kPlain},
                {"collection_name", 3, "string", kPlain},
                {"name", 4, "string", kPlain},
                {"is_primary", 5, "bool", kPlain},
                {"type", 6, "IndexType", kPlain},
                {"state", 7, "IndexState", kPlain},
                {"fields", 8, "string", kRepeated},
                {"condition", 9, "string", kOptional},
                {"partition", 10, "string", kOptional}}},
              {"BuildDeferredIndexesResponse.Index", Keyspace({{"name", 4, "string", kPlain}})},
          },
          {
              {"IndexType", {{"INDEX_TYPE_VIEW", 0}, {"INDEX_TYPE_GSI", 1}}},
              {"IndexState",
               {{"INDEX_STATE_DEFERRED", 0},
                {"INDEX_STATE_BUILDING", 1},
                {"INDEX_STATE_PENDING", 2},
                {"INDEX_STATE_ONLINE", 3},
                {"INDEX_STATE_OFFLINE", 4},
                {"INDEX_STATE_ABRIDGED", 5},
                {"INDEX_STATE_SCHEDULED", 6}}},
          },
          // The messages' order is fixed; the enums' is not written down.
          Order::kMessages};
}

// ---- orvelle/admin/search/v1/search.proto ----

// `name` 1 and the optional bucket and scope of a scope-level index under the given numbers.
Message IndexNamed(std::string_view name, int bucket_number, Fields between = {}) {
  // The scope's number is one above the bucket's. For AnalyzeDocumentRequest, bucket_number 3 and
  // doc in between give name 1, doc 2, bucket_name 3 and scope_name 4.
  // GetIndexedDocumentsCountRequest also passes 3 but nothing in between, so number 2 is unused
  // there and bucket_name has index 1.
  Message m{name, {{"name", 1, "string", kPlain}}};
  // Inserted before the bucket and scope are pushed, because the position of a row is its expected
  // index.
  m.fields.insert(m.fields.end(), between.begin(), between.end());
  m.fields.push_back({"bucket_name", bucket_number, "string", kOptional});
  m.fields.push_back({"scope_name", bucket_number + 1, "string", kOptional});
  return m;
}

// Index plus a request and a response for each of the 13 calls make 27. Calls and messages have
// orders of their own: GetIndex is the first call, while CreateIndexRequest follows Index in the
// message table, and each list is checked by itself. The six map fields, three in Index and three
// in CreateIndexRequest, have generated entry messages that the count leaves out.
Schema AdminSearch() {
  return {"AdminSearch",
          "orvelle/admin/search/v1/search.proto",
          "orvelle.admin.search.v1",
          {},
          27,
          0,
          "SearchAdminService",
          {Unary("GetIndex", "GetIndexRequest", "GetIndexResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/GetIndex"),
           Unary("ListIndexes", "ListIndexesRequest", "ListIndexesResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/ListIndexes"),
           Unary("CreateIndex", "CreateIndexRequest", "CreateIndexResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/CreateIndex"),
           Unary("UpdateIndex", "UpdateIndexRequest", "UpdateIndexResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/UpdateIndex"),
           Unary("DeleteIndex", "DeleteIndexRequest", "DeleteIndexResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/DeleteIndex"),
           Unary("AnalyzeDocument", "AnalyzeDocumentRequest", "AnalyzeDocumentResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/AnalyzeDocument"),
           Unary("GetIndexedDocumentsCount", "GetIndexedDocumentsCountRequest", "GetIndexedDocumentsCountResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/GetIndexedDocumentsCount"),
           Unary("PauseIndexIngest", "PauseIndexIngestRequest", "PauseIndexIngestResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/PauseIndexIngest"),
           Unary("ResumeIndexIngest", "ResumeIndexIngestRequest", "ResumeIndexIngestResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/ResumeIndexIngest"),
           Unary("AllowIndexQuerying", "AllowIndexQueryingRequest", "AllowIndexQueryingResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/AllowIndexQuerying"),
           Unary("DisallowIndexQuerying", "DisallowIndexQueryingRequest", "DisallowIndexQueryingResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/DisallowIndexQuerying"),
           Unary("FreezeIndexPlan", "FreezeIndexPlanRequest", "FreezeIndexPlanResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/FreezeIndexPlan"),
           Unary("UnfreezeIndexPlan", "UnfreezeIndexPlanRequest", "UnfreezeIndexPlanResponse",
                 "/orvelle.admin.search.v1.SearchAdminService/UnfreezeIndexPlan")},
          {
              {"Index",
               {{"name", 1, "string", kPlain},
                {"params", 2, "map<string,bytes>", kMap},
                {"plan_params", 3, "map<string,bytes>", kMap},
                {"source_name", 4, "string", kOptional},
                {"source_params", 5, "map<string,bytes>", kMap},
                {"source_type", 6, "string", kOptional},
                {"source_uuid", 7, "string", kOptional},
                {"type", 8, "string", kPlain},
                {"uuid", 9, "string", kPlain}}},
              {"CreateIndexRequest",
               {{"name", 1, "string", kPlain},
                {"params", 2, "map<string,bytes>", kMap},
                {"plan_params", 3, "map<string,bytes>", kMap},
                {"prev_index_uuid", 4, "string", kOptional},
                {"source_name", 5, "string", kOptional},
                {"source_params", 6, "map<string,bytes>", kMap},
                {"source_type", 7, "string", kOptional},
                {"source_uuid", 8, "string", kOptional},
                {"type", 9, "string", kPlain},
                {"bucket_name", 10, "string", kOptional},
                {"scope_name", 11, "string", kOptional}}},
              {"CreateIndexResponse", {}},
              {"UpdateIndexRequest",
               {{"index", 1, "Index", kPlain},
                {"bucket_name", 2, "string", kOptional},
                {"scope_name", 3, "string", kOptional}}},
              {"UpdateIndexResponse", {}},
              IndexNamed("GetIndexRequest", 2),
              {"GetIndexResponse", {{"index", 1, "Index", kPlain}}},
              {"ListIndexesRequest", {{"bucket_name", 1, "string", kOptional}, {"scope_name", 2, "string", kOptional}}},
              {"ListIndexesResponse", {{"indexes", 1, "Index", kRepeated}}},
              IndexNamed("DeleteIndexRequest", 2),
              {"DeleteIndexResponse", {}},
              IndexNamed("AnalyzeDocumentRequest", 3, {{"doc", 2, "bytes", kPlain}}),
              {"AnalyzeDocumentResponse", {{"status", 1, "string", kPlain}, {"analyzed", 2, "bytes", kPlain}}},
              IndexNamed("GetIndexedDocumentsCountRequest", 3),
              {"GetIndexedDocumentsCountResponse", {{"count", 1, "uint64", kPlain}}},
              IndexNamed("PauseIndexIngestRequest", 2),
              {"PauseIndexIngestResponse", {}},
              IndexNamed("ResumeIndexIngestRequest", 2),
              {"ResumeIndexIngestResponse", {}},
              IndexNamed("AllowIndexQueryingRequest", 2),
              {"AllowIndexQueryingResponse", {}},
              IndexNamed("DisallowIndexQueryingRequest", 2),
              {"DisallowIndexQueryingResponse", {}},
              IndexNamed("FreezeIndexPlanRequest", 2),
              {"FreezeIndexPlanResponse", {}},
              IndexNamed("UnfreezeIndexPlanRequest", 2),
              {"UnfreezeIndexPlanResponse", {}},
          },
          {}};
}

// ---- google.rpc: only what the protocol carries, under the published numbers ----

Schema RpcStatus() {
  // An empty service name makes the File test expect no service and stop there. Under kFree the
  // place of Status among its siblings is left open, but its three fields are checked like those
  // of the other tables.
  return {"RpcStatus",
          "google/rpc/status.proto",
          "google.rpc",
          {"google/protobuf/any.proto"},
          1,
          0,
          {},
          {},
          {{"Status",
            {{"code", 1, "int32", kPlain},
             {"message", 2, "string", kPlain},
             {"details", 3, "google.protobuf.Any", kRepeated}}}},
          {},
          Order::kFree};
}

// Type names are resolved in the google.rpc package, so PreconditionFailure.Violation becomes
// google.rpc.PreconditionFailure.Violation. The message count is exact even under kFree: a fifth
// message in the file would fail the File test.
Schema RpcErrorDetails() {
  return {"RpcErrorDetails",
          "google/rpc/error_details.proto",
          "google.rpc",
          {},
          4,
          0,
          {},
          {},
          {
              {"ErrorInfo",
               {{"reason", 1, "string", kPlain},
                {"domain", 2, "string", kPlain},
                {"metadata", 3, "map<string,string>", kMap}}},
              {"ResourceInfo",
               {{"resource_type", 1, "string", kPlain},
                {"resource_name", 2, "string", kPlain},
                {"owner", 3, "string", kPlain},
                {"description", 4, "string", kPlain}}},
              {"PreconditionFailure", {{"violations", 1, "PreconditionFailure.Violation", kRepeated}}},
              {"PreconditionFailure.Violation",
               {{"type", 1, "string", kPlain}, {"subject", 2, "string", kPlain}, {"description", 3, "string", kPlain}}},
          },
          {},
          Order::kFree};
}

// ---- the checks ----

std::string FullName(const Schema& s, std::string_view name) {
  // Plain joining is enough for nested names, since they already hold their outer messages:
  // LookupInRequest.Spec becomes orvelle.kv.v1.LookupInRequest.Spec. The service names of the
  // tables go through here too.
  return std::string(s.package) + "." + std::string(name);
}

// The table's type in the descriptor's words.
std::string ExpectedType(const Schema& s, std::string_view type) {
  // A map type is taken apart and both halves are resolved by themselves. For "map<string,Facet>",
  // 17 characters with the comma at 10, the key is substr(4, 6), "string", and the value
  // substr(11, 5), "Facet", which turns into orvelle.search.v1.Facet.
  if (type.starts_with("map<")) {
    // The first comma is the right one because map keys are scalars and hold none. There must be
    // no blank after it: " Facet" would not start with a capital and would be left unresolved.
    const auto comma = type.find(',');
    return "map<" + ExpectedType(s, type.substr(4, comma - 4)) + "," +
           ExpectedType(s, type.substr(comma + 1, type.size() - comma - 2)) + ">";
  }
  // Scalar names and the full names in the tables start with a lower-case letter and pass through
  // unchanged. The emptiness test guards front(), and the cast is there because std::isupper is
  // undefined for negative values other than EOF.
  if (!type.empty() && std::isupper(static_cast<unsigned char>(type.front()))) return FullName(s, type);
  return std::string(type);
}

std::string TypeOf(const pb::FieldDescriptor* f) {
  // Maps come first: protobuf models a map field as a repeated field of a generated entry message,
  // so message_type() would otherwise give the entry's name. The recursion goes one level down, as
  // neither the key nor the value of a map can be a map.
  if (f->is_map()) {
    return "map<" + TypeOf(f->message_type()->map_key()) + "," + TypeOf(f->message_type()->map_value()) + ">";
  }
  // message_type() is null for fields that are not messages and enum_type() is null for fields
  // that are not enums, so what is left for type_name() is the scalars, with names like "uint32".
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

Label LabelOf(const pb::FieldDescriptor* f) {
  // A map field also reports itself as repeated, so this test has to come first; swapped, the kMap
  // rows would all fail.
  if (f->is_map()) return kMap;
  if (f->is_repeated()) return kRepeated;
  // The keyword is asked for, not presence: message fields and oneof members have presence without
  // it, and rows such as mutation_token in WriteResponse are kPlain.
  return f->has_optional_keyword() ? kOptional : kPlain;
}

// Comparing names instead of enumerators makes a failed check print words such as "optional" and
// "plain".
std::string_view LabelName(Label l) {
  switch (l) {
    case kPlain:
      return "plain";
    case kOptional:
      return "optional";
    case kRepeated:
      return "repeated";
    case kMap:
      return "map";
  }
  // Reached for a value outside the four enumerators; the switch has no default, and the function
  // must return something on that path.
  return "?";
}

// The default JSON name: lower camel case of the field name.
std::string CamelCase(std::string_view name) {
  std::string out;
  // Set by an underscore and used up by the next other character. max_expiry_secs gives
  // maxExpirySecs; several underscores in a row act as one, and one at the end vanishes.
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char. Letters that do not follow an underscore are kept as they are, not lowered.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The enclosing message's name, or the package for a top-level one.
std::string_view Parent(std::string_view name) {
  // LookupInRequest.Spec.Flags gives LookupInRequest.Spec, and GetRequest gives an empty view,
  // which SiblingIndexes uses as the key of the top level. The result is a view into the
  // argument's text and is valid no longer than that.
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
}

// Each table entry's expected index among its siblings.
template <typename T>
std::map<std::string_view, int> SiblingIndexes(const std::vector<T>& table) {
  // next holds the count of entries seen so far per enclosing message; a new key starts at 0. In
  // the key-value table LookupInRequest.Spec gets 0, LookupInRequest.Spec.Flags gets 0 under Spec,
  // and LookupInRequest.Flags gets 1. Rows of other messages in between do not disturb the count.
  std::map<std::string_view, int> next, index;
  // The counter is read and then advanced. If a name stood in the table twice, the later index
  // would replace the earlier one.
  for (const auto& entry : table) index[entry.name] = next[Parent(entry.name)]++;
  return index;
}

// Every message and enum declared in the file, nested ones included, map entries left out.
void Walk(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& messages,
          std::vector<const pb::EnumDescriptor*>& enums) {
  // protobuf generates one such entry message per map field, nested in the message that has the
  // field. Without this return the counts and the not-in-the-table checks would trip over names
  // that the .proto files do not spell out.
  if (d->options().map_entry()) return;
  messages.push_back(d);
  // Enums belong to the message that holds them, so they are gathered on the way down; both
  // callers add the file's own top-level enums before they start.
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), messages, enums);
}

// The name relative to the package.
std::string_view Relative(const Schema& s, const std::string& full_name) {
  // The extra 1 skips the dot after the package. The name has to belong to that package, or the
  // cut falls in the wrong place. The view points into the string passed in; the callers pass the
  // descriptor's own name, which lives as long as the descriptor.
  return std::string_view(full_name).substr(s.package.size() + 1);
}

// The checks are EXPECTs, so one run shows everything that is off about a field. The trace puts
// the field's full name beside each failure.
void CheckField(const Schema& s, const pb::FieldDescriptor* f, const Field& row, int index) {
  SCOPED_TRACE(f->full_name());
  // index() counts declarations from 0 and has nothing to do with the number: content_flags in
  // GetResponse has index 2 and number 6.
  EXPECT_EQ(f->index(), index) << "declaration order";
  EXPECT_EQ(f->number(), row.number);
  EXPECT_EQ(TypeOf(f), ExpectedType(s, row.type));
  EXPECT_EQ(LabelName(LabelOf(f)), LabelName(row.label));
  // proto3 puts an optional field into a synthetic oneof of its own. real_containing_oneof()
  // returns null for those, where containing_oneof() would return the synthetic one and make the
  // kOptional rows fail.
  const pb::OneofDescriptor* oneof = f->real_containing_oneof();
  EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), std::string(row.oneof)) << "oneof";
  // is_packable() is true for repeated numbers, bools and enums, so local_vbuckets is tested while
  // repeated strings, bytes and messages are left aside. Packing is the proto3 default and decides
  // the bytes on the wire, so an option that turned it off would change the format.
  if (f->is_repeated() && f->is_packable()) {
    EXPECT_TRUE(f->is_packed()) << "repeated numbers are packed";
  }
  // An options message that serializes to zero bytes has nothing set, so an option on a field
  // fails here without having to be named.
  EXPECT_EQ(f->options().ByteSizeLong(), 0u) << "field options";
  EXPECT_FALSE(f->has_default_value());
  // Differs when the schema sets json_name itself, which would rename the field in JSON.
  EXPECT_EQ(f->json_name(), CamelCase(f->name()));
}

// Where a message or enum is declared: its file, its enclosing message and its index there.
template <typename D>
void CheckPlace(const Schema& s, const D* d, std::string_view name, std::optional<int> sibling_index) {
  // The file is compared because the lookup by name ignores it: status.proto and
  // error_details.proto share the package google.rpc, so a message declared in the wrong one of
  // them would still be found.
  EXPECT_EQ(d->file()->name(), s.file);
  const std::string_view parent = Parent(name);
  if (parent.empty()) {
    EXPECT_EQ(d->containing_type(), nullptr);
  } else if (d->containing_type() == nullptr) {
    // Handled apart, since the branch below would dereference the null pointer.
    ADD_FAILURE() << "declared at the top level, not in " << parent;
  } else {
    EXPECT_EQ(d->containing_type()->full_name(), FullName(s, parent));
  }
  // Empty when the table's order setting leaves this entry's index open.
  if (sibling_index.has_value()) {
    EXPECT_EQ(d->index(), *sibling_index) << "declaration order";
  }
}

// Compares both ways: each row must be found in the descriptor, and each field of the descriptor
// must have a row. One direction alone would let either a new field or a dropped one go by.
void CheckMessage(const Schema& s, const Message& m, int sibling_index) {
  const std::string name = FullName(s, m.name);
  SCOPED_TRACE(name);
  // The generated pool holds the types of the generated code linked into this program, so the
  // lookup sees what that code registered and does not read a .proto file.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  // ASSERT returns from this function alone, so the loop in the Messages test carries on with the
  // next row.
  ASSERT_NE(d, nullptr) << "message missing";
  // kFixed and kMessages fix the index of each message; kTopLevel does so for names without a dot,
  // such as Query but not SearchQueryResponse.Location; kFree fixes none.
  const bool fixed = s.order == Order::kFixed || s.order == Order::kMessages ||
                     (s.order == Order::kTopLevel && Parent(m.name).empty());
  CheckPlace(s, d, m.name, fixed ? std::optional(sibling_index) : std::nullopt);

  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    const Field& row = m.fields[i];
    const pb::FieldDescriptor* f = d->FindFieldByName(std::string(row.name));
    if (f == nullptr) {
      // Reported without ending the loop. If the schema lacks a field, the rows after it are still
      // checked and will also report an index that is off by one.
      ADD_FAILURE() << name << "." << row.name << ": field missing";
      continue;
    }
    CheckField(s, f, row, static_cast<int>(i));
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Matched by name, so a renamed field shows up twice: once above as missing and once here as
    // not in the table.
    const bool listed = std::any_of(m.fields.begin(), m.fields.end(),
                                    [&](const Field& row) { return row.name == f->name(); });
    EXPECT_TRUE(listed) << f->full_name() << " (number " << f->number() << "): field not in the table";
  }

  // Message ranges exclude their end: the reserved numbers 2 and 5 come as 2 to 3 and 5 to 6 and
  // expand to {2, 5}.
  std::vector<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) reserved.push_back(n);
  }
  // The schema may write its reserved numbers in whatever order; the tables give them ascending.
  std::sort(reserved.begin(), reserved.end());
  EXPECT_EQ(reserved, m.reserved) << "reserved numbers";
  // The tables have no column for these, so reserved names and extensions are expected to be
  // absent from each message.
  EXPECT_EQ(d->reserved_name_count(), 0);
  EXPECT_EQ(d->extension_range_count(), 0);
  EXPECT_EQ(d->extension_count(), 0);
}

void CheckEnum(const Schema& s, const Enum& e, int sibling_index) {
  const std::string name = FullName(s, e.name);
  SCOPED_TRACE(name);
  const pb::EnumDescriptor* d = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(name);
  ASSERT_NE(d, nullptr) << "enum missing";
  // An enum's place is held to an index under kFixed alone, since kMessages and kTopLevel leave
  // the enums' order open.
  CheckPlace(s, d, e.name, s.order == Order::kFixed ? std::optional(sibling_index) : std::nullopt);
  // Both lists become strings and ints, the table's views included, so they can be compared as a
  // whole. A value that is absent, extra, renumbered or moved then shows in a single failure that
  // prints both lists.
  std::vector<std::pair<std::string, int>> want, got;
  for (const auto& [value, number] : e.values) want.emplace_back(value, number);
  for (int i = 0; i < d->value_count(); ++i) got.emplace_back(d->value(i)->name(), d->value(i)->number());
  EXPECT_EQ(got, want) << "values in declaration order";
  // Rules out allow_alias, among others, so two names for one number cannot appear.
  EXPECT_EQ(d->options().ByteSizeLong(), 0u) << "enum options";
  EXPECT_EQ(d->reserved_range_count(), 0);
}

// GoogleTest finds this by argument-dependent lookup, which is why it stands in Schema's
// namespace. Without it a Schema parameter would be printed as raw bytes.
void PrintTo(const Schema& s, std::ostream* os) { *os << s.file; }

// Holds no state: a test gets its table through GetParam().
class Descriptors : public ::testing::TestWithParam<Schema> {};

// Checks what belongs to the file as a whole: package, syntax, imports, counts and service. What
// is inside the messages and enums is left to the two tests below.
TEST_P(Descriptors, File) {
  const Schema& s = GetParam();
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(s.file));
  // kLinked below brings the generated code in. google/rpc/status.proto has no entry there; it is
  // registered along with kv.proto, which imports it.
  ASSERT_NE(file, nullptr) << s.file << " is not registered";
  EXPECT_EQ(file->package(), s.package);
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // Sets, so the order of the import lines is free. The dependency list holds direct imports; what
  // an import brings in itself does not show.
  std::set<std::string> imports, want_imports(s.imports.begin(), s.imports.end());
  for (int i = 0; i < file->dependency_count(); ++i) imports.insert(file->dependency(i)->name());
  EXPECT_EQ(imports, want_imports);
  // A public import would hand its types on to importers of this file; none is expected, and
  // neither are weak ones or file-level extensions.
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->weak_dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<const pb::Descriptor*> messages;
  std::vector<const pb::EnumDescriptor*> enums;
  // The file's own enums are added here because Walk sees only those inside messages. For Kv that
  // is DurabilityLevel and CompressionEnabled, and Walk adds the other three to make 5.
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), messages, enums);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(s.messages)) << "messages";
  EXPECT_EQ(enums.size(), static_cast<std::size_t>(s.enums)) << "enums";
  // The tables themselves against the file's counts: a row left out of a table shows here.
  EXPECT_EQ(s.message_table.size(), static_cast<std::size_t>(s.messages)) << "message table";
  EXPECT_EQ(s.enum_table.size(), static_cast<std::size_t>(s.enums)) << "enum table";
  // The counts alone would miss a message and a row that differ in name; this loop reports the
  // message's side, and CheckMessage the row's.
  for (const auto* d : messages) {
    const auto rel = Relative(s, d->full_name());
    EXPECT_TRUE(std::any_of(s.message_table.begin(), s.message_table.end(),
                            [&](const Message& m) { return m.name == rel; }))
        << d->full_name() << ": message not in the table";
  }
  for (const auto* d : enums) {
    const auto rel = Relative(s, d->full_name());
    EXPECT_TRUE(std::any_of(s.enum_table.begin(), s.enum_table.end(), [&](const Enum& e) { return e.name == rel; }))
        << d->full_name() << ": enum not in the table";
  }

  // The two google.rpc tables end here; the checks below would index a service that is not there.
  if (s.service.empty()) {
    EXPECT_EQ(file->service_count(), 0);
    return;
  }
  ASSERT_EQ(file->service_count(), 1);
  const pb::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), FullName(s, s.service));
  // Must hold before the loop, which indexes s.calls by the method's position and would run past
  // its end if the service had more methods.
  ASSERT_EQ(service->method_count(), static_cast<int>(s.calls.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    const Call& call = s.calls[static_cast<std::size_t>(i)];
    SCOPED_TRACE(call.path);
    EXPECT_EQ(m->name(), call.name) << "call order";
    // The table's path is compared with one put together from the descriptor, so a renamed
    // package, service or call fails here even if the other columns were changed with it.
    EXPECT_EQ("/" + service->full_name() + "/" + m->name(), call.path);
    EXPECT_EQ(m->input_type()->full_name(), FullName(s, call.request));
    EXPECT_EQ(m->output_type()->full_name(), FullName(s, call.response));
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), call.server_stream);
    EXPECT_EQ(m->options().ByteSizeLong(), 0u);
  }
}

TEST_P(Descriptors, Messages) {
  const Schema& s = GetParam();
  // Computed over the whole table at once, since an index depends on the rows before it. at()
  // cannot miss, as its keys come from the same rows.
  const auto index = SiblingIndexes(s.message_table);
  for (const Message& m : s.message_table) CheckMessage(s, m, index.at(m.name));
}

TEST_P(Descriptors, Enums) {
  const Schema& s = GetParam();
  // Enums are counted apart from messages, as descriptors do: MutateInRequest.Spec.Operation has
  // index 0 in a message whose nested message Flags also has index 0.
  const auto index = SiblingIndexes(s.enum_table);
  // For a table without enums the loop has no rows and the test passes; the File test is what
  // holds the count at 0.
  for (const Enum& e : s.enum_table) CheckEnum(s, e, index.at(e.name));
}

// Naming one type of each file links its generated code, which registers the file.
[[maybe_unused]] const pb::Descriptor* const kLinked[] = {
    ::orvelle::kv::v1::GetRequest::descriptor(),
    ::orvelle::query::v1::QueryRequest::descriptor(),
    ::orvelle::search::v1::SearchQueryRequest::descriptor(),
    ::orvelle::analytics::v1::AnalyticsQueryRequest::descriptor(),
    ::orvelle::view::v1::ViewQueryRequest::descriptor(),
    ::orvelle::routing::v1::WatchRoutingRequest::descriptor(),
    ::orvelle::admin::bucket::v1::ListBucketsRequest::descriptor(),
    ::orvelle::admin::collection::v1::ListCollectionsRequest::descriptor(),
    ::orvelle::admin::query::v1::GetAllIndexesRequest::descriptor(),
    ::orvelle::admin::search::v1::ListIndexesRequest::descriptor(),
    ::google::rpc::ErrorInfo::descriptor()};

// Twelve tables times three tests give 36 cases. The last argument names each case by the table's
// id, as in Farlight/Descriptors.File/Kv, so the ids must be unique and fit for a GoogleTest name.
INSTANTIATE_TEST_SUITE_P(Farlight, Descriptors,
                         ::testing::Values(Kv(), Query(), Search(), Analytics(), View(), Routing(), AdminBucket(),
                                           AdminCollection(), AdminQuery(), AdminSearch(), RpcStatus(),
                                           RpcErrorDetails()),
                         [](const ::testing::TestParamInfo<Schema>& p) { return std::string(p.param.id); });

// ---- the protocol as a whole: the ten files ----

// The protocol's table of files, written apart from the per-file tables above.
struct FileCounts {
  // service is the bare name; the test compares it with name(), not full_name(), since the package
  // has its own check.
  std::string_view file, package, service;
  std::vector<std::string_view> imports;
  // Nested messages and enums count and map entries do not, as Walk gathers them. unary and
  // streams split the calls: 16 and 1 for the key-value file.
  int messages, enums, unary, streams;
};

// Built on the first call and kept, so the references that the tests' loops hold stay valid. The
// two google.rpc files are left out: they have no service and would fail the checks for exactly
// one.
const std::vector<FileCounts>& ProtocolFiles() {
  static const std::vector<FileCounts> files{
      {"orvelle/kv/v1/kv.proto", "orvelle.kv.v1", "KvService",
       {"google/rpc/status.proto", "google/protobuf/timestamp.proto"}, 44, 5, 16, 1},
      {"orvelle/query/v1/query.proto", "orvelle.query.v1", "QueryService",
       {"google/protobuf/duration.proto", "orvelle/kv/v1/kv.proto"}, 6, 3, 0, 1},
      {"orvelle/search/v1/search.proto", "orvelle.search.v1", "SearchService",
       {"google/protobuf/duration.proto", "google/protobuf/timestamp.proto"}, 48, 3, 0, 1},
      {"orvelle/analytics/v1/analytics.proto", "orvelle.analytics.v1", "AnalyticsService",
       {"google/protobuf/duration.proto"}, 5, 1, 0, 1},
      {"orvelle/view/v1/view.proto", "orvelle.view.v1", "ViewService", {}, 4, 4, 0, 1},
      {"orvelle/routing/v1/routing.proto", "orvelle.routing.v1", "RoutingService", {}, 9, 0, 0, 1},
      {"orvelle/admin/bucket/v1/bucket.proto", "orvelle.admin.bucket.v1", "BucketAdminService",
       {"orvelle/kv/v1/kv.proto"}, 11, 5, 5, 0},
      {"orvelle/admin/collection/v1/collection.proto", "orvelle.admin.collection.v1", "CollectionAdminService", {},
       14, 0, 6, 0},
      {"orvelle/admin/query/v1/query.proto", "orvelle.admin.query.v1", "QueryAdminService", {}, 16, 2, 7, 0},
      {"orvelle/admin/search/v1/search.proto", "orvelle.admin.search.v1", "SearchAdminService", {}, 27, 0, 13, 0},
  };
  return files;
}

// The protocol's own counts over the ten files. The 233 are the fields written `optional`, the 16
// message-typed ones among them included: only so do the ten files add up to it.
constexpr int kMapFields = 13;
// The 233 by file: 31 key-value, 19 query, 62 search, 7 analytics, 17 view, 3 routing, then 28
// bucket, 6 collection, 27 query and 33 search administration.
constexpr int kOptionalFields = 233;

// Adds to the totals it is given and does not reset them, so the caller can run it over several
// messages and files.
void CountFields(const pb::Descriptor* d, int& maps, int& optionals) {
  if (d->options().map_entry()) return;
  for (int i = 0; i < d->field_count(); ++i) {
    maps += d->field(i)->is_map() ? 1 : 0;
    optionals += d->field(i)->has_optional_keyword() ? 1 : 0;
  }
  // Nested messages have fields of their own: SearchQueryResponse.MetaData, for one, adds the map
  // errors.
  for (int i = 0; i < d->nested_type_count(); ++i) CountFields(d->nested_type(i), maps, optionals);
}

// Repeats part of the File test against a second table, so a number changed alike in a Schema and
// in its .proto file has to match ProtocolFiles as well.
TEST(Protocol, FilesHoldTheProtocolsCounts) {
  for (const FileCounts& want : ProtocolFiles()) {
    SCOPED_TRACE(want.file);
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(want.file));
    ASSERT_NE(file, nullptr) << "not registered";
    EXPECT_EQ(file->package(), want.package);
    std::set<std::string> imports, want_imports(want.imports.begin(), want.imports.end());
    for (int i = 0; i < file->dependency_count(); ++i) imports.insert(file->dependency(i)->name());
    EXPECT_EQ(imports, want_imports);
    std::vector<const pb::Descriptor*> messages;
    std::vector<const pb::EnumDescriptor*> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), messages, enums);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(want.messages)) << "messages";
    EXPECT_EQ(enums.size(), static_cast<std::size_t>(want.enums)) << "enums";
    ASSERT_EQ(file->service_count(), 1);
    EXPECT_EQ(file->service(0)->name(), want.service);
    int unary = 0, streams = 0;
    // The conditional yields the variable and not a copy of its value, so += 1 raises streams or
    // unary itself. A call that streamed from the client side alone would count as unary here; the
    // File test is what excludes it.
    for (int i = 0; i < file->service(0)->method_count(); ++i) {
      (file->service(0)->method(i)->server_streaming() ? streams : unary) += 1;
    }
    EXPECT_EQ(unary, want.unary) << "unary calls";
    EXPECT_EQ(streams, want.streams) << "server-streaming calls";
  }
}

// Totals over the whole protocol, taken once from the descriptors and once from the tables. Both
// have to reach the same two constants.
TEST(Protocol, MapAndPresenceTotals) {
  int maps = 0, optionals = 0;
  for (const FileCounts& want : ProtocolFiles()) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(want.file));
    ASSERT_NE(file, nullptr) << want.file << " is not registered";
    // Only top-level messages are passed in; CountFields goes down into the nested ones, so
    // passing those as well would count them twice.
    for (int i = 0; i < file->message_type_count(); ++i) CountFields(file->message_type(i), maps, optionals);
  }
  // One map field in query, one in analytics, five in search and six in the search administration
  // file make 13.
  EXPECT_EQ(maps, kMapFields) << "map fields in the registered files";
  EXPECT_EQ(optionals, kOptionalFields) << "optional fields in the registered files";

  // The per-file tables add up to the same totals: a table that drifted from the files and the
  // files with it would still be caught here.
  const std::vector<Schema> schemas{Kv(),     Query(),       Search(),          Analytics(),  View(),
                                    Routing(), AdminBucket(), AdminCollection(), AdminQuery(), AdminSearch()};
  int table_maps = 0, table_optionals = 0;
  for (const Schema& s : schemas) {
    // No recursion here: the tables list nested messages as rows of their own.
    for (const Message& m : s.message_table) {
      for (const Field& f : m.fields) {
        table_maps += f.label == kMap ? 1 : 0;
        table_optionals += f.label == kOptional ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(table_maps, kMapFields) << "map fields in the tables";
  EXPECT_EQ(table_optionals, kOptionalFields) << "optional fields in the tables";
}

// Every call of the ten services answers on "/" package "." service "/" call, and the tables
// name exactly the calls the files declare.
TEST(Protocol, CallPaths) {
  // registered is built from the descriptors' calls, tabled from the hand-written rows; as sets
  // they can be compared without regard to the order of files or calls.
  std::set<std::string> registered, tabled;
  for (const FileCounts& want : ProtocolFiles()) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(want.file));
    ASSERT_NE(file, nullptr) << want.file << " is not registered";
    ASSERT_EQ(file->service_count(), 1) << want.file;
    const pb::ServiceDescriptor* service = file->service(0);
    for (int i = 0; i < service->method_count(); ++i) {
      // Package and service come from ProtocolFiles, the call name from the descriptor. That the
      // file really has this package and service is checked in FilesHoldTheProtocolsCounts.
      registered.insert("/" + std::string(want.package) + "." + std::string(want.service) + "/" +
                        service->method(i)->name());
    }
  }
  // The list of tables is a temporary that lives until the loop ends, so the reference s is good
  // inside the body.
  for (const Schema& s : {Kv(), Query(), Search(), Analytics(), View(), Routing(), AdminBucket(), AdminCollection(),
                          AdminQuery(), AdminSearch()}) {
    for (const Call& call : s.calls) {
      // Checks a row against its own table: a path typed for another service or call fails here,
      // with both texts printed.
      EXPECT_EQ(call.path, "/" + std::string(s.package) + "." + std::string(s.service) + "/" + std::string(call.name));
      tabled.insert(std::string(call.path));
    }
  }
  // Equality works in both directions: a call in a file without a row fails, and so does a row
  // without a call.
  EXPECT_EQ(registered, tabled);
  // 17 key-value calls, one each for query, search, analytics, view and routing, then 5, 6, 7 and
  // 13 for the administration services. A set drops duplicates, so two equal paths would make the
  // number too small.
  EXPECT_EQ(registered.size(), 53u) << "calls of the ten services";
}

}  // namespace
}  // namespace farlightdefs::genproto
