// Checks the descriptors that the generated code registers against tables written by hand from
// the protocol's message definitions, apart from the .proto files, so that a slip in a schema is
// not copied into its check. Each row names a field as the definitions give it; the test also
// reports whatever the registered files hold beyond the tables.
#include "google/rpc/error_details.pb.h"
#include "orvelle/analytics/v1/analytics.pb.h"
#include "orvelle/kv/v1/kv.pb.h"
#include "orvelle/query/v1/query.pb.h"
#include "orvelle/routing/v1/routing.pb.h"
#include "orvelle/view/v1/view.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cctype>
#include <map>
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
constexpr Label kPlain = Label::kPlain, kOptional = Label::kOptional, kRepeated = Label::kRepeated,
                kMap = Label::kMap;

// Types: a scalar's protobuf name ("string" for text, "uint32" for unsigned 32-bit, ...),
// "map<key,value>", or a message or enum name: relative to the file's package when it starts
// with a capital, else full.
struct Field {
  std::string_view name;
  int number;
  std::string_view type;
  Label label;
  std::string_view oneof = {};
};
using Fields = std::vector<Field>;

// Messages and enums are listed in declaration order: each one's index among its siblings (same
// file or same enclosing message) is checked from that order.
struct Message {
  std::string_view name;  // relative to the package, nested ones as "Outer.Inner"
  Fields fields;
  std::vector<int> reserved = {};
};

struct Enum {
  std::string_view name;
  std::vector<std::pair<std::string_view, int>> values;
};

struct Call {
  std::string_view name, request, response;
  bool server_stream;
  std::string_view path;
};

struct Schema {
  std::string_view id;  // test name
  std::string_view file, package;
  std::vector<std::string_view> imports;
  int messages, enums;  // nested ones included, map entries left out
  std::string_view service;  // empty: the file declares none
  std::vector<Call> calls;
  std::vector<Message> message_table;
  std::vector<Enum> enum_table;
  bool ordered = true;  // declaration order is fixed
};

// ---- orvelle/kv/v1/kv.proto ----

// The four fields that open every key-value request.
Fields Addressed(Fields rest) {
  Fields all{{"bucket_name", 1, "string", kPlain},
             {"scope_name", 2, "string", kPlain},
             {"collection_name", 3, "string", kPlain},
             {"key", 4, "string", kPlain}};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// GetResponse, GetAndTouchResponse and GetAndLockResponse.
Message ReadResponse(std::string_view name) {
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

Message AppendPrependRequest(std::string_view name) {
  return {name, Addressed({{"content", 5, "bytes", kPlain},
                           {"cas", 6, "uint64", kOptional},
                           {"durability_level", 8, "DurabilityLevel", kOptional}})};
}

Call Unary(std::string_view name, std::string_view request, std::string_view response,
           std::string_view path) {
  return {name, request, response, false, path};
}

Schema Kv() {
  const Fields get_and_touch_expiry{{"expiry_time", 5, "google.protobuf.Timestamp", kPlain, "expiry"},
                                    {"expiry_secs", 6, "uint32", kPlain, "expiry"}};
  Fields get_and_touch = get_and_touch_expiry;
  get_and_touch.push_back({"compression", 7, "CompressionEnabled", kOptional});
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
  return {name, {{"code", 1, "uint32", kPlain}, {"message", 2, "string", kPlain}}};
}

// The query and analytics metrics; analytics adds a ninth counter.
Message Metrics(std::string_view name, bool processed_objects) {
  Message m{name,
            {{"elapsed_time", 1, "google.protobuf.Duration", kPlain},
             {"execution_time", 2, "google.protobuf.Duration", kPlain},
             {"result_count", 3, "uint64", kPlain},
             {"result_size", 4, "uint64", kPlain},
             {"mutation_count", 5, "uint64", kPlain},
             {"sort_count", 6, "uint64", kPlain},
             {"error_count", 7, "uint64", kPlain},
             {"warning_count", 8, "uint64", kPlain}}};
  if (processed_objects) m.fields.push_back({"processed_objects", 9, "uint64", kPlain});
  return m;
}

Call Stream(std::string_view name, std::string_view request, std::string_view response,
            std::string_view path) {
  return {name, request, response, true, path};
}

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

// ---- google.rpc: only what the protocol carries, under the published numbers ----

Schema RpcStatus() {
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
          false};
}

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
          false};
}

