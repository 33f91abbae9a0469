/*
 * Tests the statistics endpoint over loopback connections, and the metrics handler directly with
 * collectables that stall or throw. The fakes play the cluster-authentication library: the
 * Authorization value names the user, and one user's check hangs until the test frees it. The
 * fixture runs a Server on its own thread on ports chosen by the system; a test calls Start and
 * then talks to those ports. TearDown frees a hanging check, stops the server and joins the
 * thread, in that order.
 */
#include "backup/internal/continuous/stats/server/server.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "backup/internal/continuous/stats/server/metrics_handler.h"
#include "base/context.h"
#include "toolshed/http/server/test_client.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::continuous::stats::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using toolshed::brisk::rest::util::AuthLibrary;
using toolshed::brisk::rest::util::Creds;
using toolshed::brisk::rest::util::OvAuthoriser;
using toolshed::brisk::rest::util::Request;
using toolshed::brisk::rest::util::ResponseRecorder;
using toolshed::brisk::rest::util::ResponseWriter;
using toolshed::orvelle::rest::server::ListenerModeMust;
using toolshed::orvelle::rest::server::ListenerModeSkip;

const base::Error kNoAuth = base::Error::New("Authentication failure");
const base::Error kNotInitialized = base::Error::New("warden was not initialized");

class FakeCreds : public Creds {
 public:
  explicit FakeCreds(bool stats_reader) : stats_reader_(stats_reader) {}
  base::Result<bool> IsAllowed(std::string_view permission) const override {
    // Grants this one permission by its exact name, so a guard that asked for any other would turn
    // even the reader away.
    return stats_reader_ && permission == kStatsPermission;
  }

 private:
  bool stats_reader_;
};

// Users by "Authorization": "reader" holds the permission, "stale" fails to authenticate, "slow"
// is a reader whose check waits until the test releases it; anyone else lacks the permission.
class FakeAuthoriser : public OvAuthoriser {
 public:
  explicit FakeAuthoriser(std::shared_future<void> release) : slow_release(std::move(release)) {}
  base::Result<std::shared_ptr<const Creds>> AuthWebCreds(const Request& r) const override {
    // Counted before any outcome is decided, so a test can tell a request that reached
    // authentication from one answered by the router alone.
    calls.fetch_add(1);
    const std::string who = r.header.Get("Authorization");
    if (who.empty()) return std::unexpected(base::Error::New("no web credentials found in request"));
    if (who == "stale") return std::unexpected(base::Error::New("Warden database is stale. Was never updated yet."));
    if (who == "slow") {
      // A promise can be set once, so a test may send a single "slow" request. It is set before
      // the wait to tell the test that the request is now held inside the server.
      slow_entered.set_value();
      slow_release.wait();
    }
    return std::make_shared<FakeCreds>(who == "reader" || who == "slow");
  }

  // The members are mutable because AuthWebCreds is const, and the counter is atomic because the
  // server's threads raise it while the test reads it.
  mutable std::atomic<int> calls{0};
  mutable std::promise<void> slow_entered;
  const std::shared_future<void> slow_release;
};

class FakeLibrary : public AuthLibrary {
 public:
  // A library that is not started has no authoriser, and Default then returns null. With the
  // default argument the future has no shared state, so the "slow" user must not be used with such
  // a library.
  explicit FakeLibrary(bool started, std::shared_future<void> slow_release = {})
      : auth(started ? std::make_shared<FakeAuthoriser>(std::move(slow_release)) : nullptr) {}
  std::shared_ptr<const OvAuthoriser> Default() const override { return auth; }
  base::Error ErrNotInitialized() const override { return kNotInitialized; }
  base::Error ErrNoAuth() const override { return kNoAuth; }
  void SendUnauthorized(ResponseWriter& w) const override {
    w.header().Set("WWW-Authenticate", "Basic realm=\"Orvelle\"");
    w.WriteHeader(401);
    (void)w.Write("Authentication Failure.\n");
  }
  base::Error SendForbidden(ResponseWriter& w, std::string_view permission) const override {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    (void)w.Write(R"({"message":"Forbidden. User needs one of the following permissions","permissions":[")" +
                  std::string(permission) + "\"]}");
    return {};
  }

  std::shared_ptr<FakeAuthoriser> auth;
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string content_encoding;
  std::string body;
};

// One request on a kept-alive connection to a loopback address of the server.
HttpReply Do(toolshed::http::server::testclient::Client& client, http::verb method, const std::string& target,
         const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  http::response<http::string_body> res = client.Do(method, target, fields);
  // Beast gives an empty string for a field that is absent, so an empty content_encoding means
  // that the reply had no such header.
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::string(res[http::field::content_encoding]), res.body()};
}

