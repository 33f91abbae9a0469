// The dialer and its bootstrap against the simulated key-value service (its record shows what was
// written and when it was answered; its faults make the failures) and against Debian's
// memcached, which knows no HELLO.
#include "quillon/kv/memdclient_dialer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "quillon/core/client_info.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/kv_sim_fixture.h"
#include "quillon/memd/memcached_test_util.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"
#include "toolshed/testutil/test_certs.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolshed::testutil::ClusterSim;

// This name ties the pieces together: the simulator's bucket, the error-map component and the
// default of Bucket() all use it, so a dial that selects it succeeds once SetUp or the test has
// added it to the simulator.
constexpr const char* kBucket = "travel";

// One provider serves password and token credentials. It offers no default mechanisms, so the
// mechanisms of a dial come from the list the test passes.
class Provider final : public AuthProvider, public AuthProviderJWT {
 public:
  Provider(std::string user, std::string password, std::string token = {})
      : user_(std::move(user)), password_(std::move(password)), token_(std::move(token)) {}
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    // A null certificate in a successful result: there is no client certificate, and asking for
    // one is no error.
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    // The list holds one pair even when its strings are empty. Incomplete credentials therefore
    // reach the dialer as an empty user or password, not as a missing entry.
    return std::vector<UserPassPair>{{user_, password_}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
  bool ContainsJWT() override { return jwt; }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {}; }
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return token_; }

  // Read without a lock, so it is set before the provider is handed to a dial, as the jwt helper
  // in RequestOrderPerCredentials does.
  bool jwt = false;

 private:
  std::string user_, password_, token_;
};

// Records registrations and the configurations handed on; waits without polling.
class FakeConfigManager final : public configManager {
 public:
  // The watcher is counted but not kept, so this manager never calls it back. Tests that need an
  // applied configuration call OnNewRouteConfig on the dialer themselves.
  void AddConfigWatcher(routeConfigWatcher*) override {
    std::lock_guard l(mu_);
    ++adds;
  }
  void RemoveConfigWatcher(routeConfigWatcher*) override {
    std::lock_guard l(mu_);
    ++removes;
  }
  // Runs on the thread the dialer starts for a fetched configuration, not on the dialling one,
  // hence the lock here and the wait in WaitConfigs.
  bool onNewConfig(std::shared_ptr<const cfgBucket> cfg) override {
    std::lock_guard l(mu_);
    configs.push_back(std::move(cfg));
    cv_.notify_all();
    return true;
  }
  // Counts from the manager's construction, not from the call: configurations that came earlier
  // satisfy it at once. It gives false after 10 s without enough of them.
  bool WaitConfigs(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return configs.size() >= n; });
  }
  std::size_t Configs() {
    std::lock_guard l(mu_);
    return configs.size();
  }

  // Public so that a test can hold it while it looks into configs, as FirstConfiguration does.
  std::mutex mu_;  // guards all below
  std::condition_variable cv_;
  int adds = 0;
  int removes = 0;
  std::vector<std::shared_ptr<const cfgBucket>> configs;
};

// One object stands in for both handler kinds and keeps the errors in the order they came, so the
// tests can check how often handlers were told as well as with what.
class Told final : public memdBoostrapFailHandler, public memdBoostrapCCCPUnsupportedHandler {
 public:
  void onBootstrapFail(const base::Error& err) override {
    std::lock_guard l(mu);
    failures.push_back(err);
  }
  void onCCCPUnsupported(const base::Error& err) override {
    std::lock_guard l(mu);
    cccp.push_back(err);
  }
  std::mutex mu;  // guards both lists
  std::vector<base::Error> failures;
  std::vector<base::Error> cccp;
};

// Sets nothing but the revision, which is what decides whether the dialer goes on asking for
// configurations.
std::shared_ptr<const routeConfig> RevConfig(int64_t rev) {
  auto cfg = std::make_shared<routeConfig>();
  cfg->revID = rev;
  return cfg;
}

// One dialer with its collaborators, as an agent would make it.
struct Dialer {
  // A zero timeout or an empty client ID counts as not given and gets a default, so a test cannot
  // ask for a zero timeout through here. With {.ServerWaitTimeout = 1500ms}, for example, the
  // connect timeout becomes 7 s and the wait stays at 1.5 s.
  explicit Dialer(memdClientDialerProps props = {}, bootstrapProps bprops = {}) {
    if (props.KVConnectTimeout == base::Duration{}) props.KVConnectTimeout = 7s;
    if (props.ServerWaitTimeout == base::Duration{}) props.ServerWaitTimeout = 5s;
    if (props.ClientID.empty()) props.ClientID = "0123456789abcdef";
    // Replaces whatever the caller put there. Pointers to members are handed out here and below,
    // so a Dialer has to stay where it was built.
    bprops.ErrMapManager = &errMap;
    // The three nulls are the orphan logger, the tracer and the telemetry, so these tests run the
    // dialer without them.
    dialer = newMemdClientDialerComponent(props, std::move(bprops), {}, nullptr, nullptr, nullptr, &mgr);
    dialer->AddBootstrapFailHandler(&told);
    dialer->AddCCCPUnsupportedHandler(&told);
  }

  // What the multiplexer's handler does short of retries and re-routing.
  postCompleteErrorHandler Handler() {
    // The false in both results says that the request was not taken over for a retry, which the
    // bootstrap relies on to complete each request once. Cancellations and timeouts pass through
    // untouched so that tests find them in the error chain; other errors are translated first and
    // then enriched from the error map.
    return [this](const memdQResponse* resp, memdQRequest& req, const base::Error& err) -> std::pair<bool, base::Error> {
      if (!err || base::Is(err, ErrRequestCanceled) || base::Is(err, ErrTimeout) || base::Is(err, base::Canceled) ||
          base::Is(err, base::DeadlineExceeded)) {
        return {false, err};
      }
      base::Error translated = translateMemdError(err, req.command, req.cas);
      // There is no response when the connection failed instead of the server answering, so the
      // packet may be null here.
      return {false, errMap.EnhanceKvError(translated, resp != nullptr ? resp->packet.get() : nullptr, &req)};
    };
  }

