// The provider interfaces through which every public SDK operation reaches the cluster, and the
// small types the connection managers hand to them.
//
// A connection manager (connection_manager.h) makes a new provider object per getter call; the
// operation runs against it once and drops it. Each interface here is the contract of one family
// of operations; the operations themselves come with the APIs that use them, so most interfaces
// are empty for now and gain their methods there. Providers are shared (std::shared_ptr) so that
// one running across a close still holds what it uses.
//
// Thread safety: a provider object belongs to the operation that got it; whatever it shares
// (agents, tracer, meter) allows concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "plover/levels.h"
#include "plover/transcoding.h"
#include "quillon/http/search.h"
#include "quillon/kv/kvmux.h"
#include "plover/transaction_logger.h"
#include "quillon/transactions/transactions_cleanup.h"

namespace plover {

// These types are only declared, which is enough to name them in the pure virtual signatures
// below. Code that calls or overrides such a method needs the header with the full definition.
struct keyspace;
struct QueryOptions;
class QueryResult;
struct AnalyticsOptions;
class AnalyticsResult;
struct SearchOptions;
struct SearchRequest;
class SearchResult;
namespace search {
// Declaring the tag type and the template is enough to form the Query alias, so SearchQuery can
// take a reference to a query without the definition of openValue being visible here.
class QueryKind;
template <class Base>
class openValue;
using Query = openValue<QueryKind>;
}  // namespace search

// analytics_index_manager.h and analytics_links.h.
struct ConnectAnalyticsLinkOptions;
struct CreateAnalyticsDatasetOptions;
struct CreateAnalyticsDataverseOptions;
struct CreateAnalyticsIndexOptions;
struct CreateAnalyticsLinkOptions;
struct DisconnectAnalyticsLinkOptions;
struct DropAnalyticsDatasetOptions;
struct DropAnalyticsDataverseOptions;
struct DropAnalyticsIndexOptions;
struct DropAnalyticsLinkOptions;
struct GetAllAnalyticsDatasetsOptions;
struct GetAllAnalyticsIndexesOptions;
struct GetAnalyticsLinksOptions;
struct GetPendingMutationsAnalyticsOptions;
struct ReplaceAnalyticsLinkOptions;
struct AnalyticsDataset;
struct AnalyticsIndex;
class AnalyticsLink;

// ---- Provider interfaces, in the connection manager's getter order.

class analyticsProvider {
 public:
  // The virtual destructor lets an implementation be destroyed through a pointer to its interface.
  // The other interfaces in this header follow the same pattern, and a new one needs it too.
  virtual ~analyticsProvider() = default;
  // scope: the scope's keyspace, or none at cluster level; opts: none for all defaults.
  virtual base::Result<AnalyticsResult> AnalyticsQuery(const std::string& statement, const keyspace* scope,
                                                       const AnalyticsOptions* opts) = 0;
};

// Every options pointer may be null: the defaults.
class analyticsIndexProvider {
 public:
  virtual ~analyticsIndexProvider() = default;
  // The returned error is the whole outcome: a default-made base::Error tests false and stands for
  // success. No link is named among the arguments, so a choice of link has to travel in opts.
  virtual base::Error ConnectLink(const ConnectAnalyticsLinkOptions* opts) = 0;
  virtual base::Error CreateDataset(const std::string& datasetName, const std::string& bucketName,
                                    const CreateAnalyticsDatasetOptions* opts) = 0;
  virtual base::Error CreateDataverse(const std::string& dataverseName, const CreateAnalyticsDataverseOptions* opts) = 0;
  // The fields arrive in a std::map, so an implementation walks them in text order of their keys
  // and not in the order the caller listed them: entries added as "b" then "a" are seen as "a",
  // "b". A key can occur once.
  virtual base::Error CreateIndex(const std::string& datasetName, const std::string& indexName,
                                  const std::map<std::string, std::string>& fields,
                                  const CreateAnalyticsIndexOptions* opts) = 0;
  // The link is taken by reference, which keeps its dynamic type. A by-value parameter would cut
  // an object of a derived class down to a plain AnalyticsLink.
  virtual base::Error CreateLink(const AnalyticsLink& link, const CreateAnalyticsLinkOptions* opts) = 0;
  virtual base::Error DisconnectLink(const DisconnectAnalyticsLinkOptions* opts) = 0;
  virtual base::Error DropDataset(const std::string& datasetName, const DropAnalyticsDatasetOptions* opts) = 0;
  virtual base::Error DropDataverse(const std::string& dataverseName, const DropAnalyticsDataverseOptions* opts) = 0;
  // The containing dataset comes first here, while DropLink below takes the link name first and
  // its dataverse second. All of these are strings, so a swapped pair compiles.
  virtual base::Error DropIndex(const std::string& datasetName, const std::string& indexName,
                                const DropAnalyticsIndexOptions* opts) = 0;
  virtual base::Error DropLink(const std::string& linkName, const std::string& dataverseName,
                               const DropAnalyticsLinkOptions* opts) = 0;
  // An empty vector is a successful answer. Failure is reported through the error side of the
  // Result, so callers need to test that before looking at the list.
  virtual base::Result<std::vector<AnalyticsDataset>> GetAllDatasets(const GetAllAnalyticsDatasetsOptions* opts) = 0;
  virtual base::Result<std::vector<AnalyticsIndex>> GetAllIndexes(const GetAllAnalyticsIndexesOptions* opts) = 0;
  // The caller owns the returned links. Because the elements are unique_ptrs, the vector can be
  // moved but not copied.
  virtual base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> GetLinks(const GetAnalyticsLinksOptions* opts) = 0;
  // Two levels of string keys lead to a signed 64-bit number. Look entries up with find:
  // operator[] on either level would insert a missing key and make it look like a zero.
  virtual base::Result<std::map<std::string, std::map<std::string, int64_t>>> GetPendingMutations(
      const GetPendingMutationsAnalyticsOptions* opts) = 0;
  virtual base::Error ReplaceLink(const AnalyticsLink& link, const ReplaceAnalyticsLinkOptions* opts) = 0;
};

// bucket_manager.h.
struct BucketSettings;
struct CreateBucketSettings;
struct CreateBucketOptions;
struct DropBucketOptions;
struct FlushBucketOptions;
struct GetAllBucketsOptions;
struct GetBucketOptions;
struct UpdateBucketOptions;

// Options are references here, not pointers as in the analytics interfaces, so there is no null
// form. A caller that wants the defaults passes a default-made options object.
class bucketManagementProvider {
 public:
  virtual ~bucketManagementProvider() = default;
  virtual base::Error CreateBucket(const CreateBucketSettings& settings, const CreateBucketOptions& opts) = 0;
  virtual base::Error DropBucket(const std::string& name, const DropBucketOptions& opts) = 0;
  virtual base::Error FlushBucket(const std::string& name, const FlushBucketOptions& opts) = 0;
  // The map holds one entry per key and is walked in text order, so it says nothing about the
  // order in which the buckets were received.
  virtual base::Result<std::map<std::string, BucketSettings>> GetAllBuckets(const GetAllBucketsOptions& opts) = 0;
  virtual base::Result<BucketSettings> GetBucket(const std::string& name, const GetBucketOptions& opts) = 0;
  // Takes the same type that GetBucket returns, so settings can be read, changed and sent back
  // without conversion. CreateBucket uses the separate CreateBucketSettings.
  virtual base::Error UpdateBucket(const BucketSettings& settings, const UpdateBucketOptions& opts) = 0;
};

// collection_manager.h.
struct CreateCollectionSettings;
struct UpdateCollectionSettings;
struct ScopeSpec;
struct GetAllScopesOptions;
struct CreateCollectionOptions;
struct UpdateCollectionOptions;
struct DropCollectionOptions;
struct CreateScopeOptions;
struct DropScopeOptions;

// No method has a bucket argument. The manager's getter for this provider takes the bucket name
// instead, so the bucket is chosen when the provider is obtained.
class collectionsManagementProvider {
 public:
  virtual ~collectionsManagementProvider() = default;
  // The scope name precedes the collection name, as in DropCollection and UpdateCollection. Both
  // are strings, so the compiler does not catch a swap.
  virtual base::Error CreateCollection(const std::string& scopeName, const std::string& collectionName,
                                       const CreateCollectionSettings& settings,
                                       const CreateCollectionOptions& opts) = 0;
  virtual base::Error CreateScope(const std::string& scopeName, const CreateScopeOptions& opts) = 0;
  virtual base::Error DropCollection(const std::string& scopeName, const std::string& collectionName,
                                     const DropCollectionOptions& opts) = 0;
  virtual base::Error DropScope(const std::string& scopeName, const DropScopeOptions& opts) = 0;
  virtual base::Result<std::vector<ScopeSpec>> GetAllScopes(const GetAllScopesOptions& opts) = 0;
  // Settings are passed by value, unlike in CreateCollection, so an implementation gets its own
  // copy and may adjust or move from it without touching the caller's object.
  virtual base::Error UpdateCollection(const std::string& scopeName, const std::string& collectionName,
                                       UpdateCollectionSettings settings, const UpdateCollectionOptions& opts) = 0;
};

struct PingOptions;  // diagnostics.h
class PingResult;
struct DiagnosticsOptions;
class DiagnosticsResult;
struct GetNodesMetadataOptions;
struct NodeMetadata;

// As with the collections provider, the bucket name goes to the manager's getter and does not
// appear in the methods.
class diagnosticsProvider {
 public:
  virtual ~diagnosticsProvider() = default;
  virtual base::Result<PingResult> Ping(const PingOptions& opts) = 0;
  virtual base::Result<DiagnosticsResult> Diagnostics(const DiagnosticsOptions& opts) = 0;
};

// eventing_manager.h; scope: none at cluster level, else the scope's bucket and scope names.
struct EventingFunction;
struct EventingStatus;
struct UpsertEventingFunctionOptions;
struct DropEventingFunctionOptions;
struct DeployEventingFunctionOptions;
struct UndeployEventingFunctionOptions;
struct GetAllEventingFunctionsOptions;
struct GetEventingFunctionOptions;
struct PauseEventingFunctionOptions;
struct ResumeEventingFunctionOptions;
struct EventingFunctionsStatusOptions;

class eventingManagementProvider {
 public:
  virtual ~eventingManagementProvider() = default;
  // Name and scope together address a function. Dropping the scope on the way, that is passing
  // null, turns a scoped request into a cluster-level one with the same name.
  virtual base::Error DeployFunction(const keyspace* scope, const std::string& name,
                                     const DeployEventingFunctionOptions& opts) = 0;
  virtual base::Error DropFunction(const keyspace* scope, const std::string& name,
                                   const DropEventingFunctionOptions& opts) = 0;
  // Takes no function name: the scope alone narrows the request, and one EventingStatus answers
  // for it. To pick out a single function, the caller has to search that result.
  virtual base::Result<EventingStatus> FunctionsStatus(const keyspace* scope,
                                                       const EventingFunctionsStatusOptions& opts) = 0;
  virtual base::Result<std::vector<EventingFunction>> GetAllFunctions(const keyspace* scope,
                                                                      const GetAllEventingFunctionsOptions& opts) = 0;
  virtual base::Result<EventingFunction> GetFunction(const keyspace* scope, const std::string& name,
                                                     const GetEventingFunctionOptions& opts) = 0;
  virtual base::Error PauseFunction(const keyspace* scope, const std::string& name,
                                    const PauseEventingFunctionOptions& opts) = 0;
  virtual base::Error ResumeFunction(const keyspace* scope, const std::string& name,
                                     const ResumeEventingFunctionOptions& opts) = 0;
  virtual base::Error UndeployFunction(const keyspace* scope, const std::string& name,
                                       const UndeployEventingFunctionOptions& opts) = 0;
  // There is no separate name argument as in the neighbouring methods, so the function's identity
  // has to come from f itself.
  virtual base::Error UpsertFunction(const keyspace* scope, const EventingFunction& f,
                                     const UpsertEventingFunctionOptions& opts) = 0;
};

// httpProvider: mgmt.h.

class internalProvider {
 public:
  virtual ~internalProvider() = default;
  virtual base::Result<std::vector<NodeMetadata>> GetNodesMetadata(const GetNodesMetadataOptions& opts) = 0;
};

class BulkOp;  // collection_bulk.h
struct BulkOpOptions;
struct Collection;

// Runs a batch of operation records (collection_bulk.h); no error once started.
class kvBulkProvider {
 public:
  virtual ~kvBulkProvider() = default;
  // The operations are raw, non-const pointers, so an implementation can write into the caller's
  // records, and those records must stay alive for the whole call. Since a started batch reports
  // no error here, a success return says nothing about how single operations ended.
  virtual base::Error Do(const Collection& c, const std::vector<BulkOp*>& ops, const BulkOpOptions& opts) = 0;
};

// What a bucket's agent knows of the bucket's features.
class kvCapabilityVerifier {
 public:
  virtual ~kvCapabilityVerifier() = default;
  // Returns a bare status with no error side, so an implementation that cannot tell has to express
  // that within CapabilityStatus.
  virtual quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability cap) = 0;
};

