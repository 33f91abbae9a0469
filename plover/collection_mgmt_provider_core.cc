// The collection manager over the cluster manager's REST API: each bucket's
// "/pools/default/buckets/<b>/scopes" tree, the settings as a form, the manifest read back in
// either of its two forms, and the error replies.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/url.h"
#include "plover/bucket_mgmt_provider.h"
#include "plover/collection_manager.h"
#include "plover/collection_mgmt_provider.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/mgmt_rest.h"
#include "plover/mgmt_util.h"
#include "plover/providers_core.h"
#include "plover/wait_until_ready.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/ops/collections.h"

namespace plover {

namespace {

using bucket_detail::wholeSeconds;

// Turns collection and scope operations into requests below a bucket's scopes path and turns the
// replies into specs or errors. An operation with a name check makes it first, then builds an
// operation object from a template, a path and span attributes, fills a form where one is needed,
// and hands both to a common sender. The sender accepts status 200 alone and passes other replies
// to the error parser. Only the listing reads a successful body, which it decodes in one of two
// manifest forms. No state is kept here between calls.
constexpr mgmtRequestTemplate kCollectionsListTemplate{ServiceTypeManagement, "GET", "", true};
// Scopes and collections share this template and differ only in path and form. The last field
// marks a request as idempotent, which is true for the listing alone.
constexpr mgmtRequestTemplate kCollectionsCreateTemplate{ServiceTypeManagement, "POST", kFormURLEncoded, false};
constexpr mgmtRequestTemplate kCollectionsUpdateTemplate{ServiceTypeManagement, "PATCH", kFormURLEncoded, false};
// Drops name their target in the path and send no body, hence the empty content type.
constexpr mgmtRequestTemplate kCollectionsDropTemplate{ServiceTypeManagement, "DELETE", "", false};

constexpr char kHistoryUnsupported[] =
    "history retention is not supported - note that both server 7.2+ and Vorrik storage engine must be used";

// Escaping the bucket keeps a slash in its name from adding a path segment: "a/b c" becomes
// "a%2Fb%20c".
std::string scopesPath(std::string_view bucket) {
  return fmt::format("/pools/default/buckets/{}/scopes", base::PathEscape(bucket));
}
// The bucket is already escaped by the inner call, so only the new segment is escaped here. Names
// must be passed raw, or their percent signs would be escaped a second time.
std::string scopePath(std::string_view bucket, std::string_view scope) {
  return fmt::format("{}/{}", scopesPath(bucket), base::PathEscape(scope));
}
std::string collectionPath(std::string_view bucket, std::string_view scope, std::string_view collection) {
  return fmt::format("{}/collections/{}", scopePath(bucket, scope), base::PathEscape(collection));
}

// A null pointer leaves the attribute out, so bucket operations pass two nulls and scope
// operations one. The order of insertion is the order seen on the span.
mgmtSpanAttributes attributes(const std::string& bucket, const std::string* scope, const std::string* collection) {
  mgmtSpanAttributes out{{"db.name", bucket}};
  if (scope) out.emplace_back("db.orvelle.scope", *scope);
  if (collection) out.emplace_back("db.orvelle.collection", *collection);
  return out;
}

// Collection name first, as the cluster manager's own checks go.
base::Error checkCollectionNames(const std::string& scopeName, const std::string& collectionName) {
  // When both names are empty this message wins. The facade looks at the scope first, so the order
  // shows only to direct callers of the provider.
  if (collectionName.empty()) return makeInvalidArgumentsError("collection name cannot be empty");
  if (scopeName.empty()) return makeInvalidArgumentsError("scope name cannot be empty");
  return {};
}

using mgmt_util::lowered;
using mgmt_util::contains;

// "maxTTL" and "history" of a collection's form; history only once the bucket may keep it.
base::Error addSettings(base::Values& form, base::Duration maxExpiry,
                        const std::optional<CollectionHistorySettings>& history, kvCapabilityVerifier& verifier) {
  // The test is on the unrounded duration, so zero means "not given" while 500ms still sends
  // maxTTL=0 after rounding. A value of -1s is sent as -1.
  if (maxExpiry != base::Duration::zero()) form.Add("maxTTL", fmt::to_string(wholeSeconds(maxExpiry)));
  if (history) {
    // Only a definite "unsupported" refuses. An unknown status lets the request go out, leaving
    // the decision to the server, and without a history setting the verifier is not asked at all.
    if (verifier.BucketCapabilityStatus(quillon::BucketCapabilityNonDedupedHistory) ==
        quillon::CapabilityStatusUnsupported)
      return MakeError(wrappedError{kHistoryUnsupported, ErrFeatureNotAvailable});
    // False is sent explicitly, since leaving the key out means that no choice was made.
    form.Add("history", history->Enabled ? "true" : "false");
  }
  return {};
}

// ---- The older manifest form: plain-number uids, scopes and collections keyed by name.

struct jsonManifestCollection {
  uint32_t UID = 0;
  static constexpr std::string_view kGoName = "plover.jsonManifestCollection";
  // Only the uid is mapped, so other keys of an older collection, such as maxTTL, are dropped on
  // reading.
  static constexpr auto kFields = std::make_tuple(base::F("UID", &jsonManifestCollection::UID, "uid"));
};

struct jsonManifestScope {
  uint32_t UID = 0;
  // The ordered map is what makes the older form's result come out in name order, whatever the
  // order in the body.
  std::map<std::string, jsonManifestCollection> Collections;
  static constexpr std::string_view kGoName = "plover.jsonManifestScope";
  static constexpr auto kFields = std::make_tuple(base::F("UID", &jsonManifestScope::UID, "uid"),
                                                  base::F("Collections", &jsonManifestScope::Collections, "collections"));
};

struct jsonManifest {
  // The field's type and the struct's name both appear in the decoding error ("jsonManifest.uid of
  // type uint64"), so changing either changes a text that callers can see.
  uint64_t UID = 0;
  std::map<std::string, jsonManifestScope> Scopes;
  static constexpr std::string_view kGoName = "plover.jsonManifest";
  static constexpr auto kFields = std::make_tuple(base::F("UID", &jsonManifest::UID, "uid"),
                                                  base::F("Scopes", &jsonManifest::Scopes, "scopes"));
};

}  // namespace

namespace collection_detail {

// The listing's body: the manifest form, else the older one (names only, in name order), else
// the older form's error.
base::Result<std::vector<ScopeSpec>> decodeScopes(std::string_view body) {
  std::vector<ScopeSpec> out;
  quillon::Manifest manifest;
  // A failure here is not reported: it only means that the older form is tried next. Nothing has
  // been added to the result by then, so the fallback starts from an empty list.
  if (manifest.UnmarshalJSON(body)) {
    for (const quillon::ManifestScope& s : manifest.Scopes) {
      // The reference stays valid for this pass only, as the next emplace_back on the outer vector
      // may move its elements. The inner loop grows just the scope's own list.
      ScopeSpec& scope = out.emplace_back(ScopeSpec{s.Name, {}});
      for (const quillon::ManifestCollection& c : s.Collections) {
        CollectionSpec collection{c.Name, s.Name, std::chrono::seconds(c.MaxTTL), std::nullopt};
        // Copied only when present, so a missing history stays distinct from a false one.
        if (c.History) collection.History = CollectionHistorySettings{*c.History};
        scope.Collections.push_back(std::move(collection));
      }
    }
    return out;
  }
  jsonManifest older;
  // This error is the one returned when neither form fits.
  if (base::Result<void> r = base::Unmarshal(body, older); !r) return std::unexpected(r.error());
  for (const auto& [scopeName, s] : older.Scopes) {
    ScopeSpec& scope = out.emplace_back(ScopeSpec{scopeName, {}});
    // Expiry is left at zero and history absent, because the older structs do not hold them.
    for (const auto& [name, c] : s.Collections) scope.Collections.push_back(CollectionSpec{name, scopeName, {}, {}});
  }
  return out;
}

// The reason of a refused status inside an HTTPError whose text is the body as received; none
// when the body cannot be read.
base::Error tryParseErrorMessage(const mgmtRequest& req, mgmtResponse& resp) {
  // This consumes the response body, so the text is passed on to the error record below instead of
  // being read again.
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  if (!body) {
    logDebugf("failed to read http body: {}", body.error().Message());
    // The empty error means "no reason found", not success; the sender then puts the operation's
    // own text in its place.
    return {};
  }
  // Matching uses a lower-cased copy, and the original stays untouched for the error record.
  const std::string lower = lowered(*body);
  // Asked first, because a 429 body may also contain a phrase such as "scope not found" that the
  // rules below would take.
  base::Error reason = checkForRateLimitError(resp.StatusCode, lower);
  if (!reason) {
    // Collection rules must precede scope rules, as a collection's message names its scope too. In
    // the other order, "Collection with name "c" in Scope "s" is not found" would be reported as a
    // missing scope.
    if (contains(lower, "not found") && contains(lower, "collection")) {
      reason = ErrCollectionNotFound;
    } else if (contains(lower, "not found") && contains(lower, "scope")) {
      reason = ErrScopeNotFound;
    } else if (contains(lower, "already exists") && contains(lower, "collection")) {
      reason = ErrCollectionExists;
    } else if (contains(lower, "already exists") && contains(lower, "scope")) {
      reason = ErrScopeExists;
    } else if (resp.StatusCode == 400) {
      reason = ErrInvalidArgument;
    } else {
      // With no known phrase or status the lower-cased body itself becomes the reason.
      reason = base::Error::New(lower);
    }
  }
  // The body can be moved here because the reason was built from the separate lower-cased copy.
  return makeGenericMgmtError(std::move(reason), &req, &resp, std::move(*body));
}

}  // namespace collection_detail

namespace {

// Sends and accepts 200 only; any other status is the parser's error or, with none, noReason.
base::Result<mgmtResponse> send(mgmtProvider& mgmt, mgmtRestOp& op, std::string body, std::string_view noReason) {
  base::Result<mgmtResponse> resp = op.Send(mgmt, std::move(body));
  // A failure to send is returned unchanged; there is no response to parse.
  if (!resp) return resp;
  if (resp->StatusCode != 200) {
    base::Error err = collection_detail::tryParseErrorMessage(op.Request(), *resp);
    // Reached only when the body could not be read. The status and request are still recorded,
    // with the operation's text as the reason.
    if (!err) err = makeMgmtBadStatusError(std::string(noReason), &op.Request(), &*resp);
    return std::unexpected(std::move(err));
  }
  return resp;
}

// For operations whose successful reply carries nothing of use: the response is discarded and an
// empty error stands for success.
base::Error sendErrorOnly(mgmtProvider& mgmt, mgmtRestOp& op, std::string body, std::string_view noReason) {
  base::Result<mgmtResponse> resp = send(mgmt, op, std::move(body), noReason);
  return resp ? base::Error() : resp.error();
}

}  // namespace

base::Result<std::vector<ScopeSpec>> collectionsManagementProviderCore::GetAllScopes(const GetAllScopesOptions& opts) {
  mgmtRestOp op(*tracer, "manager_collections_get_all_scopes", kCollectionsListTemplate, scopesPath(bucketName),
                attributes(bucketName, nullptr, nullptr), mgmtOpOptions::of(opts));
  base::Result<mgmtResponse> resp = send(*mgmt, op, {}, "failed to get all scopes");
  if (!resp) return std::unexpected(resp.error());
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp->Body);
  // The status was 200 here, so a failed read gives the read error itself, not the operation's
  // text.
  if (!body) return std::unexpected(body.error());
  return collection_detail::decodeScopes(*body);
}

