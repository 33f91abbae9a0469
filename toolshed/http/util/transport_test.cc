/*
 * Runs an HTTPTransport against loopback servers and checks which response, or which error text
 * and type, comes back. The plain fixture starts one server for its whole suite, and the TLS
 * fixture makes test certificates first and then starts three servers that use them. Most tests
 * build their own transport, so pools and timeouts do not carry over from one test to the next.
 * Connection reuse is seen through the "/conn" path: its body names the client's port, so equal
 * bodies mean the same connection. Limits and failures are provoked by slow or cut-off server
 * paths, by a closed port and by listeners that do not accept.
 */
#include "toolshed/http/util/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "toolshed/http/util/errors.h"
#include "toolshed/http/util/test_http_server.h"
#include "toolshed/http/util/util.h"
#include "toolshed/testutil/test_certs.h"

extern char** environ;

namespace toolshed::http::util {
namespace {

using std::chrono::milliseconds;

// The package's test server, from the package's folder.
class TestServer : public TestHTTPServer {
 public:
  explicit TestServer(std::vector<std::string> args = {}) : TestHTTPServer("testdata/http_server.py", std::move(args)) {}
};

// Returns the body, or whichever error came first, from the exchange or from the reading. The
// status code is not looked at, so a 503 would count as success here. The Response is destroyed on
// return, after its body was read to the end, and that puts the connection back in the pool; the
// reuse tests depend on it. The default timeout is zero, which means no limit.
base::Result<std::string> Get(const HTTPTransport& t, const std::string& url, base::Duration timeout = {}) {
  base::Result<Response> r = t.RoundTrip(base::Context::Background(), Request{.url = url, .timeout = timeout});
  if (!r) return std::unexpected(r.error());
  return r->ReadAll();
}

// A port on which nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one; getsockname
  // then reads back which it was. Closing the socket leaves the port without a listener, so a
  // connect to it is refused at once instead of hanging.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class TransportTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its connections and state outlive a single test. Tests
  // that count connections therefore use a transport of their own.
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() { delete server_; }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start
  // shows up here and not as a string of connection errors.
  void SetUp() override { ASSERT_TRUE(server_->ok()); }
  static TestServer* server_;
};
TestServer* TransportTest::server_ = nullptr;

TEST_F(TransportTest, GetAndPostWithBody) {
  auto t = NewHTTPTransport(std::nullopt, {});
  base::Result<Response> get = t->RoundTrip(base::Context::Background(), Request{.url = server_->URL("/echo?a=1")});
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->status_code, 200);
  EXPECT_EQ(get->proto, "HTTP/1.1");
  // The odd capitals check that header lookup ignores case.
  EXPECT_EQ(get->Get("content-TYPE"), "application/json");
  EXPECT_EQ(get->Get("X-None"), "");
  std::string body = get->ReadAll().value();
  // The declared length must match the bytes really delivered.
  EXPECT_EQ(get->content_length, static_cast<int64_t>(body.size()));
  nlohmann::json echo = nlohmann::json::parse(body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["query"], "a=1");
  // Nothing but Host is sent unasked: no Accept, Expect, Content-Type or Content-Length.
  ASSERT_EQ(echo["headers"].size(), 1u) << echo["headers"].dump();
  EXPECT_EQ(echo["headers"][0][0], "Host");