  // A given getAuth wins over auth; with neither, the dial gets a provider with empty credentials.
  // The successful client is kept for the destructor to close. That list has no lock, so two
  // threads must not call this on one Dialer at the same time.
  base::Result<std::shared_ptr<memdClient>> Dial(const routeEndpoint& ep, std::vector<AuthMechanism> mechs = {},
                                                 std::shared_ptr<AuthProvider> auth = nullptr,
                                                 const base::Context& ctx = base::Context::Background(),
                                                 std::shared_ptr<const dynTLSConfig> tls = nullptr,
                                                 getAuthFunc getAuth = {}) {
    if (!getAuth) {
      if (!auth) auth = std::make_shared<Provider>("", "");
      getAuth = [auth]() -> base::Result<std::shared_ptr<AuthProvider>> { return auth; };
    }
    auto got = dialer->SlowDialMemdClient(ctx, ep, std::move(tls), getAuth, mechs, Handler(), nullptr);
    if (got) clients.push_back(*got);
    return got;
  }

  ~Dialer() {
    // The clients close while the other members still exist, because their completion handler
    // captured this object and uses errMap.
    for (auto& c : clients) EXPECT_FALSE(c->Close());
  }

  // The order of the members matters on destruction, which runs backwards: the dialer goes before
  // told, errMap and mgr, all of which it points to, and its destructor waits for tasks that still
  // call mgr.
  FakeConfigManager mgr;
  errMapComponent errMap{kBucket};
  Told told;
  std::unique_ptr<memdClientDialerComponent> dialer;
  std::vector<std::shared_ptr<memdClient>> clients;
};

routeEndpoint Endpoint(int port) { return {.Address = "127.0.0.1:" + std::to_string(port)}; }

class DialerSimTest : public testutil::kvSimSuite<> {
 protected:
  void SetUp() override {
    kvSimSuite::SetUp();
    // A fatal assertion in the base's SetUp returns from that function alone, so without this
    // check the request below would go to a simulator that may not be there.
    if (HasFatalFailure()) return;
    Post("/_sim/buckets/add", {{"name", kBucket}});
  }

  static void Set(const json& settings) { Post("/_sim/kv/set", settings); }
  static void Fault(const json& fault) { Post("/_sim/kv/fault", fault); }

  // The connections come oldest first. Each call fetches a fresh snapshot, so a test that checks
  // several facts about one connection keeps the value.
  static json Connections() { return sim_->Control("GET", "/_sim/kv/record"); }
  // The opcodes received on the newest connection, in order.
  static std::vector<int> Opcodes(const json& conn) {
    std::vector<int> out;
    for (const json& p : conn["packets"]) out.push_back(p["opcode"].get<int>());
    return out;
  }
  static std::vector<int> LastOpcodes() {
    json conns = Connections();
    // back() on an empty JSON array is undefined, so a record without connections gives an empty
    // list, which then fails the comparison in the test.
    return conns.empty() ? std::vector<int>{} : Opcodes(conns.back());
  }
  // The keys of one opcode's requests on every connection, in order.
  static std::vector<std::string> Keys(int opcode) {
    // For SASL_AUTH the key is the mechanism's name, so Keys(kAuth) lists the mechanisms tried in
    // the order the server saw them, across connections too.
    std::vector<std::string> out;
    for (const json& c : Connections())
      for (const json& p : c["packets"])
        if (p["opcode"] == opcode) out.push_back(p["key"]);
    return out;
  }

  static routeEndpoint Ep() { return Endpoint(KvPort()); }
};

// Opcodes as they appear in the simulator's record, where they are plain JSON numbers: kHello is
// compared as 31 and kErrMap as 254.
constexpr int kHello = 0x1f, kErrMap = 0xfe, kListMechs = 0x20, kAuth = 0x21, kStep = 0x22, kSelect = 0x89,
              kGetConfig = 0xb5;

// ErrMapManager stays null here because Dialer fills it in. Without these properties a Dialer has
// an empty bucket name and works at cluster level.
bootstrapProps Bucket(std::string name = kBucket) {
  bootstrapProps p;
  p.Bucket = std::move(name);
  return p;
}

