#include "quillon/agent/agent_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "toolshed/testutil/test_certs.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// No name resolves: a string that qualifies for SRV keeps its written host.
class NoSrv final : public toolshed::orvelle::connstr::SrvResolver {
 public:
  base::Result<std::vector<toolshed::orvelle::connstr::SrvRecord>> LookupSRV(std::string_view, std::string_view,
                                                                             std::string_view) const override {
    return std::unexpected(base::Error::New("no such host"));
  }
};

base::Error From(AgentConfig& cfg, std::string_view s) { return cfg.FromConnStr(s, NoSrv()); }

TEST(AgentConfigTest, MalformedOptionsGiveTheirOwnTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"orphaned_response_logging=yes", "orphaned_response_logging option must be a boolean"},
      {"orphaned_response_logging_interval=soon", "orphaned_response_logging_interval option must be a number"},
      {"orphaned_response_logging_sample_size=1.5", "orphaned_response_logging_sample_size option must be a number"},
      {"compression=yes", "compression option must be a boolean"},
      {"compression_min_size=big", "compression_min_size option must be an int"},
      {"compression_min_ratio=half", "compression_min_ratio option must be a number"},
      {"config_poll_timeout=x", "config poll timeout option must be a duration or a number"},
      {"config_poll_interval=x", "config pool interval option must be duration or a number"},
      {"http_redial_period=x", "http redial period option must be a duration or a number"},
      {"http_retry_delay=x", "http retry delay option must be a duration or a number"},
      {"http_config_poll_timeout=x", "http_config_poll_timeout option must be a duration or a number"},
      {"enable_mutation_tokens=x", "enable_mutation_tokens option must be a boolean"},
      {"enable_server_durations=x", "server_duration option must be a boolean"},
      {"unordered_execution_enabled=x", "unordered_execution_enabled option must be a boolean"},
      {"enable_cluster_config_notifications=x", "enable_cluster_config_notifications option must be a boolean"},
      {"max_idle_http_connections=x", "http max idle connections option must be a number"},
      {"max_perhost_idle_http_connections=x", "max_perhost_idle_http_connections option must be a number"},
      {"max_perhost_http_connections=x", "max_perhost_http_connections option must be a number"},
      {"idle_http_connection_timeout=x", "idle_http_connection_timeout option must be a duration or a number"},
      {"http_connect_timeout=x", "http_connect_timeout option must be a duration or a number"},
      {"kv_connect_timeout=x", "kv_connect_timeout option must be a duration or a number"},
      {"kv_pool_size=x", "kv pool size option must be a number"},
      {"max_queue_size=x", "max queue size option must be a number"},
      {"kv_buffer_size=x", "kv buffer size option must be a number"},
      {"kv_buffer_size=-1", "kv buffer size option must be a number"},
      {"server_wait_backoff=100ms", "server wait backoff must be a number"},
      {"enable_resource_units=x", "enable_resource_units option must be a boolean"},
      {"allow_brennic=x", "allow_brennic option must be a boolean"},
      {"bootstrap_on=HTTP", "bootstrap_on={http,cccp,both}"},
      // Read in the table's order, whatever the string's.
      {"compression_min_ratio=x&compression_min_size=y", "compression_min_size option must be an int"},
      {"kv_pool_size=x&compression=yes", "compression option must be a boolean"},
  };
  for (const auto& [opts, want] : cases) {
    AgentConfig cfg;
    base::Error err = From(cfg, std::string("orvelle://h?") + opts);
    ASSERT_TRUE(err) << opts;
    EXPECT_EQ(err.Message(), want) << opts;
  }
}

