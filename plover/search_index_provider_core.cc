// The search index manager over the search service's REST API: "/api/index" for the cluster's
// indexes, "/api/bucket/<b>/scope/<s>/index" for a scope's, the capability gates, the replies and
// the service's error texts.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/json.h"
#include "base/url.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/mgmt_rest.h"
#include "plover/mgmt_util.h"
#include "plover/providers_core.h"
#include "plover/search_index_manager.h"
#include "plover/search_index_provider.h"
#include "plover/wait_until_ready.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

namespace {

// No content type and no request id of their own; the executor's failure comes back unchanged.
constexpr mgmtRequestTemplate searchTemplate(std::string_view method, bool idempotent) {
  // Method and idempotency are all that differ between the operations. PUT and DELETE pass false;
  // GET and the POST operations pass true, so a new POST operation has to decide for itself
  // whether sending it twice is harmless.
  return {ServiceTypeSearch, method, "", idempotent, false, false};
}

// Both texts become the front part of a refusal's message, followed by ": feature is not
// available". The first also serves as the error text of a 404.
constexpr char kScopedUnsupported[] = "scoped indexes cannot be used with this server version";
constexpr char kVectorUnsupported[] = "indexes with vectors cannot be used with this server version";

// The inner level of the list reply. The service nests a second "indexDefs" inside the outer one,
// next to "implVersion", and it is this inner map that holds the definitions by key.
struct jsonSearchIndexDefs {
  std::map<std::string, SearchIndex> IndexDefs;
  std::string ImplVersion;
  static constexpr std::string_view kGoName = "plover.jsonSearchIndexDefs";
  static constexpr auto kFields = std::make_tuple(base::F("IndexDefs", &jsonSearchIndexDefs::IndexDefs, "indexDefs"),
                                                  base::F("ImplVersion", &jsonSearchIndexDefs::ImplVersion, "implVersion"));
};

struct jsonSearchIndexesResp {
  std::string Status;
  // Optional, so that a reply with no "indexDefs", or with null, is told apart from malformed JSON
  // and read as an empty list.
  std::optional<jsonSearchIndexDefs> IndexDefs;
  static constexpr std::string_view kGoName = "plover.jsonSearchIndexesResp";
  static constexpr auto kFields = std::make_tuple(base::F("Status", &jsonSearchIndexesResp::Status, "status"),
                                                  base::F("IndexDefs", &jsonSearchIndexesResp::IndexDefs, "indexDefs"));
};

struct jsonSearchIndexResp {
  std::string Status;
  // Optional so that decodeIndex can tell a missing definition from one whose fields are all
  // empty.
  std::optional<SearchIndex> IndexDef;
  static constexpr std::string_view kGoName = "plover.jsonSearchIndexResp";
  static constexpr auto kFields = std::make_tuple(base::F("Status", &jsonSearchIndexResp::Status, "status"),
                                                  base::F("IndexDef", &jsonSearchIndexResp::IndexDef, "indexDef"));
};

struct jsonAnalyzeDocumentResp {
  std::string Status;
  std::vector<nlohmann::json> Analyzed;
  static constexpr std::string_view kGoName = "plover.jsonAnalyzeDocumentResp";
  static constexpr auto kFields = std::make_tuple(base::F("Status", &jsonAnalyzeDocumentResp::Status, "status"),
                                                  base::F("Analyzed", &jsonAnalyzeDocumentResp::Analyzed, "analyzed"));
};

struct jsonIndexedDocumentsCountResp {
  // Starts at 0, which is what a reply without "count" yields.
  uint64_t Count = 0;
  static constexpr std::string_view kGoName = "plover.jsonIndexedDocumentsCountResp";
  static constexpr auto kFields = std::make_tuple(base::F("Count", &jsonIndexedDocumentsCountResp::Count, "count"));
};

using mgmt_util::lowered;
using mgmt_util::contains;

// Runs first in each operation. A null scope means cluster level and returns without asking the
// verifier. For a scope just a definite Unsupported refuses; Unknown goes on to the service, whose
// 404 then gives the same kind of error.
base::Error scopeCheck(const keyspace* scope, searchCapabilityVerifier& verifier) {
  if (scope && verifier.SearchCapabilityStatus(quillon::SearchCapabilityScopedIndexes) ==
                   quillon::CapabilityStatusUnsupported)
    return MakeError(wrappedError{kScopedUnsupported, ErrFeatureNotAvailable});
  return {};
}

// Returns the member when it exists and is itself an object, else null, so callers need one test
// for missing, null and wrongly typed values. The pointer refers into obj and holds as long as obj
// is neither changed nor destroyed.
const nlohmann::json* objectAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

namespace search_index_detail {

// Says "indexName", while UpsertIndex has its own wording, "index name", for the name inside a
// definition. The tests pin both texts.
base::Error checkIndexName(const std::string& name) {
  return name.empty() ? makeInvalidArgumentsError("indexName cannot be empty") : base::Error();
}

// A null scope selects the cluster's indexes. Otherwise just the bucket and scope names are used;
// escaping keeps a name such as "b/k t" in one segment, as "b%2Fk%20t".
std::string pathPrefix(const keyspace* scope) {
  if (!scope) return "/api/index";
  return fmt::format("/api/bucket/{}/scope/{}/index", base::PathEscape(scope->bucketName),
                     base::PathEscape(scope->scopeName));
}

// Collects the properties map of each type, then works through them and the maps nested below.
// Anything missing or of an unexpected type is skipped, not refused: judging the mapping's form is
// left to the service. The first vector field met under an Unsupported answer ends the walk with
// an error.
base::Error validateIndexVectorMappings(const std::optional<JsonObjectMap>& params,
                                        searchCapabilityVerifier& verifier) {
  if (!params) return {};
  auto mapping = params->find("mapping");
  if (mapping == params->end() || !mapping->second.is_object()) return {};
  const nlohmann::json* types = objectAt(mapping->second, "types");
  if (!types) return {};
  // An explicit stack of properties maps: nesting of any depth cannot exhaust the call stack.
  std::vector<const nlohmann::json*> pending;
  for (const auto& [name, type] : types->items())
    if (type.is_object())
      if (const nlohmann::json* props = objectAt(type, "properties")) pending.push_back(props);
  // Takes the last map added, so the order is depth first. For
  // {"p":{"properties":{"v":{"fields":[{"type":"vector"}]}}}} the first round finds no "fields"
  // under "p" and adds its "properties"; the second round finds "v" and asks the verifier.
  while (!pending.empty()) {
    // The pointer is copied out before the pop, and the loop below may add to the stack while
    // still walking this map.
    const nlohmann::json* props = pending.back();
    pending.pop_back();
    for (const auto& [name, prop] : props->items()) {
      if (!prop.is_object()) continue;
      auto fields = prop.find("fields");
      // Just the absence of "fields" leads further down. With "fields" present, even as an empty
      // list or a non-array, the nested "properties" are left alone.
      if (fields == prop.end()) {
        if (const nlohmann::json* child = objectAt(prop, "properties")) pending.push_back(child);
        continue;
      }
      if (!fields->is_array()) continue;
      for (const nlohmann::json& field : *fields) {
        if (!field.is_object()) continue;
        auto type = field.find("type");
        // get_ref below throws when the value is not a string, so this test must come first.
        if (type == field.end() || !type->is_string()) continue;
        const std::string& t = type->get_ref<const std::string&>();
        // Compared exactly: "VECTOR" is not taken for a vector field.
        if (t != "vector" && t != "vector_base64") continue;
        // Asked here rather than up front, so a definition without vector fields costs no
        // capability lookup. Supported and Unknown both let the walk continue to the next field.
        if (verifier.SearchCapabilityStatus(quillon::SearchCapabilityVectorSearch) ==
            quillon::CapabilityStatusUnsupported)
          return MakeError(wrappedError{kVectorUnsupported, ErrFeatureNotAvailable});
      }
    }
  }
  return {};
}

// Turns a reply with a status other than 200 into an error, by status and body text. Reading uses
// up the body, so the caller cannot read it again afterwards. An empty return means the read
// failed, and the caller then supplies its own text.
base::Error tryParseErrorMessage(const mgmtRequest& req, mgmtResponse& resp) {
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  if (!body) {
    logDebugf("Failed to read search index response body: {}", body.error().Message());
    return {};
  }
  // A lowered copy for matching alone; the body itself is kept as received for the error's text.
  const std::string lower = lowered(*body);
  base::Error reason;
  // The limit texts count just under their own status. "num_fts_indexes" under 429, or
  // "num_concurrent_requests" under 400, passes these branches and ends up as a plain error unless
  // a later text matches.
  if (resp.StatusCode == 400 && contains(lower, "num_fts_indexes")) {
    reason = ErrQuotaLimitedFailure;
  } else if (resp.StatusCode == 429 &&
             (contains(lower, "num_concurrent_requests") || contains(lower, "num_queries_per_min") ||
              contains(lower, "ingress_mib_per_min") || contains(lower, "egress_mib_per_min"))) {
    reason = ErrRateLimitedFailure;
  } else if (resp.StatusCode == 404) {
    // Every path of this provider is known to a current service: a 404 means an older one.
    return makeGenericMgmtError(ErrFeatureNotAvailable, &req, &resp, kScopedUnsupported);
  } else if (contains(lower, "index not found")) {
    // From here on the text alone decides, whatever the status, as long as the branches above did
    // not match. A 404 never gets this far, even if its body says "index not found".
    reason = ErrIndexNotFound;
  } else if (contains(lower, "index with the same name already exists")) {
    reason = ErrIndexExists;
  } else {
    // Nothing matched, so the body becomes the reason and stays visible in the message. It is
    // copied here because it is still needed as the error text below.
    reason = base::Error::New(*body);
  }
  return makeGenericMgmtError(std::move(reason), &req, &resp, std::move(*body));
}

// Returns the definitions in the order of their keys in the map, not in the order sent. The keys
// are dropped, as each definition carries its own name; r is local, so the definitions are moved
// out rather than copied.
base::Result<std::vector<SearchIndex>> decodeIndexes(std::string_view body) {
  jsonSearchIndexesResp r;
  if (base::Result<void> ok = base::Unmarshal(body, r); !ok) return std::unexpected(ok.error());
  std::vector<SearchIndex> out;
  if (r.IndexDefs)
    for (auto& [name, index] : r.IndexDefs->IndexDefs) out.push_back(std::move(index));
  return out;
}

base::Result<SearchIndex> decodeIndex(std::string_view body) {
  jsonSearchIndexResp r;
  if (base::Result<void> ok = base::Unmarshal(body, r); !ok) return std::unexpected(ok.error());
  // Not an empty index: the caller would take it for one that exists.
  if (!r.IndexDef) return std::unexpected(base::Error::New("the reply holds no index definition"));
  return std::move(*r.IndexDef);
}

// A null "analyzed" gives an empty list, not an error.
base::Result<std::vector<nlohmann::json>> decodeAnalyzed(std::string_view body) {
  jsonAnalyzeDocumentResp r;
  if (base::Result<void> ok = base::Unmarshal(body, r); !ok) return std::unexpected(ok.error());
  return std::move(r.Analyzed);
}

// Succeeds with 0 when "count" is missing, but fails when it is present with another type, such as
// the text "3".
base::Result<uint64_t> decodeCount(std::string_view body) {
  jsonIndexedDocumentsCountResp r;
  if (base::Result<void> ok = base::Unmarshal(body, r); !ok) return std::unexpected(ok.error());
  return r.Count;
}

}  // namespace search_index_detail

namespace {

using namespace search_index_detail;

// Sends and accepts 200 only; any other status is the parser's reason or, with none, noReason.
base::Result<mgmtResponse> sendIndexOp(mgmtProvider& mgmt, mgmtRestOp& op, std::string body,
                                       std::string_view noReason) {
  base::Result<mgmtResponse> resp = op.Send(mgmt, std::move(body));
  // The executor's error leaves before any status is looked at, so a timeout reaches the caller as
  // that same error.
  if (!resp) return resp;
  if (resp->StatusCode != 200) {
    base::Error err = tryParseErrorMessage(op.Request(), *resp);
    // Reached when the parser could not read the body. Without this the failed reply would have no
    // error to return.
    if (!err) err = makeMgmtBadStatusError(std::string(noReason), &op.Request(), &*resp);
    return std::unexpected(std::move(err));
  }
  return resp;
}

// Sends, then decodes the 200 reply's whole body.
template <class Decode>
auto sendAndRead(mgmtProvider& mgmt, mgmtRestOp& op, std::string body, std::string_view noReason, Decode decode)
    -> decltype(decode(std::string_view())) {
  // Any failure, from the executor or by status, comes back here as an error, so decode sees none
  // but the bodies of 200 replies. The return type is taken from decode, which lets one function
  // serve lists, single definitions and counts.
  base::Result<mgmtResponse> resp = sendIndexOp(mgmt, op, std::move(body), noReason);
  if (!resp) return std::unexpected(resp.error());
  base::Result<std::string> text = quillon::ReadAllHTTPBody(*resp->Body);
  if (!text) return std::unexpected(text.error());
  // decode gets a view of text, which lives until this function returns; a decoder must therefore
  // return values that own their data.
  return decode(*text);
}

// Escapes the name but not the suffix, which has to bring its own leading slash. At cluster level
// "a/b c" with "/count" gives "/api/index/a%2Fb%20c/count".
std::string indexPath(const keyspace* scope, const std::string& name, std::string_view suffix = {}) {
  return fmt::format("{}/{}{}", pathPrefix(scope), base::PathEscape(name), suffix);
}

// Sets up the operation under the given span name without sending it; sendIndexOp does that. The
// caller keeps the result as a local, so returning early also ends the span, as the tests check
// for bodies that cannot be marshalled.
mgmtRestOp makeOp(const tracerWrapper& tracer, std::string_view opName, const mgmtRequestTemplate& tmpl,
                  std::string path, const searchIndexOpOptions& opts) {
  return mgmtRestOp(tracer, opName, tmpl, std::move(path), {}, mgmtOpOptions::of(opts));
}

}  // namespace

base::Result<std::vector<SearchIndex>> searchIndexProviderCore::GetAllIndexes(const keyspace* scope,
                                                                               const GetAllSearchIndexOptions& opts) {
  // The gate stands before makeOp, so a refused scope neither sends a request nor starts an
  // operation.
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return std::unexpected(err);
  mgmtRestOp op = makeOp(*tracer, "manager_search_get_all_indexes", searchTemplate("GET", true), pathPrefix(scope), opts);
  return sendAndRead(*mgmt, op, {}, "failed to get index", decodeIndexes);
}

base::Result<SearchIndex> searchIndexProviderCore::GetIndex(const keyspace* scope, const std::string& indexName,
                                                            const GetSearchIndexOptions& opts) {
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return std::unexpected(err);
  mgmtRestOp op = makeOp(*tracer, "manager_search_get_index", searchTemplate("GET", true), indexPath(scope, indexName),
                         opts);
  // Shares its failure text with GetAllIndexes; the text is used just when the body of a failed
  // reply cannot be read.
  return sendAndRead(*mgmt, op, {}, "failed to get index", decodeIndex);
}

base::Error searchIndexProviderCore::UpsertIndex(const keyspace* scope, SearchIndex index,
                                                 const UpsertSearchIndexOptions& opts) {
  // The order of these four checks decides which error a definition with several faults gets, and
  // the tests fix it: scope, vector fields, name, type. An index with a vector field and no name
  // is refused for the vector field when that is unsupported.
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return err;
  if (base::Error err = validateIndexVectorMappings(index.Params, *searchCapVerifier)) return err;
  if (index.Name.empty()) return makeInvalidArgumentsError("index name cannot be empty");
  if (index.Type.empty()) return makeInvalidArgumentsError("index type cannot be empty");
  mgmtRestOp op = makeOp(*tracer, "manager_search_upsert_index", searchTemplate("PUT", false),
                         indexPath(scope, index.Name), opts);
  // Marshalling can fail, for example on a NaN among the parameters. That must be settled before
  // the send, so that no half-formed definition goes out.
  base::Result<std::string> body = base::Marshal(index);
  if (!body) return body.error();
  op.SetHeader("cache-control", "no-cache");
  base::Result<mgmtResponse> resp = sendIndexOp(*mgmt, op, std::move(*body), "failed to create index");
  // A 200 is enough for success; the body of the reply is not read.
  return resp ? base::Error() : resp.error();
}

base::Error searchIndexProviderCore::DropIndex(const keyspace* scope, const std::string& indexName,
                                               const DropSearchIndexOptions& opts) {
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return err;
  if (base::Error err = checkIndexName(indexName)) return err;
  // Not idempotent, unlike the control requests: a second drop could meet an index that the first
  // has already removed.
  mgmtRestOp op = makeOp(*tracer, "manager_search_drop_index", searchTemplate("DELETE", false),
                         indexPath(scope, indexName), opts);
  base::Result<mgmtResponse> resp = sendIndexOp(*mgmt, op, {}, "failed to drop the index");
  return resp ? base::Error() : resp.error();
}

base::Result<std::vector<nlohmann::json>> searchIndexProviderCore::AnalyzeDocument(const keyspace* scope,
                                                                                   const std::string& indexName,
                                                                                   const nlohmann::json& document,
                                                                                   const AnalyzeDocumentOptions& opts) {
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return std::unexpected(err);
  if (base::Error err = checkIndexName(indexName)) return std::unexpected(err);
  mgmtRestOp op = makeOp(*tracer, "manager_search_analyze_document", searchTemplate("POST", true),
                         indexPath(scope, indexName, "/analyzeDoc"), opts);
  // The document is sent as the whole request body, with no wrapper around it. A value without a
  // JSON form, such as NaN, returns its error before anything is sent.
  base::Result<std::string> body = base::Marshal(document);
  if (!body) return std::unexpected(body.error());
  return sendAndRead(*mgmt, op, std::move(*body), "failed to analyze document", decodeAnalyzed);
}

base::Result<uint64_t> searchIndexProviderCore::GetIndexedDocumentsCount(const keyspace* scope,
                                                                         const std::string& indexName,
                                                                         const GetIndexedDocumentsCountOptions& opts) {
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return std::unexpected(err);
  if (base::Error err = checkIndexName(indexName)) return std::unexpected(err);
  mgmtRestOp op = makeOp(*tracer, "manager_search_get_indexed_documents_count", searchTemplate("GET", true),
                         indexPath(scope, indexName, "/count"), opts);
  // A reply of {"count":3} gives 3.
  return sendAndRead(*mgmt, op, {}, "failed to get the indexed documents count", decodeCount);
}

// The shared path of the six control operations, which differ just in span name and path ending.
// control is appended as it stands, so it must start with a slash and needs no escaping.
base::Error searchIndexProviderCore::performControlRequest(const keyspace* scope, std::string_view opName,
                                                           const std::string& indexName, std::string_view control,
                                                           const searchIndexOpOptions& opts) {
  if (base::Error err = scopeCheck(scope, *searchCapVerifier)) return err;
  if (base::Error err = checkIndexName(indexName)) return err;
  // Marked idempotent although it is a POST: each control sets a state, such as paused, and
  // setting it twice ends in the same state.
  mgmtRestOp op = makeOp(*tracer, opName, searchTemplate("POST", true), indexPath(scope, indexName, control), opts);
  base::Result<mgmtResponse> resp = sendIndexOp(*mgmt, op, {}, "failed to perform the control request");
  return resp ? base::Error() : resp.error();
}

base::Error searchIndexProviderCore::PauseIngest(const keyspace* scope, const std::string& indexName,
                                                 const PauseIngestSearchIndexOptions& opts) {
  // The span name and the path ending have to agree here, since performControlRequest cannot tell
  // a mismatched pair; the table in the tests checks both for each operation.
  return performControlRequest(scope, "manager_search_pause_ingest", indexName, "/ingestControl/pause", opts);
}
base::Error searchIndexProviderCore::ResumeIngest(const keyspace* scope, const std::string& indexName,
                                                  const ResumeIngestSearchIndexOptions& opts) {
  return performControlRequest(scope, "manager_search_resume_ingest", indexName, "/ingestControl/resume", opts);
}
base::Error searchIndexProviderCore::AllowQuerying(const keyspace* scope, const std::string& indexName,
                                                   const AllowQueryingSearchIndexOptions& opts) {
  return performControlRequest(scope, "manager_search_allow_querying", indexName, "/queryControl/allow", opts);
}
base::Error searchIndexProviderCore::DisallowQuerying(const keyspace* scope, const std::string& indexName,
                                                      const DisallowQueryingSearchIndexOptions& opts) {
  return performControlRequest(scope, "manager_search_disallow_querying", indexName, "/queryControl/disallow", opts);
}
base::Error searchIndexProviderCore::FreezePlan(const keyspace* scope, const std::string& indexName,
                                                const FreezePlanSearchIndexOptions& opts) {
  return performControlRequest(scope, "manager_search_freeze_plan", indexName, "/planFreezeControl/freeze", opts);
}
base::Error searchIndexProviderCore::UnfreezePlan(const keyspace* scope, const std::string& indexName,
                                                  const UnfreezePlanSearchIndexOptions& opts) {
  return performControlRequest(scope, "manager_search_unfreeze_plan", indexName, "/planFreezeControl/unfreeze", opts);
}

}  // namespace plover
