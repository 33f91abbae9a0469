// The codec against the simulated key-value service (testing/kv_sim, one process with the
// simulated cluster manager): a bootstrap done by hand, the configuration it serves beside the
// REST side's view, and the framed forms, which memcached leaves unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillon/memd/conn.h"
#include "quillon/memd/tcp_test_util.h"
#include "toolshed/testutil/cluster_sim.h"

namespace quillon::memd {
namespace {

using nlohmann::json;
using testing::TcpStream;
using toolshed::testutil::ClusterSim;

constexpr int kNodes = 2;
// The host every connection goes to: what a client puts in place of "$HOST".
constexpr const char* kHost = "127.0.0.1";

Packet Req(CmdCode cmd, uint32_t opaque, std::string_view key = {}, std::string_view value = {}) {
  Packet p;
  p.magic = CmdMagicReq;
  p.command = cmd;
  p.opaque = opaque;
  p.key = Bytes::Borrow(key);
  p.value = Bytes::Borrow(value);
  return p;
}

// As the simulator's record writes bytes.
std::string Hex(std::string_view b) {
  std::string out;
  for (char c : b) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}

// "$HOST" replaced by the host the bytes came from, then decoded, as the client reads a
// configuration.
json ReadConfig(std::string_view text) {
  std::string s(text);
  for (std::size_t at = 0; (at = s.find("$HOST", at)) != std::string::npos; at += std::string_view(kHost).size()) {
    s.replace(at, 5, kHost);
  }
  return json::parse(s, nullptr, false);
}

class KvSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new ClusterSim({.nodes = kNodes, .args = {"--kv"}});
    if (!sim_->ok()) return;
    std::istringstream in(sim_->ReadLine().value_or(""));
    for (int p; in >> p;) kv_ports_.push_back(p);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    kv_ports_.clear();
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "the cluster simulator did not start";
    ASSERT_EQ(kv_ports_.size(), std::size_t{kNodes}) << "no key-value ports line";
    sim_->Reset();
  }

  // A connection to a node's key-value port, no feature enabled.
  static std::unique_ptr<Conn> Open(std::size_t node) {
    auto stream = std::make_shared<TcpStream>(kv_ports_.at(node));
    EXPECT_FALSE(stream->connect_error()) << stream->connect_error().message();
    return std::make_unique<Conn>(stream);
  }

  // One request, one response (a response record, or an empty one after a failure).
  static std::unique_ptr<Packet> Call(Conn& conn, const Packet& req) {
    if (base::Error err = conn.WritePacket(req)) {
      ADD_FAILURE() << "write: " << err.Message();
      return std::make_unique<Packet>();
    }
    auto got = conn.ReadPacket();
    if (!got) {
      ADD_FAILURE() << "read: " << got.error().Message();
      return std::make_unique<Packet>();
    }
    EXPECT_EQ(got->packet->magic, CmdMagicRes);
    EXPECT_EQ(got->packet->command, req.command);
    EXPECT_EQ(got->packet->opaque, req.opaque);
    return std::move(got->packet);
  }

  // HELLO asking for `features`; enables and returns those granted.
  static std::vector<HelloFeature> Hello(Conn& conn, std::initializer_list<HelloFeature> features) {
    std::vector<uint8_t> value;
    for (HelloFeature f : features) value.insert(value.end(), {static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)});
    Packet req = Req(CmdHello, 1, R"({"a":"tidewatch-test"})");
    req.value = Bytes::Borrow(value);
    auto r = Call(conn, req);
    EXPECT_EQ(r->status, StatusSuccess);
    std::vector<HelloFeature> granted;
    for (std::size_t i = 0; i + 1 < r->value.size(); i += 2) {
      granted.push_back(static_cast<HelloFeature>(r->value.data()[i] << 8 | r->value.data()[i + 1]));
      conn.EnableFeature(granted.back());
    }
    return granted;
  }

  static json Control(const std::string& path, const json& body) {
    ClusterSim::Reply r = sim_->Send("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body.dump() << ": " << r.body.dump();
    return r.body;
  }

  // The packets the simulator received on its connections, oldest first.
  static std::vector<json> Received() {
    std::vector<json> out;
    for (const json& c : sim_->Control("GET", "/_sim/kv/record"))
      for (const json& p : c["packets"]) out.push_back(p);
    return out;
  }

  static inline ClusterSim* sim_ = nullptr;
  static inline std::vector<int> kv_ports_;
};