// The request order for each kind of credentials, incomplete ones included.
TEST_F(DialerSimTest, RequestOrderPerCredentials) {
  struct Case {
    const char* name;
    std::vector<AuthMechanism> mechs;
    std::shared_ptr<Provider> auth;
    json settings;
    std::vector<int> want;
  };
  // The user and password stay empty, so a successful authentication can come from the token
  // alone.
  auto jwt = [](std::string token) {
    auto p = std::make_shared<Provider>("", "", std::move(token));
    p->jwt = true;
    return p;
  };
  // Also the expected order for incomplete credentials: a user without a password or an empty
  // token leaves out SASL_LIST_MECHS and SASL_AUTH altogether instead of sending a request bound
  // to fail.
  const std::vector<int> noAuth = {kHello, kErrMap, kSelect, kGetConfig};
  // The nested braces become JSON objects: users maps alice to her password, tokens maps a token
  // to the user it stands for.
  const json users = {{"users", {{"alice", "pw"}}}, {"tokens", {{"TOK", "alice"}}}};
  const Case cases[] = {
      {"no mechanisms", {}, nullptr, json::object(), noAuth},
      {"a user without a password", {"PLAIN"}, std::make_shared<Provider>("alice", ""), json::object(), noAuth},
      {"an empty token", {"OAUTHBEARER"}, jwt(""), json::object(), noAuth},
      {"PLAIN",
       {"PLAIN"},
       std::make_shared<Provider>("alice", "pw"),
       users,
       {kHello, kErrMap, kListMechs, kAuth, kSelect, kGetConfig}},
      {"OAUTHBEARER",
       {"OAUTHBEARER"},
       jwt("TOK"),
       users,
       {kHello, kErrMap, kListMechs, kAuth, kSelect, kGetConfig}},
      {"SCRAM",
       {"SCRAM-SHA512"},
       std::make_shared<Provider>("alice", "pw"),
       users,
       {kHello, kErrMap, kListMechs, kAuth, kStep, kSelect, kGetConfig}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not see each other's users or connections, so the simulator is reset and the
    // bucket from SetUp added again.
    sim_->Reset();
    Post("/_sim/buckets/add", {{"name", kBucket}});
    json settings = c.settings;
    // The server lists all three mechanisms in each row, so a fallback to another mechanism cannot
    // change the order under test.
    settings["mechs"] = "PLAIN OAUTHBEARER SCRAM-SHA512";
    Set(settings);
    Dialer d({}, Bucket());
    auto client = d.Dial(Ep(), c.mechs, c.auth);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(LastOpcodes(), c.want);
    // A copy, since Connections() returns a temporary; hello below refers into this copy.
    json conn = Connections().back();
    EXPECT_EQ(conn["bucket"], kBucket);
    const json& hello = conn["packets"][0];
    EXPECT_EQ(hello["key"], clientInfoString((*client)->ConnID(), ""));
    // A feature takes two bytes on the wire: the 11 features of default properties make a value of
    // 22 bytes.
    EXPECT_EQ(hello["value_len"], 2 * helloFeatures({}).size());
    // The configuration is handed on by a thread of its own and may arrive after the dial has
    // returned, so this waits instead of reading the list.
    EXPECT_TRUE(d.mgr.WaitConfigs(1));
    EXPECT_TRUE(d.told.failures.empty());
  }
}

// SCRAM: SELECT_BUCKET and GET_CLUSTER_CONFIG reach the server while SASL_STEP's answer is held.
TEST_F(DialerSimTest, ScramPipelinesBehindTheStep) {
  Set({{"mechs", "SCRAM-SHA256"}, {"users", {{"alice", "pw"}}}});
  // While this answer is held the client cannot know whether authentication succeeded, so whatever
  // the server receives after the step was sent without waiting for it.
  Fault({{"opcode", kStep}, {"answers", {{{"hold", true}}}}});
  Dialer d({}, Bucket());
  // A placeholder, as the result has to hold something before the thread assigns it.
  base::Result<std::shared_ptr<memdClient>> got = std::unexpected(base::Error::New("not run"));
  // The dial cannot return before the release further down, so it needs its own thread.
  std::thread dial([&] { got = d.Dial(Ep(), {"SCRAM-SHA256"}, std::make_shared<Provider>("alice", "pw")); });
  // Returns once GET_CLUSTER_CONFIG, the last bootstrap request, has arrived. Its 5 s lie below
  // the dial's 7 s, so the dial is still under way when the checks run.
  Post("/_sim/kv/await", {{"packets", 1}, {"opcode", kGetConfig}, {"timeout", 5}});
  const json held = sim_->Control("GET", "/_sim/kv/held");
  ASSERT_EQ(held.size(), 1u) << held.dump();
  EXPECT_EQ(held[0]["opcode"], kStep);
  EXPECT_EQ(LastOpcodes(), (std::vector<int>{kHello, kErrMap, kListMechs, kAuth, kStep, kSelect, kGetConfig}));
  Post("/_sim/kv/release", json::object());
  // got is written by the other thread and may be read only after the join.
  dial.join();
  ASSERT_TRUE(got) << got.error().Message();
}

// The first configured mechanism is sent before the server's list is known. When it fails and is
// not in that list, the next configured one that is listed gets its turn. In the first row
// SCRAM-SHA512 fails, SCRAM-SHA256 is passed over as unlisted and SCRAM-SHA1 succeeds. In the
// third row the failed one is listed, so the failure is final. In the last row PLAIN is listed but
// not configured, and is not tried.
TEST_F(DialerSimTest, MechanismFallback) {
  struct Case {
    const char* name;
    std::string serverMechs;
    std::vector<AuthMechanism> configured;
    std::string password;
    std::vector<std::string> wantTried;
    bool wantOK;
  };
  const std::vector<AuthMechanism> three = {"SCRAM-SHA512", "SCRAM-SHA256", "SCRAM-SHA1"};
  const Case cases[] = {
      {"the next listed one", "PLAIN SCRAM-SHA1", three, "pw", {"SCRAM-SHA512", "SCRAM-SHA1"}, true},
      {"all listed ones fail", "PLAIN SCRAM-SHA1", three, "wrong", {"SCRAM-SHA512", "SCRAM-SHA1"}, false},
      {"the failed one is listed", "SCRAM-SHA512 SCRAM-SHA1", three, "wrong", {"SCRAM-SHA512"}, false},
      {"one configured", "PLAIN", {"SCRAM-SHA256"}, "pw", {"SCRAM-SHA256"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Reset();
    Post("/_sim/buckets/add", {{"name", kBucket}});
    Set({{"mechs", c.serverMechs}, {"users", {{"alice", "pw"}}}});
    Dialer d({}, Bucket());
    auto got = d.Dial(Ep(), c.configured, std::make_shared<Provider>("alice", c.password));
    // Compares the complete list of attempts, so one mechanism too many fails the row just as a
    // missing one does.
    EXPECT_EQ(Keys(kAuth), c.wantTried);
    if (c.wantOK) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrAuthenticationFailure)) << got.error().Message();
      // One failed dial tells the handlers once, however many mechanisms it tried.
      EXPECT_EQ(d.told.failures.size(), 1u);
      EXPECT_TRUE(d.dialer->lastServerFailure(Ep().Address));
    }
  }
}

