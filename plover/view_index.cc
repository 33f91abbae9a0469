/*
 * Reads, lists, writes, drops and publishes view design documents over HTTP. A ViewIndexManager
 * call passes through autoOpControl to a provider; in viewIndexProviderCore each request gets a
 * span, is built by request, completed and sent by send, and its reply is decoded or turned into
 * an error by statusError. Publishing makes no request of its own but chains the get and the
 * upsert. Development documents are told apart by kDevPrefix in their names, which is taken off
 * before a name is returned. Every reply's body is closed on success and failure alike.
 */
#include "plover/view_index.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "base/url.h"
#include "base/uuid.h"
#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/view_names.h"
#include "plover/wait_until_ready.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

namespace {

// One character longer than the prefix in document ids, which has no leading slash; the length
// below must not be taken from this text.
constexpr std::string_view kDesignPrefix = "/_design/";
constexpr std::size_t kDocIDPrefixLength = 8;  // "_design/"

// The design document's wire form.
struct jsonView {
  // Used in both directions. With omitempty, a view without a reduce function is sent with its
  // "map" key only.
  std::string Map;
  std::string Reduce;
  static constexpr std::string_view kGoName = "plover.jsonView";
  static constexpr auto kFields = std::make_tuple(base::F("Map", &jsonView::Map, "map,omitempty"),
                                                  base::F("Reduce", &jsonView::Reduce, "reduce,omitempty"));
};

struct jsonDesignDocument {
  std::map<std::string, jsonView> Views;
  static constexpr std::string_view kGoName = "plover.jsonDesignDocument";
  static constexpr auto kFields =
      std::make_tuple(base::F("Views", &jsonDesignDocument::Views, "views,omitempty"));
};

struct jsonDesignDocumentMeta {
  std::string ID;
  static constexpr std::string_view kGoName = "plover.jsonDesignDocumentMeta";
  static constexpr auto kFields = std::make_tuple(base::F("ID", &jsonDesignDocumentMeta::ID, "id"));
};

struct jsonDesignDocumentDoc {
  jsonDesignDocumentMeta Meta;  // the key's letter case does not matter
  jsonDesignDocument JSON;
  static constexpr std::string_view kGoName = "plover.jsonDesignDocumentDoc";
  static constexpr auto kFields = std::make_tuple(base::F("Meta", &jsonDesignDocumentDoc::Meta, "meta"),
                                                  base::F("JSON", &jsonDesignDocumentDoc::JSON, "json"));
};

struct jsonDesignDocumentRow {
  jsonDesignDocumentDoc Doc;
  static constexpr std::string_view kGoName = "plover.jsonDesignDocumentRow";
  static constexpr auto kFields = std::make_tuple(base::F("Doc", &jsonDesignDocumentRow::Doc, "doc"));
};

// The list reply nests deeper than a single document: the id is at rows[].doc.meta.id and the
// views are at rows[].doc.json.views.
struct jsonDesignDocumentList {
  std::vector<jsonDesignDocumentRow> Rows;
  static constexpr std::string_view kGoName = "plover.jsonDesignDocumentList";
  static constexpr auto kFields = std::make_tuple(base::F("Rows", &jsonDesignDocumentList::Rows, "rows"));
};

struct jsonErrorBody {
  // An ordered map, so begin() is the smallest key whatever order the reply used.
  std::map<std::string, std::string> Errors;
  static constexpr std::string_view kGoName = "plover.jsonErrorBody";
  static constexpr auto kFields = std::make_tuple(base::F("Errors", &jsonErrorBody::Errors, "errors"));
};

std::map<std::string, View> fromWire(const std::map<std::string, jsonView>& views) {
  std::map<std::string, View> out;
  for (const auto& [name, v] : views) out[name] = View{v.Map, v.Reduce};
  return out;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A name without the prefix comes back unchanged, so callers need not know the namespace.
std::string withoutDevPrefix(const std::string& name) {
  return name.starts_with(kDevPrefix) ? name.substr(kDevPrefix.size()) : name;
}

// The whole body, closed afterwards.
base::Result<std::string> readBody(mgmtResponse& resp) {
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  // Closed before anyone looks at the result, so a failed read does not leave the body open.
  ensureBodyClosed(*resp.Body);
  return body;
}

// A non-success status: the parsed error, else the fallback bad-status error.
base::Error statusError(mgmtResponse& resp, const mgmtRequest& req, std::string fallback) {
  // The parser gives an empty error when the body could not be read; the fallback text is used
  // then.
  if (base::Error err = viewIndexProviderCore::tryParseErrorMessage(resp, req)) return err;
  return makeMgmtBadStatusError(std::move(fallback), &req, &resp);
}

// Fills in only what differs between operations; send adds the id, timeout, retry strategy and
// span context. The GET requests pass idempotent as true, the PUT and DELETE as false.
mgmtRequest request(ServiceType service, std::string method, std::string path, bool idempotent) {
  mgmtRequest req;
  req.Service = service;
  req.Method = std::move(method);
  req.Path = std::move(path);
  req.IsIdempotent = idempotent;
  return req;
}

// Lets the manager's callers pass null for default options. The shared default is static, so the
// returned reference stays valid after the call.
template <class O>
const O& orEmpty(const O* opts) {
  static const O none;
  return opts ? *opts : none;
}

}  // namespace

// An empty operation leaves "db.operation" out, as publishing does. The span is not ended here;
// each caller hands it to a scopedSpan.
std::shared_ptr<RequestSpan> viewIndexProviderCore::openSpan(const std::shared_ptr<RequestSpan>& parent,
                                                             std::string_view name,
                                                             const std::string& operation) const {
  std::shared_ptr<RequestSpan> span = tracer->createSpan(parent, name, "management");
  if (!operation.empty()) span->SetAttribute("db.operation", operation);
  span->SetAttribute("db.name", bucketName);
  return span;
}

// Completes req in place, so the caller can still pass the same request to statusError. If no id
// can be made, nothing is sent.
base::Result<mgmtResponse> viewIndexProviderCore::send(mgmtRequest& req, const designDocumentOptions& opts,
                                                       RequestSpan& span) {
  base::Result<std::string> uuid = base::NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  req.UniqueID = std::move(*uuid);
  req.Timeout = opts.Timeout;
  req.RetryStrategy = opts.RetryStrategy;
  req.parentSpanCtx = span.Context();
  return mgmt->executeMgmtRequest(opts.Context, req);
}

// Uses up and closes the body, so nothing can read it from resp afterwards. The status decides
// first: 404, then rate limits, then the JSON "errors" object. An empty result means that the body
// was unreadable, not that the request succeeded.
base::Error viewIndexProviderCore::tryParseErrorMessage(mgmtResponse& resp, const mgmtRequest& req) {
  base::Result<std::string> body = readBody(resp);
  if (!body) {
    logDebugf("Failed to read view index manager response body: {}", body.error().Message());
    return {};
  }
  base::Error err;
  if (resp.StatusCode == 404) {
    // The search ignores letter case, but a 404 with other text keeps the body as it was sent.
    err = lower(*body).find("not_found") != std::string::npos ? ErrDesignDocumentNotFound : base::Error::New(*body);
  } else if (base::Error limited = checkForRateLimitError(resp.StatusCode, *body)) {
    err = limited;
  } else {
    jsonErrorBody parsed;
    if (base::Result<void> r = base::Unmarshal(*body, parsed); !r) {
      logDebugf("Failed to unmarshal error body: {}", r.error().Message());
      // A body that is not the expected JSON becomes the message itself, so its text still reaches
      // the caller.
      err = base::Error::New(*body);
    } else {
      // Entries have no order on the wire; the first key keeps the reply's reading stable.
      std::string msg = parsed.Errors.empty() ? std::string() : lower(parsed.Errors.begin()->second);
      // The message has been lowered for this comparison and stays so in the error:
      // {"errors":{"b":"Other","a":"Bad Name"}} gives "bad name", from key "a".
      err = msg.find("bucket with given name already exists") != std::string::npos ? ErrBucketExists
                                                                                   : base::Error::New(msg);
    }
  }
  // The raw body goes along with the error, so the entries not chosen above are kept.
  return makeGenericMgmtError(err, &req, &resp, *body);
}

// ddocName turns the caller's name and namespace into the name used on the wire. A missing
// document shows up as a 404, which statusError maps to ErrDesignDocumentNotFound when the body
// says "not_found".
base::Result<DesignDocument> viewIndexProviderCore::GetDesignDocument(const std::string& name,
                                                                      DesignDocumentNamespace ns,
                                                                      const GetDesignDocumentOptions& opts) {
  const std::string ddoc = ddocName(name, ns);
  auto span = openSpan(opts.ParentSpan, "manager_views_get_design_document", "GET " + std::string(kDesignPrefix) + ddoc);
  scopedSpan ender(span);
  // The name is escaped for the path only; the span above shows it unescaped.
  mgmtRequest req = request(ServiceTypeViews, "GET", std::string(kDesignPrefix) + base::PathEscape(ddoc), true);
  base::Result<mgmtResponse> resp = send(req, opts, *span);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) return std::unexpected(statusError(*resp, req, "failed to get design document"));

