// Test helper: one plain HTTP/1.1 connection to a server on a loopback address, over Beast, for the
// tests of servers built on this package. Failures are reported to GoogleTest; a connection belongs
// to one test thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace toolshed::http::server::testclient {

class Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  explicit Client(uint16_t port, const std::string& host = "127.0.0.1") : socket_(ioc_) {
    boost::beast::error_code ec;
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  void Send(boost::beast::http::verb method, const std::string& target, const Fields& fields = {},
            bool keep_alive = true) {
    boost::beast::http::request<boost::beast::http::empty_body> req{method, target, 11};
    req.set(boost::beast::http::field::host, "localhost");
    for (const auto& [k, v] : fields) req.set(k, v);
    req.keep_alive(keep_alive);
    boost::beast::error_code ec;
    boost::beast::http::write(socket_, req, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void SendRaw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // The next reply, read whole.
  boost::beast::http::response<boost::beast::http::string_body> Read() {
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::error_code ec;
    boost::beast::http::read(socket_, buffer_, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }

  // A request on the kept-alive connection and its reply.
  boost::beast::http::response<boost::beast::http::string_body> Do(boost::beast::http::verb method,
                                                                   const std::string& target,
                                                                   const Fields& fields = {}) {
    Send(method, target, fields);
    return Read();
  }

  // Everything until the server hangs up; whether it did (rather than the read failing).
  bool ReadToEnd(std::string& got) {
    boost::beast::error_code ec;
    char buf[512];
    while (std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec)) got.append(buf, n);
    return ec == boost::asio::error::eof;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace toolshed::http::server::testclient