base::Error collectionsManagementProviderCore::CreateCollection(const std::string& scopeName,
                                                                const std::string& collectionName,
                                                                const CreateCollectionSettings& settings,
                                                                const CreateCollectionOptions& opts) {
  // Runs before the operation object exists, so a bad name causes no request.
  if (base::Error err = checkCollectionNames(scopeName, collectionName)) return err;
  mgmtRestOp op(*tracer, "manager_collections_create_collection", kCollectionsCreateTemplate,
                scopePath(bucketName, scopeName) + "/collections", attributes(bucketName, &scopeName, &collectionName),
                mgmtOpOptions::of(opts));
  base::Values form;
  form.Add("name", collectionName);
  // The settings can still refuse at this point. Nothing has been sent yet, as the executor is
  // reached only through the line below.
  if (base::Error err = addSettings(form, settings.MaxExpiry, settings.History, *featureVerifier)) return err;
  return sendErrorOnly(*mgmt, op, op.EncodeForm(form), "failed to create collection");
}

base::Error collectionsManagementProviderCore::UpdateCollection(const std::string& scopeName,
                                                                const std::string& collectionName,
                                                                UpdateCollectionSettings settings,
                                                                const UpdateCollectionOptions& opts) {
  if (base::Error err = checkCollectionNames(scopeName, collectionName)) return err;
  // Escaped like every other path, so that a name cannot address another resource.
  mgmtRestOp op(*tracer, "manager_collections_update_collection", kCollectionsUpdateTemplate,
                collectionPath(bucketName, scopeName, collectionName),
                attributes(bucketName, &scopeName, &collectionName), mgmtOpOptions::of(opts));
  // The collection's name is in the path, so the form holds settings alone. With no expiry and no
  // history it is empty, and the PATCH is sent all the same.
  base::Values form;
  if (base::Error err = addSettings(form, settings.MaxExpiry, settings.History, *featureVerifier)) return err;
  return sendErrorOnly(*mgmt, op, op.EncodeForm(form), "failed to update collection");
}

