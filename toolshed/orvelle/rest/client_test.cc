#include "toolshed/orvelle/rest/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/slog_capture.h"
#include "base/time.h"
#include "toolshed/http/util/transport.h"
#include "toolshed/orvelle/rest/errors.h"
#include "toolshed/orvelle/rest/line_splitter.h"
#include "toolshed/testutil/net.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/utils/retry/retry.h"

namespace toolshed::orvelle::rest {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

using testutil::ClusterSim;
using testutil::Eventually;

class FixedProvider : public Provider {
 public:
  base::Result<Credentials> GetCredentials(std::string_view) override { return Credentials{"admin", "s3cret"}; }
  std::string GetUserAgent() override { return "tidewatch-test/1.0"; }
};

using testutil::ClosedPort;

struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

ClientOptions Options(std::string connection_string, const base::slog::Capture& log,
                      ConnectionMode mode = ConnectionModeDefault) {
  return ClientOptions{.connection_string = std::move(connection_string),
                       .provider = std::make_shared<FixedProvider>(),
                       .connection_mode = mode,
                       .logger = log.logger()};
}


TEST(ClientTest, BootstrapsFromTheClusterAndSendsCredentials) {
  ClusterSim sim(2);
  ASSERT_TRUE(sim.ok());
  sim.Cluster({{"auth", {"admin", "s3cret"}}});
  base::slog::Capture log;
  auto client = NewClient(Options(sim.ConnStr(), log));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->ClusterUUID(), "5f3c1e2a9b8d4c7e");
  EXPECT_TRUE((*client)->EnterpriseCluster());
  EXPECT_EQ((*client)->GetNodes().size(), 2u);
  auto hosts = (*client)->GetAllServiceHosts(ServiceManagement);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, (std::vector<std::string>{sim.Base(0), sim.Base(1)}));
  EXPECT_TRUE(log.Has("successfully connected to cluster")) << log.Text();

  std::vector<json> pools = sim.Requests("/pools");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]["headers"]["User-Agent"], "tidewatch-test/1.0");
  EXPECT_EQ(pools[0]["headers"]["Authorization"], "Basic YWRtaW46czNjcmV0");
  EXPECT_EQ(pools[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  (*client)->Close();
  (*client)->Close();
}

TEST(ClientTest, SingleNodeModes) {
  ClusterSim sim(2);
  ASSERT_TRUE(sim.ok());
  base::slog::Capture log;
  auto loopback = NewClient(Options(sim.ConnStr(), log, ConnectionModeLoopback));
  ASSERT_TRUE(loopback) << loopback.error().Message();
  EXPECT_EQ((*loopback)->GetNodes().size(), 1u);
  EXPECT_EQ((*loopback)->GetServiceHost(ServiceQuery).value_or(""), "http://localhost:" + std::to_string(sim.port()));
  EXPECT_EQ((*loopback)->GetAllServiceHosts(ServiceQuery).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"http://localhost:" + std::to_string(sim.port())});
  (*loopback)->Close();

  auto this_node = NewClient(Options(sim.ConnStr(1), log, ConnectionModeThisNodeOnly));
  ASSERT_TRUE(this_node);
  EXPECT_EQ((*this_node)->GetServiceHost(ServiceManagement).value_or(""), sim.Base(1));
}