// Two blanks in the server's list leave an empty mechanism between them.
TEST_F(DialerSimTest, MechanismListKeepsEmptyPieces) {
  // The two blanks are the point of the test: splitting at each single blank yields "PLAIN", ""
  // and "SCRAM-SHA1".
  Set({{"mechs", "PLAIN  SCRAM-SHA1"}});
  Dialer d;
  auto client = d.Dial(Ep());
  ASSERT_TRUE(client) << client.error().Message();
  // The adapter must outlive the requests sent through bc, which keeps a reference to it. The dial
  // before was made without mechanisms, so it has not asked for the list itself.
  memdClientBootstrapable adapter(*client);
  memdBootstrapClient bc(adapter, base::Context::Background());
  // Room for the single answer, so the callback can put it there without waiting.
  auto q = base::Channel<std::vector<AuthMechanism>>::New(1);
  ASSERT_FALSE(bc.SaslListMechs(bootstrapClock::now() + 10s, [q](std::vector<AuthMechanism> m, base::Error err) {
    EXPECT_FALSE(err);
    EXPECT_FALSE(q.TrySend(std::move(m)));
  }));
  // This wait has no limit of its own. It ends because the request completes by its 10 s deadline
  // at the latest.
  auto got = q.Receive(base::Context::Background());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<AuthMechanism>{"PLAIN", "", "SCRAM-SHA1"}));
}

// Features are enabled from the server's answer only; an answer with a trailing half feature is
// refused as a whole.
TEST_F(DialerSimTest, HelloAnswers) {
  bootstrapProps props;
  props.HelloProps.CollectionsEnabled = true;
  props.HelloProps.DurationsEnabled = true;
  {
    // The server grants two features, checked below as FeatureCollections and FeatureXattr.
    // Durations were asked for but not granted, so the client must report them as unsupported.
    Set({{"features", {0x12, 0x06}}});
    Dialer d({}, props);
    auto client = d.Dial(Ep());
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureCollections));
    EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureXattr));
    EXPECT_FALSE((*client)->SupportsFeature(memd::FeatureDurations));
  }
  {
    // An empty value has an even length and parses to no features: the dial succeeds and the
    // client supports nothing, not even what is asked for by default.
    Set({{"hello", "empty"}});
    Dialer d({}, props);
    auto client = d.Dial(Ep());
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_FALSE((*client)->SupportsFeature(memd::FeatureCollections));
    EXPECT_FALSE((*client)->SupportsFeature(memd::FeatureXattr));
  }
  {
    // A length that is not a multiple of two cannot be a list of 16-bit numbers, so the dial fails
    // instead of using the complete part.
    Set({{"hello", "odd"}});
    Dialer d({}, props);
    auto got = d.Dial(Ep());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrProtocol));
    EXPECT_NE(got.error().Message().find("HELLO answer of"), std::string::npos) << got.error().Message();
    EXPECT_EQ(d.told.failures.size(), 1u);
    EXPECT_TRUE(d.dialer->lastServerFailure(Ep().Address));
  }
}

TEST_F(DialerSimTest, HelloFeatureOrder) {
  using namespace memd;
  // With all options off the 11 unconditional features remain. The order is compared too, so a
  // feature added in the middle has to be added here at the same place.
  EXPECT_EQ(helloFeatures({}), (std::vector<HelloFeature>{FeatureTLS, FeatureXattr, FeatureSelectBucket,
                                                          FeatureDedupeNotMyVbucketClustermap,
                                                          FeatureClusterMapKnownVersion, FeatureDuplex,
                                                          FeatureAltRequests, FeatureCreateAsDeleted,
                                                          FeatureReplaceBodyWithXattr, FeaturePreserveExpiry,
                                                          FeatureSubdocReplicaRead}));
  // Positional: one true for each field of helloProps in its declared order. A field added to the
  // struct stays false here until the list grows with it.
  const helloProps all{true, true, true, true, true, true, true, true, true, true, true};
  // Compression asks for two features, so everything on makes 23.
  const std::vector<HelloFeature> full = helloFeatures(all);
  // Fatal, because the positions used below are valid only for this size.
  ASSERT_EQ(full.size(), 23u);
  // The places add up as 6 unconditional features, these 10 optional ones at 6 to 15, the 5
  // remaining unconditional ones at 16 to 20, and two more optional ones at 21 and 22.
  EXPECT_EQ(std::vector<HelloFeature>(full.begin() + 6, full.begin() + 16),
            (std::vector<HelloFeature>{FeatureXerror, FeatureJSON, FeaturePITR, FeatureSeqNo, FeatureSnappy,
                                       FeatureSnappyEverywhere, FeatureDurations, FeatureCollections,
                                       FeatureUnorderedExec, FeatureClustermapChangeNotificationBrief}));
  EXPECT_EQ(full[16], FeatureAltRequests);
  EXPECT_EQ(full[21], FeatureSyncReplication);
  EXPECT_EQ(full[22], FeatureResourceUnits);
}

