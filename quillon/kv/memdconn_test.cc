// dialMemdConn against small listeners of the test's own (TLS with certificates made by
// make_certs.sh, one that never answers, canned bytes) and against the key-value simulator; the
// read-buffer pool.
#include "quillon/kv/memdconn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "quillon/core/log.h"
#include "quillon/core/log_test_util.h"
#include "toolshed/testutil/cluster_sim.h"
#include "toolshed/testutil/net.h"
#include "toolshed/testutil/test_certs.h"

namespace quillon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using toolshed::http::tls::CertPool;
using Clock = base::Context::Clock;

constexpr Clock::time_point kNoDeadline{};

std::string File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<const CertPool> Pool(const std::string& pem_path) {
  std::shared_ptr<CertPool> pool = CertPool::New(false);
  EXPECT_TRUE(pool->AppendCertsFromPEM(File(pem_path))) << pem_path;
  return pool;
}

routeEndpoint ConnEndpoint(int port) { return {.Address = "127.0.0.1:" + std::to_string(port)}; }

memd::Packet Noop(uint32_t opaque, std::string_view value = {}) {
  memd::Packet p;
  p.magic = memd::CmdMagicReq;
  p.command = memd::CmdNoop;
  p.opaque = opaque;
  p.value = memd::Bytes::Borrow(value);
  return p;
}

// A NOOP response header with this opaque, as a server would send it.
std::string NoopResponse(uint32_t opaque) {
  std::string h(24, '\0');
  h[0] = static_cast<char>(0x81);
  h[1] = static_cast<char>(memd::CmdNoop);
  for (std::size_t i = 0; i < 4; ++i) h[12 + i] = static_cast<char>(opaque >> (24 - 8 * i));
  return h;
}

// Echoes every byte back, over TLS (with the test certificates) or plain TCP, on a loopback
// address.
class EchoServer {
 public:
  explicit EchoServer(const toolshed::testutil::TestCerts* certs, const char* ip = "127.0.0.1")
      : ssl_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address(ip), 0}), tls_(certs != nullptr) {
    if (tls_) {
      ssl_.use_certificate_chain_file(certs->Path("server.pem"));
      ssl_.use_private_key_file(certs->Path("server.key"), asio::ssl::context::pem);
    }
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  using TLSStream = asio::ssl::stream<tcp::socket>;

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      if (tls_) {
        auto st = std::make_shared<TLSStream>(std::move(s), ssl_);
        st->async_handshake(TLSStream::server, [st](boost::system::error_code hec) {
          if (!hec) Echo(st);
        });
      } else {
        Echo(std::make_shared<tcp::socket>(std::move(s)));
      }
      Accept();
    });
  }
  template <class S>
  static void Echo(std::shared_ptr<S> s) {
    auto buf = std::make_shared<std::array<char, 8192>>();
    s->async_read_some(asio::buffer(*buf), [s, buf](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(*s, asio::buffer(*buf, n), [s, buf](boost::system::error_code wec, std::size_t) {
        if (!wec) Echo(s);
      });
    });
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  const bool tls_;
  std::thread thread_;
};

// One NOOP out and its echo back.
void ExpectRoundTrip(memdConn& conn, uint32_t opaque) {
  ASSERT_FALSE(conn.WritePacket(Noop(opaque, "ping")));
  auto got = conn.ReadPacket();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->packet->opaque, opaque);
  EXPECT_EQ(got->packet->value.view(), "ping");
  EXPECT_EQ(got->n, 28u);
  conn.ReleasePacket(std::move(got->packet));
}

class MemdConnTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogger(nullptr); }
};

// With the test certificates, made once for the suite.
class MemdConnTLSTest : public MemdConnTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = new toolshed::testutil::TestCerts("tw-memdconn");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << "make_certs.sh failed"; }

  static std::string Cert(const char* name) { return certs_->Path(name); }

  // Trusts the test authority only.
  static dynTLSConfig TrustingTestCA() {
    dynTLSConfig dyn;
    dyn.provider = [pool = Pool(Cert("ca.pem"))] { return pool; };
    return dyn;
  }

  static inline toolshed::testutil::TestCerts* certs_ = nullptr;
};

