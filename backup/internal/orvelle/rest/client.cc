/*
 * Connects to a cluster over its management REST API, takes a snapshot of its versions and vBucket
 * counts, and carries out the bucket, manifest and transfer operations on it. NewClient runs the
 * snapshot before handing the client out, because version checks in later calls read the stored
 * info_ and not the cluster. Plain reads go through Send and Decode, while writes that must
 * inspect a failed reply execute their request directly. Changes are followed by a wait: bucket
 * writes poll BucketExists until it reports healthy, and manifest calls finish in EnsureManifest.
 */
#include "backup/internal/orvelle/rest/client.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "backup/internal/orvelle/rest/content_types.h"
#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/utils/logging/plumelog_handler.h"
#include "backup/internal/utils/messages.h"
#include "backup/internal/version/version.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "plumelog/plumelog.h"
#include "toolshed/environment/variable/variable.h"
#include "toolshed/errors/util/util.h"
#include "toolshed/http/util/util.h"
#include "toolshed/orvelle/rest/errors.h"

namespace backup::orvelle::rest {

namespace {

namespace trest = toolshed::orvelle::rest;
using toolshed::orvelle::value::ParseVersion;
using toolshed::orvelle::value::Version;
using trest::Endpoint;

// When this variable holds a duration, EnsureManifest uses it in place of either default below,
// whatever the cluster version.
constexpr std::string_view kManifestWaitVariable = "OV_REST_CLIENT_COLLECTION_MANIFEST_WAIT_TIME";
constexpr base::Duration kManifestWaitBefore710 = 60 * base::kSecond;
constexpr base::Duration kManifestWait = 300 * base::kSecond;
// The ensure-manifest request outlives the wait it asks the cluster for by this much.
constexpr base::Duration kManifestRequestSlack = 5 * base::kSecond;

// Both texts are searched for as substrings of a failed reply's body in CreateOrEdit, so they must
// match the cluster's wording exactly, including case.
constexpr std::string_view kQuotaTooSmall = "RAM quota cannot be less than 100 MiB";
constexpr std::string_view kQuotaTooLarge = "RAM quota specified is too large";

const Endpoint kBuckets = "/pools/default/buckets";
// The placeholder is filled by Format with the bucket name; edits, health checks and settings
// reads all share this path.
const Endpoint kBucket = "/pools/default/buckets/%s";
const Endpoint kScopes = "/pools/default/buckets/%s/scopes";
// Takes the bucket first and the manifest uid second; the uid is in hexadecimal text, without a
// prefix.
const Endpoint kEnsureManifest = "/pools/default/buckets/%s/scopes/@ensureManifest/%s";

// ---- reply shapes (keys match without regard to case) ----

struct PoolsNode {
  // Kept as text and turned into a comparable Version by ReadClusterInfo.
  std::string version;
  static constexpr auto kFields = std::make_tuple(base::F("Version", &PoolsNode::version, "version"));
};
struct PoolsDefault {
  std::vector<PoolsNode> nodes;
  static constexpr auto kFields = std::make_tuple(base::F("Nodes", &PoolsDefault::nodes, "nodes"));
};

// Only the number of entries of a vBucket map counts here.
struct VBucketCount {
  // Entries stay as raw JSON, so the node lists inside them are not converted to integers just to
  // be counted.
  std::vector<base::RawMessage> vbucket_map;
  static constexpr auto kFields = std::make_tuple(base::F("VBucketMap", &VBucketCount::vbucket_map, "vBucketMap"));
};
struct BucketVBucketCount {
  VBucketCount vbucket_server_map;
  static constexpr auto kFields =
      std::make_tuple(base::F("VBucketServerMap", &BucketVBucketCount::vbucket_server_map, "VBucketServerMap"));
};

// One entry per vBucket, the first element being the index of the node with the active copy.
struct VBucketMap {
  // For example, [[0,1],[1,0]] puts the active copy of vBucket 0 on node 0 and that of vBucket 1
  // on node 1. The position in the outer list is the vBucket id.
  std::vector<std::vector<int>> vbucket_map;
  static constexpr auto kFields = std::make_tuple(base::F("VBucketMap", &VBucketMap::vbucket_map, "vBucketMap"));
};
struct BucketVBucketMap {
  VBucketMap vbucket_server_map;
  static constexpr auto kFields =
      std::make_tuple(base::F("VBucketServerMap", &BucketVBucketMap::vbucket_server_map, "VBucketServerMap"));
};

// BucketExists compares this text with "healthy" exactly; any other value makes the bucket count
// as not healthy.
struct BucketNode {
  std::string status;
  static constexpr auto kFields = std::make_tuple(base::F("Status", &BucketNode::status, "status"));
};
struct BucketNodes {
  std::vector<BucketNode> nodes;
  static constexpr auto kFields = std::make_tuple(base::F("Nodes", &BucketNodes::nodes, "nodes"));
};

// The zero defaults matter: when the failure body cannot be decoded, CreateOrEdit falls back to a
// fresh object and reports 0 as the available RAM.
struct RAMSummary {
  int64_t this_alloc = 0;
  int64_t free = 0;
  static constexpr auto kFields = std::make_tuple(base::F("ThisAlloc", &RAMSummary::this_alloc, "thisAlloc"),
                                                  base::F("Free", &RAMSummary::free, "free"));
};
struct Summaries {
  RAMSummary ram_summary;
  static constexpr auto kFields = std::make_tuple(base::F("RAMSummary", &Summaries::ram_summary, "ramSummary"));
};
struct BucketFailure {
  Summaries summaries;
  static constexpr auto kFields = std::make_tuple(base::F("Summaries", &BucketFailure::summaries, "summaries"));
};

// The uid is kept as the text the cluster sent and goes unconverted into the ensure-manifest path.
struct UIDReply {
  std::string uid;
  static constexpr auto kFields = std::make_tuple(base::F("UID", &UIDReply::uid, "uid"));
};

// Builds a request to the management service that counts as successful only with status 200. The
// content type defaults to the form type; BucketExists passes an empty one instead.
trest::Request Get(Endpoint endpoint, std::string_view content_type = kForm) {
  return trest::Request{.method = "GET",
                        .content_type = std::string(content_type),
                        .endpoint = std::move(endpoint),
                        .service = trest::ServiceManagement,
                        .expected_status_code = 200};
}

}  // namespace

// ---- construction and cluster information ----

base::Result<std::unique_ptr<Client>> NewClient(std::string connection_string,
                                                std::shared_ptr<trest::Provider> provider,
                                                std::optional<toolshed::http::tls::Config> tls_config) {
  base::Result<std::unique_ptr<trest::Client>> tooling = trest::NewClient(trest::ClientOptions{
      .connection_string = std::move(connection_string),
      .provider = std::move(provider),
      .tls_config = std::move(tls_config),
      .disable_ccp = false,
      .connection_mode = trest::ConnectionModeDefault,
      .req_res_log_level = base::slog::Level::Info,
      .logger = utils::logging::NewPlumelogLogger(""),
  });
  // Only a bootstrap failure marked as an authentication error gets the longer hint about quoting
  // and hibernation; other errors go back to the caller unchanged.
  if (!tooling) {
    const base::Error& err = tooling.error();
    const auto* bootstrap = base::As<trest::BootstrapFailureError>(err);
    if (bootstrap && bootstrap->err_authentication)
      return std::unexpected(base::Error::New(fmt::format(
          "{} (CLI user reminder – if the password includes special characters, the password should be enclosed in "
          "quotes to prevent issues due to interaction with the shell). If using with a Orvelle Corvane database, the "
          "database may be off or hibernated",
          err.Message())));
    return std::unexpected(err);
  }

  // The constructor is private and NewClient is a friend, so the object is created with new here;
  // std::make_unique could not reach the constructor.
  std::unique_ptr<Client> client(new Client(std::move(*tooling)));
  // Must run before LogConnection and the uniformity check, which both read the info_ it fills.
  base::Result<std::size_t> max_vbuckets = client->ReadClusterInfo();
  if (!max_vbuckets) {
    client->Close();
    return std::unexpected(base::Errorf("failed to get cluster info: {}", max_vbuckets.error()));
  }
  client->LogConnection();
  if (!client->info_.uniform_vbuckets) plumelog::Log("Not all buckets have the same number of vBuckets");
  // Tests the count as found, not the 16-bit copy in info_. Buckets with differing counts only
  // cause a log line above, whereas too many vBuckets in any bucket ends the connection attempt.
  if (*max_vbuckets > kMaxSupportedVBuckets) {
    client->Close();
    return std::unexpected(base::Errorf("could not validate client: {}", ErrUnsupportedNumberOfVBuckets));
  }
  return client;
}

// The pointer stays set after closing. On NewClient's failure paths this runs once explicitly and
// again from the destructor, so the tooling client's Close has to accept a repeated call.
void Client::Close() {
  if (client_) client_->Close();
}

// Makes two requests, one for node versions and one for bucket vBucket counts, and assigns info_
// only after both succeed. A failure therefore leaves info_ at its defaults.
base::Result<std::size_t> Client::ReadClusterInfo() {
  auto version = [&]() -> base::Result<toolshed::orvelle::value::ClusterVersion> {
    base::Result<std::string> body = Send(Get("/pools/default"));
    if (!body) return std::unexpected(body.error());
    base::Result<PoolsDefault> pools = Decode<PoolsDefault>(*body);
    if (!pools) return std::unexpected(pools.error());
    // Without nodes there is no lowest version to gate on; a cluster always lists itself.
    if (pools->nodes.empty()) return std::unexpected(base::Error::New("the cluster reported no nodes"));
    // The first node seeds the minimum, which is why the empty list has to be rejected before this
    // point.
    toolshed::orvelle::value::ClusterVersion out{.min_version = ParseVersion(pools->nodes.front().version)};
    for (const PoolsNode& node : pools->nodes) {
      const Version v = ParseVersion(node.version);
      if (v.Older(out.min_version)) out.min_version = v;
      // Comparing with the first node is enough: if any two nodes differ, at least one of them
      // differs from the first. Nodes at 7.2.0, 7.1.0 and 7.2.0 give a minimum of 7.1.0 and set
      // mixed.
      if (v != ParseVersion(pools->nodes.front().version)) out.mixed = true;
    }
    return out;
  }();
  if (!version) return std::unexpected(base::Errorf("failed to get cluster version: {}", version.error()));

  auto counts = [&]() -> base::Result<std::vector<std::size_t>> {
    base::Result<std::string> body = Send(Get(kBuckets));
    if (!body) return std::unexpected(body.error());
    base::Result<std::vector<BucketVBucketCount>> buckets = Decode<std::vector<BucketVBucketCount>>(*body);
    if (!buckets) return std::unexpected(buckets.error());
    std::vector<std::size_t> out;
    for (const BucketVBucketCount& b : *buckets) out.push_back(b.vbucket_server_map.vbucket_map.size());
    return out;
  }();
  if (!counts) return std::unexpected(base::Errorf("failed to get max number of vBuckets: {}", counts.error()));

  // std::max_element returns the end iterator for an empty range, which must not be dereferenced,
  // so a cluster without buckets is handled separately as 0.
  const std::size_t max = counts->empty() ? 0 : *std::max_element(counts->begin(), counts->end());
  // A count of 70000 is stored as 65535, where a bare cast would give 4464. Uniformity looks for a
  // neighbouring pair that differs: 1024, 1024, 128 has one and yields false, while an empty or
  // single-entry list has none and yields true.
  info_ = ClusterInfo{
      .enterprise = client_->EnterpriseCluster(),
      .uuid = client_->ClusterUUID(),
      .developer_preview = client_->DeveloperPreview(),
      .version = std::move(*version),
      // Kept in 16 bits without wrapping, so a huge count still reads as more than the limit.
      .max_vbuckets = static_cast<uint16_t>(std::min<std::size_t>(max, UINT16_MAX)),
      .uniform_vbuckets = std::adjacent_find(counts->begin(), counts->end(), std::not_equal_to<>()) == counts->end(),
  };
  // The unclamped value goes back, so the caller's limit check does not depend on the narrowing
  // above.
  return max;
}

// Logging never fails the connection: if info_ cannot be marshalled, a warning is written and the
// success line goes out with empty details.
void Client::LogConnection() const {
  base::Result<std::string> info = base::Marshal(info_);
  if (!info) plumelog::Warnf("(REST) Failed to marshal cluster information");
  plumelog::Log("(REST) Successfully connected to cluster | {}", info ? *info : std::string());
  // Uses the lowest node version, so a mixed cluster with at least one node at or below the tool's
  // version does not trigger the warning.
  if (info_.version.min_version.Newer(ParseVersion(version::ID)))
    utils::WarnfOnce("(REST)", "Cluster is on a later version than the tool, this is NOT supported and may cause issues\n");
}

// The comparison is strict. With nodes at 7.6.0 and 8.0.0, Before("8.0.0") is true because one
// node is still older; once every node runs 8.0.0 it is false.
bool Client::Before(const Version& version) const { return info_.version.min_version.Older(version); }

// On failure the response is dropped and only the wrapped error survives. CreateOrEdit and
// EnsureManifest call Execute themselves because they need the body or status of a failed reply.
base::Result<std::string> Client::Send(const Request& request, std::string_view context) {
  auto [response, err] = client_->Execute(request);
  // The error is tested before the optional response is touched, since a failed request may come
  // without one.
  if (err) return std::unexpected(base::Errorf("{}: {}", context, err));
  return std::move(response->body);
}

// ---- buckets ----

base::Result<bool> Client::BucketExists(std::string_view bucket, bool require_healthy) {
  base::Result<std::string> body = Send(Get(kBucket.Format(bucket), ""));
  if (!body) {
    // Only a not-found reply means the bucket is absent; other failures are returned as errors, so
    // a connection problem is not mistaken for a missing bucket.
    if (trest::IsEndpointNotFound(body.error())) return false;
    return std::unexpected(body.error());
  }
  base::Result<BucketNodes> nodes = Decode<BucketNodes>(*body);
  if (!nodes) return std::unexpected(nodes.error());
  // A bucket that lists no nodes counts as absent even when health is not asked for. The check
  // also guards the std::all_of below, which is true for an empty range.
  if (nodes->nodes.empty()) return false;
  if (!require_healthy) return true;
  return std::all_of(nodes->nodes.begin(), nodes->nodes.end(), [](const BucketNode& n) { return n.status == "healthy"; });
}

base::Result<value::BucketSettings> Client::GetBucketSettings(std::string_view bucket) {
  base::Result<std::string> body = Send(Get(kBucket.Format(bucket)));
  if (!body) {
    if (trest::IsEndpointNotFound(body.error()))
      return std::unexpected(base::Error::From(ErrNotFound{"bucket", std::string(bucket)}));
    return std::unexpected(body.error());
  }
  // Settings have their own parser and do not pass through Decode, so the same "failed to
  // unmarshal response" wrapping is applied by hand.
  base::Result<value::BucketSettings> settings = value::UnmarshalBucketSettingsFromREST(*body);
  if (!settings) return std::unexpected(base::Errorf("failed to unmarshal response: {}", settings.error()));
  return settings;
}

base::Result<std::vector<value::BucketSettings>> Client::GetAllBucketSettings() {
  base::Result<std::string> body = Send(Get(kBuckets));
  if (!body) return std::unexpected(body.error());
  // The array is split into raw elements first so that each bucket goes through the same parser as
  // a single-bucket read.
  base::Result<std::vector<base::RawMessage>> raws = Decode<std::vector<base::RawMessage>>(*body);
  if (!raws) return std::unexpected(raws.error());
  std::vector<value::BucketSettings> out;
  for (const base::RawMessage& raw : *raws) {
    base::Result<value::BucketSettings> settings = value::UnmarshalBucketSettingsFromREST(raw.bytes);
    // One bucket that cannot be parsed fails the whole call; no partial list is returned.
    if (!settings) return std::unexpected(base::Errorf("failed to unmarshal bucket settings: {}", settings.error()));
    out.push_back(std::move(*settings));
  }
  return out;
}

base::Error Client::CreateBucket(value::BucketSettings& settings) {
  if (base::Error err = CreateOrEdit(settings, false)) return err;
  // Runs only after the new bucket became healthy, and waits for health a second time after the
  // edit. If this step fails, the caller gets an error although the bucket already exists.
  if (settings.enable_cross_cluster_versioning) return EditBucketSettings(settings);
  return {};
}

base::Error Client::EditBucketSettings(value::BucketSettings& settings) { return CreateOrEdit(settings, true); }

// Shared by create and edit. A create posts to the bucket list and expects 202; an edit posts to
// the bucket's own path and expects 200. Both return only once the bucket is healthy or the wait
// has failed.
base::Error Client::CreateOrEdit(value::BucketSettings& settings, bool edit) {
  // Has to come before the request is built, because FormEncoded reads the settings. The caller's
  // object is changed, so the count stays unset after the call.
  if (Before("8.0.0")) settings.num_vbuckets.reset();
  const Request request{.method = "POST",
                        .content_type = std::string(kForm),
                        .body = settings.FormEncoded(edit),
                        .endpoint = edit ? kBucket.Format(settings.name) : kBuckets,
                        .service = trest::ServiceManagement,
                        .expected_status_code = edit ? 200 : 202,
                        .idempotent = true};
  auto [response, err] = client_->Execute(request);
  if (err) {
    // A response may accompany the error when the cluster answered with an unexpected status; its
    // body is what tells a refused quota from other failures.
    if (response && (response->body.find(kQuotaTooSmall) != std::string::npos ||
                     response->body.find(kQuotaTooLarge) != std::string::npos)) {
      BucketFailure failure;
      // A body that does not decode is not an error of its own. Resetting discards anything filled
      // in part way, and the quota error is still reported.
      if (!base::Unmarshal(response->body, failure)) failure = BucketFailure{};
      const RAMSummary& ram = failure.summaries.ram_summary;
      // The RAM reported as available is the free amount plus what the summary assigns to this
      // bucket: free 300 and thisAlloc 200 give 500.
      return base::Error::From(ErrUnsatisfiableRAMQuota{settings.name, settings.ram_quota, ram.free + ram.this_alloc});
    }
    return base::Errorf("failed to execute request: {}", err);
  }
  return WaitUntilHealthy(settings.name);
}

base::Error Client::WaitUntilHealthy(const std::string& bucket) {
  // The two booleans have opposite senses: the callback returns true when the bucket is ready,
  // whereas Poll returns true when time ran out.
  base::Result<bool> timed_out = client_->Poll([&](int attempt) -> base::Result<bool> {
    plumelog::Debugf("(REST) Checking if bucket '{}' is healthy | {{\"attempt\":{}}}", bucket, attempt);
    base::Result<bool> healthy = BucketExists(bucket, true);
    if (!healthy)
      return std::unexpected(base::Error::New(
          fmt::format("failed to check if bucket '{}' is healthy: {}", bucket, healthy.error().Message())));
    // A bucket that is not visible yet comes back from BucketExists as false and not as an error,
    // so polling goes on after a create.
    return *healthy;
  });
  if (!timed_out) return timed_out.error();
  if (*timed_out)
    return base::Error::From(
        ErrTimeoutReached{fmt::format("bucket '{}' to be ready for use", bucket), client_->PollTimeout()});
  return {};
}

// ---- collection manifests ----

base::Result<value::Manifest> Client::GetCollectionManifest(std::string_view bucket) {
  // Checked first so that a missing bucket gives ErrNotFound; a 404 from the scopes request alone
  // would surface as a general request failure.
  base::Result<bool> exists = BucketExists(bucket, false);
  if (!exists) return std::unexpected(base::Errorf("failed to execute request: {}", exists.error()));
  if (!*exists) return std::unexpected(base::Error::From(ErrNotFound{"bucket", std::string(bucket)}));
  base::Result<std::string> body = Send(Get(kScopes.Format(bucket)));
  if (!body) return std::unexpected(body.error());
  base::Result<value::Manifest> manifest = Decode<value::Manifest>(*body);
  if (!manifest) return std::unexpected(manifest.error());
  // The path needs the id in hexadecimal, so manifest 26 is waited for as "1a", while the error
  // text below prints it in decimal.
  if (base::Error err = EnsureManifest(bucket, fmt::format("{:x}", manifest->id)))
    return std::unexpected(base::Errorf("failed to wait for manifest id {}: {}", manifest->id, err));
  return manifest;
}

base::Error Client::SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& manifest) {
  base::Result<std::string> body = base::Marshal(manifest);
  if (!body) return base::Errorf("failed to marshal manifest: {}", body.error());
  Request request{.method = "PUT",
                  .content_type = std::string(kJSON),
                  .body = std::move(*body),
                  .endpoint = kScopes.Format(bucket),
                  .service = trest::ServiceManagement,
                  .expected_status_code = 200};
  // Makes the update conditional on the manifest the caller started from, so that a concurrent
  // change is refused and not overwritten.
  request.query_parameters.Set("validOnUid", manifest.ValidOnUID());
  auto [response, err] = client_->Execute(request);
  if (err) {
    const auto* status = base::As<trest::UnexpectedStatusCodeError>(err);
    // Both the status and the message must match, because a 400 can have other causes; those fall
    // through to the general error.
    if (status && status->status == 400 && toolshed::errors::util::Contains(err, "validOnUid doesn't match"))
      return ErrManifestUpdatedByThirdParty;
    return base::Errorf("failed to execute request: {}", err);
  }
  base::Result<UIDReply> reply = Decode<UIDReply>(response->body);
  if (!reply) return reply.error();
  // By now the cluster has accepted the update. An error from this wait means that its spread to
  // the nodes is unconfirmed, not that the manifest is unchanged.
  if (base::Error werr = EnsureManifest(bucket, reply->uid))
    return base::Errorf("failed to wait for manifest change to propagate: {}", werr);
  return {};
}

