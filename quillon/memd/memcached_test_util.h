// Test fixture: Debian's memcached (/usr/bin/memcached, which speaks the basic key-value binary
// protocol) on 127.0.0.1; TcpStream (tcp_test_util.h) talks to it.
//
// Memcached cannot take an ephemeral port and report it, so the fixture picks a port that was
// free a moment ago and starts the server on it (TCP only, "-U 0"; "-u nobody" when run as root);
// when the server exits at once (the port was taken meanwhile) it tries another. It then waits
// until the port accepts. The server is killed and reaped when the object goes, and with the
// thread that made the object (toolshed/testutil/process.h). Only the owning test thread uses an
// object.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "quillon/memd/tcp_test_util.h"
#include "toolshed/testutil/net.h"
#include "toolshed/testutil/process.h"

namespace quillon::memd::testing {

class Memcached {
 public:
  static constexpr const char* kPath = "/usr/bin/memcached";

  Memcached() {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) Start(toolshed::testutil::ClosedPort());
  }
  ~Memcached() { Stop(); }
  Memcached(const Memcached&) = delete;
  Memcached& operator=(const Memcached&) = delete;

  // 0 when the server could not be started.
  int port() const { return port_; }

 private:
  void Start(int port) {
    if (port == 0 || access(kPath, X_OK) != 0) return;
    std::vector<std::string> args = {kPath, "-U", "0", "-l", "127.0.0.1", "-p", std::to_string(port), "-m", "16"};
    if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    pid_ = toolshed::testutil::SpawnChild(args, {});
    if (pid_ <= 0) return;
    // Memcached says nothing when it listens: try to connect until it accepts or has exited,
    // backing off a little between tries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (!ec) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    Stop();
  }

  void Stop() {
    toolshed::testutil::StopChild(pid_);  // nothing to keep; SIGTERM makes it linger for a second
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillon::memd::testing
