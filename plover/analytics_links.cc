#include "plover/analytics_links.h"

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/url.h"
#include "plover/analytics_index_manager.h"
#include "plover/analytics_requests.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/providers_core.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

AnalyticsEncryptionLevel analyticsEncryptionLevelFromString(std::string_view text) {
  if (text == "full") return AnalyticsEncryptionLevelFull;
  if (text == "half") return AnalyticsEncryptionLevelHalf;
  return AnalyticsEncryptionLevelNone;
}

namespace {

constexpr std::string_view kLinkPath = "/analytics/link";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

bool compound(std::string_view dataverse) { return dataverse.find('/') != std::string_view::npos; }

void setIfNotEmpty(base::Values& v, std::string_view key, const std::string& value) {
  if (!value.empty()) v.Set(key, value);
}

// "dataverse" and "name" travel in the form unless the dataverse is compound (then in the path).
void setNames(base::Values& v, const std::string& dataverse, const std::string& name) {
  if (compound(dataverse)) return;
  v.Set("dataverse", dataverse);
  v.Set("name", name);
}

// The first rule that fails, as an invalid-argument error.
base::Error firstBroken(std::initializer_list<std::pair<bool, std::string_view>> rules) {
  for (const auto& [holds, message] : rules)
    if (!holds) return makeInvalidArgumentsError(std::string(message));
  return {};
}

// "/analytics/link/<dataverse>/<name>", each escaped as one path segment.
std::string linkPath(std::string_view dataverse, std::string_view name) {
  return fmt::format("{}/{}/{}", kLinkPath, base::PathEscape(dataverse), base::PathEscape(name));
}

std::string endpointFromLink(const AnalyticsLink& link) {
  if (const auto* azure = dynamic_cast<const AzureBlobExternalAnalyticsLink*>(&link))
    return linkPath(azure->Dataverse, azure->LinkName);
  if (dynamic_cast<const OrvelleRemoteAnalyticsLink*>(&link) || dynamic_cast<const S3ExternalAnalyticsLink*>(&link)) {
    const std::string dataverse = link.DataverseName();
    if (compound(dataverse)) return linkPath(dataverse, link.Name());
  }
  return std::string(kLinkPath);
}

// The form, encoded inside the child span "request_encoding".
template <class Encode>
base::Result<std::string> encodeForm(const tracerWrapper& tracer, const mgmtOpSpan& parent, Encode&& encode) {
  std::shared_ptr<RequestSpan> span = tracer.createSpan(parent.span(), "request_encoding", "");
  base::Result<std::string> form = encode();
  span->End();
  return form;
}

// The failure of a link request answered with a status it does not accept: the reply's text is
// the error text, and its codes say which condition it is.
base::Error linkRequestError(const mgmtRequest& req, mgmtResponse& resp) {
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  if (!body) {
    logDebugf("failed to read http body: {}", body.error());
    return makeGenericMgmtError(base::Wrap("could not read the analytics link reply", body.error()), &req, &resp, "");
  }
  base::Error inner;
  if (body->find("24055") != std::string::npos) {
    inner = ErrAnalyticsLinkExists;
  } else if (body->find("24034") != std::string::npos) {
    inner = ErrDataverseNotFound;
  } else {
    inner = base::Error::New(*body);
  }
  return makeGenericMgmtError(std::move(inner), &req, &resp, std::move(*body));
}

// Sends a link request and accepts the statuses ok() allows; the body is closed on success.
template <class O, class Ok>
base::Error sendLinkRequest(analyticsProviderCore& p, const O& o, mgmtRequest& req, Ok&& ok) {
  base::Result<mgmtResponse> resp = p.mgmt->executeMgmtRequest(o.Context, req);
  if (!resp) return resp.error();
  if (!ok(resp->StatusCode)) return linkRequestError(req, *resp);
  closeAnalyticsBody(*resp->Body);
  return {};
}

// CreateLink and ReplaceLink.
template <class O, class Ok>
base::Error writeLink(analyticsProviderCore& p, const AnalyticsLink& link, const O* given, std::string_view spanName,
                      std::string method, Ok&& ok) {
  const O& o = optionsOrDefaults(given);
  mgmtOpSpan span(*p.tracer, o.ParentSpan, spanName);
  if (base::Error err = link.Validate()) return err;
  std::string path = endpointFromLink(link);
  span->SetAttribute("db.operation", method + " " + path);
  base::Result<std::string> form = encodeForm(*p.tracer, span, [&] { return link.FormEncode(); });
  if (!form) return form.error();
  mgmtRequest req = analyticsRequest(std::move(method), std::move(path), o, p.analyticsTimeout, span);
  req.Body = std::move(*form);
  req.ContentType = kFormContentType;
  return sendLinkRequest(p, o, req, std::forward<Ok>(ok));
}

bool isOK(uint32_t status) { return status == 200; }

base::Error checkGetLinks(const GetAnalyticsLinksOptions& o) {
  if (!o.Name.empty() && o.Dataverse.empty())
    return makeInvalidArgumentsError("when name is set then dataverse must also be set");
  return {};
}

// The path, with its query, that lists the links the filters ask for.
std::string linksQueryPath(const GetAnalyticsLinksOptions& o) {
  std::string path(kLinkPath);
  std::vector<std::pair<std::string_view, const std::string*>> params;
  if (compound(o.Dataverse)) {
    path += "/" + base::PathEscape(o.Dataverse);
    if (!o.Name.empty()) path += "/" + base::PathEscape(o.Name);
  } else if (!o.Dataverse.empty()) {
    params.emplace_back("dataverse", &o.Dataverse);
    if (!o.Name.empty()) params.emplace_back("name", &o.Name);
  }
  if (!o.LinkType.empty()) params.emplace_back("type", &o.LinkType);
  for (std::size_t i = 0; i < params.size(); ++i)
    path += fmt::format("{}{}={}", i == 0 ? "?" : "&", params[i].first, base::QueryEscape(*params[i].second));
  return path;
}

using listedLink = std::map<std::string, base::RawMessage>;

bool isText(const base::RawMessage& v) { return v.bytes.starts_with('"'); }

// The member's text; empty when absent or not a text.
std::string textOf(const listedLink& obj, const std::string& key) {
  auto it = obj.find(key);
  std::string text;
  if (it == obj.end() || !isText(it->second) || !base::Unmarshal(it->second.bytes, text)) return {};
  return text;
}

// The record of a listed link of a known kind, else null. Secrets are never listed.
std::unique_ptr<AnalyticsLink> linkFromJSON(const listedLink& obj, const std::string& type) {
  std::string dataverse = textOf(obj, "dataverse");
  if (dataverse.empty()) dataverse = textOf(obj, "scope");
  if (type == AnalyticsLinkTypeS3External) {
    auto link = std::make_unique<S3ExternalAnalyticsLink>();
    link->Dataverse = std::move(dataverse);
    link->LinkName = textOf(obj, "name");
    link->AccessKeyID = textOf(obj, "accessKeyId");
    link->Region = textOf(obj, "region");
    link->ServiceEndpoint = textOf(obj, "serviceEndpoint");
    return link;
  }
  if (type == AnalyticsLinkTypeAzureExternal) {
    auto link = std::make_unique<AzureBlobExternalAnalyticsLink>();
    link->Dataverse = std::move(dataverse);
    link->LinkName = textOf(obj, "name");
    link->AccountName = textOf(obj, "accountName");
    link->BlobEndpoint = textOf(obj, "blobEndpoint");
    link->EndpointSuffix = textOf(obj, "endpointSuffix");
    return link;
  }
  if (type == AnalyticsLinkTypeOrvelleRemote) {
    auto link = std::make_unique<OrvelleRemoteAnalyticsLink>();
    link->Dataverse = std::move(dataverse);
    link->LinkName = textOf(obj, "name");
    link->Hostname = textOf(obj, "activeHostname");
    link->Encryption.EncryptionLevel = analyticsEncryptionLevelFromString(textOf(obj, "encryption"));
    link->Encryption.Certificate = textOf(obj, "certificate");
    link->Encryption.ClientCertificate = textOf(obj, "clientCertificate");
    link->Username = textOf(obj, "username");
    return link;
  }
  return nullptr;
}

}  // namespace