  base::Result<std::string> body = readBody(*resp);
  if (!body) return std::unexpected(body.error());
  jsonDesignDocument doc;
  if (base::Result<void> r = base::Unmarshal(*body, doc); !r) return std::unexpected(r.error());
  // The name comes from the request, not from the reply. Taking the prefix off matters to
  // PublishDesignDocument, which passes this document straight on to the production namespace.
  return DesignDocument{.Name = withoutDevPrefix(ddoc), .Views = fromWire(doc.Views)};
}

// Goes to the management service, unlike the single-document calls, which use the views service.
// The request does not name a namespace, so the reply is filtered by prefix here.
base::Result<std::vector<DesignDocument>> viewIndexProviderCore::GetAllDesignDocuments(
    DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions& opts) {
  const std::string path = "/pools/default/buckets/" + bucketName + "/ddocs";
  auto span = openSpan(opts.ParentSpan, "manager_views_get_all_design_documents", "GET " + path);
  scopedSpan ender(span);
  mgmtRequest req = request(ServiceTypeManagement, "GET", path, true);
  base::Result<mgmtResponse> resp = send(req, opts, *span);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) return std::unexpected(statusError(*resp, req, "failed to get design documents"));

  base::Result<std::string> body = readBody(*resp);
  if (!body) return std::unexpected(body.error());
  jsonDesignDocumentList list;
  if (base::Result<void> r = base::Unmarshal(*body, list); !r) return std::unexpected(r.error());

  std::vector<DesignDocument> out;
  for (const jsonDesignDocumentRow& row : list.Rows) {
    const std::string& id = row.Doc.Meta.ID;
    // An id needs at least one character after the prefix: "_design/" (8) is logged and skipped,
    // "_design/a" (9) gives "a". One such id does not fail the whole list, and substr below gets a
    // position inside the text.
    if (id.size() <= kDocIDPrefixLength) {
      logErrorf("Design document name was less than 9 characters long: {}", id);
      continue;
    }
    std::string name = id.substr(kDocIDPrefixLength);
    const bool dev = name.starts_with(kDevPrefix);
    if (ns == DesignDocumentNamespaceDevelopment) {
      // Both namespaces can be in the reply: development keeps the prefixed names and strips them,
      // production keeps the others.
      if (!dev) continue;
      name = name.substr(kDevPrefix.size());
    } else if (ns == DesignDocumentNamespaceProduction) {
      if (dev) continue;
    } else {
      return std::unexpected(makeInvalidArgumentsError("design document namespace unknown"));
    }
    out.push_back({.Name = std::move(name), .Views = fromWire(row.Doc.JSON.Views)});
  }
  return out;
}

