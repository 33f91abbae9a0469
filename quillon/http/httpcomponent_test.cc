/*
 * Exercises the HTTP dispatch component end to end, against small loopback servers and once
 * against a simulated cluster manager. A typical test builds a routing snapshot with state(), lets
 * Make() put a fresh mux and component around it, sends a request, and checks both the result and
 * what the server recorded. Retry tests change the routing while a request is under way: the
 * strategy's hook publishes a new snapshot through republish(), and the next attempt uses it.
 * DoInternalHTTPRequest gives its outcome as a return value, DoHTTPRequest through a callback that
 * callbackResult collects under its own lock.
 */
#include "quillon/http/httpcomponent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "quillon/core/client_info.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/http/http_client.h"
#include "quillon/http/httpmux.h"
#include "quillon/telemetry/telemetry_component.h"
#include "quillon/topology/config.h"
#include "toolshed/http/util/errors.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the server saw of one request; header names as received.
struct seenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Matches names without regard to case and keeps the order of arrival. Comparing the whole list
  // with a single entry therefore also proves that a header was not sent twice under two
  // spellings.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    }
    return out;
  }
  // An absent header and one with an empty value both give "", so a test for absence has to use
  // Values(...).empty() instead.
  std::string Get(std::string_view name) const {
    auto v = Values(name);
    return v.empty() ? std::string() : v.front();
  }
  // Compares case-sensitively, unlike Values(), to check the exact spelling that went over the
  // wire.
  bool HasName(std::string_view exact) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& kv) { return kv.first == exact; });
  }
};

// A plain HTTP/1.1 server on 127.0.0.1, one request per connection. The handler returns the whole
// reply; it may block until the server's release context ends (the destructor ends it).
class testServer {
 public:
  using Handler = std::function<std::string(const seenRequest&, const base::Context& release)>;

  // The socket is listening before the constructor returns, so a client may connect at once even
  // if the acceptor thread has not run yet.
  explicit testServer(Handler h) : handler_(std::move(h)) {
    std::tie(release_, releaseFn_) = base::WithCancel(base::Context::Background());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    // The address was bound with port 0, which makes the kernel pick a free port; it is read back
    // here so that servers in parallel tests don't collide.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~testServer() {
    // Has to come before the joins: a handler blocked in hang() returns only once this context
    // ends, and its thread could not be joined otherwise.
    releaseFn_();
    // Makes the blocked accept() fail, which is what ends acceptLoop() and lets the join below
    // return.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // After this join nothing adds to conns_ any more, so the swap below takes the complete set of
    // connection threads.
    acceptor_.join();
    // Joined without the lock: a request that arrives late is still being served, and its thread
    // takes the lock to record it.
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
  }

  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<seenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until n requests have arrived.
  bool WaitRequests(std::size_t n) const {
    // A request is counted once it has been read in full and before its handler runs, so this
    // succeeds even while the handler is blocked in hang(). The result is false if ten seconds
    // pass first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return seen_.size() >= n; });
  }

  // The length is computed from the body, so Reply(404, "nope") announces 4 bytes. "Connection:
  // close" tells the client not to reuse a connection that serve() closes after one reply.
  static std::string Reply(int status, std::string_view body = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      // Any failure of accept() ends the loop; the expected one comes from the destructor's
      // shutdown().
      if (c < 0) return;
      // Held while the thread is created and stored. The new thread may need the same lock in
      // serve(), and then simply waits until the loop iteration is over.
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t end = std::string::npos;
    // The head may arrive in several pieces, so reading goes on until the blank line is found. A
    // peer that closes earlier leaves no entry in seen_, and the handler is not called.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    seenRequest r;
    std::string head = in.substr(0, end);
    std::size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    r.method = line.substr(0, line.find(' '));
    // Takes what lies between the first and the last space. In "GET /pools HTTP/1.1" these are at
    // 3 and 10, so 6 characters are taken from position 4: "/pools".
    r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    // pos stands at the line break before the next header, starting with the one that ends the
    // request line. The last header has no line break after it in head, so next becomes npos and
    // the loop ends after handling it.
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        // For a value that is empty or all spaces the search gives npos, and the erase then clears
        // the whole string.
        v.erase(0, v.find_first_not_of(' '));
        r.headers.emplace_back(h.substr(0, colon), v);
      }
      pos = next;
    }
    // The last read may have brought part of the body along with the head; those bytes are kept
    // and count towards the length wanted.
    r.body = in.substr(end + 4);
    // Without a Content-Length header Get() gives "", which atoll turns into 0, so no more is
    // read. That matters for a GET: waiting for body bytes that don't come would block.
    const std::size_t want = static_cast<std::size_t>(std::atoll(r.Get("Content-Length").c_str()));
    while (r.body.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the reply is written, so a client that already has its response finds its
      // request in Requests().
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    cv_.notify_all();
    // Called without the lock, so a handler that blocks doesn't stop other connections from being
    // recorded.
    std::string out = handler_(r, release_);
    if (!out.empty()) (void)!write(c, out.data(), out.size());
    close(c);
  }

  Handler handler_;
  base::Context release_;
  base::CancelFunc releaseFn_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards conns_ and seen_
  // Mutable, like mu_, because the const methods lock and wait.
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<seenRequest> seen_;
};

testServer::Handler replyWith(int status, std::string body = "") {
  // Status and body are captured by value, since the handler runs long after this call has
  // returned.
  return [status, body](const seenRequest&, const base::Context&) { return testServer::Reply(status, body); };
}

// Blocks until the server is released, then closes without a reply.
std::string hang(const seenRequest&, const base::Context& release) {
  release.Wait();
  return "";
}

