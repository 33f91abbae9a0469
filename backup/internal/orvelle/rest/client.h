// The backup module's cluster REST client: the tooling REST client (toolshed/orvelle/rest) with
// what backup and restore need on top of it.
//
// - NewClient connects (configuration polling on, the default connection mode, request lines at
//   the informational level through plumelog), then reads once the cluster information that every
//   later decision uses: the enterprise flag, UUID and developer-preview flag of the tooling
//   client, the lowest node version with the mixed-version flag, and the largest and uniform
//   vBucket counts of the buckets. It refuses clusters with buckets of more than 1024 vBuckets. A
//   failed NewClient leaves nothing open.
// - Buckets (existence and health, settings read, create and edit with a wait until healthy),
//   collection manifests (read and bulk update, each followed by a wait until every node has the
//   manifest), per-vBucket transfer priorities and the key-value connection string.
// - The backup and restore endpoints of the analytics, eventing, index, query, search, users and
//   views services (services.cc), each chosen by the cluster's lowest node version so that a
//   request goes out only in a form every node understands; a version without an endpoint is an
//   ErrServiceNotSupported before anything is sent.
// - The tooling client's operations are forwarded unchanged.
//
// No operation retries by itself: retries are the tooling client's. Failures are wrapped as "failed
// to execute request: ..." and "failed to unmarshal response: ..." (and the like), keeping the
// cause (the status errors of toolshed/orvelle/rest/errors.h) reachable.
//
// Environment: "OV_REST_CLIENT_COLLECTION_MANIFEST_WAIT_TIME" (a duration text) is read at every
// manifest wait; the tooling client's variables at NewClient.
//
// Thread safety: after NewClient the cluster information never changes and every operation may
// run from several threads at once. Close (also run by the destructor) is for the owner, after its
// requests have stopped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/bucket_settings.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/service_metadata.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/orvelle/rest/client.h"
#include "toolshed/orvelle/rest/provider.h"
#include "toolshed/orvelle/rest/request.h"
#include "toolshed/orvelle/value/version.h"

namespace backup::orvelle::rest {

// A service endpoint chosen for the cluster's version, with its query parameters (services.cc).
struct ServiceTarget;

// What the client learns of the cluster when it connects. The JSON keys serve the connection log.
struct ClusterInfo {
  bool enterprise = false;
  std::string uuid;
  bool developer_preview = false;
  toolshed::orvelle::value::ClusterVersion version;
  uint16_t max_vbuckets = 0;     // largest vBucket count of any bucket; 0 without buckets
  bool uniform_vbuckets = true;  // every bucket has the same count; true without buckets

  static constexpr auto kFields = std::make_tuple(
      base::F("Enterprise", &ClusterInfo::enterprise, "enterprise"), base::F("UUID", &ClusterInfo::uuid, "uuid"),
      base::F("DeveloperPreview", &ClusterInfo::developer_preview, "developer_preview"),
      base::F("Version", &ClusterInfo::version, "version"),
      base::F("MaxVBuckets", &ClusterInfo::max_vbuckets, "max_vbuckets"),
      base::F("UniformVBuckets", &ClusterInfo::uniform_vbuckets, "uniform_vbuckets"));
};

class Client {
 public:
  using ToolingClient = toolshed::orvelle::rest::Client;
  using Request = toolshed::orvelle::rest::Request;
  using Response = toolshed::orvelle::rest::Response;
  using Service = toolshed::orvelle::rest::Service;

  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the tooling client (stops its polling); later calls do nothing more.
  void Close();

