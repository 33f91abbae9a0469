/*
 * Builds the ping, diagnostics and node-list results from core client and management answers, and
 * writes the first two as JSON. A public call on Cluster, Bucket or InternalCluster wraps a
 * provider getter in a controller and hands it to autoOpControl, whose callback calls the
 * provider; the provider asks the core or the management executor and copies the answer into plain
 * structs. State numbers are cast across unchanged and become text only when a report is
 * marshalled, where entries are regrouped by service name. InternalBucket skips the runner and
 * asks its bucket directly. Failures return as errors, without a partial report.
 */
#include "plover/diagnostics.h"

#include <chrono>
#include <utility>

#include "base/deadline.h"
#include "base/uuid.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/connection_manager.h"
#include "plover/error_records.h"
#include "plover/providers_core.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

// External linkage comes from the extern declaration in the header; a const pointer defined
// without it would be local to this translation unit. Both providers copy the text into sdk_, and
// the tests compare it literally.
const char* const kReportSDK = "plover/v2.10.0 quillon/v10.9.0";

namespace {

constexpr int kReportVersion = 2;

// The providers cast the core's number straight to PingState, so a value outside the three cases
// can arrive. It falls out of the switch to the empty text, and textIfSet then leaves "state" out:
// state 0 gives an entry with no "state" key.
std::string pingStateName(PingState s) {
  switch (s) {
    case PingStateOk: return "ok";
    case PingStateTimeout: return "timeout";
    case PingStateError: return "error";
  }
  return "";
}

// Same fallback as pingStateName: an unlisted number yields the empty text, and the entry loses
// its "state" key.
std::string endpointStateName(EndpointState s) {
  switch (s) {
    case EndpointStateDisconnected: return "disconnected";
    case EndpointStateConnecting: return "connecting";
    case EndpointStateConnected: return "connected";
    case EndpointStateDisconnecting: return "disconnecting";
  }
  return "";
}

// Unlike the two entry states, this result is written without textIfSet, so an unlisted number
// shows up in the report as "state":"".
std::string clusterStateName(ClusterState s) {
  switch (s) {
    case ClusterStateOnline: return "online";
    case ClusterStateDegraded: return "degraded";
    case ClusterStateOffline: return "offline";
  }
  return "";
}

// Drops the key together with an empty value, so readers must take an absent key as "empty or
// unknown". Numbers do not pass through here and have their own rules at each call.
void textIfSet(base::JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

// Must be called right after BeginObject: it writes keys into the object already open and leaves
// it open for the caller. Both reports start with it, which keeps their leading keys in the same
// order.
void header(base::JsonWriter& w, const std::string& sdk, const std::string& id) {
  w.Key("version").Int(kReportVersion);
  textIfSet(w, "sdk", sdk);
  textIfSet(w, "id", id);
}

// A given ID is passed through as it is, with no check of its form. Only drawing a new one can
// fail, and the providers call this before asking the core, so such a failure costs no request.
base::Result<std::string> reportID(const std::string& given) {
  if (!given.empty()) return given;
  return base::NewUUID();
}

// The node list as GET "/pools/default" sends it.
struct jsonNodeMetadata {
  // A key missing from the JSON leaves its member at the default set here, so an empty node object
  // decodes to zeros, empty texts and false. Each member also needs its entry in kFields, and its
  // line in the copy made by GetNodesMetadata, to reach the caller.
  int64_t ClusterCompatibility = 0;
  std::string ClusterMembership;
  std::string RavelAPIBase;
  std::string Hostname;
  std::map<std::string, double> InterestingStats;
  double MCDMemoryAllocated = 0;
  double MCDMemoryReserved = 0;
  double MemoryFree = 0;
  double MemoryTotal = 0;
  std::string OS;
  std::map<std::string, int64_t> Ports;
  std::string Status;
  int64_t Uptime = 0;
  std::string Version;
  bool ThisNode = false;
  static constexpr std::string_view kGoName = "plover.jsonNodeMetadata";
  // The third argument is the JSON key. "uptime,string" means that the number travels inside a
  // JSON string: "3600" decodes to 3600, while a bare 3600 fails the decoding of the whole list.
  static constexpr auto kFields = std::make_tuple(
      base::F("ClusterCompatibility", &jsonNodeMetadata::ClusterCompatibility, "clusterCompatibility"),
      base::F("ClusterMembership", &jsonNodeMetadata::ClusterMembership, "clusterMembership"),
      base::F("RavelAPIBase", &jsonNodeMetadata::RavelAPIBase, "ravelApiBase"),
      base::F("Hostname", &jsonNodeMetadata::Hostname, "hostname"),
      base::F("InterestingStats", &jsonNodeMetadata::InterestingStats, "interestingStats"),
      base::F("MCDMemoryAllocated", &jsonNodeMetadata::MCDMemoryAllocated, "mcdMemoryAllocated"),
      base::F("MCDMemoryReserved", &jsonNodeMetadata::MCDMemoryReserved, "mcdMemoryReserved"),
      base::F("MemoryFree", &jsonNodeMetadata::MemoryFree, "memoryFree"),
      base::F("MemoryTotal", &jsonNodeMetadata::MemoryTotal, "memoryTotal"),
      base::F("OS", &jsonNodeMetadata::OS, "os"), base::F("Ports", &jsonNodeMetadata::Ports, "ports"),
      base::F("Status", &jsonNodeMetadata::Status, "status"),
      base::F("Uptime", &jsonNodeMetadata::Uptime, "uptime,string"),
      base::F("Version", &jsonNodeMetadata::Version, "version"),
      base::F("ThisNode", &jsonNodeMetadata::ThisNode, "thisNode"));
};

struct jsonClusterCfg {
  std::vector<jsonNodeMetadata> Nodes;
  static constexpr std::string_view kGoName = "plover.jsonClusterCfg";
  static constexpr auto kFields = std::make_tuple(base::F("Nodes", &jsonClusterCfg::Nodes, "nodes"));
};

// Puts a getter into a controller with no meter, keyspace or service name. opController is a plain
// pointer to mgr, so the manager must outlive the controller; the callers' getters capture the
// handle they reach it through.
template <class P>
providerController<std::shared_ptr<P>> unnamedController(connectionManager& mgr,
                                                         std::function<base::Result<std::shared_ptr<P>>()> get) {
  return {.get = std::move(get), .opController = &mgr, .meter = nullptr, .keyspace = nullptr, .service = ""};
}

}  // namespace

// Several service numbers can map to the same empty text, so the result is not a unique key; both
// marshal functions group by it before they write. The test goldens depend on these exact words.
std::string serviceName(ServiceType service) {
  switch (service) {
    case quillon::MemdService: return "kv";
    case quillon::MgmtService: return "mgmt";
    case quillon::CapiService: return "views";
    case quillon::QervaService: return "query";
    case quillon::FtsService: return "search";
    case quillon::WrenqService: return "analytics";
    default: return "";
  }
}

void PingResult::MarshalJSON(base::JsonWriter& w) const {
  // Two services without a name share the empty one, so the lists are gathered first.
  std::map<std::string, std::vector<const EndpointPingReport*>> named;
  // operator[] creates the list even when a service has no reports, so that service is still
  // written, as []. The pointers refer into Services, which stays unchanged during this const
  // call.
  for (const auto& [service, reports] : Services) {
    auto& list = named[serviceName(service)];
    for (const EndpointPingReport& r : reports) list.push_back(&r);
  }
  w.BeginObject();
  header(w, sdk_, ID);
  // With no services at all the key is left out, whereas marshalAt writes an empty "services"
  // object in that case.
  if (!named.empty()) {
    w.Key("services").BeginObject();
    // std::map iterates by name, so the output order is alphabetical and not by service number:
    // the empty name first, then "kv", "mgmt", "query".
    for (const auto& [name, reports] : named) {
      w.Key(name).BeginArray();
      for (const EndpointPingReport* r : reports) {
        w.BeginObject();
        textIfSet(w, "id", r->ID);
        textIfSet(w, "local", r->Local);
        textIfSet(w, "remote", r->Remote);
        textIfSet(w, "state", pingStateName(r->State));
        textIfSet(w, "error", r->Error);
        textIfSet(w, "namespace", r->Namespace);
        w.Key("latency_us").Int(r->Latency.count());  // nanoseconds, as peers read it
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

// Takes the clock reading as a parameter so that ages can be reproduced; all entries of one report
// are measured against the same instant.
void DiagnosticsResult::marshalAt(base::JsonWriter& w, std::chrono::system_clock::time_point now) const {
  std::map<std::string, std::vector<const EndPointDiagnostics*>> named;
  // Groups by each entry's Type and ignores the key it was stored under. A key with an empty list
  // therefore adds nothing: Services holding just an empty "kv" gives "services":{}.
  for (const auto& [key, entries] : Services)
    for (const EndPointDiagnostics& e : entries) named[serviceName(e.Type)].push_back(&e);
  w.BeginObject();
  header(w, sdk_, ID);
  w.Key("services").BeginObject();
  for (const auto& [name, entries] : named) {
    w.Key(name).BeginArray();
    for (const EndPointDiagnostics* e : entries) {
      w.BeginObject();
      textIfSet(w, "id", e->ID);
      // No activity yet: left out rather than the time since the epoch.
      if (e->LastActivity != std::chrono::system_clock::time_point{}) {
        // An age of exactly zero is left out like a missing one. A LastActivity later than now
        // gives a negative number, which is written.
        const int64_t since = std::chrono::duration_cast<base::Duration>(now - e->LastActivity).count();
        if (since != 0) w.Key("last_activity_us").Int(since);
      }
      textIfSet(w, "remote", e->Remote);
      textIfSet(w, "local", e->Local);
      textIfSet(w, "state", endpointStateName(e->State));
      textIfSet(w, "namespace", e->Namespace);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("state").String(clusterStateName(State));
  w.EndObject();
}

// Runs one ping over the services asked for and copies the core's answer. The span opens first, so
// it also covers the early error returns; the ID is settled before anything is sent.
base::Result<PingResult> diagnosticsProviderCore::Ping(const PingOptions& opts) {
  scopedSpan span(tracer->createSpan(opts.ParentSpan, "ping", "kv"));

  // One clock reading serves all six deadlines. With opts.Timeout at 2s each is now + 2s; with
  // zero, a KVTimeout of 1s and a ViewTimeout of 2s give now + 1s and now + 2s.
  const auto now = std::chrono::steady_clock::now();
  auto due = [&](base::Duration own) { return base::DueAfter(now, opts.Timeout != base::Duration::zero() ? opts.Timeout : own); };
  quillon::PingOptions coreOpts;
  coreOpts.TraceContext = span->Context();
  coreOpts.KVDeadline = due(timeouts.KVTimeout);
  coreOpts.CapiDeadline = due(timeouts.ViewTimeout);
  coreOpts.QERVADeadline = due(timeouts.QueryTimeout);
  coreOpts.WrenqDeadline = due(timeouts.AnalyticsTimeout);
  coreOpts.FtsDeadline = due(timeouts.SearchTimeout);
  coreOpts.MgmtDeadline = due(timeouts.ManagementTimeout);
  // Deadlines are set for all six services whatever this list holds; the list alone tells the core
  // which ones to ping.
  coreOpts.ServiceTypes = opts.ServiceTypes;

  base::Result<std::string> id = reportID(opts.ReportID);
  if (!id) return std::unexpected(id.error());

  // The core's ping reports through a callback; the wrapper turns that into a result returned
  // here, so the rest of the method can read it directly.
  diagnosticsProviderWrapper wrapper(*core);
  base::Result<quillon::PingResult> res = wrapper.Ping(opts.Context, std::move(coreOpts));
  if (!res) return std::unexpected(res.error());

  PingResult out;
  out.ID = std::move(*id);
  out.sdk_ = kReportSDK;
  for (const auto& [service, endpoints] : res->Services) {
    // Creates the entry before looking at the endpoints, so a service that answered with none
    // still appears in the report.
    auto& list = out.Services[service];
    for (const quillon::EndpointPingResult& e : endpoints) {
      // The State cast relies on PingState having the same numbers as the core's enum; renumbering
      // either side would mislabel reports without a compile error. A missing error becomes the
      // empty text, which the JSON leaves out.
      list.push_back({.ID = e.ID,
                      .Local = "",
                      .Remote = e.Endpoint,
                      .State = static_cast<PingState>(e.State),
                      .Error = e.Error ? e.Error.Message() : std::string(),
                      .Namespace = e.Scope,
                      .Latency = e.Latency});
    }
  }
  return out;
}

// Opens no span and takes no deadline, because it only reads the state of connections the core
// already has.
base::Result<DiagnosticsResult> diagnosticsProviderCore::Diagnostics(const DiagnosticsOptions& opts) {
  base::Result<std::string> id = reportID(opts.ReportID);
  if (!id) return std::unexpected(id.error());
  diagnosticsProviderWrapper wrapper(*core);
  base::Result<quillon::DiagnosticInfo> info = wrapper.Diagnostics(quillon::DiagnosticsOptions{});
  if (!info) return std::unexpected(info.error());

  DiagnosticsResult out;
  out.ID = std::move(*id);
  out.sdk_ = kReportSDK;
  // As with the endpoint states below, the cast needs both enums to keep equal numbers.
  out.State = static_cast<ClusterState>(info->State);
  auto& kv = out.Services["kv"];  // present even without connections
  for (const quillon::MemdConnInfo& c : info->MemdConns) {
    kv.push_back({.Type = ServiceTypeKeyValue,
                  .ID = c.ID,
                  .Local = c.LocalAddr,
                  .Remote = c.RemoteAddr,
                  .LastActivity = c.LastActivity,
                  .State = static_cast<EndpointState>(c.State),
                  .Namespace = c.Scope});
  }
  return out;
}

// Fetches the node list in one management request and converts it. The steps fail in order:
// drawing the ID, the executor, the status, reading the body, decoding; the first failure is
// returned.
base::Result<std::vector<NodeMetadata>> internalProviderCore::GetNodesMetadata(const GetNodesMetadataOptions& opts) {
  const std::string path = "/pools/default";
  scopedSpan span(tracer->createSpan(opts.ParentSpan, "internal_get_nodes_metadata", "management"));
  span->SetAttribute("db.operation", "GET " + path);

  base::Result<std::string> uuid = base::NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  mgmtRequest req;
  req.Service = ServiceTypeManagement;
  req.Method = "GET";
  req.Path = path;
  // Marks the request as safe to repeat, which holds because a GET changes nothing on the server.
  req.IsIdempotent = true;
  req.UniqueID = std::move(*uuid);
  req.Timeout = opts.Timeout;
  req.RetryStrategy = opts.RetryStrategy;
  req.parentSpanCtx = span->Context();
  base::Result<mgmtResponse> resp = mgmt->executeMgmtRequest(opts.Context, req);
  if (!resp) return std::unexpected(resp.error());  // the executor's HTTP error, with the unique id
  // Only 200 is accepted; other 2xx answers are errors too, because the code below needs a JSON
  // body.
  if (resp->StatusCode != 200) return std::unexpected(makeMgmtBadStatusError("failed to get nodes metadata", &req, &*resp));

  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp->Body);
  // Closed before the read result is checked, so a failed read does not leave the body open.
  ensureBodyClosed(*resp->Body);
  if (!body) return std::unexpected(body.error());
  jsonClusterCfg cfg;
  if (base::Result<void> r = base::Unmarshal(*body, cfg); !r) return std::unexpected(r.error());

  std::vector<NodeMetadata> nodes;
  nodes.reserve(cfg.Nodes.size());
  // Taken by non-const reference so the texts and maps can be moved out; cfg is local and not read
  // again afterwards.
  for (jsonNodeMetadata& n : cfg.Nodes) {
    nodes.push_back({.ClusterCompatibility = n.ClusterCompatibility,
                     .ClusterMembership = std::move(n.ClusterMembership),
                     .RavelAPIBase = std::move(n.RavelAPIBase),
                     .Hostname = std::move(n.Hostname),
                     .InterestingStats = std::move(n.InterestingStats),
                     .MCDMemoryAllocated = n.MCDMemoryAllocated,
                     .MCDMemoryReserved = n.MCDMemoryReserved,
                     .MemoryFree = n.MemoryFree,
                     .MemoryTotal = n.MemoryTotal,
                     .OS = std::move(n.OS),
                     .Ports = std::move(n.Ports),
                     .Status = std::move(n.Status),
                     .Uptime = n.Uptime,
                     .Version = std::move(n.Version),
                     .ThisNode = n.ThisNode});
  }
  return nodes;
}

// A null opts means defaults. The lambda may capture opts by reference, since it runs before
// autoOpControl returns its result.
base::Result<std::vector<NodeMetadata>> InternalCluster::GetNodesMetadata(const GetNodesMetadataOptions* opts) const {
  return autoOpControl<std::vector<NodeMetadata>>(controller_, "", [&](std::shared_ptr<internalProvider>& p) {
    const GetNodesMetadataOptions none;
    return p->GetNodesMetadata(opts ? *opts : none);
  });
}

// Asks the manager by bucket name on each call instead of keeping an agent. It does not go through
// autoOpControl, so it does not count as an active operation.
base::Result<std::shared_ptr<coreBucketAgent>> InternalBucket::IORouter() const {
  return bucket_->connectionMgr()->connection(bucket_->Name());
}

// The return type is written plover::CapabilityStatus because inside the class the bare name means
// this method. The enum has a fixed underlying type, so a caller can pass any 32-bit number; 0 or
// 4 reaches default and returns before the bucket is touched.
base::Result<plover::CapabilityStatus> InternalBucket::CapabilityStatus(Capability cap) const {
  quillon::BucketCapability core{};
  switch (cap) {
    case CapabilityDurableWrites: core = quillon::BucketCapabilityDurableWrites; break;
    case CapabilityCreateAsDeleted: core = quillon::BucketCapabilityCreateAsDeleted; break;
    case CapabilityReplaceBodyWithXattr: core = quillon::BucketCapabilityReplaceBodyWithXattr; break;
    default: return CapabilityStatusUnsupported;
  }
  return bucketCapabilityStatus(core);
}

base::Result<plover::CapabilityStatus> InternalBucket::bucketCapabilityStatus(quillon::BucketCapability cap) const {
  base::Result<std::shared_ptr<kvCapabilityVerifier>> verifier = bucket_->getKvCapabilitiesProvider();
  if (!verifier) return std::unexpected(verifier.error());  // the status is then unknown
  return (*verifier)->BucketCapabilityStatus(cap);
}

// ---- The public entries.

base::Result<PingResult> Cluster::Ping(const PingOptions* opts) const {
  auto controller = unnamedController<diagnosticsProvider>(
      *connectionMgr, [mgr = connectionMgr] { return mgr->getDiagnosticsProvider(""); });
  return autoOpControl<PingResult>(controller, "", [&](std::shared_ptr<diagnosticsProvider>& p) {
    const PingOptions none;
    return p->Ping(opts ? *opts : none);
  });
}

base::Result<DiagnosticsResult> Cluster::Diagnostics(const DiagnosticsOptions* opts) const {
  auto controller = unnamedController<diagnosticsProvider>(
      *connectionMgr, [mgr = connectionMgr] { return mgr->getDiagnosticsProvider(""); });
  return autoOpControl<DiagnosticsResult>(
      controller, "", [&](std::shared_ptr<diagnosticsProvider>& p) -> base::Result<DiagnosticsResult> {
        // A copy, since the ID is filled in here; the caller's options stay as they were. The core
        // provider then finds an ID present and draws none.
        DiagnosticsOptions o = opts ? *opts : DiagnosticsOptions{};
        if (o.ReportID.empty()) {
          base::Result<std::string> id = base::NewUUID();
          if (!id) return std::unexpected(id.error());
          o.ReportID = std::move(*id);
        }
        return p->Diagnostics(o);
      });
}

// The returned view holds the getter with its own copy of connectionMgr and no reference to this
// Cluster object.
InternalCluster Cluster::Internal() const {
  return InternalCluster(unnamedController<internalProvider>(
      *connectionMgr, [mgr = connectionMgr] { return mgr->getInternalProvider(); }));
}

base::Result<PingResult> Bucket::Ping(const PingOptions* opts) const {
  // The getter holds this shared pointer, so the bucket, and with it params_, lives as long as the
  // controller. shared_from_this requires that a shared_ptr already owns the bucket.
  auto self = shared_from_this();
  auto controller = unnamedController<diagnosticsProvider>(*params_.connectionManager,
                                                           [self] { return self->getDiagnosticsProvider(); });
  return autoOpControl<PingResult>(controller, "", [&](std::shared_ptr<diagnosticsProvider>& p) {
    const PingOptions none;
    return p->Ping(opts ? *opts : none);
  });
}

// The view shares ownership, so it stays usable after the caller drops its own Bucket pointer.
InternalBucket Bucket::Internal() const { return InternalBucket(shared_from_this()); }

}  // namespace plover