// A whole bootstrap by hand on node 1 (so that "$HOST" is not simply the first node), and the
// bucket configuration read as the client reads it, beside "/pools/default/buckets/<name>".
TEST_F(KvSimTest, BucketConfigAfterPlainAuthAgreesWithRest) {
  Control("/_sim/kv/set", {{"users", {{"alice", "pw"}}}});
  Control("/_sim/buckets/add", {{"name", "travel"}, {"numVBuckets", 4}, {"vbmap", {{1, 0}, {0, 1}, {1, -1}, {0, -1}}}});
  sim_->Cluster({{"rev", 42}});

  auto conn = Open(1);
  const std::vector<HelloFeature> granted =
      Hello(*conn, {FeatureDatatype, FeatureXerror, FeatureSelectBucket, FeatureJSON});
  EXPECT_EQ(granted, (std::vector<HelloFeature>{FeatureDatatype, FeatureXerror, FeatureSelectBucket, FeatureJSON}));

  EXPECT_EQ(Call(*conn, Req(CmdSelectBucket, 2, "travel"))->status, StatusAccessError);  // not yet authenticated
  auto auth = Call(*conn, Req(CmdSASLAuth, 3, "PLAIN", std::string_view("\0alice\0pw", 9)));
  EXPECT_EQ(auth->status, StatusSuccess);
  EXPECT_EQ(auth->value.view(), "Authenticated");
  EXPECT_EQ(Call(*conn, Req(CmdSelectBucket, 4, "travel"))->status, StatusSuccess);

  auto r = Call(*conn, Req(CmdGetClusterConfig, 5));
  ASSERT_EQ(r->status, StatusSuccess);
  EXPECT_EQ(r->datatype, DatatypeFlagJSON);
  const json raw = json::parse(r->value.view(), nullptr, false);
  ASSERT_TRUE(raw.is_object()) << r->value.view();
  // The serving node's own host is "$HOST", the other's is written out.
  EXPECT_EQ(raw["vBucketServerMap"]["serverList"][1], fmt::format("$HOST:{}", kv_ports_[1]));
  EXPECT_EQ(raw["vBucketServerMap"]["serverList"][0], fmt::format("127.0.0.1:{}", kv_ports_[0]));
  EXPECT_EQ(raw["nodesExt"][1]["hostname"], "$HOST");

  const json cfg = ReadConfig(r->value.view());
  const json rest = sim_->Control("GET", "/pools/default/buckets/travel");
  const json pools = sim_->Control("GET", "/pools/default");
  EXPECT_EQ(cfg["rev"], 42);
  EXPECT_EQ(cfg["rev"], pools["rev"]);
  EXPECT_EQ(cfg["name"], "travel");
  EXPECT_EQ(cfg["uuid"], rest["uuid"]);
  EXPECT_EQ(cfg["nodeLocator"], "vbucket");
  const json& map = cfg["vBucketServerMap"];
  EXPECT_EQ(map["numReplicas"], rest["vBucketServerMap"]["numReplicas"]);
  EXPECT_EQ(map["vBucketMap"], rest["vBucketServerMap"]["vBucketMap"]);
  EXPECT_EQ(map["vBucketMap"], json({{1, 0}, {0, 1}, {1, -1}, {0, -1}}));
  ASSERT_EQ(map["serverList"].size(), std::size_t{kNodes});
  ASSERT_EQ(cfg["nodes"].size(), std::size_t{kNodes});
  ASSERT_EQ(cfg["nodesExt"].size(), std::size_t{kNodes});
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    EXPECT_EQ(map["serverList"][i], fmt::format("{}:{}", kHost, kv_ports_[i]));
    EXPECT_EQ(cfg["nodes"][i]["hostname"], rest["nodes"][i]["hostname"]);
    EXPECT_EQ(cfg["nodes"][i]["ports"]["direct"], kv_ports_[i]);
    const json& ext = cfg["nodesExt"][i];
    EXPECT_EQ(ext["hostname"], kHost);
    EXPECT_EQ(ext["services"]["kv"], kv_ports_[i]);
    EXPECT_EQ(ext["services"]["mgmt"], sim_->port(i));
    EXPECT_EQ(ext.value("thisNode", false), i == 1);
  }
}