TEST(ClientTest, BootstrapFailures) {
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::string connection_string;
    ConnectionMode mode;
    std::string want;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"bad scheme", "ftp://h", ConnectionModeDefault, "failed to parse connection string: bad scheme"},
      {"two addresses for one node", sim.ConnStr() + "," + closed, ConnectionModeThisNodeOnly,
       ErrThisNodeOnlyExpectsASingleAddress.Message()},
      {"loopback over TLS", "orvelles://" + sim.ConnStr(), ConnectionModeLoopback,
       ErrConnectionModeRequiresNonTLS.Message()},
      {"nothing listens", closed, ConnectionModeDefault,
       "failed to bootstrap client: failed to connect to any host(s) from the connection string, check the logs for "
       "more details"},
  };
  for (const Case& c : cases) {
    base::slog::Capture log;
    auto client = NewClient(Options(c.connection_string, log, c.mode));
    ASSERT_FALSE(client) << c.name;
    EXPECT_NE(client.error().Message().find(c.want), std::string::npos) << c.name << ": " << client.error().Message();
  }

  base::slog::Capture log;
  sim.Cluster({{"auth", {"someone", "else"}}});
  auto unauthorised = NewClient(Options(sim.ConnStr(), log));
  ASSERT_FALSE(unauthorised);
  const BootstrapFailureError* failure = base::As<BootstrapFailureError>(unauthorised.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(base::As<AuthenticationError>(failure->err_authentication));
  EXPECT_TRUE(unauthorised.error().Message().ends_with(", check username and password"));

  sim.Cluster({{"auth", nullptr}, {"uninitialized", true}});
  auto uninitialised = NewClient(Options(sim.ConnStr(), log));
  ASSERT_FALSE(uninitialised);
  EXPECT_TRUE(base::Is(uninitialised.error(), ErrNodeUninitialized));
  EXPECT_EQ(uninitialised.error().Message(),
            "failed to get cluster information: failed to get cluster metadata: attempted to connect to an "
            "uninitialized node");

  sim.Cluster({{"uninitialized", false}});
  sim.Script("/pools", {{{"status", 200}, {"body", "{\"uuid\": 7"}}});
  auto malformed = NewClient(Options(sim.ConnStr(), log));
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().Message().find("failed to unmarshal response: "), std::string::npos);
}

TEST(ClientTest, BootstrapGoesOnToTheNextAddress) {
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  base::slog::Capture log;
  auto client = NewClient(Options("127.0.0.1:" + std::to_string(ClosedPort()) + "," + sim.ConnStr(), log));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(log.Count("failed to bootstrap client, will retry"), 1u);
}

class ClientRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    auto c = NewClient(Options(sim_.ConnStr(), log_));
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    log_.Clear();
  }
  Request Get(std::string endpoint) const {
    return Request{.method = "GET", .endpoint = Endpoint(std::move(endpoint)), .service = ServiceManagement,
                   .expected_status_code = 200};
  }

  ClusterSim sim_{2};
  base::slog::Capture log_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientRequestTest, RetriesTemporaryStatusesOnTheNextNode) {
  sim_.Script("/x", {{{"status", 503}}, {{"status", 503}}, {{"status", 200}, {"body", "done"}}});
  auto [response, err] = client_->Execute(Get("/x"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(response->body, "done");
  EXPECT_EQ(log_.Count("retrying request"), 2u);
  EXPECT_EQ(log_.Count("request failed", {{"status_code", "503"}}), 2u);
  EXPECT_EQ(log_.Count("retrying request", {{"status_code", "503"}}), 2u);
  std::vector<json> seen = sim_.Requests("/x");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["port"], sim_.port(0));
  EXPECT_EQ(seen[1]["port"], sim_.port(1));
  EXPECT_EQ(seen[2]["port"], sim_.port(0));

  sim_.Script("/y", {{{"status", 503}, {"body", "busy"}}, {{"status", 503}, {"body", "busy"}},
                     {{"status", 503}, {"body", "busy"}}});
  auto [none, exhausted] = client_->Execute(Get("/y"));
  EXPECT_FALSE(none);
  const RetriesExhaustedError* record = base::As<RetriesExhaustedError>(exhausted);
  ASSERT_NE(record, nullptr) << exhausted.Message();
  EXPECT_EQ(record->retries, 3);
  const UnexpectedStatusCodeError* last = base::As<UnexpectedStatusCodeError>(exhausted);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->status, 503);
  EXPECT_EQ(last->body, "busy");
  EXPECT_TRUE(exhausted.Message().starts_with("failed to execute request: "));
  EXPECT_TRUE(exhausted.Message().ends_with(last->Error())) << exhausted.Message();
}