// Answers each credentials request with the same fixed pairs and notes who asked. The number of
// pairs steers the outcome: with one pair the request goes out, with two the component treats the
// fetch as failed.
class fakeProvider : public AuthProvider {
 public:
  explicit fakeProvider(std::vector<UserPassPair> pairs) : pairs_(std::move(pairs)) {}
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    std::lock_guard lock(mu);
    asked.push_back(req);
    return pairs_;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  std::mutex mu;
  std::vector<AuthCredsRequest> asked;  // guarded by mu

 private:
  std::vector<UserPassPair> pairs_;
};

// Inherits a user and password on purpose: if the component asked for them in spite of the token,
// the call would show up in asked.
class jwtProvider final : public fakeProvider, public AuthProviderJWT {
 public:
  jwtProvider() : fakeProvider(std::vector<UserPassPair>{{"u", "p"}}) {}
  bool ContainsJWT() override { return true; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {"OAUTHBEARER"}; }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return std::string("tok.en"); }
};

// Retries every time after 1 ms, and runs onRetry (if any) before answering.
class retryEveryMs final : public RetryStrategy {
 public:
  // RetryAfter() reads this without a lock, so it has to be set before the request is started.
  std::function<void()> onRetry;
  std::shared_ptr<const RetryAction> RetryAfter(const RetryRequest&, const RetryReason&) const override {
    // Runs before the answer is given, so routing that the hook publishes is in place before the
    // next attempt begins.
    if (onRetry) onRetry();
    return std::make_shared<WithDurationRetryAction>(base::kMillisecond);
  }
};

routeEndpoint ep(std::string address) { return routeEndpoint{.Address = std::move(address)}; }

// Builds a routing snapshot. A rev of -1 means that no configuration has arrived yet, and requests
// then wait for one unless they skip that check; the tests use 1 for a state that is ready.
std::shared_ptr<const httpClientMux> state(std::vector<routeEndpoint> mgmt, int64_t rev,
                                          std::shared_ptr<AuthProvider> auth, std::string prod = "",
                                          std::vector<routeEndpoint> capi = {}, std::string bucket = "") {
  auto s = std::make_shared<httpClientMux>();
  s->eps.mgmtEpList = std::move(mgmt);
  // The management addresses serve for WrenqService as well, so a test can send to either service
  // with one server. The capi list is separate because views addresses are formed differently.
  s->eps.wrenqEpList = s->eps.mgmtEpList;
  s->eps.capiEpList = std::move(capi);
  s->bucket = std::move(bucket);
  s->revID = rev;
  s->prod = std::move(prod);
  s->auth = std::move(auth);
  return s;
}

// Publishes a copy of the current state with change applied.
void republish(httpMux& mux, const std::function<void(httpClientMux&)>& change) {
  // Published snapshots are shared and const, so the change goes into a copy, and a request still
  // holding the old snapshot sees no difference. Update() gets the state the copy was made from
  // along with the new one, and is expected to accept it.
  auto cur = mux.Get();
  auto next = std::make_shared<httpClientMux>(*cur);
  change(*next);
  EXPECT_TRUE(mux.Update(cur, next));
}

// Make() may be called several times in one test; each call replaces both the mux and the
// component. The default provider hands out a single pair, so requests are signed as admin with
// password pw.
class HTTPComponentTest : public ::testing::Test {
 protected:
  void Make(std::shared_ptr<const httpClientMux> first, httpComponentProps props = {},
            telemetryComponent* telemetry = nullptr) {
    mux = std::make_shared<httpMux>(std::move(first), CircuitBreakerConfig{}, nullptr, false);
    // Props without a user agent get a fixed one; HeaderRules passes its own to check how it is
    // sent.
    props.UserAgent = props.UserAgent.empty() ? "tester" : props.UserAgent;
    comp = newHTTPComponent(std::move(props), httpClientProps{}, mux, nullptr, telemetry);
  }

  // Gives an idempotent request with no deadline, no retry strategy and no credentials of its own.
  // Several tests depend on what is left out here, so a new default would change their outcome.
  static std::shared_ptr<httpRequest> Req(ServiceType svc = MgmtService, std::string path = "/pools") {
    auto r = std::make_shared<httpRequest>();
    r->Service = svc;
    r->Method = "GET";
    r->Path = std::move(path);
    r->IsIdempotent = true;
    r->UniqueID = "req-1";
    return r;
  }

  std::shared_ptr<fakeProvider> provider = std::make_shared<fakeProvider>(std::vector<UserPassPair>{{"admin", "pw"}});
  std::shared_ptr<httpMux> mux;
  std::unique_ptr<httpComponent> comp;
};

TEST_F(HTTPComponentTest, KeyValueServiceIsRefused) {
  // There is no endpoint at all, so the refusal depends on the service alone and not on a failed
  // send.
  Make(state({}, 1, provider));
  auto res = comp->DoInternalHTTPRequest(Req(MemdService), false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrInvalidService));
  EXPECT_EQ(res.error().Message(), "invalid service");
}

