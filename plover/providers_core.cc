#include "plover/providers_core.h"

#include <utility>

#include "plover/errors.h"

namespace plover {
namespace {

// The real group; the configuration outlives it, as the core client requires.
class realAgentGroup final : public coreAgentGroup, public std::enable_shared_from_this<realAgentGroup> {
 public:
  realAgentGroup(std::shared_ptr<quillon::AgentGroupConfig> config, std::unique_ptr<quillon::AgentGroup> group)
      : config_(std::move(config)), group_(std::move(group)) {}

  base::Error OpenBucket(const std::string& bucketName) override { return group_->OpenBucket(bucketName); }
  std::shared_ptr<coreBucketAgent> GetAgent(const std::string& bucketName) override;
  base::Error Close() override { return group_->Close(); }
  quillon::ClusterLabels ClusterLabels() override { return group_->Internal().ClusterLabels(); }
  quillon::CapabilityStatus SearchCapabilityStatus(quillon::SearchCapability cap) override {
    return group_->Internal().SearchCapabilityStatus(cap);
  }
  quillon::OpResult SearchQuery(quillon::SearchQueryOptions opts, quillon::SearchQueryCallback cb) override {
    return group_->SearchQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline deadline,
                                                                   quillon::WaitUntilReadyOptions opts,
                                                                   quillon::WaitUntilReadyCallback cb) override {
    return group_->WaitUntilReady(deadline, std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest req,
                                                                  quillon::DoHTTPRequestCallback cb) override {
    return group_->DoHTTPRequest(std::move(req), std::move(cb));
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) override {
    return group_->Diagnostics(opts);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts, quillon::PingCallback cb) override {
    return group_->Ping(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> AnalyticsQuery(quillon::AnalyticsQueryOptions opts,
                                                                   quillon::AnalyticsQueryCallback cb) override {
    return group_->AnalyticsQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> QERVAQuery(quillon::QERVAQueryOptions opts,
                                                               quillon::QERVAQueryCallback cb) override {
    return group_->QERVAQuery(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> PreparedQERVAQuery(quillon::QERVAQueryOptions opts,
                                                                       quillon::QERVAQueryCallback cb) override {
    return group_->PreparedQERVAQuery(std::move(opts), std::move(cb));
  }

 private:
  std::shared_ptr<quillon::AgentGroupConfig> config_;  // declared first: destroyed after the group
  std::unique_ptr<quillon::AgentGroup> group_;
};

// A bound agent stays bound until its group is destroyed, which the shared group prevents.
class realBucketAgent final : public coreBucketAgent {
 public:
  realBucketAgent(std::shared_ptr<realAgentGroup> group, quillon::Agent* agent)
      : group_(std::move(group)), agent_(agent) {}

  quillon::CapabilityStatus BucketCapabilityStatus(quillon::BucketCapability cap) override {
    return agent_->Internal().BucketCapabilityStatus(cap);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> WaitUntilReady(quillon::WaitUntilReadyDeadline deadline,
                                                                   quillon::WaitUntilReadyOptions opts,
                                                                   quillon::WaitUntilReadyCallback cb) override {
    return agent_->WaitUntilReady(deadline, std::move(opts), std::move(cb));
  }
  quillon::Agent* agent() override { return agent_; }
  base::Result<std::shared_ptr<quillon::PendingOp>> DoHTTPRequest(quillon::HTTPRequest req,
                                                                  quillon::DoHTTPRequestCallback cb) override {
    return agent_->DoHTTPRequest(std::move(req), std::move(cb));
  }
  base::Result<quillon::DiagnosticInfo> Diagnostics(const quillon::DiagnosticsOptions& opts) override {
    return agent_->Diagnostics(opts);
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> Ping(quillon::PingOptions opts, quillon::PingCallback cb) override {
    return agent_->Ping(std::move(opts), std::move(cb));
  }
  base::Result<std::shared_ptr<quillon::PendingOp>> ViewQuery(quillon::ViewQueryOptions opts,
                                                              quillon::ViewQueryCallback cb) override {
    return agent_->ViewQuery(std::move(opts), std::move(cb));
  }

 private:
  std::shared_ptr<realAgentGroup> group_;
  quillon::Agent* agent_;  // never null
};

std::shared_ptr<coreBucketAgent> realAgentGroup::GetAgent(const std::string& bucketName) {
  quillon::Agent* agent = group_->GetAgent(bucketName);
  if (agent == nullptr) return nullptr;
  return std::make_shared<realBucketAgent>(shared_from_this(), agent);
}

}  // namespace

base::Result<std::shared_ptr<coreAgentGroup>> createCoreAgentGroup(std::shared_ptr<quillon::AgentGroupConfig> config) {
  auto group = quillon::CreateAgentGroup(config.get());
  if (!group) return std::unexpected(std::move(group).error());
  return std::make_shared<realAgentGroup>(std::move(config), std::move(*group));
}

base::Error transactionsProviderCore::Init(const TransactionsConfig&, Cluster&) { return {}; }

base::Error transactionsProviderCore::Close() { return {}; }

base::Result<TransactionResult> transactionsProviderCore::Run(const AttemptFunc&, const TransactionOptions*) {
  return std::unexpected(base::Wrap("transactions are not built yet", ErrFeatureNotAvailable));
}

}  // namespace plover
