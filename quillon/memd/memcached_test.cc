// Raw packets through Conn against a real server (Debian's memcached): no HELLO, no features.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/memd/conn.h"
#include "quillon/memd/memcached_test_util.h"
#include "quillon/memd/memd_test_util.h"

namespace quillon::memd {
namespace {

using testing::FromHex;
using testing::Memcached;
using testing::TcpStream;

// VERSION has no name in the client's table.
constexpr auto kCmdVersion = static_cast<CmdCode>(0x0b);

// The server is shared by the whole suite while each test gets its own connection, so stored items
// outlive a test; the tests that store delete their keys. stream_ is kept beside conn_ so that a
// test can read its write count.
class MemcachedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Memcached(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A failed ASSERT here makes gtest skip the test body, so the tests use conn_ without checking
  // it.
  void SetUp() override {
    ASSERT_NE(server_->port(), 0) << "memcached (Debian package \"memcached\") did not start";
    stream_ = std::make_shared<TcpStream>(server_->port());
    ASSERT_FALSE(stream_->connect_error()) << stream_->connect_error().message();
    conn_ = std::make_unique<Conn>(stream_);
  }

  // The packet borrows key, so the string must outlive it; the tests keep theirs in a local
  // variable. Fields not set here stay zero or empty, among them cas, which leaves a write
  // unconditional.
  static Packet Req(CmdCode cmd, uint32_t opaque, std::string_view key = {}) {
    Packet p;
    p.magic = CmdMagicReq;
    p.command = cmd;
    p.opaque = opaque;
    p.key = Bytes::Borrow(key);
    return p;
  }

  // ASSERT leaves only this helper: after a failed write the test is marked failed but the caller
  // runs on.
  void Send(const Packet& p) { ASSERT_EQ(conn_->WritePacket(p), base::Error()); }

  // A failed read is recorded as a test failure and yields a default Packet, so callers can still
  // dereference the result. That packet's status is 0, which equals StatusSuccess, but its opaque
  // of 0 does not match a request's.
  std::unique_ptr<Packet> Receive() {
    auto got = conn_->ReadPacket();
    if (!got) {
      ADD_FAILURE() << got.error().Message();
      return std::make_unique<Packet>();
    }
    EXPECT_EQ(got->packet->magic, CmdMagicRes);
    return std::move(got->packet);
  }

  // One request, one response.
  std::unique_ptr<Packet> RoundTrip(const Packet& p) {
    Send(p);
    return Receive();
  }

  static inline Memcached* server_ = nullptr;
  std::shared_ptr<TcpStream> stream_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(MemcachedTest, SetGetAppendDelete) {
  const std::string key = "tw-doc-" + std::to_string(::getpid());
  Packet set = Req(CmdSet, 0x01020304, key);
  // Four bytes of flags, then four of expiry, where 0 means no expiry. A GET hands back only the
  // flags.
  const std::vector<uint8_t> flags_exp = FromHex("deadbeef 00000000");
  set.extras = Bytes::Borrow(flags_exp);
  set.value = Bytes::Borrow("hello");
  auto r = RoundTrip(set);
  EXPECT_EQ(stream_->writes, 1);  // one write call per packet
  EXPECT_EQ(r->command, CmdSet);
  EXPECT_EQ(r->status, StatusSuccess);
  EXPECT_EQ(r->opaque, 0x01020304u);
  const uint64_t cas = r->cas;
  EXPECT_NE(cas, 0u);
  conn_->ReleasePacket(std::move(r));

  auto hit = RoundTrip(Req(CmdGet, 7, key));
  EXPECT_EQ(hit->status, StatusSuccess);
  EXPECT_EQ(hit->opaque, 7u);
  EXPECT_EQ(hit->cas, cas);
  EXPECT_EQ(testing::ToHex(hit->extras.span()), "de ad be ef");  // the flags
  EXPECT_EQ(hit->value.view(), "hello");
  // Taken before the packet is released, so the later check of kept catches a body buffer being
  // reused while a Bytes still points into it.
  const Bytes kept = hit->value;
  conn_->ReleasePacket(std::move(hit));

  // A stale CAS is refused, the current one accepted.
  Packet stale = set;
  // A non-zero cas makes the SET conditional on the item still having that cas; the first SET went
  // out with 0.
  stale.cas = cas + 1000;
  stale.opaque = 8;
  auto refused = RoundTrip(stale);
  EXPECT_EQ(refused->status, StatusKeyExists);
  EXPECT_EQ(refused->opaque, 8u);
  Packet current = set;
  current.cas = cas;
  auto replaced = RoundTrip(current);
  EXPECT_EQ(replaced->status, StatusSuccess);
  EXPECT_NE(replaced->cas, cas);

  Packet append = Req(CmdAppend, 9, key);
  append.value = Bytes::Borrow(" world");
  EXPECT_EQ(RoundTrip(append)->status, StatusSuccess);
  auto appended = RoundTrip(Req(CmdGet, 10, key));
  EXPECT_EQ(appended->value.view(), "hello world");
  EXPECT_EQ(kept.view(), "hello");  // an earlier reply's value is untouched

  auto del = RoundTrip(Req(CmdDelete, 11, key));
  EXPECT_EQ(del->status, StatusSuccess);
  EXPECT_EQ(del->opaque, 11u);
  auto miss = RoundTrip(Req(CmdGet, 12, key));
  EXPECT_EQ(miss->status, StatusKeyNotFound);
  EXPECT_EQ(miss->opaque, 12u);
  EXPECT_EQ(String(miss->status), "key not found");
}

TEST_F(MemcachedTest, Increment) {
  const std::string key = "tw-counter-" + std::to_string(::getpid());
  Packet incr = Req(CmdIncrement, 21, key);
  // delta 5, initial 10, expiry 0.
  const std::vector<uint8_t> extras = FromHex("0000000000000005 000000000000000a 00000000");
  incr.extras = Bytes::Borrow(extras);
  // The key does not exist yet, so the server stores the initial 10 without adding the delta; the
  // repeat adds 5 and gives 15, 0x0f. The value comes back as eight big-endian bytes.
  auto first = RoundTrip(incr);
  ASSERT_EQ(first->status, StatusSuccess);
  EXPECT_EQ(testing::ToHex(first->value.span()), "00 00 00 00 00 00 00 0a");
  incr.opaque = 22;
  auto second = RoundTrip(incr);
  EXPECT_EQ(second->opaque, 22u);
  EXPECT_EQ(testing::ToHex(second->value.span()), "00 00 00 00 00 00 00 0f");
  EXPECT_NE(second->cas, first->cas);
  RoundTrip(Req(CmdDelete, 23, key));
}

// All four requests are written before any reply is read, so the replies must arrive in request
// order, each with its own request's opaque.
TEST_F(MemcachedTest, PipelinedNoopVersionAndStat) {
  Send(Req(CmdNoop, 31));
  Send(Req(kCmdVersion, 32));
  Send(Req(CmdStat, 33));
  Send(Req(CmdNoop, 34));

  auto noop = Receive();
  EXPECT_EQ(noop->command, CmdNoop);
  EXPECT_EQ(noop->opaque, 31u);
  EXPECT_EQ(noop->status, StatusSuccess);

  auto version = Receive();
  EXPECT_EQ(version->opaque, 32u);
  EXPECT_EQ(version->command, kCmdVersion);
  EXPECT_FALSE(version->value.empty());
  EXPECT_NE(version->value.view().find('.'), std::string_view::npos) << version->value.view();

  // STAT: one response per statistic under the request's opaque, the last with an empty key.
  std::vector<std::string> names;
  for (;;) {
    auto stat = Receive();
    // These checks are fatal because another reply with an empty key, such as the NOOP's, would
    // pass for the end of the statistics.
    ASSERT_EQ(stat->command, CmdStat);
    ASSERT_EQ(stat->opaque, 33u);
    ASSERT_EQ(stat->status, StatusSuccess);
    if (stat->key.empty()) break;
    names.push_back(stat->key.str());
  }
  EXPECT_GT(names.size(), 5u);
  EXPECT_NE(std::find(names.begin(), names.end(), "pid"), names.end());

  // Opaque 34 here shows that the loop consumed the whole STAT reply and nothing beyond it.
  auto last = Receive();
  EXPECT_EQ(last->command, CmdNoop);
  EXPECT_EQ(last->opaque, 34u);
}

}  // namespace
}  // namespace quillon::memd