// A status of 404 or 500 is an answer from the cluster and not a failure: the call succeeds, and
// the caller reads the status and body.
TEST_F(HTTPComponentTest, ResponsesOfAnyStatusAreReturned) {
  for (int status : {200, 404, 500}) {
    testServer srv(replyWith(status, "body-" + std::to_string(status)));
    Make(state({ep(srv.Address())}, 1, provider));
    auto res = comp->DoInternalHTTPRequest(Req(), false);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->StatusCode, status);
    EXPECT_EQ(res->Endpoint, srv.Address());
    // "body-" has 5 characters and each status adds 3 digits, so the length is 8 in all three
    // rounds.
    EXPECT_EQ(res->ContentLength, 8);
    auto body = ReadAllHTTPBody(*res->Body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "body-" + std::to_string(status));
    // Close() returns an error value, which converts to false when there is none.
    EXPECT_FALSE(res->Body->Close());
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].target, "/pools");
    EXPECT_EQ(srv.Requests()[0].Get("Authorization"), "Basic " + base::Base64Encode(std::string("admin:pw")));
  }
}

TEST_F(HTTPComponentTest, HeaderRules) {
  testServer srv(replyWith(200));
  // The ampersand shows that special characters in the agent's name survive the JSON encoding; the
  // User-Agent value is parsed back further down.
  Make(state({ep(srv.Address())}, 1, provider), {.UserAgent = "ua&x"});

  auto r = Req();
  r->Method = "POST";
  r->Body = "{\"a\":1}";
  r->ContentType = "text/plain";
  r->User = "alice";
  // Two of these clash with headers the component sets itself, and the results differ: the
  // caller's content-type replaces ContentType, while the caller's user-agent is dropped for the
  // client info. The lower-case names also show that spelling is normalised before sending.
  r->Headers = {{"content-type", "application/x-www-form-urlencoded"}, {"user-agent", "mine"}, {"x-extra", "1"}};
  ASSERT_TRUE(comp->DoInternalHTTPRequest(r, false));

  auto r2 = Req();  // no ContentType, no UniqueID
  r2->UniqueID.clear();
  ASSERT_TRUE(comp->DoInternalHTTPRequest(r2, false));

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  const seenRequest& a = seen[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.body, "{\"a\":1}");
  // Compares the complete list, so text/plain sent as a second header beside this one would fail
  // the test.
  EXPECT_EQ(a.Values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(a.Values("User-Agent"), std::vector<std::string>{clientInfoString("req-1", "ua&x")});
  EXPECT_TRUE(a.HasName("Ov-On-Behalf-Of"));
  EXPECT_EQ(a.Get("Ov-On-Behalf-Of"), "alice");
  EXPECT_TRUE(a.HasName("X-Extra"));
  EXPECT_TRUE(a.HasName("Content-Type"));
  EXPECT_TRUE(a.HasName("User-Agent"));

  const seenRequest& b = seen[1];
  // A request that names no content type is sent as JSON, even though it has no body.
  EXPECT_EQ(b.Get("Content-Type"), "application/json");
  auto ua = nlohmann::json::parse(b.Get("User-Agent"));
  EXPECT_EQ(ua["a"], "quillon/v10.9.0 ua&x");
  // A request without an ID gets a generated one, 36 characters long like a UUID in text form.
  EXPECT_EQ(ua["i"].get<std::string>().size(), 36u);
  EXPECT_TRUE(b.Values("Ov-On-Behalf-Of").empty());
}

TEST_F(HTTPComponentTest, ExplicitCredentialsBypassTheProvider) {
  testServer srv(replyWith(200));
  Make(state({ep(srv.Address())}, 1, nullptr));  // no provider at all
  auto r = Req();
  // The user name alone is enough to count as explicit credentials. The password stays empty,
  // which gives "bob:" before encoding.
  r->Username = "bob";
  ASSERT_TRUE(comp->DoInternalHTTPRequest(r, false));
  EXPECT_EQ(srv.Requests()[0].Get("Authorization"), "Basic " + base::Base64Encode(std::string("bob:")));

  // Without explicit credentials and without a provider: an internal error.
  auto res = comp->DoInternalHTTPRequest(Req(), false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrCliInternalError));
}

TEST_F(HTTPComponentTest, TokenProviderSendsABearerToken) {
  testServer srv(replyWith(200));
  auto jwt = std::make_shared<jwtProvider>();
  Make(state({ep(srv.Address())}, 1, jwt));
  ASSERT_TRUE(comp->DoInternalHTTPRequest(Req(), false));
  EXPECT_EQ(srv.Requests()[0].Get("Authorization"), "Bearer tok.en");
  // The token replaces the credentials lookup altogether, so the provider was not asked for a user
  // and password.
  EXPECT_TRUE(jwt->asked.empty());
}

TEST_F(HTTPComponentTest, CredentialsFailureDenyListsEachEndpoint) {
  auto two = std::make_shared<fakeProvider>(std::vector<UserPassPair>{{"a", "1"}, {"b", "2"}});
  // The attempts end at the credentials, before anything is sent, so the two addresses only have
  // to differ.
  Make(state({ep("http://127.0.0.1:1"), ep("http://127.0.0.1:2")}, 1, two));

  auto r = Req();
  // Needed for the retries to happen at all: the last part of this test shows that without a
  // deadline the first failure is returned.
  r->Deadline = Clock::now() + 5s;
  const auto start = Clock::now();
  auto res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrServiceNotAvailable)) << res.error().Message();
  EXPECT_GE(Clock::now() - start, 11ms);  // waits of 1 ms and 10 ms
  // Each failed fetch puts its endpoint on the deny list and counts as one retry. With two
  // endpoints the third pick finds none left, which gives ErrServiceNotAvailable rather than a
  // credentials error.
  EXPECT_EQ(r->RetryAttempts(), 2u);
  ASSERT_EQ(r->RetryReasons().size(), 1u);
  EXPECT_EQ(r->RetryReasons()[0]->Description(), "CREDENTIALS_FETCH_FAILED");
  ASSERT_EQ(two->asked.size(), 2u);
  // Checks only that the endpoints differ, because the order in which they are picked is not part
  // of the rule.
  EXPECT_NE(two->asked[0].endpoint, two->asked[1].endpoint);
  EXPECT_EQ(two->asked[0].service, MgmtService);

  // The request keeps its count and reasons across calls; the deny list starts empty again.
  res = comp->DoInternalHTTPRequest(r, false);
  EXPECT_TRUE(base::Is(res.error(), ErrServiceNotAvailable)) << res.error().Message();
  // The second call again tries both endpoints, so 2 earlier retries and 2 new ones make 4, while
  // the repeated reason adds no entry.
  EXPECT_EQ(r->RetryAttempts(), 4u);
  EXPECT_EQ(r->RetryReasons().size(), 1u);
  // Cleared so that the count at the end covers the request without a deadline only.
  two->asked.clear();

  // Without a deadline the wait counts as already past: the credentials error at once.
  auto r2 = Req();
  res = comp->DoInternalHTTPRequest(r2, false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrInvalidCredentials)) << res.error().Message();
  EXPECT_EQ(two->asked.size(), 1u);
}

