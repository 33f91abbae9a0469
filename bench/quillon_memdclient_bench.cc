// Throughput of the key-value connection client (memdClient) against memcached: pipelined SET and
// GET of small values over a few plain dialled connections, with no bootstrap. Each connection's
// read thread is one of the client's I/O threads; it keeps its share of the requests in flight by
// sending the next request from every callback. All keys are stored first (not measured), so
// that every GET finds its key. Prints "ops/s: <n>" and exits 1 when a request failed.
//
// bench/memdclient_vs_memcaslap.sh starts memcached, runs memcaslap as the baseline and this with
// the same sizes, mix, duration and threads.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "bench/kv_chains.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdclient.h"
#include "quillon/kv/memdconn.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/tracer_component.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  double seconds = 10;
  int connections = 4;
  int inFlight = 64;  // in total, spread over the connections
  std::size_t keySize = 16;
  std::size_t valueSize = 32;
  double setShare = 0.1;
  std::size_t keys = 64000;
  bool noDelay = false;
};

// dialMemdConn switches no-delay off and offers no way to switch it on; for the run with it on,
// the socket is found among the process's descriptors by the connection's local address.
bool setNoDelay(const std::string& localAddr) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip) == nullptr) continue;
    if (fmt::format("{}:{}", ip, ntohs(sa.sin_port)) != localAddr) continue;
    const int on = 1;
    done = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    break;
  }
  closedir(dir);
  return done;
}

// What every connection and callback shares.
class Run : public bench::kv::Chains {
 public:
  explicit Run(const Options& o) : opts(o), value(o.valueSize, 'v') {
    keys.reserve(o.keys);
    for (std::size_t i = 0; i < o.keys; ++i) keys.push_back(fmt::format("k{:0{}}", i, o.keySize - 1));
  }

  const Options opts;
  const std::string value;
  std::vector<std::string> keys;
  static constexpr uint8_t setExtras[8] = {};  // flags and expiry, both 0

  std::atomic<bool> populating{true};
  std::atomic<std::size_t> nextKey{0};  // the next key to store while populating
};

// One request in flight at a time, on one connection; its callback sends the next.
class Slot {
 public:
  Slot(Run& run, memdClient& client, uint64_t seed) : run_(run), client_(client), rng_(seed | 1) {}

  void Start() {
    run_.Started();
    Next();
  }
  uint64_t Ops() const { return ops_.load(std::memory_order_relaxed); }

 private:
  void Next() {
    const std::string* key = nullptr;
    bool set = true;
    if (run_.stop.load(std::memory_order_relaxed)) return run_.Ended();
    if (run_.populating.load(std::memory_order_relaxed)) {
      const std::size_t i = run_.nextKey.fetch_add(1, std::memory_order_relaxed);
      if (i >= run_.keys.size()) return run_.Ended();
      key = &run_.keys[i];
    } else {
      set = static_cast<double>(nextRandom() >> 11) * 0x1p-53 < run_.opts.setShare;
      key = &run_.keys[nextRandom() % run_.keys.size()];
    }
    auto req = std::make_shared<memdQRequest>();
    req->command = set ? memd::CmdSet : memd::CmdGet;
    req->key = memd::Bytes::Borrow(*key);
    if (set) {
      req->extras = memd::Bytes::Borrow(Run::setExtras);
      req->value = memd::Bytes::Borrow(run_.value);
    }
    req->Callback = [this](const memdQResponse*, memdQRequest&, const base::Error& err) { Done(err); };
    // Not written (or the write failed): complete it here, the callback ends the chain.
    if (base::Error err = client_.SendRequest(req)) req->cancelWithCallback(err);
  }