// ---- The records.

base::Error OrvelleRemoteAnalyticsLink::Validate() const {
  return firstBroken({
      {!Dataverse.empty(), "dataverse must be set for orvelle analytics links"},
      {!LinkName.empty(), "name must be set for orvelle analytics links"},
      {!Hostname.empty(), "hostname must be set for orvelle analytics links"},
      {Encryption.EncryptionLevel != AnalyticsEncryptionLevelFull || !Encryption.Certificate.empty(),
       "when encryption level is full a certificate must be set for orvelle analytics links"},
      {Encryption.ClientCertificate.empty() == Encryption.ClientKey.empty(),
       "client certificate and client key must be set together for orvelle analytics links"},
  });
}

base::Result<std::string> OrvelleRemoteAnalyticsLink::FormEncode() const {
  base::Values v;
  v.Set("hostname", Hostname);
  v.Set("type", AnalyticsLinkTypeOrvelleRemote);
  setIfNotEmpty(v, "username", Username);
  setIfNotEmpty(v, "password", Password);
  setNames(v, Dataverse, LinkName);
  v.Set("encryption", std::string(String(Encryption.EncryptionLevel)));
  setIfNotEmpty(v, "certificate", Encryption.Certificate);
  setIfNotEmpty(v, "clientCertificate", Encryption.ClientCertificate);
  setIfNotEmpty(v, "clientKey", Encryption.ClientKey);
  return v.Encode();
}

