// Analytics links: where the analytics service takes outside data from (another cluster, an S3
// object store, an Azure blob store), the three link records, and the options of the link
// operations of AnalyticsIndexManager (analytics_index_manager.h), which create, replace, drop and
// list links over the analytics service's REST interface.
//
// Validate gives the first failing rule of its record as an invalid-argument error (matching
// ErrInvalidArgument). FormEncode writes the record as an "application/x-www-form-urlencoded" body
// (keys sorted byte-wise, a blank as "+"); it never fails. A record whose dataverse is compound
// ("a/b") carries its dataverse and name in the request path instead of the form; an Azure link
// always does.
//
// Secrets (passwords, client keys, secret keys, session tokens, account keys, signatures,
// connection strings) travel in the form body only: the operations never put them in a path, a log
// line, a span attribute or an error record, and records read back from the service leave them
// empty.
//
// Thread safety: the records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/levels.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

// The kind of a link, as the service names it.
using AnalyticsLinkType = std::string;
inline const AnalyticsLinkType AnalyticsLinkTypeOrvelleRemote = "orvelle";
inline const AnalyticsLinkType AnalyticsLinkTypeS3External = "s3";
inline const AnalyticsLinkType AnalyticsLinkTypeAzureExternal = "azureblob";

// AnalyticsEncryptionLevel and its text: levels.h.
// "full" and "half" their levels, anything else none.
AnalyticsEncryptionLevel analyticsEncryptionLevelFromString(std::string_view text);

class AnalyticsLink {
 public:
  virtual ~AnalyticsLink() = default;
  virtual std::string DataverseName() const = 0;
  virtual base::Result<std::string> FormEncode() const = 0;
  virtual AnalyticsLinkType LinkType() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Error Validate() const = 0;
};

struct OrvelleRemoteAnalyticsEncryptionSettings {
  AnalyticsEncryptionLevel EncryptionLevel = AnalyticsEncryptionLevelNone;
  std::string Certificate;        // bytes as given; full encryption needs one
  std::string ClientCertificate;  // set together with ClientKey, or neither
  std::string ClientKey;
};

// A link to another cluster of the platform.
class OrvelleRemoteAnalyticsLink final : public AnalyticsLink {
 public:
  std::string DataverseName() const override { return Dataverse; }
  base::Result<std::string> FormEncode() const override;
  AnalyticsLinkType LinkType() const override { return AnalyticsLinkTypeOrvelleRemote; }
  std::string Name() const override { return LinkName; }
  base::Error Validate() const override;

  std::string Dataverse;
  std::string LinkName;
  std::string Hostname;
  OrvelleRemoteAnalyticsEncryptionSettings Encryption;
  std::string Username;
  std::string Password;
};

class S3ExternalAnalyticsLink final : public AnalyticsLink {
 public:
  std::string DataverseName() const override { return Dataverse; }
  base::Result<std::string> FormEncode() const override;
  AnalyticsLinkType LinkType() const override { return AnalyticsLinkTypeS3External; }
  std::string Name() const override { return LinkName; }
  base::Error Validate() const override;

  std::string Dataverse;
  std::string LinkName;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Region;
  std::string ServiceEndpoint;
};

class AzureBlobExternalAnalyticsLink final : public AnalyticsLink {
 public:
  std::string DataverseName() const override { return Dataverse; }
  base::Result<std::string> FormEncode() const override;
  AnalyticsLinkType LinkType() const override { return AnalyticsLinkTypeAzureExternal; }
  std::string Name() const override { return LinkName; }
  base::Error Validate() const override;

  std::string Dataverse;
  std::string LinkName;
  std::string ConnectionString;
  std::string AccountName;
  std::string AccountKey;
  std::string SharedAccessSignature;
  std::string BlobEndpoint;
  std::string EndpointSuffix;
};

// Zero values: the analytics timeout (not the management one), the connection's retry strategy, no
// parent span, never cancelled.
struct CreateAnalyticsLinkOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct ReplaceAnalyticsLinkOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

struct DropAnalyticsLinkOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};

// The filters of GetLinks, each empty for any; a Name needs a Dataverse.
struct GetAnalyticsLinksOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  std::string Dataverse;
  AnalyticsLinkType LinkType;
  std::string Name;
  base::Context Context;
};

}  // namespace plover