HttpReply Get(const std::string& host, uint16_t port, const std::string& authorization = "",
          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> fields = extra;
  // An empty value sends no Authorization field at all, which is the case of a caller without
  // credentials.
  if (!authorization.empty()) fields.emplace_back("Authorization", authorization);
  // Each call makes a client of its own, so requests through Get do not share a connection.
  toolshed::http::server::testclient::Client client(port, host);
  return Do(client, http::verb::get, std::string(kMetricsPath), fields);
}

// A server on ephemeral loopback ports, run on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  // Call it at most once per test: the future of release_slow_ can be taken only once.
  void Start(bool library_started, toolshed::orvelle::rest::server::ListenerMode v6 = ListenerModeMust) {
    lib_ = std::make_shared<FakeLibrary>(library_started, release_slow_.get_future().share());
    // Taken before the server runs, so the test thread has its future before any request can set
    // the promise. Without an authoriser there is nothing to wait for.
    if (lib_->auth) slow_entered_ = lib_->auth->slow_entered.get_future();
    // Port 0 lets the system choose, so tests running side by side do not collide; the real ports
    // come from IPv4Port and IPv6Port.
    base::Result<std::unique_ptr<Server>> s = NewServer(0, ListenerModeMust, v6, NewStatistician(), lib_);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    run_ = std::thread([this] { run_err_ = server_->Run(); });
  }
  void TearDown() override {
    // Must come before Stop, which waits without a deadline: a request still held in the "slow"
    // check would keep the shutdown from ending. The flag guards against setting the promise
    // twice.
    if (!released_) release_slow_.set_value();
    // Null when Start was not called or failed; no thread was started then, so there is nothing to
    // join.
    if (!server_) return;
    EXPECT_FALSE(server_->Stop(base::Context::Background()));
    run_.join();
    // The run thread writes run_err_, so it may be read only after the join.
    EXPECT_FALSE(run_err_) << run_err_.Message();
  }

  void ReleaseSlow() {
    released_ = true;
    release_slow_.set_value();
  }

  std::promise<void> release_slow_;  // lets the "slow" user's check go on
  bool released_ = false;
  std::future<void> slow_entered_;  // ready once the "slow" user's check has begun
  std::shared_ptr<FakeLibrary> lib_;
  std::unique_ptr<Server> server_;
  std::thread run_;
  base::Error run_err_;
};

TEST_F(ServerTest, RoutesOnBothFamilies) {
  Start(true);
  struct Case {
    std::string name;
    http::verb method;
    std::string target;
    std::string authorization;
    int want_status;
    std::string want_body_start;
    bool want_auth_asked;
  };
  // The reader asking for the other path and the POST without credentials both expect no
  // authentication call, which shows that the router answers before the guard. The query case
  // shows that only the path part is matched.
  const std::vector<Case> cases = {
      {"metrics", http::verb::get, "/_prometheusMetrics", "reader", 200, "# HELP ", true},
      {"query ignored", http::verb::get, "/_prometheusMetrics?debug=1", "reader", 200, "# HELP ", true},
      {"other method", http::verb::post, "/_prometheusMetrics", "", 405, "", false},
      {"other path", http::verb::get, "/metrics", "reader", 404, "404 page not found\n", false},
      {"no credentials", http::verb::get, "/_prometheusMetrics", "", 401, "Authentication Failure.\n", true},
      {"no permission", http::verb::get, "/_prometheusMetrics", "someone", 403,
       R"({"message":"Forbidden. User needs one of the following permissions","permissions":[""]})", true},
      {"authentication fails", http::verb::get, "/_prometheusMetrics", "stale", 500,
       R"({"status":500,"msg":"Could not authenticate user","extras":"Warden database is stale. Was never updated yet."})",
       true},
  };
  for (const auto& [host, port] : {std::pair<std::string, uint16_t>{"127.0.0.1", server_->IPv4Port()},
                                   std::pair<std::string, uint16_t>{"::1", server_->IPv6Port()}}) {
    toolshed::http::server::testclient::Client client(port, host);  // one connection for all cases: replies keep it open
    for (const Case& c : cases) {
      SCOPED_TRACE(host + " " + c.name);
      // The counter keeps growing over all cases and both families, so each case looks at the
      // difference.
      const int calls_before = lib_->auth->calls.load();
      std::vector<std::pair<std::string, std::string>> fields;
      if (!c.authorization.empty()) fields.emplace_back("Authorization", c.authorization);
      const HttpReply r = Do(client, c.method, c.target, fields);
      EXPECT_EQ(r.status, c.want_status);
      EXPECT_EQ(r.body.substr(0, c.want_body_start.size()), c.want_body_start);
      // An empty prefix matches any body, so a case that expects no body needs this check of its
      // own.
      if (c.want_body_start.empty()) {
        EXPECT_EQ(r.body, "");
      }
      if (c.want_status == 200) {
        EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
      }
      EXPECT_EQ(lib_->auth->calls.load() > calls_before, c.want_auth_asked);
    }
  }
  // The server was asked for port 0, so a value other than 0 shows that the bound port is
  // reported, not the requested one.
  EXPECT_NE(server_->IPv4Port(), 0);
  EXPECT_NE(server_->IPv6Port(), 0);
}

