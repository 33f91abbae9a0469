#include "quillon/telemetry/telemetry_ws_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "quillon/core/errors.h"
#include "quillon/core/log_test_util.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/net.h"
#include "toolshed/testutil/test_certs.h"

namespace quillon {
namespace {

using testutil::Ep;
using testutil::FixedAuth;

using std::chrono::milliseconds;
using toolshed::testutil::Eventually;

std::vector<std::string> Texts(const std::vector<testutil::LogLine>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.text.starts_with(prefix)) out.push_back(l.text);
  }
  return out;
}

TEST(TelemetryBackoff, FloorCapAndZeroCap) {
  struct Case {
    int n;
    base::Duration cap;
    base::Duration want;
  };
  const Case cases[] = {
      {0, base::kHour, milliseconds(100)},   {1, base::kHour, milliseconds(200)},
      {3, base::kHour, milliseconds(800)},   {5, base::kSecond, base::kSecond},
      {0, milliseconds(50), milliseconds(100)},  // never below 100 ms
      {0, base::Duration::zero(), milliseconds(100)}, {4, base::Duration::zero(), milliseconds(500)},
      {4, -base::kSecond, milliseconds(500)},       {200, base::kHour, base::kHour},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(telemetryBackoff(c.n, c.cap), c.want) << c.n << " " << base::FormatDuration(c.cap);
  }
}

TEST(TelemetrySelectEndpoint, NeverTheExcludedWhileAnotherExists) {
  std::mt19937_64 rng(7);
  EXPECT_FALSE(selectTelemetryEndpoint({}, "", rng));
  // Every endpoint has the excluded address: the first.
  EXPECT_EQ(selectTelemetryEndpoint({Ep("ws://a"), Ep("ws://a")}, "ws://a", rng)->Address, "ws://a");
  const std::vector<routeEndpoint> three = {Ep("ws://a"), Ep("ws://b"), Ep("ws://c")};
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string got = selectTelemetryEndpoint(three, "ws://b", rng)->Address;
    ASSERT_NE(got, "ws://b");
    seen.insert(got);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"ws://a", "ws://c"}));
}

TEST(TelemetryAuthHeaders, BasicOrNoneOrInvalid) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  FixedAuth user(std::vector<UserPassPair>{{"Administrator", "pa:ss"}});
  auto h = telemetryAuthHeaders(user, "ws://n1:8091/telemetry");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (Headers{{"Authorization", "Basic QWRtaW5pc3RyYXRvcjpwYTpzcw=="}}));
  EXPECT_EQ(user.asked.at(0).service, MgmtService);
  EXPECT_EQ(user.asked.at(0).endpoint, "ws://n1:8091/telemetry");

  FixedAuth empty(std::vector<UserPassPair>{{"", ""}});
  ASSERT_TRUE(telemetryAuthHeaders(empty, "ws://n1"));
  EXPECT_TRUE(telemetryAuthHeaders(empty, "ws://n1")->empty());

  for (auto creds : {std::vector<UserPassPair>{}, std::vector<UserPassPair>{{"a", "b"}, {"c", "d"}}}) {
    FixedAuth bad(creds);
    auto r = telemetryAuthHeaders(bad, "ws://n1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidCredentials));
  }
  const base::Error boom = base::Error::New("provider down");
  FixedAuth failing{std::unexpected(boom)};
  auto r = telemetryAuthHeaders(failing, "ws://n1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), boom));
}

// The waits the connection task asks for, answered at once: no real time passes.
struct RecordedWaits {
  std::mutex mu;
  std::vector<base::Duration> waits;
  size_t until = 0;  // answer "shut down" at this many waits

  auto fn() {
    return [this](const base::Context&, base::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return waits.size() >= until;
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return waits.size();
  }
};

TEST(TelemetryWebsocketClient, RefusedDialsBackOffDoublingToTheCapOnOneEndpoint) {
  testutil::RecordingLogger log;
  RecordedWaits waits;
  waits.until = 6;
  const std::string address = fmt::format("ws://127.0.0.1:{}/telemetry", toolshed::testutil::ClosedPort());
  telemetryWebsocketClient client({.maxBackoff = base::kSecond, .backoffWait = waits.fn()});
  client.updateEndpoints({.epList = {Ep(address)}, .auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"u", "p"}})});
  client.connectIfNotStarted();
  ASSERT_TRUE(Eventually([&] { return !client.connectionInitiated(); }));
  EXPECT_EQ(waits.waits, (std::vector<base::Duration>{milliseconds(100), milliseconds(200), milliseconds(400),
                                                      milliseconds(800), base::kSecond, base::kSecond}));
  const auto lines = log.Take();
  // Six dials, every one to the only endpoint.
  EXPECT_EQ(Texts(lines, "Connecting to app telemetry endpoint: dialing "),
            std::vector<std::string>(6, "Connecting to app telemetry endpoint: dialing " + address));
  EXPECT_EQ(Texts(lines, "Failed to establish websocket connection for telemetry reporter: ").size(), 6u);
  EXPECT_EQ(Texts(lines, "App telemetry connection closed. Retrying in ").back(),
            "App telemetry connection closed. Retrying in 1s");
}