class kvProvider;  // collection.h

// query_index_manager.h. The first argument of each method is the Collection handle (none at
// cluster level), the second the bucket name (empty when a Collection is given).
struct Collection;
struct QueryIndex;
struct CreateQueryIndexOptions;
struct CreatePrimaryQueryIndexOptions;
struct DropQueryIndexOptions;
struct DropPrimaryQueryIndexOptions;
struct GetAllQueryIndexesOptions;
struct BuildDeferredQueryIndexOptions;
struct WatchQueryIndexOptions;

// Each method takes both ways of naming the target. For a bucket "travel", a cluster-level call
// passes (null, "travel"), and a call through a handle passes (&collection, ""). Implementations
// have to look at c first, because the empty bucket name is not an error when c is set.
class queryIndexProvider {
 public:
  virtual ~queryIndexProvider() = default;
  virtual base::Result<std::vector<std::string>> BuildDeferredIndexes(const Collection* c,
                                                                      const std::string& bucketName,
                                                                      const BuildDeferredQueryIndexOptions& opts) = 0;
  // The keys form a vector, so their order and any duplicates reach the implementation as given.
  // The analytics CreateIndex differs: its map sorts the fields by key.
  virtual base::Error CreateIndex(const Collection* c, const std::string& bucketName, const std::string& indexName,
                                  const std::vector<std::string>& keys, const CreateQueryIndexOptions& opts) = 0;
  // Has no index name among its arguments, unlike CreateIndex, so a name for the primary index can
  // only come through opts. DropPrimaryIndex has the same shape.
  virtual base::Error CreatePrimaryIndex(const Collection* c, const std::string& bucketName,
                                         const CreatePrimaryQueryIndexOptions& opts) = 0;
  // The bucket name and the index name are neighbouring strings. With a Collection given, the
  // first is empty and the second still names the index.
  virtual base::Error DropIndex(const Collection* c, const std::string& bucketName, const std::string& indexName,
                                const DropQueryIndexOptions& opts) = 0;
  virtual base::Error DropPrimaryIndex(const Collection* c, const std::string& bucketName,
                                       const DropPrimaryQueryIndexOptions& opts) = 0;
  virtual base::Result<std::vector<QueryIndex>> GetAllIndexes(const Collection* c, const std::string& bucketName,
                                                              const GetAllQueryIndexesOptions& opts) = 0;
  // The timeout is an argument of its own and not part of opts, so the caller has to state one. It
  // is a length of time, while WaitUntilReady further down takes an absolute point in time.
  virtual base::Error WatchIndexes(const Collection* c, const std::string& bucketName,
                                   const std::vector<std::string>& watchList, base::Duration timeout,
                                   const WatchQueryIndexOptions& opts) = 0;
};