// What becomes of the first configuration: handed on with "$HOST" replaced, or, malformed or
// missing, nothing handed on while the dial succeeds.
TEST_F(DialerSimTest, FirstConfiguration) {
  {
    Dialer d({}, Bucket());
    ASSERT_TRUE(d.Dial(Ep()));
    ASSERT_TRUE(d.mgr.WaitConfigs(1));
    // Declared after d and so released before d is destroyed. The dialer's destructor may wait for
    // a task that needs this lock.
    std::lock_guard l(d.mgr.mu_);
    const cfgBucket& cfg = *d.mgr.configs[0];
    EXPECT_EQ(cfg.Name, kBucket);
    // The host comes from the connection's remote address, which also replaced "$HOST" in the
    // server list checked below.
    EXPECT_EQ(cfg.SourceHostname, "127.0.0.1");
    ASSERT_FALSE(cfg.VBucketServerMap.ServerList.empty());
    EXPECT_EQ(cfg.VBucketServerMap.ServerList[0], Ep().Address);
  }
  {
    // Status 0 with JSON that breaks off: the request succeeds and the parsing fails, which is not
    // the same as a server without configurations. The CCCP handlers must therefore stay silent.
    Fault({{"opcode", kGetConfig}, {"status", 0}, {"value", "{\"rev\": "}});
    auto d = std::make_unique<Dialer>(memdClientDialerProps{}, Bucket());
    EXPECT_TRUE(d->Dial(Ep()));
    FakeConfigManager* mgr = &d->mgr;
    d->dialer.reset();  // waits for the configuration tasks
    EXPECT_EQ(mgr->Configs(), 0u);
    EXPECT_TRUE(d->told.cccp.empty());
  }
  {
    Set({{"no_config", true}});
    Dialer d({}, Bucket());
    Told second;
    d.dialer->AddCCCPUnsupportedHandler(&second);
    EXPECT_TRUE(d.Dial(Ep()));
    // Read without waiting, unlike the configurations: the handlers have been told by the time the
    // dial returns.
    ASSERT_EQ(d.told.cccp.size(), 1u);
    ASSERT_EQ(second.cccp.size(), 1u);
    EXPECT_TRUE(base::Is(d.told.cccp[0], ErrUnsupportedOperation));
    EXPECT_TRUE(d.told.failures.empty());
  }
}

TEST_F(DialerSimTest, UnknownBucket) {
  Dialer d({}, Bucket("nosuch"));
  auto got = d.Dial(Ep());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrBucketNotFound));
  // Compares the complete text, so a wrapper that adds words to the error fails here even though
  // the check above would still find the error in the chain.
  EXPECT_EQ(got.error().Message(), "bucket not found");
  EXPECT_EQ(d.told.failures.size(), 1u);
  EXPECT_TRUE(d.dialer->lastServerFailure(Ep().Address));
}

// Configurations are asked for until one of another revision than -1 was applied, and again after
// ResetConfig.
TEST_F(DialerSimTest, ConfigWatching) {
  Dialer d({}, Bucket());
  // Makes a new connection with each call and looks at the newest one alone, so requests of
  // earlier dials do not count.
  auto asksConfig = [&] {
    EXPECT_TRUE(d.Dial(Ep()));
    std::vector<int> ops = LastOpcodes();
    return std::find(ops.begin(), ops.end(), kGetConfig) != ops.end();
  };
  // Making the dialer through newMemdClientDialerComponent registers it once as a watcher.
  EXPECT_EQ(d.mgr.adds, 1);
  // A revision of -1 does not count as applied: the dialer stays registered and the next bootstrap
  // still asks.
  d.dialer->OnNewRouteConfig(RevConfig(-1));
  EXPECT_TRUE(asksConfig());
  EXPECT_EQ(d.mgr.removes, 0);
  // The first real revision makes the dialer unregister itself, and bootstraps leave out
  // GET_CLUSTER_CONFIG from then on.
  d.dialer->OnNewRouteConfig(RevConfig(7));
  EXPECT_EQ(d.mgr.removes, 1);
  EXPECT_FALSE(asksConfig());
  d.dialer->ResetConfig();
  // The second registration: ResetConfig has to register again, or a later configuration could not
  // stop the requests.
  EXPECT_EQ(d.mgr.adds, 2);
  EXPECT_TRUE(asksConfig());
}