base::Error S3ExternalAnalyticsLink::Validate() const {
  return firstBroken({
      {!Dataverse.empty(), "dataverse must be set for s3 analytics links"},
      {!LinkName.empty(), "name must be set for s3 analytics links"},
      {!AccessKeyID.empty(), "access key id must be set for s3 analytics links"},
      {!SecretAccessKey.empty(), "secret access key must be set for s3 analytics links"},
      {!Region.empty(), "region must be set for s3 analytics links"},
  });
}

base::Result<std::string> S3ExternalAnalyticsLink::FormEncode() const {
  base::Values v;
  setNames(v, Dataverse, LinkName);
  v.Set("type", AnalyticsLinkTypeS3External);
  v.Set("accessKeyId", AccessKeyID);
  v.Set("secretAccessKey", SecretAccessKey);
  v.Set("region", Region);
  setIfNotEmpty(v, "sessionToken", SessionToken);
  setIfNotEmpty(v, "serviceEndpoint", ServiceEndpoint);
  return v.Encode();
}

base::Error AzureBlobExternalAnalyticsLink::Validate() const {
  return firstBroken({
      {!Dataverse.empty(), "dataverse must be set for azureblob analytics links"},
      {!LinkName.empty(), "name must be set for azureblob analytics links"},
  });
}

base::Result<std::string> AzureBlobExternalAnalyticsLink::FormEncode() const {
  base::Values v;
  v.Set("type", AnalyticsLinkTypeAzureExternal);
  setIfNotEmpty(v, "connectionString", ConnectionString);
  setIfNotEmpty(v, "accountName", AccountName);
  setIfNotEmpty(v, "accountKey", AccountKey);
  setIfNotEmpty(v, "sharedAccessSignature", SharedAccessSignature);
  setIfNotEmpty(v, "blobEndpoint", BlobEndpoint);
  setIfNotEmpty(v, "endpointSuffix", EndpointSuffix);
  return v.Encode();
}

// ---- The provider.

base::Error analyticsProviderCore::CreateLink(const AnalyticsLink& link, const CreateAnalyticsLinkOptions* opts) {
  return writeLink(*this, link, opts, "manager_analytics_create_link", "POST",
                   [](uint32_t status) { return status >= 200 && status <= 299; });
}

base::Error analyticsProviderCore::ReplaceLink(const AnalyticsLink& link, const ReplaceAnalyticsLinkOptions* opts) {
  return writeLink(*this, link, opts, "manager_analytics_replace_link", "PUT", isOK);
}

