// Test helper: a blocking TCP Stream to a loopback port over Boost.Asio, for the codec's tests
// against real and simulated servers. Only the owning test thread uses an object.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio.hpp>

#include "quillon/memd/conn.h"

namespace quillon::memd::testing {

// A blocking TCP connection to 127.0.0.1:port.
class TcpStream : public Stream {
 public:
  explicit TcpStream(int port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, connect_error_);
  }
  const boost::system::error_code& connect_error() const { return connect_error_; }

  IoResult Read(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(buf.data(), buf.size()), ec);
    if (ec == boost::asio::error::eof) return {n, base::ErrEOF};
    if (ec) return {n, base::Error::New(ec.message())};
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    ++writes;
    boost::system::error_code ec;
    const std::size_t n = boost::asio::write(socket_, boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) return {n, base::Error::New(ec.message())};
    return {n, {}};
  }

  int writes = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::system::error_code connect_error_;
};

}  // namespace quillon::memd::testing
