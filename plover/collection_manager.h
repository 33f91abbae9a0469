// The collection manager: lists, creates, updates and drops the scopes and collections of one
// bucket. Bucket::CollectionsV2 hands out CollectionManagerV2, Bucket::Collections the older
// CollectionManager, which forwards every call to a CollectionManagerV2.
//
// Every operation runs through the operation runner (runner.h) with the bucket's collections
// management provider, service "management" and its operation name
// ("manager_collections_create_collection" and so on) as span and metric name. A provider that
// cannot be had (the bucket's opening failed, the cluster is closed) fails the call with the
// getter's error; after that, an empty scope name and then an empty collection name are refused
// with an invalid-argument error, nothing sent. On a core-client connection the provider speaks
// to the cluster manager's REST API ("/pools/default/buckets/<b>/scopes",
// collection_mgmt_provider_core.cc); on an "orvelle2" connection to the gRPC collection admin
// service.
//
// The cluster's refusals come back as the catalogue's values inside the SDK's records:
// ErrScopeNotFound, ErrCollectionNotFound, ErrScopeExists, ErrCollectionExists,
// ErrInvalidArgument, ErrRateLimitedFailure, ErrQuotaLimitedFailure, or an error carrying the
// server's text. History asked of a bucket that cannot keep it fails with ErrFeatureNotAvailable
// inside, nothing sent (over REST; over gRPC the service decides). Over gRPC a maximum expiry
// whose whole seconds do not fit 32 bits is refused as an invalid argument, nothing sent.
//
// Thread safety: the managers hold only their controller; any number of threads may use them at
// once. Each call gets a provider of its own and blocks until the reply is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/cluster.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

struct CollectionHistorySettings {
  bool Enabled = false;
  friend bool operator==(const CollectionHistorySettings&, const CollectionHistorySettings&) = default;
};

struct CollectionSpec {
  std::string Name;
  std::string ScopeName;
  // Zero: no maximum given. Sent as whole seconds, the fraction dropped toward zero; a negative
  // value is sent as it is (the cluster reads -1 s as "never expire").
  base::Duration MaxExpiry{};
  std::optional<CollectionHistorySettings> History;  // none: not given
  friend bool operator==(const CollectionSpec&, const CollectionSpec&) = default;
};

struct ScopeSpec {
  std::string Name;
  std::vector<CollectionSpec> Collections;
  friend bool operator==(const ScopeSpec&, const ScopeSpec&) = default;
};

struct CreateCollectionSettings {
  base::Duration MaxExpiry{};
  std::optional<CollectionHistorySettings> History;
};
struct UpdateCollectionSettings {
  base::Duration MaxExpiry{};
  std::optional<CollectionHistorySettings> History;
};

// The options of every operation. Zero values: the transport's timeout (the management timeout
// over REST, the query timeout over gRPC), the bucket's retry strategy, no parent span, never
// cancelled.
struct collectionOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};
struct GetAllScopesOptions : collectionOpOptions {};
struct CreateCollectionOptions : collectionOpOptions {};
struct UpdateCollectionOptions : collectionOpOptions {};
struct DropCollectionOptions : collectionOpOptions {};
struct CreateScopeOptions : collectionOpOptions {};
struct DropScopeOptions : collectionOpOptions {};

class CollectionManagerV2 final : public managementFacade<collectionsManagementProvider> {
 public:
  using managementFacade::managementFacade;

  // opts and settings: none for the defaults.
  base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions* opts = nullptr) const;
  base::Error CreateCollection(const std::string& scopeName, const std::string& collectionName,
                               const CreateCollectionSettings* settings = nullptr,
                               const CreateCollectionOptions* opts = nullptr) const;
  // Nothing to change (zero MaxExpiry, no History) is sent as an empty update.
  base::Error UpdateCollection(const std::string& scopeName, const std::string& collectionName,
                               UpdateCollectionSettings settings, const UpdateCollectionOptions* opts = nullptr) const;
  base::Error DropCollection(const std::string& scopeName, const std::string& collectionName,
                             const DropCollectionOptions* opts = nullptr) const;
  base::Error CreateScope(const std::string& scopeName, const CreateScopeOptions* opts = nullptr) const;
  base::Error DropScope(const std::string& scopeName, const DropScopeOptions* opts = nullptr) const;
};

// The older facade: a CollectionSpec per collection.
class CollectionManager {
 public:
  explicit CollectionManager(CollectionManagerV2 managerV2) : managerV2_(std::move(managerV2)) {}

  base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions* opts = nullptr) const {
    return managerV2_.GetAllScopes(opts);
  }
  base::Error CreateCollection(const CollectionSpec& collection, const CreateCollectionOptions* opts = nullptr) const;
  base::Error UpdateCollection(const CollectionSpec& collection, const UpdateCollectionOptions* opts = nullptr) const;
  // Only the names count; the expiry and history are not looked at.
  base::Error DropCollection(const CollectionSpec& collection, const DropCollectionOptions* opts = nullptr) const {
    return managerV2_.DropCollection(collection.ScopeName, collection.Name, opts);
  }
  base::Error CreateScope(const std::string& scopeName, const CreateScopeOptions* opts = nullptr) const {
    return managerV2_.CreateScope(scopeName, opts);
  }
  base::Error DropScope(const std::string& scopeName, const DropScopeOptions* opts = nullptr) const {
    return managerV2_.DropScope(scopeName, opts);
  }

 private:
  CollectionManagerV2 managerV2_;
};

}  // namespace plover