base::Error analyticsProviderCore::DropLink(const std::string& linkName, const std::string& dataverseName,
                                            const DropAnalyticsLinkOptions* opts) {
  const DropAnalyticsLinkOptions& o = optionsOrDefaults(opts);
  mgmtOpSpan span(*tracer, o.ParentSpan, "manager_analytics_drop_link");
  std::string path;
  std::string form;
  if (compound(dataverseName)) {
    path = linkPath(dataverseName, linkName);
  } else {
    path = kLinkPath;
    base::Result<std::string> encoded = encodeForm(*tracer, span, [&]() -> base::Result<std::string> {
      base::Values v;
      setNames(v, dataverseName, linkName);
      return v.Encode();
    });
    if (!encoded) return encoded.error();
    form = std::move(*encoded);
  }
  span->SetAttribute("db.operation", "DELETE " + path);
  mgmtRequest req = analyticsRequest("DELETE", std::move(path), o, analyticsTimeout, span);
  req.Body = std::move(form);
  req.ContentType = kFormContentType;  // declared even without a body, as the service expects
  return sendLinkRequest(*this, o, req, isOK);
}

base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> analyticsProviderCore::GetLinks(
    const GetAnalyticsLinksOptions* opts) {
  const GetAnalyticsLinksOptions& o = optionsOrDefaults(opts);
  mgmtOpSpan span(*tracer, o.ParentSpan, "manager_analytics_get_all_links");
  if (base::Error err = checkGetLinks(o)) return std::unexpected(err);
  std::string path = linksQueryPath(o);
  span->SetAttribute("db.operation", "GET " + path);
  mgmtRequest req = analyticsRequest("GET", std::move(path), o, analyticsTimeout, span);
  req.IsIdempotent = true;
  base::Result<mgmtResponse> resp = mgmt->executeMgmtRequest(o.Context, req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) return std::unexpected(linkRequestError(req, *resp));

  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp->Body);
  if (!body) return std::unexpected(body.error());
  std::vector<listedLink> listed;
  if (base::Result<void> r = base::Unmarshal(*body, listed); !r) return std::unexpected(r.error());
  std::vector<std::unique_ptr<AnalyticsLink>> links;
  for (const listedLink& obj : listed) {
    auto type = obj.find("type");
    if (type == obj.end()) {
      logWarnf("External analytics link missing type field, skipping");
      continue;
    }
    if (!isText(type->second)) {
      logWarnf("External analytics link type field not a string, skipping");
      continue;
    }
    const std::string typeText = textOf(obj, "type");
    std::unique_ptr<AnalyticsLink> link = linkFromJSON(obj, typeText);
    if (!link) {
      logWarnf("External analytics link type {} unknown, skipping", typeText);
      continue;
    }
    links.push_back(std::move(link));
  }
  closeAnalyticsBody(*resp->Body);
  return links;
}

// ---- The manager.

base::Error AnalyticsIndexManager::CreateLink(const AnalyticsLink& link, const CreateAnalyticsLinkOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_analytics_create_link",
                                [&](std::shared_ptr<analyticsIndexProvider>& p) {
                                  return p->CreateLink(link, &optionsOrDefaults(opts));
                                });
}

base::Error AnalyticsIndexManager::ReplaceLink(const AnalyticsLink& link,
                                               const ReplaceAnalyticsLinkOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_analytics_replace_link",
                                [&](std::shared_ptr<analyticsIndexProvider>& p) {
                                  return p->ReplaceLink(link, &optionsOrDefaults(opts));
                                });
}

base::Error AnalyticsIndexManager::DropLink(const std::string& linkName, const std::string& dataverseName,
                                            const DropAnalyticsLinkOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_analytics_drop_link",
                                [&](std::shared_ptr<analyticsIndexProvider>& p) {
                                  return p->DropLink(linkName, dataverseName, &optionsOrDefaults(opts));
                                });
}

base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> AnalyticsIndexManager::GetLinks(
    const GetAnalyticsLinksOptions* opts) const {
  return autoOpControl<std::vector<std::unique_ptr<AnalyticsLink>>>(
      controller(), "manager_analytics_get_all_links",
      [&](std::shared_ptr<analyticsIndexProvider>& p) -> base::Result<std::vector<std::unique_ptr<AnalyticsLink>>> {
        const GetAnalyticsLinksOptions& o = optionsOrDefaults(opts);
        if (base::Error err = checkGetLinks(o)) return std::unexpected(err);
        return p->GetLinks(&o);
      });
}

}  // namespace plover