  // ---- the tooling client's operations ----
  std::pair<std::optional<Response>, base::Error> Execute(const Request& request) { return client_->Execute(request); }
  std::pair<std::optional<Response>, base::Error> ExecuteWithContext(const base::Context& ctx, const Request& request) {
    return client_->ExecuteWithContext(ctx, request);
  }
  base::Result<toolshed::orvelle::rest::Stream> ExecuteStream(Request& request) { return client_->ExecuteStream(request); }
  base::Result<toolshed::orvelle::rest::Stream> ExecuteStreamWithContext(const base::Context& ctx, Request& request) {
    return client_->ExecuteStreamWithContext(ctx, request);
  }
  base::Result<toolshed::orvelle::rest::HTTPResponsePtr> Do(const base::Context& ctx, const Request& request) {
    return client_->Do(ctx, request);
  }
  base::Result<bool> Poll(const ToolingClient::PollFunc& fn) { return client_->Poll(fn); }
  base::Result<bool> PollWithContext(const base::Context& ctx, const ToolingClient::PollFunc& fn) {
    return client_->PollWithContext(ctx, fn);
  }
  base::Duration PollTimeout() const { return client_->PollTimeout(); }
  int RequestRetries() const { return client_->RequestRetries(); }
  base::Result<std::string> GetServiceHost(const Service& service) const { return client_->GetServiceHost(service); }
  base::Result<std::vector<std::string>> GetAllServiceHosts(const Service& service) const {
    return client_->GetAllServiceHosts(service);
  }
  toolshed::orvelle::rest::Nodes GetNodes() const { return client_->GetNodes(); }
  bool TLS() const { return client_->TLS(); }
  bool AltAddr() const { return client_->AltAddr(); }
  bool EnterpriseCluster() const { return client_->EnterpriseCluster(); }
  std::string ClusterUUID() const { return client_->ClusterUUID(); }
  bool DeveloperPreview() const { return client_->DeveloperPreview(); }

  // ---- cluster information ----
  const toolshed::orvelle::value::ClusterVersion& ClusterVersion() const { return info_.version; }
  uint16_t MaxVBuckets() const { return info_.max_vbuckets; }
  bool UniformVBuckets() const { return info_.uniform_vbuckets; }

  // ---- buckets ----
  // A missing bucket (404) is false. With require_healthy, true only when the bucket lists nodes
  // and every one reports "healthy".
  base::Result<bool> BucketExists(std::string_view bucket, bool require_healthy);
  // A missing bucket is ErrNotFound{"bucket", name}.
  base::Result<value::BucketSettings> GetBucketSettings(std::string_view bucket);
  // In the order of the cluster's reply.
  base::Result<std::vector<value::BucketSettings>> GetAllBucketSettings();
  // Both wait (the tooling client's poll timeout) until the bucket is healthy. On clusters older
  // than 8.0.0 the caller's settings lose their vBucket count first, so that none is sent. A quota
  // the cluster refuses is ErrUnsatisfiableRAMQuota. CreateBucket follows a create with an edit
  // when cross-cluster versioning is on, which the create form cannot carry.
  base::Error CreateBucket(value::BucketSettings& settings);
  base::Error EditBucketSettings(value::BucketSettings& settings);

  // ---- collection manifests ----
  // Returns once every node has the manifest read; a missing bucket is ErrNotFound.
  base::Result<value::Manifest> GetCollectionManifest(std::string_view bucket);
  // Sent "validOnUid" the update's base uid: a manifest changed meanwhile by someone else is
  // ErrManifestUpdatedByThirdParty. Returns once every node has the new manifest.
  base::Error SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& manifest);

  // ---- data transfer support ----
  // Per vBucket, the number of vBuckets with the same active node and a lower id: transfers taken
  // in ascending priority spread over the nodes.
  base::Result<std::map<uint16_t, int>> GetVBucketPriorities(std::string_view bucket);
  // "orvelle://host:port,...?network=default|external" over the nodes running the key-value
  // service, for the client SDKs.
  base::Result<std::string> ConnectionString();

  // ---- service backup and restore endpoints (services.cc) ----
  // An empty bucket addresses the cluster level where a service distinguishes the two.
  base::Result<value::ClusterAnalytics> GetAnalyticsClusterMetaData(const value::CollectionsMetaData& cmd);
  base::Error PostAnalyticsClusterMetaData(const value::CollectionsMetaData& cmd, const value::ClusterAnalytics& meta);
  base::Result<value::BucketAnalytics> GetAnalyticsBucketMetaData(std::string_view bucket,
                                                                  const value::CollectionsMetaData& cmd);
  base::Error PostAnalyticsBucketMetaData(std::string_view bucket, const value::CollectionsMetaData& cmd,
                                          const value::BucketAnalytics& meta);

  base::Result<value::Events> GetEventingMetaData(const value::CollectionsMetaData& cmd);
  base::Error PostEventingMetaData(const value::CollectionsMetaData& cmd, const value::Events& events);

  base::Result<value::GSIIndexes> GetGSI(std::string_view bucket, const value::CollectionsMetaData& cmd);
  // Sends the definitions (Result) only. A cluster without an index node fails before anything is
  // sent; an indexer without a storage mode is ErrStorageModeNotSelected.
  base::Error PostGSI(std::string_view bucket, const value::CollectionsMetaData& cmd, const value::GSIIndexes& indexes);

