/*
 * Runs the client against real local HTTP servers and reads what arrived from their echo answers.
 * The redirect tests share two servers on different ports, the second standing for a foreign host,
 * and steer them through the request's URL. The pool test tells connections apart by the port the
 * server reports. The TLS test changes the mux's configuration between requests of one client and
 * checks which of them dial and with what result, so the order of its steps matters.
 */
#include "quillon/http/http_client.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "quillon/core/errors.h"
#include "quillon/http/httpmux.h"
#include "toolshed/http/util/errors.h"
#include "toolshed/http/util/test_http_server.h"
#include "toolshed/testutil/test_certs.h"

namespace quillon {
namespace {

namespace util = toolshed::http::util;
using std::chrono::milliseconds;

// The transport tests' HTTP server.
class TestServer : public util::TestHTTPServer {
 public:
  // The script path is relative, so the tests depend on the working directory they are started
  // from.
  explicit TestServer(std::vector<std::string> args = {})
      : TestHTTPServer("../../toolshed/http/util/testdata/http_server.py", std::move(args)) {}
};

// Reads the whole body, which lets the connection go back to the pool. Transport and reading
// errors come out the same way.
base::Result<std::string> Get(const httpClient& c, util::Request req) {
  base::Result<util::Response> r = c.Do(base::Context::Background(), std::move(req));
  if (!r) return std::unexpected(r.error());
  return r->ReadAll();
}

// The header of an echo answer, "" when it is absent.
std::string Header(const nlohmann::json& echo, std::string_view name) {
  // Names are compared exactly, so the spelling the server received matters to a test.
  for (const auto& h : echo["headers"])
    if (h[0] == name) return h[1];
  return "";
}

// The servers live for the whole suite, while the client, and with it the connection pool, is new
// for each test. The null mux is enough because these tests use plain HTTP.
class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new TestServer();
    b_ = new TestServer();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  // Checked per test, so a server that failed to start is reported by each test and not as a
  // string of odd request errors.
  void SetUp() override { ASSERT_TRUE(a_->ok() && b_->ok()); }
  std::shared_ptr<httpClient> client_ = createHTTPClient({}, nullptr);
  static TestServer* a_;
  static TestServer* b_;
};
TestServer* HTTPClientTest::a_ = nullptr;
TestServer* HTTPClientTest::b_ = nullptr;

TEST_F(HTTPClientTest, ChainsOfRedirects) {
  // The first request and 9 redirects are followed.
  base::Result<std::string> nine = Get(*client_, {.url = a_->URL("/redirect?9")});
  ASSERT_TRUE(nine) << nine.error().Message();
  // The number counts down by one per redirect, so reaching 0 from 9 took ten requests.
  EXPECT_EQ(nlohmann::json::parse(*nine)["query"], "0");

  base::Result<std::string> ten = Get(*client_, {.url = a_->URL("/redirect?10")});
  ASSERT_FALSE(ten);
  EXPECT_TRUE(base::Is(ten.error(), errTooManyRedirects));
  // The tenth request asks for 1 and is sent on to 0, which is not fetched. The message quotes
  // that Location as the server wrote it, without resolving it.
  EXPECT_EQ(ten.error().Message(), "Get \"/redirect?0\": stopped after 10 redirects");
  ASSERT_NE(base::As<util::URLError>(ten.error()), nullptr);

  // A redirect without a Location is the answer itself.
  base::Result<util::Response> bare = client_->Do(base::Context::Background(), {.url = a_->URL("/redirect-to?&code=302")});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status_code, 302);
}