TEST_F(ServerTest, LibraryNotStartedGivesAnEmptyReply) {
  Start(false);
  const HttpReply r = Get("127.0.0.1", server_->IPv4Port(), "reader");
  // The status alone does not tell this case from a good reply; the empty body does. Even the
  // reader gets no metrics, as there is no authoriser to ask.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// promtool lints the counters' names, which lack the "_total" suffix; those names are the
// endpoint's contract, so that finding is the only one allowed.
TEST_F(ServerTest, MetricsTextPassesPromtool) {
  Start(true);
  // This is not the statistician that the server was given. Its series show up in the reply
  // because all statisticians report the same process-wide families.
  const Statistician st = NewStatistician();
  st.BucketWatched();
  st.VBucketWatched("promtool-bucket");
  st.BackedUpPart("promtool-bucket");
  st.BackedUpBytes("promtool-bucket", 20000, 1'500'000'000);
  st.TaskPushedToWorkerQueue("promtool-bucket", 3);
  st.GapCreated("promtool-bucket");

  const HttpReply r = Get("::1", server_->IPv6Port(), "reader");
  ASSERT_EQ(r.status, 200);
  // The space after the name keeps a longer name with the same beginning from passing for the one
  // looked for.
  for (const char* name : {"tidemark_buckets_watched", "tidemark_vbuckets_watched", "tidemark_backed_up_parts",
                           "tidemark_backed_up_bytes", "tidemark_backed_up_part_size", "tidemark_backed_up_part_time",
                           "tidemark_worker_queue_length", "tidemark_gaps"})
    EXPECT_NE(r.body.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;

  const toolshed::testutil::TempDir tmp("stats-metrics");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.Path("metrics.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << r.body;
  // popen passes on standard output alone, so standard error is folded into it to catch the
  // findings wherever they are printed.
  FILE* p = ::popen(("/usr/bin/promtool check metrics < " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  const int status = ::pclose(p);
  // The exit code means something only if the process ended by itself, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  // 0: clean; 3: lint findings only; anything else is a text promtool cannot parse.
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status) << "\n" << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Whole lines are compared, so any further finding, or the same one about another metric,
    // fails the test.
    const bool allowed = line == R"(tidemark_backed_up_parts counter metrics should have "_total" suffix)" ||
                         line == R"(tidemark_backed_up_bytes counter metrics should have "_total" suffix)" ||
                         line == R"(tidemark_gaps counter metrics should have "_total" suffix)";
    EXPECT_TRUE(allowed) << line;
  }
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept the gzip format only, so a body
  // in the bare zlib format would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  // The cast is needed because zlib's next_in may be declared without const; inflate does not
  // change its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each turn offers a fresh 4096-byte buffer and keeps what was filled, 4096 - avail_out bytes.
  // Input that is cut short or empty ends the loop with an error code instead of Z_STREAM_END, and
  // the check below fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST_F(ServerTest, CompressedWhenTheCallerAcceptsGzip) {
  Start(true);
  // gzip stands second and has a lower quality, yet any quality above zero is enough.
  const HttpReply gz = Get("127.0.0.1", server_->IPv4Port(), "reader", {{"Accept-Encoding", "deflate, gzip;q=0.5"}});
  EXPECT_EQ(gz.content_encoding, "gzip");
  EXPECT_EQ(Gunzip(gz.body).substr(0, 7), "# HELP ");
  // A quality of zero refuses gzip although the name is present, so the text must arrive
  // uncompressed.
  const HttpReply plain = Get("127.0.0.1", server_->IPv4Port(), "reader", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_EQ(plain.body.substr(0, 7), "# HELP ");
}

TEST_F(ServerTest, FailedIPv4ShutdownLeavesIPv6Serving) {
  Start(true);
  // Runs on a thread of its own because the call does not return until the "slow" check is
  // released.
  std::future<HttpReply> slow = std::async(std::launch::async, [&] { return Get("127.0.0.1", server_->IPv4Port(), "slow"); });
  slow_entered_.wait();  // the IPv4 server now has an active connection

  // The held request cannot finish by itself, so the graceful shutdown is certain to run into this
  // 50 ms limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50 * base::kMillisecond);
  base::Error err = server_->Stop(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "failed to close ipv4 server: context deadline exceeded");
  // The cause can still be found behind the added text, so callers can test for the deadline
  // without comparing messages.
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded));
  EXPECT_EQ(Get("::1", server_->IPv6Port(), "reader").status, 200);

  // Released only after the checks above; any earlier and the IPv4 shutdown could have succeeded.
  ReleaseSlow();
  // The failed shutdown did not cut the connection. TearDown then calls Stop a second time, which
  // has to succeed.
  EXPECT_EQ(slow.get().status, 200);  // the active request still gets its reply
}

TEST(Server, ListenerErrorsAndNoListeners) {
  const Statistician st = NewStatistician();
  const auto lib = std::make_shared<FakeLibrary>(true);

  // Stays open to the end of the test, so the port is certain to be taken when NewServer asks for
  // it.
  base::Result<toolshed::orvelle::rest::server::Listener> busy =
      toolshed::orvelle::rest::server::Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::string port = std::to_string(busy->Port());
  // The mode must turns the failed bind into an error of NewServer.
  base::Result<std::unique_ptr<Server>> s = NewServer(busy->Port(), ListenerModeMust, ListenerModeSkip, st, lib);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "could not get listeners for stats server: could not start IPv4 listener: could not start listener: "
            "listen tcp4 127.0.0.1:" + port + ": bind: address already in use");

  // Without listeners the server has nothing to serve and Run returns at once.
  s = NewServer(0, ListenerModeSkip, ListenerModeSkip, st, lib);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Run());
  // With no servers there is nothing to shut down, and Stop reports success.
  EXPECT_FALSE((*s)->Stop(base::Context::Background()));
}

// A collectable whose gathering waits for the test, or fails.
class SlowCollectable : public prometheus::Collectable {
 public:
  // The promise is kept as a plain pointer, so it must outlive the collectable, which may die on
  // the gathering thread.
  explicit SlowCollectable(std::shared_future<void> release, std::promise<void>* destroyed)
      : release_(std::move(release)), destroyed_(destroyed) {}
  // Signals that the last reference is gone. Once the handler has been destroyed, only the
  // gathering thread can still hold one.
  ~SlowCollectable() override { destroyed_->set_value(); }
  std::vector<prometheus::MetricFamily> Collect() const override {
    release_.wait();
    return {};
  }

 private:
  std::shared_future<void> release_;
  std::promise<void>* destroyed_;
};

class FailingCollectable : public prometheus::Collectable {
 public:
  // Throws on the gathering thread, so the test also shows that the exception is caught there and
  // reaches the reply.
  std::vector<prometheus::MetricFamily> Collect() const override { throw std::runtime_error("collector broke"); }
};

TEST(MetricsHandler, GatheringTimeoutAndFailure) {
  // Declared outside the block below, because the stalled gathering still uses both after the
  // handler is gone.
  std::promise<void> release, destroyed;
  std::future<void> gone = destroyed.get_future();
  {
    toolshed::http::server::Handler slow = MetricsHandler(std::make_shared<SlowCollectable>(release.get_future().share(), &destroyed),
                                  10 * base::kMillisecond);
    ResponseRecorder w;
    // Returns after about 10 ms although Collect is still blocked, since the request waits for the
    // result and not for the thread.
    slow(w, Request{});
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "Exceeded configured timeout of 10ms.\n");
  }
  // The gathering can end only now. Its thread then drops the last reference to the collectable,
  // whose destructor sets the local promise, so the test must not return before that.
  release.set_value();
  gone.wait();  // the overrunning gathering has finished in the background

  ResponseRecorder w;
  // The reply is complete when the call returns, so the temporary handler may go at the end of the
  // statement.
  MetricsHandler(std::make_shared<FailingCollectable>())(w, Request{});
  EXPECT_EQ(w.status(), 500);
  EXPECT_NE(w.body().find("collector broke"), std::string::npos) << w.body();
}

}  // namespace
}  // namespace backup::continuous::stats::server
