// The core client's agent on a key-value server of 127.0.0.1 that authenticates nobody (bench/kv_sink),
// for the drivers that measure the agent: created with `connections` connections to the node and
// ready for key-value requests, or the error of either step, wrapped. The caller owns the agent
// and closes it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "quillon/agent/agent.h"
#include "quillon/agent/agent_config.h"
#include "quillon/core/auth_provider.h"
#include "quillon/ops/diagnostics.h"

namespace bench::kv {

// One empty pair: the agent then sends no SASL at all.
class noAuth final : public quillon::AuthProvider {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(
      const quillon::AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<quillon::UserPassPair>> Credentials(const quillon::AuthCredsRequest&) override {
    return std::vector<quillon::UserPassPair>{{"", ""}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

inline base::Result<std::unique_ptr<quillon::Agent>> ReadyAgent(int port, const std::string& bucket,
                                                                 const std::string& userAgent, int connections) {
  quillon::AgentConfig cfg;
  cfg.BucketName = bucket;
  cfg.UserAgent = userAgent;
  cfg.SecurityConfig.Auth = std::make_shared<noAuth>();
  cfg.KVConfig.PoolSize = connections;
  if (base::Error err = cfg.FromConnStr(fmt::format("orvelle://127.0.0.1:{}", port)))
    return std::unexpected(base::Wrap("connection string", err));
  base::Result<std::unique_ptr<quillon::Agent>> agent = quillon::createAgent(cfg);
  if (!agent) return std::unexpected(base::Wrap("agent", agent.error()));

  auto ready = base::Channel<base::Error>::New(1);
  auto op = (*agent)->WaitUntilReady(
      std::chrono::steady_clock::now() + std::chrono::seconds(30),
      quillon::WaitUntilReadyOptions{.DesiredState = quillon::ClusterStateOnline,
                                     .ServiceTypes = {quillon::MemdService}},
      [ready](const quillon::WaitUntilReadyResult*, const base::Error& err) { (void)ready.TrySend(err); });
  base::Error err = op ? base::Error() : op.error();
  if (!err) {
    base::Result<std::optional<base::Error>> got = ready.Receive(base::Context::Background());
    err = !got || !*got ? base::Error::New("no readiness answer") : **got;
  }
  if (err) {
    (void)(*agent)->Close();
    return std::unexpected(base::Wrap("agent not ready", err));
  }
  return agent;
}

}  // namespace bench::kv
