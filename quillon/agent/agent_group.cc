#include "quillon/agent/agent_group.h"

#include <utility>
#include <vector>

#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

void registerAgent(clusterAgent& cluster, Agent& agent) {
  AgentInternal in = agent.Internal();
  cluster.RegisterWith(*in.ConfigManager(), *in.KVDialer());
}

void unregisterAgent(clusterAgent& cluster, Agent& agent) {
  AgentInternal in = agent.Internal();
  cluster.UnregisterWith(*in.ConfigManager(), *in.KVDialer());
}

}  // namespace

base::Result<std::unique_ptr<AgentGroup>> CreateAgentGroup(AgentGroupConfig* config) {
  auto global = createAgent(config->AgentConfig);
  if (!global) return std::unexpected(global.error());
  std::unique_ptr<AgentGroup> g(new AgentGroup(config));
  auto cluster = createClusterAgent(clusterAgentConfig::From(config->AgentConfig));
  if (!cluster) return std::unexpected(cluster.error());  // the global agent closes as it goes
  g->cluster = std::move(*cluster);
  registerAgent(*g->cluster, **global);
  g->boundAgents.emplace(config->AgentConfig.BucketName, std::move(*global));
  return g;
}

AgentGroup::~AgentGroup() {
  (void)Close();
  tasks.Wait();
}

base::Error AgentGroup::OpenBucket(const std::string& bucketName) {
  if (bucketName.empty()) return wrapError(errInvalidArgument, "bucket name cannot be empty");
  if (GetAgent(bucketName) != nullptr) return {};

  AgentConfig agentCfg;
  {
    std::lock_guard guard(configLock);
    agentCfg = config->AgentConfig;
  }
  agentCfg.BucketName = bucketName;

  auto built = createAgent(agentCfg);
  if (!built) return built.error();
  std::shared_ptr<Agent> agent = std::move(*built);
  registerAgent(*cluster, *agent);

  {
    std::lock_guard guard(agentsLock);
    // A concurrent OpenBucket of the same name may have bound its agent meanwhile: that one stays,
    // so that no caller holds an agent that is later replaced and left open.
    if (boundAgents.find(bucketName) == boundAgents.end()) {
      boundAgents.emplace(bucketName, agent);
      closeGlobalAgentLocked();
      agent = nullptr;
    }
  }
  if (agent) {
    unregisterAgent(*cluster, *agent);
    (void)agent->Close();
  }
  return {};
}

void AgentGroup::closeGlobalAgentLocked() {
  auto it = boundAgents.find("");
  if (it == boundAgents.end()) return;
  std::shared_ptr<Agent> global(std::move(it->second));
  boundAgents.erase(it);
  tasks.Go([this, global] {
    unregisterAgent(*cluster, *global);
    if (auto err = global->Close()) LogInfof("failed to shut down global agent: {}", err);
  });
}

Agent* AgentGroup::GetAgent(const std::string& bucketName) const {
  if (bucketName.empty()) return nullptr;
  std::lock_guard guard(agentsLock);
  auto it = boundAgents.find(bucketName);
  return it == boundAgents.end() ? nullptr : it->second.get();
}

std::vector<std::shared_ptr<Agent>> AgentGroup::agentsCopy() const {
  std::lock_guard guard(agentsLock);
  std::vector<std::shared_ptr<Agent>> out;
  out.reserve(boundAgents.size());
  for (const auto& [name, agent] : boundAgents) out.push_back(agent);
  return out;
}

base::Error AgentGroup::Close() {
  if (closed.exchange(true)) return {};
  base::Error first;
  {
    std::lock_guard guard(agentsLock);
    for (auto& [name, agent] : boundAgents) {
      unregisterAgent(*cluster, *agent);
      if (auto err = agent->Close(); err && !first) first = err;
    }
  }
  (void)cluster->Close();
  return first;
}

OpResult AgentGroup::QERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const {
  return cluster->QERVAQuery(std::move(opts), std::move(cb));
}

OpResult AgentGroup::PreparedQERVAQuery(QERVAQueryOptions opts, QERVAQueryCallback cb) const {
  return cluster->PreparedQERVAQuery(std::move(opts), std::move(cb));
}

OpResult AgentGroup::AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb) const {
  return cluster->AnalyticsQuery(std::move(opts), std::move(cb));
}

OpResult AgentGroup::SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb) const {
  return cluster->SearchQuery(std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::DoHTTPRequest(HTTPRequest req, DoHTTPRequestCallback cb) const {
  return cluster->DoHTTPRequest(std::move(req), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::WaitUntilReady(WaitUntilReadyDeadline deadline,
                                                                     WaitUntilReadyOptions opts,
                                                                     WaitUntilReadyCallback cb) const {
  return cluster->WaitUntilReady(deadline, std::move(opts), std::move(cb));
}

base::Result<std::shared_ptr<PendingOp>> AgentGroup::Ping(PingOptions opts, PingCallback cb) const {
  return cluster->Ping(std::move(opts), std::move(cb));
}

base::Result<DiagnosticInfo> AgentGroup::Diagnostics(const DiagnosticsOptions& opts) const {
  std::vector<base::Result<DiagnosticInfo>> reports;
  for (const auto& agent : agentsCopy()) reports.push_back(agent->Diagnostics(opts));
  return mergeDiagnostics(reports);
}

base::Error AgentGroup::ReconfigureSecurity(const ReconfigureSecurityOptions& opts) {
  {
    std::lock_guard guard(configLock);
    SecurityConfig& sec = config->AgentConfig.SecurityConfig;
    if (opts.Auth) sec.Auth = opts.Auth;
    if (!opts.AuthMechanisms.empty()) sec.AuthMechanisms = opts.AuthMechanisms;
    if (opts.UseTLS && !opts.TLSRootCAProvider) {
      return wrapError(errInvalidArgument, "must provide TLSRootCAProvider when UseTLS is true");
    }
    sec.UseTLS = opts.UseTLS;
    sec.TLSRootCAProvider = opts.TLSRootCAProvider;
  }
  std::vector<base::Error> errs;
  for (const auto& agent : agentsCopy()) errs.push_back(agent->ReconfigureSecurity(opts));
  errs.push_back(cluster->ReconfigureSecurity(opts));
  return base::Join(std::move(errs));
}

base::Error AgentGroup::Reauthenticate(const ReauthenticateOptions& opts) {
  std::vector<base::Error> errs;
  for (const auto& agent : agentsCopy()) errs.push_back(agent->Reauthenticate(opts));
  return base::Join(std::move(errs));
}

ClusterLabels AgentGroupInternal::ClusterLabels() const { return agentGroup.cluster->ClusterLabels(); }

CapabilityStatus AgentGroupInternal::SearchCapabilityStatus(SearchCapability cap) const {
  return agentGroup.cluster->SearchCapabilityStatus(cap);
}

}  // namespace quillon
