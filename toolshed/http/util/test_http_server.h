// For tests: testdata/http_server.py of this package (its routes are listed there) in a child
// process on 127.0.0.1 and an ephemeral port, stopped when the object goes.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "toolshed/testutil/process.h"

namespace toolshed::http::util {

class TestHTTPServer {
 public:
  // script: the server's path from the test's working directory; args: its options (--cert, --key,
  // --client-ca).
  explicit TestHTTPServer(const std::string& script, std::vector<std::string> args = {})
      : child_(Argv(script, std::move(args))) {
    port_ = std::atoi(child_.first_line().c_str());
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string URL(std::string_view path, bool https = false, std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", https ? "https" : "http", host, port_, path);
  }

 private:
  static std::vector<std::string> Argv(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testutil::ChildProcess child_;
  int port_ = 0;
};

}  // namespace toolshed::http::util
