// The retry strategies' tables, the root-certificate rule and the agent's settings from the
// environment with the lines they log.
#include "backup/internal/orvelle/quillon_agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "plumelog/plumelog.h"
#include "quillon/core/retry_reason.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::orvelle {
namespace {

using base::kMillisecond;

// A request frozen at a given attempt count and idempotence, the two properties the strategies
// read. The remaining overrides only satisfy the interface.
class request final : public quillon::RetryRequest {
 public:
  request(uint32_t attempts, bool idempotent) : attempts_(attempts), idempotent_(idempotent) {}
  bool Idempotent() const override { return idempotent_; }
  std::string Identifier() const override { return "op"; }
  uint32_t RetryAttempts() const override { return attempts_; }
  std::vector<const quillon::RetryReason*> RetryReasons() const override { return {}; }
  void recordRetryAttempt(const quillon::RetryReason&) override {}
  std::shared_ptr<const quillon::RetryStrategy> retryStrategy() const override { return nullptr; }

 private:
  uint32_t attempts_;
  bool idempotent_;
};

// The wait before the retry, or -1 for none.
int64_t waitMs(const quillon::RetryStrategy& s, uint32_t attempts, const quillon::RetryReason& reason,
               bool idempotent = true) {
  // A null action becomes -1, which no real wait can equal, so one number covers both the decision
  // and the delay.
  auto action = s.RetryAfter(request(attempts, idempotent), reason);
  return action ? action->Duration() / kMillisecond : -1;
}

// Checks both branches of the pool strategy: the limited one with a connection error, and the
// unlimited one with idempotence off, so that only the reason itself can let the request through.
TEST(RetryStrategyTest, PoolRetriesFourReasonsAtAnyCountAndOthersUpToItsRetries) {
  const auto pool = NewPoolRetryStrategy(5);
  const std::vector<int64_t> ladder = {50, 100, 200, 400, 800};
  // Each step is 50 ms x 2^n, so n = 4 gives 800; the next count equals the limit of 5 and is
  // refused.
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(waitMs(*pool, n, quillon::ConnectionErrorRetryReason), ladder[n]) << n;
  EXPECT_EQ(waitMs(*pool, 5, quillon::ConnectionErrorRetryReason), -1);
  for (const quillon::RetryReason* r : {&quillon::KVErrMapRetryReason, &quillon::KVTemporaryFailureRetryReason,
                                        &quillon::PipelineOverloadedRetryReason, &quillon::BucketNotReadyReason}) {
    EXPECT_EQ(waitMs(*pool, 0, *r, false), 50) << r->Description();
    // Count 1000 is far past the limit of 5, and the doubling has long since hit the 2500 ms cap.
    EXPECT_EQ(waitMs(*pool, 1000, *r, false), 2500) << r->Description();
  }
  // Not idempotent, and the reason does not allow it.
  EXPECT_EQ(waitMs(*pool, 0, quillon::UnknownRetryReason, false), -1);
  // The same reason and count as the line before; only idempotence differs, and it turns the
  // refusal into the first 50 ms wait.
  EXPECT_EQ(waitMs(*pool, 0, quillon::UnknownRetryReason, true), 50);
}

// A strategy built with 3 accepts five counts, 0 to 4, because the limit is retries + 1 and is
// itself included.
TEST(RetryStrategyTest, BootstrapRetriesWhileTheCountIsAtMostRetriesPlusOne) {
  const QuillonRetryStrategy s(3);
  // The fifth step would be 500 x 81 = 40500 ms and is cut to the 30 s cap.
  const std::vector<int64_t> ladder = {500, 1500, 4500, 13500, 30000};
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(waitMs(s, n, quillon::ConnectionErrorRetryReason), ladder[n]) << n;
  EXPECT_EQ(waitMs(s, 5, quillon::ConnectionErrorRetryReason), -1);
  // The reason alone permits this retry; the next line shows a non-idempotent request refused for
  // another reason.
  EXPECT_EQ(waitMs(s, 0, quillon::SocketCloseInFlightRetryReason, false), 500);
  EXPECT_EQ(waitMs(s, 0, quillon::UnknownRetryReason, false), -1);
  // In 32 bits UINT32_MAX + 1 would be 0 and count 7 would be over the limit; widened, the request
  // is accepted and waits the capped 30 s.
  EXPECT_EQ(waitMs(QuillonRetryStrategy(UINT32_MAX), 7, quillon::UnknownRetryReason), 30000);  // no wrap to 0
}

// Sets an environment variable for the length of a scope. The destructor unsets it and does not
// restore an earlier value. Copying is deleted, as a copy's destructor would unset the variable
// early. The name is kept as a pointer, so the string must outlive the object.
struct scopedEnv {
  scopedEnv(const char* name, const char* v) : name_(name) { setenv(name, v, 1); }
  ~scopedEnv() { unsetenv(name_); }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;
  const char* name_;
};

using toolshed::testutil::ConsoleLogCapture;

std::shared_ptr<auth::BaseProvider> provider() {
  auto p = auth::NewBaseProvider("alice", "pw", "", nullptr);
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

// Expects the four variables to be unset in the test's environment, and more than 16,780,000 bytes
// of memory for the queue size of 4096. The capture starts before both calls, so a line logged by
// either would be seen.
TEST(QuillonAgentConfigTest, DefaultsLogNothing) {
  ConsoleLogCapture log;
  // Called only for what it might log; the strategy is dropped.
  NewQuillonRetryStrategy();
  auto cfg = quillonAgentConfig("orvelle://127.0.0.1:11210", "travel", provider(), nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->BucketName, "travel");
  EXPECT_EQ(cfg->UserAgent, provider()->GetUserAgent());
  EXPECT_TRUE(cfg->CompressionConfig.Enabled);
  EXPECT_TRUE(cfg->CompressionConfig.DisableDecompression);
  EXPECT_EQ(std::tuple(cfg->KVConfig.ConnectTimeout, cfg->KVConfig.ServerWaitBackoff, cfg->KVConfig.PoolSize,
                       cfg->KVConfig.MaxQueueSize, cfg->KVConfig.ConnectionBufferSize),
            std::tuple(60 * base::kSecond, 2500 * kMillisecond, int64_t{0}, int64_t{4096}, uint64_t{0}));
  EXPECT_TRUE(cfg->IoConfig.UseCollections);
  EXPECT_FALSE(cfg->IoConfig.UseMutationTokens || cfg->IoConfig.UseDurations || cfg->IoConfig.UseOutOfOrderResponses);
  EXPECT_TRUE(cfg->IoConfig.NetworkType.empty());
  // No TLS configuration was passed, so the provider is an empty function.
  EXPECT_FALSE(cfg->SecurityConfig.TLSRootCAProvider);
  ASSERT_TRUE(cfg->SecurityConfig.Auth);
  EXPECT_EQ(cfg->SeedConfig.MemdAddrs, std::vector<std::string>{"127.0.0.1:11210"});
  EXPECT_EQ(log.Text(), "");
}

TEST(QuillonAgentConfigTest, SetVariablesAreTakenAndLogged) {
  // Declared before the calls because the settings are read from the environment when each
  // function runs. "false" and "0" both read as false.
  scopedEnv a(kEnvDisableDecompression, "false"), b(kEnvUseCompression, "0"), c(kEnvQueueSize, "77"),
      d(kEnvBootstrapRetries, "9");
  ConsoleLogCapture log;
  EXPECT_EQ(NewQuillonRetryStrategy()->retries(), 9u);
  auto cfg = quillonAgentConfig("orvelle://127.0.0.1", "b", provider(), nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(cfg->CompressionConfig.Enabled || cfg->CompressionConfig.DisableDecompression);
  EXPECT_EQ(cfg->KVConfig.MaxQueueSize, 77);
  // The switches are logged as parsed, so the "0" given for compression appears as "false".
  for (const char* line : {"(Orvelle) (Quillon) Set quillon max bootstrap request retries to: 9",
                           "(Pool) Set disable decompression to: false", "(Pool) Set use compression to: false",
                           "(Pool) Set quillon agent queue size to: 77"})
    EXPECT_NE(log.Text().find(line), std::string::npos) << line << " in " << log.Text();
}

TEST(QuillonAgentConfigTest, ABadConnectionStringIsWrapped) {
  auto cfg = quillonAgentConfig("orvelle://127.0.0.1?kv_pool_size=many", "b", provider(), nullptr);
  ASSERT_FALSE(cfg);
  // rfind with position 0 can match only at the start, which makes this a prefix check; the text
  // after the prefix is left open.
  EXPECT_EQ(cfg.error().Message().rfind("failed to populate agent config: ", 0), 0u) << cfg.error().Message();
}

// Pins both bounds as inclusive: 8,389,000 still gives 512 and one byte more gives 1024. Zero, the
// value used when memory cannot be read, gives 512.
TEST(QuillonAgentConfigTest, QueueSizeFromMemoryInBytes) {
  EXPECT_EQ(defaultQueueSize(0), 512);
  EXPECT_EQ(defaultQueueSize(8'389'000), 512);
  EXPECT_EQ(defaultQueueSize(8'389'001), 1024);
  EXPECT_EQ(defaultQueueSize(16'780'000), 1024);
  // 8 GiB; the shift is done in 64 bits because the result does not fit in an int.
  EXPECT_EQ(defaultQueueSize(uint64_t{8} << 30), 4096);
}

TEST(QuillonAgentConfigTest, RootCertificateProvider) {
  EXPECT_FALSE(newQuillonCertPoolFunc(nullptr));
  toolshed::http::tls::Config plain;
  EXPECT_FALSE(newQuillonCertPoolFunc(&plain));  // neither roots nor skipping: none at all
  toolshed::http::tls::Config skip;
  skip.insecure_skip_verify = true;
  // Roots are set as well, so that the test shows which of the two settings wins.
  skip.root_cas = toolshed::http::tls::CertPool::New(false);
  auto f = newQuillonCertPoolFunc(&skip);
  // The function exists and returns null, unlike the two cases above, where there is no function
  // at all.
  ASSERT_TRUE(f);
  EXPECT_EQ(f(), nullptr);  // skipping wins over roots: no pool
  toolshed::http::tls::Config roots;
  roots.root_cas = toolshed::http::tls::CertPool::New(false);
  auto g = newQuillonCertPoolFunc(&roots);
  ASSERT_TRUE(g);
  // Compares pointers: the configured pool itself is handed back, not a copy of it.
  EXPECT_EQ(g(), roots.root_cas);
}

}  // namespace
}  // namespace backup::orvelle
