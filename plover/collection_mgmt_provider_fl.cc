// The collection manager over the gRPC collection admin service: one unary call per operation
// under an op manager of its own, bucket_name always the provider's bucket, the expiry and
// history fields present only when the caller gave them. The service decides whether history
// retention is possible; no capability is asked here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plover/collection_manager.h"
#include "plover/error_records.h"
#include "plover/fl_providers.h"
#include "plover/mgmt_fl.h"
#include "quillonrpc/services.h"

namespace plover {

namespace {

namespace collpb = ::orvelle::admin::collection::v1;
using collClient = quillonrpc::CollectionAdminServiceClient;

spanAttributes attributes(const std::string& bucket, const std::string* scope, const std::string* collection,
                          const char* rpc) {
  spanAttributes a{{"db.name", bucket}, {"db.operation", std::string(rpc)}};
  if (scope) a.emplace("db.orvelle.scope", *scope);
  if (collection) a.emplace("db.orvelle.collection", *collection);
  return a;
}

// A positive expiry in whole seconds (under a second is 0), a negative one as a present 0 (the
// service's "never expire"), zero absent.
template <class Req>
base::Result<Req> withSettings(Req req, base::Duration maxExpiry,
                               const std::optional<CollectionHistorySettings>& history) {
  if (maxExpiry > base::Duration::zero()) {
    base::Result<uint32_t> secs = secondsToFL(maxExpiry, "maxExpiry");
    if (!secs) return std::unexpected(secs.error());
    req.set_max_expiry_secs(*secs);
  } else if (maxExpiry < base::Duration::zero()) {
    req.set_max_expiry_secs(0);
  }
  if (history) req.set_history_retention_enabled(history->Enabled);
  return req;
}

template <class Req>
Req names(const std::string& bucket, const std::string& scope, const std::string* collection = nullptr) {
  Req req;
  req.set_bucket_name(bucket);
  req.set_scope_name(scope);
  if constexpr (requires { req.set_collection_name(*collection); }) req.set_collection_name(*collection);
  return req;
}

// One operation whose reply is not read (its manifest uid included).
template <class Req, class Resp, class Make>
base::Error callErrorOnly(const collectionsManagementProviderFl& p, std::string_view opName, const char* rpc,
                          const std::string& scope, const std::string* collection, const mgmtOpOptions& opts,
                          base::Result<Resp> (collClient::*method)(const base::Context&, const Req&,
                                                               const quillonrpc::CallOptions&),
                          Make&& makeRequest) {
  mgmtFlOp op(*p.managerProvider, opName, attributes(p.bucketName, &scope, collection, rpc), false, opts);
  if (base::Error err = op.Ready()) return err;
  base::Result<Req> req = makeRequest();
  if (!req) return mgmtFlOp::refusal(req.error());
  base::Result<Resp> resp = op.Call(p.provider, method, *req);
  return resp ? base::Error{} : resp.error();
}

CollectionSpec listedCollection(const collpb::ListCollectionsResponse::Collection& c, const std::string& scope) {
  CollectionSpec out{c.name(), scope, {}, std::nullopt};
  // A present 0 is "never expire"; other values are signed 32-bit seconds as the service keeps them.
  if (c.has_max_expiry_secs())
    out.MaxExpiry = c.max_expiry_secs() == 0 ? base::Duration(-std::chrono::seconds(1))
                                             : base::Duration(std::chrono::seconds(static_cast<int32_t>(c.max_expiry_secs())));
  if (c.has_history_retention_enabled()) out.History = CollectionHistorySettings{c.history_retention_enabled()};
  return out;
}

}  // namespace

base::Result<std::vector<ScopeSpec>> collectionsManagementProviderFl::GetAllScopes(const GetAllScopesOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_collections_get_all_scopes",
              attributes(bucketName, nullptr, nullptr, "ListCollections"), true, mgmtOpOptions::of(opts));
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  collpb::ListCollectionsRequest req;
  req.set_bucket_name(bucketName);
  base::Result<collpb::ListCollectionsResponse> resp = op.Call(provider, &collClient::ListCollections, req);
  if (!resp) return std::unexpected(resp.error());
  std::vector<ScopeSpec> out;
  for (const collpb::ListCollectionsResponse::Scope& s : resp->scopes()) {
    ScopeSpec& scope = out.emplace_back(ScopeSpec{s.name(), {}});
    for (const auto& c : s.collections()) scope.Collections.push_back(listedCollection(c, s.name()));
  }
  return out;
}

base::Error collectionsManagementProviderFl::CreateScope(const std::string& scopeName, const CreateScopeOptions& opts) {
  return callErrorOnly(*this, "manager_collections_create_scope", "CreateScope", scopeName, nullptr,
                       mgmtOpOptions::of(opts), &collClient::CreateScope,
                       [&]() -> base::Result<collpb::CreateScopeRequest> {
                         return names<collpb::CreateScopeRequest>(bucketName, scopeName);
                       });
}

base::Error collectionsManagementProviderFl::DropScope(const std::string& scopeName, const DropScopeOptions& opts) {
  return callErrorOnly(*this, "manager_collections_drop_scope", "DeleteScope", scopeName, nullptr,
                       mgmtOpOptions::of(opts), &collClient::DeleteScope,
                       [&]() -> base::Result<collpb::DeleteScopeRequest> {
                         return names<collpb::DeleteScopeRequest>(bucketName, scopeName);
                       });
}

base::Error collectionsManagementProviderFl::CreateCollection(const std::string& scopeName,
                                                              const std::string& collectionName,
                                                              const CreateCollectionSettings& settings,
                                                              const CreateCollectionOptions& opts) {
  return callErrorOnly(*this, "manager_collections_create_collection", "CreateCollection", scopeName, &collectionName,
                       mgmtOpOptions::of(opts), &collClient::CreateCollection, [&] {
                         auto req = names<collpb::CreateCollectionRequest>(bucketName, scopeName, &collectionName);
                         return withSettings(std::move(req), settings.MaxExpiry, settings.History);
                       });
}

base::Error collectionsManagementProviderFl::UpdateCollection(const std::string& scopeName,
                                                              const std::string& collectionName,
                                                              UpdateCollectionSettings settings,
                                                              const UpdateCollectionOptions& opts) {
  return callErrorOnly(*this, "manager_collections_update_collection", "UpdateCollection", scopeName, &collectionName,
                       mgmtOpOptions::of(opts), &collClient::UpdateCollection, [&] {
                         auto req = names<collpb::UpdateCollectionRequest>(bucketName, scopeName, &collectionName);
                         return withSettings(std::move(req), settings.MaxExpiry, settings.History);
                       });
}

base::Error collectionsManagementProviderFl::DropCollection(const std::string& scopeName,
                                                            const std::string& collectionName,
                                                            const DropCollectionOptions& opts) {
  return callErrorOnly(*this, "manager_collections_drop_collection", "DeleteCollection", scopeName, &collectionName,
                       mgmtOpOptions::of(opts), &collClient::DeleteCollection,
                       [&]() -> base::Result<collpb::DeleteCollectionRequest> {
                         return names<collpb::DeleteCollectionRequest>(bucketName, scopeName, &collectionName);
                       });
}

}  // namespace plover