class queryProvider {
 public:
  virtual ~queryProvider() = default;
  // scope: the scope's keyspace, or none at cluster level.
  virtual base::Result<QueryResult> Query(const std::string& statement, const keyspace* scope,
                                          const QueryOptions& opts) = 0;
};

// What the cluster knows of the search service's features.
class searchCapabilityVerifier {
 public:
  virtual ~searchCapabilityVerifier() = default;
  // Like BucketCapabilityStatus, this has no error side, but the manager's getter for this
  // provider takes no bucket name: the answer concerns the cluster.
  virtual quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability cap) = 0;
};

struct SearchIndex;  // search_index_manager.h
struct GetAllSearchIndexOptions;
struct GetSearchIndexOptions;
struct UpsertSearchIndexOptions;
struct DropSearchIndexOptions;
struct AnalyzeDocumentOptions;
struct GetIndexedDocumentsCountOptions;
struct PauseIngestSearchIndexOptions;
struct ResumeIngestSearchIndexOptions;
struct AllowQueryingSearchIndexOptions;
struct DisallowQueryingSearchIndexOptions;
struct FreezePlanSearchIndexOptions;
struct UnfreezePlanSearchIndexOptions;

// scope: the scope's keyspace (bucket and scope), or none for the cluster-level indexes.
class searchIndexProvider {
 public:
  virtual ~searchIndexProvider() = default;
  // The signatures in this class are repeated in PLOVER_SEARCH_INDEX_PROVIDER_OVERRIDES below.
  // Changing one here means changing it there as well, because the macro's declarations are marked
  // override and stop compiling when they no longer match.
  virtual base::Error AllowQuerying(const keyspace* scope, const std::string& indexName,
                                    const AllowQueryingSearchIndexOptions& opts) = 0;
  // Only nlohmann's forward declarations are included in this header. Code that builds the
  // document or reads the returned values has to include the full JSON header.
  virtual base::Result<std::vector<nlohmann::json>> AnalyzeDocument(const keyspace* scope,
                                                                    const std::string& indexName,
                                                                    const nlohmann::json& document,
                                                                    const AnalyzeDocumentOptions& opts) = 0;
  // Querying, ingest and plan freezing each have a pair of opposite methods with separate options
  // types. A call therefore names the state it wants and does not toggle whatever state the index
  // is in.
  virtual base::Error DisallowQuerying(const keyspace* scope, const std::string& indexName,
                                       const DisallowQueryingSearchIndexOptions& opts) = 0;
  virtual base::Error DropIndex(const keyspace* scope, const std::string& indexName,
                                const DropSearchIndexOptions& opts) = 0;
  virtual base::Error FreezePlan(const keyspace* scope, const std::string& indexName,
                                 const FreezePlanSearchIndexOptions& opts) = 0;
  virtual base::Result<std::vector<SearchIndex>> GetAllIndexes(const keyspace* scope,
                                                               const GetAllSearchIndexOptions& opts) = 0;
  virtual base::Result<SearchIndex> GetIndex(const keyspace* scope, const std::string& indexName,
                                             const GetSearchIndexOptions& opts) = 0;
  // Zero is a valid count. A failed request comes back on the error side of the Result and must
  // not be read as an index without documents.
  virtual base::Result<uint64_t> GetIndexedDocumentsCount(const keyspace* scope, const std::string& indexName,
                                                          const GetIndexedDocumentsCountOptions& opts) = 0;
  virtual base::Error PauseIngest(const keyspace* scope, const std::string& indexName,
                                  const PauseIngestSearchIndexOptions& opts) = 0;
  virtual base::Error ResumeIngest(const keyspace* scope, const std::string& indexName,
                                   const ResumeIngestSearchIndexOptions& opts) = 0;
  virtual base::Error UnfreezePlan(const keyspace* scope, const std::string& indexName,
                                   const UnfreezePlanSearchIndexOptions& opts) = 0;
  // The index is passed by value, so an implementation may fill in or rewrite parts of the
  // definition before sending it, and the caller's object stays as it was.
  virtual base::Error UpsertIndex(const keyspace* scope, SearchIndex index, const UpsertSearchIndexOptions& opts) = 0;
};

