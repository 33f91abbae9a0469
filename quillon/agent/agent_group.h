// The agent group: the core client's handle on one cluster for a caller that works with several
// buckets. One Agent per opened bucket, plus the cluster agent (cluster_agent.h) that serves every
// cluster-level request and is fed configurations by all of them. Until the first bucket is opened
// a global agent, bound under the configuration's bucket name and never handed out, bootstraps and
// feeds the cluster agent; the first OpenBucket unbinds it (when bound under the empty name) and
// closes it on a task of its own.
//
// Two OpenBucket calls for one name at once bind one agent: the later one closes the agent it
// built and reports success. Close is final: the agents and the cluster agent are closed once, the
// closed agents stay bound (GetAgent still returns them), and a second Close returns no error and
// closes nothing. Cluster-level requests (query, analytics, search, generic HTTP, ping,
// wait-until-ready) go to the cluster agent; views go through a bucket's agent (GetAgent).
//
// Thread safety: every method may be called from any thread. agentsLock guards boundAgents and
// configLock the caller's configuration; no path holds both. Close holds agentsLock while it
// closes the agents one after the other. Paths that call the agents outside agentsLock share them,
// so an agent unbound meanwhile (the global one) lives until they are done. The configuration
// passed to CreateAgentGroup is kept by pointer and must outlive the group; ReconfigureSecurity
// writes into it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "quillon/agent/agent.h"
#include "quillon/agent/agent_config.h"
#include "quillon/agent/cluster_agent.h"
#include "quillon/ops/diagnostics.h"

namespace quillon {

struct AgentGroupConfig {
  quillon::AgentConfig AgentConfig{};

  base::Error FromConnStr(std::string_view connStr) { return AgentConfig.FromConnStr(connStr); }
  quillon::AgentConfig redacted() const { return AgentConfig.redacted(); }
};

class AgentGroup;

class AgentGroupInternal {
 public:
  explicit AgentGroupInternal(AgentGroup& group) : agentGroup(group) {}
  // Both empty before any configuration, and always when neither a tracer nor a meter is set.
  quillon::ClusterLabels ClusterLabels() const;
  // The cluster agent's search capabilities: unknown until a configuration has reached it.
  CapabilityStatus SearchCapabilityStatus(SearchCapability cap) const;

 private:
  AgentGroup& agentGroup;
};

class AgentGroup {
 public:
  ~AgentGroup();
  AgentGroup(const AgentGroup&) = delete;
  AgentGroup& operator=(const AgentGroup&) = delete;

  // An empty name fails with "bucket name cannot be empty"; a bucket already open changes nothing.
  base::Error OpenBucket(const std::string& bucketName);
  // None for the empty name (the global agent is never handed out) and for a bucket not opened.
  Agent* GetAgent(const std::string& bucketName) const;
  // The first agent error; every agent is closed all the same.
  base::Error Close();

  OpResult QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const;
  OpResult PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const;
  OpResult AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb) const;
  OpResult SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb) const;
  base::Result<std::shared_ptr<PendingOp>> DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) const;
  base::Result<std::shared_ptr<PendingOp>> WaitUntilReady(WaitUntilReadyDeadline deadline, WaitUntilReadyOptions opts,
                                                          WaitUntilReadyCallback cb) const;
  // The cluster agent's: the key-value and views services are refused.
  base::Result<std::shared_ptr<PendingOp>> Ping(PingOptions opts, PingCallback cb) const;
  // The bound agents' reports merged (mergeDiagnostics); synchronous.
  base::Result<DiagnosticInfo> Diagnostics(const DiagnosticsOptions& opts) const;

  // Stores Auth and AuthMechanisms in the configuration first, so that they stay even when the
  // TLS settings are refused; then every agent and the cluster agent, their errors joined.
  base::Error ReconfigureSecurity(const ReconfigureSecurityOptions& opts);
  base::Error Reauthenticate(const ReauthenticateOptions& opts);

  AgentGroupInternal Internal() { return AgentGroupInternal(*this); }

 private:
  friend class AgentGroupInternal;
  friend struct agentGroupTestPeer;
  friend base::Result<std::unique_ptr<AgentGroup>> CreateAgentGroup(AgentGroupConfig* config);
  explicit AgentGroup(AgentGroupConfig* cfg) : config(cfg) {}

  // With agentsLock held: unbinds the agent under the empty name and closes it on a task.
  void closeGlobalAgentLocked();
  std::vector<std::shared_ptr<Agent>> agentsCopy() const;

  // Outlives the agents, whose managers point at it until they are unregistered.
  std::unique_ptr<clusterAgent> cluster;

  mutable std::mutex agentsLock;  // guards boundAgents
  std::map<std::string, std::shared_ptr<Agent>> boundAgents;

  mutable std::mutex configLock;  // guards *config
  AgentGroupConfig* config;

  std::atomic<bool> closed{false};
  base::WaitGroup tasks;  // the background closes of the global agent
};

// The group's Diagnostics over the bound agents' reports, in the order given: the connections
// concatenated, the greatest ConfigRev (0 when all are below 0), online when every report is,
// offline when every report is, degraded otherwise (so degraded agents never add up to an offline
// group). Failed reports are skipped; with none left, the first error ("no agents available"
// without any report). Info is the diagnostics component's report (MemdConns, ConfigRev, State).
template <class Info>
base::Result<Info> mergeDiagnostics(const std::vector<base::Result<Info>>& reports) {
  if (reports.empty()) return std::unexpected(base::Error::New("no agents available"));
  base::Error first;
  Info merged{};
  merged.ConfigRev = 0;
  std::size_t got = 0;
  std::size_t online = 0;
  std::size_t offline = 0;
  for (const auto& r : reports) {
    if (!r) {
      if (!first) first = r.error();
      continue;
    }
    ++got;
    merged.MemdConns.insert(merged.MemdConns.end(), r->MemdConns.begin(), r->MemdConns.end());
    if (r->ConfigRev > merged.ConfigRev) merged.ConfigRev = r->ConfigRev;
    if (r->State == ClusterStateOnline) ++online;
    if (r->State == ClusterStateOffline) ++offline;
  }
  if (got == 0) return std::unexpected(first);
  merged.State = online == got ? ClusterStateOnline : offline == got ? ClusterStateOffline : ClusterStateDegraded;
  return merged;
}

// The global agent and the cluster agent; the agent's or the cluster agent's creation error
// unchanged, and then no group (and no agent) exists.
base::Result<std::unique_ptr<AgentGroup>> CreateAgentGroup(AgentGroupConfig* config);

}  // namespace quillon