// The caller gives the name without the development prefix; ddocName derives the wire name from
// the namespace. The name travels in the path only, as the body holds just the views.
base::Error viewIndexProviderCore::UpsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                                        const UpsertDesignDocumentOptions& opts) {
  jsonDesignDocument wire;
  for (const auto& [name, v] : ddoc.Views) wire.Views[name] = jsonView{v.Map, v.Reduce};
  const std::string name = ddocName(ddoc.Name, ns);
  auto span =
      openSpan(opts.ParentSpan, "manager_views_upsert_design_document", "PUT " + std::string(kDesignPrefix) + name);
  scopedSpan ender(span);

  // The lambda limits the life of the encoding span: its scopedSpan is destroyed on return, before
  // the request is built and sent, so the span covers the marshalling alone.
  base::Result<std::string> body = [&] {
    scopedSpan encoding(tracer->createSpan(span, "request_encoding", ""));
    return base::Marshal(wire);
  }();
  if (!body) return body.error();

  mgmtRequest req = request(ServiceTypeViews, "PUT", std::string(kDesignPrefix) + base::PathEscape(name), false);
  req.Body = std::move(*body);
  base::Result<mgmtResponse> resp = send(req, opts, *span);
  if (!resp) return resp.error();
  // Only 201 counts as success here, where the get, list and drop calls expect 200.
  if (resp->StatusCode != 201) return statusError(*resp, req, "failed to upsert design document");
  // The reply's content is not needed, but the body still has to be closed.
  ensureBodyClosed(*resp->Body);
  return {};
}

