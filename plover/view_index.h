// Design documents and the view index manager. A design document holds a bucket's view
// definitions in a production or a development namespace (development names carry "dev_").
// ViewIndexManager, made by ViewIndexes of Bucket, gets, lists, writes, drops and publishes them
// through the operation runner (service "management"); viewIndexProviderCore speaks the REST calls
// through the management executor:
//
//   get     views       GET    "/_design/<name>"                     200
//   list    management  GET    "/pools/default/buckets/<bucket>/ddocs" 200
//   upsert  views       PUT    "/_design/<name>"                     201 (200 is a failure)
//   drop    views       DELETE "/_design/<name>"                     200
//
// The views service's endpoint already ends in the bucket. The design document's name is escaped
// as one path segment, so a "/" in it cannot reach another path; the bucket name goes in as given.
// Publish is a get from development, then an upsert into production, each with the whole timeout.
//
// Over a gRPC connection the provider getter fails with ErrFeatureNotAvailable before anything is
// sent.
//
// Thread safety: the manager is read-only and shared freely; providers are made per call.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/mgmt.h"
#include "plover/providers.h"
#include "plover/retry.h"
#include "plover/runner.h"
#include "plover/tracing.h"
#include "plover/views.h"

namespace plover {

struct View {
  std::string Map{};
  std::string Reduce{};
};

struct DesignDocument {
  std::string Name{};
  std::map<std::string, View> Views{};
};

// The options of every operation.
struct designDocumentOptions {
  base::Duration Timeout{};  // zero: the connection's management timeout
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy{};
  std::shared_ptr<RequestSpan> ParentSpan{};
  base::Context Context{};
};
struct GetDesignDocumentOptions : designDocumentOptions {};
struct GetAllDesignDocumentsOptions : designDocumentOptions {};
struct UpsertDesignDocumentOptions : designDocumentOptions {};
struct DropDesignDocumentOptions : designDocumentOptions {};
struct PublishDesignDocumentOptions : designDocumentOptions {};

class viewIndexProviderCore final : public viewIndexProvider {
 public:
  base::Result<DesignDocument> GetDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                                 const GetDesignDocumentOptions& opts) override;
  base::Result<std::vector<DesignDocument>> GetAllDesignDocuments(DesignDocumentNamespace ns,
                                                                  const GetAllDesignDocumentsOptions& opts) override;
  base::Error UpsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                   const UpsertDesignDocumentOptions& opts) override;
  base::Error DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                 const DropDesignDocumentOptions& opts) override;
  base::Error PublishDesignDocument(const std::string& name, const PublishDesignDocumentOptions& opts) override;

  // The error of a response whose status is not the operation's success, or none when its body
  // cannot be read (the caller then gives its fallback bad-status error).
  static base::Error tryParseErrorMessage(mgmtResponse& resp, const mgmtRequest& req);

  std::shared_ptr<plover::mgmtProvider> mgmt{};
  std::string bucketName{};
  std::shared_ptr<tracerWrapper> tracer{};

 private:
  // One REST call under the operation's span.
  base::Result<mgmtResponse> send(mgmtRequest& req, const designDocumentOptions& opts, RequestSpan& span);
  // The operation's span; "db.operation" set when not empty.
  std::shared_ptr<RequestSpan> openSpan(const std::shared_ptr<RequestSpan>& parent, std::string_view name,
                                        const std::string& operation) const;
};

class ViewIndexManager {
 public:
  explicit ViewIndexManager(providerController<std::shared_ptr<viewIndexProvider>> controller)
      : controller_(std::move(controller)) {}

  base::Result<DesignDocument> GetDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                                 const GetDesignDocumentOptions* opts = nullptr) const;
  base::Result<std::vector<DesignDocument>> GetAllDesignDocuments(
      DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts = nullptr) const;
  base::Error UpsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                   const UpsertDesignDocumentOptions* opts = nullptr) const;
  base::Error DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                 const DropDesignDocumentOptions* opts = nullptr) const;
  base::Error PublishDesignDocument(const std::string& name, const PublishDesignDocumentOptions* opts = nullptr) const;

 private:
  providerController<std::shared_ptr<viewIndexProvider>> controller_{};
};

}  // namespace plover
