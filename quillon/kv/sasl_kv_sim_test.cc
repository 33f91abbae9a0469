// The SASL handlers against the simulated key-value service (testing/kv_sim), through a small
// AuthClient over the codec and a socket: each mechanism, wrong passwords, the server's scripted
// error answers and a mechanism nobody serves.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/sasl.h"
#include "quillon/kv/sasl_test_util.h"
#include "quillon/memd/conn.h"
#include "toolshed/testutil/cluster_sim.h"

namespace quillon {
namespace {

using nlohmann::json;
using toolshed::testutil::ClusterSim;

// A blocking TCP stream to 127.0.0.1 whose reads give up after 10 s, so that a missing answer
// fails the test instead of holding it.
class Socket : public memd::Stream {
 public:
  // The error-code overload of connect keeps a refused connection from throwing out of the
  // constructor. The error stays in connect_error_, and the owner has to ask for it before it uses
  // the stream.
  explicit Socket(int port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, connect_error_);
    if (connect_error_) return;
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  const boost::system::error_code& connect_error() const { return connect_error_; }

  // read_some returns as soon as some bytes are there, so n can be less than buf.size() and the
  // caller has to read again for the rest. The end of the stream becomes base::ErrEOF, apart from
  // other failures, which carry only asio's text.
  memd::IoResult Read(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buf.data(), buf.size()), ec);
    if (ec == boost::asio::error::eof) return {n, base::ErrEOF};
    if (ec) return {n, base::Error::New(ec.message())};
    return {n, {}};
  }
  memd::IoResult Write(std::span<const uint8_t> data) override {
    boost::system::error_code ec;
    // Unlike read_some above, asio::write goes on until the whole span is sent or an error occurs,
    // so a result without an error means every byte went out.
    const std::size_t n = boost::asio::write(socket_, boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) return {n, base::Error::New(ec.message())};
    return {n, {}};
  }

 private:
  // Declared before socket_, which is built on it: members are constructed in this order and
  // destroyed in reverse. Nothing runs the context, as the socket is used with blocking calls
  // alone.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::system::error_code connect_error_;
};

// The AuthClient of one connection. Requests are written at once; Drain reads the answers on the
// test's thread and hands each to its callback, a status other than success as the KeyValueError
// the multiplexer's answer path makes of it.
class SimAuthClient : public AuthClient {
 public:
  // A failed connect is recorded with EXPECT, because gtest's fatal assertions cannot be used in a
  // constructor. The object still exists afterwards, and the test goes on to a write that reports
  // its own error.
  explicit SimAuthClient(int port) : stream_(std::make_shared<Socket>(port)), conn_(stream_) {
    EXPECT_FALSE(stream_->connect_error()) << stream_->connect_error().message();
  }

  std::string Address() override { return "127.0.0.1"; }
  // The key carries the mechanism's name and the value its payload. The deadline is ignored.
  base::Error SaslAuth(std::string key, std::string value, AuthDeadline, SaslAnswerCallback cb) override {
    return Send(memd::CmdSASLAuth, key, value, std::move(cb));
  }
  base::Error SaslListMechs(AuthDeadline, SaslListMechsCallback) override { return base::Error::New("not used"); }
  base::Error SaslStep(std::string key, std::string value, AuthDeadline, SaslAnswerCallback cb) override {
    return Send(memd::CmdSASLStep, key, value, std::move(cb));
  }
  bool SupportsFeature(memd::HelloFeature) override { return false; }

  // Reads answers until no request waits for one; a read failure ends it.
  base::Error Drain() {
    // The condition is tested again after each callback, because a callback may send the next
    // request. In a SCRAM attempt the AUTH request has opaque 1; its callback sends the STEP with
    // opaque 2, so pending_ is not empty and a second answer is read. With nothing pending, Drain
    // returns at once without touching the socket.
    while (!pending_.empty()) {
      base::Result<memd::ReadPacketResult> got = conn_.ReadPacket();
      if (!got) return got.error();
      const memd::Packet& p = *got->packet;
      // Answers are matched by opaque and not by arrival. One that belongs to no waiting request
      // ends the drain with an error.
      auto it = pending_.find(p.opaque);
      if (it == pending_.end()) return base::Errorf("answer for unknown opaque {}", p.opaque);
      // The entry leaves the map before its callback runs. The callback can add a new entry
      // through Send, and an entry left behind would keep the loop reading for an answer that has
      // already come.
      SaslAnswerCallback cb = std::move(it->second);
      pending_.erase(it);
      // The value is a view into the packet held by got, which ends with this turn of the loop, so
      // a callback has to copy what it keeps. Auth-continue is not success either: the first SCRAM
      // answer reaches its handler as a KeyValueError with that status.
      cb(p.value.view(), p.status == memd::StatusSuccess ? base::Error{} : testing::StatusErr(p.status));
    }
    return {};
  }