base::Error collectionsManagementProviderCore::DropCollection(const std::string& scopeName,
                                                              const std::string& collectionName,
                                                              const DropCollectionOptions& opts) {
  if (base::Error err = checkCollectionNames(scopeName, collectionName)) return err;
  mgmtRestOp op(*tracer, "manager_collections_drop_collection", kCollectionsDropTemplate,
                collectionPath(bucketName, scopeName, collectionName),
                attributes(bucketName, &scopeName, &collectionName), mgmtOpOptions::of(opts));
  return sendErrorOnly(*mgmt, op, {}, "failed to drop collection");
}

base::Error collectionsManagementProviderCore::CreateScope(const std::string& scopeName,
                                                           const CreateScopeOptions& opts) {
  // Checked directly, since the shared helper would also demand a collection name.
  if (scopeName.empty()) return makeInvalidArgumentsError("scope name cannot be empty");
  mgmtRestOp op(*tracer, "manager_collections_create_scope", kCollectionsCreateTemplate, scopesPath(bucketName),
                attributes(bucketName, &scopeName, nullptr), mgmtOpOptions::of(opts));
  base::Values form;
  // The raw name goes in and the form encoding escapes it, so "s?" is sent as "name=s%3F".
  form.Add("name", scopeName);
  return sendErrorOnly(*mgmt, op, op.EncodeForm(form), "failed to create scope");
}

base::Error collectionsManagementProviderCore::DropScope(const std::string& scopeName, const DropScopeOptions& opts) {
  // The path addresses the scope itself, whereas creation posts to the list above it and names the
  // scope in the form.
  mgmtRestOp op(*tracer, "manager_collections_drop_scope", kCollectionsDropTemplate, scopePath(bucketName, scopeName),
                attributes(bucketName, &scopeName, nullptr), mgmtOpOptions::of(opts));
  return sendErrorOnly(*mgmt, op, {}, "failed to drop scope");
}

}  // namespace plover