// The twelve overrides, for the two provider forms.
#define PLOVER_SEARCH_INDEX_PROVIDER_OVERRIDES                                                                     \
  base::Error AllowQuerying(const keyspace* scope, const std::string& indexName,                                   \
                            const AllowQueryingSearchIndexOptions& opts) override;                                 \
  base::Result<std::vector<nlohmann::json>> AnalyzeDocument(const keyspace* scope, const std::string& indexName,    \
                                                            const nlohmann::json& document,                        \
                                                            const AnalyzeDocumentOptions& opts) override;          \
  base::Error DisallowQuerying(const keyspace* scope, const std::string& indexName,                                \
                               const DisallowQueryingSearchIndexOptions& opts) override;                           \
  base::Error DropIndex(const keyspace* scope, const std::string& indexName, const DropSearchIndexOptions& opts)   \
      override;                                                                                                    \
  base::Error FreezePlan(const keyspace* scope, const std::string& indexName,                                      \
                         const FreezePlanSearchIndexOptions& opts) override;                                       \
  base::Result<std::vector<SearchIndex>> GetAllIndexes(const keyspace* scope, const GetAllSearchIndexOptions& opts) \
      override;                                                                                                    \
  base::Result<SearchIndex> GetIndex(const keyspace* scope, const std::string& indexName,                          \
                                     const GetSearchIndexOptions& opts) override;                                  \
  base::Result<uint64_t> GetIndexedDocumentsCount(const keyspace* scope, const std::string& indexName,             \
                                                  const GetIndexedDocumentsCountOptions& opts) override;           \
  base::Error PauseIngest(const keyspace* scope, const std::string& indexName,                                     \
                          const PauseIngestSearchIndexOptions& opts) override;                                     \
  base::Error ResumeIngest(const keyspace* scope, const std::string& indexName,                                    \
                           const ResumeIngestSearchIndexOptions& opts) override;                                   \
  base::Error UnfreezePlan(const keyspace* scope, const std::string& indexName,                                    \
                           const UnfreezePlanSearchIndexOptions& opts) override;                                   \
  base::Error UpsertIndex(const keyspace* scope, SearchIndex index, const UpsertSearchIndexOptions& opts) override;