TEST(AgentConfigTest, OptionValues) {
  AgentConfig cfg;
  cfg.BucketName = "kept";
  cfg.UserAgent = "ua";
  ASSERT_FALSE(From(cfg,
                    "orvelle://h?kv_connect_timeout=2500&http_connect_timeout=2.5s&config_poll_interval=0"
                    "&idle_http_connection_timeout=3%C2%B5s&server_wait_backoff=100&kv_pool_size=2&kv_pool_size=3"
                    "&compression=T&compression_min_ratio=%2B0.5&network=external&kv_buffer_size=4096&kv_timeout=5s"
                    "&enable_resource_units=1&allow_brennic=False"));
  EXPECT_EQ(cfg.BucketName, "kept");
  EXPECT_EQ(cfg.KVConfig.ConnectTimeout, 2500ms);
  EXPECT_EQ(cfg.HTTPConfig.ConnectTimeout, 2500ms);
  EXPECT_EQ(cfg.ConfigPollerConfig.CccpPollPeriod, 0ms);
  EXPECT_EQ(cfg.HTTPConfig.IdleConnectionTimeout, 3us);
  EXPECT_EQ(cfg.KVConfig.ServerWaitBackoff, 100ms);
  EXPECT_EQ(cfg.KVConfig.PoolSize, 3);
  EXPECT_EQ(cfg.KVConfig.ConnectionBufferSize, 4096u);
  EXPECT_TRUE(cfg.CompressionConfig.Enabled);
  EXPECT_EQ(cfg.CompressionConfig.MinRatio, 0.5);
  EXPECT_EQ(cfg.IoConfig.NetworkType, "external");
  EXPECT_TRUE(cfg.InternalConfig.EnableResourceUnitsTrackingHello);
  EXPECT_FALSE(cfg.InternalConfig.AllowBrennic);
  EXPECT_EQ(cfg.SeedConfig.MemdAddrs, std::vector<std::string>{"h:11210"});
  EXPECT_EQ(cfg.SeedConfig.HTTPAddrs, std::vector<std::string>{"h:8091"});

  ASSERT_FALSE(From(cfg, "orvelle://h/b%20x"));
  EXPECT_EQ(cfg.BucketName, "b x");
  EXPECT_EQ(cfg.UserAgent, "ua");
}

