/*
 * Turns environment switches, a provider and a connection string into a configuration, creates an
 * agent from it, then blocks the caller until the key-value service answers. Each stage reports
 * failure as an error wrapped with its own context, and later stages do not run. The two retry
 * strategies look only at the request and the reason: a null action means give up, otherwise the
 * action carries a backoff worked out from the request's attempt count. Neither strategy keeps a
 * count of its own.
 */
#include "backup/internal/orvelle/quillon_agent.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "plumelog/plumelog.h"
#include "quillon/core/errors.h"
#include "quillon/ops/diagnostics.h"
#include "toolshed/environment/variable/variable.h"
#include "toolshed/utils/system/system.h"

namespace backup::orvelle {
namespace {

namespace env = toolshed::environment::variable;
using namespace std::chrono_literals;

std::shared_ptr<const quillon::RetryAction> after(base::Duration d) {
  return std::make_shared<quillon::WithDurationRetryAction>(d);
}

// A boolean switch, its line logged when the variable is set.
bool readSwitch(const char* name, const char* line, bool fallback) {
  // The optional keeps "unset" apart from "set to false": a held false still passes the next
  // check, so it is logged and returned instead of the fallback.
  std::optional<bool> v = env::GetBool(name);
  if (!v) return fallback;
  plumelog::Log("{}{}", line, *v);
  return *v;
}

// Reasons are compared by address, not by content, so a match needs the library's own reason
// objects; a copy of one would not be recognised.
bool alwaysRetried(const quillon::RetryReason& reason) {
  return &reason == &quillon::KVErrMapRetryReason || &reason == &quillon::KVTemporaryFailureRetryReason ||
         &reason == &quillon::PipelineOverloadedRetryReason || &reason == &quillon::BucketNotReadyReason;
}

}  // namespace

QuillonRetryStrategy::QuillonRetryStrategy(uint32_t retries)
    : calculator_(quillon::ExponentialBackoff(500 * base::kMillisecond, 30 * base::kSecond, 3)), retries_(retries) {}

std::shared_ptr<const quillon::RetryAction> QuillonRetryStrategy::RetryAfter(const quillon::RetryRequest& req,
                                                                             const quillon::RetryReason& reason) const {
  // A socket closed in flight is let through even for a request that is not idempotent and a
  // reason that does not allow it; the other reasons depend on the first two tests.
  const bool retriable = req.Idempotent() || reason.AllowsNonIdempotentRetry() ||
                         &reason == &quillon::SocketCloseInFlightRetryReason;
  // In 64 bits, so that the largest retries setting does not wrap to 0.
  if (!retriable || uint64_t{req.RetryAttempts()} > uint64_t{retries_} + 1) return nullptr;
  // With retries at 3, counts 0 to 4 wait 500, 1500, 4500, 13500 and 30000 ms (the last is 40500
  // before the cap), and count 5 has already returned null.
  return after(calculator_(req.RetryAttempts()));
}

std::shared_ptr<QuillonRetryStrategy> NewQuillonRetryStrategy() {
  // Stays in force, with nothing logged, when the variable is unset.
  uint32_t retries = 3;
  if (std::optional<int64_t> v = env::GetInt(kEnvBootstrapRetries)) {
    retries = static_cast<uint32_t>(*v);
    plumelog::Log("(Orvelle) (Quillon) Set quillon max bootstrap request retries to: {}", retries);
  }
  return std::make_shared<QuillonRetryStrategy>(retries);
}

PoolRetryStrategy::PoolRetryStrategy(uint32_t retries)
    : calculator_(quillon::ExponentialBackoff(50 * base::kMillisecond, 2500 * base::kMillisecond, 2)),
      retries_(retries) {}

std::shared_ptr<const quillon::RetryAction> PoolRetryStrategy::RetryAfter(const quillon::RetryRequest& req,
                                                                          const quillon::RetryReason& reason) const {
  // Must come before the limit and the idempotence test, since these reasons pass both. The wait
  // still grows with the count, up to the cap.
  if (alwaysRetried(reason)) return after(calculator_(req.RetryAttempts()));
  // With retries at 5, counts 0 to 4 go on and count 5 stops; with 0, no request gets past this
  // line.
  if (req.RetryAttempts() >= retries_ || (!req.Idempotent() && !reason.AllowsNonIdempotentRetry())) return nullptr;
  return after(calculator_(req.RetryAttempts()));
}

std::shared_ptr<PoolRetryStrategy> NewPoolRetryStrategy(uint32_t retries) {
  return std::make_shared<PoolRetryStrategy>(retries);
}

quillon::RootCAProvider newQuillonCertPoolFunc(const toolshed::http::tls::Config* tls) {
  // An empty function, which callers can test for, differs from a function that returns a null
  // pool.
  if (tls == nullptr || (!tls->root_cas && !tls->insecure_skip_verify)) return {};
  // Tested before the roots are used, so a configuration with both set yields no pool.
  if (tls->insecure_skip_verify) return [] { return std::shared_ptr<const toolshed::http::tls::CertPool>(); };
  // Captures the roots by value and not the tls pointer, so the function does not depend on the
  // configuration object still existing when it is called.
  return [roots = tls->root_cas] { return roots; };
}

int64_t defaultQueueSize(uint64_t totalMemoryBytes) {
  if (totalMemoryBytes <= 8'389'000) return 512;
  if (totalMemoryBytes <= 16'780'000) return 1024;
  return 4096;
}

base::Result<quillon::AgentConfig> quillonAgentConfig(const std::string& host, const std::string& bucket,
                                                      const std::shared_ptr<auth::BaseProvider>& provider,
                                                      const toolshed::http::tls::Config* tls) {
  // Both switches default to true, so with neither variable set values are compressed and
  // decompression is disabled.
  const bool disableDecompression =
      readSwitch(kEnvDisableDecompression, "(Pool) Set disable decompression to: ", true);
  const bool useCompression = readSwitch(kEnvUseCompression, "(Pool) Set use compression to: ", true);

  quillon::AgentConfig cfg;
  cfg.KVConfig.ConnectTimeout = 60 * base::kSecond;
  cfg.KVConfig.ServerWaitBackoff = 2500 * base::kMillisecond;
  if (std::optional<int64_t> size = env::GetInt(kEnvQueueSize)) {
    plumelog::Log("(Pool) Set quillon agent queue size to: {}", *size);
    cfg.KVConfig.MaxQueueSize = *size;
  } else {
    // If the total memory cannot be read it counts as 0, which gives the smallest queue, 512.
    cfg.KVConfig.MaxQueueSize = defaultQueueSize(toolshed::utils::system::TotalMemory().value_or(0));
  }

  cfg.BucketName = bucket;
  // The provider is dereferenced here, so it must not be null; tls, in contrast, may be.
  cfg.UserAgent = provider->GetUserAgent();
  cfg.SecurityConfig.TLSRootCAProvider = newQuillonCertPoolFunc(tls);
  cfg.SecurityConfig.Auth = std::make_shared<auth::QuillonProvider>(provider);
  cfg.CompressionConfig = {.Enabled = useCompression, .DisableDecompression = disableDecompression, .MinSize = 0,
                           .MinRatio = 0};
  cfg.IoConfig = {};
  // Has to follow the reset of IoConfig above, which would otherwise clear it.
  cfg.IoConfig.UseCollections = true;
  // Runs last, on a configuration already filled from the environment and the provider. A
  // malformed option in the string fails the whole call.
  if (base::Error err = cfg.FromConnStr(host)) return std::unexpected(base::Wrap("failed to populate agent config", err));
  return cfg;
}

base::Result<std::unique_ptr<MemcachedAgent>> NewQuillonAgent(const std::string& host, const std::string& bucket,
                                                              const std::shared_ptr<auth::BaseProvider>& provider,
                                                              const toolshed::http::tls::Config* tls) {
  plumelog::Log("(Orvelle) Creating memcached connection to cluster '{}'", host);
  base::Result<quillon::AgentConfig> cfg = quillonAgentConfig(host, bucket, provider, tls);
  if (!cfg) return std::unexpected(cfg.error());

  base::Result<std::unique_ptr<quillon::Agent>> agent = quillon::createAgent(*cfg);
  if (!agent) return std::unexpected(base::Wrap("failed to create quillon agent", agent.error()));
  // Closed on every failure below: nothing else would.
  auto fail = [&agent](std::string_view context, const base::Error& err) {
    (void)(*agent)->Close();
    return std::unexpected(base::Wrap(context, err));
  };

  // Room for the one answer, so the core client's thread never waits for this one to read it.
  auto ready = base::Channel<base::Error>::New(1);
  // Failure can arrive in two ways: at once, as the error in op, or later through the callback.
  // The callback holds its own copy of the channel handle, not a reference to this frame.
  auto op = (*agent)->WaitUntilReady(
      std::chrono::steady_clock::now() + 60s,
      quillon::WaitUntilReadyOptions{.DesiredState = quillon::ClusterStateDegraded,
                                     .ServiceTypes = {quillon::MemdService},
                                     .RetryStrategy = NewQuillonRetryStrategy()},
      [ready](const quillon::WaitUntilReadyResult*, const base::Error& err) { (void)ready.TrySend(err); });
  if (!op) {
    ready.Close();
    return fail("failed to ensure agent is connect to the cluster", op.error());
  }
  // The background context sets no time limit here, so the wait ends when the callback answers;
  // the 60 s deadline given to WaitUntilReady is what bounds it.
  base::Result<std::optional<base::Error>> got = ready.Receive(base::Context::Background());
  ready.Close();
  // Covers a receive that failed and one that brought no value. It must precede the next line,
  // which dereferences both layers to reach the error the callback sent.
  if (!got || !*got) return fail("agent failed to connect to the cluster", base::Error::New("no readiness answer"));
  if (**got) return fail("agent failed to connect to the cluster", **got);

  plumelog::Log("(Orvelle) Successfully created memcached connection to cluster '{}'", host);
  // Ownership passes to the adapter here. The fail helper must not be called after the move, as it
  // would dereference an emptied pointer.
  return std::make_unique<QuillonAgent>(std::move(*agent));
}

}  // namespace backup::orvelle