// Without SELECT_BUCKET the node gives the cluster-level configuration, even while buckets exist.
TEST_F(KvSimTest, ClusterConfigWithoutBucket) {
  Control("/_sim/buckets/add", {{"name", "travel"}});
  sim_->Cluster({{"rev", 7}, {"name", "east"}});

  auto conn = Open(0);
  Hello(*conn, {FeatureXerror, FeatureSelectBucket});  // no JSON: the value goes without the datatype
  auto r = Call(*conn, Req(CmdGetClusterConfig, 2));
  ASSERT_EQ(r->status, StatusSuccess);
  EXPECT_EQ(r->datatype, 0);
  const json cfg = ReadConfig(r->value.view());
  ASSERT_TRUE(cfg.is_object()) << r->value.view();

  EXPECT_EQ(cfg["rev"], 7);
  EXPECT_EQ(cfg["clusterName"], "east");
  EXPECT_EQ(cfg["clusterUUID"], sim_->Control("GET", "/pools")["uuid"]);
  EXPECT_EQ(cfg["clusterCapabilitiesVer"], json({1, 0}));
  for (const char* bucket_key : {"name", "uuid", "nodeLocator", "vBucketServerMap", "nodes", "bucketCapabilities"}) {
    EXPECT_FALSE(cfg.contains(bucket_key)) << bucket_key;
  }
  const json rest = sim_->Control("GET", "/pools/default/nodeServices");
  ASSERT_EQ(cfg["nodesExt"].size(), std::size_t{kNodes});
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    EXPECT_EQ(cfg["nodesExt"][i]["hostname"], kHost);
    EXPECT_EQ(cfg["nodesExt"][i]["services"], rest["nodesExt"][i]["services"]);
    EXPECT_EQ(cfg["nodesExt"][i]["services"]["kv"], kv_ports_[i]);
  }
}

// Framed requests on a connection with AltRequests, Durations, ResourceUnits and collections: the
// simulator reads frames, vBucket and prefixed key as written, and every response's frames decode.
TEST_F(KvSimTest, FramedRequestsGetFramesThatDecode) {
  Control("/_sim/kv/set", {{"units", {{"read", 3}, {"write", 2}}}});
  // The simulator holds this NOOP's answer for 50 ms: its server duration must say at least that.
  Control("/_sim/kv/fault", {{"opcode", CmdNoop}, {"delay", 0.05}});

  auto conn = Open(0);
  Hello(*conn, {FeatureAltRequests, FeatureDurations, FeatureOpenTracing, FeatureResourceUnits, FeatureCollections});
  ASSERT_TRUE(conn->IsFeatureEnabled(FeatureAltRequests));
  ASSERT_TRUE(conn->IsFeatureEnabled(FeatureDurations));

  Packet noop = Req(CmdNoop, 2);
  noop.barrier_frame.emplace();
  const std::string trace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";  // 55 bytes: length escape
  Packet get = Req(CmdGet, 3, "doc-1");
  get.vbucket = 3;
  get.collection_id = 300;  // two prefix bytes inside the framed form's one-byte key length
  get.stream_id_frame = StreamIDFrame{0x0102};
  get.open_tracing_frame = OpenTracingFrame{Bytes::Borrow(trace)};
  get.unsupported_frames = {UnsupportedFrame{20, Bytes::Borrow("x")}};  // written back with the type escape

  for (const Packet* req : {&noop, &get}) {
    SCOPED_TRACE(Name(req->command));
    auto r = Call(*conn, *req);
    ASSERT_TRUE(r->server_duration_frame.has_value());
    const base::Duration d = r->server_duration_frame->server_duration;
    EXPECT_GE(d, base::Duration::zero());
    EXPECT_LT(d, std::chrono::seconds(5));
    if (req == &noop) {
      EXPECT_EQ(r->status, StatusSuccess);
      EXPECT_GE(d, std::chrono::milliseconds(49));  // 50 ms less the encoding's truncation
    }
    ASSERT_TRUE(r->read_units_frame.has_value());
    EXPECT_EQ(r->read_units_frame->read_units, 3);
    ASSERT_TRUE(r->write_units_frame.has_value());
    EXPECT_EQ(r->write_units_frame->write_units, 2);
    EXPECT_TRUE(r->unsupported_frames.empty());
  }

  const std::vector<json> got = Received();
  ASSERT_EQ(got.size(), 3u);  // HELLO, NOOP, GET
  EXPECT_EQ(got[1]["magic"], cmdMagicReqExt);
  EXPECT_EQ(got[1]["frames"], json::parse(R"([{"type": 0, "hex": ""}])"));
  EXPECT_EQ(got[2]["magic"], cmdMagicReqExt);
  EXPECT_EQ(got[2]["key"], "doc-1");
  EXPECT_EQ(got[2]["collection"], 300);
  EXPECT_EQ(got[2]["vbucket"], 3);
  EXPECT_EQ(got[2]["frames"], json({{{"type", 2}, {"hex", "0102"}},
                                    {{"type", 3}, {"hex", Hex(trace)}},
                                    {{"type", 20}, {"hex", "78"}}}))
      << got[2].dump();
}