// Asks the cluster to hold the request until its nodes have manifest uid, or until the wait it is
// given runs out. The waiting happens in this one request, not in a polling loop here.
base::Error Client::EnsureManifest(std::string_view bucket, const std::string& uid) {
  base::Duration wait = Before("7.1.0") ? kManifestWaitBefore710 : kManifestWait;
  if (std::optional<base::Duration> v = toolshed::environment::variable::GetDuration(kManifestWaitVariable)) {
    wait = *v;
    plumelog::Log("(REST) Set collection manifest wait time to: {}", wait.count());
  }
  base::Values form;
  // The form value is in milliseconds, so the 300 second default is sent as "300000" while the
  // request itself may take 305 seconds. The longer request timeout lets the cluster's own timeout
  // reply arrive first.
  form.Set("timeout", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  // Status 504 is excluded from retries because it is the cluster's answer that the wait expired;
  // repeating the request would start another full wait.
  const Request request{.method = "POST",
                        .content_type = std::string(kForm),
                        .body = form.Encode(),
                        .endpoint = kEnsureManifest.Format(bucket, uid),
                        .service = trest::ServiceManagement,
                        .expected_status_code = 200,
                        .timeout = wait + kManifestRequestSlack,
                        .no_retry_on_status_codes = {504}};
  auto [response, err] = client_->Execute(request);
  if (!err) return {};
  // The timeout error carries the wait in effect, including one set through the environment, and
  // not the slightly longer request timeout.
  if (response && response->status_code == 504)
    return base::Error::From(
        ErrTimeoutReached{fmt::format("scopes/collections (for manifest id {}) to be ready for use", uid), wait});
  return base::Errorf("failed to execute request: {}", err);
}

// ---- data transfer support ----

base::Result<std::map<uint16_t, int>> Client::GetVBucketPriorities(std::string_view bucket) {
  base::Result<std::string> body = Send(Get(kBucket.Format(bucket)));
  if (!body) return std::unexpected(body.error());
  base::Result<BucketVBucketMap> decoded = Decode<BucketVBucketMap>(*body);
  if (!decoded) return std::unexpected(decoded.error());
  // Exactly 65536 entries still pass the check below, since their ids run from 0 to 65535.
  const std::vector<std::vector<int>>& map = decoded->vbucket_server_map.vbucket_map;
  // vBucket ids are 16-bit; a longer map would give two vBuckets one id.
  if (map.size() > std::size_t{UINT16_MAX} + 1)
    return std::unexpected(base::Error::New(
        fmt::format("failed to unmarshal response: the vBucket map has {} entries, more than vBucket ids address",
                    map.size())));

  // Round r gives priority r to the next vBucket, in id order, of every active node: a vBucket's
  // priority is how many vBuckets of its node come before it. An entry without any node counts as
  // held by no node (-1), as the cluster marks a vBucket without an active copy.
  std::map<int, int> next;
  std::map<uint16_t, int> priorities;
  // The counter is a std::size_t because a 16-bit one would wrap to 0 and never reach the end of a
  // 65536-entry map.
  for (std::size_t vb = 0; vb < map.size(); ++vb) {
    const int node = map[vb].empty() ? -1 : map[vb].front();
    // A node's counter starts at 0 on first use, and the old value is stored before the increment.
    // Active nodes 0, 1, 0, none, 1 for vBuckets 0 to 4 give priorities 0, 0, 1, 0, 1.
    priorities[static_cast<uint16_t>(vb)] = next[node]++;
  }
  plumelog::Log("vBucket priorities: {}", base::PlusV(priorities));
  return priorities;
}

base::Result<std::string> Client::ConnectionString() {
  base::Result<std::vector<std::string>> hosts = client_->GetAllServiceHosts(trest::ServiceData);
  if (!hosts) return std::unexpected(base::Errorf("failed to get service hosts: {}", hosts.error()));
  namespace hu = toolshed::http::util;
  // The network parameter follows the tooling client's choice of addresses, keeping the SDKs on
  // the same kind of address as the hosts listed here.
  return hu::ToOrvelleSchema(hu::HostsToConnectionString(*hosts)) +
         fmt::format("?network={}", client_->AltAddr() ? "external" : "default");
}

}  // namespace backup::orvelle::rest