class searchProvider {
 public:
  virtual ~searchProvider() = default;
  // scope: the scope's keyspace, or none at cluster level.
  virtual base::Result<SearchResult> Search(const keyspace* scope, const std::string& indexName,
                                            const SearchRequest& request, const SearchOptions& opts) = 0;
  // Unlike Search, this has no scope parameter, so a caller working within a scope has to use
  // Search. It also takes a bare query where Search takes a SearchRequest.
  virtual base::Result<SearchResult> SearchQuery(const std::string& indexName, const search::Query& query,
                                                 const SearchOptions& opts) = 0;
};

struct User;                // user_manager.h
struct UserAndMetadata;
struct Group;
struct RoleAndDescription;
struct GetAllUsersOptions;
struct GetUserOptions;
struct UpsertUserOptions;
struct DropUserOptions;
struct GetRolesOptions;
struct GetGroupOptions;
struct GetAllGroupsOptions;
struct UpsertGroupOptions;
struct DropGroupOptions;
struct ChangePasswordOptions;

class userManagerProvider {
 public:
  virtual ~userManagerProvider() = default;
  // The new password arrives as plain text, so it has to stay out of spans and error texts. The
  // test helper spanAttributeWith can look for it among the recorded span attributes.
  virtual base::Error ChangePassword(const std::string& newPassword, const ChangePasswordOptions& opts) = 0;
  virtual base::Error DropGroup(const std::string& groupName, const DropGroupOptions& opts) = 0;
  virtual base::Error DropUser(const std::string& name, const DropUserOptions& opts) = 0;
  virtual base::Result<std::vector<Group>> GetAllGroups(const GetAllGroupsOptions& opts) = 0;
  virtual base::Result<std::vector<UserAndMetadata>> GetAllUsers(const GetAllUsersOptions& opts) = 0;
  virtual base::Result<Group> GetGroup(const std::string& groupName, const GetGroupOptions& opts) = 0;
  virtual base::Result<std::vector<RoleAndDescription>> GetRoles(const GetRolesOptions& opts) = 0;
  // Reading gives a UserAndMetadata while UpsertUser takes a User, so a caller that reads, changes
  // and writes back a user has to pass on a User. Groups need no such step: GetGroup and
  // UpsertGroup share the type Group.
  virtual base::Result<UserAndMetadata> GetUser(const std::string& name, const GetUserOptions& opts) = 0;
  virtual base::Error UpsertGroup(const Group& group, const UpsertGroupOptions& opts) = 0;
  virtual base::Error UpsertUser(const User& user, const UpsertUserOptions& opts) = 0;
};

