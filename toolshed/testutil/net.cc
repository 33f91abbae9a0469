/*
 * Opens a listening TCP socket on a loopback port that the kernel picks; ClosedPort borrows such a
 * listener just to learn a port number.
 */
#include "toolshed/testutil/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace toolshed::testutil {

LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0 for bind; getsockname then overwrites a with the port chosen.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

int LoopbackListener::Accept() { return port_ == 0 ? -1 : accept(fd_, nullptr, nullptr); }

int ClosedPort() {
  int port = 0;
  {
    // Destroyed before the return, which closes the port.
    LoopbackListener l;
    port = l.port();
  }
  return port;
}

}  // namespace toolshed::testutil
