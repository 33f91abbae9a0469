// The search index manager over the gRPC search admin service: one unary call per operation under
// an op manager of its own, the scope's names present only for a scope's index, the parameter maps
// as maps of JSON texts. No capability or argument check: the service decides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "plover/error_records.h"
#include "plover/fl_providers.h"
#include "plover/mgmt_fl.h"
#include "plover/search_index_manager.h"
#include "plover/search_index_fl.h"
#include "quillonrpc/services.h"

namespace plover {

namespace sipb = ::orvelle::admin::search::v1;

namespace search_index_detail {

// Turns each parameter into its own JSON text under the same key: {"a": 1, "b": "x"} becomes "a"
// to 1 and "b" to "x" with its quotes kept. An absent map and a given empty one both come out as
// an empty wire map, so the service cannot tell them apart.
base::Result<void> serializeBytesMap(const std::optional<JsonObjectMap>& in,
                                     google::protobuf::Map<std::string, std::string>& out) {
  // Cleared before the test for absence, so nothing left in the target survives on either path.
  out.clear();
  if (!in) return {};
  for (const auto& [key, value] : *in) {
    base::Result<std::string> text = base::Marshal(value);
    // Stops at the first value that cannot be encoded and leaves the entries already written in
    // place; the caller has to drop the half-filled message rather than send it.
    if (!text) return std::unexpected(text.error());
    out[key] = std::move(*text);
  }
  return {};
}

// The reverse of serializeBytesMap. Each value has to be a complete JSON text by itself, and one
// bad value fails the whole map, so callers never work with a partial set of parameters.
base::Result<JsonObjectMap> deserializeBytesMap(const google::protobuf::Map<std::string, std::string>& in) {
  JsonObjectMap out;
  for (const auto& [key, bytes] : in) {
    nlohmann::json value;
    if (base::Result<void> r = base::Unmarshal(bytes, value); !r) return std::unexpected(r.error());
    out.emplace(key, std::move(value));
  }
  return out;
}

// Builds the public index from the wire one, for GetIndex and for each entry of GetAllIndexes. All
// three maps are decoded before any field is filled, and the first that fails, in the order
// params, source params, plan params, decides the error, which goes through mgmtFlOp::refusal.
base::Result<SearchIndex> indexFromFL(const sipb::Index& index) {
  SearchIndex out;
  base::Result<JsonObjectMap> params = deserializeBytesMap(index.params());
  if (!params) return std::unexpected(mgmtFlOp::refusal(params.error()));
  base::Result<JsonObjectMap> sourceParams = deserializeBytesMap(index.source_params());
  if (!sourceParams) return std::unexpected(mgmtFlOp::refusal(sourceParams.error()));
  base::Result<JsonObjectMap> planParams = deserializeBytesMap(index.plan_params());
  if (!planParams) return std::unexpected(mgmtFlOp::refusal(planParams.error()));
  // Parameters missing from the reply arrive here as empty maps, not as absent ones.
  out.Params = std::move(*params);
  out.SourceParams = std::move(*sourceParams);
  out.PlanParams = std::move(*planParams);
  // Keeping the UUID matters beyond display: an index fetched here and handed back to UpsertIndex
  // takes the update path because this field is not empty.
  out.UUID = index.uuid();
  out.Name = index.name();
  out.Type = index.type();
  out.SourceName = index.source_name();
  out.SourceUUID = index.source_uuid();
  out.SourceType = index.source_type();
  return out;
}

// The reply carries the whole analysis as one JSON array text. Its elements are returned in order
// and left as generic JSON, with no check of their inner shape.
base::Result<std::vector<nlohmann::json>> decodeAnalyzedFL(std::string_view bytes) {
  std::vector<nlohmann::json> out;
  if (base::Result<void> r = base::Unmarshal(bytes, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace search_index_detail

namespace {

using namespace search_index_detail;
using siClient = quillonrpc::SearchAdminServiceClient;

// The single span attribute names the RPC, not the manager operation. For UpsertIndex the two
// differ: one operation name covers both UpdateIndex and CreateIndex.
spanAttributes attributes(const char* rpc) { return spanAttributes{{"db.operation", std::string(rpc)}}; }

// Both present for a scope's index ("_default" included), both absent otherwise.
template <class Req>
void setScope(Req& req, const keyspace* scope) {
  if (!scope) return;
  req.set_bucket_name(scope->bucketName);
  req.set_scope_name(scope->scopeName);
}

// Works for any request type with name, bucket and scope setters. The request is returned by
// value, so it can go straight into op.Call as a temporary or, as in AnalyzeDocument, be completed
// first.
template <class Req>
Req named(const keyspace* scope, const std::string& name) {
  Req req;
  req.set_name(name);
  setScope(req, scope);
  return req;
}

// The source fields present only when non-empty, then the three maps in this order.
template <class Msg>
base::Error fillDefinition(Msg& m, const SearchIndex& index) {
  // Serves both sipb::Index (update) and CreateIndexRequest (create), which share these setter
  // names. The UUID is left out on purpose of that sharing: only the update path sets it, after
  // this returns.
  m.set_name(index.Name);
  m.set_type(index.Type);
  if (!index.SourceName.empty()) m.set_source_name(index.SourceName);
  if (!index.SourceType.empty()) m.set_source_type(index.SourceType);
  if (!index.SourceUUID.empty()) m.set_source_uuid(index.SourceUUID);
  // The mutable accessors hand out the maps inside the message, so the texts are written in place.
  // On a failure the message is only partly filled, and UpsertIndex returns without sending it.
  if (base::Result<void> r = serializeBytesMap(index.Params, *m.mutable_params()); !r) return r.error();
  if (base::Result<void> r = serializeBytesMap(index.PlanParams, *m.mutable_plan_params()); !r) return r.error();
  if (base::Result<void> r = serializeBytesMap(index.SourceParams, *m.mutable_source_params()); !r) return r.error();
  return {};
}

// An operation naming an index whose reply is not read; ready: whether it asks CheckReadyForOp.
template <class Req, class Resp>
base::Error callNamed(const searchIndexProviderFl& p, std::string_view opName, const char* rpc, bool idempotent,
                      bool ready, const keyspace* scope, const std::string& name, const searchIndexOpOptions& opts,
                      base::Result<Resp> (siClient::*method)(const base::Context&, const Req&,
                                                           const quillonrpc::CallOptions&)) {
  // Req and Resp are deduced from the method pointer, so the request that named builds always
  // matches the RPC being called. The op manager is a local and therefore covers the readiness
  // check and the call, and goes away on every return path.
  mgmtFlOp op(*p.managerProvider, opName, attributes(rpc), idempotent, mgmtOpOptions::of(opts));
  // When asked for, the check comes before the request is built, and its error ends the operation
  // with nothing sent.
  if (ready)
    if (base::Error err = op.Ready()) return err;
  base::Result<Resp> resp = op.Call(p.provider, method, named<Req>(scope, name));
  // The reply is reduced to success or failure; whatever it holds is dropped.
  return resp ? base::Error{} : resp.error();
}

}  // namespace

base::Result<std::vector<SearchIndex>> searchIndexProviderFl::GetAllIndexes(const keyspace* scope,
                                                                             const GetAllSearchIndexOptions& opts) {
  // The true argument marks the listing as idempotent, as for the other reads here; the writes
  // pass false. The retry handling of the op manager depends on this being right, so a new
  // operation that changes state must not copy it.
  mgmtFlOp op(*managerProvider, "manager_search_get_all_indexes", attributes("ListIndexes"), true,
              mgmtOpOptions::of(opts));
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  sipb::ListIndexesRequest req;
  setScope(req, scope);
  base::Result<sipb::ListIndexesResponse> resp = op.Call(provider, &siClient::ListIndexes, req);
  if (!resp) return std::unexpected(resp.error());
  std::vector<SearchIndex> out;
  // All or nothing: if the third of five indexes has a parameter that is not valid JSON, the
  // caller gets that error and not the two already converted. The order of the reply is kept.
  for (const sipb::Index& index : resp->indexes()) {
    base::Result<SearchIndex> one = indexFromFL(index);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

base::Result<SearchIndex> searchIndexProviderFl::GetIndex(const keyspace* scope, const std::string& indexName,
                                                          const GetSearchIndexOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_search_get_index", attributes("GetIndex"), true, mgmtOpOptions::of(opts));
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  base::Result<sipb::GetIndexResponse> resp =
      op.Call(provider, &siClient::GetIndex, named<sipb::GetIndexRequest>(scope, indexName));
  if (!resp) return std::unexpected(resp.error());
  // As over REST: not an empty index.
  if (!resp->has_index()) return std::unexpected(base::Error::New("the reply holds no index definition"));
  // A malformed parameter map in an index that was found still fails the call, with the error
  // indexFromFL makes.
  return indexFromFL(resp->index());
}

base::Error searchIndexProviderFl::UpsertIndex(const keyspace* scope, SearchIndex index,
                                               const UpsertSearchIndexOptions& opts) {
  // The UUID alone selects the RPC: an index with an empty UUID is created, one with any UUID is
  // sent as an update. The choice is made first because the span attributes passed to the op
  // manager need the RPC name.
  const bool update = !index.UUID.empty();
  mgmtFlOp op(*managerProvider, "manager_search_upsert_index", attributes(update ? "UpdateIndex" : "CreateIndex"),
              false, mgmtOpOptions::of(opts));
  if (base::Error err = op.Ready()) return err;
  if (update) {
    sipb::UpdateIndexRequest req;
    // The update nests the definition in an index message, while the scope belongs to the request
    // around it. The create request below is flat and holds both itself.
    sipb::Index& msg = *req.mutable_index();
    if (base::Error err = fillDefinition(msg, index)) return err;
    // Tells the service which existing definition is being replaced.
    msg.set_uuid(index.UUID);
    setScope(req, scope);
    base::Result<sipb::UpdateIndexResponse> resp = op.Call(provider, &siClient::UpdateIndex, req);
    return resp ? base::Error{} : resp.error();
  }
  sipb::CreateIndexRequest req;
  if (base::Error err = fillDefinition(req, index)) return err;
  setScope(req, scope);
  base::Result<sipb::CreateIndexResponse> resp = op.Call(provider, &siClient::CreateIndex, req);
  return resp ? base::Error{} : resp.error();
}

base::Error searchIndexProviderFl::DropIndex(const keyspace* scope, const std::string& indexName,
                                             const DropSearchIndexOptions& opts) {
  // The arguments false and true mean not idempotent, and readiness asked first. This is the only
  // use of callNamed here that asks for readiness.
  return callNamed(*this, "manager_search_drop_index", "DeleteIndex", false, true, scope, indexName, opts,
                   &siClient::DeleteIndex);
}

base::Result<std::vector<nlohmann::json>> searchIndexProviderFl::AnalyzeDocument(const keyspace* scope,
                                                                                 const std::string& indexName,
                                                                                 const nlohmann::json& document,
                                                                                 const AnalyzeDocumentOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_search_analyze_document", attributes("AnalyzeDocument"), true,
              mgmtOpOptions::of(opts));
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  // Encoded after the readiness check, so a document that cannot be encoded is reported only once
  // the manager is ready, and nothing is sent for it.
  base::Result<std::string> doc = base::Marshal(document);
  if (!doc) return std::unexpected(doc.error());
  sipb::AnalyzeDocumentRequest req = named<sipb::AnalyzeDocumentRequest>(scope, indexName);
  req.set_doc(std::move(*doc));
  base::Result<sipb::AnalyzeDocumentResponse> resp = op.Call(provider, &siClient::AnalyzeDocument, req);
  if (!resp) return std::unexpected(resp.error());
  // The call can succeed and this still fail, when the analysis in the reply does not parse.
  return decodeAnalyzedFL(resp->analyzed());
}

base::Result<uint64_t> searchIndexProviderFl::GetIndexedDocumentsCount(const keyspace* scope,
                                                                       const std::string& indexName,
                                                                       const GetIndexedDocumentsCountOptions& opts) {
  // Idempotent like the other reads, but it goes straight to the call without op.Ready().
  mgmtFlOp op(*managerProvider, "manager_search_get_indexed_documents_count", attributes("GetIndexedDocumentsCount"),
              true, mgmtOpOptions::of(opts));
  base::Result<sipb::GetIndexedDocumentsCountResponse> resp = op.Call(
      provider, &siClient::GetIndexedDocumentsCount, named<sipb::GetIndexedDocumentsCountRequest>(scope, indexName));
  if (!resp) return std::unexpected(resp.error());
  return resp->count();
}

// This and the five operations after it differ only in operation name, RPC name and method
// pointer. These three must be changed together: the compiler checks that the pointer fits
// callNamed, but not that the two strings belong to it.
base::Error searchIndexProviderFl::PauseIngest(const keyspace* scope, const std::string& indexName,
                                               const PauseIngestSearchIndexOptions& opts) {
  return callNamed(*this, "manager_search_pause_ingest", "PauseIndexIngest", false, false, scope, indexName, opts,
                   &siClient::PauseIndexIngest);
}
base::Error searchIndexProviderFl::ResumeIngest(const keyspace* scope, const std::string& indexName,
                                                const ResumeIngestSearchIndexOptions& opts) {
  return callNamed(*this, "manager_search_resume_ingest", "ResumeIndexIngest", false, false, scope, indexName, opts,
                   &siClient::ResumeIndexIngest);
}
base::Error searchIndexProviderFl::AllowQuerying(const keyspace* scope, const std::string& indexName,
                                                 const AllowQueryingSearchIndexOptions& opts) {
  return callNamed(*this, "manager_search_allow_querying", "AllowIndexQuerying", false, false, scope, indexName, opts,
                   &siClient::AllowIndexQuerying);
}
// Sends its own RPC rather than a flag on AllowIndexQuerying, so the two directions are traced
// under separate names.
base::Error searchIndexProviderFl::DisallowQuerying(const keyspace* scope, const std::string& indexName,
                                                    const DisallowQueryingSearchIndexOptions& opts) {
  return callNamed(*this, "manager_search_disallow_querying", "DisallowIndexQuerying", false, false, scope, indexName,
                   opts, &siClient::DisallowIndexQuerying);
}
base::Error searchIndexProviderFl::FreezePlan(const keyspace* scope, const std::string& indexName,
                                              const FreezePlanSearchIndexOptions& opts) {
  return callNamed(*this, "manager_search_freeze_plan", "FreezeIndexPlan", false, false, scope, indexName, opts,
                   &siClient::FreezeIndexPlan);
}
// Like the other switches, it does not look at the current state of the index first; how a
// repeated request is answered is up to the service.
base::Error searchIndexProviderFl::UnfreezePlan(const keyspace* scope, const std::string& indexName,
                                                const UnfreezePlanSearchIndexOptions& opts) {
  return callNamed(*this, "manager_search_unfreeze_plan", "UnfreezeIndexPlan", false, false, scope, indexName, opts,
                   &siClient::UnfreezeIndexPlan);
}

}  // namespace plover