// The fixed underlying type is what allows this enum to be declared ahead and passed by value
// below. The definition has to name the same uint32_t, otherwise the two declarations conflict.
enum DesignDocumentNamespace : uint32_t;  // views.h
struct DesignDocument;                     // view_index.h
struct GetDesignDocumentOptions;
struct GetAllDesignDocumentsOptions;
struct UpsertDesignDocumentOptions;
struct DropDesignDocumentOptions;
struct PublishDesignDocumentOptions;

class viewIndexProvider {
 public:
  virtual ~viewIndexProvider() = default;
  // The name and the namespace together select a design document, so code that caches or compares
  // documents by name alone would mix up equal names from different namespaces.
  virtual base::Result<DesignDocument> GetDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                                         const GetDesignDocumentOptions& opts) = 0;
  virtual base::Result<std::vector<DesignDocument>> GetAllDesignDocuments(
      DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions& opts) = 0;
  virtual base::Error UpsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                           const UpsertDesignDocumentOptions& opts) = 0;
  virtual base::Error DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                         const DropDesignDocumentOptions& opts) = 0;
  // Takes no namespace, unlike the other four methods, so a caller cannot choose one through the
  // argument list.
  virtual base::Error PublishDesignDocument(const std::string& name, const PublishDesignDocumentOptions& opts) = 0;
};