// Every row of the failure table: the error, whether the failure time is recorded and whether the
// bootstrap-failure handlers are told.
TEST_F(DialerSimTest, FailureMatrix) {
  struct Case {
    const char* name;
    json fault;  // null: none
    routeEndpoint ep;
    getAuthFunc getAuth;
    // An empty error leaves out the check of the chain below. It serves the rows that succeed and
    // those whose exact error is not fixed here.
    base::Error want;  // found in the chain; none: only that it fails
    bool recorded;
    bool told;
  };
  const getAuthFunc shutdown = []() -> base::Result<std::shared_ptr<AuthProvider>> {
    return std::unexpected(errShutdown);
  };
  // The one failing row whose failure time is not recorded: a forced reconnect must not make the
  // next dial wait, yet the handlers are still told.
  const getAuthFunc forced = []() -> base::Result<std::shared_ptr<AuthProvider>> {
    return std::unexpected(errForcedReconnect);
  };
  const Case cases[] = {
      {"getAuth fails", nullptr, Ep(), shutdown, ErrShutdown, true, true},
      {"forced reconnect", nullptr, Ep(), forced, ErrForcedReconnect, false, true},
      {"HELLO error answer", {{"opcode", kHello}, {"status", 0x84}}, Ep(), {}, base::Error(), true, true},
      {"connection dropped at SELECT_BUCKET", {{"opcode", kSelect}, {"drop", "after_read"}}, Ep(), {}, base::Error(),
       true, true},
      {"error map refused", {{"opcode", kErrMap}, {"status", 0x81}}, Ep(), {}, base::Error(), false, false},
      {"list of mechanisms refused", {{"opcode", kListMechs}, {"status", 0x81}}, Ep(), {}, base::Error(), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Reset();
    Post("/_sim/buckets/add", {{"name", kBucket}});
    if (!c.fault.is_null()) Fault(c.fault);
    Dialer d({}, Bucket());
    // A row that expects neither a record nor a call to the handlers is one where the dial
    // succeeds, as when the error map is refused. The forced reconnect has recorded false but told
    // true, which gives false here, a failure.
    const bool succeeds = !c.recorded && !c.told;
    auto got = d.Dial(c.ep, {}, nullptr, base::Context::Background(), nullptr, c.getAuth);
    EXPECT_EQ(static_cast<bool>(got), succeeds) << (got ? "" : got.error().Message());
    if (!got && c.want) {
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
    }
    EXPECT_EQ(static_cast<bool>(d.dialer->lastServerFailure(c.ep.Address)), c.recorded);
    EXPECT_EQ(d.told.failures.size(), c.told ? 1u : 0u);
  }
}

// The connect: an address without a port fails at the TLS set-up, a refused connection is
// wrapped, and neither tells the handlers.
TEST_F(DialerSimTest, ConnectFailures) {
  Dialer d;
  auto tls = std::make_shared<dynTLSConfig>();
  auto noPort = d.Dial({.Address = "127.0.0.1"}, {}, nullptr, base::Context::Background(), tls);
  ASSERT_FALSE(noPort);
  // Recorded under the address exactly as given, without a port. The refused dial below uses
  // another address and so has no backoff to wait out.
  EXPECT_TRUE(d.dialer->lastServerFailure("127.0.0.1"));

  const int closed = toolshed::testutil::ClosedPort();
  auto refused = d.Dial(Endpoint(closed));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("check server ports and cluster encryption setting: "))
      << refused.error().Message();
  EXPECT_TRUE(d.dialer->lastServerFailure(Endpoint(closed).Address));
  // Both dials failed before a connection client existed, so there was no bootstrap whose failure
  // the handlers could hear of.
  EXPECT_TRUE(d.told.failures.empty());
}

// A listener that never accepts: the TCP connect succeeds through its backlog, the TLS handshake
// then waits for ever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the initialisation, which lets the system choose a free one;
    // getsockname reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor cannot use the fatal assertions, as they return a value-less result from a
      // void function, so the failure is noted and port_ stays 0.
      ADD_FAILURE() << "listener";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Cancellation: during a connect nothing is recorded; during the bootstrap the failure time is
// recorded and the handlers told.
TEST_F(DialerSimTest, Cancellation) {
  {
    SilentListener silent;
    Dialer d;
    // The timer's thread does the cancelling, as this thread is inside the dial when it is due.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The handshake waits for ever, so whenever the cancel comes, it comes during the connect.
    base::Timer::AfterFunc(100ms, cancel);
    // The TLS configuration is what keeps the dial in its connect phase: the TCP part completes,
    // the handshake gets no answer.
    auto got = d.Dial(Endpoint(silent.port()), {}, nullptr, ctx, std::make_shared<dynTLSConfig>());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrRequestCanceled)) << got.error().Message();
    EXPECT_FALSE(d.dialer->lastServerFailure(Endpoint(silent.port()).Address));
    EXPECT_TRUE(d.told.failures.empty());
  }
  {
    Fault({{"opcode", kSelect}, {"answers", {{{"hold", true}}}}});
    Dialer d({}, Bucket());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<std::shared_ptr<memdClient>> got = std::unexpected(base::Error::New("not run"));
    // The thread takes its own copy of the context, while got is shared by reference and read
    // after the join.
    std::thread dial([&, c = ctx] { got = d.Dial(Ep(), {}, nullptr, c); });
    // Cancelling only once SELECT_BUCKET's answer is held puts the cancellation inside the
    // bootstrap, past the connect, without relying on timing.
    Post("/_sim/kv/await", {{"held", 1}, {"timeout", 10}});
    cancel();
    dial.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrRequestCanceled)) << got.error().Message();
    EXPECT_TRUE(d.dialer->lastServerFailure(Ep().Address));
    EXPECT_EQ(d.told.failures.size(), 1u);
  }
}

// The wait after a failure: the next dial to that address waits out the rest of the server wait;
// a cancelled wait returns at once and records nothing.
TEST_F(DialerSimTest, WaitAfterFailure) {
  // The last test's connections may close after the reset and stay in the record: wait for them
  // to close, and count from there.
  Post("/_sim/kv/connections", {{"open", 0}});
  const std::size_t earlier = Connections().size();
  Dialer d({.ServerWaitTimeout = 1500ms});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context stays cancelled and is used twice: now, with no failure on record, and again
  // further down, with a backoff pending.
  cancel();
  // Cancelled before it starts, with no failure to wait out: no connection at all.
  auto early = d.Dial(Ep(), {}, nullptr, ctx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), ErrRequestCanceled));
  EXPECT_EQ(Connections().size(), earlier);

  Set({{"hello", "odd"}});
  // This failure starts the backoff that the next two dials meet.
  ASSERT_FALSE(d.Dial(Ep()));
  const auto failed = d.dialer->lastServerFailure(Ep().Address);
  ASSERT_TRUE(failed);
  // The server is healthy again, so nothing but the cancellation can fail the next dial.
  Set({{"hello", "normal"}});

  auto canceled = d.Dial(Ep(), {}, nullptr, ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), ErrRequestCanceled));
  // The time is unchanged, not merely present: a cancelled wait must not lengthen the backoff for
  // later dials.
  EXPECT_EQ(d.dialer->lastServerFailure(Ep().Address), failed);
  EXPECT_EQ(Connections().size(), earlier + 1);

  // This dial blocks for what is left of the 1.5 s before it connects.
  ASSERT_TRUE(d.Dial(Ep()));
  const json conns = Connections();
  ASSERT_EQ(conns.size(), earlier + 2);
  // The second connection's HELLO came no earlier than the wait allowed.
  const double firstHello = conns[earlier]["packets"][0]["time"];
  const double secondHello = conns[earlier + 1]["packets"][0]["time"];
  // The times are in seconds. A gap of 1.45 s still passes, which leaves 50 ms for imprecise
  // clocks.
  EXPECT_GE(secondHello - firstHello, 1.5 - 0.05);  // the failure was recorded after the first HELLO
}