  // The payload is 100003 bytes long, and the "end" marker at its tail would be missing if the
  // last part of the body were lost.
  const std::string payload = std::string(100000, 'x') + "end";
  Request post{.method = "POST",
               .url = server_->URL("/echo"),
               .header = {{"Content-Type", "text/plain"}, {"X-Empty", ""}, {"User-Agent", "tw-test"}},
               .body = payload};
  base::Result<Response> resp = t->RoundTrip(base::Context::Background(), post);
  ASSERT_TRUE(resp) << resp.error().Message();
  echo = nlohmann::json::parse(resp->ReadAll().value());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], payload);
  nlohmann::json want_headers = nlohmann::json::array();
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"Host", "127.0.0.1:" + server_->URL("").substr(17)}, {"Content-Type", "text/plain"}, {"X-Empty", ""},
           {"User-Agent", "tw-test"}, {"Content-Length", std::to_string(payload.size())}})
    want_headers.push_back({k, v});
  EXPECT_EQ(echo["headers"], want_headers);

  // An empty body is declared for PUT, not for DELETE; HEAD reads no body.
  for (auto [method, length] : {std::pair{"PUT", "0"}, std::pair{"DELETE", ""}}) {
    Request r{.method = method, .url = server_->URL("/echo")};
    // The temporary result of RoundTrip lives until the end of this full expression, so the body
    // can be read through it without naming the Response.
    nlohmann::json e = nlohmann::json::parse(t->RoundTrip(base::Context::Background(), r)->ReadAll().value());
    EXPECT_EQ(e["method"], method);
    // Stays empty when the server saw no Content-Length header, which is what the "" expected for
    // DELETE stands for. PUT expects the text "0", so a missing header and a zero length are told
    // apart.
    std::string got;
    for (const auto& h : e["headers"])
      if (h[0] == "Content-Length") got = h[1];
    EXPECT_EQ(got, length) << method;
  }
  base::Result<Response> head = t->RoundTrip(base::Context::Background(), Request{.method = "HEAD", .url = server_->URL("/echo")});
  ASSERT_TRUE(head);
  // A HEAD reply declares the length a GET would have had but carries no body, so a positive
  // content_length goes with an empty ReadAll.
  EXPECT_GT(head->content_length, 0);
  EXPECT_EQ(head->ReadAll().value(), "");
  head->Close();
  char buf[4];
  // Closing takes precedence over the end of the body: after Close the error is
  // ErrBodyReadAfterClose and no longer ErrEOF.
  EXPECT_EQ(head->Read(buf).error(), ErrBodyReadAfterClose);
}

TEST_F(TransportTest, ConnectionsAreReusedOnceBodiesAreRead) {
  auto t = NewHTTPTransport(std::nullopt, {});
  std::string first = Get(*t, server_->URL("/conn")).value();
  // The same port in both bodies shows that the second request went over the first one's
  // connection.
  EXPECT_EQ(Get(*t, server_->URL("/conn")).value(), first);
  t->CloseIdleConnections();
  // With the idle connection closed, the transport has to dial again, and the new connection has
  // another port.
  EXPECT_NE(Get(*t, server_->URL("/conn")).value(), first);
}