// Frames the codec does not decode (other types, known types of another length, the escapes)
// land in UnsupportedFrames in arrival order, beside the server duration, and a released record
// carries none of them into the next response.
TEST_F(KvSimTest, ExtraFramesLandInUnsupportedFrames) {
  const std::string sixteen = "00112233445566778899aabbccddeeff";
  Control("/_sim/kv/fault", {{"opcode", CmdNoop},
                             {"frames", {{{"type", 3}, {"hex", "abcd"}},
                                         {{"type", 0}, {"hex", "010203"}},
                                         {{"type", 1}, {"hex", "05"}},
                                         {{"type", 20}, {"hex", sixteen}},
                                         {{"type", 15}, {"hex", ""}}}}});
  auto conn = Open(0);
  Hello(*conn, {FeatureDurations});

  auto r = Call(*conn, Req(CmdNoop, 2));
  EXPECT_EQ(r->status, StatusSuccess);
  EXPECT_TRUE(r->server_duration_frame.has_value());
  EXPECT_FALSE(r->read_units_frame.has_value());
  std::vector<std::pair<unsigned, std::string>> frames;
  for (const UnsupportedFrame& f : r->unsupported_frames) frames.emplace_back(f.type, Hex(f.data.view()));
  EXPECT_EQ(frames, (std::vector<std::pair<unsigned, std::string>>{
                        {3, "abcd"}, {0, "010203"}, {1, "05"}, {20, sixteen}, {15, ""}}));
  conn->ReleasePacket(std::move(r));

  auto next = Call(*conn, Req(CmdNoop, 3));
  EXPECT_TRUE(next->server_duration_frame.has_value());
  EXPECT_TRUE(next->unsupported_frames.empty());
}

// A reply that breaks the format fails the read with an error that says what was wrong.
TEST_F(KvSimTest, MalformedRepliesFailTheRead) {
  struct Case {
    const char* malformed;
    bool durations;  // the reply carries a server-duration frame
    const char* want;
  };
  for (const Case& c : {Case{"magic", false, "cannot decode status/vbucket for unknown packet magic"},
                        Case{"lengths", false, "runs past the body"}, Case{"lengths", true, "runs past the body"}}) {
    SCOPED_TRACE(fmt::format("{} durations={}", c.malformed, c.durations));
    Control("/_sim/kv/fault", {{"opcode", CmdNoop}, {"malformed", c.malformed}});
    auto conn = Open(0);
    if (c.durations) Hello(*conn, {FeatureDurations});
    ASSERT_EQ(conn->WritePacket(Req(CmdNoop, 2)), base::Error());
    auto got = conn->ReadPacket();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    if (std::string_view(c.malformed) == "lengths") {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedPacket));
    }
  }
}

}  // namespace
}  // namespace quillon::memd