// A deadline reached inside the bootstrap, and a request written after its deadline.
TEST_F(DialerSimTest, Deadlines) {
  {
    // The delay of 3 s is far beyond the 400 ms deadline, so the timer completes the request
    // before the answer can.
    Fault({{"opcode", kSelect}, {"delay", 3}});
    Dialer d({.KVConnectTimeout = 400ms}, Bucket());
    auto got = d.Dial(Ep());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrAmbiguousTimeout)) << got.error().Message();
    auto te = base::As<TimeoutError>(got.error());
    ASSERT_TRUE(te);
    // The operation shows which bootstrap request ran out of time: HELLO and the error map were
    // answered, SELECT_BUCKET was not.
    EXPECT_EQ(te->OperationID, "CMD_SELECTBUCKET");
    EXPECT_EQ(te->LastDispatchedTo, Ep().Address);
    EXPECT_TRUE(d.dialer->lastServerFailure(Ep().Address));
    EXPECT_EQ(d.told.failures.size(), 1u);
  }
  {
    Dialer d;
    auto client = d.Dial(Ep());
    ASSERT_TRUE(client);
    // Set after the dial, whose own configuration request would otherwise meet it. Holding the
    // answer keeps the server from completing the request before the timer does.
    Fault({{"opcode", kGetConfig}, {"answers", {{{"hold", true}}}}});
    memdClientBootstrapable adapter(*client);
    memdBootstrapClient bc(adapter, base::Context::Background());
    // The deadline is already a second in the past. The call itself still succeeds, and the
    // timeout arrives through the queue like any other answer.
    auto q = bc.ExecGetConfig(bootstrapClock::now() - 1s);
    ASSERT_TRUE(q);
    auto got = q->Receive(base::Context::Background());
    ASSERT_TRUE(got && *got);
    auto te = base::As<TimeoutError>((*got)->Err);
    ASSERT_TRUE(te) << (*got)->Err.Message();
    EXPECT_EQ(te->OperationID, "CMD_GETCLUSTERCONFIG");
    // An opaque other than 0 shows that the request had been given its number by the client, so it
    // went through the send path before it timed out.
    EXPECT_NE(te->Opaque, "0");
  }
}

TEST_F(DialerSimTest, DcpBootstrap) {
  memdClientDialerProps props;
  props.DCPBootstrapProps = memdBootstrapDCPProps{
      .priorityStr = "high", .streamName = "tw-stream", .openFlags = 0x7, .bufferSize = 1024};
  Dialer d(props, Bucket());
  ASSERT_TRUE(d.Dial(Ep()));
  const json dcp = Connections().back()["dcp"];
  // Fatal, because indexing a value that is not an object would throw.
  ASSERT_TRUE(dcp.is_object()) << dcp.dump();
  EXPECT_EQ(dcp["name"], "tw-stream");
  // Of the 0x7 asked for, the bit 0x2 does not reach the server: 0x7 without 0x2 is 0x5.
  EXPECT_EQ(dcp["flags"], 0x5);
  // The whole object is compared, so a control sent for an option left at its default would fail
  // here. Values travel as text, the buffer size of 1024 included.
  EXPECT_EQ(dcp["controls"], (json{{"enable_noop", "true"},
                                   {"set_noop_interval", "180"},
                                   {"set_priority", "high"},
                                   {"connection_buffer_size", "1024"},
                                   {"send_stream_end_on_client_close_stream", "true"}}));
}

// Bootstrapped connections with collections, compression and durations write and read documents,
// several dialled at once.
TEST_F(DialerSimTest, EndToEnd) {
  bootstrapProps props = Bucket();
  props.HelloProps.CollectionsEnabled = true;
  props.HelloProps.CompressionEnabled = true;
  props.HelloProps.DurationsEnabled = true;
  Set({{"mechs", "SCRAM-SHA256 PLAIN"}, {"users", {{"alice", "pw"}}}});
  // The documents below are 200 equal letters, well above the 32-byte minimum and reducible to a
  // small fraction of their size, so each should be stored compressed.
  Dialer d({.CompressionMinSize = 32, .CompressionMinRatio = 0.83}, props);
  constexpr int kDials = 4;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> read;
  for (int i = 0; i < kDials; ++i) {
    threads.emplace_back([&, i] {
      // Goes past Dial, whose client list has no lock, because four threads dial at once. Each
      // thread closes its own client at the end.
      auto client = d.dialer->SlowDialMemdClient(base::Context::Background(), Ep(), nullptr,
                                                 [] { return base::Result<std::shared_ptr<AuthProvider>>(
                                                          std::make_shared<Provider>("alice", "pw")); },
                                                 {"SCRAM-SHA256"}, d.Handler(), nullptr);
      // A fatal failure here ends this thread's function, not the test. The thread then adds
      // nothing to read, and the comparison after the joins fails as well.
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureCollections));
      EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureSnappy));
      EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureDurations));
      const std::string key = "doc-" + std::to_string(i);
      const std::string value(200, static_cast<char>('a' + i));
      // Room for both answers, the set's and the get's. The callback captures the channel by
      // value, so it does not depend on this scope.
      auto done = base::Channel<std::string>::New(2);
      auto cb = [done](const memdQResponse* resp, memdQRequest&, const base::Error& err) {
        // The error is looked at first, since a failed request may come without a response.
        EXPECT_FALSE(done.TrySend(err ? "error: " + err.Message() : resp->packet->value.str()));
      };
      for (memd::CmdCode cmd : {memd::CmdSet, memd::CmdGet}) {
        auto req = std::make_shared<memdQRequest>();
        req->command = cmd;
        req->key = memd::Bytes::Copy(key);
        if (cmd == memd::CmdSet) {
          req->value = memd::Bytes::Copy(value);
          // In the memcached protocol a set carries 8 bytes of extras, 4 for flags and 4 for the
          // expiry, here all zero.
          req->extras = memd::Bytes::Copy(std::string(8, '\0'));
        }
        req->Callback = cb;
        ASSERT_FALSE((*client)->SendRequest(req));
        // Waiting inside the loop keeps the get from being sent before the set is answered.
        auto got = done.Receive(base::Context::Background());
        ASSERT_TRUE(got && *got);
        if (cmd == memd::CmdGet) {
          std::lock_guard l(mu);
          // A wrong answer goes into the list as its own text, so the failed comparison shows what
          // was read.
          read.push_back(**got == value ? "ok" : **got);
        }
      }
      EXPECT_FALSE((*client)->Close());
    });
  }
  for (std::thread& t : threads) t.join();
  // The threads finish in any order, which does not matter as the expected entries are all alike.
  EXPECT_EQ(read, std::vector<std::string>(kDials, "ok"));
  int compressed = 0;
  // Each true adds 1. The four documents of this test must all be stored compressed for the sum to
  // reach 4.
  for (const json& doc : sim_->Control("GET", "/_sim/kv/documents")) compressed += doc["compressed"].get<bool>();
  EXPECT_EQ(compressed, kDials);
}