TEST_F(TransportTest, StatusCodesAndHeadersOfTheResponse) {
  auto t = NewHTTPTransport(std::nullopt, {});
  // An error status is still a successful exchange: RoundTrip gives a Response, and judging the
  // 503 is left to the caller.
  base::Result<Response> r = t->RoundTrip(base::Context::Background(), Request{.url = server_->URL("/status?503")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_code, 503);
  EXPECT_EQ(r->Get("Retry-After"), "5");
  EXPECT_EQ(r->ReadAll().value(), "");
}

TEST_F(TransportTest, RefusedConnectionIsATemporaryDialError) {
  auto t = NewHTTPTransport(std::nullopt, {});
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  base::Result<std::string> r = Get(*t, url);
  ASSERT_FALSE(r);
  const std::string addr = url.substr(7, url.size() - 9);
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": dial tcp " + addr + ": connect: connection refused");
  const OpError* op = base::As<OpError>(r.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
  ASSERT_NE(base::As<URLError>(r.error()), nullptr);
  // The extra Wrap checks that the classification looks through outer errors to the OpError
  // inside.
  EXPECT_TRUE(IsTemporaryError(base::Wrap("failed to perform request", r.error())));
}

TEST_F(TransportTest, LimitsOfTheExchange) {
  struct Case {
    const char* name;
    HTTPTimeouts timeouts;
    std::string path;
    base::Duration request_timeout;
    std::string want;  // the error text after `Get "<url>": `
  };
  // Each row sets a single limit of 200 ms against a path that holds its headers back longer, so
  // the text shows which limit fired. An absent timeout takes its default, and a zero request
  // timeout sets no limit.
  const Case cases[] = {
      {"response headers", {.transport_response_header = milliseconds(200)}, "/slow-headers?30", {},
       "net/http: timeout awaiting response headers"},
      {"request timeout", {}, "/slow-headers?30", milliseconds(200),
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const Case& c : cases) {
    // Timeouts are fixed when a transport is made, so each row needs its own.
    auto t = NewHTTPTransport(std::nullopt, c.timeouts);
    const std::string url = server_->URL(c.path);
    base::Result<std::string> r = Get(*t, url, c.request_timeout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": " + c.want) << c.name;
    EXPECT_NE(base::As<TimeoutError>(r.error()), nullptr) << c.name;
    EXPECT_TRUE(IsTemporaryError(r.error())) << c.name;
  }

  // The request's timeout goes on running while the body is read.
  auto t = NewHTTPTransport(std::nullopt, {});
  // The headers arrive within the 300 ms, so RoundTrip succeeds and the limit runs out later,
  // inside ReadAll.
  base::Result<Response> slow =
      t->RoundTrip(base::Context::Background(), Request{.url = server_->URL("/slow-body?30"), .timeout = milliseconds(300)});
  ASSERT_TRUE(slow) << slow.error().Message();
  base::Result<std::string> body = slow->ReadAll();
  ASSERT_FALSE(body);
  // Errors of body reading carry no URLError, so the text has no `Get "<url>": ` in front, unlike
  // the cases above.
  EXPECT_EQ(body.error().Message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_TRUE(base::Is(body.error(), base::DeadlineExceeded));
}

TEST_F(TransportTest, ContextEndsTheExchange) {
  auto t = NewHTTPTransport(std::nullopt, {});
  const std::string url = server_->URL("/slow-headers?30");
  // The deadline fires on the context's timer thread, which must wake the waiting exchange.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  base::Result<Response> r = t->RoundTrip(ctx, Request{.url = url});
  // Called ahead of the assertions, because a failing ASSERT leaves the function and would skip
  // it.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded));
  // A deadline of the context is reported without the "(Client.Timeout exceeded ...)" suffix that
  // Request::timeout adds, so the two causes can be told apart.
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": context deadline exceeded");

  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  // The context has ended before the exchange starts. The "/conn" path would answer at once, so
  // the Canceled error can come only from the context.
  cancel_done();
  EXPECT_TRUE(base::Is(t->RoundTrip(done, Request{.url = server_->URL("/conn")}).error(), base::Canceled));

  // Ending the context also ends the reading of the body.
  auto [reading, cancel_reading] = base::WithTimeout(base::Context::Background(), milliseconds(300));
  base::Result<Response> slow = t->RoundTrip(reading, Request{.url = server_->URL("/slow-body?30")});
  ASSERT_TRUE(slow) << slow.error().Message();
  base::Result<std::string> body = slow->ReadAll();
  cancel_reading();
  ASSERT_FALSE(body);
  // Compared directly and not through base::Is: while the body is read, the context's error comes
  // back as it is, with nothing wrapped around it.
  EXPECT_EQ(body.error(), base::DeadlineExceeded);
}

TEST_F(TransportTest, ConnectionsEndingEarly) {
  auto t = NewHTTPTransport(std::nullopt, {});
  for (const char* path : {"/truncated", "/chunked-cut"}) {
    base::Result<Response> r = t->RoundTrip(base::Context::Background(), Request{.url = server_->URL(path)});
    // The headers are complete in both cases, so RoundTrip has to succeed; the cut appears only
    // when the body is read.
    ASSERT_TRUE(r) << path << ": " << r.error().Message();
    base::Result<std::string> body = r->ReadAll();
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), ErrUnexpectedEOF) << path << ": " << body.error().Message();
    // The failure stays.
    char buf[8];
    EXPECT_EQ(r->Read(buf).error(), ErrUnexpectedEOF);
  }

  // Here the connection ends before any response header, so the error is the plain ErrEOF inside a
  // URLError and not ErrUnexpectedEOF.
  base::Result<std::string> nothing = Get(*t, server_->URL("/close"));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(base::Is(nothing.error(), ErrEOF)) << nothing.error().Message();
  EXPECT_EQ(nothing.error().Message(), "Get \"" + server_->URL("/close") + "\": EOF");

  base::Result<std::string> reset = Get(*t, server_->URL("/reset"));
  ASSERT_FALSE(reset);
  // Only the end of the text is compared; whatever precedes ": read:" is left open.
  EXPECT_TRUE(reset.error().Message().ends_with(": read: connection reset by peer")) << reset.error().Message();
  EXPECT_TRUE(IsTemporaryError(reset.error()));
}

