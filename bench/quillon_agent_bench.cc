// Sets per second through the core client's whole agent path: bootstrap (HELLO, bucket selection,
// error map, cluster map), the key-value multiplexer and its pipelines, and a deadline timer on
// every request. The agent keeps `connections` connections to the one node of the cluster map and
// `in-flight` requests in flight in total, each callback sending the next. Values of one size and
// uncompressed, so that memcaslap's sets into the same server are like for like. Prints
// "ops/s: <n>" and exits 1 when a request failed.
//
// bench/memdclient_vs_memcaslap.sh runs it against bench/kv_sink's server, next to memcaslap
// against the same sink with the same connections and requests in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "bench/kv_agent.h"
#include "bench/kv_chains.h"
#include "quillon/agent/agent.h"
#include "quillon/ops/crud.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string bucket = "default";
  double seconds = 10;
  int connections = 4;
  int inFlight = 4;
  std::size_t keySize = 16;
  std::size_t valueSize = 32;
  std::size_t keys = 64000;
};

class Run : public bench::kv::Chains {
 public:
  Run(const Options& o, quillon::Agent& a) : opts(o), agent(a), value(o.valueSize, 'v') {
    keys.reserve(o.keys);
    for (std::size_t i = 0; i < o.keys; ++i) keys.push_back(fmt::format("k{:0{}}", i, o.keySize - 1));
  }

  const Options opts;
  quillon::Agent& agent;
  const std::string value;
  std::vector<std::string> keys;
};

// One request in flight at a time; its callback sends the next.
class Slot {
 public:
  Slot(Run& run, uint64_t seed) : run_(run), rng_(seed | 1) {}

  void Start() {
    run_.Started();
    Next();
  }
  uint64_t Ops() const { return ops_.load(std::memory_order_relaxed); }

 private:
  void Next() {
    if (run_.stop.load(std::memory_order_relaxed)) return run_.Ended();
    quillon::SetOptions s;
    s.Key = quillon::memd::Bytes::Borrow(run_.keys[bench::kv::NextRandom(rng_) % run_.keys.size()]);
    s.Value = quillon::memd::Bytes::Borrow(run_.value);
    s.Common.Deadline = Clock::now() + std::chrono::seconds(10);
    quillon::OpResult op =
        run_.agent.Set(std::move(s), [this](const quillon::StoreResult*, const base::Error& err) { Done(err); });
    if (!op) {
      run_.Fail(op.error());
      run_.Ended();
    }
  }

  void Done(const base::Error& err) {
    if (err) {
      run_.Fail(err);
      return run_.Ended();
    }
    ops_.store(ops_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
    Next();
  }

  Run& run_;
  uint64_t rng_;
  std::atomic<uint64_t> ops_{0};
};

int Main(const Options& opts) {
  if (fmt::formatted_size("k{}", opts.keys - 1) > opts.keySize) {
    fmt::print(stderr, "{} keys do not fit in {} bytes each\n", opts.keys, opts.keySize);
    return 1;
  }
  base::Result<std::unique_ptr<quillon::Agent>> agent =
      bench::kv::ReadyAgent(opts.port, opts.bucket, "quillon_agent_bench", opts.connections);
  if (!agent) {
    fmt::print(stderr, "{}\n", agent.error().Message());
    return 1;
  }

  Run run(opts, **agent);
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < opts.inFlight; ++i)
    slots.push_back(std::make_unique<Slot>(run, uint64_t{0x9e3779b97f4a7c15} * static_cast<uint64_t>(i + 1)));
  base::Result<double> rate = bench::kv::Measure(
      run, opts.seconds, [&] { for (auto& s : slots) s->Start(); },
      [&] {
        uint64_t ops = 0;
        for (const auto& s : slots) ops += s->Ops();
        return ops;
      });
  (void)(*agent)->Close();
  return bench::kv::Report(rate);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Sets through the core client's agent against a key-value server on 127.0.0.1."};
  app.add_option("--port", o.port, "the server's port on 127.0.0.1")->required();
  app.add_option("--bucket", o.bucket, "the bucket to select");
  app.add_option("--seconds", o.seconds, "how long to measure")->check(CLI::PositiveNumber);
  app.add_option("--connections", o.connections, "key-value connections to the node")->check(CLI::PositiveNumber);
  app.add_option("--in-flight", o.inFlight, "requests in flight in total")->check(CLI::PositiveNumber);
  app.add_option("--key-size", o.keySize, "bytes per key")->check(CLI::Range(2, 250));
  app.add_option("--value-size", o.valueSize, "bytes per value");
  app.add_option("--keys", o.keys, "distinct keys")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  return Main(o);
}