TEST_F(MemdConnTLSTest, TLSVerifiesChainAndServerName) {
  EchoServer server(certs_);
  const routeEndpoint ep = ConnEndpoint(server.port());
  dynTLSConfig trusting = TrustingTestCA();
  dynTLSConfig other_ca;
  other_ca.base_config.root_cas = Pool(Cert("other-ca.pem"));
  dynTLSConfig unverified;
  unverified.base_config.insecure_skip_verify = true;

  struct Case {
    const char* name;
    TLSClientConfig config;
    std::string error;  // "" for a working connection
  };
  base::Result<TLSClientConfig> by_addr = trusting.MakeForAddr(ep.Address);
  ASSERT_TRUE(by_addr);
  const Case cases[] = {
      {"the address's own IP", *by_addr, ""},
      {"a DNS name of the certificate", trusting.MakeForHost("localhost"), ""},
      {"another host name", trusting.MakeForHost("tw-wrong-host"), "tls: failed to verify certificate: hostname mismatch"},
      {"another IP", trusting.MakeForHost("127.0.0.2"), "tls: failed to verify certificate: IP address mismatch"},
      {"an unknown authority", other_ca.MakeForHost("127.0.0.1"),
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"the system's roots alone", dynTLSConfig{}.MakeForHost("127.0.0.1"),
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"verification off", unverified.MakeForHost("tw-wrong-host"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dialMemdConn(base::Context::Background(), c.config, Clock::now() + std::chrono::seconds(10), 0, ep);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->RemoteAddr(), ep.Address);
    ExpectRoundTrip(**conn, 7);
    EXPECT_FALSE((*conn)->Close());
    (*conn)->Release();
  }
}

// IPv6: the brackets of the address, the local address's form, the certificate's IP checked.
TEST_F(MemdConnTLSTest, TLSOverIPv6) {
  std::unique_ptr<EchoServer> server;
  try {
    server = std::make_unique<EchoServer>(certs_, "::1");
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const routeEndpoint ep{.Address = "[::1]:" + std::to_string(server->port())};
  base::Result<TLSClientConfig> tls = TrustingTestCA().MakeForAddr(ep.Address);
  ASSERT_TRUE(tls);
  auto conn = dialMemdConn(base::Context::Background(), *tls, Clock::now() + std::chrono::seconds(10), 0, ep);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->LocalAddr().starts_with("[::1]:")) << (*conn)->LocalAddr();
  ExpectRoundTrip(**conn, 9);
  EXPECT_FALSE((*conn)->Close());
  (*conn)->Release();
}

// A peer that completes TCP but never answers the handshake: the dial ends at its deadline, or at
// once when its context is cancelled, and closes the TCP connection either way.
TEST_F(MemdConnTLSTest, SilentHandshakeEndsAtDeadlineOrCancellation) {
  toolshed::testutil::LoopbackListener silent;  // the kernel accepts; nobody answers
  const routeEndpoint ep = ConnEndpoint(silent.port());
  const TLSClientConfig tls = TrustingTestCA().MakeForHost("127.0.0.1");

  // Everything the client sent, once it closed its side (false when it did not within 10 s).
  auto client_closed = [&silent](bool& closed) {
    const int fd = silent.Accept();
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    closed = n == 0;
    close(fd);
  };

  {
    SCOPED_TRACE("deadline");
    const auto start = Clock::now();
    auto conn = dialMemdConn(base::Context::Background(), tls, start + std::chrono::milliseconds(300), 0, ep);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::DeadlineExceeded)) << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), "tls handshake with " + ep.Address + ": i/o timeout");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    bool closed = false;
    client_closed(closed);
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("cancellation");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<std::unique_ptr<memdConn>> conn = std::unexpected(base::Error::New("not dialled"));
    std::thread dial([&, ctx = ctx] { conn = dialMemdConn(ctx, tls, Clock::now() + std::chrono::seconds(30), 0, ep); });
    // Once the connection is queued at the listener the dial is in (or about to start) the
    // handshake; the cancellation must end it whichever.
    const int fd = silent.Accept();
    cancel();
    dial.join();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::Canceled)) << conn.error().Message();
    char buf[4096];
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the TCP connection was left open";
    close(fd);
  }
}

TEST_F(MemdConnTest, DialFailuresReadAsThePlatformReportsThem) {
  const int refused = toolshed::testutil::ClosedPort();
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(refused),
       "dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    auto conn = dialMemdConn(base::Context::Background(), std::nullopt, Clock::now() + std::chrono::seconds(10), 0,
                             {.Address = c.address});
    ASSERT_FALSE(conn) << c.address;
    EXPECT_EQ(conn.error().Message(), c.error);
  }

  // A context already cancelled: nothing is dialled.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  toolshed::testutil::LoopbackListener listener;
  auto conn = dialMemdConn(ctx, std::nullopt, kNoDeadline, 0, ConnEndpoint(listener.port()));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), base::Canceled)) << conn.error().Message();
}