TEST_F(ClientRequestTest, StatusRetryRules) {
  struct Case {
    std::string name;
    Request request;
    int status;
    std::size_t attempts;
  };
  Request post = Get("/r");
  post.method = "POST";
  Request idempotent_post = post;
  idempotent_post.idempotent = true;
  Request no_retry = Get("/r");
  no_retry.no_retry_on_status_codes = {503};
  Request retry_conflict = Get("/r");
  retry_conflict.retry_on_status_codes = {409};
  const std::vector<Case> cases = {
      {"POST 500", post, 500, 1},
      {"POST 503", post, 503, 1},
      {"idempotent POST 503", idempotent_post, 503, 2},
      {"GET 503 in the no-retry list", no_retry, 503, 1},
      {"GET 409", Get("/r"), 409, 1},
      {"GET 409 in the retry list", retry_conflict, 409, 2},
      {"GET 403", Get("/r"), 403, 2},
      {"GET 404", Get("/r"), 404, 1},
  };
  for (const Case& c : cases) {
    sim_.Control("POST", "/_sim/reset");
    sim_.Script("/r", {{{"status", c.status}}, {{"status", 200}}}, c.request.method);
    auto [response, err] = client_->Execute(c.request);
    EXPECT_EQ(sim_.Requests("/r").size(), c.attempts) << c.name;
    if (c.attempts == 2) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Not retried: the response comes back beside its typed error, without the execute wrapping.
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->status_code, c.status) << c.name;
      EXPECT_FALSE(err.Message().starts_with("failed to execute request")) << c.name;
    }
  }
  sim_.Script("/r", {{{"status", 500}, {"body", "boom"}}}, "POST");
  auto [response, err] = client_->Execute(post);
  const InternalServerError* ise = base::As<InternalServerError>(err);
  ASSERT_NE(ise, nullptr) << err.Message();
  EXPECT_EQ(ise->body, std::optional<std::string>("boom"));
}

TEST_F(ClientRequestTest, A401WaitsForAFreshConfigurationA403DoesNot) {
  for (int status : {401, 403}) {
    sim_.Control("POST", "/_sim/reset");
    sim_.Script("/auth", {{{"status", status}}, {{"status", 200}}});
    auto [response, err] = client_->Execute(Get("/auth"));
    ASSERT_FALSE(err) << status << ": " << err.Message();
    // The polling task asks the cluster again only when the 401 asked it to (max age is 15 s).
    EXPECT_EQ(sim_.Requests("/pools/default/nodeServices").size(), status == 401 ? 1u : 0u) << status;
  }
}

// Fails the first `failures` calls.
class FlakyProvider : public FixedProvider {
 public:
  explicit FlakyProvider(int failures) : failures_(failures) {}
  base::Result<Credentials> GetCredentials(std::string_view host) override {
    if (failures_-- > 0) return std::unexpected(base::Error::New("vault unreachable"));
    return FixedProvider::GetCredentials(host);
  }

 private:
  std::atomic<int> failures_;
};

TEST(ClientCredentialsTest, RetriesTheProvider) {
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  sim.Cluster({{"auth", {"admin", "s3cret"}}});
  base::slog::Capture log;
  ClientOptions options = Options(sim.ConnStr(), log, ConnectionModeThisNodeOnly);
  options.provider = std::make_shared<FlakyProvider>(2);
  auto client = NewClient(options);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_TRUE(log.Has("failed to get credentials", {{"attempt", "1"}, {"error", "vault unreachable"}})) << log.Text();
  EXPECT_TRUE(log.Has("failed to get credentials", {{"attempt", "2"}}));
  EXPECT_EQ(log.Count("failed to get credentials"), 2u);
}

TEST_F(ClientRequestTest, BuildsTheRequest) {
  Request r = Get("/echo");
  sim_.Script("/echo", {{{"status", 200}}});
  r.host = sim_.Base(1);
  r.content_type = "";
  r.header = {{"content-type", "text/plain"}, {"x-trace-id", "7"}};
  r.query_parameters.Add("b", "2");
  r.query_parameters.Add("a", "1");
  r.query_parameters.Add("a", "x y");
  auto [response, err] = client_->Execute(r);
  ASSERT_FALSE(err) << err.Message();
  std::vector<json> seen = sim_.Requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["port"], sim_.port(1));
  EXPECT_EQ(seen[0]["query"], "a=1&a=x+y&b=2");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "");
  EXPECT_EQ(seen[0]["headers"]["X-Trace-Id"], "7");
}