// A request may name its endpoint, but only one that the current routing lists for its service,
// written exactly as it is listed there.
TEST_F(HTTPComponentTest, PinnedEndpoints) {
  testServer srv(replyWith(200));
  const std::string views = srv.Address() + "/my%20bucket";
  // The views list is given the bare node address; the bucket name, with its space escaped as %20,
  // is added to it when the component's addresses are formed.
  Make(state({ep(srv.Address())}, 1, provider, "", {ep(srv.Address())}, "my bucket"));

  auto r = Req(MgmtService);
  r->Endpoint = "http://127.0.0.1:1";
  auto res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrInvalidServer));

  // Views addresses carry the escaped bucket: the bare node address is not one of them.
  r = Req(CapiService, "/_design/d/_view/v");
  r->Endpoint = srv.Address();
  res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrInvalidServer));

  r->Endpoint = views;
  res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Endpoint, views);
  // This is the first entry the server recorded, since the two refused calls above sent nothing.
  EXPECT_EQ(srv.Requests()[0].target, "/my%20bucket/_design/d/_view/v");
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->asked.back().endpoint, views);
}

TEST_F(HTTPComponentTest, WaitsForTheFirstConfiguration) {
  testServer srv(replyWith(200));
  struct row {
    bool idempotent;
    const base::Error& want;
  };
  // While waiting for a configuration nothing has been sent, yet the kind of time-out still
  // follows the request's idempotent flag: unambiguous when set, ambiguous when not.
  for (const row& c : {row{true, ErrUnambiguousTimeout}, row{false, ErrAmbiguousTimeout}}) {
    Make(state({ep(srv.Address())}, -1, provider));
    auto r = Req();
    r->IsIdempotent = c.idempotent;
    r->Deadline = Clock::now() + 20ms;
    auto res = comp->DoInternalHTTPRequest(r, false);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), c.want)) << res.error().Message();
    // Both kinds also match the general ErrTimeout, so callers who don't care about the difference
    // can test for that.
    EXPECT_TRUE(base::Is(res.error(), ErrTimeout));
  }
  EXPECT_TRUE(srv.Requests().empty());

  // A cancel while waiting.
  Make(state({ep(srv.Address())}, -1, provider));
  auto r = Req();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The test supplies the context and its cancel function itself, so that Cancel() on another
  // thread can end the wait.
  r->Context = ctx;
  r->CancelFunc = cancel;
  std::thread canceller([&] { r->Cancel(); });  // before or during the wait: the same outcome
  auto res = comp->DoInternalHTTPRequest(r, false);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrRequestCanceled));

  // The configuration arrives within the deadline.
  r = Req();
  r->Deadline = Clock::now() + 10s;
  // Going from -1 to 0 is enough to end the wait. It doesn't matter whether the update lands
  // before or during the call, because the published state stays in place.
  std::thread configurer([&] { republish(*mux, [](httpClientMux& s) { s.revID = 0; }); });
  res = comp->DoInternalHTTPRequest(r, false);
  configurer.join();
  ASSERT_TRUE(res) << res.error().Message();

  // skipConfigCheck goes straight to the seed endpoints.
  Make(state({ep(srv.Address())}, -1, provider));
  res = comp->DoInternalHTTPRequest(Req(), true);
  ASSERT_TRUE(res) << res.error().Message();
  // One request came after the configuration arrived and one with the check skipped; the time-outs
  // and the cancel sent none.
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST_F(HTTPComponentTest, AnalyticsProductGate) {
  // Compared word for word, so a change of wording in the component has to be made here as well.
  const std::string text =
      "this 'analytics' cluster cannot be used with this SDK, which is intended for use with operational clusters, "
      "for this cluster, an Brennic SDK should be use";
  testServer srv(replyWith(200));
  struct row {
    std::string prod;
    bool allow;
    bool refused;
  };
  // The product name is matched without regard to case, AllowBrennic lifts the refusal, and
  // another or an empty product name passes.
  for (const row& c : {row{"analytics", false, true}, row{"AnalYtics", false, true}, row{"analytics", true, false},
                       row{"orvelle", false, false}, row{"", false, false}}) {
    Make(state({ep(srv.Address())}, 1, provider, c.prod), {.AllowBrennic = c.allow});
    auto res = comp->DoInternalHTTPRequest(Req(WrenqService), false);
    EXPECT_EQ(!res, c.refused) << c.prod;
    if (!res) {
      EXPECT_EQ(res.error().Message(), text);
    }
    // Other services are never gated.
    EXPECT_TRUE(comp->DoInternalHTTPRequest(Req(MgmtService), false));
  }
}