// Several senders and one reader on one connection, as the connection client uses it: every
// packet comes back whole, and Close wakes the blocked reader.
TEST_F(MemdConnTLSTest, ConcurrentWritesStayWholeAndCloseWakesTheReader) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    EchoServer server(tls ? certs_ : nullptr);
    std::optional<TLSClientConfig> config;
    if (tls) config = TrustingTestCA().MakeForHost("127.0.0.1");
    auto dialled = dialMemdConn(base::Context::Background(), config, kNoDeadline, 4096, ConnEndpoint(server.port()));
    ASSERT_TRUE(dialled) << dialled.error().Message();
    memdConn& conn = **dialled;

    constexpr int kWriters = 4, kEach = 8;
    // Values larger than the socket's buffers (so that a write goes out in several pieces), than a
    // TLS record and than the read buffer.
    auto value_of = [](uint32_t opaque) { return std::string((4 << 20) + opaque, static_cast<char>('a' + opaque % 26)); };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&conn, &value_of, w] {
        for (int i = 0; i < kEach; ++i) {
          const auto opaque = static_cast<uint32_t>(w * kEach + i);
          const std::string value = value_of(opaque);
          EXPECT_FALSE(conn.WritePacket(Noop(opaque, value)));
        }
      });
    }
    std::vector<bool> seen(kWriters * kEach);
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto got = conn.ReadPacket();
      ASSERT_TRUE(got) << got.error().Message();
      const uint32_t opaque = got->packet->opaque;
      ASSERT_LT(opaque, seen.size());
      EXPECT_FALSE(seen[opaque]);
      seen[opaque] = true;
      EXPECT_EQ(got->packet->value.view(), value_of(opaque));
      conn.ReleasePacket(std::move(got->packet));
    }
    for (std::thread& t : writers) t.join();

    std::atomic<bool> read_returned{false};
    std::thread reader([&] {
      auto got = conn.ReadPacket();
      EXPECT_FALSE(got);
      read_returned = true;
    });
    EXPECT_FALSE(conn.Close());
    reader.join();
    EXPECT_TRUE(read_returned);
    EXPECT_TRUE(conn.WritePacket(Noop(1))) << "a write after Close";
    conn.Release();
  }
}

// Plain TCP to the key-value simulator: a NOOP answered, the addresses, the feature mask.
TEST_F(MemdConnTest, PlainToTheSimulator) {
  toolshed::testutil::ClusterSim sim({.nodes = 1, .args = {"--kv"}});
  ASSERT_TRUE(sim.ok());
  std::istringstream ports(sim.ReadLine().value_or(""));
  int port = 0;
  ASSERT_TRUE(ports >> port) << "no key-value ports line";

  auto conn = dialMemdConn(base::Context::Background(), std::nullopt, Clock::now() + std::chrono::seconds(10), 0, ConnEndpoint(port));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE((*conn)->LocalAddr().starts_with("127.0.0.1:")) << (*conn)->LocalAddr();
  EXPECT_NE((*conn)->LocalAddr(), (*conn)->RemoteAddr());

  (*conn)->EnableFeature(static_cast<memd::HelloFeature>(0x1f));
  (*conn)->EnableFeature(static_cast<memd::HelloFeature>(64));
  EXPECT_TRUE((*conn)->IsFeatureEnabled(static_cast<memd::HelloFeature>(0x1f)));
  EXPECT_FALSE((*conn)->IsFeatureEnabled(static_cast<memd::HelloFeature>(0x1e)));
  EXPECT_FALSE((*conn)->IsFeatureEnabled(static_cast<memd::HelloFeature>(64)));

  ASSERT_FALSE((*conn)->WritePacket(Noop(42)));
  auto got = (*conn)->ReadPacket();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->packet->magic, memd::CmdMagicRes);
  EXPECT_EQ(got->packet->opaque, 42u);
  EXPECT_EQ(got->packet->status, memd::StatusSuccess);
  EXPECT_EQ(got->n, 24u);
  EXPECT_FALSE((*conn)->Close());
  (*conn)->Release();

  // By name: resolved, and the remote address stays as dialled.
  const std::string by_name = "localhost:" + std::to_string(port);
  auto named = dialMemdConn(base::Context::Background(), std::nullopt, Clock::now() + std::chrono::seconds(10), 0,
                            {.Address = by_name});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)->RemoteAddr(), by_name);
  ASSERT_FALSE((*named)->WritePacket(Noop(43)));
  auto answer = (*named)->ReadPacket();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->packet->opaque, 43u);
  EXPECT_FALSE((*named)->Close());
  (*named)->Release();
}