  void Done(const base::Error& err) {
    if (err) {
      run_.Fail(err);
      return run_.Ended();
    }
    ops_.store(ops_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
    Next();
  }

  uint64_t nextRandom() { return bench::kv::NextRandom(rng_); }

  Run& run_;
  memdClient& client_;
  uint64_t rng_;
  std::atomic<uint64_t> ops_{0};
};

// Starts every slot and, with `seconds`, stops them when that time is up; without, waits until all
// ended their chains (storing the keys), which must be within two minutes. Returns the operations
// per second over that time, or the first failure.
base::Result<double> Drive(Run& run, std::vector<std::unique_ptr<Slot>>& slots, std::optional<double> seconds) {
  auto total = [&] {
    uint64_t n = 0;
    for (const auto& s : slots) n += s->Ops();
    return n;
  };
  const uint64_t ops0 = total();
  const Clock::time_point t0 = Clock::now();
  for (auto& s : slots) s->Start();
  std::unique_lock l(run.mu);
  auto ended = [&] { return run.active == 0 || run.failure; };
  using Seconds = std::chrono::duration<double>;
  const Seconds limit = seconds ? Seconds(*seconds) : Seconds(std::chrono::minutes(2));
  const bool endedInTime = run.cv.wait_for(l, limit, ended);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t ops = total() - ops0;
  run.stop.store(true);
  // The last responses are on their way; memcached answers each one.
  if (!run.cv.wait_for(l, std::chrono::seconds(30), [&] { return run.active == 0; })) {
    return std::unexpected(base::Error::New("requests still in flight 30 s after the end"));
  }
  if (run.failure) return std::unexpected(run.failure);
  if (!seconds && !endedInTime) return std::unexpected(base::Error::New("storing the keys took more than 2 minutes"));
  return static_cast<double>(ops) / elapsed;
}

int Main(const Options& opts) {
  std::unique_ptr<tracerComponent> tracer = newTracerComponent(nullptr, {}, "", false, nullptr, nullptr);
  const routeEndpoint endpoint{.Address = fmt::format("127.0.0.1:{}", opts.port)};
  const memdClientProps props{.ClientID = "bench",
                              .CanonicalAddress = endpoint.Address,
                              .NodeUUID = "",
                              .DCPQueueSize = 16,
                              .CompressionMinSize = 32,
                              .CompressionMinRatio = 0.83};
  auto postErr = [](const memdQResponse*, memdQRequest&, const base::Error& err) {
    return std::pair<bool, base::Error>{false, err};
  };
  if (fmt::formatted_size("k{}", opts.keys - 1) > opts.keySize) {
    fmt::print(stderr, "{} keys do not fit in {} bytes each\n", opts.keys, opts.keySize);
    return 1;
  }
  Run run(opts);
  std::vector<std::shared_ptr<memdClient>> clients;
  std::vector<std::unique_ptr<Slot>> slots;
  // Returns once each read thread let go of its socket; no request is in flight by then.
  auto closeAll = [&] {
    for (auto& c : clients) (void)c->Close();
  };
  for (int c = 0; c < opts.connections; ++c) {
    base::Result<std::unique_ptr<memdConn>> conn = dialMemdConn(
        base::Context::Background(), std::nullopt, Clock::now() + std::chrono::seconds(5), 0, endpoint);
    if (!conn) {
      fmt::print(stderr, "dial {}: {}\n", endpoint.Address, conn.error().Message());
      closeAll();
      return 1;
    }
    if (opts.noDelay && !setNoDelay((*conn)->LocalAddr())) {
      fmt::print(stderr, "could not switch no-delay on for {}\n", (*conn)->LocalAddr());
      (void)(*conn)->Close();
      (*conn)->Release();
      closeAll();
      return 1;
    }
    clients.push_back(newMemdClient(props, std::move(*conn), CircuitBreakerConfig{}, postErr, tracer.get(), nullptr,
                                    nullptr, nullptr));
  }
  for (int i = 0; i < opts.inFlight; ++i) {
    slots.push_back(std::make_unique<Slot>(run, *clients[static_cast<std::size_t>(i % opts.connections)],
                                           uint64_t{0x9e3779b97f4a7c15} * static_cast<uint64_t>(i + 1)));
  }

  base::Result<double> rate = Drive(run, slots, std::nullopt);
  if (rate) {
    run.populating.store(false);
    run.stop.store(false);
    rate = Drive(run, slots, opts.seconds);
  }
  closeAll();
  return bench::kv::Report(rate);
}

}  // namespace
}  // namespace quillon

int main(int argc, char** argv) {
  quillon::Options o;
  CLI::App app{"Pipelined SET and GET through the key-value connection client against memcached."};
  app.add_option("--port", o.port, "memcached's port on 127.0.0.1")->required();
  app.add_option("--seconds", o.seconds, "how long to measure")->check(CLI::PositiveNumber);
  app.add_option("--connections", o.connections, "connections, one read thread each")->check(CLI::PositiveNumber);
  app.add_option("--in-flight", o.inFlight, "requests in flight over all connections")->check(CLI::PositiveNumber);
  app.add_option("--key-size", o.keySize, "bytes per key")->check(CLI::Range(2, 250));
  app.add_option("--value-size", o.valueSize, "bytes per value");
  app.add_option("--set-share", o.setShare, "share of SET among the requests")->check(CLI::Range(0.0, 1.0));
  app.add_option("--keys", o.keys, "distinct keys")->check(CLI::PositiveNumber);
  app.add_flag("--no-delay", o.noDelay, "switch TCP no-delay on");
  CLI11_PARSE(app, argc, argv);
  return quillon::Main(o);
}