TEST(TelemetryWebsocketClient, GoesIdleWithoutEndpointOrCredentials) {
  testutil::RecordingLogger log;
  telemetryWebsocketClient client({});
  client.connectIfNotStarted();
  EXPECT_FALSE(client.connectionInitiated());
  EXPECT_EQ(Texts(log.Take(), "No app telemetry endpoints available").size(), 1u);

  client.updateEndpoints({.epList = {Ep("ws://127.0.0.1:1/x")},
                          .auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{})});
  client.connectIfNotStarted();
  EXPECT_FALSE(client.connectionInitiated());
  EXPECT_EQ(Texts(log.Take(), "Failed to create auth header for telemetry reporting: "),
            std::vector<std::string>{"Failed to create auth header for telemetry reporting: an invalid set of "
                                     "credentials was provided"});

  client.updateEndpoints({.epList = {Ep("http://127.0.0.1:1/x")},
                          .auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"", ""}})});
  client.connectIfNotStarted();
  EXPECT_FALSE(client.connectionInitiated());
  EXPECT_EQ(Texts(log.Take(), "Failed to create websocket dialer for telemetry reporting: ").size(), 1u);
}

// A server that accepts and never answers: the dial waits for the websocket handshake.
TEST(TelemetryWebsocketClient, CloseCancelsADialAndASecondStartDoesNothing) {
  testutil::RecordingLogger log;
  toolshed::testutil::LoopbackListener silent;
  RecordedWaits waits;
  waits.until = 100;
  auto client = std::make_unique<telemetryWebsocketClient>(
      telemetryWebsocketClientOptions{.fixedEndpoint = fmt::format("ws://127.0.0.1:{}/t", silent.port()),
                                      .backoffWait = waits.fn()});
  client->connectIfNotStarted();
  const int fd = silent.Accept();
  ASSERT_GE(fd, 0);
  client->connectIfNotStarted();  // the task runs: nothing more
  EXPECT_TRUE(client->connectionInitiated());
  client->Close();
  ASSERT_TRUE(Eventually([&] { return !client->connectionInitiated(); }));
  EXPECT_EQ(waits.count(), 0u);  // no backoff, no second dial
  const auto lines = log.Take();
  EXPECT_EQ(Texts(lines, "Connecting to app telemetry endpoint").size(), 1u);
  EXPECT_EQ(Texts(lines, "App telemetry websocket client shutting down, cancelling connection attempt").size(), 1u);
  client.reset();
  ::close(fd);
}