TEST_F(ClientRequestTest, BadRepliesEndInTypedErrors) {
  sim_.Script("/cut", {{{"status", 200}, {"body", "0123456789"}, {"disconnect", "mid_body"}}});
  auto [response, err] = client_->Execute(Get("/cut"));
  ASSERT_TRUE(response);
  EXPECT_TRUE(err.Message().starts_with("failed to read response body: ")) << err.Message();
  EXPECT_TRUE(base::As<UnexpectedEndOfBodyError>(err));

  // A connection closed before any reply is retried, then reported as such.
  // (The transport itself resends once on a kept-alive connection the server dropped, so there
  // are more closes scripted than attempts.)
  sim_.Script("/gone", json::array({{{"disconnect", "before_reply"}}, {{"disconnect", "before_reply"}},
                                    {{"disconnect", "before_reply"}}, {{"disconnect", "before_reply"}},
                                    {{"disconnect", "before_reply"}}, {{"disconnect", "before_reply"}}}));
  auto [none, gone] = client_->Execute(Get("/gone"));
  EXPECT_FALSE(none);
  EXPECT_TRUE(base::As<RetriesExhaustedError>(gone)) << gone.Message();
  EXPECT_TRUE(base::As<SocketClosedInFlightError>(gone)) << gone.Message();
  EXPECT_GE(sim_.Requests("/gone").size(), 3u);
  EXPECT_EQ(log_.Count("retrying request"), 2u);
}