base::Error viewIndexProviderCore::DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                                      const DropDesignDocumentOptions& opts) {
  const std::string ddoc = ddocName(name, ns);
  // The span names the design document as the caller gave it.
  auto span =
      openSpan(opts.ParentSpan, "manager_views_drop_design_document", "DELETE " + std::string(kDesignPrefix) + name);
  scopedSpan ender(span);
  mgmtRequest req =
      request(ServiceTypeViews, "DELETE", std::string(kDesignPrefix) + base::PathEscape(ddoc), false);
  base::Result<mgmtResponse> resp = send(req, opts, *span);
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return statusError(*resp, req, "failed to drop design document");
  ensureBodyClosed(*resp->Body);
  return {};
}

// Copies the development document over the production one and leaves the development one in place.
// The two requests are separate, so this is not atomic: a development change made after the read
// is not published. Each request gets the full Timeout, so with 10 seconds the pair may take up to
// about 20.
base::Error viewIndexProviderCore::PublishDesignDocument(const std::string& name,
                                                         const PublishDesignDocumentOptions& opts) {
  auto span = openSpan(opts.ParentSpan, "manager_views_publish_design_document", "");
  scopedSpan ender(span);

  GetDesignDocumentOptions getOpts;
  // The option types differ, so only their shared base is copied. This must come before ParentSpan
  // is set, so that the nested call's span hangs under the publish span and not beside it.
  static_cast<designDocumentOptions&>(getOpts) = opts;
  getOpts.ParentSpan = span;
  base::Result<DesignDocument> doc = GetDesignDocument(name, DesignDocumentNamespaceDevelopment, getOpts);
  // A failed read ends here, with the production document untouched.
  if (!doc) return doc.error();

  UpsertDesignDocumentOptions upsertOpts;
  static_cast<designDocumentOptions&>(upsertOpts) = opts;
  upsertOpts.ParentSpan = span;
  return UpsertDesignDocument(*doc, DesignDocumentNamespaceProduction, upsertOpts);
}

// ---- The manager.

base::Result<DesignDocument> ViewIndexManager::GetDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                                                 const GetDesignDocumentOptions* opts) const {
  // The lambda holds the arguments by reference, which works because its result is what this call
  // returns. Null options become the defaults through orEmpty.
  return autoOpControl<DesignDocument>(controller_, "manager_views_get_design_document",
                                       [&](std::shared_ptr<viewIndexProvider>& p) {
                                         return p->GetDesignDocument(name, ns, orEmpty(opts));
                                       });
}

base::Result<std::vector<DesignDocument>> ViewIndexManager::GetAllDesignDocuments(
    DesignDocumentNamespace ns, const GetAllDesignDocumentsOptions* opts) const {
  return autoOpControl<std::vector<DesignDocument>>(
      controller_, "manager_views_get_all_design_documents",
      [&](std::shared_ptr<viewIndexProvider>& p) { return p->GetAllDesignDocuments(ns, orEmpty(opts)); });
}

base::Error ViewIndexManager::UpsertDesignDocument(const DesignDocument& ddoc, DesignDocumentNamespace ns,
                                                   const UpsertDesignDocumentOptions* opts) const {
  // The writing calls yield no value, so they use the variant that returns a bare error.
  return autoOpControlErrorOnly(controller_, "manager_views_upsert_design_document",
                                [&](std::shared_ptr<viewIndexProvider>& p) {
                                  return p->UpsertDesignDocument(ddoc, ns, orEmpty(opts));
                                });
}

base::Error ViewIndexManager::DropDesignDocument(const std::string& name, DesignDocumentNamespace ns,
                                                 const DropDesignDocumentOptions* opts) const {
  return autoOpControlErrorOnly(controller_, "manager_views_drop_design_document",
                                [&](std::shared_ptr<viewIndexProvider>& p) {
                                  return p->DropDesignDocument(name, ns, orEmpty(opts));
                                });
}

base::Error ViewIndexManager::PublishDesignDocument(const std::string& name,
                                                    const PublishDesignDocumentOptions* opts) const {
  return autoOpControlErrorOnly(controller_, "manager_views_publish_design_document",
                                [&](std::shared_ptr<viewIndexProvider>& p) {
                                  return p->PublishDesignDocument(name, orEmpty(opts));
                                });
}

// The get closure holds a shared pointer to the bucket, which keeps alive the keyspace that the
// manager points to without owning. The bucket must itself be owned by a shared_ptr, or
// shared_from_this throws. The provider is looked up each time get runs, not once here.
ViewIndexManager Bucket::ViewIndexes() const {
  auto self = shared_from_this();
  return ViewIndexManager({
      .get = [self] { return self->getViewIndexProvider(); },
      .opController = params_.connectionManager.get(),
      .meter = params_.connectionManager->getMeter(),
      .keyspace = &keyspace_,
      .service = "management",
  });
}

}  // namespace plover