struct ViewOptions;  // views.h
class ViewResult;

class viewProvider {
 public:
  virtual ~viewProvider() = default;
  // The design document comes before the view name; both are strings, so a swap compiles. The
  // bucket is chosen earlier, by the name given to the manager's getter.
  virtual base::Result<ViewResult> ViewQuery(const std::string& designDoc, const std::string& viewName,
                                             const ViewOptions& opts) = 0;
};

struct WaitUntilReadyOptions;  // wait_until_ready.h

class waitUntilReadyProvider {
 public:
  virtual ~waitUntilReadyProvider() = default;
  // The deadline is a fixed point on the steady clock, so changes to the wall clock do not move
  // it, and it can be handed on unchanged through several steps. With 10 seconds to go, steps that
  // take 3 and 4 seconds leave 3 for the next.
  virtual base::Error WaitUntilReady(std::chrono::steady_clock::time_point deadline,
                                     const WaitUntilReadyOptions& opts) = 0;
};

// ---- Transactions.

// A collection, by its names.
struct TransactionKeyspace {
  // The order is bucket, scope, collection. TransactionDocRecord below runs the other way, from
  // collection to bucket, so brace initialisers cannot be carried over from one to the other.
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  // Compares the three names as plain text. An empty scope name and the spelled-out name of a
  // default scope therefore count as different keyspaces.
  friend bool operator==(const TransactionKeyspace&, const TransactionKeyspace&) = default;
};

struct TransactionsQueryConfig {
  // Held as a plain integer, so the compiler does not check that the value assigned is one of the
  // enum's.
  uint32_t ScanConsistency = 0;  // a QueryScanConsistency; zero: request plus
};

struct TransactionsCleanupConfig {
  base::Duration CleanupWindow{};  // zero: the engine's default
  // Both switches are phrased as "disable" and start false, so a default-made configuration leaves
  // both kinds of cleanup on. They are independent: setting one does not affect the other.
  bool DisableClientAttemptCleanup = false;
  bool DisableLostAttemptCleanup = false;
  // Because zero counts as unset, a configuration cannot ask for a queue of length zero. The same
  // holds for CleanupWindow.
  uint32_t CleanupQueueSize = 0;  // zero: the engine's default
  std::vector<TransactionKeyspace> CleanupCollections;  // watched by lost-transaction cleanup
};

// Declarations are enough for the shared_ptr members below, since a shared_ptr takes its deleter
// when it is first given an object. A unique_ptr member would need the full type wherever the
// structure is destroyed.
class TransactionHooks;
class TransactionCleanupHooks;
class TransactionClientRecordHooks;

struct TransactionsInternalConfig {
  // Interposition points (plover/transaction_hooks.h); none: the engine's pass-through ones.
  std::shared_ptr<TransactionHooks> Hooks;
  // The three hook pointers are separate, so a test can set one and leave the others null. Copying
  // the configuration copies the pointers, and both copies then use the same hook objects.
  std::shared_ptr<TransactionCleanupHooks> CleanupHooks;
  std::shared_ptr<TransactionClientRecordHooks> ClientRecordHooks;
  int NumATRs = 0;  // zero: the engine's default
};

// The cluster's transactions configuration, a field of the cluster options; all zero works.
struct TransactionsConfig {
  // Absence is expressed by the optional and not by empty names: a keyspace that is present but
  // has empty fields still counts as given.
  std::optional<TransactionKeyspace> MetadataCollection;  // none: each bucket's default collection
  base::Duration Timeout{};                               // zero: the engine's default
  ::plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;  // unknown: majority
  TransactionsQueryConfig QueryConfig;
  TransactionsCleanupConfig CleanupConfig;
  TransactionsInternalConfig Internal;
};

class Collection;
class TransactionAttemptContext;
using AttemptFunc = std::function<base::Error(TransactionAttemptContext&)>;

