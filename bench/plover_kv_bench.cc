// The SDK's key-value layer next to the core client's own calls, one side a process, against the
// same key-value server (bench/kv_sink): the same keys, values of one size, nine gets to one set
// in each worker's sequence, as many workers on each side.
//   --side core: the agent's Get and Set, `in-flight` chains each sending its next request from
//                the callback of the last;
//   --side sdk:  Connect, the bucket and its default collection with the cluster's default tracer
//                and meter, and `in-flight` caller threads, each a blocking Get or an Upsert of a
//                raw JSON message (so no encoding is measured);
//   --side bulk: the same collection from one thread, batches of --batch gets or upserts of that
//                message through Do.
// A run lasts --seconds, or with --ops until that many operations are done (the memory runs of
// bench/plover_kv_vs_core.sh). Prints "ops/s: <n>"; when an operation fails, prints
// "<side> side: ..." with the operation and its error on standard error and exits 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "bench/kv_agent.h"
#include "bench/kv_chains.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection.h"
#include "plover/collection_bulk.h"
#include "plover/transcoding.h"
#include "plover/wait_until_ready.h"
#include "quillon/agent/agent.h"
#include "quillon/ops/crud.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int port = 0;
  std::string bucket = "default";
  std::string side;
  double seconds = 10;
  uint64_t ops = 0;  // 0: run for `seconds`
  int connections = 1;
  int inFlight = 16;
  int batch = 100;  // the bulk side's entries per Do
  std::size_t keySize = 16;
  std::size_t valueSize = 256;
  std::size_t keys = 64000;
};

// The SDK's default key-value timeout, so that both sides give up alike.
constexpr auto kTimeout = 2500ms;

// What both sides run: the keys, the value (a JSON string, flagged as JSON on both sides) and each
// worker's sequence of operations, with the run's budget of operations when it has one.
class Workload : public bench::kv::Chains {
 public:
  explicit Workload(const Options& o) : opts(o), value('"' + std::string(o.valueSize - 2, 'v') + '"') {
    keys.reserve(o.keys);
    for (std::size_t i = 0; i < o.keys; ++i) keys.push_back(fmt::format("k{:0{}}", i, o.keySize - 1));
  }

  // One worker's sequence: a random key each time, every tenth operation a set.
  class Sequence {
   public:
    Sequence(const Workload& w, int worker)
        : w_(w), rng_(uint64_t{0x9e3779b97f4a7c15} * static_cast<uint64_t>(worker + 1) | 1) {}
    // False once the run's budget is spent.
    bool Next() {
      if (w_.opts.ops != 0 && w_.claimed_.fetch_add(1, std::memory_order_relaxed) >= w_.opts.ops) return false;
      key_ = &w_.keys[bench::kv::NextRandom(rng_) % w_.keys.size()];
      set_ = ++n_ % 10 == 0;
      return true;
    }
    const std::string& Key() const { return *key_; }
    bool IsSet() const { return set_; }

   private:
    const Workload& w_;
    uint64_t rng_;
    uint64_t n_ = 0;
    const std::string* key_ = nullptr;
    bool set_ = false;
  };

  const Options opts;
  const std::string value;
  std::vector<std::string> keys;

 private:
  mutable std::atomic<uint64_t> claimed_{0};
};

std::optional<double> measuredSeconds(const Options& o) {
  if (o.ops != 0) return std::nullopt;
  return o.seconds;
}

// ---- The core client's side: chains of callbacks.

class Chain {
 public:
  Chain(Workload& w, quillon::Agent& agent, int worker) : w_(w), agent_(agent), seq_(w, worker) {}

  void Start() {
    w_.Started();
    Next();
  }
  uint64_t Ops() const { return ops_.load(std::memory_order_relaxed); }

 private:
  void Next() {
    if (w_.stop.load(std::memory_order_relaxed) || !seq_.Next()) return w_.Ended();
    const quillon::OpDeadline deadline = Clock::now() + kTimeout;
    quillon::OpResult op;
    if (seq_.IsSet()) {
      quillon::SetOptions s;
      s.Key = quillon::memd::Bytes::Borrow(seq_.Key());
      s.Value = quillon::memd::Bytes::Borrow(w_.value);
      s.Flags = plover::kJSONFlags;
      s.Common.Deadline = deadline;
      op = agent_.Set(std::move(s), [this](const quillon::StoreResult*, const base::Error& err) { Done("set", err); });
    } else {
      quillon::GetOptions g;
      g.Key = quillon::memd::Bytes::Borrow(seq_.Key());
      g.Common.Deadline = deadline;
      op = agent_.Get(std::move(g), [this](const quillon::GetResult*, const base::Error& err) { Done("get", err); });
    }
    if (!op) {
      w_.Fail(base::Wrap(seq_.IsSet() ? "the agent's set" : "the agent's get", op.error()));
      w_.Ended();
    }
  }