// A refused dial means that no byte of the request was sent, so repeating it is harmless even for
// a POST that is not idempotent.
TEST_F(HTTPComponentTest, RefusedDialIsRetriedAlsoWhenNotIdempotent) {
  testServer srv(replyWith(200));
  const int closed = toolshed::testutil::ClosedPort();
  Make(state({ep("http://127.0.0.1:" + std::to_string(closed))}, 1, provider));

  // The strategy moves the cluster to the live server at the second retry.
  auto strategy = std::make_shared<retryEveryMs>();
  std::atomic<int> asked{0};
  strategy->onRetry = [&] {
    // Attempt 1 is refused and the routing stays as it is; attempt 2 is refused too, and the live
    // server is published; attempt 3 succeeds. This makes two retries and also shows that each
    // attempt reads the routing anew.
    if (++asked == 2) republish(*mux, [&](httpClientMux& s) { s.eps.mgmtEpList = {ep(srv.Address())}; });
  };
  auto r = Req();
  r->Method = "POST";
  r->IsIdempotent = false;
  r->RetryStrategy = strategy;
  r->Deadline = Clock::now() + 10s;
  auto res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Endpoint, srv.Address());
  // The same reason twice is listed once.
  EXPECT_EQ(r->RetryAttempts(), 2u);
  ASSERT_EQ(r->RetryReasons().size(), 1u);
  EXPECT_EQ(r->RetryReasons()[0]->Description(), "SOCKET_NOT_AVAILABLE");
}

// A body of `size` bytes (for ever when none), counting what was read of it.
class generatedBody final : public base::Reader {
 public:
  explicit generatedBody(std::optional<std::size_t> size) : left(size) {}
  base::ReadResult Read(std::span<char> buf) override {
    std::size_t n = buf.size();
    if (left) {
      // End of input is reported by a separate read that brings no bytes, so a body of exactly the
      // bound is followed by one more read before it counts as complete.
      if (*left == 0) return {0, base::ErrEOF};
      n = std::min(n, *left);
      *left -= n;
    }
    std::fill_n(buf.data(), n, 'x');
    // Counts bytes handed out, which lets the test see how far a reader went into a body without
    // an end.
    read += n;
    return {n, {}};
  }
  std::optional<std::size_t> left;
  std::size_t read = 0;
};

// A body may be as long as the bound; one longer fails naming the bound, and reading stops there.
TEST(ReadAllHTTPBodyTest, BodiesUpToTheBound) {
  generatedBody fits(kMaxHTTPBodyBytes);
  base::Result<std::string> whole = ReadAllHTTPBody(fits);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), kMaxHTTPBodyBytes);

  // The first size is one byte over the bound, the smallest that must fail; the second has no end,
  // so the call returns only if reading really stops.
  for (std::optional<std::size_t> size : {std::optional(kMaxHTTPBodyBytes + 1), std::optional<std::size_t>()}) {
    generatedBody over(size);
    base::Result<std::string> cut = ReadAllHTTPBody(over);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Message(), "response body longer than 67108864 bytes");
    // Allows up to 1 MiB beyond the bound, since a reader working in blocks may take a whole block
    // before it notices the excess.
    EXPECT_LE(over.read, kMaxHTTPBodyBytes + (1u << 20));
  }
}

TEST(HTTPSendFailureTest, RetryReasonByKind) {
  namespace hu = toolshed::http::util;
  // Each record wraps its cause, as the transport builds them.
  auto url = [](base::Error cause) {
    return base::Error::From(hu::URLError{.op = "Get", .url = "http://h:1/", .err = cause}, cause);
  };
  auto op = [](std::string name, bool timeout) {
    // The cause text is the same for each operation, even for the refused dial, so the choice of
    // reason can't depend on the message.
    base::Error cause = base::Error::New("connection reset by peer");
    return base::Error::From(hu::OpError{.op = std::move(name), .net = "tcp", .err = cause, .timeout = timeout}, cause);
  };
  struct row {
    std::string name;
    base::Error err;
    // Compared by address with the shared reason objects; null means that the failure is not
    // offered for a retry.
    const RetryReason* want;
  };
  // Failed dials, lookups and time-outs count as a socket that was not available. A connection
  // lost in mid-exchange, by a reset or a cut-off reply, counts as closed in flight. A close
  // without any reply, a cancel and a certificate failure give no reason.
  const std::vector<row> rows = {
      {"refused dial", url(op("dial", false)), &SocketNotAvailableRetryReason},
      {"reset while reading", url(op("read", false)), &SocketCloseInFlightRetryReason},
      {"read time-out", url(op("read", true)), &SocketNotAvailableRetryReason},
      {"transport limit",
       url(base::Error::From(hu::TimeoutError{.msg = "net/http: timeout awaiting response headers"})),
       &SocketNotAvailableRetryReason},
      {"cut short", url(base::ErrUnexpectedEOF), &SocketCloseInFlightRetryReason},
      {"lookup", url(base::Error::From(hu::DNSError{.err = "no such host", .name = "h"})),
       &SocketNotAvailableRetryReason},
      {"lookup inside a dial", url([] {
         // A lookup failure also occurs wrapped in a dial error; both forms have to lead to the
         // same reason.
         base::Error dns = base::Error::From(hu::DNSError{.err = "no such host", .name = "h", .is_not_found = true});
         return base::Error::From(hu::OpError{.op = "dial", .net = "tcp", .err = dns}, dns);
       }()),
       &SocketNotAvailableRetryReason},
      {"closed without reply", url(base::ErrEOF), nullptr},
      {"cancelled", url(base::Canceled), nullptr},
      {"certificate", url(base::Error::From(hu::CertificateError{})), nullptr},
  };
  for (const row& c : rows) EXPECT_EQ(sendFailureRetryReason(c.err), c.want) << c.name;
}

