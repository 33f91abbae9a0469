// The telemetry client against a websocket server of the test's own (the library's server side):
// commands and answers, pongs withheld, dropped connections, the upgrade request's headers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strconv.h"
#include "quillon/core/log_test_util.h"
#include "quillon/telemetry/telemetry_component.h"
#include "quillon/telemetry/telemetry_test_util.h"
#include "quillon/telemetry/telemetry_ws_client.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/net.h"

namespace quillon {
namespace {

using testutil::Ep;
using testutil::FixedAuth;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using toolshed::testutil::Eventually;

// A collector on 127.0.0.1: accepts websockets, keeps each upgrade request, sends commands to
// the newest connection and collects what comes back. While reading is paused it answers no
// pings (pongs are sent only by a pending read).
class Collector {
 public:
  Collector() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Collector() {
    asio::post(ioc_, [this] {
      acceptor_.close();
      for (auto& c : conns_) c->sock().close();
    });
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }
  std::vector<beast::http::request<beast::http::string_body>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The reply to `message` on the newest connection; none within the wait.
  std::optional<std::string> Ask(std::string message) {
    asio::post(ioc_, [this, m = std::make_shared<std::string>(std::move(message))] {
      auto c = conns_.back();
      c->ws.async_write(asio::buffer(*m), [m, c](beast::error_code, size_t) {});
    });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !replies_.empty(); })) return std::nullopt;
    std::string r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }
  // The newest connection reads no more after its next message, so stops answering pings.
  void PauseReading() {
    asio::post(ioc_, [this] { conns_.back()->paused = true; });
  }
  void DropAll() {
    asio::post(ioc_, [this] {
      for (auto& c : conns_) c->sock().close();
    });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    tcp::socket& sock() { return beast::get_lowest_layer(ws); }
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    bool paused = false;
  };

  void acceptNext() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      beast::http::async_read(c->sock(), c->buf, c->req, [this, c](beast::error_code rec, size_t) {
        if (rec) return;
        c->ws.binary(true);
        c->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
          std::lock_guard lock(mu_);
          if (kind == websocket::frame_type::ping && payload.empty()) ++pings_;
        });
        c->ws.async_accept(c->req, [this, c](beast::error_code aec) {
          if (aec) return;
          conns_.push_back(c);
          {
            std::lock_guard lock(mu_);
            requests_.push_back(c->req);
          }
          readNext(c);
        });
      });
      acceptNext();
    });
  }

  void readNext(std::shared_ptr<Conn> c) {
    if (c->paused) return;
    c->buf.clear();
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        replies_.push_back(beast::buffers_to_string(c->buf.data()));
      }
      cv_.notify_all();
      readNext(c);
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> conns_;  // on the collector's thread only
  std::mutex mu_;                             // guards requests_, replies_ and pings_
  std::condition_variable cv_;
  std::vector<beast::http::request<beast::http::string_body>> requests_;
  std::deque<std::string> replies_;
  int pings_ = 0;  // empty pings seen, on every connection
  std::thread thread_;
};

std::string Addr(const Collector& c) { return fmt::format("ws://127.0.0.1:{}/_appTelemetry", c.port()); }

TEST(TelemetryWebsocketPeer, AnswersCommandsAndSendsNoProxyNorEmptyCredentials) {
  // Proxy settings the dialer must not use: they point at a server that never answers.
  toolshed::testutil::LoopbackListener proxy;
  const std::string proxyURL = fmt::format("http://127.0.0.1:{}", proxy.port());
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    setenv(v, proxyURL.c_str(), 1);
  }
  Collector collector;
  telemetryWebsocketClient client({.getMetricsFn = [] { return std::string("sdk_kv_r_total{} 1"); }});
  client.updateEndpoints({.epList = {Ep(Addr(collector))},
                          .auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"", ""}})});
  client.connectIfNotStarted();
  ASSERT_TRUE(Eventually([&] { return collector.connections() == 1; }));
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);

  const auto req = collector.requests().at(0);
  EXPECT_EQ(req.target(), "/_appTelemetry");
  EXPECT_EQ(req.count(beast::http::field::authorization), 0u);

  struct Case {
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {std::string(1, '\0'), std::string(1, '\0') + "sdk_kv_r_total{} 1"},
      {std::string("\0trailing", 9), std::string(1, '\0') + "sdk_kv_r_total{} 1"},  // further bytes ignored
      {"\x01", "\x01"},
      {"\x07", "\x01"},
      {"", "\x01"},  // no command at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collector.Ask(c.command), c.reply) << testing::PrintToString(c.command);
  }
  EXPECT_EQ(collector.connections(), 1);
}