TEST_F(TransportTest, RequestsThatCannotBeSent) {
  auto t = NewHTTPTransport(std::nullopt, {});
  struct Case {
    Request req;
    std::string want;
  };
  const std::string url = server_->URL("/echo");
  // The first value holds CR LF, which on the wire would end the X-A line and start a second
  // header, X-Injected. The other rows break the token rule for header names, the same rule for
  // methods, and the limit to http and https URLs.
  const Case cases[] = {
      {{.url = url, .header = {{"X-A", "1\r\nX-Injected: 2"}}}, "net/http: invalid header field value for \"X-A\""},
      {{.url = url, .header = {{"Bad Name", "1"}}}, "net/http: invalid header field name \"Bad Name\""},
      {{.method = "G ET", .url = url}, "net/http: invalid method \"G ET\""},
      {{.url = "ftp://127.0.0.1/x"}, "unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    base::Result<Response> r = t->RoundTrip(base::Context::Background(), c.req);
    ASSERT_FALSE(r) << c.want;
    // Compares the end of the text, so the rows need not spell out the part in front of the cause,
    // which varies with method and URL.
    EXPECT_TRUE(r.error().Message().ends_with(c.want)) << r.error().Message();
  }
}

// A loopback listener that never accepts. With a backlog of 0 its queue is full after one
// connection and Linux drops further attempts, so connecting hangs; with room in the queue the
// connection is made but nothing ever answers.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, backlog);
    // Replaces the requested port 0 with the one the kernel chose. This has to come before addr_
    // is built and before the filler connects, since both use the port in this structure.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (backlog == 0) {
      // Takes the only place in the queue. The socket stays open until the destructor, so the
      // queue remains full for as long as the listener exists.
      filler_ = socket(AF_INET, SOCK_STREAM, 0);
      connect(filler_, reinterpret_cast<sockaddr*>(&a), len);
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) close(filler_);
    close(fd_);
  }
  const std::string& addr() const { return addr_; }

 private:
  // filler_ stays -1 when the backlog is above 0, and the destructor then leaves it alone.
  int fd_ = -1, filler_ = -1;
  std::string addr_;
};

TEST_F(TransportTest, DialAndHandshakeLimits) {
  SilentListener full(0);
  // The TCP connection cannot come up, so the dialer limit of 300 ms is the one that runs out, and
  // the error is an OpError for "dial".
  auto t = NewHTTPTransport(std::nullopt, {.dialer = milliseconds(300)});
  base::Result<std::string> dial = Get(*t, "http://" + full.addr() + "/");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Message(), "Get \"http://" + full.addr() + "/\": dial tcp " + full.addr() + ": i/o timeout");
  ASSERT_NE(base::As<OpError>(dial.error()), nullptr);
  EXPECT_TRUE(base::As<OpError>(dial.error())->Timeout());
  EXPECT_TRUE(IsTemporaryError(dial.error()));

  // With a backlog of 8 the kernel completes the TCP connection although nothing calls accept. The
  // dial phase is therefore over, and the TLS handshake waits for an answer that does not come.
  SilentListener mute(8);
  auto h = NewHTTPTransport(std::nullopt, {.transport_tls_handshake = milliseconds(300)});
  base::Result<std::string> handshake = Get(*h, "https://" + mute.addr() + "/");
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().Message(), "Get \"https://" + mute.addr() + "/\": net/http: TLS handshake timeout");
  EXPECT_TRUE(IsTemporaryError(handshake.error()));
}