 private:
  base::Error Send(memd::CmdCode cmd, const std::string& key, const std::string& value, SaslAnswerCallback cb) {
    memd::Packet p;
    p.magic = memd::CmdMagicReq;
    p.command = cmd;
    p.opaque = ++opaque_;
    // The strings belong to SaslAuth or SaslStep, which are still running here, so they outlive
    // both p and the write.
    p.key = memd::Bytes::Borrow(key);
    p.value = memd::Bytes::Borrow(value);
    // The callback is stored only once the write has succeeded. After a failed write it is dropped
    // uncalled, the caller gets the error as the return value, and Drain has no answer to wait
    // for. No answer can slip past in between, since only Drain reads, on this same thread.
    if (base::Error err = conn_.WritePacket(p)) return err;
    pending_[p.opaque] = std::move(cb);
    return {};
  }

  // Shared with conn_ and declared before it, because conn_ is constructed from it. The pointer
  // keeps the type Socket so that connect_error() can be reached.
  std::shared_ptr<Socket> stream_;
  memd::Conn conn_;
  uint32_t opaque_ = 0;
  std::map<uint32_t, SaslAnswerCallback> pending_;
};

// One attempt's outcome.
struct Outcome {
  // What saslMethod itself returned, as opposed to result, which came through the completed
  // callback.
  base::Error dispatch;
  std::vector<std::string> events;  // "continue", "completed"
  // Empty after a success, but also when completed was not called, so it means something only
  // together with events.
  base::Error result;
  std::vector<int> opcodes;  // what the simulator received, in order
  std::string user;          // the connection's user as the simulator sees it
};

// One simulator process serves the whole suite, since starting it for each test would be slow work
// repeated; what keeps the tests apart is Configure, which resets its state.
class SaslKvSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new ClusterSim({.nodes = 1, .args = {"--kv"}});
    if (!sim_->ok()) return;
    // Without a line, or with one that does not begin with a number, kv_port_ ends up 0, which
    // SetUp reports as a failure of each test.
    std::istringstream in(sim_->ReadLine().value_or(""));
    in >> kv_port_;
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // These checks come before Configure so that no request goes to a simulator that is not
    // running. A fatal failure in SetUp also keeps the test's body from running.
    ASSERT_TRUE(sim_->ok()) << "the cluster simulator did not start";
    ASSERT_NE(kv_port_, 0) << "no key-value ports line";
    Configure();
  }

  // A fresh start: SCRAM users with a known salt, one with a count of 0, and a token.
  static void Configure() {
    // The table tests call Configure for each case and depend on this reset: one case's scripted
    // answers must not reach the next, and Attempt collects the packets of every connection on
    // record.
    sim_->Reset();
    // The user name holds a comma and an equals sign because SCRAM has to escape both: "us,er=1"
    // travels as "us=2Cer=3D1". A missing escape would show up as a refused login or a wrong user.
    Set({{"mechs", "SCRAM-SHA512 SCRAM-SHA256 SCRAM-SHA1 OAUTHBEARER PLAIN"},
         {"users", {{"us,er=1", {{"password", "pencil"}, {"salt", "QSGXK+O1lqz6ie02"}, {"iterations", 4096}}},
                    {"zero", {{"password", "pencil"}, {"salt", "QSGXK+O1lqz6ie02"}, {"iterations", 0}}}}},
         {"tokens", {{"TOKEN-1", "tokuser"}}}});
  }

  static void Set(const json& settings) {
    ClusterSim::Reply r = sim_->Send("POST", "/_sim/kv/set", settings);
    // A fatal assertion leaves only this function; the caller carries on with the failure
    // recorded.
    ASSERT_EQ(r.status, 200) << settings.dump() << ": " << r.body.dump();
  }

  // One saslMethod call on a new connection, its answers read to the end.
  static Outcome Attempt(std::string_view mechanism, const authCreds& creds) {
    Outcome out;
    SimAuthClient client(kv_port_);
    // No callback runs inside this call: SimAuthClient calls them from Drain. They write to out by
    // reference, which holds because Drain returns before out does.
    out.dispatch = saslMethod(
        mechanism, creds, client, {}, [&] { out.events.push_back("continue"); },
        [&](base::Error err) {
          out.events.push_back("completed");
          out.result = std::move(err);
        });
    // Drained even after a dispatch error. Nothing is pending then, so it returns at once.
    if (base::Error err = client.Drain()) ADD_FAILURE() << "reading answers: " << err.Message();
    // The opcodes of all recorded connections are joined, and the last connection decides user. A
    // user that is not a string, as on a connection that has not logged in, becomes "".
    for (const json& c : sim_->Control("GET", "/_sim/kv/record")) {
      out.user = c["user"].is_string() ? c["user"].get<std::string>() : "";
      for (const json& p : c["packets"]) out.opcodes.push_back(p["opcode"].get<int>());
    }
    return out;
  }

  static authCreds Pair(std::string user, std::string pass) { return authCreds{.user_pass = {std::move(user), std::move(pass)}}; }

  static inline ClusterSim* sim_ = nullptr;
  static inline int kv_port_ = 0;
};