// Gives an empty string when the file cannot be opened; the caller's check that certificates were
// appended is what should notice.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Over the simulator's TLS listener, verified by the test authority; a seed node with
// NoTLSSeedNode is dialled in plain TCP although a TLS configuration is given.
TEST(DialerTLSTest, BootstrapOverTLS) {
  toolshed::testutil::TestCerts certs("tw-dialer");
  ASSERT_TRUE(certs.ok());
  // A simulator of its own, because the TLS listener is asked for on the command line.
  ClusterSim sim({.nodes = 1, .args = {"--kv", "--kv-tls", certs.Path("server.pem"), certs.Path("server.key")}});
  ASSERT_TRUE(sim.ok());
  // The simulator prints the plain ports on its first line and the TLS ports on its second, so the
  // order of these two reads matters. A missing line becomes an empty string and fails the
  // extraction below.
  std::istringstream plainPorts(sim.ReadLine().value_or(""));
  std::istringstream tlsPorts(sim.ReadLine().value_or(""));
  int plain = 0, tlsPort = 0;
  ASSERT_TRUE(plainPorts >> plain);
  ASSERT_TRUE(tlsPorts >> tlsPort);
  ASSERT_EQ(sim.Send("POST", "/_sim/buckets/add", {{"name", kBucket}}).status, 200);

  auto pool = toolshed::http::tls::CertPool::New(false);
  ASSERT_TRUE(pool->AppendCertsFromPEM(ReadFile(certs.Path("ca.pem"))));
  auto tls = std::make_shared<dynTLSConfig>();
  // The provider is a function that returns the pool, and the capture keeps the pool alive as long
  // as the configuration.
  tls->provider = [p = std::shared_ptr<const toolshed::http::tls::CertPool>(pool)] { return p; };

  Dialer d({}, Bucket());
  auto secure = d.Dial(Endpoint(tlsPort), {}, nullptr, base::Context::Background(), tls);
  ASSERT_TRUE(secure) << secure.error().Message();

  Dialer seeds({.NoTLSSeedNode = true}, Bucket());
  routeEndpoint seed = Endpoint(plain);
  // NoTLSSeedNode has an effect only together with this mark on the endpoint. The same endpoint is
  // dialled again below without the option.
  seed.IsSeedNode = true;
  auto plainSeed = seeds.Dial(seed, {}, nullptr, base::Context::Background(), tls);
  ASSERT_TRUE(plainSeed) << plainSeed.error().Message();
  // Without NoTLSSeedNode the same seed gets TLS, which the plain port does not speak.
  auto refused = d.Dial(seed, {}, nullptr, base::Context::Background(), tls);
  EXPECT_FALSE(refused);
}

// memcached leaves HELLO unanswered: the dial fails there at its deadline, records the failure
// and tells the handlers.
TEST(DialerMemcachedTest, FailsAtHello) {
  memd::testing::Memcached memcached;
  ASSERT_NE(memcached.port(), 0) << "memcached did not start";
  // The dial has to run into its deadline, so 1 s in place of the default 7 s keeps the test
  // short.
  Dialer d({.KVConnectTimeout = 1s});
  const auto start = bootstrapClock::now();
  auto got = d.Dial(Endpoint(memcached.port()));
  ASSERT_FALSE(got);
  // Allows 2 s on top of the 1 s deadline for a slow machine, while a dial that hangs would still
  // fail here.
  EXPECT_LT(bootstrapClock::now() - start, 1s + 2s);  // not held beyond the deadline
  auto te = base::As<TimeoutError>(got.error());
  ASSERT_TRUE(te) << got.error().Message();
  // The requests are pipelined but their answers are read in order, so the failure reported is
  // HELLO's, the first one awaited.
  EXPECT_EQ(te->OperationID, "CMD_HELLO");
  EXPECT_TRUE(d.dialer->lastServerFailure(Endpoint(memcached.port()).Address));
  EXPECT_EQ(d.told.failures.size(), 1u);
}

}  // namespace
}  // namespace quillon