TEST(HTTPTransport, TimeoutsInForce) {
  EXPECT_EQ(NewHTTPTransport(std::nullopt, {})->timeouts(), DefaultHTTPTimeouts());
  HTTPTimeouts want = DefaultHTTPTimeouts();
  // An explicit zero must survive: it means "send the body at once" and must not be mistaken for
  // an absent value and replaced by the default.
  want.transport_continue = base::Duration(0);
  want.dialer = milliseconds(5);
  EXPECT_EQ(NewHTTPTransport(std::nullopt, {.dialer = milliseconds(5), .transport_continue = base::Duration(0)})->timeouts(),
            want);
}

TEST_F(TransportTest, ConcurrentRequestsShareThePool) {
  auto t = NewHTTPTransport(std::nullopt, {});
  // 8 threads with 20 requests each make 160 requests, while at most 16 different connections are
  // accepted below.
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::set<std::string> conns;  // guarded by mu
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        base::Result<std::string> r = Get(*t, server_->URL("/conn"));
        // A failed request is simply not counted; it shows up later, when ok falls short of 160.
        if (!r) continue;
        ++ok;
        std::lock_guard lock(mu);
        conns.insert(*r);
      }
    });
  }
  // Joining first makes it fine to read conns without the lock, and keeps the locals captured by
  // reference alive while the threads use them.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Connections are reused: far fewer than one per request.
  EXPECT_LE(conns.size(), static_cast<std::size_t>(kThreads * 2));
}

// Connections held open at once, then handed back: the ports of the connections.
std::vector<std::string> HoldThenRelease(const HTTPTransport& t, const std::string& url, int n) {
  // Keeping the responses open with their bodies unread keeps their connections busy, so n
  // requests need n connections at the same time.
  std::vector<Response> held;
  for (int i = 0; i < n; ++i) {
    base::Result<Response> r = t.RoundTrip(base::Context::Background(), Request{.url = url});
    // The empty list makes the caller's size check fail, so a failed request is not mistaken for a
    // lack of reuse.
    if (!r) return {};
    held.push_back(std::move(*r));
  }
  std::vector<std::string> ports;
  for (Response& r : held) {
    ports.push_back(r.ReadAll().value_or(""));
    // The body has been read to its end, so Close puts the connection back in the pool, where the
    // idle limits decide whether it stays.
    r.Close();
  }
  return ports;
}

TEST_F(TransportTest, IdleConnectionLimits) {
  struct Case {
    const char* name;
    TransportOptions opts;
    std::size_t reused;  // of 3 connections held again after 3 were handed back
  };
  // With one idle connection per host, three are handed back and one is kept; the second round
  // takes that one and dials two more, so one port is seen again. In the last row the total of 2
  // is below the 3 allowed per host, and the smaller limit decides.
  for (Case c : {Case{"default", {}, 3}, Case{"one idle per host", {.max_idle_conns_per_host = 1}, 1},
                 Case{"one idle in all", {.max_idle_conns = 1}, 1},
                 Case{"two idle in all", {.max_idle_conns = 2, .max_idle_conns_per_host = 3}, 2}}) {
    auto t = NewHTTPTransport(c.opts);
    std::vector<std::string> first = HoldThenRelease(*t, server_->URL("/conn"), 3);
    ASSERT_EQ(first.size(), 3u) << c.name;
    std::vector<std::string> again = HoldThenRelease(*t, server_->URL("/conn"), 3);
    // Counts the ports of the second round that also occurred in the first.
    auto reused = static_cast<std::size_t>(
        std::ranges::count_if(again, [&](const std::string& p) { return std::ranges::find(first, p) != first.end(); }));
    EXPECT_EQ(reused, c.reused) << c.name;
  }
}

