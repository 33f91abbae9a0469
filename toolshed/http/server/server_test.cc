/*
 * Runs the server against real loopback sockets and checks its replies, connection reuse, refusal
 * of unparsable input and graceful shutdown. Start opens a listener and runs Serve on a second
 * thread, so the test body plays the clients; promises and futures order the two sides where
 * timing matters. TearDown closes the server and collects Serve's result, so a test that takes
 * that result itself must leave another future behind.
 */
#include "toolshed/http/server/server.h"
#include "toolshed/http/server/test_client.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace toolshed::http::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using toolshed::brisk::rest::util::Request;
using toolshed::brisk::rest::util::ResponseWriter;
using toolshed::orvelle::rest::server::Listener;

using testclient::Client;

// A server on an ephemeral loopback port, served on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  // The listener is open before the thread starts, so port_ is known and clients can connect once
  // Start returns. A failed ASSERT leaves only this function, with server_ still null, and
  // TearDown then does nothing.
  void Start(Handler handler) {
    base::Result<Listener> l = Listener::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    port_ = l->Port();
    server_ = std::make_unique<Server>(std::move(handler));
    serve_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    EXPECT_EQ(serve_.get(), ErrServerClosed);
  }

  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  // Declared last, so destroyed first: a future from std::async waits for its thread, which keeps
  // Serve from outliving server_.
  std::future<base::Error> serve_;
};

TEST_F(ServerTest, HandlesRequestsOnAKeptAliveConnection) {
  std::vector<Request> seen;
  Start([&](ResponseWriter& w, const Request& r) {
    seen.push_back(r);
    if (r.Path() == "/empty") return;
    if (r.Path() == "/throw") throw std::runtime_error("handler broke");
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    (void)w.Write("made ");
    (void)w.Write(r.header.Get("X-Name"));
  });

  Client c(port_);
  c.Send(bhttp::verb::put, "/things?id=7", {{"X-Name", "alpha"}});
  auto made = c.Read();
  EXPECT_EQ(made.result_int(), 201u);
  EXPECT_EQ(made[bhttp::field::content_type], "text/plain");
  // Five bytes from each of the two writes, "made " and "alpha".
  EXPECT_EQ(made[bhttp::field::content_length], "10");
  EXPECT_EQ(made.body(), "made alpha");
  EXPECT_TRUE(made.keep_alive());

  // The same connection: the defaults of a handler that writes nothing, and of one that throws.
  c.Send(bhttp::verb::get, "/empty");
  auto empty = c.Read();
  EXPECT_EQ(empty.result_int(), 200u);
  EXPECT_EQ(empty.body(), "");
  c.Send(bhttp::verb::get, "/throw");
  EXPECT_EQ(c.Read().result_int(), 500u);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/things?id=7");
  EXPECT_EQ(seen[0].host, "localhost");
  EXPECT_EQ(seen[0].header.Get("x-name"), "alpha");
  EXPECT_TRUE(seen[0].remote_addr.starts_with("127.0.0.1:")) << seen[0].remote_addr;
}

TEST_F(ServerTest, RequestThatCannotBeParsedIsRefusedAndClosed) {
  int handled = 0;
  Start([&](ResponseWriter&, const Request&) { ++handled; });
  Client client(port_);
  client.SendRaw("NOT AN HTTP REQUEST\r\n\r\n");
  std::string got;
  EXPECT_TRUE(client.ReadToEnd(got));  // the server hung up after its reply
  // The status line is 24 characters long; the header fields after it are not compared.
  EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(handled, 0);
}

TEST_F(ServerTest, ShutdownLetsTheActiveRequestFinish) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](ResponseWriter& w, const Request& r) {
    if (r.Path() == "/slow") {
      entered.set_value();
      released.wait();
    }
    (void)w.Write("done");
  });

  // Served before /slow is sent, since that handler blocks the one thread that handles requests.
  Client idle(port_);
  idle.Send(bhttp::verb::get, "/");
  EXPECT_EQ(idle.Read().body(), "done");  // now idle, kept alive
  Client active(port_);
  active.Send(bhttp::verb::get, "/slow");
  // Shutdown must find this request already in its handler; otherwise it could take the connection
  // for idle and close it.
  entered.get_future().wait();

  // Under a context that ends first, Shutdown gives up and leaves the request running.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20 * base::kMillisecond);
    const base::Error err = server_->Shutdown(ctx);
    cancel();
    EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Message();
  }

  // Without a deadline it waits for the active request, whose reply closes its connection.
  std::future<base::Error> shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(base::Context::Background()); });
  // This may run before the second Shutdown has begun; the first one already stopped the server
  // accepting.
  release.set_value();
  auto reply = active.Read();
  EXPECT_EQ(reply.body(), "done");
  EXPECT_FALSE(reply.keep_alive());
  EXPECT_FALSE(shutdown.get());
  std::string rest;
  EXPECT_TRUE(idle.ReadToEnd(rest));  // the idle connection was closed too
  EXPECT_EQ(rest, "");
  EXPECT_EQ(serve_.get(), ErrServerClosed);
  // A future gives its value only once and TearDown calls get again, so it is handed a deferred
  // one that yields the expected error without a thread.
  serve_ = std::async(std::launch::deferred, [] { return ErrServerClosed; });

  // A server once shut down serves no more.
  base::Result<Listener> l = Listener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Runs on the test's own thread, so it must return at once or the test hangs.
  EXPECT_EQ(server_->Serve(std::move(*l)), ErrServerClosed);
}

}  // namespace
}  // namespace toolshed::http::server