// Per transaction; a zero field takes the configuration's value. (Distinct from the engine's
// record of the same name, which Run fills from it.)
struct TransactionOptions {
  ::plover::DurabilityLevel DurabilityLevel = DurabilityLevelUnknown;
  // Zero falls through two levels. With zero here and 15 seconds in the configuration, 15 seconds
  // apply; with zero in both, the engine's default does. DurabilityLevel works likewise, with
  // unknown in place of zero and majority at the end.
  base::Duration Timeout{};
  // This is a collection handle, while the configuration names its metadata collection by text.
  // The shared pointer keeps the handle alive as long as the options or a copy of them exist; null
  // means the configuration's choice.
  std::shared_ptr<const Collection> MetadataCollection;  // where this transaction's ATR goes
  // Only the attempt hooks can be replaced for one transaction. The cleanup hooks, the client
  // record hooks and NumATRs are found solely in the configuration.
  struct {
    std::shared_ptr<TransactionHooks> Hooks;  // this transaction's alone, in place of the configured ones
  } Internal;
};

// Run returns this inside a Result, so a failed Run yields an error and no TransactionResult. Code
// that wants the ID or the logs after a failure cannot get them from here.
struct TransactionResult {
  std::string TransactionID;
  bool UnstagingComplete = false;
  std::vector<TransactionLogItem> Logs;  // a copy of the transaction's log when it ended
};

// docRecordsFromCore fills this by position, so the field order is part of how the conversion
// works. A new field belongs at the end, or that initialiser has to change with it.
struct TransactionDocRecord {
  std::string CollectionName;
  std::string ScopeName;
  std::string BucketName;
  std::string ID;
};

struct TransactionCleanupRequest {
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  std::vector<TransactionDocRecord> Inserts;
  std::vector<TransactionDocRecord> Replaces;
  std::vector<TransactionDocRecord> Removes;
  // The initial value applies to a request built by hand; cleanupAttemptFromCore overwrites it
  // with the engine's state.
  quillon::TransactionAttemptState State = quillon::TransactionAttemptStateNothingWritten;
  quillon::TransactionForwardCompatibilityMap ForwardCompat;  // never filled
};

// The outcome of cleaning one attempt.
struct TransactionCleanupAttempt {
  // cleanupAttemptFromCore initialises this structure by position: two flags, five strings, then
  // the request. Swapping the flags, or two of the strings, would compile and silently exchange
  // their values.
  bool Success = false;
  bool IsReqular = false;
  std::string AttemptID;
  std::string AtrID;
  std::string AtrCollectionName;
  std::string AtrScopeName;
  std::string AtrBucketName;
  // Empty when the engine's attempt carried no request. When present it is a full copy, so it
  // stays valid after the engine's record is gone.
  std::optional<TransactionCleanupRequest> Request;
};

// The engine's cleanup outcome in the SDK's terms; the request's forward-compatibility map is
// left empty.
TransactionCleanupAttempt cleanupAttemptFromCore(const quillon::TransactionsCleanupAttempt& attempt);

// Inspection of the transactions machinery, for tests.
class transactionsInternal {
 public:
  // Internal returns implementations as a unique_ptr to this interface, which deletes through the
  // base pointer. Without a virtual destructor that deletion would be undefined behaviour.
  virtual ~transactionsInternal() = default;
  virtual std::vector<TransactionCleanupAttempt> ForceCleanupQueue() = 0;
  // The view of the connection without transactions answers zero here as well, so a zero length
  // alone does not show that a cleanup queue exists and has been emptied.
  virtual int32_t CleanupQueueLength() = 0;
  virtual bool ClientCleanupEnabled() = 0;
  virtual std::vector<quillon::TransactionLostATRLocation> CleanupLocations() = 0;
};

class transactionsProvider {
 public:
  virtual ~transactionsProvider() = default;
  // singleQueryMode: the query service ends the transaction itself, so Run neither commits nor
  // rolls back.
  virtual base::Result<TransactionResult> Run(const AttemptFunc& logic, const TransactionOptions* opts,
                                              bool singleQueryMode) = 0;
  // The caller owns the returned view. The interface does not say that a view keeps its provider
  // alive, so hold the provider for as long as the view is in use.
  virtual std::unique_ptr<transactionsInternal> Internal() = 0;
};

// The gRPC connection has no transactions: every Run is refused, and the internal view is empty.
class transactionsProviderFl final : public transactionsProvider {
 public:
  // Returns an error built on ErrFeatureNotAvailable at once. The logic is not called, and a null
  // opts makes no difference.
  base::Result<TransactionResult> Run(const AttemptFunc& logic, const TransactionOptions* opts,
                                      bool singleQueryMode) override;
  // Makes a new view on each call. It keeps no reference to the provider, so this particular view
  // can outlive it.
  std::unique_ptr<transactionsInternal> Internal() override;
};

}  // namespace plover