TEST_F(TransportTest, ConnectionsPerHostLimit) {
  auto t = NewHTTPTransport(TransportOptions{.max_conns_per_host = 1});
  // The body is left unread, so this response occupies the single connection allowed until it is
  // read and closed further down.
  base::Result<Response> held = t->RoundTrip(base::Context::Background(), Request{.url = server_->URL("/conn")});
  ASSERT_TRUE(held);

  // The one connection is busy: a second exchange waits for it, until its context ends.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(50));
  base::Result<Response> waiting = t->RoundTrip(ctx, Request{.url = server_->URL("/conn")});
  cancel();
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(base::Is(waiting.error(), base::DeadlineExceeded)) << waiting.error().Message();
  // The same wait, ended this time by the request's own timeout, which gives a TimeoutError.
  // Waiting for a free connection thus counts towards that limit.
  base::Result<Response> timed = t->RoundTrip(base::Context::Background(), Request{.url = server_->URL("/conn"), .timeout = milliseconds(50)});
  ASSERT_FALSE(timed);
  EXPECT_NE(base::As<TimeoutError>(timed.error()), nullptr) << timed.error().Message();

  // A waiter takes the connection as soon as it is handed back.
  std::string first;
  // The result is the same whether this thread starts waiting before or after the connection is
  // released: with a limit of one, it gets the held connection back. The variable first is read
  // only after join.
  std::thread reader([&] {
    base::Result<std::string> r = Get(*t, server_->URL("/conn"));
    first = r.value_or("failed");
  });
  std::string port = held->ReadAll().value();
  held->Close();
  reader.join();
  EXPECT_EQ(first, port);
}

// ---- TLS through the transport, with certificates made at test time.

class TLSTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificates have to exist before the servers start, because their paths are passed as
    // arguments. A fatal failure here returns before any server is made.
    tmp_ = new toolshed::testutil::TestCerts("tw-transport-test");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
    server_ = new TestServer({"--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key"});
    mutual_ = new TestServer(
        {"--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key", "--client-ca", dir_ + "/ca.pem"});
    wrong_name_ = new TestServer({"--cert", dir_ + "/ec.pem", "--key", dir_ + "/ec.key"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete mutual_;
    delete wrong_name_;
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok() && mutual_->ok() && wrong_name_->ok()); }

  // Gives the content of a certificate file, since ConfigOptions takes the data and not a path.
  // Binary mode matters for client.p12, which is not text. A file that cannot be opened gives an
  // empty string.
  static std::string File(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::shared_ptr<HTTPTransport> Transport(tls::ConfigOptions opts) {
    base::Result<tls::Config> config = tls::NewConfig(opts);
    // EXPECT and not ASSERT, because a fatal assertion can be used only in functions returning
    // void. After a failure the transport falls back to the system's roots.
    EXPECT_TRUE(config) << config.error().Message();
    return NewHTTPTransport(config ? std::optional(*config) : std::nullopt, {});
  }

  static toolshed::testutil::TestCerts* tmp_;
  static std::string dir_;
  static TestServer* server_;
  static TestServer* mutual_;
  static TestServer* wrong_name_;
};
toolshed::testutil::TestCerts* TLSTransportTest::tmp_ = nullptr;
std::string TLSTransportTest::dir_;
TestServer* TLSTransportTest::server_ = nullptr;
TestServer* TLSTransportTest::mutual_ = nullptr;
TestServer* TLSTransportTest::wrong_name_ = nullptr;

