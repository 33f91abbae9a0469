// A key-value sink for write benchmarks: a server on 127.0.0.1 (ephemeral port) that answers the
// agent's bootstrap (HELLO, bucket selection, the error map, a configuration of one node holding
// every vBucket; no authentication) and acknowledges SET, SET_WITH_META, DELETE, DEL_WITH_META
// and NOOP without storing anything, counting the writes with the times of the first and last.
// Every GET finds its key, holding one fixed JSON string of the size given to Start, so that
// read benchmarks measure the client and not the server.
//
// Threads: one accepting, one per connection; Counts may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include "base/error.h"

namespace bench::kvsink {

struct Counts {
  uint64_t writes = 0;
  std::chrono::steady_clock::time_point first{};  // of the earliest write; unset without writes
  std::chrono::steady_clock::time_point last{};
};

class Sink {
 public:
  // getValueSize: bytes of GET's value, at least 2 (the quotes).
  static base::Result<std::unique_ptr<Sink>> Start(uint16_t vbuckets = 1024, std::string bucket = "default",
                                                   std::size_t getValueSize = 256);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  uint16_t Port() const { return port_; }
  Counts Count() const;

 private:
  struct connection;
  Sink(int listener, uint16_t port, uint16_t vbuckets, std::string bucket, std::size_t getValueSize);
  void acceptLoop();
  void serve(connection& c);

  const int listener_;
  const uint16_t port_;
  const uint16_t vbuckets_;
  const std::string bucket_;
  const std::string getValue_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards conns_
  std::vector<std::unique_ptr<connection>> conns_;
  std::thread acceptor_;
};

}  // namespace bench::kvsink