TEST_F(HTTPComponentTest, SendFailuresWithoutARetry) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort());
  Make(state({ep(closed)}, 1, provider));

  // No strategy: the transport's error unchanged.
  auto r = Req();
  r->Deadline = Clock::now() + 10s;
  auto res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Message().find("connection refused"), std::string::npos) << res.error().Message();
  // The deadline is ten seconds away, so the refused connection must not be reported as a
  // time-out.
  EXPECT_FALSE(base::Is(res.error(), ErrTimeout));
  EXPECT_EQ(r->RetryAttempts(), 0u);

  // A strategy but no deadline: the wait counts the deadline as passed.
  r = Req();
  // Although the request is not idempotent, the time-out expected below is unambiguous: the
  // refused dial proves that the server did not receive it.
  r->IsIdempotent = false;
  r->RetryStrategy = std::make_shared<retryEveryMs>();
  res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrUnambiguousTimeout)) << res.error().Message();
  const auto* rec = base::As<TimeoutError>(res.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->OperationID, "http");
  EXPECT_EQ(rec->Opaque, "req-1");
  EXPECT_EQ(rec->LastDispatchedTo, closed);
  // The retry is counted before the wait finds the deadline passed, so the record shows 1 although
  // no second attempt was made.
  EXPECT_EQ(rec->RetryAttempts, 1u);
}

// Here the request did reach the server before time ran out, so it may have been carried out, and
// for a POST that is not idempotent the time-out has to be ambiguous.
TEST_F(HTTPComponentTest, DeadlineDuringANonIdempotentSend) {
  // The server doesn't answer while the test runs, so the deadline is the only thing that can end
  // the call.
  testServer srv(hang);
  Make(state({ep(srv.Address())}, 1, provider));
  auto r = Req();
  r->Method = "POST";
  r->IsIdempotent = false;
  r->Deadline = Clock::now() + 50ms;
  auto res = comp->DoInternalHTTPRequest(r, false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrAmbiguousTimeout)) << res.error().Message();
  const auto* rec = base::As<TimeoutError>(res.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->OperationID, "http");
  EXPECT_EQ(rec->LastDispatchedTo, srv.Address());
  EXPECT_GE(rec->TimeObserved, 50ms);
}

TEST_F(HTTPComponentTest, LeakTrackingWhenSwitchedOn) {
  testServer srv(replyWith(200, "abc"));
  Make(state({ep(srv.Address())}, 1, provider));
  auto res = comp->DoInternalHTTPRequest(Req(), false);
  ASSERT_TRUE(res);
  EXPECT_TRUE(trackedHTTPBodies().empty());  // off by default
  res->Body.reset();

  // The switch is shared by the whole process, so it is turned off again before the first
  // assertion that could leave the test early. Bodies received while it was on stay tracked after
  // that.
  setHTTPLeakTracking(true);
  // The three responses stand for the three ways a body leaves the list: read to its end, closed,
  // or destroyed unread.
  auto read = comp->DoInternalHTTPRequest(Req(), false);
  auto closed = comp->DoInternalHTTPRequest(Req(), false);
  auto dropped = comp->DoInternalHTTPRequest(Req(), false);
  setHTTPLeakTracking(false);
  ASSERT_TRUE(read && closed && dropped);
  ASSERT_EQ(trackedHTTPBodies().size(), 3u);
  EXPECT_FALSE(trackedHTTPBodies()[0].empty());  // the receiving call stack

  EXPECT_EQ(ReadAllHTTPBody(*read->Body).value_or(""), "abc");  // read to its end
  EXPECT_EQ(trackedHTTPBodies().size(), 2u);
  EXPECT_FALSE(closed->Body->Close());
  EXPECT_EQ(trackedHTTPBodies().size(), 1u);
  dropped->Body.reset();
  EXPECT_TRUE(trackedHTTPBodies().empty());
}

// A telemetry connection that is always up, and a store that keeps what was recorded.
class upClient final : public telemetryClient {
 public:
  void Close() override {}
  void connectIfNotStarted() override {}
  bool connectionInitiated() const override { return true; }
  void updateEndpoints(telemetryEndpoints) override {}
};

class keptStore final : public telemetryStore {
 public:
  void recordOperationCompletion(telemetryOutcome outcome, const telemetryOperationAttributes& attrs) override {
    // Recording may happen on another thread than the test's, which takes the same lock before it
    // looks at ops.
    std::lock_guard lock(mu);
    ops.emplace_back(outcome, attrs);
  }
  void recordOrphanedResponse(const telemetryOperationAttributes&) override {}
  std::string serialize() override { return ""; }

  std::mutex mu;  // guards ops
  std::vector<std::pair<telemetryOutcome, telemetryOperationAttributes>> ops;
};

