// The backup and restore endpoints of the cluster's services, each chosen by the cluster's lowest
// node version.
#include <fmt/format.h>

#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/orvelle/rest/content_types.h"
#include "backup/internal/orvelle/rest/errors.h"
#include "base/json.h"
#include "toolshed/errors/util/util.h"
#include "toolshed/orvelle/rest/errors.h"

namespace backup::orvelle::rest {

// The outcome of choosing an endpoint for a version, ready to be sent. It stays outside the
// unnamed namespace because member functions of Client take it as a parameter.
struct ServiceTarget {
  toolshed::orvelle::rest::Endpoint endpoint;
  base::Values params;
};

namespace {

namespace trest = toolshed::orvelle::rest;
using toolshed::orvelle::value::Version;
using trest::Endpoint;

constexpr base::Duration kDefaultTimeout{0};  // the tooling client's own
// Five minutes, used for reading and writing analytics metadata alike; the other services keep the
// default.
constexpr base::Duration kAnalyticsTimeout = 300 * base::kSecond;

// Several services share these two paths, so the service named in the request decides who answers.
// Reading and writing differ by the HTTP method only.
const Endpoint kClusterBackup = "/api/v1/backup";
const Endpoint kBucketBackup = "/api/v1/bucket/%s/backup";

constexpr std::string_view kSearchIndexType = "fulltext-index";
constexpr std::string_view kSearchAliasType = "fulltext-alias";
// Looked for in the text of a failed index write, so it has to match the service's wording.
constexpr std::string_view kStorageModeNotSet = "Please Set Indexer Storage Mode Before Create Index";

// An empty second argument gives the general "doesn't support backup/restore" text; otherwise the
// text names the part that is missing.
base::Error NotSupported(std::string service, std::string what = "") {
  return base::Error::From(ErrServiceNotSupported{std::move(service), std::move(what)});
}

base::Values Param(std::string key, std::string_view value) {
  base::Values v;
  v.Set(key, std::string(value));
  return v;
}

// The collection-aware endpoints that the services offer from 7.0 on: cluster level for an empty
// bucket, else the bucket's, with the include, exclude and remap texts.
ServiceTarget CollectionAware(std::string_view bucket, const value::CollectionsMetaData& cmd) {
  // For bucket "b" this gives /api/v1/bucket/b/backup and for "" /api/v1/backup. An empty name
  // therefore widens a request from one bucket to the cluster.
  return {bucket.empty() ? kClusterBackup : kBucketBackup.Format(bucket), cmd.ToValues()};
}

// There are three ranges. Below 6.5.0 nothing is supported; from 6.5.0 to below 7.0.0 only single
// buckets are, with the name as a query parameter and without the collection texts; from 7.0.0 on
// both levels are. At 6.6.0 bucket "b" gives /analytics/backup with bucket=b, and "" gives the
// "cluster metadata" error.
base::Result<ServiceTarget> AnalyticsTarget(const Version& v, std::string_view bucket, const value::CollectionsMetaData& cmd) {
  if (v.Older("6.5.0")) return std::unexpected(NotSupported(trest::ServiceAnalytics));
  if (v.Older("7.0.0")) {
    if (bucket.empty()) return std::unexpected(NotSupported(trest::ServiceAnalytics, "cluster metadata"));
    return ServiceTarget{"/analytics/backup", Param("bucket", bucket)};
  }
  return CollectionAware(bucket, cmd);
}

// Works on the whole cluster only. Before 7.0.0 each direction has its own path; afterwards one
// path serves both, so write no longer matters.
base::Result<ServiceTarget> EventingTarget(const Version& v, bool write, const value::CollectionsMetaData& cmd) {
  if (v.Older("7.0.0")) return ServiceTarget{write ? "/api/v1/import" : "/api/v1/export", {}};
  return CollectionAware("", cmd);
}

base::Result<ServiceTarget> IndexTarget(const Version& v, bool write, std::string_view bucket,
                                  const value::CollectionsMetaData& cmd) {
  // The old paths name the direction and take the bucket as a query parameter.
  if (v.Older("7.0.0")) return ServiceTarget{write ? "/restoreIndexMetadata" : "/getIndexMetadata", Param("bucket", bucket)};
  // Uses the bucket path directly instead of CollectionAware, so an empty bucket is not turned
  // into a request for the whole cluster; callers have to pass a name.
  return ServiceTarget{kBucketBackup.Format(bucket), cmd.ToValues()};
}

base::Result<ServiceTarget> QueryTarget(const Version& v, std::string_view bucket, const value::CollectionsMetaData& cmd) {
  // The limit is 7.0.2, not 7.0.0 as for the other services: a cluster with one 7.0.1 node is
  // refused here although its index endpoint is already collection-aware.
  if (v.Older("7.0.2")) return std::unexpected(NotSupported(trest::ServiceQuery));
  return CollectionAware(bucket, cmd);
}

// Reads only: writes before 7.0 go one definition at a time (PostFullTextIndexes).
base::Result<ServiceTarget> SearchTarget(const Version& v, std::string_view bucket, const value::CollectionsMetaData& cmd) {
  // The old listing is asked for without bucket or collection filters, so the caller has to pick
  // out the definitions it wants; ReadFullText does that.
  if (v.Older("7.0.0")) return ServiceTarget{"/api/index", {}};
  return CollectionAware(bucket, cmd);
}

// An empty error means supported. One node older than 7.6.0 is enough to refuse, as the version
// passed in is the lowest in the cluster.
base::Error UsersSupported(const Version& v) { return v.Older("7.6.0") ? NotSupported("Users") : base::Error(); }

// The search services' reply: "indexDefs" → "indexDefs" → definitions by name.
struct IndexDefs {
  // The map keeps the definitions sorted by name, and the key is what tells them apart: two with
  // the same name cannot both be held.
  std::map<std::string, value::FullTextIndex> index_defs;
  static constexpr auto kFields = std::make_tuple(base::F("IndexDefs", &IndexDefs::index_defs, "indexDefs"));
};
// Only the reply has this outer level. A write sends IndexDefs itself, so the two shapes must not
// be swapped.
struct SearchReply {
  IndexDefs index_defs;
  static constexpr auto kFields = std::make_tuple(base::F("IndexDefs", &SearchReply::index_defs, "indexDefs"));
};

// The views reply: "rows" → "doc" → "meta" {"id", "rev"} and "json".
struct DDocMeta {
  std::string id;
  std::string rev;
  static constexpr auto kFields =
      std::make_tuple(base::F("ID", &DDocMeta::id, "id"), base::F("Rev", &DDocMeta::rev, "rev"));
};
struct DDocDoc {
  DDocMeta meta;
  // Kept as raw JSON, so the definition's content is passed on to value::DDoc without being
  // interpreted here.
  base::RawMessage json;
  static constexpr auto kFields =
      std::make_tuple(base::F("Meta", &DDocDoc::meta, "meta"), base::F("JSON", &DDocDoc::json, "json"));
};
struct DDocRow {
  DDocDoc doc;
  static constexpr auto kFields = std::make_tuple(base::F("Doc", &DDocRow::doc, "doc"));
};
struct DDocRows {
  std::vector<DDocRow> rows;
  static constexpr auto kFields = std::make_tuple(base::F("Rows", &DDocRows::rows, "rows"));
};

}  // namespace

// Fetches and decodes one service's metadata. It takes the result of choosing a target rather than
// the target, so callers can pass the choice straight in and an unsupported version ends here,
// before any request is sent.
template <class T>
base::Result<T> Client::ReadService(const Service& service, const base::Result<ServiceTarget>& target,
                                    base::Duration timeout) {
  if (!target) return std::unexpected(target.error());
  base::Result<std::string> body = Send(Request{.method = "GET",
                                                .content_type = std::string(kForm),
                                                .endpoint = target->endpoint,
                                                .query_parameters = target->params,
                                                .service = service,
                                                .expected_status_code = 200,
                                                .timeout = timeout});
  if (!body) return std::unexpected(body.error());
  return Decode<T>(*body);
}

// Encodes a record and posts it to the chosen target. The text in what names the record in the
// encoding error only; failures to choose a target or to send keep their own texts.
template <class T>
base::Error Client::WriteService(const Service& service, const base::Result<ServiceTarget>& target, const T& record,
                                 std::string_view what, base::Duration timeout) {
  base::Result<std::string> body = base::Marshal(record);
  if (!body) return base::Errorf("failed to marshal {}: {}", what, body.error());
  // Checked after encoding, so a record that cannot be encoded is reported first even when the
  // cluster does not support the service. Either way nothing has been sent.
  if (!target) return target.error();
  base::Result<std::string> sent = Send(Request{.method = "POST",
                                                .content_type = std::string(kJSON),
                                                .body = std::move(*body),
                                                .endpoint = target->endpoint,
                                                .query_parameters = target->params,
                                                .service = service,
                                                .expected_status_code = 200,
                                                .timeout = timeout});
  // The reply's body is dropped; the expected status alone counts as success.
  return sent ? base::Error() : sent.error();
}

// ---- analytics ----

base::Result<value::ClusterAnalytics> Client::GetAnalyticsClusterMetaData(const value::CollectionsMetaData& cmd) {
  // The lowest node version decides, so a cluster with one 6.6.0 node among 7.x ones is treated as
  // 6.6.0, for which reading at cluster level is refused. The empty bucket name selects the
  // cluster level.
  return ReadService<value::ClusterAnalytics>(trest::ServiceAnalytics, AnalyticsTarget(ClusterVersion().min_version, "", cmd),
                                              kAnalyticsTimeout);
}

base::Error Client::PostAnalyticsClusterMetaData(const value::CollectionsMetaData& cmd,
                                                 const value::ClusterAnalytics& meta) {
  // Chooses its target just as the read does, so metadata is written at the same level and refused
  // for the same versions.
  return WriteService(trest::ServiceAnalytics, AnalyticsTarget(ClusterVersion().min_version, "", cmd), meta,
                      "analytics metadata", kAnalyticsTimeout);
}

base::Result<value::BucketAnalytics> Client::GetAnalyticsBucketMetaData(std::string_view bucket,
                                                                        const value::CollectionsMetaData& cmd) {
  // The bucket must not be empty: from 7.0.0 on an empty name would read the cluster's metadata
  // and decode it as a bucket's.
  return ReadService<value::BucketAnalytics>(trest::ServiceAnalytics,
                                             AnalyticsTarget(ClusterVersion().min_version, bucket, cmd), kAnalyticsTimeout);
}

base::Error Client::PostAnalyticsBucketMetaData(std::string_view bucket, const value::CollectionsMetaData& cmd,
                                                const value::BucketAnalytics& meta) {
  return WriteService(trest::ServiceAnalytics, AnalyticsTarget(ClusterVersion().min_version, bucket, cmd), meta,
                      "analytics metadata", kAnalyticsTimeout);
}

// ---- eventing ----

base::Result<value::Events> Client::GetEventingMetaData(const value::CollectionsMetaData& cmd) {
  // The false selects the export path on clusters before 7.0.0.
  return ReadService<value::Events>(trest::ServiceEventing, EventingTarget(ClusterVersion().min_version, false, cmd),
                                    kDefaultTimeout);
}

base::Error Client::PostEventingMetaData(const value::CollectionsMetaData& cmd, const value::Events& events) {
  // The true selects the import path on clusters before 7.0.0; later ones get a POST to the path
  // that is also read.
  return WriteService(trest::ServiceEventing, EventingTarget(ClusterVersion().min_version, true, cmd), events,
                      "eventing metadata", kDefaultTimeout);
}

// ---- index ----

base::Result<value::GSIIndexes> Client::GetGSI(std::string_view bucket, const value::CollectionsMetaData& cmd) {
  // The collection filters take effect from 7.0.0 on only; for older clusters IndexTarget leaves
  // them out.
  return ReadService<value::GSIIndexes>(trest::ServiceIndexing, IndexTarget(ClusterVersion().min_version, false, bucket, cmd),
                                        kDefaultTimeout);
}

base::Error Client::PostGSI(std::string_view bucket, const value::CollectionsMetaData& cmd,
                            const value::GSIIndexes& indexes) {
  // Only the outcome of the lookup is used, not the host. When no host for the index service can
  // be found, the caller gets that error itself, before the definitions are encoded or sent.
  if (base::Result<std::string> host = client_->GetServiceHost(trest::ServiceIndexing); !host) return host.error();
  // Sends the result member alone, not the whole GSIIndexes record that GetGSI decodes from its
  // reply.
  base::Error err = WriteService(trest::ServiceIndexing, IndexTarget(ClusterVersion().min_version, true, bucket, cmd),
                                 indexes.result, "index definitions", kDefaultTimeout);
  // The refusal is recognised by its text and replaced by a fixed value, which callers can test
  // with base::Is. The original error is not kept.
  if (toolshed::errors::util::Contains(err, kStorageModeNotSet)) return ErrStorageModeNotSelected;
  return err;
}

// ---- query ----

base::Result<value::QueryMetaData> Client::GetQueryClusterMetaData(const value::CollectionsMetaData& cmd) {
  // The cluster level is the bucket call with an empty name, which CollectionAware maps to
  // /api/v1/backup.
  return GetQueryBucketMetaData("", cmd);
}

base::Error Client::PostQueryClusterMetaData(const value::CollectionsMetaData& cmd, const value::QueryMetaData& meta) {
  return PostQueryBucketMetaData("", cmd, meta);
}

base::Result<value::QueryMetaData> Client::GetQueryBucketMetaData(std::string_view bucket,
                                                                  const value::CollectionsMetaData& cmd) {
  // Clusters below 7.0.2 get ErrServiceNotSupported for the Query service here, without a request
  // being sent.
  return ReadService<value::QueryMetaData>(trest::ServiceQuery, QueryTarget(ClusterVersion().min_version, bucket, cmd),
                                           kDefaultTimeout);
}

base::Error Client::PostQueryBucketMetaData(std::string_view bucket, const value::CollectionsMetaData& cmd,
                                            const value::QueryMetaData& meta) {
  return WriteService(trest::ServiceQuery, QueryTarget(ClusterVersion().min_version, bucket, cmd), meta,
                      "Query Service metadata", kDefaultTimeout);
}

// ---- search ----

base::Result<std::vector<value::FullTextIndex>> Client::ReadFullText(const base::Result<ServiceTarget>& target,
                                                                     std::string_view bucket, std::string_view type) {
  // Indexes and aliases come from the same reply, and before 7.0.0 it was also asked for without a
  // bucket. The selection is therefore made here for all versions: by type, and by source bucket
  // unless the bucket is empty.
  base::Result<SearchReply> reply = ReadService<SearchReply>(trest::ServiceSearch, target, kDefaultTimeout);
  if (!reply) return std::unexpected(reply.error());
  std::vector<value::FullTextIndex> out;
  // Definitions come out in name order, as the map holds them. They are moved out of the reply,
  // which is local and not used again.
  for (auto& [name, def] : reply->index_defs.index_defs)
    if ((bucket.empty() || def.source_name == bucket) && def.type == type) out.push_back(std::move(def));
  return out;
}

base::Result<std::vector<value::FullTextIndex>> Client::GetFullTextIndexes(std::string_view bucket,
                                                                           const value::CollectionsMetaData& cmd) {
  return ReadFullText(SearchTarget(ClusterVersion().min_version, bucket, cmd), bucket, kSearchIndexType);
}

base::Result<std::vector<value::FullTextIndex>> Client::GetFullTextAliases(const value::CollectionsMetaData& cmd) {
  // Aliases are read for the whole cluster. The empty bucket also switches off the source test in
  // ReadFullText, so aliases are returned whatever source they name.
  return ReadFullText(SearchTarget(ClusterVersion().min_version, "", cmd), "", kSearchAliasType);
}

// From 7.0.0 on all definitions travel in one POST; before that each one is a PUT of its own. Two
// definitions thus make one request on 7.1.0 and two on 6.6.0. Indexes and aliases can both be
// passed, since the type is not looked at.
base::Error Client::PostFullTextIndexes(std::string_view bucket, const value::CollectionsMetaData& cmd,
                                        const std::vector<value::FullTextIndex>& defs) {
  if (!Before("7.0.0")) {
    IndexDefs all;
    // Keyed by name, so of two definitions with the same name the later one is sent. An empty list
    // still sends a request here, with no definitions in it.
    for (const value::FullTextIndex& def : defs) all.index_defs[def.name] = def;
    // CollectionAware cannot fail; the Result is there because WriteService takes one, and so it
    // is used below without a check.
    base::Result<ServiceTarget> target = CollectionAware(bucket, cmd);
    target->params.Set("prevIndexUUID", "*");
    return WriteService(trest::ServiceSearch, target, all, "index/alias definition", kDefaultTimeout);
  }
  // The old endpoint knows neither bucket nor collection settings, so both arguments have no
  // effect on this path.
  for (const value::FullTextIndex& def : defs) {
    // Wrapped in a lambda so that a failure to encode and a failure to send leave through one
    // place and get the same prefix below.
    base::Error err = [&]() -> base::Error {
      base::Result<std::string> body = base::Marshal(def);
      if (!body) return base::Errorf("failed to marshal index/alias definition: {}", body.error());
      Request request{.method = "PUT",
                      .content_type = std::string(kJSON),
                      .body = std::move(*body),
                      .endpoint = Endpoint("/api/index/%s").Format(def.name),
                      .service = trest::ServiceSearch,
                      .expected_status_code = 200};
      request.query_parameters.Set("prevIndexUUID", "*");
      base::Result<std::string> sent = Send(request);
      return sent ? base::Error() : sent.error();
    }();
    // Stops at the first failure. Definitions already sent stay on the cluster, and the later ones
    // are not tried.
    if (err) return base::Errorf("failed to post index/alias definition: {}", err);
  }
  return {};
}

// ---- users ----

base::Result<value::Users> Client::GetUsers() {
  // Asked first, so an older cluster gives the "Users" not-supported error instead of a status
  // error from an endpoint it lacks.
  if (base::Error err = UsersSupported(ClusterVersion().min_version)) return std::unexpected(err);
  base::Result<std::string> body = Send(Request{.method = "GET",
                                                .content_type = std::string(kForm),
                                                .endpoint = "/settings/rbac/backup",
                                                .service = trest::ServiceManagement,
                                                .expected_status_code = 200},
                                        "failed to execute response");
  if (!body) return std::unexpected(body.error());
  return Decode<value::Users>(*body);
}

// Sends the users as a form, not as a JSON body: the encoded JSON is the value of one field next
// to the overwrite flag. The cluster's answer is decoded and returned to the caller.
base::Result<value::UserRestoreResponse> Client::SetUsers(const value::Users& users, bool overwrite) {
  if (base::Error err = UsersSupported(ClusterVersion().min_version)) return std::unexpected(err);
  base::Result<std::string> encoded = base::Marshal(users);
  if (!encoded)
    return std::unexpected(base::Errorf("attempting to encode JSON to be sent in PUT request: {}", encoded.error()));
  // Encode escapes the field values, so characters such as & or = inside the JSON do not break up
  // the form.
  base::Values form;
  form.Set("backup", std::move(*encoded));
  form.Set("canOverwrite", overwrite ? "true" : "false");
  base::Result<std::string> body = Send(Request{.method = "PUT",
                                                .content_type = std::string(kForm),
                                                .body = form.Encode(),
                                                .endpoint = "/settings/rbac/backup",
                                                .service = trest::ServiceManagement,
                                                .expected_status_code = 200},
                                        "failed to execute response");
  if (!body) return std::unexpected(body.error());
  return Decode<value::UserRestoreResponse>(*body);
}

// ---- views ----

base::Result<std::vector<value::DDoc>> Client::GetViewsDefinitions(std::string_view bucket) {
  // Needs no version choice: the target is fixed and is handed to ReadService as one that cannot
  // fail. The design documents are read through the management service, while PutViewsDefinition
  // writes them through the views service.
  base::Result<DDocRows> rows = ReadService<DDocRows>(
      trest::ServiceManagement, ServiceTarget{Endpoint("/pools/default/buckets/%s/ddocs").Format(bucket), {}},
      kDefaultTimeout);
  if (!rows) return std::unexpected(rows.error());
  std::vector<value::DDoc> out;
  // Flattens each row into a DDoc. The JSON is moved out of the local reply, the id and revision
  // are copied.
  for (DDocRow& row : rows->rows)
    out.push_back(value::DDoc{.id = row.doc.meta.id, .rev = row.doc.meta.rev, .views = std::move(row.doc.json)});
  return out;
}

// Writes one design document. Only the views part forms the body; the id goes into the path and
// the revision is not sent. The expected status is 201, not the 200 of the other calls here.
base::Error Client::PutViewsDefinition(std::string_view bucket, const value::DDoc& ddoc) {
  base::Result<std::string> body = base::Marshal(ddoc.views);
  if (!body) return base::Errorf("failed to marshal definition: {}", body.error());
  // The id is one path segment: a "/" in "_design/name" is escaped.
  base::Result<std::string> sent = Send(Request{.method = "PUT",
                                                .content_type = std::string(kJSON),
                                                .body = std::move(*body),
                                                .endpoint = Endpoint("/orvelLe/%s/%s").Format(bucket, ddoc.id),
                                                .service = trest::ServiceViews,
                                                .expected_status_code = 201});
  return sent ? base::Error() : sent.error();
}

// Writes the documents in the given order and stops at the first failure, which leaves the earlier
// ones in place. An empty list succeeds without a request.
base::Error Client::PutViewsDefinitions(std::string_view bucket, const std::vector<value::DDoc>& ddocs) {
  for (const value::DDoc& ddoc : ddocs)
    if (base::Error err = PutViewsDefinition(bucket, ddoc)) return base::Errorf("failed to put view definition: {}", err);
  return {};
}

}  // namespace backup::orvelle::rest
