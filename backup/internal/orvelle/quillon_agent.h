// The core-client agent each key-value writer of a restore owns, and the two retry strategies the
// restore hands to the core client: QuillonRetryStrategy for the agent's readiness wait and
// PoolRetryStrategy for the writes.
//
// NewQuillonAgent reads its settings from the environment each time it is called, connects and
// blocks its caller until the key-value service is ready (degraded is enough) or 60 s have
// passed. The strategies are immutable and may serve many requests at once. QuillonAgent, the
// adapter over the core client's agent, may be used from any thread, as the agent itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/operation.h"
#include "base/error.h"
#include "quillon/agent/agent.h"
#include "quillon/agent/agent_config.h"
#include "quillon/core/retry.h"
#include "quillon/core/retry_reason.h"
#include "toolshed/http/tls/tls.h"

namespace backup::orvelle {

inline constexpr char kEnvDisableDecompression[] = "OV_MEMCACHED_DISABLE_DECOMPRESSION";
inline constexpr char kEnvUseCompression[] = "OV_MEMCACHED_USE_COMPRESSION";
inline constexpr char kEnvQueueSize[] = "OV_QUILLON_QUEUE_SIZE";
inline constexpr char kEnvBootstrapRetries[] = "OV_QUILLON_MAX_BOOTSTRAP_REQUEST_RETRIES";

// Retries a request that may be retried (idempotent, a reason that allows non-idempotent retries,
// or a socket closed in flight) while its retry count is at most retries + 1; 500 ms x 3^count,
// at most 30 s.
class QuillonRetryStrategy final : public quillon::RetryStrategy {
 public:
  explicit QuillonRetryStrategy(uint32_t retries);
  std::shared_ptr<const quillon::RetryAction> RetryAfter(const quillon::RetryRequest& req,
                                                         const quillon::RetryReason& reason) const override;
  uint32_t retries() const { return retries_; }

 private:
  const quillon::BackoffCalculator calculator_;
  const uint32_t retries_;
};
// Retries from "OV_QUILLON_MAX_BOOTSTRAP_REQUEST_RETRIES" (default 3; logged when set).
std::shared_ptr<QuillonRetryStrategy> NewQuillonRetryStrategy();

// Error-map, temporary-failure, overload and bucket-not-ready reasons are retried at any count;
// others while the count is below retries and the request may be retried. 50 ms x 2^count, at
// most 2.5 s.
class PoolRetryStrategy final : public quillon::RetryStrategy {
 public:
  explicit PoolRetryStrategy(uint32_t retries);
  std::shared_ptr<const quillon::RetryAction> RetryAfter(const quillon::RetryRequest& req,
                                                         const quillon::RetryReason& reason) const override;

 private:
  const quillon::BackoffCalculator calculator_;
  const uint32_t retries_;
};
std::shared_ptr<PoolRetryStrategy> NewPoolRetryStrategy(uint32_t retries);

// The agent's root-certificate function: none without a TLS configuration or when it has neither
// roots nor skips verification; one that supplies no pool (the core client then verifies nothing,
// as the configuration asked) when it skips verification; else one that supplies its roots.
quillon::RootCAProvider newQuillonCertPoolFunc(const toolshed::http::tls::Config* tls);

// The agent's queue size when "OV_QUILLON_QUEUE_SIZE" is unset, from the machine's total memory
// as a byte count: 512 up to 8,389,000, 1024 up to 16,780,000, else 4096 (so 4096 on any real
// machine; whether the bounds were meant in KiB is an open question, kept as bytes).
int64_t defaultQueueSize(uint64_t totalMemoryBytes);

// The agent's configuration from the environment, the provider and the connection string (steps
// that log their settings; "failed to populate agent config: %w").
base::Result<quillon::AgentConfig> quillonAgentConfig(const std::string& host, const std::string& bucket,
                                                      const std::shared_ptr<auth::BaseProvider>& provider,
                                                      const toolshed::http::tls::Config* tls);

// MemcachedAgent over the core client's agent.
class QuillonAgent final : public MemcachedAgent {
 public:
  explicit QuillonAgent(std::unique_ptr<quillon::Agent> agent) : agent_(std::move(agent)) {}
  base::Error Close() override { return agent_->Close(); }
  base::Result<quillon::ConfigSnapshot> ConfigSnapshot() const override { return agent_->ConfigSnapshot(); }
  quillon::OpResult Delete(quillon::DeleteOptions opts, quillon::DeleteCallback cb) override {
    return agent_->Delete(std::move(opts), std::move(cb));
  }
  quillon::OpResult DeleteMeta(quillon::DeleteMetaOptions opts, quillon::DeleteMetaCallback cb) override {
    return agent_->DeleteMeta(std::move(opts), std::move(cb));
  }
  bool HasCollectionsSupport() const override { return agent_->HasCollectionsSupport(); }
  quillon::OpResult Set(quillon::SetOptions opts, quillon::StoreCallback cb) override {
    return agent_->Set(std::move(opts), std::move(cb));
  }
  quillon::OpResult SetMeta(quillon::SetMetaOptions opts, quillon::SetMetaCallback cb) override {
    return agent_->SetMeta(std::move(opts), std::move(cb));
  }
  // The agent's statistics, forwarded unchanged.
  quillon::OpResult Stats(quillon::StatsOptions opts, quillon::StatsCallback cb) override {
    return agent_->Stats(std::move(opts), std::move(cb));
  }

 private:
  const std::unique_ptr<quillon::Agent> agent_;
};

// Connects to the cluster's key-value service (host: its connection string) and waits until it is
// ready. Failures: "failed to populate agent config: %w", "failed to create quillon agent: %w",
// "failed to ensure agent is connect to the cluster: %w", "agent failed to connect to the
// cluster: %w"; an agent created before a failure is closed.
base::Result<std::unique_ptr<MemcachedAgent>> NewQuillonAgent(const std::string& host, const std::string& bucket,
                                                              const std::shared_ptr<auth::BaseProvider>& provider,
                                                              const toolshed::http::tls::Config* tls);

}  // namespace backup::orvelle