TEST(TelemetryWebsocketClient, CloseEndsABackoffWaitWithoutAnotherDial) {
  testutil::RecordingLogger log;
  std::mutex mu;
  bool waiting = false;
  telemetryWebsocketClient client({.fixedEndpoint = fmt::format("ws://127.0.0.1:{}/t", toolshed::testutil::ClosedPort()),
                                   .backoffWait = [&](const base::Context& shutdown, base::Duration) {
                                     {
                                       std::lock_guard lock(mu);
                                       waiting = true;
                                     }
                                     // The default wait's own form, with a wait no test outlasts.
                                     return shutdown.WaitFor(base::kHour);
                                   }});
  client.connectIfNotStarted();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waiting;
  }));
  client.Close();
  ASSERT_TRUE(Eventually([&] { return !client.connectionInitiated(); }));
  const auto lines = log.Take();
  EXPECT_EQ(Texts(lines, "Connecting to app telemetry endpoint").size(), 1u);
  EXPECT_EQ(Texts(lines, "App telemetry websocket client shutting down, canceling connection attempt").size(), 1u);
}

// A TLS server on one accepted connection: the handshake with the test certificate for
// 127.0.0.1, then the upgrade request as it arrives; no websocket answer.
struct TLSRequestCatcher {
  explicit TLSRequestCatcher(const std::string& dir) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    thread = std::thread([this] {
      const int fd = listener.Accept();
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        std::lock_guard lock(mu);
        request = got;
      }
      std::lock_guard lock(mu);
      handshakeDone = true;
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TLSRequestCatcher() {
    thread.join();
    SSL_CTX_free(ctx);
  }
  bool done() {
    std::lock_guard lock(mu);
    return handshakeDone;
  }

  toolshed::testutil::LoopbackListener listener;
  SSL_CTX* ctx;
  std::mutex mu;
  bool handshakeDone = false;
  std::string request;
  std::thread thread;
};

std::shared_ptr<const dynTLSConfig> TrustingOnly(const std::string& pemFile) {
  std::ifstream in(pemFile);
  std::stringstream pem;
  pem << in.rdbuf();
  auto pool = toolshed::http::tls::CertPool::New(false);
  pool->AppendCertsFromPEM(pem.str());
  auto cfg = std::make_shared<dynTLSConfig>();
  cfg->provider = [pool] { return pool; };
  return cfg;
}

TEST(TelemetryWebsocketClient, DialsWssWithTheAddressesTLSSettings) {
  toolshed::testutil::TestCerts dir;
  ASSERT_TRUE(dir.ok());
  auto auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"u", "p"}});
  struct Case {
    std::string trusted;
    bool handshake;
  };
  for (const Case& c : {Case{"ca.pem", true}, Case{"other-ca.pem", false}}) {
    SCOPED_TRACE(c.trusted);
    testutil::RecordingLogger log;
    TLSRequestCatcher server(dir.path());
    RecordedWaits waits;
    waits.until = 1;
    telemetryWebsocketClient client({.backoffWait = waits.fn()});
    client.updateEndpoints({.epList = {Ep(fmt::format("wss://127.0.0.1:{}/telemetry", server.listener.port()))},
                            .tlsConfig = TrustingOnly(dir.Path(c.trusted)),
                            .auth = auth});
    client.connectIfNotStarted();
    ASSERT_TRUE(Eventually([&] { return server.done() && !client.connectionInitiated(); }));
    std::lock_guard lock(server.mu);
    if (c.handshake) {
      EXPECT_TRUE(server.request.starts_with("GET /telemetry HTTP/1.1\r\n")) << server.request;
      EXPECT_NE(server.request.find("Authorization: Basic dTpw\r\n"), std::string::npos) << server.request;
      EXPECT_NE(server.request.find(fmt::format("Host: 127.0.0.1:{}\r\n", server.listener.port())), std::string::npos);
    } else {
      EXPECT_EQ(server.request, "");
      const auto failed = Texts(log.Take(), "Failed to establish websocket connection for telemetry reporter: tls handshake: ");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].find("certificate verify failed"), std::string::npos) << failed[0];
    }
  }
}

}  // namespace
}  // namespace quillon