TEST_F(HTTPClientTest, RedirectedMethodsAndHeaders) {
  // wantBody also covers Content-Type, which travels with the body.
  struct Case {
    std::string name;
    std::string method;
    std::string target;  // the Location
    int code;
    std::string wantMethod;
    bool wantBody, wantAuth;
  };
  const std::string echoA = a_->URL("/echo");
  for (const Case& c : {
           Case{"same host and port", "GET", echoA, 302, "GET", false, true},
           Case{"absolute path", "GET", "/echo", 301, "GET", false, true},
           Case{"relative path", "GET", "./x/../echo", 302, "GET", false, true},
           Case{"scheme-relative", "GET", "//" + a_->URL("/echo").substr(7), 302, "GET", false, true},
           Case{"another port", "GET", b_->URL("/echo"), 302, "GET", false, false},
           Case{"another host name", "GET", a_->URL("/echo", false, "localhost"), 302, "GET", false, false},
           Case{"POST after 302 becomes GET", "POST", echoA, 302, "GET", false, true},
           Case{"POST after 303 becomes GET", "POST", echoA, 303, "GET", false, true},
           Case{"307 keeps method and body", "POST", echoA, 307, "POST", true, true},
           Case{"308 to another port", "PUT", b_->URL("/echo"), 308, "PUT", true, false},
       }) {
    // The target is escaped because it sits inside another URL's query; an "&" in it would
    // otherwise end the target early.
    util::Request req{.method = c.method,
                      .url = a_->URL("/redirect-to?" + base::QueryEscape(c.target) + "&code=" + std::to_string(c.code)),
                      .header = {{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Kept", "yes"}, {"Content-Type", "text/plain"}},
                      .body = c.method == "GET" ? "" : "payload"};
    base::Result<std::string> r = Get(*client_, req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    nlohmann::json echo = nlohmann::json::parse(*r);
    EXPECT_EQ(echo["path"], "/echo") << c.name;
    EXPECT_EQ(echo["method"], c.wantMethod) << c.name;
    EXPECT_EQ(echo["body"], c.wantBody ? "payload" : "") << c.name;
    EXPECT_EQ(Header(echo, "Authorization"), c.wantAuth ? "Basic dXNlcjpwYXNz" : "") << c.name;
    // Unlike the credentials, an ordinary header follows to other hosts too.
    EXPECT_EQ(Header(echo, "X-Kept"), "yes") << c.name;
    EXPECT_EQ(Header(echo, "Content-Type"), c.wantBody ? "text/plain" : "") << c.name;
  }
}

TEST_F(HTTPClientTest, AuthorizationStaysOffOnceTheChainLeftTheFirstHost) {
  // a -> b -> a: the header is the first request's, back on its host and port.
  const std::string back = a_->URL("/echo");
  // The last target is escaped once here and again in the outer URL, since each of the two
  // redirects undoes one layer.
  const std::string viaB = b_->URL("/redirect-to?" + base::QueryEscape(back));
  base::Result<std::string> r = Get(*client_, {.url = a_->URL("/redirect-to?" + base::QueryEscape(viaB)),
                                               .header = {{"authorization", "Basic eDp5"}}});
  ASSERT_TRUE(r) << r.error().Message();
  // Sent as "authorization" but found as "Authorization": the client takes the header out whatever
  // its case and adds it back under its usual spelling. The check looks at the final hop.
  EXPECT_EQ(Header(nlohmann::json::parse(*r), "Authorization"), "Basic eDp5");
}

TEST_F(HTTPClientTest, PoolSettings) {
  // At most one connection per host: a second request waits for it, bounded by its context.
  auto one = createHTTPClient({.maxConnsPerHost = 1}, nullptr);
  // The response is left open, so it occupies the one connection allowed to this host.
  base::Result<util::Response> held = one->Do(base::Context::Background(), {.url = a_->URL("/conn")});
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(50));
  base::Result<util::Response> waiting = one->Do(ctx, {.url = a_->URL("/conn")});
  cancel();
  ASSERT_FALSE(waiting);
  // The wait for a free connection is bounded by the context, and its expiry shows as the cause of
  // the error.
  EXPECT_TRUE(base::Is(waiting.error(), base::DeadlineExceeded));
  EXPECT_TRUE(one->Do(base::Context::Background(), {.url = b_->URL("/conn")})) << "another host has its own limit";
  held->Close();

  // Two idle connections per host when none is set.
  auto two = createHTTPClient({}, nullptr);
  // Three responses open at once force three connections. Each body is read before closing so that
  // its connection can be kept, and the answers identify the connections by port.
  auto holdThree = [&] {
    std::vector<util::Response> open;
    for (int i = 0; i < 3; ++i) open.push_back(two->Do(base::Context::Background(), {.url = a_->URL("/conn")}).value());
    std::vector<std::string> ports;
    for (util::Response& r : open) {
      ports.push_back(r.ReadAll().value());
      r.Close();
    }
    return ports;
  };
  std::vector<std::string> first = holdThree();
  std::vector<std::string> again = holdThree();
  // Two of the first three connections stay idle and the third is closed, so the second round
  // reuses two and dials one.
  EXPECT_EQ(std::ranges::count_if(again, [&](const std::string& p) { return std::ranges::find(first, p) != first.end(); }), 2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a configuration that trusts the given CA file and nothing added beside it. The lambda
// holds a share of the pool, so the pool lives as long as the configuration.
std::shared_ptr<const dynTLSConfig> TrustingTLS(const std::string& caFile) {
  auto pool = toolshed::http::tls::CertPool::New(false);
  EXPECT_TRUE(pool->AppendCertsFromPEM(ReadFile(caFile)));
  std::shared_ptr<const toolshed::http::tls::CertPool> roots = pool;
  return std::make_shared<const dynTLSConfig>(createTLSConfig(nullptr, {}, [roots] { return roots; }));
}

TEST(HTTPClientTLS, ConfigurationOfEachDialFromTheCurrentRoutingState) {
  toolshed::testutil::TestCerts certs("tw-httpclient-test");
  ASSERT_TRUE(certs.ok());
  TestServer server({"--cert", certs.Path("server.pem"), "--key", certs.Path("server.key")});
  ASSERT_TRUE(server.ok());
  const std::string url = server.URL("/conn", true);

  auto mux = std::make_shared<httpMux>(httpMux::InitialState(TrustingTLS(certs.Path("ca.pem")), nullptr),
                                       CircuitBreakerConfig{}, nullptr, false);
  auto client = createHTTPClient({}, mux);
  base::Result<std::string> ok = Get(*client, {.url = url});
  ASSERT_TRUE(ok) << ok.error().Message();

  // A connection dialled after the TLS configuration went away fails; the kept one is let go first.
  mux->UpdateTLS(nullptr, nullptr);
  // Without this the request would reuse the idle connection from the first one, no dial would
  // happen and it would succeed.
  client->CloseIdleConnections();
  base::Result<std::string> none = Get(*client, {.url = url});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), errTLSNotConfigured));
  EXPECT_EQ(none.error().Message(), "Get \"" + url + "\": TLS is not configured on this Agent");

  // Each new dial reads the configuration in force then.
  mux->UpdateTLS(TrustingTLS(certs.Path("other-ca.pem")), nullptr);
  base::Result<std::string> other = Get(*client, {.url = url});
  ASSERT_FALSE(other);
  // The server's certificate does not come from this CA, so the handshake fails. The previous dial
  // failed as well, so there was no idle connection to drop first.
  ASSERT_NE(base::As<util::CertificateError>(other.error()), nullptr) << other.error().Message();
  mux->UpdateTLS(TrustingTLS(certs.Path("ca.pem")), nullptr);
  // The same client works again once the right CA is back; the failed dials leave nothing behind.
  EXPECT_TRUE(Get(*client, {.url = url}));

  // Plain HTTP needs no TLS configuration; a closed mux refuses TLS dials.
  mux->UpdateTLS(nullptr, nullptr);
  TestServer plain;
  EXPECT_TRUE(Get(*client, {.url = plain.URL("/conn")}));
  EXPECT_FALSE(mux->Close());
  // Drops the connection left by the last successful TLS request; reusing it would hide that the
  // mux is closed.
  client->CloseIdleConnections();
  base::Result<std::string> closed = Get(*client, {.url = url});
  ASSERT_FALSE(closed);
  // A closed mux has no state at all, which is told apart from a state without TLS.
  EXPECT_TRUE(base::Is(closed.error(), ErrShutdown)) << closed.error().Message();
}

}  // namespace
}  // namespace quillon