// The exact request sequences: one request where the attempt ends with the first answer, two where
// a SCRAM exchange goes on to its proof.
const std::vector<int> kAuthOnly = {memd::CmdSASLAuth};
const std::vector<int> kAuthAndStep = {memd::CmdSASLAuth, memd::CmdSASLStep};
const std::vector<std::string> kCompleted = {"completed"};
const std::vector<std::string> kContinuedThenCompleted = {"continue", "completed"};

TEST_F(SaslKvSimTest, EachMechanismAuthenticates) {
  struct Case {
    const char* mechanism;
    authCreds creds;
    std::vector<int> opcodes;
    std::vector<std::string> events;
    std::string user;
  };
  // The OAUTHBEARER credentials name no user. "tokuser" comes from the fixture's token table, so
  // that row shows that the server found the token it was sent.
  const std::vector<Case> cases = {
      {"PLAIN", Pair("us,er=1", "pencil"), kAuthOnly, kCompleted, "us,er=1"},
      {"SCRAM-SHA1", Pair("us,er=1", "pencil"), kAuthAndStep, kContinuedThenCompleted, "us,er=1"},
      {"SCRAM-SHA256", Pair("us,er=1", "pencil"), kAuthAndStep, kContinuedThenCompleted, "us,er=1"},
      {"SCRAM-SHA512", Pair("us,er=1", "pencil"), kAuthAndStep, kContinuedThenCompleted, "us,er=1"},
      {"OAUTHBEARER", authCreds{.jwt = "TOKEN-1"}, kAuthOnly, kCompleted, "tokuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mechanism) + " " + c.user);
    Configure();
    const Outcome got = Attempt(c.mechanism, c.creds);
    ASSERT_FALSE(got.dispatch) << got.dispatch.Message();
    EXPECT_EQ(got.events, c.events);
    EXPECT_FALSE(got.result) << got.result.Message();
    EXPECT_EQ(got.opcodes, c.opcodes);
    EXPECT_EQ(got.user, c.user);
  }
}

TEST_F(SaslKvSimTest, RefusalsAndScriptedErrors) {
  struct Case {
    const char* name;
    const char* mechanism;
    authCreds creds;
    json settings;  // besides the fixture's
    std::vector<int> opcodes;
    std::vector<std::string> events;
    std::optional<memd::StatusCode> status;  // a KeyValueError of this status, else want_text
    // Compared as a prefix, and only when status is empty.
    std::string want_text;
  };
  // The opcodes show who ended the attempt. A bad server-first message is caught by the client, so
  // no step follows; a wrong password, an unknown user or a bad server signature comes out only
  // after the step. The texts say SCRAM-SHA-1 for each hash.
  const std::vector<Case> cases = {
      {"PLAIN, wrong password", "PLAIN", Pair("us,er=1", "pen"), json::object(), kAuthOnly, kCompleted,
       memd::StatusAuthError, ""},
      {"SCRAM-SHA1, wrong password", "SCRAM-SHA1", Pair("us,er=1", "pen"), json::object(), kAuthAndStep,
       kContinuedThenCompleted, memd::StatusAuthError, ""},
      {"SCRAM-SHA256, wrong password", "SCRAM-SHA256", Pair("us,er=1", "pen"), json::object(), kAuthAndStep,
       kContinuedThenCompleted, memd::StatusAuthError, ""},
      {"SCRAM-SHA512, unknown user", "SCRAM-SHA512", Pair("nobody", "pencil"), json::object(), kAuthAndStep,
       kContinuedThenCompleted, memd::StatusAuthError, ""},
      {"OAUTHBEARER, unknown token", "OAUTHBEARER", authCreds{.jwt = "TOKEN-2"}, json::object(), kAuthOnly,
       kCompleted, memd::StatusAuthError, ""},
      {"mechanism the server does not offer", "SCRAM-SHA512", Pair("us,er=1", "pencil"), {{"mechs", "PLAIN"}},
       kAuthOnly, kCompleted, memd::StatusAuthError, ""},
      {"wrong server signature", "SCRAM-SHA512", Pair("us,er=1", "pencil"), {{"scram_script", {{"final", "v=AAAA"}}}},
       kAuthAndStep, kContinuedThenCompleted, std::nullopt, "cannot authenticate SCRAM-SHA-1 server signature: \"AAAA\""},
      {"server's error message", "SCRAM-SHA256", Pair("us,er=1", "pencil"),
       {{"scram_script", {{"final", "e=invalid-proof"}}}}, kAuthAndStep, kContinuedThenCompleted, std::nullopt,
       "SCRAM-SHA-1 authentication error: invalid-proof"},
      {"malformed server-first", "SCRAM-SHA1", Pair("us,er=1", "pencil"),
       {{"scram_script", {{"first", "r=$CNONCEx,s=!!,i=4096"}}}}, kAuthOnly, kCompleted, std::nullopt,
       "cannot decode SCRAM-SHA-1 salt sent by server: \"s=!!\""},
      {"nonce without the client's", "SCRAM-SHA1", Pair("us,er=1", "pencil"),
       {{"scram_script", {{"first", "r=abcdefgh,s=QSGXK+O1lqz6ie02,i=4096"}}}}, kAuthOnly, kCompleted, std::nullopt,
       "server SCRAM-SHA-1 nonce is not prefixed by client nonce: got \"abcdefgh\", want \""},
      {"server asks for no iterations", "SCRAM-SHA256", Pair("zero", "pencil"), json::object(), kAuthOnly, kCompleted,
       std::nullopt, "server sent an invalid SCRAM-SHA-1 iteration count: \"i=0\" (below 1)"},
      {"first answer not continue", "SCRAM-SHA256", Pair("us,er=1", "pencil"),
       {{"scram_script", {{"auth_status", memd::StatusTmpFail}}}}, kAuthOnly, kCompleted, memd::StatusTmpFail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure();
    // Sent after Configure, so that the case's settings apply on top of the fixture's.
    if (!c.settings.empty()) Set(c.settings);
    const Outcome got = Attempt(c.mechanism, c.creds);
    // Each refusal here comes through the completed callback. The return value reports only that
    // the first request could not be sent.
    ASSERT_FALSE(got.dispatch) << got.dispatch.Message();
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.opcodes, c.opcodes);
    ASSERT_TRUE(got.result);
    if (c.status) {
      const KeyValueError* kv = base::As<KeyValueError>(got.result);
      ASSERT_NE(kv, nullptr) << got.result.Message();
      EXPECT_EQ(kv->StatusCode, *c.status);
    } else {
      // A prefix is enough, and for the nonce case it is needed: that message goes on with the
      // client's nonce, which the table cannot know beforehand.
      EXPECT_TRUE(got.result.Message().starts_with(c.want_text)) << got.result.Message();
    }
  }
}

// The connection is opened all the same, but saslMethod rejects the name before it writes, so
// Drain has nothing to wait for and the record holds no packets.
TEST_F(SaslKvSimTest, UnknownMechanismSendsNothing) {
  const Outcome got = Attempt("SCRAM-SHA384", Pair("us,er=1", "pencil"));
  EXPECT_TRUE(base::Is(got.dispatch, ErrNoSupportedMechanisms)) << got.dispatch.Message();
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(got.opcodes.empty());
}

}  // namespace
}  // namespace quillon