TEST(TelemetryWebsocketPeer, ReconnectsToAnotherEndpointAfterADropWithBasicAuthentication) {
  Collector a, b, c;
  const std::vector<Collector*> all = {&a, &b, &c};
  telemetryWebsocketClient client({.getMetricsFn = [] { return std::string(); },
                                   .backoffWait = [](const base::Context&, base::Duration) { return false; }});
  client.updateEndpoints({.epList = {Ep(Addr(a)), Ep(Addr(b)), Ep(Addr(c))},
                          .auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"Administrator", "password"}})});
  client.connectIfNotStarted();
  std::vector<int> seen(all.size(), 0);
  int last = -1;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Eventually([&] { return a.connections() + b.connections() + c.connections() == round + 1; }));
    int now = -1;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i]->connections() > seen[i]) now = static_cast<int>(i);
    }
    ASSERT_GE(now, 0);
    EXPECT_NE(now, last);  // never the endpoint just used
    ++seen[static_cast<size_t>(now)];
    EXPECT_EQ(all[static_cast<size_t>(now)]->requests().back()[beast::http::field::authorization],
              "Basic QWRtaW5pc3RyYXRvcjpwYXNzd29yZA==");
    last = now;
    all[static_cast<size_t>(now)]->DropAll();
  }
}

TEST(TelemetryWebsocketPeer, PongsRenewTheReadDeadlineAndTheirAbsenceEndsTheConnection) {
  testutil::RecordingLogger log;
  Collector collector;
  telemetryWebsocketClient client({.pingInterval = std::chrono::milliseconds(100),
                                   .pingTimeout = std::chrono::milliseconds(200),
                                   .getMetricsFn = [] { return std::string(); },
                                   .backoffWait = [](const base::Context&, base::Duration) { return false; }});
  client.updateEndpoints({.epList = {Ep(Addr(collector))},
                          .auth = std::make_shared<FixedAuth>(std::vector<UserPassPair>{{"u", "p"}})});
  client.connectIfNotStarted();
  ASSERT_TRUE(Eventually([&] { return collector.connections() == 1; }));
  // Without renewal the first deadline (300 ms after the start) would end it before the fourth ping.
  ASSERT_TRUE(Eventually([&] { return collector.pings() >= 4; }));
  EXPECT_EQ(collector.connections(), 1);

  collector.PauseReading();
  EXPECT_EQ(collector.Ask(std::string(1, '\0')), std::string(1, '\0'));  // the last read
  ASSERT_TRUE(Eventually([&] { return collector.connections() == 2; }));
  bool deadline = false;
  for (const auto& l : log.Take()) {
    deadline |= l.text == "Error from readWritePump: Error reading from app telemetry websocket: read deadline exceeded.";
  }
  EXPECT_TRUE(deadline);
}

// Recorders on several threads while the collector asks: under ThreadSanitizer the whole path
// (component, store, client task) shows race-free, and the reports add up to what was recorded,
// but for what a report's swap may lose in flight.
TEST(TelemetryWebsocketPeer, RecordingFromThreadsWhileTheCollectorAsks) {
  Collector collector;
  auto reporter = CreateTelemetryReporter({.ExternalEndpoint = Addr(collector)});
  auto component = newTelemetryComponent(reporter, "agent", "b", nullptr, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return collector.connections() == 1; }));

  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        component->RecordOp(telemetryOutcomeSuccess, {.duration = std::chrono::milliseconds(2 + t),
                                                      .node = "n" + std::to_string(t), .service = MemdService});
      }
      running.fetch_sub(1);
    });
  }
  uint64_t totals = 0;
  uint64_t reports = 0;
  auto ask = [&] {
    std::optional<std::string> reply = collector.Ask(std::string(1, '\0'));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->at(0), '\0');
    ++reports;
    for (size_t pos = reply->find("sdk_kv_r_total{"); pos != std::string::npos;
         pos = reply->find("sdk_kv_r_total{", pos + 1)) {
      const size_t sp = reply->find("} ", pos) + 2;
      totals += *base::ParseUint(reply->substr(sp, reply->find('\n', sp) - sp), 10, 64);
    }
  };
  while (running.load() > 0) ask();
  for (auto& t : threads) t.join();
  ask();
  EXPECT_LE(totals, uint64_t{kThreads} * kPerThread);
  EXPECT_GE(totals + reports * kThreads, uint64_t{kThreads} * kPerThread);
  reporter->Close();
}

}  // namespace
}  // namespace quillon