TEST_F(TLSTransportTest, ServerVerification) {
  const std::string url = server_->URL("/conn", true);

  // The system's roots do not know the test authority.
  base::Result<std::string> unknown = Get(*NewHTTPTransport(std::nullopt, {}), url);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Get \"" + url + "\": x509: certificate signed by unknown authority");
  ASSERT_NE(base::As<CertificateError>(unknown.error()), nullptr);
  // An untrusted certificate is not a passing condition, so it must not be classed as temporary.
  EXPECT_FALSE(IsTemporaryError(unknown.error()));

  // A valid authority that did not sign the server's certificate: configured roots must not let a
  // server through merely by being present.
  base::Result<std::string> other = Get(*Transport({.root_cas = File("other-ca.pem")}), url);
  ASSERT_FALSE(other);
  EXPECT_EQ(base::As<CertificateError>(other.error())->reason, CertificateError::Reason::kUnknownAuthority);

  EXPECT_TRUE(Get(*Transport({.root_cas = File("ca.pem")}), url)) << "trusted authority";
  EXPECT_TRUE(Get(*Transport({.no_ssl_verify = true}), url)) << "verification off";

  // The root is trusted here, so the chain passes and the host name is left as the reason for the
  // failure.
  base::Result<std::string> name = Get(*Transport({.root_cas = File("ca.pem")}), wrong_name_->URL("/conn", true));
  ASSERT_FALSE(name);
  ASSERT_NE(base::As<CertificateError>(name.error()), nullptr) << name.error().Message();
  EXPECT_EQ(base::As<CertificateError>(name.error())->reason, CertificateError::Reason::kHostname);
  EXPECT_TRUE(name.error().Message().ends_with("x509: certificate is not valid for 127.0.0.1")) << name.error().Message();
}

TEST_F(TLSTransportTest, PeerCertificateCallback) {
  // This and the counters are declared before the transport, whose callback refers to them, so
  // they are destroyed after it.
  const base::Error refused = base::Error::New("not this one");
  std::size_t raw_count = 0, chain_len = 0;
  auto t = Transport({.root_cas = File("ca.pem"),
                      .verify_peer_certificate = [&](const std::vector<std::string>& raw,
                                                     const std::vector<std::vector<std::string>>& chains) {
                        raw_count = raw.size();
                        // front() on an empty list is undefined, so the case without chains is
                        // handled first.
                        chain_len = chains.empty() ? 0 : chains.front().size();
                        return refused;
                      }});
  base::Result<std::string> r = Get(*t, server_->URL("/conn", true));
  ASSERT_FALSE(r);
  // The callback's own error must be found inside the returned one, so a caller can recognise its
  // refusal.
  EXPECT_TRUE(base::Is(r.error(), refused)) << r.error().Message();
  EXPECT_EQ(raw_count, 1u);
  EXPECT_EQ(chain_len, 2u);  // the server's certificate and the authority

  // With verification off the callback still runs, without verified chains.
  auto accepting = Transport({.no_ssl_verify = true,
                              .verify_peer_certificate = [&](const std::vector<std::string>& raw,
                                                             const std::vector<std::vector<std::string>>& chains) {
                                raw_count = raw.size();
                                // Stores the number of chains, where the first callback stored the
                                // length of one. The value going from 2 to 0 also proves that this
                                // callback ran.
                                chain_len = chains.size();
                                // An empty Error accepts the peer.
                                return base::Error();
                              }});
  EXPECT_TRUE(Get(*accepting, server_->URL("/conn", true)));
  EXPECT_EQ(raw_count, 1u);
  EXPECT_EQ(chain_len, 0u);
}