  base::Result<value::QueryMetaData> GetQueryClusterMetaData(const value::CollectionsMetaData& cmd);
  base::Error PostQueryClusterMetaData(const value::CollectionsMetaData& cmd, const value::QueryMetaData& meta);
  base::Result<value::QueryMetaData> GetQueryBucketMetaData(std::string_view bucket,
                                                            const value::CollectionsMetaData& cmd);
  base::Error PostQueryBucketMetaData(std::string_view bucket, const value::CollectionsMetaData& cmd,
                                      const value::QueryMetaData& meta);

  // The bucket's index definitions (all buckets' for an empty bucket), and the aliases.
  base::Result<std::vector<value::FullTextIndex>> GetFullTextIndexes(std::string_view bucket,
                                                                     const value::CollectionsMetaData& cmd);
  base::Result<std::vector<value::FullTextIndex>> GetFullTextAliases(const value::CollectionsMetaData& cmd);
  // Indexes of the bucket, or aliases with an empty bucket. Before 7.0.0 one request per definition:
  // the first failure stops, and definitions already sent stay.
  base::Error PostFullTextIndexes(std::string_view bucket, const value::CollectionsMetaData& cmd,
                                  const std::vector<value::FullTextIndex>& defs);

  base::Result<value::Users> GetUsers();
  base::Result<value::UserRestoreResponse> SetUsers(const value::Users& users, bool overwrite);

  base::Result<std::vector<value::DDoc>> GetViewsDefinitions(std::string_view bucket);
  base::Error PutViewsDefinition(std::string_view bucket, const value::DDoc& ddoc);
  // In list order; the first failure stops, and design documents already written stay.
  base::Error PutViewsDefinitions(std::string_view bucket, const std::vector<value::DDoc>& ddocs);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string connection_string,
                                                         std::shared_ptr<toolshed::orvelle::rest::Provider> provider,
                                                         std::optional<toolshed::http::tls::Config> tls_config);

  explicit Client(std::unique_ptr<ToolingClient> client) : client_(std::move(client)) {}

  // Fills info_; returns the largest vBucket count as found (info_ keeps it in 16 bits).
  base::Result<std::size_t> ReadClusterInfo();
  void LogConnection() const;
  base::Error CreateOrEdit(value::BucketSettings& settings, bool edit);
  base::Error WaitUntilHealthy(const std::string& bucket);
  base::Error EnsureManifest(std::string_view bucket, const std::string& uid);

  // Whether the cluster's lowest node version is older than version.
  bool Before(const toolshed::orvelle::value::Version& version) const;
  // Executes the request; its failure is wrapped under context. The body on success.
  base::Result<std::string> Send(const Request& request, std::string_view context = "failed to execute request");
  // A reply body decoded into T; failure "failed to unmarshal response: ...".
  template <class T>
  static base::Result<T> Decode(std::string_view body) {
    T out;
    if (base::Result<void> ok = base::Unmarshal(body, out); !ok)
      return std::unexpected(base::Errorf("failed to unmarshal response: {}", ok.error()));
    return out;
  }

  // services.cc: a GET of the target on service with the form content type, decoded into T; a
  // POST of the record's JSON (a marshal failure reads "failed to marshal <what>: ..."). A target
  // that is an error (a refusal by version) is returned as it is, after the marshal step.
  template <class T>
  base::Result<T> ReadService(const Service& service, const base::Result<ServiceTarget>& target,
                              base::Duration timeout);
  template <class T>
  base::Error WriteService(const Service& service, const base::Result<ServiceTarget>& target, const T& record,
                           std::string_view what, base::Duration timeout);
  base::Result<std::vector<value::FullTextIndex>> ReadFullText(const base::Result<ServiceTarget>& target,
                                                               std::string_view bucket, std::string_view type);

  std::unique_ptr<ToolingClient> client_;
  ClusterInfo info_;
};

// Connects to the cluster through provider (the tooling Provider that BaseProvider implements),
// with the TLS configuration when given.
base::Result<std::unique_ptr<Client>> NewClient(std::string connection_string,
                                                std::shared_ptr<toolshed::orvelle::rest::Provider> provider,
                                                std::optional<toolshed::http::tls::Config> tls_config);

}  // namespace backup::orvelle::rest