// ---- the checks ----

std::string FullName(const Schema& s, std::string_view name) {
  return std::string(s.package) + "." + std::string(name);
}

// The table's type in the descriptor's words.
std::string ExpectedType(const Schema& s, std::string_view type) {
  if (type.starts_with("map<")) {
    const auto comma = type.find(',');
    return "map<" + ExpectedType(s, type.substr(4, comma - 4)) + "," +
           ExpectedType(s, type.substr(comma + 1, type.size() - comma - 2)) + ">";
  }
  if (!type.empty() && std::isupper(static_cast<unsigned char>(type.front()))) return FullName(s, type);
  return std::string(type);
}

std::string TypeOf(const pb::FieldDescriptor* f) {
  if (f->is_map()) {
    return "map<" + TypeOf(f->message_type()->map_key()) + "," + TypeOf(f->message_type()->map_value()) + ">";
  }
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

Label LabelOf(const pb::FieldDescriptor* f) {
  if (f->is_map()) return kMap;
  if (f->is_repeated()) return kRepeated;
  return f->has_optional_keyword() ? kOptional : kPlain;
}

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
  return "?";
}

// The default JSON name: lower camel case of the field name.
std::string CamelCase(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The enclosing message's name, or the package for a top-level one.
std::string_view Parent(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
}

// Each table entry's expected index among its siblings.
template <typename T>
std::map<std::string_view, int> SiblingIndexes(const std::vector<T>& table) {
  std::map<std::string_view, int> next, index;
  for (const auto& entry : table) index[entry.name] = next[Parent(entry.name)]++;
  return index;
}

// Every message and enum declared in the file, nested ones included, map entries left out.
void Walk(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& messages,
          std::vector<const pb::EnumDescriptor*>& enums) {
  if (d->options().map_entry()) return;
  messages.push_back(d);
  for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), messages, enums);
}

// The name relative to the package.
std::string_view Relative(const Schema& s, const std::string& full_name) {
  return std::string_view(full_name).substr(s.package.size() + 1);
}

void CheckField(const Schema& s, const pb::FieldDescriptor* f, const Field& row, int index) {
  SCOPED_TRACE(f->full_name());
  EXPECT_EQ(f->index(), index) << "declaration order";
  EXPECT_EQ(f->number(), row.number);
  EXPECT_EQ(TypeOf(f), ExpectedType(s, row.type));
  EXPECT_EQ(LabelName(LabelOf(f)), LabelName(row.label));
  const pb::OneofDescriptor* oneof = f->real_containing_oneof();
  EXPECT_EQ(oneof == nullptr ? "" : oneof->name(), std::string(row.oneof)) << "oneof";
  if (f->is_repeated() && f->is_packable()) {
    EXPECT_TRUE(f->is_packed()) << "repeated numbers are packed";
  }
  EXPECT_EQ(f->options().ByteSizeLong(), 0u) << "field options";
  EXPECT_FALSE(f->has_default_value());
  EXPECT_EQ(f->json_name(), CamelCase(f->name()));
}

// Where a message or enum is declared: its file, its enclosing message and its index there.
template <typename D>
void CheckPlace(const Schema& s, const D* d, std::string_view name, int sibling_index) {
  EXPECT_EQ(d->file()->name(), s.file);
  const std::string_view parent = Parent(name);
  if (parent.empty()) {
    EXPECT_EQ(d->containing_type(), nullptr);
  } else if (d->containing_type() == nullptr) {
    ADD_FAILURE() << "declared at the top level, not in " << parent;
  } else {
    EXPECT_EQ(d->containing_type()->full_name(), FullName(s, parent));
  }
  if (s.ordered) {
    EXPECT_EQ(d->index(), sibling_index) << "declaration order";
  }
}

void CheckMessage(const Schema& s, const Message& m, int sibling_index) {
  const std::string name = FullName(s, m.name);
  SCOPED_TRACE(name);
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  ASSERT_NE(d, nullptr) << "message missing";
  CheckPlace(s, d, m.name, sibling_index);

  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    const Field& row = m.fields[i];
    const pb::FieldDescriptor* f = d->FindFieldByName(std::string(row.name));
    if (f == nullptr) {
      ADD_FAILURE() << name << "." << row.name << ": field missing";
      continue;
    }
    CheckField(s, f, row, static_cast<int>(i));
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    const bool listed = std::any_of(m.fields.begin(), m.fields.end(),
                                    [&](const Field& row) { return row.name == f->name(); });
    EXPECT_TRUE(listed) << f->full_name() << " (number " << f->number() << "): field not in the table";
  }

  std::vector<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) reserved.push_back(n);
  }
  std::sort(reserved.begin(), reserved.end());
  EXPECT_EQ(reserved, m.reserved) << "reserved numbers";
  EXPECT_EQ(d->reserved_name_count(), 0);
  EXPECT_EQ(d->extension_range_count(), 0);
  EXPECT_EQ(d->extension_count(), 0);
}

