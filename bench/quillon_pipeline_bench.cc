// Binary SETs of 100-byte values against Debian's memcached with 256 in flight: through one
// pipeline (pool sizes 1 and 2; each request a memdQRequest through queue, slot and connection
// client), next to a minimal raw-socket loop that writes the same packets on one thread and reads
// the answers on another. allocs_per_op counts every operator new of the process per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/count_allocs.h"
#include "quillon/kv/memdconn.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/memd/memcached_test_util.h"

namespace quillon {
namespace {

// Both benchmarks take this as their window, so their rates compare at the same depth.
constexpr int kInFlight = 256;
constexpr std::size_t kValueSize = 100;

// Both benchmarks reach the one instance made on the first call, so they store into the same
// server.
memd::testing::Memcached& server() {
  static memd::testing::Memcached* s = new memd::testing::Memcached();  // lives until exit
  return *s;
}

// Requests borrow these bytes instead of copying them, so the string has to outlive every one of
// them; being static, it does.
const std::string& value() {
  static const std::string v(kValueSize, 'v');
  return v;
}

void BM_PipelineSet(benchmark::State& state) {
  const int port = server().port();
  if (port == 0) {
    state.SkipWithError("memcached is not available");
    return;
  }
  newMemdPipelineOptions o;
  o.endpoint.Address = "127.0.0.1:" + std::to_string(port);
  // The benchmark's argument, 1 or 2, is the pool size.
  o.maxClients = static_cast<int>(state.range(0));
  o.maxItems = 2048;
  // Each call dials a new connection, with ten seconds to succeed. The port is captured by value
  // because the function is moved into the pipeline along with the options.
  o.getClientFn = [port](const memdClientSignal&) -> base::Result<std::shared_ptr<memdPipelineConn>> {
    routeEndpoint ep;
    ep.Address = "127.0.0.1:" + std::to_string(port);
    auto conn = dialMemdConn(base::Context::Background(), std::nullopt,
                             std::chrono::steady_clock::now() + std::chrono::seconds(10), 0, ep);
    if (!conn) return std::unexpected(conn.error());
    // Passes every error on unchanged, so the request's callback can count it.
    postCompleteErrorHandler judgment = [](const memdQResponse*, memdQRequest&, const base::Error& err) {
      return std::pair<bool, base::Error>{false, err};
    };
    auto client = newMemdClient({.ClientID = "bench"}, std::move(*conn), CircuitBreakerConfig{}, judgment, nullptr,
                                nullptr, nullptr, nullptr);
    return newPipelineConn(std::move(client), judgment);
  };
  auto pipe = newPipeline(std::move(o));
  pipe->StartClients();

  // Holds the free places. The loop takes one before each send and the callback gives it back, so
  // with 256 requests unanswered the next acquire blocks.
  std::counting_semaphore<kInFlight> window(kInFlight);
  std::atomic<uint64_t> failures{0};
  static constexpr uint8_t kExtras[8] = {};
  const std::string key = "bench-key";
  auto callback = [&](const memdQResponse*, memdQRequest&, const base::Error& err) {
    if (err) failures.fetch_add(1);
    window.release();
  };
  // Read after the setup above, so that what this thread allocated there stays out of the count.
  const uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    window.acquire();
    auto req = std::make_shared<memdQRequest>();
    req->command = memd::CmdSet;
    req->key = memd::Bytes::Borrow(key);
    req->extras = memd::Bytes::Borrow(std::span<const uint8_t>(kExtras));
    req->value = memd::Bytes::Borrow(value());
    req->Callback = callback;
    if (pipe->SendRequest(req)) failures.fetch_add(1);
  }
  // Getting all 256 places back means every callback has released its own. Only then may the
  // locals that requests and callbacks refer to go away.
  for (int i = 0; i < kInFlight; ++i) window.acquire();
  // Read before closing, so that the teardown's allocations are not counted.
  const uint64_t allocs = g_allocs.load(std::memory_order_relaxed) - before;
  (void)pipe->Close();
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures.load());
  // Every thread's allocations while the requests ran (submitting, writing, reading), per request.
  state.counters["allocs_per_op"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// The same packet as the pipeline writes, encoded once.
std::vector<uint8_t> setPacket(const std::string& key) {
  // With the 9-byte key "bench-key" this is 24 + 8 + 9 + 100 = 141 bytes. Header fields not set
  // below, and the extras, stay zero.
  std::vector<uint8_t> p(24 + 8 + key.size() + kValueSize, 0);
  p[0] = 0x80;
  p[1] = 0x01;
  const uint16_t keyLen = htons(static_cast<uint16_t>(key.size()));
  std::memcpy(&p[2], &keyLen, 2);
  p[4] = 8;
  // The body length covers extras, key and value but not the header: 8 + 9 + 100 = 117, in network
  // byte order.
  const uint32_t body = htonl(static_cast<uint32_t>(8 + key.size() + kValueSize));
  std::memcpy(&p[8], &body, 4);
  std::memcpy(&p[32], key.data(), key.size());
  std::memset(&p[32 + key.size()], 'v', kValueSize);
  return p;
}

// A stream socket may return fewer bytes than asked for, hence the loop. False means end of stream
// or an error; n of 0 succeeds without reading.
bool readFull(int fd, uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void BM_RawSocketSet(benchmark::State& state) {
  const int port = server().port();
  if (port == 0) {
    state.SkipWithError("memcached is not available");
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  const std::vector<uint8_t> packet = setPacket("bench-key");
  std::counting_semaphore<kInFlight> window(kInFlight);
  // Requests counted by the writer whose answers the reader has not finished with.
  std::atomic<int64_t> toRead{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> failures{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    // The flag is set after the last increment, so a reader that sees it set also sees the final
    // count and leaves no answer unread.
    while (!done.load() || toRead.load() > 0) {
      // With nothing outstanding a read would block, and after the last answer nothing would wake
      // it to notice the flag.
      if (toRead.load() == 0) {
        std::this_thread::yield();
        continue;
      }
      if (!readFull(fd, buf.data(), 24)) return;
      uint32_t body;
      std::memcpy(&body, &buf[8], 4);
      body = ntohl(body);
      // The body has to be consumed too, or the next header read would start inside it.
      if (body > buf.size() || !readFull(fd, buf.data(), body)) return;
      if (buf[6] != 0 || buf[7] != 0) failures.fetch_add(1);
      toRead.fetch_sub(1);
      window.release();
    }
  });
  for (auto _ : state) {
    window.acquire();
    toRead.fetch_add(1);
    if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) failures.fetch_add(1);
  }
  done = true;
  // The reader drains the outstanding answers before it ends, so the socket is closed only once no
  // thread reads from it.
  reader.join();
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures.load());
}

// Wall-clock time, because much of the work runs on threads other than the one being timed.
BENCHMARK(BM_RawSocketSet)->UseRealTime();
BENCHMARK(BM_PipelineSet)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace quillon