TEST(RetryAfterTest, Durations) {
  const base::Time ahead = base::Time::Now().Add(10 * base::kSecond).UTC();
  const std::string date = ahead.Format("Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(RetryAfterDuration("5"), 5 * base::kSecond);
  EXPECT_EQ(RetryAfterDuration("-3"), -3 * base::kSecond);
  EXPECT_EQ(RetryAfterDuration("0"), base::Duration(0));
  EXPECT_EQ(RetryAfterDuration("soon"), base::Duration(0));
  EXPECT_EQ(RetryAfterDuration(""), base::Duration(0));
  const base::Duration d = RetryAfterDuration(date);
  EXPECT_GT(d, 8 * base::kSecond) << date;
  EXPECT_LE(d, 10 * base::kSecond) << date;
  EXPECT_LT(RetryAfterDuration("Sun, 06 Nov 1994 08:49:37 GMT"), base::Duration(0));
}

TEST_F(ClientRequestTest, RetryAfterPausesOnlyA503) {
  // An empty value stands for an HTTP date made just before the request, so the time the earlier
  // cases took cannot eat into the pause (the date form has whole seconds only).
  struct Case {
    int status;
    std::string value;
    bool pauses;
  };
  for (Case c : {Case{503, "2", true}, Case{503, "", true}, Case{502, "2", false}, Case{503, "-5", false}}) {
    if (c.value.empty())
      c.value = base::Time::Now().Add(3 * base::kSecond).UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
    sim_.Script("/ra", {{{"status", c.status}, {"headers", {{"Retry-After", c.value}}}}, {{"status", 200}}});
    const auto start = steady_clock::now();
    auto [response, err] = client_->Execute(Get("/ra"));
    ASSERT_FALSE(err) << err.Message();
    const auto took = steady_clock::now() - start;
    if (c.pauses)
      EXPECT_GE(took, std::chrono::milliseconds(1500)) << c.value;
    else
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.status << " " << c.value;
  }
}

std::vector<StreamingResponse> Drain(const Stream& stream) {
  std::vector<StreamingResponse> out;
  for (;;) {
    auto next = stream.Receive(base::Context::Background());
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST_F(ClientRequestTest, StreamsOneTrimmedLineAtATime) {
  Request r = Get("/stream");
  r.timeout = 5 * base::kSecond;
  EXPECT_TRUE(base::Is(client_->ExecuteStream(r).error(), ErrStreamWithTimeout));
  EXPECT_TRUE(sim_.Requests("/stream").empty());

  r.timeout = base::Duration(0);
  sim_.Script("/stream", {{{"status", 200}, {"chunks", {"a\n", "\n", "  b  \n", "c"}}}});
  auto stream = client_->ExecuteStream(r);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(r.timeout, base::Duration(-1));
  std::vector<StreamingResponse> got = Drain(*stream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "a");
  EXPECT_EQ(got[1].payload, "b");
  EXPECT_FALSE(got[1].error);

  // Cut in the middle of a line: a completed stream, no error element.
  sim_.Script("/stream", {{{"status", 200}, {"chunks", {"one\n", "tw"}}, {"cut", true}}});
  stream = client_->ExecuteStream(r);
  ASSERT_TRUE(stream);
  got = Drain(*stream);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "one");

  sim_.Script("/stream", {{{"status", 404}}});
  stream = client_->ExecuteStream(r);
  ASSERT_FALSE(stream);
  EXPECT_TRUE(IsEndpointNotFound(stream.error()));
}

TEST_F(ClientRequestTest, AStreamLineOverTheLimitEndsTheStreamWithAnError) {
  Request r = Get("/stream");
  const std::string long_line(kMaxStreamLineLength + 1, 'x');
  sim_.Script("/stream", {{{"status", 200}, {"chunks", {"first\n", long_line, "\nafter\n"}}}});
  auto stream = client_->ExecuteStream(r);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::vector<StreamingResponse> got = Drain(*stream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "first");
  EXPECT_TRUE(base::Is(got[1].error, ErrStreamLineTooLong)) << got[1].error.Message();
  EXPECT_TRUE(got[1].payload.empty());
}

TEST_F(ClientRequestTest, EndingTheContextStopsAStream) {
  Request r = Get("/slow");
  sim_.Script("/slow", {{{"status", 200}, {"chunks", {"1\n", "2\n", "3\n", "4\n"}}, {"chunk_delay", 0.2}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = client_->ExecuteStreamWithContext(ctx, r);
  ASSERT_TRUE(stream);
  auto first = stream->Receive(base::Context::Background());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, "1");
  cancel();
  // The reader closes the queue without waiting for us; at most one element was already queued.
  std::vector<StreamingResponse> rest = Drain(*stream);
  EXPECT_LE(rest.size(), 1u);
}

TEST(ClientEnvTest, Tuning) {
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  struct Case {
    const char* name;
    const char* value;
    int retries;
    base::Duration timeout;
    base::Duration poll;
  };
  const std::vector<Case> cases = {
      {"OV_REST_CLIENT_NUM_RETRIES", "0", 3, 60 * base::kSecond, 300 * base::kSecond},
      {"OV_REST_CLIENT_NUM_RETRIES", "word", 3, 60 * base::kSecond, 300 * base::kSecond},
      {"OV_REST_CLIENT_NUM_RETRIES", "5", 5, 60 * base::kSecond, 300 * base::kSecond},
      {"OV_REST_CLIENT_TIMEOUT_SECS", "30", 3, 30 * base::kSecond, 300 * base::kSecond},
      {"OV_REST_CLIENT_TIMEOUT_SECS", "1m", 3, 60 * base::kSecond, 300 * base::kSecond},
      {"OV_REST_CLIENT_POLL_TIMEOUT", "30", 3, 60 * base::kSecond, 300 * base::kSecond},
      {"OV_REST_CLIENT_POLL_TIMEOUT", "30s", 3, 60 * base::kSecond, 30 * base::kSecond},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    base::slog::Capture log;
    auto client = NewClient(Options(sim.ConnStr(), log, ConnectionModeThisNodeOnly));
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->RequestRetries(), c.retries) << c.name << "=" << c.value;
    EXPECT_EQ((*client)->Timeout(), c.timeout) << c.name << "=" << c.value;
    EXPECT_EQ((*client)->PollTimeout(), c.poll) << c.name << "=" << c.value;
    EXPECT_EQ(log.Has("set number of retries for requests"), c.retries == 5) << c.value;
  }
}

TEST(ClientEnvTest, RequestTimeoutOnlyLengthensTheClients) {
  ScopedEnv timeout("OV_REST_CLIENT_TIMEOUT_SECS", "500ms");
  ScopedEnv retries("OV_REST_CLIENT_NUM_RETRIES", "1");
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  base::slog::Capture log;
  auto client = NewClient(Options(sim.ConnStr(), log, ConnectionModeThisNodeOnly));
  ASSERT_TRUE(client) << client.error().Message();
  struct Case {
    base::Duration timeout;
    bool completes;
  };
  for (const Case& c : {Case{base::Duration(0), false}, Case{200 * base::kMillisecond, false},
                        Case{5 * base::kSecond, true}, Case{base::Duration(-1), true}}) {
    // A body that takes about 1.2 s.
    sim.Script("/slow", {{{"status", 200}, {"chunks", {"a", "b"}}, {"chunk_delay", 0.6}}});
    auto [response, err] = (*client)->Execute(Request{.method = "GET", .endpoint = "/slow",
                                                      .service = ServiceManagement, .expected_status_code = 200,
                                                      .timeout = c.timeout});
    EXPECT_EQ(!err, c.completes) << base::FormatDuration(c.timeout) << ": " << err.Message();
    if (c.completes) {
      EXPECT_EQ(response->body, "ab");
    }
  }
}

TEST(ClientPollingTest, FollowsRevisionChanges) {
  ScopedEnv age("OV_REST_CC_MAX_AGE", "100ms");
  ClusterSim sim(2);
  ASSERT_TRUE(sim.ok());
  base::slog::Capture log;
  auto client = NewClient(Options(sim.ConnStr(), log));
  ASSERT_TRUE(client) << client.error().Message();
  sim.Cluster({{"rev", "bump"},
               {"alternate", {{std::to_string(sim.port(1)), {{"hostname", "127.0.0.1"}, {"ports", {{"mgmt", 1}}}}}}}});
  EXPECT_TRUE(Eventually([&] {
    Nodes nodes = (*client)->GetNodes();
    return nodes.size() == 2 && nodes[1].alternate_addresses.external.has_value();
  }));
  // A node that answers for another cluster is skipped for the next one.
  sim.Cluster({{"rev", "bump"}, {"node_uuid", {{std::to_string(sim.port(0)), "elsewhere"}}}});
  EXPECT_TRUE(Eventually([&] { return log.Text().find("node is a member of a different cluster") != std::string::npos; }));
  (*client)->Close();
  const std::size_t polls = sim.Requests("/pools/default/nodeServices").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sim.Requests("/pools/default/nodeServices").size(), polls) << "no polls after Close";
}

TEST(ClientPollingTest, GivesUpAfterTheRetriesAndFailsLaterRequests) {
  ScopedEnv age("OV_REST_CC_MAX_AGE", "50ms");
  ScopedEnv retries("OV_REST_CLIENT_NUM_RETRIES", "2");
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  base::slog::Capture log;
  auto client = NewClient(Options(sim.ConnStr(), log));
  ASSERT_TRUE(client) << client.error().Message();
  sim.Script("/pools/default/nodeServices", json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}));
  ASSERT_TRUE(Eventually([&] { return log.Has("failed to update cluster config too many times, giving up"); }));
  EXPECT_TRUE(log.Has("failed attempt to update cluster config, will retry", {{"attempt", "1"}})) << log.Text();
  auto [response, err] = (*client)->Execute(
      Request{.method = "GET", .endpoint = "/pools", .service = ServiceManagement, .expected_status_code = 200});
  EXPECT_FALSE(response);
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
}

TEST(ClientPollTest, PollsOncePerSecond) {
  ClusterSim sim;
  ASSERT_TRUE(sim.ok());
  base::slog::Capture log;
  auto client = NewClient(Options(sim.ConnStr(), log, ConnectionModeThisNodeOnly));
  ASSERT_TRUE(client);
  std::vector<int> calls;
  auto result = (*client)->PollWithContext(base::Context::Background(), [&](int attempt) -> base::Result<bool> {
    calls.push_back(attempt);
    return attempt == 1;
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(calls, (std::vector<int>{0, 1}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  result = (*client)->PollWithContext(ctx, [](int) -> base::Result<bool> { return false; });
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  auto failed = (*client)->PollWithContext(base::Context::Background(), [](int) -> base::Result<bool> {
    return std::unexpected(base::Error::New("broken"));
  });
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace toolshed::orvelle::rest