  void Done(const char* what, const base::Error& err) {
    if (err) {
      w_.Fail(base::Wrap(fmt::format("the agent's {}", what), err));
      return w_.Ended();
    }
    ops_.store(ops_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
    Next();
  }

  Workload& w_;
  quillon::Agent& agent_;
  Workload::Sequence seq_;
  std::atomic<uint64_t> ops_{0};
};

base::Result<double> coreSide(Workload& w) {
  base::Result<std::unique_ptr<quillon::Agent>> agent =
      bench::kv::ReadyAgent(w.opts.port, w.opts.bucket, "plover_kv_bench", w.opts.connections);
  if (!agent) return std::unexpected(agent.error());
  std::vector<std::unique_ptr<Chain>> chains;
  for (int i = 0; i < w.opts.inFlight; ++i) chains.push_back(std::make_unique<Chain>(w, **agent, i));
  base::Result<double> rate = bench::kv::Measure(
      w, measuredSeconds(w.opts), [&] { for (auto& c : chains) c->Start(); },
      [&] {
        uint64_t ops = 0;
        for (const auto& c : chains) ops += c->Ops();
        return ops;
      });
  (void)(*agent)->Close();
  return rate;
}

// ---- The SDK's side: blocking callers.

// A connected cluster whose bucket is ready, and its default collection.
struct sdkPeer {
  std::unique_ptr<plover::Cluster> cluster;
  plover::Collection collection;
};

base::Result<sdkPeer> connectSdk(const Workload& w) {
  plover::ClusterOptions copts;  // no credentials (the sink has no SASL), the default tracer and meter
  base::Result<std::unique_ptr<plover::Cluster>> cluster = plover::Connect(
      fmt::format("orvelle://127.0.0.1:{}?kv_pool_size={}", w.opts.port, w.opts.connections), copts);
  if (!cluster) return std::unexpected(base::Wrap("connect", cluster.error()));
  std::shared_ptr<plover::Bucket> bucket = (*cluster)->Bucket(w.opts.bucket);
  const plover::WaitUntilReadyOptions ready{.ServiceTypes = {plover::ServiceTypeKeyValue}};
  if (base::Error err = bucket->WaitUntilReady(30s, &ready)) {
    (void)(*cluster)->Close();
    return std::unexpected(base::Wrap("bucket not ready", err));
  }
  return sdkPeer{std::move(*cluster), bucket->DefaultCollection()};
}

base::Result<double> sdkSide(Workload& w) {
  base::Result<sdkPeer> peer = connectSdk(w);
  if (!peer) return std::unexpected(peer.error());
  std::unique_ptr<plover::Cluster>& cluster = peer->cluster;
  const plover::Collection& collection = peer->collection;
  const base::RawMessage value{w.value};

  std::vector<std::atomic<uint64_t>> ops(static_cast<std::size_t>(w.opts.inFlight));
  std::vector<std::thread> threads;
  auto caller = [&](int worker) {
    Workload::Sequence seq(w, worker);
    std::atomic<uint64_t>& done = ops[static_cast<std::size_t>(worker)];
    while (!w.stop.load(std::memory_order_relaxed) && seq.Next()) {
      base::Error err;
      if (seq.IsSet()) {
        if (auto r = collection.Upsert(seq.Key(), value); !r) err = base::Wrap("the SDK's upsert", r.error());
      } else {
        if (auto r = collection.Get(seq.Key()); !r) err = base::Wrap("the SDK's get", r.error());
      }
      if (err) {
        w.Fail(err);
        break;
      }
      done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
    }
    w.Ended();
  };
  base::Result<double> rate = bench::kv::Measure(
      w, measuredSeconds(w.opts),
      [&] {
        for (int i = 0; i < w.opts.inFlight; ++i) {
          w.Started();
          threads.emplace_back(caller, i);
        }
      },
      [&] {
        uint64_t n = 0;
        for (const auto& o : ops) n += o.load(std::memory_order_relaxed);
        return n;
      });
  for (std::thread& t : threads) t.join();
  if (base::Error err = cluster->Close(); err && rate) return std::unexpected(base::Wrap("close", err));
  return rate;
}

// ---- The SDK's bulk side: one thread, batches through Do.

base::Result<double> bulkSide(Workload& w) {
  base::Result<sdkPeer> peer = connectSdk(w);
  if (!peer) return std::unexpected(peer.error());
  std::unique_ptr<plover::Cluster>& cluster = peer->cluster;
  const plover::Collection& collection = peer->collection;
  const base::RawMessage value{w.value};

  std::atomic<uint64_t> ops{0};
  std::thread caller;
  base::Result<double> rate = bench::kv::Measure(
      w, measuredSeconds(w.opts),
      [&] {
        w.Started();
        caller = std::thread([&] {
          Workload::Sequence seq(w, 0);
          const auto n = static_cast<std::size_t>(w.opts.batch);
          std::vector<plover::GetOp> gets(n);
          std::vector<plover::UpsertOp> upserts(n);
          std::vector<plover::BulkOp*> batch;
          while (!w.stop.load(std::memory_order_relaxed)) {
            batch.clear();
            for (std::size_t i = 0; i < n && seq.Next(); ++i) {
              if (seq.IsSet()) {
                upserts[i] = plover::UpsertOp{};
                upserts[i].ID = seq.Key();
                upserts[i].Value = value;
                batch.push_back(&upserts[i]);
              } else {
                gets[i] = plover::GetOp{};
                gets[i].ID = seq.Key();
                batch.push_back(&gets[i]);
              }
            }
            if (batch.empty()) break;
            base::Error err = collection.Do(batch);
            for (plover::BulkOp* op : batch) {
              if (err) break;
              if (auto* g = dynamic_cast<plover::GetOp*>(op); g && g->Err) err = base::Wrap("the SDK's bulk get", g->Err);
              if (auto* u = dynamic_cast<plover::UpsertOp*>(op); u && u->Err)
                err = base::Wrap("the SDK's bulk upsert", u->Err);
            }
            if (err) {
              w.Fail(err);
              break;
            }
            ops.store(ops.load(std::memory_order_relaxed) + batch.size(), std::memory_order_relaxed);  // one writer
          }
          w.Ended();
        });
      },
      [&] { return ops.load(std::memory_order_relaxed); });
  caller.join();
  if (base::Error err = cluster->Close(); err && rate) return std::unexpected(base::Wrap("close", err));
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Gets and sets through the SDK or the core client against a key-value server on 127.0.0.1."};
  app.add_option("--port", o.port, "the server's port on 127.0.0.1")->required();
  app.add_option("--side", o.side, "which client: the core client's agent or the SDK")
      ->required()
      ->check(CLI::IsMember({"core", "sdk", "bulk"}));
  app.add_option("--bucket", o.bucket, "the bucket to open");
  app.add_option("--seconds", o.seconds, "how long to measure")->check(CLI::PositiveNumber);
  app.add_option("--ops", o.ops, "operations to run instead of a duration (0: none)");
  app.add_option("--connections", o.connections, "key-value connections to the node")->check(CLI::PositiveNumber);
  app.add_option("--in-flight", o.inFlight, "workers: requests in flight or caller threads")
      ->check(CLI::PositiveNumber);
  app.add_option("--batch", o.batch, "the bulk side's entries per batch")->check(CLI::PositiveNumber);
  app.add_option("--key-size", o.keySize, "bytes per key")->check(CLI::Range(2, 250));
  app.add_option("--value-size", o.valueSize, "bytes per value (a JSON string)")->check(CLI::Range(2, 20 << 20));
  app.add_option("--keys", o.keys, "distinct keys")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (fmt::formatted_size("k{}", o.keys - 1) > o.keySize) {
    fmt::print(stderr, "{} keys do not fit in {} bytes each\n", o.keys, o.keySize);
    return 1;
  }

  Workload w(o);
  base::Result<double> rate = o.side == "core" ? coreSide(w) : o.side == "sdk" ? sdkSide(w) : bulkSide(w);
  if (!rate) rate = std::unexpected(base::Wrap(fmt::format("{} side", o.side), rate.error()));
  return bench::kv::Report(rate);
}
