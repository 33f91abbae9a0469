// Test helpers for loopback TCP: a listener that never answers unless the test does, and a port
// on which nothing listens. Both bind 127.0.0.1 only, with ephemeral ports.
//
// A LoopbackListener is owned by one test thread and closes its socket when it goes.
#pragma once

namespace toolshed::testutil {

class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }
  // The next connection's descriptor (the caller closes it), or -1.
  int Accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago: connecting to it is refused.
int ClosedPort();

}  // namespace toolshed::testutil