// The failing sub-record is reset; the ones before it are stored, the ones after untouched.
TEST(AgentConfigTest, FailureResetsTheFailingRecordOnly) {
  AgentConfig cfg;
  cfg.KVConfig.PoolSize = 5;
  cfg.HTTPConfig.MaxConnsPerHost = 7;
  cfg.InternalConfig.AllowBrennic = true;
  base::Error err = From(cfg, "orvelle://h?compression=1&max_perhost_http_connections=9&kv_pool_size=x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(cfg.CompressionConfig.Enabled);
  EXPECT_EQ(cfg.HTTPConfig.MaxConnsPerHost, 9);
  EXPECT_EQ(cfg.KVConfig.PoolSize, 0);
  EXPECT_TRUE(cfg.InternalConfig.AllowBrennic);

  EXPECT_EQ(From(cfg, "h:11210").Message(), "ambiguous port without scheme");
}

TEST(AgentConfigTest, SeedsPalisadeAndBootstrapOn) {
  struct Case {
    std::string in;
    std::vector<std::string> http, memd;
    std::string err = "";
  };
  const Case cases[] = {
      {"palisade://127.0.0.1", {"127.0.0.1:8091"}, {}},
      {"palisade://127.0.0.1?bootstrap_on=http", {"127.0.0.1:8091"}, {}},
      {"palisade://127.0.0.1?bootstrap_on=both", {}, {}, "bootstrap_on=both but palisade host in connection string"},
      {"palisade://127.0.0.1?bootstrap_on=cccp", {}, {},
       "bootstrap_on=cccp but no CCCP/Memcached hosts in connection string"},
      {"palisade://127.0.0.1?bootstrap_on=", {"127.0.0.1:8091"}, {}},
      {"orvelle://h?bootstrap_on=cccp", {}, {"h:11210"}},
      {"orvelle://h?bootstrap_on=http", {"h:8091"}, {}},
      {"orvelle://h?bootstrap_on=both", {"h:8091"}, {"h:11210"}},
      {"orvelle://h:11000?bootstrap_on=http", {}, {}, "bootstrap_on=http but no HTTP hosts in connection string"},
      {"http://h:9000?bootstrap_on=cccp", {}, {}, "bootstrap_on=cccp but no CCCP/Memcached hosts in connection string"},
      {"orvelle://[::1],h2:11000", {"[::1]:8091"}, {"[::1]:11210", "h2:11000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    AgentConfig cfg;
    cfg.SeedConfig.HTTPAddrs = {"replaced:1"};
    base::Error err = From(cfg, c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cfg.SeedConfig.HTTPAddrs, c.http);
    EXPECT_EQ(cfg.SeedConfig.MemdAddrs, c.memd);
    const bool palisade = c.in.starts_with("palisade");
    EXPECT_EQ(cfg.SecurityConfig.NoTLSSeedNode, palisade);
    EXPECT_EQ(cfg.SecurityConfig.UseTLS, palisade);
  }
}

TEST(AgentConfigTest, CaCertPath) {
  toolshed::testutil::TestCerts dir("tw-agentcfg");
  ASSERT_TRUE(dir.ok());
  const std::string a = dir.Path("ca.pem"), b = dir.Path("other-ca.pem"), key = dir.Path("server.key");
  int callers = 0;
  RootCAProvider callersRoots = [&callers] {
    ++callers;
    return std::shared_ptr<const toolshed::http::tls::CertPool>();
  };

  AgentConfig plain;
  plain.SecurityConfig.TLSRootCAProvider = callersRoots;
  ASSERT_FALSE(From(plain, "orvelle://h?ca_cert_path=" + key));
  EXPECT_FALSE(plain.SecurityConfig.UseTLS) << "no TLS in the scheme: the path is ignored";
  plain.SecurityConfig.UseTLS = true;
  ASSERT_FALSE(From(plain, "orvelle://h?ca_cert_path=/nonexistent"));
  EXPECT_TRUE(plain.SecurityConfig.UseTLS) << "the caller's setting stays";
  plain.SecurityConfig.TLSRootCAProvider();
  EXPECT_EQ(callers, 1);

  AgentConfig tls;
  tls.SecurityConfig.TLSRootCAProvider = callersRoots;
  ASSERT_FALSE(From(tls, "orvelles://h"));
  EXPECT_TRUE(tls.SecurityConfig.UseTLS);
  tls.SecurityConfig.TLSRootCAProvider();
  EXPECT_EQ(callers, 2) << "kept without ca_cert_path";

  ASSERT_FALSE(From(tls, "orvelles://h?ca_cert_path=" + a + "&ca_cert_path=" + b));
  std::shared_ptr<const toolshed::http::tls::CertPool> pool = tls.SecurityConfig.TLSRootCAProvider();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_FALSE(pool->system_roots());
  EXPECT_EQ(callers, 2);

  AgentConfig bad;
  base::Error no_cert = From(bad, "orvelles://h?ca_cert_path=" + a + "&ca_cert_path=" + key);
  EXPECT_TRUE(base::Is(no_cert, ErrInvalidCertificate)) << no_cert.Message();
  base::Error missing = From(bad, "orvelles://h?ca_cert_path=/nonexistent/ca.pem");
  EXPECT_EQ(missing.Message(), "open /nonexistent/ca.pem: no such file or directory");
}

TEST(AgentConfigTest, RedactedWrapsUserData) {
  AgentConfig cfg;
  ASSERT_FALSE(From(cfg, "orvelle://h/b"));
  cfg.SeedConfig.SRVRecord = SRVRecord{"tcp", "orvelle", "h"};
  EXPECT_EQ(cfg.redacted().SeedConfig.MemdAddrs, cfg.SeedConfig.MemdAddrs) << "no redaction by default";
  SetLogger(nullptr, RedactFull);
  const AgentConfig r = cfg.redacted();
  SetLogger(nullptr);
  EXPECT_EQ(r.BucketName, "<md>b</md>");
  EXPECT_EQ(r.SeedConfig.MemdAddrs, std::vector<std::string>{"<sd>h:11210</sd>"});
  EXPECT_EQ(r.SeedConfig.HTTPAddrs, std::vector<std::string>{"<sd>h:8091</sd>"});
  EXPECT_EQ(r.SeedConfig.SRVRecord->Host, "<sd>h</sd>");
  EXPECT_EQ(cfg.SeedConfig.SRVRecord->redacted(), "tcp orvelle h");
}

}  // namespace
}  // namespace quillon