TEST_F(HTTPComponentTest, TelemetryPerAttemptAndOutcome) {
  auto store = std::make_shared<keptStore>();
  // The test keeps its own reference to the store, so it can read back what the reporter passed
  // on.
  auto reporter = std::make_shared<TelemetryReporter>(std::make_shared<upClient>(), store);
  telemetryComponent tel(reporter, "agent-1", "b", nullptr, nullptr, nullptr);
  testServer srv(replyWith(200));
  const std::string closed = "http://127.0.0.1:" + std::to_string(toolshed::testutil::ClosedPort());

  routeEndpoint canonical = ep(srv.Address());
  // Differs from the address that is dialled, so the records show which name is reported: the
  // canonical host as the node, the dialled host as the alternative.
  canonical.CanonicalAddress = "http://node-a.example:8091";
  canonical.NodeUUID = "uuid-a";
  Make(state({ep(closed)}, 1, provider), {}, &tel);

  // First attempt refused, the strategy moves the cluster to the live node: an error, then a success.
  auto strategy = std::make_shared<retryEveryMs>();
  strategy->onRetry = [&] { republish(*mux, [&](httpClientMux& s) { s.eps.mgmtEpList = {canonical}; }); };
  auto r = Req();
  r->RetryStrategy = strategy;
  r->Deadline = Clock::now() + 10s;
  ASSERT_TRUE(comp->DoInternalHTTPRequest(r, false));
  // Services without telemetry record nothing.
  EXPECT_FALSE(comp->DoInternalHTTPRequest(Req(BackupService), false));
  EXPECT_FALSE(comp->DoInternalHTTPRequest(Req(MemdService), false));

  std::lock_guard lock(store->mu);
  // One record per attempt and not per request: the refused dial and the successful retry are
  // listed in the order they happened.
  ASSERT_EQ(store->ops.size(), 2u);
  EXPECT_EQ(store->ops[0].first, telemetryOutcomeError);
  // This endpoint has no canonical address, so the dialled host itself is the node and there is no
  // alternative. Only the host is kept, without scheme or port.
  EXPECT_EQ(store->ops[0].second.node, "127.0.0.1");
  EXPECT_EQ(store->ops[0].second.altNode, "");
  EXPECT_EQ(store->ops[1].first, telemetryOutcomeSuccess);
  EXPECT_EQ(store->ops[1].second.node, "node-a.example");
  EXPECT_EQ(store->ops[1].second.altNode, "127.0.0.1");
  EXPECT_EQ(store->ops[1].second.nodeUUID, "uuid-a");
  EXPECT_EQ(store->ops[1].second.service, MgmtService);
  EXPECT_EQ(store->ops[1].second.agent, "agent-1");
  EXPECT_EQ(store->ops[1].second.bucket, "");
}

// The callback's outcome, delivered once.
struct callbackResult {
  // Guards the fields below, which the callback fills in while the test may already be waiting.
  std::mutex mu;
  std::condition_variable cv;
  // A count rather than a flag, so that a test can also prove that no second callback came.
  int calls = 0;
  std::unique_ptr<HTTPResponse> resp;
  base::Error err;

  DoHTTPRequestCallback Fn() {
    // The function points back at this object, which therefore has to live until the callback has
    // run; the tests call Wait() before it goes out of scope.
    return [this](std::unique_ptr<HTTPResponse> r, const base::Error& e) {
      std::lock_guard lock(mu);
      ++calls;
      resp = std::move(r);
      err = e;
      // Notified with the lock still held, so Wait() can't return, and the object can't go away,
      // while the notification is still in progress.
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls > 0; });
  }
};

TEST_F(HTTPComponentTest, DoHTTPRequestOutcomes) {
  testServer ok(replyWith(404, "nope"));
  Make(state({ep(ok.Address())}, 1, provider));

  callbackResult got;
  auto op = comp->DoHTTPRequest(HTTPRequest{.Service = MgmtService, .Method = "GET", .Path = "/x"}, got.Fn());
  ASSERT_TRUE(op);
  ASSERT_TRUE(got.Wait());
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_NE(got.resp, nullptr);
  EXPECT_EQ(got.resp->StatusCode, 404);
  // The body is read after the callback: the call's context is still alive.
  auto body = ReadAllHTTPBody(*got.resp->Body);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "nope");

  // Any failure but a cancellation arrives inside an HTTPError.
  callbackResult bad;
  // The call itself is accepted; the unknown endpoint is found only during dispatch and reported
  // through the callback.
  ASSERT_TRUE(comp->DoHTTPRequest(
      HTTPRequest{.Service = MgmtService, .Endpoint = "http://127.0.0.1:1", .UniqueID = "u-7"}, bad.Fn()));
  ASSERT_TRUE(bad.Wait());
  // The wrapper carries the endpoint and ID of the request and keeps the cause reachable, so both
  // the search for HTTPError and the check for ErrInvalidServer succeed.
  const auto* herr = base::As<HTTPError>(bad.err);
  ASSERT_NE(herr, nullptr) << bad.err.Message();
  EXPECT_TRUE(base::Is(bad.err, ErrInvalidServer));
  EXPECT_EQ(herr->Endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(herr->UniqueID, "u-7");
}

TEST_F(HTTPComponentTest, CancelDuringTheSend) {
  testServer srv(hang);
  Make(state({ep(srv.Address())}, 1, provider));
  callbackResult got;
  auto op = comp->DoHTTPRequest(
      HTTPRequest{.Service = MgmtService, .Method = "GET", .Path = "/slow", .Deadline = Clock::now() + 10s}, got.Fn());
  ASSERT_TRUE(op);
  // Makes sure that the request has reached the server, so the cancel hits the send itself and not
  // some step before it.
  ASSERT_TRUE(srv.WaitRequests(1));
  (*op)->Cancel();
  ASSERT_TRUE(got.Wait());
  EXPECT_TRUE(base::Is(got.err, ErrRequestCanceled)) << got.err.Message();
  // A cancellation is handed over bare, without the HTTPError around other failures.
  EXPECT_EQ(base::As<HTTPError>(got.err), nullptr);
  EXPECT_EQ(got.resp, nullptr);
  (*op)->Cancel();  // a second cancel calls back no more
  comp.reset();     // joins the request's task
  // Read without the lock, which is fine because the task was joined just above and no callback
  // can still be running.
  EXPECT_EQ(got.calls, 1);
}