// The simulator's TLS listener (--kv-tls, its ports on a further stdout line): verified by the
// test authority, a NOOP answered.
TEST_F(MemdConnTLSTest, TLSToTheSimulator) {
  toolshed::testutil::ClusterSim sim({.nodes = 1, .args = {"--kv", "--kv-tls", Cert("server.pem"), Cert("server.key")}});
  ASSERT_TRUE(sim.ok());
  sim.ReadLine();  // the plain key-value ports
  std::istringstream ports(sim.ReadLine().value_or(""));
  int port = 0;
  ASSERT_TRUE(ports >> port) << "no TLS ports line";

  const routeEndpoint ep = ConnEndpoint(port);
  base::Result<TLSClientConfig> tls = TrustingTestCA().MakeForAddr(ep.Address);
  ASSERT_TRUE(tls);
  auto conn = dialMemdConn(base::Context::Background(), *tls, Clock::now() + std::chrono::seconds(10), 0, ep);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE((*conn)->WritePacket(Noop(44)));
  auto got = (*conn)->ReadPacket();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->packet->magic, memd::CmdMagicRes);
  EXPECT_EQ(got->packet->opaque, 44u);
  EXPECT_EQ(got->packet->status, memd::StatusSuccess);
  EXPECT_FALSE((*conn)->Close());
  (*conn)->Release();

  auto wrong = dialMemdConn(base::Context::Background(), TrustingTestCA().MakeForHost("tw-wrong-host"),
                            Clock::now() + std::chrono::seconds(10), 0, ep);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "tls: failed to verify certificate: hostname mismatch");
}

TEST_F(MemdConnTest, ReaderSizes) {
  auto eight = acquireReadBuf(nullptr, 8);
  EXPECT_EQ(eight->BufferSize(), 16u);
  bufferedReader* const pooled = eight.get();
  releaseReadBuf(std::move(eight), 8);
  EXPECT_EQ(idleReadBufs(8), 1u);
  auto again = acquireReadBuf(nullptr, 8);
  EXPECT_EQ(again.get(), pooled) << "the released reader is handed out again";
  EXPECT_EQ(idleReadBufs(8), 0u);

  // Releasing under a size no one acquired: a warning, the reader dropped, no pool made.
  testutil::RecordingLogger recorder;
  releaseReadBuf(std::move(again), 12345);
  EXPECT_EQ(idleReadBufs(12345), std::nullopt);
  EXPECT_EQ(recorder.Texts(LogWarn),
            std::vector<std::string>{"Attempted to release a read buffer for a buffer size without a registered pool"});
}

// A connection leaves bytes in its reader; the next connection that takes the reader reads only
// its own. A second Release warns once and leaves the pool as it was.
TEST_F(MemdConnTest, ReusedReaderHoldsNoStaleBytes) {
  // Servers that send their canned bytes as soon as a connection arrives.
  auto serve = [](toolshed::testutil::LoopbackListener& l, std::string bytes) {
    return std::thread([&l, bytes = std::move(bytes)] {
      const int fd = l.Accept();
      if (fd < 0) return;
      EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      char c;
      recv(fd, &c, 1, 0);  // until the client closes
      close(fd);
    });
  };
  constexpr std::size_t kSize = 4099;  // a size of this test's own
  testutil::RecordingLogger recorder;

  toolshed::testutil::LoopbackListener first_server, second_server;
  std::thread first_thread = serve(first_server, NoopResponse(1) + NoopResponse(2));
  auto first = dialMemdConn(base::Context::Background(), std::nullopt, kNoDeadline, kSize, ConnEndpoint(first_server.port()));
  ASSERT_TRUE(first) << first.error().Message();
  auto one = (*first)->ReadPacket();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->packet->opaque, 1u);  // the second response now waits in the buffer
  EXPECT_FALSE((*first)->Close());
  first_thread.join();
  (*first)->Release();
  ASSERT_EQ(idleReadBufs(kSize), 1u);

  std::thread second_thread = serve(second_server, NoopResponse(3));
  auto second = dialMemdConn(base::Context::Background(), std::nullopt, kNoDeadline, kSize, ConnEndpoint(second_server.port()));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(idleReadBufs(kSize), 0u) << "the second connection took the released reader";
  auto three = (*second)->ReadPacket();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->packet->opaque, 3u);
  EXPECT_FALSE((*second)->Close());
  second_thread.join();
  (*second)->Release();
  EXPECT_EQ(idleReadBufs(kSize), 1u);

  (*second)->Release();
  EXPECT_EQ(idleReadBufs(kSize), 1u);
  EXPECT_EQ(recorder.Texts(LogWarn), std::vector<std::string>{"Release called on already released connection"});
}

// A size of 0 gives readers of 20 MiB, pooled under that size.
TEST_F(MemdConnTest, DefaultBufferSize) {
  toolshed::testutil::LoopbackListener listener;
  auto conn = dialMemdConn(base::Context::Background(), std::nullopt, kNoDeadline, 0, ConnEndpoint(listener.port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE((*conn)->Close());
  (*conn)->Release();
  ASSERT_GE(idleReadBufs(20971520).value_or(0), 1u);
  auto reader = acquireReadBuf(nullptr, 20971520);
  EXPECT_EQ(reader->BufferSize(), 20971520u);
  releaseReadBuf(std::move(reader), 20971520);
}

}  // namespace
}  // namespace quillon