void CheckEnum(const Schema& s, const Enum& e, int sibling_index) {
  const std::string name = FullName(s, e.name);
  SCOPED_TRACE(name);
  const pb::EnumDescriptor* d = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(name);
  ASSERT_NE(d, nullptr) << "enum missing";
  CheckPlace(s, d, e.name, sibling_index);
  std::vector<std::pair<std::string, int>> want, got;
  for (const auto& [value, number] : e.values) want.emplace_back(value, number);
  for (int i = 0; i < d->value_count(); ++i) got.emplace_back(d->value(i)->name(), d->value(i)->number());
  EXPECT_EQ(got, want) << "values in declaration order";
  EXPECT_EQ(d->options().ByteSizeLong(), 0u) << "enum options";
  EXPECT_EQ(d->reserved_range_count(), 0);
}

void PrintTo(const Schema& s, std::ostream* os) { *os << s.file; }

class Descriptors : public ::testing::TestWithParam<Schema> {};

TEST_P(Descriptors, File) {
  const Schema& s = GetParam();
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(s.file));
  ASSERT_NE(file, nullptr) << s.file << " is not registered";
  EXPECT_EQ(file->package(), s.package);
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  std::set<std::string> imports, want_imports(s.imports.begin(), s.imports.end());
  for (int i = 0; i < file->dependency_count(); ++i) imports.insert(file->dependency(i)->name());
  EXPECT_EQ(imports, want_imports);
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->weak_dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<const pb::Descriptor*> messages;
  std::vector<const pb::EnumDescriptor*> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), messages, enums);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(s.messages)) << "messages";
  EXPECT_EQ(enums.size(), static_cast<std::size_t>(s.enums)) << "enums";
  // The tables themselves against the file's counts: a row left out of a table shows here.
  EXPECT_EQ(s.message_table.size(), static_cast<std::size_t>(s.messages)) << "message table";
  EXPECT_EQ(s.enum_table.size(), static_cast<std::size_t>(s.enums)) << "enum table";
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

  if (s.service.empty()) {
    EXPECT_EQ(file->service_count(), 0);
    return;
  }
  ASSERT_EQ(file->service_count(), 1);
  const pb::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), FullName(s, s.service));
  ASSERT_EQ(service->method_count(), static_cast<int>(s.calls.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    const Call& call = s.calls[static_cast<std::size_t>(i)];
    SCOPED_TRACE(call.path);
    EXPECT_EQ(m->name(), call.name) << "call order";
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
  const auto index = SiblingIndexes(s.message_table);
  for (const Message& m : s.message_table) CheckMessage(s, m, index.at(m.name));
}

TEST_P(Descriptors, Enums) {
  const Schema& s = GetParam();
  const auto index = SiblingIndexes(s.enum_table);
  for (const Enum& e : s.enum_table) CheckEnum(s, e, index.at(e.name));
}

// Naming one type of each file links its generated code, which registers the file.
[[maybe_unused]] const pb::Descriptor* const kLinked[] = {
    ::orvelle::kv::v1::GetRequest::descriptor(), ::orvelle::query::v1::QueryRequest::descriptor(),
    ::orvelle::analytics::v1::AnalyticsQueryRequest::descriptor(), ::orvelle::view::v1::ViewQueryRequest::descriptor(),
    ::orvelle::routing::v1::WatchRoutingRequest::descriptor(), ::google::rpc::ErrorInfo::descriptor()};

INSTANTIATE_TEST_SUITE_P(Farlight, Descriptors,
                         ::testing::Values(Kv(), Query(), Analytics(), View(), Routing(), RpcStatus(),
                                           RpcErrorDetails()),
                         [](const ::testing::TestParamInfo<Schema>& p) { return std::string(p.param.id); });

}  // namespace
}  // namespace farlightdefs::genproto