TEST_F(HTTPComponentTest, CloseCancelsCallsAndLaterOnesFindNoState) {
  testServer srv(hang);
  Make(state({ep(srv.Address())}, 1, provider));
  callbackResult got;
  // The request has no deadline and the server doesn't answer, so only Close() can end it.
  ASSERT_TRUE(comp->DoHTTPRequest(HTTPRequest{.Service = MgmtService, .Method = "GET", .Path = "/slow"}, got.Fn()));
  ASSERT_TRUE(srv.WaitRequests(1));
  EXPECT_FALSE(comp->Close());
  ASSERT_TRUE(got.Wait());
  EXPECT_TRUE(base::Is(got.err, ErrRequestCanceled)) << got.err.Message();

  auto res = comp->DoInternalHTTPRequest(Req(), false);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrShutdown)) << res.error().Message();
  // A second Close() finds nothing left to do and reports no error.
  EXPECT_FALSE(comp->Close());
}

// The dispatch against the simulated cluster manager: the routing state is the one its own
// configuration gives, and the requests reach its eventing and index listeners.
TEST(HTTPComponentSimTest, ServiceRequestsReachTheClusterManagersListeners) {
  toolshed::testutil::ClusterSim sim(2);
  ASSERT_TRUE(sim.ok());
  // Fetched before the next call sets the cluster's credentials, because this request carries
  // none.
  auto services = sim.Send("GET", "/pools/default/nodeServices");
  ASSERT_EQ(services.status, 200);
  sim.Control("POST", "/_sim/cluster", {{"auth", {"Administrator", "password"}}});
  auto cfg = parseConfig(services.body.dump(), "127.0.0.1");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto route = BuildRouteConfig(*cfg, false, "default", true, std::nullopt);
  std::set<int> eventingPorts;
  // Every node listens for eventing on a port of its own; the set is used at the end to tell which
  // kind of listener was reached.
  for (const auto& n : services.body["nodesExt"]) eventingPorts.insert(n["services"]["eventingAdminPort"].get<int>());
  ASSERT_EQ(eventingPorts.size(), 2u);

  auto provider = std::make_shared<fakeProvider>(std::vector<UserPassPair>{{"Administrator", "password"}});
  auto mux =
      std::make_shared<httpMux>(httpMux::InitialState(nullptr, provider), CircuitBreakerConfig{}, nullptr, false);
  // The mux starts without a route configuration and gets its endpoints here, from what the
  // simulated cluster itself reported.
  mux->OnNewRouteConfig(route);
  ASSERT_EQ(mux->EventingEps().size(), 2u);
  auto comp = newHTTPComponent({.UserAgent = "sim"}, httpClientProps{}, mux, nullptr, nullptr);

  // Only two paths have scripted replies; the third one requested below has none, and the
  // simulation answers it with 404.
  sim.Script("/api/v1/functions", {{{"status", 200}, {"body", "[]"}}});
  sim.Script("/api/v1/stats", {{{"status", 500}, {"body", "broken"}}});

  struct row {
    ServiceType service;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<row> rows = {{EventingService, "/api/v1/functions", 200, "[]"},
                                 {GSIService, "/api/v1/stats", 500, "broken"},
                                 {EventingService, "/nothing/here", 404, ""}};
  for (const row& c : rows) {
    callbackResult got;
    ASSERT_TRUE(comp->DoHTTPRequest(
        HTTPRequest{.Service = c.service, .Method = "GET", .Path = c.path, .UniqueID = "sim-1"}, got.Fn()));
    ASSERT_TRUE(got.Wait());
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.resp->StatusCode, c.status) << c.path;
    auto body = ReadAllHTTPBody(*got.resp->Body);
    ASSERT_TRUE(body);
    // The text of the simulation's own 404 reply is not fixed here; an empty body in the table
    // means that it is not compared.
    if (!c.body.empty()) {
      EXPECT_EQ(*body, c.body);
    }
  }

  auto seen = sim.Requests("/api/v1/functions");
  ASSERT_EQ(seen.size(), 1u);
  // Either of the two nodes may be picked, so the port only has to be one of the eventing ports.
  EXPECT_TRUE(eventingPorts.count(seen[0]["port"].get<int>()));
  EXPECT_EQ(seen[0]["headers"]["Authorization"], "Basic " + base::Base64Encode(std::string("Administrator:password")));
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], clientInfoString("sim-1", "sim"));

  // Wrong credentials: the cluster's 401 is a response too.
  auto wrong = std::make_shared<fakeProvider>(std::vector<UserPassPair>{{"Administrator", "nope"}});
  // Replaces the provider in the running mux, and the component uses the new credentials without
  // being rebuilt.
  mux->UpdateTLS(nullptr, wrong);
  auto res = comp->DoInternalHTTPRequest([] {
    auto r = std::make_shared<httpRequest>();
    r->Service = EventingService;
    r->Method = "GET";
    r->Path = "/api/v1/functions";
    return r;
  }(), false);
  ASSERT_TRUE(res) << res.error().Message();
  // The rejected login is neither turned into an error nor retried; the caller has to look at the
  // status, as with 404 and 500.
  EXPECT_EQ(res->StatusCode, 401);
}

}  // namespace
}  // namespace quillon