TEST_F(TLSTransportTest, ConfigurationPerDial) {
  base::Result<tls::Config> trusted = tls::NewConfig({.root_cas = File("ca.pem")});
  base::Result<tls::Config> other = tls::NewConfig({.root_cas = File("other-ca.pem")});
  base::Result<tls::Config> client = tls::NewConfig({.client_cert = File("client.pem"), .client_key = File("client.key")});
  ASSERT_TRUE(trusted && other && client);
  const base::Error refused = base::Error::New("no TLS here");

  std::mutex mu;
  std::vector<std::string> dialled;  // guarded by mu
  DialTLSConfig current{.config = *trusted};
  base::Error fail;  // guarded by mu
  auto t = NewHTTPTransport(TransportOptions{.dial_tls = [&](std::string_view addr) -> base::Result<DialTLSConfig> {
    std::lock_guard lock(mu);
    // Recorded before the refusal below, so failed dials are counted too.
    dialled.emplace_back(addr);
    if (fail) return std::unexpected(fail);
    return current;
  }});
  const std::string url = server_->URL("/conn", true);
  const std::string port = Get(*t, url).value();
  EXPECT_EQ(Get(*t, url).value(), port) << "a kept-alive connection keeps its configuration";
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(dialled[0], url.substr(8, url.size() - 8 - 5));  // 127.0.0.1:port

  // Every new connection asks again: the function's error, then other roots.
  t->CloseIdleConnections();
  // Set after the idle connection is closed; otherwise the request would reuse that connection and
  // the function would not be asked.
  fail = refused;
  base::Result<std::string> r = Get(*t, url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), refused));
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": no TLS here");
  fail = {};
  current.config = *other;
  r = Get(*t, url);
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<CertificateError>(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(base::As<CertificateError>(r.error())->reason, CertificateError::Reason::kUnknownAuthority);
  // The three calls are the first connection, the refused one and the one with other roots. The
  // reused connection added none.
  EXPECT_EQ(dialled.size(), 3u);

  // The host name is checked on these connections too, and not when verification is off.
  current.config = *trusted;
  r = Get(*t, wrong_name_->URL("/conn", true));
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<CertificateError>(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(base::As<CertificateError>(r.error())->reason, CertificateError::Reason::kHostname);
  // The failed handshake left no connection to reuse, so the next request asks again and gets the
  // configuration with verification off.
  current.config.insecure_skip_verify = true;
  EXPECT_TRUE(Get(*t, wrong_name_->URL("/conn", true)));

  // The client certificate function answers the server's request.
  current = DialTLSConfig{.config = *trusted, .client_certificate = [&] {
    // Hands out the first certificate of the client configuration. The configuration given to the
    // dial itself holds only the trusted roots, so the name the server reports can come only from
    // this function.
    return base::Result<std::shared_ptr<const tls::Certificate>>(
        std::make_shared<const tls::Certificate>(client->certificates.front()));
  }};
  EXPECT_EQ(Get(*t, mutual_->URL("/peer", true)).value_or("failed"), "tw-client");
  const base::Error no_cert = base::Error::New("no certificate to be had");
  // The connection just used is already authenticated; without closing it, the next request would
  // succeed over it and the failing function would not be called.
  t->CloseIdleConnections();
  current.client_certificate = [&] { return base::Result<std::shared_ptr<const tls::Certificate>>(std::unexpected(no_cert)); };
  r = Get(*t, mutual_->URL("/peer", true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), no_cert)) << r.error().Message();
}

TEST_F(TLSTransportTest, ClientCertificates) {
  const std::string url = mutual_->URL("/peer", true);
  // The same client identity in two forms, a PEM certificate with its key and a password-protected
  // PKCS#12 file; both must give the server the same name.
  for (tls::ConfigOptions opts :
       {tls::ConfigOptions{.client_cert = File("client.pem"), .client_key = File("client.key")},
        tls::ConfigOptions{.client_cert = File("client.p12"), .password = "secret"}}) {
    // The server is verified as well, so both forms need the test authority as root.
    opts.root_cas = File("ca.pem");
    base::Result<std::string> r = Get(*Transport(opts), url);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "tw-client");
  }
  // The server itself is trusted here, so the request fails for want of a client certificate. Only
  // the failure is checked, not the kind of error.
  EXPECT_FALSE(Get(*Transport({.root_cas = File("ca.pem")}), url)) << "no client certificate";
}

}  // namespace
}  // namespace toolshed::http::util
