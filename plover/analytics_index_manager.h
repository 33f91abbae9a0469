// The analytics index manager: the analytics service's dataverses, datasets, indexes and links, and
// its count of pending mutations. Cluster::AnalyticsIndexes hands it out.
//
// Every operation runs through the operation runner (runner.h) with the connection's analytics
// index provider, service "management" and the operation's span name as its metric name. On a
// gRPC connection the provider getter refuses with ErrFeatureNotAvailable, before any check.
// Dataverse, dataset, index and link-connection operations are statements run through the
// analytics query (analytics.h); the pending mutations and the links (analytics_links.h) are REST
// calls through the management executor (mgmt.h). Either way the timeout is the analytics one.
//
// Statements. Names are written between backquotes as given; a compound dataverse "a/b" becomes
// `a`.`b`. A name that holds a backquote, and a name written bare (DropIndex's index name, the link
// name of ConnectLink and DisconnectLink without a DataverseName) that holds a blank, other white
// space or ";", would change the statement the service runs: such names are refused with an
// invalid-argument error and nothing is sent. CreateDataset's Condition and CreateIndex's fields are
// the caller's expressions and go into the statement as given.
//
// Argument checks are made by the manager and again by the provider; each refusal is an
// invalid-argument error (matching ErrInvalidArgument) and nothing is sent. IgnoreIfExists and
// IgnoreIfNotExists act only through the statement's clause. A refused statement is the
// AnalyticsError of the analytics query, whose chain classifies the service's first error code.
//
// Thread safety: the manager holds only its controller; any number of threads may use it at once.
// Each call gets a provider of its own and blocks until the reply is read to its end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/analytics_links.h"
#include "plover/cluster.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// Each options record ends with the same four fields. Zero values: the analytics timeout (not the
// management one), the connection's retry strategy, no parent span, never cancelled.

struct CreateAnalyticsDataverseOptions {
  bool IgnoreIfExists = false;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct DropAnalyticsDataverseOptions {
  bool IgnoreIfNotExists = false;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct CreateAnalyticsDatasetOptions {
  bool IgnoreIfExists = false;
  std::string Condition;  // with or without its leading WHERE
  std::string DataverseName;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct DropAnalyticsDatasetOptions {
  bool IgnoreIfNotExists = false;
  std::string DataverseName;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct GetAllAnalyticsDatasetsOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct CreateAnalyticsIndexOptions {
  bool IgnoreIfExists = false;
  std::string DataverseName;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct DropAnalyticsIndexOptions {
  bool IgnoreIfNotExists = false;
  std::string DataverseName;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct GetAllAnalyticsIndexesOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct ConnectAnalyticsLinkOptions {
  std::string LinkName;  // empty: "Local"
  std::string DataverseName;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct DisconnectAnalyticsLinkOptions {
  std::string LinkName;  // empty: "Local"
  std::string DataverseName;
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct GetPendingMutationsAnalyticsOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct AnalyticsDataset {
  std::string Name;
  std::string DataverseName;
  std::string LinkName;
  std::string BucketName;
  friend bool operator==(const AnalyticsDataset&, const AnalyticsDataset&) = default;
};

struct AnalyticsIndex {
  std::string Name;
  std::string DatasetName;
  std::string DataverseName;
  bool IsPrimary = false;
  friend bool operator==(const AnalyticsIndex&, const AnalyticsIndex&) = default;
};

// Per dataverse, per dataset: the mutations not yet ingested, as the service counts them.
using AnalyticsPendingMutations = std::map<std::string, std::map<std::string, int64_t>>;

class AnalyticsIndexManager final : public managementFacade<analyticsIndexProvider> {
 public:
  using managementFacade::managementFacade;

  // Refuses an empty name.
  base::Error CreateDataverse(const std::string& dataverseName,
                              const CreateAnalyticsDataverseOptions* opts = nullptr) const;
  // An empty name is sent as it is, and the service's refusal comes back.
  base::Error DropDataverse(const std::string& dataverseName, const DropAnalyticsDataverseOptions* opts = nullptr) const;
  // Refuses an empty dataset name.
  base::Error CreateDataset(const std::string& datasetName, const std::string& bucketName,
                            const CreateAnalyticsDatasetOptions* opts = nullptr) const;
  base::Error DropDataset(const std::string& datasetName, const DropAnalyticsDatasetOptions* opts = nullptr) const;
  // The datasets outside the Metadata dataverse, in the order the service gives them.
  base::Result<std::vector<AnalyticsDataset>> GetAllDatasets(const GetAllAnalyticsDatasetsOptions* opts = nullptr) const;
  // fields: field -> type; refuses an empty index name, then an empty map.
  base::Error CreateIndex(const std::string& datasetName, const std::string& indexName,
                          const std::map<std::string, std::string>& fields,
                          const CreateAnalyticsIndexOptions* opts = nullptr) const;
  base::Error DropIndex(const std::string& datasetName, const std::string& indexName,
                        const DropAnalyticsIndexOptions* opts = nullptr) const;
  base::Result<std::vector<AnalyticsIndex>> GetAllIndexes(const GetAllAnalyticsIndexesOptions* opts = nullptr) const;
  base::Error ConnectLink(const ConnectAnalyticsLinkOptions* opts = nullptr) const;
  base::Error DisconnectLink(const DisconnectAnalyticsLinkOptions* opts = nullptr) const;
  base::Result<AnalyticsPendingMutations> GetPendingMutations(
      const GetPendingMutationsAnalyticsOptions* opts = nullptr) const;

  // analytics_links.cc. Create accepts any 2xx status, replace and drop only 200; a refusal is an
  // HTTPError whose chain holds ErrAnalyticsLinkExists or ErrDataverseNotFound when the reply
  // says so, and the reply's text and status.
  base::Error CreateLink(const AnalyticsLink& link, const CreateAnalyticsLinkOptions* opts = nullptr) const;
  base::Error ReplaceLink(const AnalyticsLink& link, const ReplaceAnalyticsLinkOptions* opts = nullptr) const;
  base::Error DropLink(const std::string& linkName, const std::string& dataverseName,
                       const DropAnalyticsLinkOptions* opts = nullptr) const;
  // Links of the three known kinds; a listed link of another kind or none is skipped with a
  // warning. Secrets are never listed: those fields stay empty.
  base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> GetLinks(
      const GetAnalyticsLinksOptions* opts = nullptr) const;
};

}  // namespace plover
